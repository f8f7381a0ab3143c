#pragma once
// The modem of one receive channel: the demodulator that turns its baseband into audio and the
// modulator that turns transmit audio into baseband, both picked by one mode number (0 AM,
// 1 SAM, 3 LSB, 4 USB, 5 CW, 6 NFM, 7 WFM, 8 DIGL, 9 DIGU; 2 and 10 pass through; any other
// number passes through and transmits silence), and the parameter sets they are rebuilt from on
// every mode change. A parameter given while another mode is current takes effect at the next
// switch into the mode that uses it.
// Thread-safety: all public methods are thread-safe; one mutex serialises demodulation,
// modulation and every parameter change, and no operation calls back into the manager.

#include <memory>
#include <mutex>
#include <utility>

#include "vesk/internal/dsp/modem/demodulators/demodulator.hpp"
#include "vesk/internal/dsp/modem/modems_params.hpp"
#include "vesk/internal/dsp/modem/modulators/modulator.hpp"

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

  // For tests: a copy of the parameter sets, and the current objects' mode numbers.
  Params ParamsSnapshot() const;
  ModulationType ModulatorMode() const;
  // For tests: runs f on the current demodulator under the lock.
  template <typename F>
  void WithDemodulator(F&& f) const {
    std::lock_guard lock(mu_);
    f(*currentDemodulator_);
  }
  template <typename F>
  void WithModulator(F&& f) const {
    std::lock_guard lock(mu_);
    f(*currentModulator_);
  }

 private:
  void switchDemodulator(ModulationType mode);
  void switchModulator(ModulationType mode);
  // Both need mu_; mode picks the parameter set and the modulator that takes the new values.
  void setDigParams(ModulationType mode, double lowHz, double highHz, double offsetHz, double taps);
  void setSsbParams(ModulationType mode, double lowHz, double highHz, double taps);

  mutable std::mutex mu_;  // guards: currentDemodulator_, currentModulator_, params_
  std::unique_ptr<demodulators::Demodulator> currentDemodulator_;
  std::unique_ptr<modulators::Modulator> currentModulator_;
  Params params_;
};

std::unique_ptr<Modem> NewModemsManager(double sampleRateHz, double lowestSampleRateHz,
                                        double wfmSampleRateHz);

}  // namespace vesk::dsp::modem
