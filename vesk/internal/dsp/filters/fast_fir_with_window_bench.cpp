// Throughput on one core of the receive front end at every decimation the radios use, in three
// forms: heterodyne and a FastFIR that computes only the outputs it keeps (the receivers' form,
// in single precision, and BM_HeterodyneFastFirDecimateDouble the same in double); the same
// with every output computed before Decimate; and references that do the work of the
// receivers' form another way. Each form's BM_X_Reference (the runner's ratio) is an
// overlap-save chain on FFTW in that form's precision (float for BM_HeterodyneFastFirDecimate,
// double for ...Double) that folds the spectrum as ours does, at that form's sizes N' and
// N' / e, on FFTW's best (patient) plans and aligned buffers, as ours runs once its background
// planner is done (with BENCH_FFT_PLAN=measured both run measured plans), only the kept outputs
// transformed back. BM_HeterodyneFastFirDecimate_Unfolded, the plain overlap-save chain on FFTW
// in double that computes every output and keeps one in d.
// BM_HeterodyneFastFirDecimate_Volk, a float chain on VOLK as a single-precision receiver is
// often built: VOLK's rotator and one dot product of the taps (complex: a pass band off the
// centre has complex taps) per kept output. Also the noise blanker followed by the notch filters
// with 0 and with 8 notches on. Figures: samples per second and the multiple of real time.
#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <volk/volk.h>

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdlib>
#include <numbers>
#include <random>
#include <span>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "vesk/internal/dsp/alghorithms/decimator.hpp"
#include "vesk/internal/dsp/filters/fast_fir_with_window.hpp"
#include "vesk/internal/dsp/filters/noise_blanker.hpp"
#include "vesk/internal/dsp/filters/notch_filter.hpp"
#include "vesk/internal/dsp/heterodyne.hpp"

namespace {

using C = std::complex<double>;
constexpr double kFastestRate = 3.072e6;

std::vector<C> noise(size_t n) {
  std::mt19937 rng(1);
  std::normal_distribution<double> g(0, 0.1);
  std::vector<C> v(n);
  for (auto& x : v) x = {g(rng), g(rng)};
  return v;
}

void setRealTime(benchmark::State& state, size_t samplesPerIteration, double ownRate) {
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(samplesPerIteration));
  state.counters["x_realtime_3072k"] =
      benchmark::Counter(static_cast<double>(samplesPerIteration) / kFastestRate,
                         benchmark::Counter::kIsIterationInvariantRate);
  state.counters["x_realtime_own_rate"] =
      benchmark::Counter(static_cast<double>(samplesPerIteration) / ownRate,
                         benchmark::Counter::kIsIterationInvariantRate);
}

// The plans both sides are timed with: FFTW's patient ones (the background planner's last), or
// with BENCH_FFT_PLAN=measured the measured ones, minutes sooner on a busy machine. Each
// benchmark asks before it builds a filter, so that the planner knows where to stop.
unsigned referenceFlags() {
  static const unsigned flags = [] {
    const char* plan = std::getenv("BENCH_FFT_PLAN");
    if (plan != nullptr && std::string_view(plan) == "measured") {
      vesk::fftplans::PlanUpTo(vesk::fftplans::Plan::Measured);
      return unsigned{FFTW_MEASURE};
    }
    return unsigned{FFTW_PATIENT};
  }();
  return flags;
}

// The references' heterodyne: rotation by a complex step in kLanes interleaved phasors, each
// turned by the step to the kLanes-th power, so that the products do not wait on each other;
// brought back to unit length once a block. The products are written out: std::complex's checks
// the result for infinities, which costs more than the product.
class Rotation {
 public:
  static constexpr size_t kLanes = 8;

  explicit Rotation(double cyclesPerSample) {
    const double step = -2 * std::numbers::pi * cyclesPerSample;
    for (size_t i = 0; i < kLanes; ++i) {
      re_[i] = std::cos(step * static_cast<double>(i));
      im_[i] = std::sin(step * static_cast<double>(i));
    }
    stepRe_ = std::cos(step * kLanes);
    stepIm_ = std::sin(step * kLanes);
  }

