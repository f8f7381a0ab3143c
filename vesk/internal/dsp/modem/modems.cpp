#include "vesk/internal/dsp/modem/modems.hpp"

#include <algorithm>
#include <cmath>

#include "vesk/internal/dsp/modem/demodulators/am.hpp"
#include "vesk/internal/dsp/modem/demodulators/am_hypot.hpp"
#include "vesk/internal/dsp/modem/demodulators/cw.hpp"
#include "vesk/internal/dsp/modem/demodulators/default.hpp"
#include "vesk/internal/dsp/modem/demodulators/default_with_heterodyne.hpp"
#include "vesk/internal/dsp/modem/demodulators/default_with_squelch.hpp"
#include "vesk/internal/dsp/modem/demodulators/nfm.hpp"
#include "vesk/internal/dsp/modem/demodulators/wfm.hpp"
#include "vesk/internal/dsp/modem/modulators/am.hpp"
#include "vesk/internal/dsp/modem/modulators/default.hpp"
#include "vesk/internal/dsp/modem/modulators/dig.hpp"
#include "vesk/internal/dsp/modem/modulators/nfm.hpp"
#include "vesk/internal/dsp/modem/modulators/ssb.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::dsp::modem {
namespace {

constexpr int64_t kFrame = modulators::kPieceLength;

bool usable(double hz) { return std::isfinite(hz) && hz > 0; }

}  // namespace

ModemsManager::ModemsManager(double sampleRateHz, double lowestSampleRateHz, double wfmSampleRateHz)
    : params_(NewParams(sampleRateHz, lowestSampleRateHz, wfmSampleRateHz)),
      stereo_(params_.demod.Stereo),
      demodulator_(std::make_unique<demodulators::Default>(-1)),
      modulator_(std::make_unique<modulators::Default>()) {}

std::unique_ptr<Modem> NewModemsManager(double sampleRateHz, double lowestSampleRateHz,
                                        double wfmSampleRateHz) {
  return std::make_unique<ModemsManager>(sampleRateHz, lowestSampleRateHz, wfmSampleRateHz);
}

void ModemsManager::handDemodulator(std::unique_ptr<demodulators::Demodulator> d) {
  // The state of the demodulator it replaces is not the new one's: from here on a reader takes
  // only what the new number publishes.
  const uint64_t number = handedNumber_.load(std::memory_order_relaxed) + 1;
  {
    std::lock_guard lock(handMu_);
    std::swap(newDemodulator_, d);
    newDemodulatorNumber_ = number;
    // Built from the newest parameters, it has every step handed over before it.
    steps_.clear();
  }
  handedNumber_.store(number, std::memory_order_release);
  demodulatorHanded_.store(true, std::memory_order_release);
  // d, a demodulator handed over earlier and never taken up, goes here, outside the lock.
}

void ModemsManager::handModulator(std::unique_ptr<modulators::Modulator> m) {
  {
    std::lock_guard lock(handMu_);
    std::swap(newModulator_, m);
  }
  modulatorHanded_.store(true, std::memory_order_release);
}

void ModemsManager::handStep(Step step) {
  {
    std::lock_guard lock(handMu_);
    steps_.push_back(std::move(step));
  }
  demodulatorHanded_.store(true, std::memory_order_release);
}

void ModemsManager::takeDemodulator() {
  std::unique_ptr<demodulators::Demodulator> old;
  std::vector<Step> steps;
  {
    std::lock_guard lock(handMu_);
    if (newDemodulator_) {
      old = std::move(demodulator_);
      demodulator_ = std::move(newDemodulator_);
      demodulatorNumber_ = newDemodulatorNumber_;
    }
    steps.swap(steps_);
  }
  if (old) {
    broadcastReceiver_ = dynamic_cast<demodulators::BroadcastReceiver*>(demodulator_.get());
    stationVersion_ = 0;
  }
  for (auto& step : steps) step(*demodulator_);
}

void ModemsManager::takeModulator() {
  std::unique_ptr<modulators::Modulator> old;
  std::lock_guard lock(handMu_);
  if (!newModulator_) return;
  old = std::move(modulator_);
  modulator_ = std::move(newModulator_);
}

