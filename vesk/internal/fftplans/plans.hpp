#pragma once
// Plans: the process-wide FFTW plans of one transform size in one precision (double, or float
// from FFTW's float library), both directions, in place and unscaled. An entry is made at the
// first Plans of its size and never released, as the transforms' owners are made and remade
// while streams restart.
// A size starts on the best plan FFTW's wisdom names for it (the machine's wisdom cache,
// wisdom_cache.hpp, made by the install's wisdom job and topped up by every session), otherwise
// on an estimated plan, made in microseconds: no owner waits on planning. The background planner
// then finds better plans out of this process, one child process per machine at a time, first
// a measured plan (FFTW_MEASURE, seconds) and then FFTW's best, a patient one (FFTW_PATIENT, up
// to a minute per size), and each replaces the plan before it between two transforms and goes
// into the cache; every plan gives the same output to within rounding. A child outlives a
// session that ends before it, so that its work goes into the cache all the same, for the next
// one. A session whose every size the cache names patiently starts no child. Sanitizer and fuzz
// builds keep the estimated plans unless MeasureInBackground turns planning on. Plans are made for
// arrays of FFTW's alignment, which every std::vector or new of std::complex has; an array off
// that alignment still works, on a slower plan made at its first use.
// Thread-safety: everything here may be called from any thread. One lock guards FFTW's planners
// (one per precision; FFTW's planner and wisdom are not thread-safe, its execute functions are),
// the wisdom imports and every entry's bookkeeping. Run takes no lock: it reads the plan it
// executes from an atomic pointer that the background planner swaps, keeping the plan it
// replaced, which a transform may still be running. A transform over an unaligned array, which
// only outside callers make, takes the lock to read its plan (made at the first such array).

#include <complex>
#include <cstdint>
#include <string>

namespace vesk::fftplans {

// The plans a size runs, in the order the background planner reaches them.
enum class Plan : int { Estimated = 0, Measured = 1, Patient = 2 };

// Forward is the transform with the negative exponent, backward the one with the positive
// exponent; neither scales nor reorders the bins.
enum class Direction : int { Forward = 0, Backward = 1 };

namespace detail {
template <typename T>
struct Entry;
}  // namespace detail

// Whether the background planner looks for better plans than the estimated ones (the default
// of optimised builds). A size is asked for at its first Plans while planning is on.
void MeasureInBackground(bool on);
// The last plan the background planner goes on to: Patient (the default), or Measured for a
// benchmark that compares measured plans on a machine too busy to plan patiently in minutes.
// Sizes asked for after the call follow it.
void PlanUpTo(Plan last);
// The folder of the machine's wisdom cache (WisdomDir(): vesk's main gives it), which the first
// Plans of each precision imports and the background planner tops up and takes its lock in;
// before any Plans. Without it (the default, or an empty dir) the process plans on its own, as
// on a machine whose cache was never made.
void KeepWisdomIn(std::string dir);

// Whether the background planner is done with every size of the process (Plans::Settled of
// each), for benchmarks that time the plans a session settles on.
bool AllSettled();

// T is double or float. A handle: copies share the process-wide entry.
template <typename T>
class Plans {
 public:
  // 0 < size <= 2^30; another size is a programming error.
  explicit Plans(int64_t size);

  // Transforms Size() points at data in place on the best plan known so far.
  void Run(std::complex<T>* data, Direction direction) const;

  int64_t Size() const { return size_; }
  // The plan both directions have reached at least.
  Plan Reached() const;
  // Whether no better plan is coming: both directions patient, or the background planner is
  // done with the size (planning off, FFTW's tool missing or failing), for benchmarks.
  bool Settled() const;

 private:
  detail::Entry<T>* entry_;
  int64_t size_;
};

extern template class Plans<double>;
extern template class Plans<float>;

}  // namespace vesk::fftplans