  // in.size() is a multiple of kLanes; out holds pairs of T (FFTW's complex of either precision),
  // each product rounded to T as it is stored.
  template <typename T>
  void Mix(std::span<const C> in, T (*__restrict out)[2]) {
    double re[kLanes], im[kLanes];
    std::copy_n(re_, kLanes, re);
    std::copy_n(im_, kLanes, im);
    const double* __restrict x = reinterpret_cast<const double*>(in.data());
    for (size_t k = 0; k < in.size(); k += kLanes) {
      for (size_t i = 0; i < kLanes; ++i) {
        const double xr = x[2 * (k + i)], xi = x[2 * (k + i) + 1];
        out[k + i][0] = static_cast<T>(xr * re[i] - xi * im[i]);
        out[k + i][1] = static_cast<T>(xr * im[i] + xi * re[i]);
        const double next = re[i] * stepRe_ - im[i] * stepIm_;
        im[i] = re[i] * stepIm_ + im[i] * stepRe_;
        re[i] = next;
      }
    }
    for (size_t i = 0; i < kLanes; ++i) {
      const double norm = std::hypot(re[i], im[i]);
      re_[i] = re[i] / norm;
      im_[i] = im[i] / norm;
    }
  }

 private:
  double re_[kLanes], im_[kLanes];
  double stepRe_, stepIm_;
};

// The filter's impulse response at the scale of its own output: the inverse transform of the
// response it filters with.
std::vector<C> tapsOf(vesk::dsp::filters::FastFIR& design, size_t taps) {
  auto response = design.Response();
  const int n = static_cast<int>(response.size());
  auto* r = reinterpret_cast<fftw_complex*>(response.data());
  fftw_plan p = fftw_plan_dft_1d(n, r, r, FFTW_BACKWARD, FFTW_ESTIMATE);
  fftw_execute(p);
  fftw_destroy_plan(p);
  response.resize(taps);
  for (C& v : response) v /= static_cast<double>(n);
  return response;
}

// The plain receive chain straight on FFTW: the rotation, an overlap-save filter of the same
// taps and size computing every output with FFTW's patient plans on aligned buffers, and one
// output in d kept.
class PlainChain {
 public:
  PlainChain(vesk::dsp::filters::FastFIR& design, int64_t decimation)
      : n_(static_cast<size_t>(design.FftSize())),
        l_(static_cast<size_t>(design.SignalLength())),
        d_(static_cast<size_t>(decimation)),
        rotation_(0.1),
        buf_(fftw_alloc_complex(n_)),
        h_(fftw_alloc_complex(n_)) {
    const auto response = design.Response();
    for (size_t k = 0; k < n_; ++k) {
      h_[k][0] = response[k].real() / static_cast<double>(n_);
      h_[k][1] = response[k].imag() / static_cast<double>(n_);
    }
    forward_ = fftw_plan_dft_1d(static_cast<int>(n_), buf_, buf_, FFTW_FORWARD, referenceFlags());
    backward_ = fftw_plan_dft_1d(static_cast<int>(n_), buf_, buf_, FFTW_BACKWARD, referenceFlags());
    history_.assign(n_ - l_, C{});
  }
  ~PlainChain() {
    fftw_destroy_plan(forward_);
    fftw_destroy_plan(backward_);
    fftw_free(buf_);
    fftw_free(h_);
  }