void ModemsManager::publishBroadcast() {
  pilot_.Store({broadcastReceiver_->Pilot(), demodulatorNumber_});
  if (broadcastReceiver_->StationVersion() == stationVersion_) return;
  demodulators::Broadcast b = broadcastReceiver_->Broadcast();
  stationVersion_ = b.Version;
  std::lock_guard lock(stationMu_);
  station_ = {std::move(b.Station), b.Version, demodulatorNumber_};
}

std::pair<demodulators::Broadcast, bool> ModemsManager::Broadcast() const {
  if (modulation_.Load() != kWfm) return {{}, false};
  const uint64_t current = handedNumber_.load(std::memory_order_acquire);
  demodulators::Broadcast b;
  if (const Pilot pilot = pilot_.Load(); pilot.demodulator == current) b.Stereo = pilot.stereo;
  {
    std::lock_guard lock(stationMu_);
    if (station_.demodulator == current) {
      b.Station = station_.info;
      b.Version = station_.version;
    }
  }
  // The stereo choice holds from its setter on; the pilot is the last block's.
  if (!stereo_.Load()) {
    b.Stereo = {};
  } else {
    b.Stereo.Enabled = true;
  }
  return {std::move(b), true};
}

void ModemsManager::Demodulate(Signal* signal) {
  if (signal == nullptr) {
    logs::Errorf("ModemsManager:Demodulate:nil signal");
    return;
  }
  if (demodulatorHanded_.load(std::memory_order_relaxed) &&
      demodulatorHanded_.exchange(false, std::memory_order_acquire)) {
    takeDemodulator();
  }
  demodulator_->Demodulate(signal);
  if (broadcastReceiver_) publishBroadcast();
}

void ModemsManager::Modulate(std::span<std::complex<double>> signal) {
  if (modulatorHanded_.load(std::memory_order_relaxed) &&
      modulatorHanded_.exchange(false, std::memory_order_acquire)) {
    takeModulator();
  }
  const int64_t len = static_cast<int64_t>(signal.size());
  if (len % kFrame != 0) {
    logs::Errorf(
        "ModemsManager:Modulate:%d samples of a %d sample signal do not fill a %d sample frame",
        len % kFrame, len, kFrame);
  }
  for (int64_t i = 0; i < len; i += kFrame) {
    const int64_t n = std::min(kFrame, len - i);
    modulator_->Modulate(signal.subspan(static_cast<size_t>(i), static_cast<size_t>(n)));
  }
}

ModulationType ModemsManager::Modulation() const { return modulation_.Load(); }

double ModemsManager::Offset() const {
  // Nothing calls it; the user's offset of the current digital mode.
  std::lock_guard lock(setMu_);
  switch (demodMode_) {
    case kDigl:
      return params_.mod.Digl.Offset;
    case kDigu:
      return params_.mod.Digu.Offset;
    default:
      return 0;
  }
}

void ModemsManager::SetAmParams(double index, double cutoffHz, double taps) {
  std::lock_guard lock(setMu_);
  auto& am = params_.mod.Am;
  am.FrequencyCutOff = cutoffHz;
  am.IndexModulation = index;
  am.Taps = taps;
  if (modMode_ == kAm) handModulator(buildModulator(kAm));
}

void ModemsManager::SetCTCSSEnabled(bool on) {
  std::lock_guard lock(setMu_);
  params_.demod.CtcssEnabled = on;
  handStep([on](demodulators::Demodulator& d) { d.SetCTCSSEnabled(on); });
}

void ModemsManager::SetCTCSSIndex(int64_t index) {
  std::lock_guard lock(setMu_);
  params_.demod.CtcssIndex = index;
  handStep([index](demodulators::Demodulator& d) { d.SetCTCSSIndex(index); });
}

void ModemsManager::SetCwPitch(double hz) {
  std::lock_guard lock(setMu_);
  if (!std::isfinite(hz)) {
    logs::Errorf("ModemsManager:SetCwPitch:pitch %v is not finite, keeping %v", hz,
                 params_.demod.CwPitch);
    return;
  }
  params_.demod.CwPitch = hz;
  handStep([hz](demodulators::Demodulator& d) { d.SetCwPitch(hz); });
  logs::Debugf("MODEMS MANAGER CW PITCH %v", hz);
}

