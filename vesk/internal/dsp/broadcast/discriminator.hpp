#pragma once
// The FM discriminator of the broadcast decoder: the phase step between successive samples,
// scaled so that a deviation of 75 kHz gives 1.0.
// Thread-safety: owned by one Decoder and its processing task.

#include <complex>
#include <span>

namespace vesk::dsp::broadcast {

class Discriminator {
 public:
  explicit Discriminator(double rateHz);
  void Process(std::span<const std::complex<double>> in, std::span<double> out);

 private:
  double scale_;
  std::complex<double> last_{0, 0};
};

}  // namespace vesk::dsp::broadcast
