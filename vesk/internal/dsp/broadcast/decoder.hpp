#pragma once
// The FM broadcast stereo decoder: complex baseband of a wide-band FM channel in, stereo audio
// out (left in the real part, right in the imaginary part). Chain: IF low-pass, discriminator
// scaled to 75 kHz deviation, 19 kHz pilot loop regenerating the 38 kHz subcarrier, resampling
// of the sum and difference signals to the audio rate, 30 Hz high-pass, 50 us de-emphasis.
// Thread-safety: Process and Baseband run on one processing task; SetStereo and Stereo may be
// called from any task and take no lock: the stereo switch is a Setting that Process reads once
// per block, and Process publishes the pilot's lock and level of its last stereo block whole
// (a Published value), so a reader never pairs one block's lock with another block's level and
// Process never waits for a reader.

#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "vesk/internal/dsp/broadcast/discriminator.hpp"
#include "vesk/internal/dsp/broadcast/filters.hpp"
#include "vesk/internal/dsp/broadcast/pilot.hpp"
#include "vesk/internal/dsp/setting.hpp"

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
  bool stereoRan_ = false;  // the previous block ran the stereo path; processing task only

  Setting<bool> stereoEnabled_{false};
  Published<broadcast::Stereo> pilotState_{};  // lock and level of the last stereo block
};

}  // namespace vesk::dsp::broadcast