void ModemsManager::setDigParams(ModulationType mode, double lowHz, double highHz, double offsetHz,
                                 double taps) {
  auto& dig = mode == kDigl ? params_.mod.Digl : params_.mod.Digu;
  const double rate = params_.demod.LowestSampleRate;
  dig.Low = lowHz / rate;
  dig.High = highHz / rate;
  dig.Offset = offsetHz;
  dig.Taps = taps;
  if (modMode_ == mode) handModulator(buildModulator(mode));
  (mode == kDigl ? params_.demod.DiglOffset : params_.demod.DiguOffset) = -offsetHz;
  if (demodMode_ == mode) {
    handStep([offsetHz](demodulators::Demodulator& d) { d.SetOffset(-offsetHz); });
  }
}

void ModemsManager::SetDIGlParams(double lowHz, double highHz, double offsetHz, double taps) {
  std::lock_guard lock(setMu_);
  setDigParams(kDigl, lowHz, highHz, offsetHz, taps);
}

void ModemsManager::SetDIGuParams(double lowHz, double highHz, double offsetHz, double taps) {
  std::lock_guard lock(setMu_);
  setDigParams(kDigu, lowHz, highHz, offsetHz, taps);
}

void ModemsManager::SetLsbParams(double lowHz, double highHz, double taps) {
  std::lock_guard lock(setMu_);
  setSsbParams(kLsb, lowHz, highHz, taps);
}

void ModemsManager::SetUsbParams(double lowHz, double highHz, double taps) {
  std::lock_guard lock(setMu_);
  setSsbParams(kUsb, lowHz, highHz, taps);
}

void ModemsManager::setSsbParams(ModulationType mode, double lowHz, double highHz, double taps) {
  auto& ssb = mode == kLsb ? params_.mod.Lsb : params_.mod.Usb;
  ssb.Low = lowHz / params_.demod.LowestSampleRate;
  ssb.High = highHz / params_.demod.LowestSampleRate;
  ssb.Taps = taps;
  if (modMode_ == mode) handModulator(buildModulator(mode));
}

void ModemsManager::SetMinSampleRate(double hz) {
  std::lock_guard lock(setMu_);
  if (!usable(hz)) {
    logs::Errorf("ModemsManager:SetMinSampleRate:sample rate %v is not usable, keeping %v", hz,
                 params_.demod.LowestSampleRate);
    return;
  }
  params_.demod.LowestSampleRate = hz;
  if (demodMode_ != kWfm) {
    handStep([hz](demodulators::Demodulator& d) { d.SetMinSampleRate(hz); });
  }
}

void ModemsManager::SetModulation(ModulationType mode) {
  std::lock_guard lock(setMu_);
  if (demodMode_ != mode) {
    handDemodulator(buildDemodulator(mode));
    demodMode_ = mode;
    modulation_.Store(mode);
  }
  if (modMode_ != mode) {
    auto m = buildModulator(mode);
    modMode_ = m->Modulation();
    handModulator(std::move(m));
  }
}

std::unique_ptr<demodulators::Demodulator> ModemsManager::buildDemodulator(
    ModulationType mode) const {
  const demodulators::Params& p = params_.demod;
  namespace d = demodulators;
  switch (mode) {
    case kAm:
      return d::NewDemodulatorAMHypot(p);
    case kSam:
      return d::NewDemodulatorAM(p);
    case kPassThrough:
    case kPassThrough10:
      return std::make_unique<d::Default>(mode);
    case kLsb:
    case kUsb:
      return d::NewDefaultWithSquelch(mode, p);
    case kCw:
      return d::NewCW(p);
    case kNfm:
      return d::NewDemodulatorNFM(p);
    case kWfm:
      return d::NewDemodulatorWFM(p);
    case kDigl:
    case kDigu:
      return d::NewDefaultWithHeterodyne(mode, p);
    default:
      logs::Errorf("ModemsManager:switchDemodulator:unknown modulation %d", mode);
      return std::make_unique<d::Default>(mode);
  }
}

