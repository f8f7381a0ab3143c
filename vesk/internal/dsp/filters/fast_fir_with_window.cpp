#include "vesk/internal/dsp/filters/fast_fir_with_window.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/error.hpp"
#include "vesk/internal/utils/math.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::dsp::filters {

namespace {

using C = std::complex<double>;
using alghorithms::fft::Kind;

int64_t fftSizeFor(int64_t signalLength, int64_t taps) {
  return utils::NextTwoPow(signalLength + taps - 1);
}

int64_t stepFor(int64_t signalLength, int64_t decimation) {
  return decimation > 1 && signalLength > 0 ? utils::GCD(signalLength, decimation) : 1;
}

// The smallest n >= x whose only prime factors are 2, 3 and 5: sizes FFTW runs fast.
int64_t smoothAtLeast(int64_t x) {
  for (int64_t n = std::max<int64_t>(x, 1);; ++n) {
    int64_t r = n;
    for (int64_t p : {2, 3, 5}) {
      while (r % p == 0) r /= p;
    }
    if (r == 1) return n;
  }
}

// The smallest n >= x that is a power of two times 1, 3, 5 or 15: the sizes FFTW's float
// codelets run fastest (270 = 2 3^3 5 takes twice as long as 320 in float).
int64_t floatFastAtLeast(int64_t x) {
  for (int64_t n = std::max<int64_t>(x, 1);; ++n) {
    int64_t r = n;
    while (r % 2 == 0) r /= 2;
    if (r == 1 || r == 3 || r == 5 || r == 15) return n;
  }
}

// N' of the decimated form: the smallest multiple of e with small factors that holds the linear
// convolution of a block. It is mostly below the power of two (15360 for 12800 + 2048), and
// FFTW runs those sizes as fast or faster per point.
int64_t wideSizeFor(int64_t signalLength, int64_t taps, int64_t step, Precision precision) {
  const int64_t least = (signalLength + taps - 1 + step - 1) / step;
  return step * (precision == Precision::Single ? floatFastAtLeast(least) : smoothAtLeast(least));
}

// Written out: std::complex's product checks for infinities, which costs more than the product.
inline C mul(C a, C b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// z[k] = sum over j < e of d[k + j m] h[k + j m], from <= k < m, on interleaved re/im pairs:
// the filtered spectrum folded onto m bins. Plain arrays that do not alias let the compiler keep
// the sums in registers.
template <typename T>
void foldPlain(const T* __restrict d, const T* __restrict h, T* __restrict z, size_t m, size_t e,
               size_t from) {
  for (size_t k = 2 * from; k < 2 * m; k += 2) {
    z[k] = d[k] * h[k] - d[k + 1] * h[k + 1];
    z[k + 1] = d[k] * h[k + 1] + d[k + 1] * h[k];
  }
  for (size_t j = 1; j < e; ++j) {
    const T* dj = d + 2 * j * m;
    const T* hj = h + 2 * j * m;
    for (size_t k = 2 * from; k < 2 * m; k += 2) {
      z[k] += dj[k] * hj[k] - dj[k + 1] * hj[k + 1];
      z[k + 1] += dj[k] * hj[k + 1] + dj[k + 1] * hj[k];
    }
  }
}

#if defined(__x86_64__)
// The fold two registers of bins at a time (four bins in double, eight in float): the e
// products of a bin are summed in registers, the real parts' terms (d h.re, d.swapped h.im) in
// two sums that one add-subtract joins at the end. Two registers keep four independent chains
// of multiply-adds in flight; the bins left over take the plain form.
[[gnu::target("avx2,fma")]] void foldAvx2(const double* d, const double* h, double* z, size_t m,
                                          size_t e) {
  size_t k = 0;
  for (; k + 4 <= m; k += 4) {
    __m256d byRe0 = _mm256_setzero_pd(), byIm0 = _mm256_setzero_pd();
    __m256d byRe1 = _mm256_setzero_pd(), byIm1 = _mm256_setzero_pd();
    for (size_t j = 0; j < e; ++j) {
      const size_t at = 2 * (j * m + k);
      const __m256d d0 = _mm256_loadu_pd(d + at), h0 = _mm256_loadu_pd(h + at);
      const __m256d d1 = _mm256_loadu_pd(d + at + 4), h1 = _mm256_loadu_pd(h + at + 4);
      byRe0 = _mm256_fmadd_pd(d0, _mm256_movedup_pd(h0), byRe0);
      byIm0 = _mm256_fmadd_pd(_mm256_permute_pd(d0, 0x5), _mm256_permute_pd(h0, 0xF), byIm0);
      byRe1 = _mm256_fmadd_pd(d1, _mm256_movedup_pd(h1), byRe1);
      byIm1 = _mm256_fmadd_pd(_mm256_permute_pd(d1, 0x5), _mm256_permute_pd(h1, 0xF), byIm1);
    }
    _mm256_storeu_pd(z + 2 * k, _mm256_addsub_pd(byRe0, byIm0));
    _mm256_storeu_pd(z + 2 * k + 4, _mm256_addsub_pd(byRe1, byIm1));
  }
  if (k < m) foldPlain(d, h, z, m, e, k);
}

[[gnu::target("avx2,fma")]] void foldAvx2(const float* d, const float* h, float* z, size_t m,
                                          size_t e) {
  size_t k = 0;
  for (; k + 8 <= m; k += 8) {
    __m256 byRe0 = _mm256_setzero_ps(), byIm0 = _mm256_setzero_ps();
    __m256 byRe1 = _mm256_setzero_ps(), byIm1 = _mm256_setzero_ps();
    for (size_t j = 0; j < e; ++j) {
      const size_t at = 2 * (j * m + k);
      const __m256 d0 = _mm256_loadu_ps(d + at), h0 = _mm256_loadu_ps(h + at);
      const __m256 d1 = _mm256_loadu_ps(d + at + 8), h1 = _mm256_loadu_ps(h + at + 8);
      byRe0 = _mm256_fmadd_ps(d0, _mm256_moveldup_ps(h0), byRe0);
      byIm0 = _mm256_fmadd_ps(_mm256_permute_ps(d0, 0xB1), _mm256_movehdup_ps(h0), byIm0);
      byRe1 = _mm256_fmadd_ps(d1, _mm256_moveldup_ps(h1), byRe1);
      byIm1 = _mm256_fmadd_ps(_mm256_permute_ps(d1, 0xB1), _mm256_movehdup_ps(h1), byIm1);
    }
    _mm256_storeu_ps(z + 2 * k, _mm256_addsub_ps(byRe0, byIm0));
    _mm256_storeu_ps(z + 2 * k + 8, _mm256_addsub_ps(byRe1, byIm1));
  }
  if (k < m) foldPlain(d, h, z, m, e, k);
}
#endif

template <typename T>
void foldProducts(const std::complex<T>* d, const std::complex<T>* h, std::complex<T>* z, size_t m,
                  size_t e) {
  // std::complex<T> is laid out as T[2].
  const auto* dd = reinterpret_cast<const T*>(d);
  const auto* hh = reinterpret_cast<const T*>(h);
  auto* zz = reinterpret_cast<T*>(z);
#if defined(__x86_64__)
  if (detail::UseVectorKernels()) return foldAvx2(dd, hh, zz, m, e);
#endif
  foldPlain(dd, hh, zz, m, e, 0);
}

// The block into the front of a transform's buffer, through the mixer when there is one, and
// zeros after it.
template <typename T, typename In>
void load(std::span<const In> block, Heterodyne* mixer, std::span<std::complex<T>> buffer) {
  const auto front = buffer.first(block.size());
  if (mixer) {
    mixer->Process(block, front);
  } else {
    std::transform(block.begin(), block.end(), front.begin(),
                   [](In x) { return std::complex<T>(x); });
  }
  std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(block.size()), buffer.end(),
            std::complex<T>{});
}

template <typename In>
bool rightLength(std::span<const In> block, int64_t signalLength) {
  if (static_cast<int64_t>(block.size()) == signalLength) return true;
  logs::Errorf("error filter length -> expected: %d, receive: %d\n", signalLength, block.size());
  return false;
}

}  // namespace

