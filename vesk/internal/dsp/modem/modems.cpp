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
    : currentDemodulator_(std::make_unique<demodulators::Default>(-1)),
      currentModulator_(std::make_unique<modulators::Default>()),
      params_(NewParams(sampleRateHz, lowestSampleRateHz, wfmSampleRateHz)) {}

std::unique_ptr<Modem> NewModemsManager(double sampleRateHz, double lowestSampleRateHz,
                                        double wfmSampleRateHz) {
  return std::make_unique<ModemsManager>(sampleRateHz, lowestSampleRateHz, wfmSampleRateHz);
}

std::pair<demodulators::Broadcast, bool> ModemsManager::Broadcast() const {
  std::lock_guard lock(mu_);
  const auto* receiver =
      dynamic_cast<const demodulators::BroadcastReceiver*>(currentDemodulator_.get());
  if (receiver == nullptr) return {{}, false};
  return {receiver->Broadcast(), true};
}

void ModemsManager::Demodulate(Signal* signal) {
  if (signal == nullptr) {
    logs::Errorf("ModemsManager:Demodulate:nil signal");
    return;
  }
  std::lock_guard lock(mu_);
  currentDemodulator_->Demodulate(signal);
}

void ModemsManager::Modulate(std::span<std::complex<double>> signal) {
  std::lock_guard lock(mu_);
  const int64_t len = static_cast<int64_t>(signal.size());
  if (len % kFrame != 0) {
    logs::Errorf(
        "ModemsManager:Modulate:%d samples of a %d sample signal do not fill a %d sample frame",
        len % kFrame, len, kFrame);
  }
  for (int64_t i = 0; i < len; i += kFrame) {
    const int64_t n = std::min(kFrame, len - i);
    currentModulator_->Modulate(signal.subspan(static_cast<size_t>(i), static_cast<size_t>(n)));
  }
}

ModulationType ModemsManager::Modulation() const {
  std::lock_guard lock(mu_);
  return currentDemodulator_->Modulation();
}

ModulationType ModemsManager::ModulatorMode() const {
  std::lock_guard lock(mu_);
  return currentModulator_->Modulation();
}

double ModemsManager::Offset() const {
  // Nothing calls it; the user's offset of the current digital mode.
  std::lock_guard lock(mu_);
  switch (currentDemodulator_->Modulation()) {
    case kDigl:
      return params_.mod.Digl.Offset;
    case kDigu:
      return params_.mod.Digu.Offset;
    default:
      return 0;
  }
}

Params ModemsManager::ParamsSnapshot() const {
  std::lock_guard lock(mu_);
  return params_;
}

void ModemsManager::SetAmParams(double index, double cutoffHz, double taps) {
  std::lock_guard lock(mu_);
  auto& am = params_.mod.Am;
  am.FrequencyCutOff = cutoffHz;
  am.IndexModulation = index;
  am.Taps = taps;
  if (currentModulator_->Modulation() == kAm) {
    currentModulator_->SetIndexModulation(index);
    currentModulator_->SetBandwidth(cutoffHz);
    currentModulator_->SetTaps(taps);
  }
}

void ModemsManager::SetCTCSSEnabled(bool on) {
  std::lock_guard lock(mu_);
  params_.demod.CtcssEnabled = on;
  currentDemodulator_->SetCTCSSEnabled(on);
}

void ModemsManager::SetCTCSSIndex(int64_t index) {
  std::lock_guard lock(mu_);
  params_.demod.CtcssIndex = index;
  currentDemodulator_->SetCTCSSIndex(index);
}

void ModemsManager::SetCwPitch(double hz) {
  std::lock_guard lock(mu_);
  if (!std::isfinite(hz)) {
    logs::Errorf("ModemsManager:SetCwPitch:pitch %v is not finite, keeping %v", hz,
                 params_.demod.CwPitch);
    return;
  }
  params_.demod.CwPitch = hz;
  currentDemodulator_->SetCwPitch(hz);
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
  if (currentModulator_->Modulation() == mode) {
    currentModulator_->SetFcs(dig.Low, dig.High);
    currentModulator_->SetOffset(offsetHz);
    currentModulator_->SetTaps(dig.Taps);
  }
  (mode == kDigl ? params_.demod.DiglOffset : params_.demod.DiguOffset) = -offsetHz;
  if (currentDemodulator_->Modulation() == mode) currentDemodulator_->SetOffset(-offsetHz);
}

