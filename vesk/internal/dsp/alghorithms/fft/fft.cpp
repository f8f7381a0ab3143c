/*
 * Turns a requested kind into a transform direction and a scale factor, then runs the shared plan
 * in place. Process checks the length first, because the plan is made for exactly Size() samples;
 * run does the transform and then the scaling.
 */
#include "vesk/internal/dsp/alghorithms/fft/fft.hpp"

#include "vesk/pkg/logs/logger.hpp"

namespace vesk::dsp::alghorithms::fft {

using fftplans::Direction;

template <typename T>
BasicFft<T>::BasicFft(int64_t size) : plans_(size) {}

template <typename T>
void BasicFft<T>::Process(std::span<std::complex<T>> samples, Kind kind) const {
  const int64_t size = Size();
  if (static_cast<int64_t>(samples.size()) != size) {
    logs::Errorf("error input size: %d, expected: %d\n", samples.size(), size);
    return;
  }
  const T inverse = T(1) / static_cast<T>(size);
  switch (kind) {
    case Kind::Forward:
      run(samples, Direction::Forward, 1);
      break;
    case Kind::Backward:
      run(samples, Direction::Backward, inverse);
      break;
    case Kind::ForwardScaled:
      run(samples, Direction::Forward, inverse);
      break;
    case Kind::BackwardRaw:
      run(samples, Direction::Backward, 1);
      break;
  }
}

template <typename T>
void BasicFft<T>::run(std::span<std::complex<T>> samples, Direction direction, T factor) const {
  plans_.Run(samples.data(), direction);
  // Unscaled kinds pass exactly 1 and so skip a second pass over the samples.
  if (factor == 1) return;
  for (auto& s : samples) s = {s.real() * factor, s.imag() * factor};
}

// The member bodies are visible only here, so another sample type needs its own instantiation.
template class BasicFft<double>;
template class BasicFft<float>;

}  // namespace vesk::dsp::alghorithms::fft