template <typename T>
FastFIR::folding<T>::folding(int64_t wideSize, int64_t step)
    : wide(wideSize),
      folded(wideSize / step),
      coeff(static_cast<size_t>(wideSize)),
      data(static_cast<size_t>(wideSize)),
      sums(static_cast<size_t>(wideSize / step)),
      overlap(static_cast<size_t>(wideSize / step)) {}

FastFIR::FastFIR(int64_t signalLength, int64_t taps, alghorithms::WindowType window, double low,
                 double high, int64_t decimation, Precision precision)
    : signalLength_(signalLength),
      taps_(taps),
      decimation_(std::max<int64_t>(decimation, 1)),
      step_(stepFor(signalLength, decimation_)),
      window_(window),
      precision_(precision),
      designer_(signalLength, taps, window, decimation_, precision),
      fft_(fftSizeFor(signalLength, taps)),
      coeff_(static_cast<size_t>(fft_.Size())),
      data_(static_cast<size_t>(fft_.Size())),
      overlap_(static_cast<size_t>(fft_.Size())) {
  if (step_ > 1) {
    const int64_t wide = wideSizeFor(signalLength, taps, step_, precision);
    if (precision == Precision::Single) {
      foldSingle_.emplace(wide, step_);
    } else {
      foldDouble_.emplace(wide, step_);
    }
  }
  SetBandwidth(low, high);
}