std::unique_ptr<modulators::Modulator> ModemsManager::buildModulator(ModulationType mode) const {
  const modulators::Params& p = params_.mod;
  const double rate = params_.demod.LowestSampleRate;
  namespace m = modulators;
  switch (mode) {
    case kAm:
      return m::NewAM(rate, p.Am.FrequencyCutOff, p.Am.IndexModulation, p.Am.Taps);
    case kSam:
      return m::NewSAM(rate, p.Am.FrequencyCutOff, p.Am.IndexModulation, p.Am.Taps);
    case kLsb:
      return m::NewSSB(kLsb, rate, p.Lsb.Low, p.Lsb.High, p.Lsb.ModulationCoefficient, p.Lsb.Taps);
    case kUsb:
      return m::NewSSB(kUsb, rate, p.Usb.Low, p.Usb.High, p.Usb.ModulationCoefficient, p.Usb.Taps);
    case kNfm:
      return m::NewNfm(rate, p.Nfm.FrequencyCutOff, p.Nfm.Deviation, p.Nfm.Taps);
    case kDigl:
      return m::NewDIG(kDigl, rate, p.Digl.Low, p.Digl.High, p.Digl.Offset, p.Digl.Taps,
                       p.Digl.ModulationCoefficient);
    case kDigu:
      return m::NewDIG(kDigu, rate, p.Digu.Low, p.Digu.High, p.Digu.Offset, p.Digu.Taps,
                       p.Digu.ModulationCoefficient);
    case kPassThrough:
    case kCw:
    case kWfm:
    case kPassThrough10:
      return std::make_unique<m::Default>();
    default:
      logs::Errorf("ModemsManager:switchModulator:unknown modulation %d", mode);
      return std::make_unique<m::Default>();
  }
}

void ModemsManager::SetNFMParams(double deviationHz, double cutoffHz, double taps) {
  std::lock_guard lock(setMu_);
  auto& nfm = params_.mod.Nfm;
  nfm.Deviation = deviationHz;
  nfm.FrequencyCutOff = cutoffHz;
  nfm.Taps = taps;
  if (modMode_ == kNfm) handModulator(buildModulator(kNfm));
}

void ModemsManager::SetSampleRate(double hz) {
  std::lock_guard lock(setMu_);
  if (!usable(hz)) {
    logs::Errorf("ModemsManager:SetSampleRate:sample rate %v is not usable, keeping %v", hz,
                 params_.demod.SampleRate);
    return;
  }
  params_.demod.SampleRate = hz;
}

void ModemsManager::SetSquelchEnabled(bool on) {
  std::lock_guard lock(setMu_);
  params_.demod.SquelchEnabled = on;
  handStep([on](demodulators::Demodulator& d) { d.SetSquelchEnabled(on); });
}

void ModemsManager::SetSquelchThreshold(double db) {
  std::lock_guard lock(setMu_);
  params_.demod.SquelchThreshold = db;
  handStep([db](demodulators::Demodulator& d) { d.SetSquelchThreshold(db); });
}

void ModemsManager::SetStereo(bool on) {
  std::lock_guard lock(setMu_);
  params_.demod.Stereo = on;
  stereo_.Store(on);
  handStep([on](demodulators::Demodulator& d) {
    if (auto* receiver = dynamic_cast<demodulators::BroadcastReceiver*>(&d)) {
      receiver->SetStereo(on);
    }
  });
}

void ModemsManager::SetWfmSampleRate(double hz) {
  std::lock_guard lock(setMu_);
  if (!usable(hz)) {
    logs::Errorf("ModemsManager:SetWfmSampleRate:sample rate %v is not usable, keeping %v", hz,
                 params_.demod.LowestWfmSample);
    return;
  }
  if (hz == params_.demod.LowestWfmSample) return;
  params_.demod.LowestWfmSample = hz;
  if (demodMode_ == kWfm) handDemodulator(buildDemodulator(kWfm));
}

bool ModemsManager::Stereo() const { return stereo_.Load(); }

}  // namespace vesk::dsp::modem
