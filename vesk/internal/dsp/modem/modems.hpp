#pragma once
// The modem of one receive channel: the demodulator that turns its baseband into audio and the
// modulator that turns transmit audio into baseband, both picked by one mode number (0 AM,
// 1 SAM, 3 LSB, 4 USB, 5 CW, 6 NFM, 7 WFM, 8 DIGL, 9 DIGU; 2 and 10 pass through; any other
// number passes through and transmits silence), and the parameter sets they are rebuilt from on
// every mode change. A parameter given while another mode is current takes effect at the next
// switch into the mode that uses it.
// The two halves here are plain signal blocks: the demodulating task owns the demodulator half
// and the modulating task the modulator half, and nothing else touches them while those tasks
// run. The other tasks reach both through a ModemControl, which builds whatever a change needs on
// the caller's task and hands it to the owners through their inboxes (common/inbox.hpp); the
// owners run the halves through ModemParts.
// Thread-safety: a half by its owner only; NewDemodulator and NewModulator from any task.

#include <complex>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "common/inbox.hpp"
#include "vesk/internal/dsp/modem/demodulators/demodulator.hpp"
#include "vesk/internal/dsp/modem/modems_params.hpp"
#include "vesk/internal/dsp/modem/modulators/modulator.hpp"
#include "vesk/internal/dsp/modes.hpp"

namespace vesk::dsp::modem {

using ModulationType = demodulators::ModulationType;
using Signal = demodulators::Signal;
using demodulators::Broadcast;

// The mode numbers (dsp/modes.hpp), here too where the modem's users look for them.
using dsp::kAm;
using dsp::kCw;
using dsp::kDigl;
using dsp::kDigu;
using dsp::kLsb;
using dsp::kNfm;
using dsp::kPassThrough;
using dsp::kPassThrough10;
using dsp::kSam;
using dsp::kUsb;
using dsp::kWfm;

// A mode's demodulator and modulator, designed whole from the parameter sets.
std::shared_ptr<demodulators::Demodulator> NewDemodulator(ModulationType mode, const Params& p);
std::shared_ptr<modulators::Modulator> NewModulator(ModulationType mode, const Params& p);

// The demodulating task's half: the current demodulator and the number it was handed over with,
// which its wide-FM state is published under.
class DemodulatorHalf {
 public:
  // A pass-through answering -1, number 0.
  DemodulatorHalf();

  // In place; the wide-FM demodulator replaces the block with its 48 kHz audio.
  void Demodulate(Signal& signal) { demodulator_->Demodulate(&signal); }
  void Replace(std::shared_ptr<demodulators::Demodulator> d, uint64_t number);
  demodulators::Demodulator& Current() { return *demodulator_; }
  const demodulators::Demodulator& Current() const { return *demodulator_; }
  // The current demodulator if it is the wide-FM one, else null.
  demodulators::BroadcastReceiver* WideFm() const { return wideFm_; }
  uint64_t Number() const { return number_; }

 private:
  std::shared_ptr<demodulators::Demodulator> demodulator_;
  demodulators::BroadcastReceiver* wideFm_ = nullptr;
  uint64_t number_ = 0;
};

// The modulating task's half: the current modulator.
class ModulatorHalf {
 public:
  // Silent, answering -1.
  ModulatorHalf();

  // In place, in pieces of 200 samples.
  void Modulate(std::span<std::complex<double>> signal);
  void Replace(std::shared_ptr<modulators::Modulator> m) { modulator_ = std::move(m); }
  const modulators::Modulator& Current() const { return *modulator_; }

 private:
  std::shared_ptr<modulators::Modulator> modulator_;
};

// The command side of a modem: what the user's commands set and read. Each setter records its
// value and posts what changes into the inbox of the task that owns the half concerned; no block
// a task runs is reachable from here.
class ModemControl {
 public:
  virtual ~ModemControl() = default;
  // The wide-FM state and true while the wide-FM demodulator is current.
  virtual std::pair<demodulators::Broadcast, bool> Broadcast() const = 0;
  virtual ModulationType Modulation() const = 0;
  virtual double Offset() const = 0;
  virtual void SetAmParams(double index, double cutoffHz, double taps) = 0;
  virtual void SetCTCSSEnabled(bool on) = 0;
  virtual void SetCTCSSIndex(int64_t index) = 0;
  virtual void SetCwPitch(double hz) = 0;
  virtual void SetDIGlParams(double lowHz, double highHz, double offsetHz, double taps) = 0;
  virtual void SetDIGuParams(double lowHz, double highHz, double offsetHz, double taps) = 0;
  virtual void SetLsbParams(double lowHz, double highHz, double taps) = 0;
  virtual void SetMinSampleRate(double hz) = 0;
  virtual void SetModulation(ModulationType mode) = 0;
  virtual void SetNFMParams(double deviationHz, double cutoffHz, double taps) = 0;
  virtual void SetSampleRate(double hz) = 0;
  virtual void SetSquelchEnabled(bool on) = 0;
  virtual void SetSquelchThreshold(double db) = 0;
  virtual void SetStereo(bool on) = 0;
  virtual void SetUsbParams(double lowHz, double highHz, double taps) = 0;
  virtual void SetWfmSampleRate(double hz) = 0;
  virtual bool Stereo() const = 0;
};

// The processing side of a modem, for the two tasks that run its halves: each serves its half's
// inbox while it runs and applies it between two blocks, with its other commands, before it
// chooses how to treat the block; Demodulate and Modulate run the halves as those commands left
// them and apply nothing themselves, so a block never meets a half changed after its path was
// chosen.
class ModemParts {
 public:
  virtual ~ModemParts() = default;
  virtual common::Inbox& DemodulatorCommands() = 0;
  // The demodulating task's half, for its choice of path.
  virtual const DemodulatorHalf& Demodulator() const = 0;
  // The block in place; after a wide-FM block, its state for the readers of ModemControl.
  virtual void Demodulate(Signal* signal) = 0;
  virtual common::Inbox& ModulatorCommands() = 0;
  // The block in place, in pieces of 200 samples.
  virtual void Modulate(std::span<std::complex<double>> signal) = 0;
};

}  // namespace vesk::dsp::modem