int64_t FastFIR::DecimatedFftSize() const {
  if (foldDouble_) return foldDouble_->wide.Size();
  return foldSingle_ ? foldSingle_->wide.Size() : 0;
}

FirDesigner::FirDesigner(int64_t signalLength, int64_t taps, alghorithms::WindowType window,
                         int64_t decimation, Precision precision)
    : taps_(taps), win_(window, taps), fft_(fftSizeFor(signalLength, taps)) {
  const int64_t step = stepFor(signalLength, std::max<int64_t>(decimation, 1));
  if (step > 1) {
    const int64_t wide = wideSizeFor(signalLength, taps, step, precision);
    if (precision == Precision::Single) {
      wideSingle_.emplace(wide);
    } else {
      wideDouble_.emplace(wide);
    }
  }
}

template <typename T>
alghorithms::fft::BasicBuffer<T> FirDesigner::wideResponse(const alghorithms::fft::BasicFft<T>& f,
                                                           std::span<const C> taps,
                                                           double peak) const {
  // The decimated form's response has the full form's scale (the peak of the N-point response),
  // so both give the same outputs whichever size it transforms at, and carries the inverse
  // transform's 1 / N', so that the folded inverse transform runs unscaled.
  alghorithms::fft::BasicBuffer<T> wide(static_cast<size_t>(f.Size()));
  std::transform(taps.begin(), taps.end(), wide.begin(), [](C x) { return std::complex<T>(x); });
  f.Process(wide, Kind::Forward);
  const T scale =
      static_cast<T>(static_cast<double>(fft_.Size()) * peak * static_cast<double>(f.Size()));
  for (auto& v : wide) v /= scale;
  return wide;
}

std::optional<FirBand> FirDesigner::Design(double low, double high) const {
  if (!std::isfinite(low) || !std::isfinite(high)) {
    logs::Errorf(
        "FastFIR:SetBandwidth:cutoffs %v and %v must be finite, keeping the current response", low,
        high);
    return std::nullopt;
  }
  constexpr double kPi = std::numbers::pi;
  const double d = (high - low) / 2;
  const double shift = kPi * (low + high);
  std::vector<C> taps(static_cast<size_t>(taps_));
  for (int64_t j = 0; j < taps_; ++j) {
    const double c = static_cast<double>(j) - static_cast<double>(taps_ - 1) / 2;
    const double p = std::abs(c) <= 1e-12 ? 4 * d : 2 * std::sin(2 * kPi * c * d) / (kPi * c);
    taps[static_cast<size_t>(j)] = {p * std::cos(shift * c), p * std::sin(shift * c)};
  }
  win_.Process(taps);
  FirBand band;
  band.full.resize(static_cast<size_t>(fft_.Size()));
  std::copy(taps.begin(), taps.end(), band.full.begin());
  fft_.Process(band.full, Kind::ForwardScaled);
  double peak = 0;
  for (const C& v : band.full) peak = std::max(peak, std::abs(v));
  if (peak > 0) {
    for (C& v : band.full) v /= peak;
  }
  if (wideDouble_) band.wideDouble = wideResponse(*wideDouble_, taps, peak > 0 ? peak : 1);
  if (wideSingle_) band.wideSingle = wideResponse(*wideSingle_, taps, peak > 0 ? peak : 1);
  return band;
}

FirDesigner FastFIR::Designer() const {
  return FirDesigner(signalLength_, taps_, window_, decimation_, precision_);
}

void FastFIR::SetBandwidth(double low, double high) {
  if (auto band = designer_.Design(low, high)) Use(std::move(*band));
}

void FastFIR::Use(FirBand band) {
  // A band of another shape would filter out of bounds: the designer and the filter disagree.
  if (band.full.size() != coeff_.size() ||
      (foldDouble_ && band.wideDouble.size() != foldDouble_->coeff.size()) ||
      (foldSingle_ && band.wideSingle.size() != foldSingle_->coeff.size())) {
    common::Fatal("FastFIR:Use:band of another shape");
  }
  coeff_.swap(band.full);
  if (foldDouble_) foldDouble_->coeff.swap(band.wideDouble);
  if (foldSingle_) foldSingle_->coeff.swap(band.wideSingle);
}

void FastFIR::Process(std::span<C> block) {
  if (!rightLength<C>(block, signalLength_)) return;
  enter(Form::Full);
  processFull(block, nullptr);
}

