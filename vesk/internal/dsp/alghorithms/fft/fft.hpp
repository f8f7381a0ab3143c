#pragma once
// Fft: a fixed-size complex FFT in place on the caller's samples, over FFTW3. Forward is the
// transform with the negative exponent, backward the one with the positive exponent; neither
// reorders the bins (bin 0 is DC, bins above N/2 are the negative frequencies). Any size above 0
// works, powers of two or not (the spectrum sizes 12288 ... 36864 are not).
// Plans are made once per size for the whole process under one lock and never released. A
// size starts on the measured plan (FFTW_MEASURE) where FFTW's wisdom names it (the machine's,
// /etc/fftw/wisdom), otherwise on an estimated plan, made in microseconds: no owner waits on
// measuring. The estimated size is then measured in the background, out of this process, and
// its measured plan replaces the estimated one between two transforms; both give the same
// output to within rounding. Sanitizer and fuzz builds keep the estimated plans unless
// detail::MeasureInBackground turns measuring on. Plans are made for arrays of FFTW's
// alignment, which every std::vector or new of std::complex<double> has; an array off that
// alignment still works, on a slower plan made (under the lock) at its first use. Buffer is the
// array our own transforms run on: on 64 bytes, a cache line and the widest vector load, where a
// std::vector's 16 bytes run the same plan up to a tenth slower at the large sizes. Thread-safety:
// an Fft is used by one owner at a time; distinct Ffts (even of the same size) may run
// concurrently.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <vector>

namespace vesk::dsp::alghorithms::fft {

namespace detail {
struct Plans;
// Whether sizes planned by estimate are measured in the background (the default of optimised
// builds). A size is asked for at its first construction while measuring is on.
void MeasureInBackground(bool on);
}  // namespace detail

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

using Buffer = std::vector<std::complex<double>, AlignedAllocator<std::complex<double>>>;

// The direction and scaling of Process. Other values do nothing.
enum class Kind : int {
  Forward = 0,        // forward, no scaling
  Backward = 1,       // backward, scaled by 1/N
  ForwardScaled = 2,  // forward, scaled by 1/N
};

class Fft {
 public:
  // size > 0; a size of 0 or below is a programming error.
  explicit Fft(int64_t size);

  // Transforms samples in place. A block whose length is not Size() is left unchanged and
  // logged at ERROR.
  void Process(std::span<std::complex<double>> samples, Kind kind) const;

  int64_t Size() const { return size_; }
  // Whether both directions run measured plans (from the wisdom or the background planner).
  bool Measured() const;

 private:
  void forward(std::span<std::complex<double>> samples, double factor) const;
  void backward(std::span<std::complex<double>> samples, double factor) const;

  detail::Plans* plans_;  // shared per size, owned by the process-wide cache
  int64_t size_;
};

}  // namespace vesk::dsp::alghorithms::fft