  // Mixes, filters and decimates one block of L samples into out; gives the count.
  size_t Process(std::span<const C> in, std::span<C> out) {
    const size_t keep = n_ - l_;
    for (size_t k = 0; k < keep; ++k) {
      buf_[k][0] = history_[k].real();
      buf_[k][1] = history_[k].imag();
    }
    rotation_.Mix(in.first(l_), buf_ + keep);
    for (size_t k = 0; k < keep; ++k) history_[k] = {buf_[l_ + k][0], buf_[l_ + k][1]};
    fftw_execute(forward_);
    for (size_t k = 0; k < n_; ++k) {
      const double re = buf_[k][0] * h_[k][0] - buf_[k][1] * h_[k][1];
      const double im = buf_[k][0] * h_[k][1] + buf_[k][1] * h_[k][0];
      buf_[k][0] = re;
      buf_[k][1] = im;
    }
    fftw_execute(backward_);
    size_t m = 0;
    for (size_t k = 0; k < l_; k += d_) out[m++] = {buf_[keep + k][0], buf_[keep + k][1]};
    return m;
  }

 private:
  size_t n_, l_, d_;
  Rotation rotation_;
  fftw_complex* buf_;
  fftw_complex* h_;
  fftw_plan forward_;
  fftw_plan backward_;
  std::vector<C> history_;  // the last N - L mixed samples
};

// FFTW's interface in either precision: fftw_ for double, fftwf_ for float.
template <typename T>
struct Fftw;
template <>
struct Fftw<double> {
  using Complex = fftw_complex;
  using Plan = fftw_plan;
  static Complex* Alloc(size_t n) { return fftw_alloc_complex(n); }
  static void Free(Complex* p) { fftw_free(p); }
  static Plan Dft(size_t n, Complex* in, Complex* out, int sign) {
    return fftw_plan_dft_1d(static_cast<int>(n), in, out, sign, referenceFlags());
  }
  static void Execute(Plan p) { fftw_execute(p); }
  static void ExecuteDft(Plan p, Complex* in, Complex* out) { fftw_execute_dft(p, in, out); }
  static void Destroy(Plan p) { fftw_destroy_plan(p); }
};
template <>
struct Fftw<float> {
  using Complex = fftwf_complex;
  using Plan = fftwf_plan;
  static Complex* Alloc(size_t n) { return fftwf_alloc_complex(n); }
  static void Free(Complex* p) { fftwf_free(p); }
  static Plan Dft(size_t n, Complex* in, Complex* out, int sign) {
    return fftwf_plan_dft_1d(static_cast<int>(n), in, out, sign, referenceFlags());
  }
  static void Execute(Plan p) { fftwf_execute(p); }
  static void ExecuteDft(Plan p, Complex* in, Complex* out) { fftwf_execute_dft(p, in, out); }
  static void Destroy(Plan p) { fftwf_destroy_plan(p); }
};

// Overlap-save on FFTW with the spectrum folded as the receivers' form folds it: the N'-point
// transform of the last N' input samples, its product with the response summed over the e bins
// N' / e apart, and one N' / e-point inverse transform, whose every value is every e-th output
// of the full one; the kept outputs are d / e apart in it. In T's precision throughout, the
// input mixed in double and rounded to T as it is loaded, the kept outputs given in double, as
// the receivers' single-precision form does.
template <typename T>
class FoldedChain {
  using F = Fftw<T>;

 public:
  FoldedChain(vesk::dsp::filters::FastFIR& design, size_t taps, int64_t decimation)
      : n_(static_cast<size_t>(design.DecimatedFftSize())),
        e_(static_cast<size_t>(design.DecimatedStep())),
        m_(n_ / e_),
        l_(static_cast<size_t>(design.SignalLength())),
        d_(static_cast<size_t>(decimation)),
        rotation_(0.1),
        in_(F::Alloc(n_)),
        spectrum_(F::Alloc(n_)),
        h_(F::Alloc(n_)),
        folded_(F::Alloc(m_)) {
    forward_ = F::Dft(n_, in_, spectrum_, FFTW_FORWARD);
    backward_ = F::Dft(m_, folded_, folded_, FFTW_BACKWARD);
    // The response at N' points, over N' for the unscaled inverse transform.
    const auto h = tapsOf(design, taps);
    std::fill_n(&in_[0][0], 2 * n_, T{0});
    for (size_t k = 0; k < h.size(); ++k) {
      in_[k][0] = static_cast<T>(h[k].real());
      in_[k][1] = static_cast<T>(h[k].imag());
    }
    F::ExecuteDft(forward_, in_, h_);
    for (size_t k = 0; k < n_; ++k) {
      h_[k][0] /= static_cast<T>(n_);
      h_[k][1] /= static_cast<T>(n_);
    }
    std::fill_n(&in_[0][0], 2 * n_, T{0});
  }
  ~FoldedChain() {
    F::Destroy(forward_);
    F::Destroy(backward_);
    F::Free(in_);
    F::Free(spectrum_);
    F::Free(h_);
    F::Free(folded_);
  }