void ModemsManager::SetDIGlParams(double lowHz, double highHz, double offsetHz, double taps) {
  std::lock_guard lock(mu_);
  setDigParams(kDigl, lowHz, highHz, offsetHz, taps);
}

void ModemsManager::SetDIGuParams(double lowHz, double highHz, double offsetHz, double taps) {
  std::lock_guard lock(mu_);
  setDigParams(kDigu, lowHz, highHz, offsetHz, taps);
}

void ModemsManager::SetLsbParams(double lowHz, double highHz, double taps) {
  std::lock_guard lock(mu_);
  setSsbParams(kLsb, lowHz, highHz, taps);
}

void ModemsManager::SetUsbParams(double lowHz, double highHz, double taps) {
  std::lock_guard lock(mu_);
  setSsbParams(kUsb, lowHz, highHz, taps);
}

void ModemsManager::setSsbParams(ModulationType mode, double lowHz, double highHz, double taps) {
  auto& ssb = mode == kLsb ? params_.mod.Lsb : params_.mod.Usb;
  ssb.Low = lowHz / params_.demod.LowestSampleRate;
  ssb.High = highHz / params_.demod.LowestSampleRate;
  ssb.Taps = taps;
  if (currentModulator_->Modulation() == mode) {
    currentModulator_->SetFcs(ssb.Low, ssb.High);
    currentModulator_->SetTaps(ssb.Taps);
  }
}

void ModemsManager::SetMinSampleRate(double hz) {
  std::lock_guard lock(mu_);
  if (!usable(hz)) {
    logs::Errorf("ModemsManager:SetMinSampleRate:sample rate %v is not usable, keeping %v", hz,
                 params_.demod.LowestSampleRate);
    return;
  }
  params_.demod.LowestSampleRate = hz;
  if (currentDemodulator_->Modulation() != kWfm) currentDemodulator_->SetMinSampleRate(hz);
}

void ModemsManager::SetModulation(ModulationType mode) {
  std::lock_guard lock(mu_);
  switchDemodulator(mode);
  switchModulator(mode);
}

void ModemsManager::switchDemodulator(ModulationType mode) {
  if (currentDemodulator_->Modulation() == mode) return;
  const demodulators::Params p = params_.demod;
  namespace d = demodulators;
  switch (mode) {
    case kAm:
      currentDemodulator_ = d::NewDemodulatorAMHypot(p);
      break;
    case kSam:
      currentDemodulator_ = d::NewDemodulatorAM(p);
      break;
    case kPassThrough:
    case kPassThrough10:
      currentDemodulator_ = std::make_unique<d::Default>(mode);
      break;
    case kLsb:
    case kUsb:
      currentDemodulator_ = d::NewDefaultWithSquelch(mode, p);
      break;
    case kCw:
      currentDemodulator_ = d::NewCW(p);
      break;
    case kNfm:
      currentDemodulator_ = d::NewDemodulatorNFM(p);
      break;
    case kWfm:
      currentDemodulator_ = d::NewDemodulatorWFM(p);
      break;
    case kDigl:
    case kDigu:
      currentDemodulator_ = d::NewDefaultWithHeterodyne(mode, p);
      break;
    default:
      logs::Errorf("ModemsManager:switchDemodulator:unknown modulation %d", mode);
      currentDemodulator_ = std::make_unique<d::Default>(mode);
      break;
  }
}

