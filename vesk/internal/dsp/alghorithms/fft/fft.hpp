#pragma once
// Fft: a fixed-size complex FFT in place on the caller's samples, over FFTW3, in double
// precision (Fft) or single (FloatFft, FFTW's float library: twice as fast at the large sizes,
// with about 1e-7 of the signal's level as error instead of 1e-16). Forward is the transform with
// the negative exponent, backward the one with the positive exponent; neither reorders the bins
// (bin 0 is DC, bins above N/2 are the negative frequencies). Any size above 0 works, powers of
// two or not (the spectrum sizes 12288 ... 36864 are not).
// Its plans are the process's, shared by every Fft of the size (vesk/internal/fftplans): an
// estimated plan or the machine's wisdom at once, better plans swapped in between two transforms
// as the background planner finds them. Buffer is the array our own transforms run on: on 64
// bytes, a cache line and the widest vector load, where a std::vector's 16 bytes run the same
// plan up to a tenth slower at the large sizes.
// Thread-safety: an Fft is used by one owner at a time; distinct Ffts (even of the same size)
// may run concurrently.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <vector>

#include "vesk/internal/fftplans/plans.hpp"

namespace vesk::dsp::alghorithms::fft {

inline constexpr std::size_t kBufferAlignment = 64;  // bytes

template <typename T>
struct AlignedAllocator {
  using value_type = T;
  AlignedAllocator() = default;
  template <typename U>
  AlignedAllocator(const AlignedAllocator<U>&) {}
  T* allocate(std::size_t n) {
    return static_cast<T*>(::operator new (n * sizeof(T), std::align_val_t{kBufferAlignment}));
  }
  void deallocate(T* p, std::size_t n) {
    ::operator delete (p, n * sizeof(T), std::align_val_t{kBufferAlignment});
  }
  template <typename U>
  bool operator==(const AlignedAllocator<U>&) const {
    return true;
  }
};

template <typename T>
using BasicBuffer = std::vector<std::complex<T>, AlignedAllocator<std::complex<T>>>;
using Buffer = BasicBuffer<double>;
using FloatBuffer = BasicBuffer<float>;

// The direction and scaling of Process. Other values do nothing.
enum class Kind : int {
  Forward = 0,        // forward, no scaling
  Backward = 1,       // backward, scaled by 1/N
  ForwardScaled = 2,  // forward, scaled by 1/N
  BackwardRaw = 3,    // backward, no scaling (the caller's data carries the 1/N)
};

// The plan a size runs, as its owners ask after it.
using fftplans::Plan;

// T is double or float.
template <typename T>
class BasicFft {
 public:
  // size > 0; a size of 0 or below is a programming error.
  explicit BasicFft(int64_t size);

  // Transforms samples in place. A block whose length is not Size() is left unchanged and
  // logged at ERROR.
  void Process(std::span<std::complex<T>> samples, Kind kind) const;

  int64_t Size() const { return plans_.Size(); }
  // The plan both directions have reached at least.
  Plan Reached() const { return plans_.Reached(); }
  // Whether both directions run at least measured plans.
  bool Measured() const { return Reached() != Plan::Estimated; }
  // Whether no better plan is coming (see fftplans::Plans::Settled), for benchmarks.
  bool Settled() const { return plans_.Settled(); }

 private:
  void run(std::span<std::complex<T>> samples, fftplans::Direction direction, T factor) const;

  fftplans::Plans<T> plans_;
};

using Fft = BasicFft<double>;
using FloatFft = BasicFft<float>;
extern template class BasicFft<double>;
extern template class BasicFft<float>;

}  // namespace vesk::dsp::alghorithms::fft
