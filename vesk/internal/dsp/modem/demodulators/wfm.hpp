#pragma once
// DemodulatorWFM: wide FM broadcast (mode 7): the stereo decoder at the wide-FM rate gives 48 kHz
// stereo audio (left in the real, right in the imaginary part), scaled by 0.5 on both parts,
// which replaces the caller's block; at 125 kHz and more the RDS demodulator reads the
// multiplex of every block.

#include <memory>

#include "vesk/internal/dsp/broadcast/decoder.hpp"
#include "vesk/internal/dsp/modem/demodulators/demodulator.hpp"
#include "vesk/internal/dsp/modem/demodulators/params.hpp"
#include "vesk/internal/dsp/rds/demodulator.hpp"

namespace vesk::dsp::modem::demodulators {

class DemodulatorWFM final : public Demodulator, public BroadcastReceiver {
 public:
  explicit DemodulatorWFM(const Params& params);

  void Demodulate(Signal* signal) override;
  ModulationType Modulation() const override { return 7; }
  void SetStereo(bool on) override { decoder_->SetStereo(on); }
  demodulators::Broadcast Broadcast() const override;
  broadcast::Stereo Pilot() const override { return decoder_->Stereo(); }
  uint64_t StationVersion() const override { return rds_ ? rds_->Version() : 0; }

  double InputRate() const { return rate_; }
  bool HasRds() const { return rds_ != nullptr; }

 private:
  double rate_;
  std::unique_ptr<broadcast::Decoder> decoder_;
  std::unique_ptr<rds::Demodulator> rds_;  // absent below 125 kHz
  Signal audio_;
};

std::unique_ptr<Demodulator> NewDemodulatorWFM(const Params& params);

}  // namespace vesk::dsp::modem::demodulators