void ModemsManager::switchModulator(ModulationType mode) {
  if (currentModulator_->Modulation() == mode) return;
  const modulators::Params& p = params_.mod;
  const double rate = params_.demod.LowestSampleRate;
  namespace m = modulators;
  switch (mode) {
    case kAm:
      currentModulator_ = m::NewAM(rate, p.Am.FrequencyCutOff, p.Am.IndexModulation, p.Am.Taps);
      break;
    case kSam:
      currentModulator_ = m::NewSAM(rate, p.Am.FrequencyCutOff, p.Am.IndexModulation, p.Am.Taps);
      break;
    case kLsb:
      currentModulator_ =
          m::NewSSB(kLsb, rate, p.Lsb.Low, p.Lsb.High, p.Lsb.ModulationCoefficient, p.Lsb.Taps);
      break;
    case kUsb:
      currentModulator_ =
          m::NewSSB(kUsb, rate, p.Usb.Low, p.Usb.High, p.Usb.ModulationCoefficient, p.Usb.Taps);
      break;
    case kNfm:
      currentModulator_ = m::NewNfm(rate, p.Nfm.FrequencyCutOff, p.Nfm.Deviation, p.Nfm.Taps);
      break;
    case kDigl:
      currentModulator_ = m::NewDIG(kDigl, rate, p.Digl.Low, p.Digl.High, p.Digl.Offset,
                                    p.Digl.Taps, p.Digl.ModulationCoefficient);
      break;
    case kDigu:
      currentModulator_ = m::NewDIG(kDigu, rate, p.Digu.Low, p.Digu.High, p.Digu.Offset,
                                    p.Digu.Taps, p.Digu.ModulationCoefficient);
      break;
    case kPassThrough:
    case kCw:
    case kWfm:
    case kPassThrough10:
      currentModulator_ = std::make_unique<m::Default>();
      break;
    default:
      logs::Errorf("ModemsManager:switchModulator:unknown modulation %d", mode);
      currentModulator_ = std::make_unique<m::Default>();
      break;
  }
}

void ModemsManager::SetNFMParams(double deviationHz, double cutoffHz, double taps) {
  std::lock_guard lock(mu_);
  auto& nfm = params_.mod.Nfm;
  nfm.Deviation = deviationHz;
  nfm.FrequencyCutOff = cutoffHz;
  nfm.Taps = taps;
  if (currentModulator_->Modulation() == kNfm) {
    currentModulator_->SetDeviation(deviationHz);
    currentModulator_->SetFc(cutoffHz);
    currentModulator_->SetTaps(taps);
  }
}

void ModemsManager::SetSampleRate(double hz) {
  std::lock_guard lock(mu_);
  if (!usable(hz)) {
    logs::Errorf("ModemsManager:SetSampleRate:sample rate %v is not usable, keeping %v", hz,
                 params_.demod.SampleRate);
    return;
  }
  params_.demod.SampleRate = hz;
}

void ModemsManager::SetSquelchEnabled(bool on) {
  std::lock_guard lock(mu_);
  params_.demod.SquelchEnabled = on;
  currentDemodulator_->SetSquelchEnabled(on);
}

void ModemsManager::SetSquelchThreshold(double db) {
  std::lock_guard lock(mu_);
  params_.demod.SquelchThreshold = db;
  currentDemodulator_->SetSquelchThreshold(db);
}

void ModemsManager::SetStereo(bool on) {
  std::lock_guard lock(mu_);
  params_.demod.Stereo = on;
  if (auto* receiver = dynamic_cast<demodulators::BroadcastReceiver*>(currentDemodulator_.get())) {
    receiver->SetStereo(on);
  }
}

void ModemsManager::SetWfmSampleRate(double hz) {
  std::lock_guard lock(mu_);
  if (!usable(hz)) {
    logs::Errorf("ModemsManager:SetWfmSampleRate:sample rate %v is not usable, keeping %v", hz,
                 params_.demod.LowestWfmSample);
    return;
  }
  if (hz == params_.demod.LowestWfmSample) return;
  params_.demod.LowestWfmSample = hz;
  if (currentDemodulator_->Modulation() == kWfm) {
    currentDemodulator_ = demodulators::NewDemodulatorWFM(params_.demod);
  }
}

bool ModemsManager::Stereo() const {
  std::lock_guard lock(mu_);
  return params_.demod.Stereo;
}

}  // namespace vesk::dsp::modem
