#pragma once
// Fft: a fixed-size complex FFT in place on the caller's samples, over FFTW3, in double
// precision (Fft) or single (FloatFft, FFTW's float library: twice as fast at the large sizes,
// with about 1e-7 of the signal's level as error instead of 1e-16). Forward is the transform with
// the negative exponent, backward the one with the positive exponent; neither reorders the bins
// (bin 0 is DC, bins above N/2 are the negative frequencies). Any size above 0 works, powers of
// two or not (the spectrum sizes 12288 ... 36864 are not).
// Plans are made once per size and precision for the whole process under one lock and never
// released. A size starts on the best plan FFTW's wisdom names for it (the machine's,
// /etc/fftw/wisdom and wisdomf), otherwise on an estimated plan, made in microseconds: no owner
// waits on planning. The background planner then finds better plans out of this process, first
// a measured plan (FFTW_MEASURE, seconds) and then FFTW's best, a patient one (FFTW_PATIENT, up to
// a minute per size), and each replaces the plan before it between two transforms; every plan
// gives the same output to within rounding. Sanitizer and fuzz builds keep the estimated plans
// unless detail::MeasureInBackground turns planning on. Plans are made for arrays of FFTW's
// alignment, which every std::vector or new of std::complex has; an array off that alignment
// still works, on a slower plan made (under the lock) at its first use. Buffer is the array our
// own transforms run on: on 64 bytes, a cache line and the widest vector load, where a
// std::vector's 16 bytes run the same plan up to a tenth slower at the large sizes.
// Thread-safety: an Fft is used by one owner at a time; distinct Ffts (even of the same size)
// may run concurrently.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <vector>

namespace vesk::dsp::alghorithms::fft {

namespace detail {
template <typename T>
struct Plans;
// Whether the background planner looks for better plans than the estimated ones (the default
// of optimised builds). A size is asked for at its first construction while planning is on.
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

// The plan a size runs, in the order the background planner reaches them.
enum class Plan : int { Estimated = 0, Measured = 1, Patient = 2 };

namespace detail {
// The last plan the background planner goes on to: Patient (the default), or Measured for a
// benchmark that compares measured plans on a machine too busy to plan patiently in minutes.
// Sizes asked for after the call follow it.
void PlanUpTo(Plan last);
}  // namespace detail

// T is double or float.
template <typename T>
class BasicFft {
 public:
  // size > 0; a size of 0 or below is a programming error.
  explicit BasicFft(int64_t size);

  // Transforms samples in place. A block whose length is not Size() is left unchanged and
  // logged at ERROR.
  void Process(std::span<std::complex<T>> samples, Kind kind) const;

  int64_t Size() const { return size_; }
  // The plan both directions have reached at least.
  Plan Reached() const;
  // Whether both directions run at least measured plans.
  bool Measured() const { return Reached() != Plan::Estimated; }
  // Whether no better plan is coming: both directions patient, or the background planner is
  // done with the size (planning off, FFTW's tool missing or failing), for benchmarks.
  bool Settled() const;

 private:
  void run(std::span<std::complex<T>> samples, bool forward, T factor) const;

  detail::Plans<T>* plans_;  // shared per size, owned by the process-wide cache
  int64_t size_;
};

using Fft = BasicFft<double>;
using FloatFft = BasicFft<float>;
extern template class BasicFft<double>;
extern template class BasicFft<float>;

}  // namespace vesk::dsp::alghorithms::fft
