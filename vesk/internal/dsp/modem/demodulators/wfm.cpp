/*
 * Turns a wide-FM block into 48 kHz stereo audio in the caller's own vector, left in the real part
 * and right in the imaginary. The decoder runs first, and its baseband then feeds the RDS
 * demodulator, which exists only at 125 kHz or more.
 */
#include "vesk/internal/dsp/modem/demodulators/wfm.hpp"

#include <cmath>

#include "vesk/pkg/logs/logger.hpp"

namespace vesk::dsp::modem::demodulators {
namespace {
constexpr double kFallbackRate = 192000;
constexpr double kRdsMinRate = 125000;
}  // namespace

DemodulatorWFM::DemodulatorWFM(const Params& params) : rate_(params.LowestWfmSample) {
  if (!std::isfinite(rate_) || rate_ <= 0 || rate_ < 48000) {
    logs::Errorf("DemodulatorWFM:New:sample rate %v is not usable, taking %v", rate_,
                 kFallbackRate);
    rate_ = kFallbackRate;
  }
  decoder_ = std::make_unique<broadcast::Decoder>(rate_, 48000);
  decoder_->SetStereo(params.Stereo);
  if (rate_ >= kRdsMinRate) rds_ = std::make_unique<rds::Demodulator>(rate_);
}

void DemodulatorWFM::Demodulate(Signal* signal) {
  if (signal == nullptr) {
    logs::Errorf("DemodulatorWFM:Demodulate:nil signal");
    return;
  }
  for (auto& s : *signal) {
    // Zeroed before the decoder, whose state carries over to later blocks.
    if (!std::isfinite(s.real()) || !std::isfinite(s.imag())) s = 0;
  }
  decoder_->Process(*signal, audio_);
  if (rds_) rds_->Process(decoder_->Baseband());
  // Audio that fits reuses the caller's storage; otherwise a new vector is swapped in and the old
  // storage freed on leaving the scope.
  if (signal->capacity() < audio_.size()) {
    Signal fresh(audio_.size());
    signal->swap(fresh);
  } else {
    signal->resize(audio_.size());
  }
  for (size_t k = 0; k < audio_.size(); ++k) (*signal)[k] = audio_[k] * 0.5;
}

demodulators::Broadcast DemodulatorWFM::Broadcast() const {
  demodulators::Broadcast b;
  b.Stereo = decoder_->Stereo();
  // Without RDS the station stays empty and the version 0.
  if (rds_) {
    auto [info, version] = rds_->Info();
    b.Station = std::move(info);
    b.Version = version;
  }
  return b;
}

std::unique_ptr<Demodulator> NewDemodulatorWFM(const Params& params) {
  return std::make_unique<DemodulatorWFM>(params);
}

}  // namespace vesk::dsp::modem::demodulators
