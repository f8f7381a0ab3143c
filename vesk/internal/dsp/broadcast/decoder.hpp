#pragma once
// The FM broadcast stereo decoder: complex baseband of a wide-band FM channel in, stereo audio
// out (left in the real part, right in the imaginary part). Chain: IF low-pass, discriminator
// scaled to 75 kHz deviation, 19 kHz pilot loop regenerating the 38 kHz subcarrier, resampling
// of the sum and difference signals to the audio rate, 30 Hz high-pass, 50 us de-emphasis.
// Owned by one chain: no method may run beside another. Stereo reports the pilot's lock and
// level of the last stereo block together, so they always belong to the same block.

#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "vesk/internal/dsp/broadcast/discriminator.hpp"
#include "vesk/internal/dsp/broadcast/filters.hpp"
#include "vesk/internal/dsp/broadcast/pilot.hpp"

namespace vesk::dsp::broadcast {

// What the decoder reports: the user's switch, the pilot lock and 2 x the pilot loop's level.
struct Stereo {
  bool Enabled = false;
  bool Locked = false;
  double Pilot = 0;

  bool operator==(const Stereo&) const = default;
};

class Decoder {
 public:
  // ifRateHz: the input rate (at least the audio rate); audioRateHz: the output rate.
  Decoder(double ifRateHz, double audioRateHz);
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Decodes one block into out (resized to the number of audio samples produced, its storage
  // reused) and gives that number.
  size_t Process(std::span<const std::complex<double>> in, std::vector<std::complex<double>>& out);

  void SetStereo(bool on);
  broadcast::Stereo Stereo() const;
  // The discriminator output (the multiplex signal) of the last block, one value per input.
  std::span<const double> Baseband() const { return baseband_; }

 private:
  IqLowPass ifFilter_;
  Discriminator detector_;
  PilotLock pilot_;
  Downsampler monoResampler_, stereoResampler_;
  HighPass monoDC_, stereoDC_;
  RcLowPass monoDeemph_, stereoDeemph_;
  std::vector<std::complex<double>> filtered_;
  std::vector<double> baseband_;
  std::vector<double> mono_, carrier_, rawStereo_, stereo_;
  bool stereoRan_ = false;  // the previous block ran the stereo path

  bool stereoEnabled_ = false;
  broadcast::Stereo pilotState_{};  // lock and level of the last stereo block
};

}  // namespace vesk::dsp::broadcast
