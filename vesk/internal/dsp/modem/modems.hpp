#pragma once
// The modem of one receive channel: the demodulator that turns its baseband into audio and the
// modulator that turns transmit audio into baseband, both picked by one mode number (0 AM,
// 1 SAM, 3 LSB, 4 USB, 5 CW, 6 NFM, 7 WFM, 8 DIGL, 9 DIGU; 2 and 10 pass through; any other
// number passes through and transmits silence), and the parameter sets they are rebuilt from on
// every mode change. A parameter given while another mode is current takes effect at the next
// switch into the mode that uses it.
// Thread-safety: one task demodulates and one task modulates at a time; every other method may
// be called from any task. The settings cross to those tasks as setting.hpp says: the mode and
// the stereo choice are Settings, read per block without a lock; a setter that designs filters
// (a mode change, a modulator's parameters, the wide-FM rate) builds the new demodulator or
// modulator whole under the setters' own lock, which Demodulate and Modulate never take, and
// hands it over; a change to the current demodulator's settings is handed over as a small step.
// Demodulate and Modulate take up what was handed over at the start of their next block, one
// short lock per change. The wide-FM state is what the demodulating task published after its
// last block, with no lock per block: the pilot state is a Published value, and the station is
// copied under a short lock only when it changed. Both carry the number of the demodulator they
// came from, so a reader never gets the state of one already replaced. No operation calls back
// into the manager.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "vesk/internal/dsp/modem/demodulators/demodulator.hpp"
#include "vesk/internal/dsp/modem/modems_params.hpp"
#include "vesk/internal/dsp/modem/modulators/modulator.hpp"
#include "vesk/internal/dsp/setting.hpp"

namespace vesk::dsp::modem {

using ModulationType = demodulators::ModulationType;
using Signal = demodulators::Signal;
using demodulators::Broadcast;

// The modulation mode numbers of the user's commands. Any other number demodulates as a
// pass-through and transmits silence.
inline constexpr ModulationType kAm = 0;  // envelope
inline constexpr ModulationType kSam = 1;
inline constexpr ModulationType kPassThrough = 2;
inline constexpr ModulationType kLsb = 3;
inline constexpr ModulationType kUsb = 4;
inline constexpr ModulationType kCw = 5;
inline constexpr ModulationType kNfm = 6;
inline constexpr ModulationType kWfm = 7;
inline constexpr ModulationType kDigl = 8;
inline constexpr ModulationType kDigu = 9;
inline constexpr ModulationType kPassThrough10 = 10;  // a second pass-through number

class Modem {
 public:
  virtual ~Modem() = default;
  // The wide-FM state and true while the wide-FM demodulator is current.
  virtual std::pair<demodulators::Broadcast, bool> Broadcast() const = 0;
  // In place; the wide-FM demodulator replaces the block with its 48 kHz audio.
  virtual void Demodulate(Signal* signal) = 0;
  // In place, in pieces of 200 samples.
  virtual void Modulate(std::span<std::complex<double>> signal) = 0;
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

class ModemsManager final : public Modem {
 public:
  // The channel's input rate, the lowest (audio processing) rate and the wide-FM rate; none is
  // checked here. Starts with a pass-through demodulator answering -1 and a silent modulator.
  ModemsManager(double sampleRateHz, double lowestSampleRateHz, double wfmSampleRateHz);

  std::pair<demodulators::Broadcast, bool> Broadcast() const override;
  void Demodulate(Signal* signal) override;
  void Modulate(std::span<std::complex<double>> signal) override;
  ModulationType Modulation() const override;
  double Offset() const override;
  void SetAmParams(double index, double cutoffHz, double taps) override;
  void SetCTCSSEnabled(bool on) override;
  void SetCTCSSIndex(int64_t index) override;
  void SetCwPitch(double hz) override;
  void SetDIGlParams(double lowHz, double highHz, double offsetHz, double taps) override;
  void SetDIGuParams(double lowHz, double highHz, double offsetHz, double taps) override;
  void SetLsbParams(double lowHz, double highHz, double taps) override;
  void SetMinSampleRate(double hz) override;
  void SetModulation(ModulationType mode) override;
  void SetNFMParams(double deviationHz, double cutoffHz, double taps) override;
  void SetSampleRate(double hz) override;
  void SetSquelchEnabled(bool on) override;
  void SetSquelchThreshold(double db) override;
  void SetStereo(bool on) override;
  void SetUsbParams(double lowHz, double highHz, double taps) override;
  void SetWfmSampleRate(double hz) override;
  bool Stereo() const override;

 private:
  // Tests look inside through it (modems_testing.hpp).
  friend class ModemsProbe;

  using Step = std::function<void(demodulators::Demodulator&)>;

  // The setters' side; all need setMu_.
  std::unique_ptr<demodulators::Demodulator> buildDemodulator(ModulationType mode) const;
  std::unique_ptr<modulators::Modulator> buildModulator(ModulationType mode) const;
  void handDemodulator(std::unique_ptr<demodulators::Demodulator> d);
  void handModulator(std::unique_ptr<modulators::Modulator> m);
  // A change to the current demodulator; a demodulator handed over later is built with it.
  void handStep(Step step);
  // Mode picks the parameter set and the modulator that takes the new values.
  void setDigParams(ModulationType mode, double lowHz, double highHz, double offsetHz, double taps);
  void setSsbParams(ModulationType mode, double lowHz, double highHz, double taps);

  // The demodulating and the modulating task's side.
  void takeDemodulator();
  void takeModulator();
  void publishBroadcast();

  mutable std::mutex setMu_;  // guards: params_, demodMode_, modMode_; held while building
  Params params_;
  ModulationType demodMode_ = -1;  // of the newest demodulator
  ModulationType modMode_ = -1;    // what the newest modulator answers
  Setting<ModulationType> modulation_{-1};
  Setting<bool> stereo_{false};

  std::mutex handMu_;  // guards: newDemodulator_, newDemodulatorNumber_, steps_, newModulator_
  std::unique_ptr<demodulators::Demodulator> newDemodulator_;
  std::vector<Step> steps_;
  std::unique_ptr<modulators::Modulator> newModulator_;
  uint64_t newDemodulatorNumber_ = 0;
  std::atomic<bool> demodulatorHanded_{false};
  // Counts the demodulators handed over, numbering them; the setters store it under setMu_.
  std::atomic<uint64_t> handedNumber_{0};
  std::atomic<bool> modulatorHanded_{false};

  // The demodulating task's own.
  std::unique_ptr<demodulators::Demodulator> demodulator_;
  demodulators::BroadcastReceiver* broadcastReceiver_ = nullptr;  // demodulator_, if wide FM
  uint64_t demodulatorNumber_ = 0;                                // demodulator_'s
  uint64_t stationVersion_ = 0;                                   // of the station last published
  // The modulating task's own.
  std::unique_ptr<modulators::Modulator> modulator_;

  // The wide-FM state of the demodulating task's last block.
  struct Pilot {
    broadcast::Stereo stereo;
    uint64_t demodulator = 0;  // the number of the demodulator it came from
  };
  struct Station {
    rds::Info info;
    uint64_t version = 0;
    uint64_t demodulator = 0;
  };
  Published<Pilot> pilot_;
  mutable std::mutex stationMu_;  // guards: station_
  Station station_;
};

std::unique_ptr<Modem> NewModemsManager(double sampleRateHz, double lowestSampleRateHz,
                                        double wfmSampleRateHz);

}  // namespace vesk::dsp::modem