  size_t Process(std::span<const C> in, std::span<C> out) {
    const size_t keep = n_ - l_;
    std::copy_n(&in_[l_][0], 2 * keep, &in_[0][0]);
    rotation_.Mix(in.first(l_), in_ + keep);
    F::Execute(forward_);
    const T* __restrict s = &spectrum_[0][0];
    const T* __restrict h = &h_[0][0];
    T* __restrict z = &folded_[0][0];
    for (size_t k = 0; k < 2 * m_; k += 2) {
      z[k] = s[k] * h[k] - s[k + 1] * h[k + 1];
      z[k + 1] = s[k] * h[k + 1] + s[k + 1] * h[k];
    }
    for (size_t j = 1; j < e_; ++j) {
      const T* sj = s + 2 * j * m_;
      const T* hj = h + 2 * j * m_;
      for (size_t k = 0; k < 2 * m_; k += 2) {
        z[k] += sj[k] * hj[k] - sj[k + 1] * hj[k + 1];
        z[k + 1] += sj[k] * hj[k + 1] + sj[k + 1] * hj[k];
      }
    }
    F::Execute(backward_);
    size_t count = 0;
    for (size_t j = keep / e_; j < m_; j += d_ / e_) {
      out[count++] = {folded_[j][0], folded_[j][1]};
    }
    return count;
  }

 private:
  size_t n_, e_, m_, l_, d_;
  Rotation rotation_;
  typename F::Complex* in_;  // the last N' mixed samples
  typename F::Complex* spectrum_;
  typename F::Complex* h_;
  typename F::Complex* folded_;
  typename F::Plan forward_;
  typename F::Plan backward_;
};

// In single precision on VOLK: the rotator, then per kept output the dot product of the taps,
// reversed, with the T samples it weighs, from a buffer of T - 1 samples of history and the
// block.
class VolkChain {
 public:
  VolkChain(vesk::dsp::filters::FastFIR& design, size_t taps, int64_t decimation)
      : t_(taps),
        l_(static_cast<size_t>(design.SignalLength())),
        d_(static_cast<size_t>(decimation)),
        step_(std::polar(1.0f, static_cast<float>(-2 * std::numbers::pi * 0.1))),
        taps_(alloc(t_)),
        buf_(alloc(t_ - 1 + l_)) {
    const auto h = tapsOf(design, taps);
    for (size_t k = 0; k < t_; ++k) taps_[k] = lv_32fc_t(h[t_ - 1 - k]);
    std::fill_n(buf_, t_ - 1 + l_, lv_32fc_t{});
  }
  ~VolkChain() {
    volk_free(taps_);
    volk_free(buf_);
  }

  size_t Process(std::span<const lv_32fc_t> in, std::span<C> out) {
    volk_32fc_s32fc_x2_rotator_32fc(buf_ + t_ - 1, in.data(), step_, &phase_,
                                    static_cast<unsigned>(l_));
    size_t count = 0;
    for (size_t k = 0; k < l_; k += d_) {
      lv_32fc_t y;
      volk_32fc_x2_dot_prod_32fc(&y, buf_ + k, taps_, static_cast<unsigned>(t_));
      out[count++] = C(y);
    }
    std::copy_n(buf_ + l_, t_ - 1, buf_);
    return count;
  }

 private:
  static lv_32fc_t* alloc(size_t n) {
    return static_cast<lv_32fc_t*>(volk_malloc(n * sizeof(lv_32fc_t), volk_get_alignment()));
  }

