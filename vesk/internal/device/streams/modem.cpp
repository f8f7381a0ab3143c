/*
 * Turns the user's settings into work for the two signal halves and keeps the record that readers
 * see. A setter writes params_ and raises version_ under mu_, then posts a step to the running
 * demodulator, asks for a new half, or leaves the value for the next design. For a new half, ask()
 * issues a ticket and build() constructs with the lock released, comparing ticket and version
 * before it posts. After a wide-FM block the demodulating task copies the receiver's state into
 * published_, where Broadcast() accepts it only if its demodulator number is the newest.
 */
#include "vesk/internal/device/streams/modem.hpp"

#include <cmath>
#include <optional>

#include "vesk/pkg/logs/logger.hpp"

namespace vesk::device::streams {
namespace {

namespace demodulators = dsp::modem::demodulators;
using dsp::modem::kDigl;
using dsp::modem::kDigu;
using dsp::modem::kLsb;
using dsp::modem::kWfm;

// The settings of the demodulator's inbox; the modulator's has one, the modulator.
enum : common::Inbox::Setting {
  kDemodulator = 1,
  kCtcssEnabled,
  kCtcssIndex,
  kCwPitch,
  kOffset,
  kMinSampleRate,
  kSquelchEnabled,
  kSquelchThreshold,
  kStereo,
};
constexpr common::Inbox::Setting kModulator = 1;

// Zero, negative, infinite and NaN rates are all refused; isfinite is needed because infinity
// would pass the comparison alone.
bool usable(double hz) { return std::isfinite(hz) && hz > 0; }

}  // namespace

ModemsManager::ModemsManager(double sampleRateHz, double lowestSampleRateHz, double wfmSampleRateHz)
    : params_(dsp::modem::NewParams(sampleRateHz, lowestSampleRateHz, wfmSampleRateHz)) {
  // Stereo() and Broadcast() answer from published_, so it must agree with params_ before the
  // first SetStereo.
  published_.stereo = params_.demod.Stereo;
}

std::shared_ptr<ModemsManager> NewModemsManager(double sampleRateHz, double lowestSampleRateHz,
                                                double wfmSampleRateHz) {
  return std::make_shared<ModemsManager>(sampleRateHz, lowestSampleRateHz, wfmSampleRateHz);
}

// Call with mu_ held. A half not asked for keeps ticket 0, which no request can carry because the
// counters are raised before they are read: the first request gets 1.
ModemsManager::order ModemsManager::ask(std::optional<ModulationType> demodMode,
                                        std::optional<ModulationType> modMode) {
  order o{demodMode, modMode};
  if (demodMode) {
    o.demodTicket = ++demodTicket_;
    demodWanted_ = *demodMode;
  }
  if (modMode) {
    o.modTicket = ++modTicket_;
    modWanted_ = *modMode;
  }
  return o;
}

void ModemsManager::build(const order& o) {
  // Built here, on the setter's task and outside the lock: the demodulating task never spends a
  // block's time on it, nor waits for it to publish or read the record. Both halves of a mode
  // switch are posted together, so that of two switches at once the later one's are left.
  if (!o.demodMode && !o.modMode) return;
  std::shared_ptr<demodulators::Demodulator> d;
  std::shared_ptr<dsp::modem::modulators::Modulator> m;
  std::unique_lock lock(mu_);
  for (;;) {
    // A half whose ticket moved on is left to the newer design, which starts from at least
    // what this one saw.
    const bool demodNewest = o.demodMode && demodTicket_ == o.demodTicket;
    const bool modNewest = o.modMode && modTicket_ == o.modTicket;
    if (!demodNewest && !modNewest) break;
    // Version and parameters are read under one lock, so they belong together. If this reads 7 and
    // a setter makes it 8 during construction, the result is dropped and the loop designs again
    // from the parameters of version 8.
    const uint64_t version = version_;
    const dsp::modem::Params params = params_;
    lock.unlock();
    d = demodNewest ? dsp::modem::NewDemodulator(*o.demodMode, params) : nullptr;
    m = modNewest ? dsp::modem::NewModulator(*o.modMode, params) : nullptr;
    lock.lock();
    // Any parameter counts, even one the other half uses. The stale objects stay in d and m until
    // the next round assigns over them, which happens after the lock is released.
    if (version_ != version) continue;  // a parameter changed meanwhile: built again with it
    // The ticket is tested a second time because another setter may have called ask() while the
    // lock was open; d is null when this half was not built.
    if (d && demodTicket_ == o.demodTicket) {
      // The state of the demodulator it replaces is not the new one's: from here on a reader
      // takes only what the new number publishes.
      const uint64_t number = ++handed_;
      // Posting under mu_ keeps the inbox in the order of the numbers. With no task serving the
      // inbox the command runs right here, so a posted command must not take mu_, which is not
      // recursive.
      demodulatorCommands_.Post(
          kDemodulator, [this, d = std::move(d), number] { demodulator_.Replace(d, number); });
      demodMode_ = *o.demodMode;
      published_.mode = *o.demodMode;
      published_.handed = number;
    }
    if (m && modTicket_ == o.modTicket) {
      // Records what the modulator reports, which can differ from the mode asked for, and has to
      // be read before m is moved into the command.
      modMode_ = m->Modulation();
      modHanded_ = o.modTicket;
      modulatorCommands_.Post(kModulator, [this, m = std::move(m)] { modulator_.Replace(m); });
    }
    break;
  }
  // What was built for nothing is freed outside the lock too.
  lock.unlock();
}

// Needs mu_. With ticket 3 issued and ticket 2 handed over, a design is under way and its wanted
// mode counts; once 3 is handed over, the modulator's own answer does.
ModemsManager::ModulationType ModemsManager::modulatorAnswer() const {
  // A silent modulator answers -1 whatever its mode, so it is built again when asked for again.
  return modHanded_ == modTicket_ ? modMode_ : modWanted_;
}

// Current() is looked up when the step runs, not when it is posted, so the step reaches whichever
// demodulator is in place by then. Callers hold mu_, which keeps steps in the order of the
// recorded values.
void ModemsManager::handStep(common::Inbox::Setting setting, Step step) {
  demodulatorCommands_.Post(setting,
                            [this, step = std::move(step)] { step(demodulator_.Current()); });
}

template <typename T>
void ModemsManager::setDemodulator(T demodulators::Params::*field, common::Inbox::Setting setting,
                                   void (demodulators::Demodulator::*set)(T), T value) {
  std::lock_guard lock(mu_);
  params_.demod.*field = value;
  // The step below serves the demodulator in place; the raised version makes a design already
  // under way start over with the new value. Both are needed, or a mode switch in progress could
  // bring the old value back.
  ++version_;
  handStep(setting, [set, value](demodulators::Demodulator& d) { (d.*set)(value); });
}

// The inner scope must end before build(), which locks mu_ itself and would otherwise deadlock.
template <typename F>
void ModemsManager::changeThenBuild(F change) {
  order o;
  {
    std::lock_guard lock(mu_);
    o = change();
  }
  build(o);
}

// The version rises even when another mode is active, so a design under way sees the change. An
// empty order makes build() return at once.
ModemsManager::order ModemsManager::modulatorChanged(ModulationType mode) {
  ++version_;
  return modulatorAnswer() == mode ? ask(std::nullopt, mode) : order{};
}

// Call only while WideFm() is non-null, since the pointer is dereferenced unchecked.
void ModemsManager::publishBroadcast() {
  const demodulators::BroadcastReceiver& r = *demodulator_.WideFm();
  const uint64_t number = demodulator_.Number();
  // Versions of two receivers are not comparable. Without the reset, a new receiver reaching
  // version 4 would look unchanged if its predecessor had also stopped at 4.
  if (number != stationDemodulator_) {
    stationDemodulator_ = number;
    stationVersion_ = 0;
  }
  // The station is copied only when it changed, and outside the lock.
  std::optional<demodulators::Broadcast> station;
  if (r.StationVersion() != stationVersion_) {
    station = r.Broadcast();
    stationVersion_ = station->Version;
  }
  const dsp::broadcast::Stereo pilot = r.Pilot();
  std::lock_guard lock(mu_);
  published_.pilot = pilot;
  published_.pilotDemodulator = number;
  if (station) {
    published_.station = std::move(station->Station);
    published_.stationVersion = station->Version;
    published_.stationDemodulator = number;
  }
}

// The flag is false outside wide FM. Just after a switch it is true while the contents are still
// empty: with handed at 5 and the pilot from demodulator 4, the old pilot is left out until a
// block of number 5 has been published.
std::pair<dsp::modem::Broadcast, bool> ModemsManager::Broadcast() const {
  dsp::modem::Broadcast b;
  bool stereo = false;
  {
    std::lock_guard lock(mu_);
    if (published_.mode != kWfm) return {{}, false};
    if (published_.pilotDemodulator == published_.handed) b.Stereo = published_.pilot;
    if (published_.stationDemodulator == published_.handed) {
      b.Station = published_.station;
      b.Version = published_.stationVersion;
    }
    stereo = published_.stereo;
  }
  // The stereo choice holds from its setter on; the pilot is the last block's.
  if (!stereo) {
    b.Stereo = {};
  } else {
    b.Stereo.Enabled = true;
  }
  return {std::move(b), true};
}

void ModemsManager::Demodulate(dsp::modem::Signal* signal) {
  if (signal == nullptr) {
    logs::Errorf("ModemsManager:Demodulate:nil signal");
    return;
  }
  demodulator_.Demodulate(*signal);
  if (demodulator_.WideFm()) publishBroadcast();
}

void ModemsManager::Modulate(std::span<std::complex<double>> signal) {
  modulator_.Modulate(signal);
}

ModemsManager::ModulationType ModemsManager::Modulation() const {
  std::lock_guard lock(mu_);
  return published_.mode;
}

// Returns the offset with the sign the user gave; the demodulator's parameters hold it negated.
double ModemsManager::Offset() const {
  // Nothing calls it; the user's offset of the current digital mode.
  std::lock_guard lock(mu_);
  switch (demodMode_) {
    case kDigl:
      return params_.mod.Digl.Offset;
    case kDigu:
      return params_.mod.Digu.Offset;
    default:
      return 0;
  }
}

dsp::modem::Params ModemsManager::Parameters() const {
  std::lock_guard lock(mu_);
  return params_;
}

void ModemsManager::SetAmParams(double index, double cutoffHz, double taps) {
  changeThenBuild([&] {
    auto& am = params_.mod.Am;
    am.FrequencyCutOff = cutoffHz;
    am.IndexModulation = index;
    am.Taps = taps;
    return modulatorChanged(dsp::modem::kAm);
  });
}

void ModemsManager::SetCTCSSEnabled(bool on) {
  setDemodulator(&demodulators::Params::CtcssEnabled, kCtcssEnabled,
                 &demodulators::Demodulator::SetCTCSSEnabled, on);
}

void ModemsManager::SetCTCSSIndex(int64_t index) {
  setDemodulator(&demodulators::Params::CtcssIndex, kCtcssIndex,
                 &demodulators::Demodulator::SetCTCSSIndex, index);
}

// Zero and negative pitches are accepted; only NaN and infinities are refused.
void ModemsManager::SetCwPitch(double hz) {
  std::unique_lock lock(mu_);
  if (!std::isfinite(hz)) {
    const double kept = params_.demod.CwPitch;
    lock.unlock();  // lines are written outside the lock, which the demodulating task takes
    logs::Errorf("ModemsManager:SetCwPitch:pitch %v is not finite, keeping %v", hz, kept);
    return;
  }
  params_.demod.CwPitch = hz;
  ++version_;
  handStep(kCwPitch, [hz](demodulators::Demodulator& d) { d.SetCwPitch(hz); });
  lock.unlock();
  logs::Debugf("MODEMS MANAGER CW PITCH %v", hz);
}

// Needs mu_. The band edges are stored as fractions of the lowest sample rate: 300 Hz at 48000 Hz
// becomes 0.00625. An offset of 1500 Hz is kept as 1500 for the modulator and as -1500 for the
// demodulator.
ModemsManager::order ModemsManager::setDigParams(ModulationType mode, double lowHz, double highHz,
                                                 double offsetHz, double taps) {
  auto& dig = mode == kDigl ? params_.mod.Digl : params_.mod.Digu;
  const double rate = params_.demod.LowestSampleRate;
  dig.Low = lowHz / rate;
  dig.High = highHz / rate;
  dig.Offset = offsetHz;
  dig.Taps = taps;
  (mode == kDigl ? params_.demod.DiglOffset : params_.demod.DiguOffset) = -offsetHz;
  // Tests the mode posted, not the one wanted: a demodulator still being built gets the offset
  // from params_, through the version raised in modulatorChanged().
  if (demodMode_ == mode) {
    handStep(kOffset, [offsetHz](demodulators::Demodulator& d) { d.SetOffset(-offsetHz); });
  }
  return modulatorChanged(mode);
}

void ModemsManager::SetDIGlParams(double lowHz, double highHz, double offsetHz, double taps) {
  changeThenBuild([&] { return setDigParams(kDigl, lowHz, highHz, offsetHz, taps); });
}

void ModemsManager::SetDIGuParams(double lowHz, double highHz, double offsetHz, double taps) {
  changeThenBuild([&] { return setDigParams(kDigu, lowHz, highHz, offsetHz, taps); });
}

void ModemsManager::SetLsbParams(double lowHz, double highHz, double taps) {
  changeThenBuild([&] { return setSsbParams(kLsb, lowHz, highHz, taps); });
}

void ModemsManager::SetUsbParams(double lowHz, double highHz, double taps) {
  changeThenBuild([&] { return setSsbParams(dsp::modem::kUsb, lowHz, highHz, taps); });
}

// Touches the modulator's set only, so no step goes to the demodulator. Every mode other than kLsb
// lands in the Usb set.
ModemsManager::order ModemsManager::setSsbParams(ModulationType mode, double lowHz, double highHz,
                                                 double taps) {
  auto& ssb = mode == kLsb ? params_.mod.Lsb : params_.mod.Usb;
  ssb.Low = lowHz / params_.demod.LowestSampleRate;
  ssb.High = highHz / params_.demod.LowestSampleRate;
  ssb.Taps = taps;
  return modulatorChanged(mode);
}

void ModemsManager::SetMinSampleRate(double hz) {
  std::unique_lock lock(mu_);
  if (!usable(hz)) {
    const double kept = params_.demod.LowestSampleRate;
    lock.unlock();
    logs::Errorf("ModemsManager:SetMinSampleRate:sample rate %v is not usable, keeping %v", hz,
                 kept);
    return;
  }
  params_.demod.LowestSampleRate = hz;
  ++version_;
  // A wide-FM demodulator gets no step, but the value is recorded for the next design.
  if (demodMode_ != kWfm) {
    handStep(kMinSampleRate, [hz](demodulators::Demodulator& d) { d.SetMinSampleRate(hz); });
  }
}

// The demodulator is compared with the mode wanted, so repeating a request while the first is
// still being built starts nothing new.
void ModemsManager::SetModulation(ModulationType mode) {
  changeThenBuild([&] {
    return ask(demodWanted_ != mode ? std::optional(mode) : std::nullopt,
               modulatorAnswer() != mode ? std::optional(mode) : std::nullopt);
  });
}

void ModemsManager::SetNFMParams(double deviationHz, double cutoffHz, double taps) {
  changeThenBuild([&] {
    auto& nfm = params_.mod.Nfm;
    nfm.Deviation = deviationHz;
    nfm.FrequencyCutOff = cutoffHz;
    nfm.Taps = taps;
    return modulatorChanged(dsp::modem::kNfm);
  });
}

// Posts no step and asks for no design: the rate is taken up by demodulators and modulators built
// from here on.
void ModemsManager::SetSampleRate(double hz) {
  std::unique_lock lock(mu_);
  if (!usable(hz)) {
    const double kept = params_.demod.SampleRate;
    lock.unlock();
    logs::Errorf("ModemsManager:SetSampleRate:sample rate %v is not usable, keeping %v", hz, kept);
    return;
  }
  params_.demod.SampleRate = hz;
  ++version_;
}

void ModemsManager::SetSquelchEnabled(bool on) {
  setDemodulator(&demodulators::Params::SquelchEnabled, kSquelchEnabled,
                 &demodulators::Demodulator::SetSquelchEnabled, on);
}

void ModemsManager::SetSquelchThreshold(double db) {
  setDemodulator(&demodulators::Params::SquelchThreshold, kSquelchThreshold,
                 &demodulators::Demodulator::SetSquelchThreshold, db);
}

// The published choice changes under the same lock as the parameter, so readers see it before the
// demodulating task has applied the step.
void ModemsManager::SetStereo(bool on) {
  std::lock_guard lock(mu_);
  params_.demod.Stereo = on;
  ++version_;
  published_.stereo = on;
  handStep(kStereo, [on](demodulators::Demodulator& d) {
    // Demodulators that are not broadcast receivers ignore the step; the recorded choice reaches a
    // later one when it is built.
    if (auto* receiver = dynamic_cast<demodulators::BroadcastReceiver*>(&d)) {
      receiver->SetStereo(on);
    }
  });
}

void ModemsManager::SetWfmSampleRate(double hz) {
  std::unique_lock lock(mu_);
  if (!usable(hz)) {
    const double kept = params_.demod.LowestWfmSample;
    lock.unlock();
    logs::Errorf("ModemsManager:SetWfmSampleRate:sample rate %v is not usable, keeping %v", hz,
                 kept);
    return;
  }
  // An unchanged rate returns early, as a rebuild would replace the running receiver and lose its
  // station and pilot state.
  if (hz == params_.demod.LowestWfmSample) return;
  params_.demod.LowestWfmSample = hz;
  ++version_;
  if (demodWanted_ != kWfm) return;
  // Asks directly because SetModulation would see kWfm already wanted and leave the demodulator
  // alone. The modulator is not rebuilt.
  const order o = ask(kWfm, std::nullopt);
  lock.unlock();
  build(o);
}

bool ModemsManager::Stereo() const {
  std::lock_guard lock(mu_);
  return published_.stereo;
}

}  // namespace vesk::device::streams