void FastFIR::processFull(std::span<C> block, Heterodyne* mixer) {
  const size_t n = data_.size();
  const size_t l = block.size();
  load<double, C>(block, mixer, data_);
  fft_.Process(data_, Kind::Forward);
  C* d = data_.data();
  const C* h = coeff_.data();
  for (size_t k = 0; k < n; ++k) d[k] = mul(d[k], h[k]);
  fft_.Process(data_, Kind::Backward);
  // Overlap-add in two passes: the first L sums are the output, the rest (moved down by L) is
  // the tail carried to the next block, whose last L places start from zero.
  C* o = overlap_.data();
  for (size_t k = 0; k < l; ++k) block[k] = o[k] + d[k];
  for (size_t k = l; k < n; ++k) o[k - l] = o[k] + d[k];
  std::fill(o + (n - l), o + n, C{});
}

size_t FastFIR::ProcessDecimated(std::span<C> block) { return decimated(block, nullptr); }

size_t FastFIR::ProcessDecimated(std::span<C> block, Heterodyne& mixer) {
  return decimated(block, &mixer);
}

size_t FastFIR::ProcessDecimated(std::span<const std::complex<float>> block, Heterodyne& mixer,
                                 std::span<C> out) {
  if (!foldSingle_) common::Fatal("fast fir: a float block needs the single-precision folding");
  if (!rightLength(block, signalLength_)) return 0;
  enter(Form::Decimated);
  fold(*foldSingle_, block, &mixer, out.data());
  return block.size() / static_cast<size_t>(decimation_);
}

size_t FastFIR::decimated(std::span<C> block, Heterodyne* mixer) {
  if (!rightLength<C>(block, signalLength_)) return 0;
  const size_t keep = block.size() / static_cast<size_t>(decimation_);
  if (!foldDouble_ && !foldSingle_) {
    const size_t stride = static_cast<size_t>(decimation_);
    enter(Form::Full);
    processFull(block, mixer);
    for (size_t q = 1; q < keep; ++q) block[q] = block[q * stride];
    return keep;
  }
  enter(Form::Decimated);
  if (foldDouble_) {
    fold<double, C>(*foldDouble_, block, mixer, block.data());
  } else {
    fold<float, C>(*foldSingle_, block, mixer, block.data());
  }
  return keep;
}

template <typename T, typename In>
void FastFIR::fold(folding<T>& f, std::span<const In> block, Heterodyne* mixer, C* out) {
  const size_t keep = block.size() / static_cast<size_t>(decimation_);
  const size_t stride = static_cast<size_t>(decimation_ / step_);
  const size_t m = f.sums.size();
  const size_t e = static_cast<size_t>(step_);
  load<T, In>(block, mixer, f.data);
  f.wide.Process(f.data, Kind::Forward);
  // Every e-th output of the inverse transform of N' bins is the inverse transform of N' / e
  // bins, each the sum of the e bins N' / e apart (the spectrum folded onto itself).
  foldProducts(f.data.data(), f.coeff.data(), f.sums.data(), m, e);
  f.folded.Process(f.sums, Kind::BackwardRaw);
  // The overlap-add of the full form at every e-th place: kept outputs first, then the tail,
  // on interleaved re/im pairs so that the loops run in vector registers.
  const T* __restrict z = reinterpret_cast<const T*>(f.sums.data());
  T* __restrict o = reinterpret_cast<T*>(f.overlap.data());
  double* __restrict y = reinterpret_cast<double*>(out);
  for (size_t q = 0; q < keep; ++q) {
    const size_t at = 2 * q * stride;
    y[2 * q] = static_cast<double>(o[at] + z[at]);
    y[2 * q + 1] = static_cast<double>(o[at + 1] + z[at + 1]);
  }
  const size_t l = block.size() / e;
  for (size_t k = 2 * l; k < 2 * m; ++k) o[k - 2 * l] = o[k] + z[k];
  std::fill(o + 2 * (m - l), o + 2 * m, T{});
}

void FastFIR::enter(Form form) {
  if (form == form_) return;
  if (form == Form::Full) {
    std::fill(overlap_.begin(), overlap_.end(), C{});
  } else if (foldDouble_) {
    std::ranges::fill(foldDouble_->overlap, std::complex<double>{});
  } else if (foldSingle_) {
    std::ranges::fill(foldSingle_->overlap, std::complex<float>{});
  }
  form_ = form;
}

bool FastFIR::Settled() const {
  return fft_.Settled() &&
         (!foldDouble_ || (foldDouble_->wide.Settled() && foldDouble_->folded.Settled())) &&
         (!foldSingle_ || (foldSingle_->wide.Settled() && foldSingle_->folded.Settled()));
}

void FastFIR::Clear() {
  std::fill(overlap_.begin(), overlap_.end(), C{});
  if (foldDouble_) std::ranges::fill(foldDouble_->overlap, std::complex<double>{});
  if (foldSingle_) std::ranges::fill(foldSingle_->overlap, std::complex<float>{});
}

std::vector<C> FastFIR::Response() const { return {coeff_.begin(), coeff_.end()}; }

}  // namespace vesk::dsp::filters