  size_t t_, l_, d_;
  lv_32fc_t step_;
  lv_32fc_t phase_{1, 0};
  lv_32fc_t* taps_;
  lv_32fc_t* buf_;  // T - 1 samples of history, then the block
};

// The receive front end at the figures' conditions: blocks of 200 d samples, max(32 d + 1, 255)
// taps, the pass band of the decimated rate.
int64_t tapsFor(int64_t d) { return std::max<int64_t>(32 * d + 1, 255); }

vesk::dsp::filters::FastFIR frontEnd(
    int64_t d, int64_t decimation,
    vesk::dsp::filters::Precision precision = vesk::dsp::filters::Precision::Double) {
  return vesk::dsp::filters::FastFIR(200 * d, tapsFor(d),
                                     vesk::dsp::alghorithms::WindowType::BlackmanNuttall,
                                     -0.5 / double(d), 0.5 / double(d), decimation, precision);
}

// The filter's transforms start estimated and the background planner finds better ones: the
// figures are those of its last, patient plans, as in a session after its first minute.
void waitForSettledPlans(const vesk::dsp::filters::FastFIR& fir) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (!fir.Settled() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void labelChain(benchmark::State& state, int64_t d, double rate) {
  setRealTime(state, static_cast<size_t>(200 * d), rate);
  state.SetLabel(std::to_string(static_cast<int64_t>(rate)) + " Hz, d " + std::to_string(d));
}

// Args of the chains: decimation d, rate in Hz.
// Heterodyne, FastFIR computing only the kept outputs, one in d kept, in the given precision.
void runDecimating(benchmark::State& state, vesk::dsp::filters::Precision precision) {
  (void)referenceFlags();
  const int64_t d = state.range(0);
  const double rate = static_cast<double>(state.range(1));
  vesk::dsp::Heterodyne het(rate);
  het.SetFrequency(0.1 * rate);
  auto fir = frontEnd(d, d, precision);
  waitForSettledPlans(fir);
  // The heterodyne reads the block as it writes into the filter's transform, and the outputs
  // overwrite only the block's front: the block is run again as it is.
  auto work = noise(static_cast<size_t>(200 * d));
  for (auto _ : state) {
    auto n = fir.ProcessDecimated(work, het);
    benchmark::DoNotOptimize(n);
  }
  labelChain(state, d, rate);
}

// The receivers' form: single precision.
void BM_HeterodyneFastFirDecimate(benchmark::State& state) {
  runDecimating(state, vesk::dsp::filters::Precision::Single);
}

// The same in double precision.
void BM_HeterodyneFastFirDecimateDouble(benchmark::State& state) {
  runDecimating(state, vesk::dsp::filters::Precision::Double);
}

// The same chain computing every output before Decimate keeps one in d.
void BM_HeterodyneFastFirFullDecimate(benchmark::State& state) {
  (void)referenceFlags();
  const int64_t d = state.range(0);
  const double rate = static_cast<double>(state.range(1));
  vesk::dsp::Heterodyne het(rate);
  het.SetFrequency(0.1 * rate);
  auto fir = frontEnd(d, 1);
  waitForSettledPlans(fir);
  const auto input = noise(static_cast<size_t>(200 * d));
  std::vector<C> work(input.size());
  for (auto _ : state) {
    std::copy(input.begin(), input.end(), work.begin());
    het.Process(work);
    fir.Process(work);
    auto n = vesk::dsp::alghorithms::Decimate(work, d);
    benchmark::DoNotOptimize(n);
  }
  labelChain(state, d, rate);
}

// One reference chain over the same input block by block, as BM_HeterodyneFastFirDecimate.
template <typename Chain, typename Sample>
void runReference(benchmark::State& state, Chain& chain, const std::vector<Sample>& input,
                  int64_t d, double rate) {
  std::vector<C> out(static_cast<size_t>(200));
  for (auto _ : state) {
    auto n = chain.Process(input, out);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(out.data());
  }
  labelChain(state, d, rate);
}

// The folded chain on FFTW in T's precision, at the sizes the receivers' form takes in it.
template <typename T>
void runFolded(benchmark::State& state) {
  (void)referenceFlags();
  const int64_t d = state.range(0);
  auto design = frontEnd(d, d,
                         std::is_same_v<T, float> ? vesk::dsp::filters::Precision::Single
                                                  : vesk::dsp::filters::Precision::Double);
  FoldedChain<T> chain(design, static_cast<size_t>(tapsFor(d)), d);
  runReference(state, chain, noise(static_cast<size_t>(200 * d)), d,
               static_cast<double>(state.range(1)));
}

// The receivers' single-precision form's reference: the folded chain on FFTW in float.
void BM_HeterodyneFastFirDecimate_Reference(benchmark::State& state) { runFolded<float>(state); }

// The double form's: the folded chain on FFTW in double.
void BM_HeterodyneFastFirDecimateDouble_Reference(benchmark::State& state) {
  runFolded<double>(state);
}

void BM_HeterodyneFastFirDecimate_Unfolded(benchmark::State& state) {
  (void)referenceFlags();
  const int64_t d = state.range(0);
  auto design = frontEnd(d, 1);
  PlainChain chain(design, d);
  runReference(state, chain, noise(static_cast<size_t>(200 * d)), d,
               static_cast<double>(state.range(1)));
}

void BM_HeterodyneFastFirDecimate_Volk(benchmark::State& state) {
  (void)referenceFlags();
  const int64_t d = state.range(0);
  auto design = frontEnd(d, 1);
  VolkChain chain(design, static_cast<size_t>(tapsFor(d)), d);
  // A float chain takes the radio's samples as floats.
  const auto input = noise(static_cast<size_t>(200 * d));
  const std::vector<lv_32fc_t> floats(input.begin(), input.end());
  runReference(state, chain, floats, d, static_cast<double>(state.range(1)));
}

void chainArgs(benchmark::internal::Benchmark* b) {
  for (int64_t d : {4, 16, 32, 64}) b->Args({d, 3072000});
  b->Args({40, 1920000});
}
BENCHMARK(BM_HeterodyneFastFirDecimate)->Apply(chainArgs);
BENCHMARK(BM_HeterodyneFastFirDecimateDouble)->Apply(chainArgs);
BENCHMARK(BM_HeterodyneFastFirFullDecimate)->Apply(chainArgs);
BENCHMARK(BM_HeterodyneFastFirDecimate_Reference)->Apply(chainArgs);
BENCHMARK(BM_HeterodyneFastFirDecimateDouble_Reference)->Apply(chainArgs);
BENCHMARK(BM_HeterodyneFastFirDecimate_Unfolded)->Apply(chainArgs);
BENCHMARK(BM_HeterodyneFastFirDecimate_Volk)->Apply(chainArgs);

// Args: active notches, block length.
void BM_NoiseBlankerNotches(benchmark::State& state) {
  const int notches = static_cast<int>(state.range(0));
  const size_t block = static_cast<size_t>(state.range(1));
  vesk::dsp::filters::NoiseBlanker nb(kFastestRate, 80, 300, true);
  vesk::dsp::filters::NotchFilters nf;
  nf.SetSampleRate(kFastestRate);
  nf.SetEnable(true);
  for (int i = 0; i < notches; ++i) nf.SetParam(i, true, -1.2e6 + 3e5 * i + 777, 50);
  const auto input = noise(block);
  std::vector<C> work(block);
  for (auto _ : state) {
    std::copy(input.begin(), input.end(), work.begin());
    nb.Process(work);
    nf.Process(work);
    benchmark::DoNotOptimize(work.data());
  }
  setRealTime(state, block, kFastestRate);
}
BENCHMARK(BM_NoiseBlankerNotches)
    ->Args({0, 200})
    ->Args({8, 200})
    ->Args({0, 12800})
    ->Args({8, 12800});

}  // namespace
