/*
 * Checks the FFT wrapper against a directly summed DFT, against tones whose spectrum is known, and
 * by round trips through both directions. Further tests cover the wrapper's own rules: a wrong
 * length or an unknown kind leaves the samples alone, unaligned arrays work, Buffer starts on its
 * promised boundary, and separate objects can run in parallel threads.
 */
#include "vesk/internal/dsp/alghorithms/fft/fft.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "vesk/pkg/logs/capture.hpp"

namespace vesk::dsp::alghorithms::fft {
namespace {

using C = std::complex<double>;

std::vector<C> randomBlock(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g;
  std::vector<C> v(n);
  for (auto& x : v) x = {g(rng), g(rng)};
  return v;
}

// X[k] = sum x[j] exp(sign * 2 pi i j k / N), twiddles indexed exactly by (j k) mod N.
std::vector<C> naiveDft(const std::vector<C>& x, int sign) {
  const size_t n = x.size();
  std::vector<C> tw(n);
  for (size_t m = 0; m < n; ++m) tw[m] = std::polar(1.0, sign * 2 * std::numbers::pi * m / n);
  std::vector<C> out(n);
  for (size_t k = 0; k < n; ++k) {
    C acc = 0;
    // Reducing j * k first keeps the angle within one turn; for n = 12, j = 7, k = 5 the product
    // 35 picks entry 11. Large angles would add rounding error to the reference itself.
    for (size_t j = 0; j < n; ++j) acc += x[j] * tw[(j * k) % n];
    out[k] = acc;
  }
  return out;
}

// b must be at least as long as a, since only a's length bounds the loop.
double maxDiff(const std::vector<C>& a, const std::vector<C>& b) {
  double d = 0;
  for (size_t i = 0; i < a.size(); ++i) d = std::max(d, std::abs(a[i] - b[i]));
  return d;
}

TEST(Fft, MatchesNaiveDftInBothDirections) {
  for (size_t n : {1u, 2u, 3u, 5u, 12u, 16u, 200u, 400u, 1000u, 1024u, 1536u}) {
    SCOPED_TRACE(n);
    Fft f(static_cast<int64_t>(n));
    const auto x = randomBlock(n, static_cast<unsigned>(n));
    // The allowed error grows with the size, as the unscaled sums do: about 3.3e-8 for n = 1024.
    // The kinds scaled by 1/N are held to that value divided by n.
    const double tol = 1e-12 * std::sqrt(n) * n;

    auto fwd = x;
    f.Process(fwd, Kind::Forward);
    EXPECT_LT(maxDiff(fwd, naiveDft(x, -1)), tol);

    auto scaled = x;
    f.Process(scaled, Kind::ForwardScaled);
    auto want = naiveDft(x, -1);
    for (auto& w : want) w /= static_cast<double>(n);
    EXPECT_LT(maxDiff(scaled, want), tol / n);

    auto back = x;
    f.Process(back, Kind::Backward);
    want = naiveDft(x, +1);
    for (auto& w : want) w /= static_cast<double>(n);
    EXPECT_LT(maxDiff(back, want), tol / n);
  }
}

// The spectrum sizes, most of them not powers of two: tones on exact bins give N at their bin
// and zero elsewhere (a positive frequency lands low, a negative one above N/2).
TEST(Fft, SpectrumSizesPutTonesOnTheirBins) {
  for (int64_t n = 4096; n <= 36864; n += 4096) {
    SCOPED_TRACE(n);
    Fft f(n);
    // For n = 4096 the negative tone sits at bin 4091.
    const int64_t k1 = 17, k2 = n - 5;  // +17 bins and -5 bins
    std::vector<C> x(n);
    for (int64_t j = 0; j < n; ++j) {
      // The remainder drops whole turns in integers, so the tones stay exactly periodic in n and
      // do not leak into other bins.
      x[j] = 0.25 + std::polar(1.0, 2 * std::numbers::pi * double((j * k1) % n) / n) +
             C(0, 0.5) * std::polar(1.0, 2 * std::numbers::pi * double((j * k2) % n) / n);
    }
    f.Process(x, Kind::ForwardScaled);
    double worst = 0;
    for (int64_t k = 0; k < n; ++k) {
      C want = 0;
      if (k == 0) want = 0.25;
      if (k == k1) want = 1;
      if (k == k2) want = C(0, 0.5);
      worst = std::max(worst, std::abs(x[k] - want));
    }
    EXPECT_LT(worst, 1e-12);
  }
}

TEST(Fft, RoundTripScalingAndUnknownKind) {
  Fft f(12288);
  const auto x = randomBlock(12288, 9);
  auto y = x;
  f.Process(y, Kind::Forward);
  f.Process(y, Kind::Backward);
  EXPECT_LT(maxDiff(y, x), 1e-12);

  auto a = x, b = x;
  f.Process(a, Kind::Forward);
  f.Process(b, Kind::ForwardScaled);
  for (auto& v : a) v /= 12288.0;
  // 12288 is 3 x 4096, so its inverse is not exact in binary; multiplying by it and dividing by
  // 12288 may differ in the last digits.
  EXPECT_LT(maxDiff(a, b), 1e-15);

  auto raw = x;
  f.Process(raw, Kind::Forward);
  // BackwardRaw leaves out the 1/N, so the round trip returns N times the input until the loop
  // below divides it.
  f.Process(raw, Kind::BackwardRaw);
  for (auto& v : raw) v /= 12288.0;
  EXPECT_LT(maxDiff(raw, x), 1e-12);

  auto c = x;
  // Kind has int as its fixed underlying type, so 4 is a valid value that matches no case in
  // Process.
  f.Process(c, static_cast<Kind>(4));
  EXPECT_EQ(c, x);
}

TEST(Fft, WrongLengthIsLoggedAndLeftAlone) {
  // The capture has to exist before Process runs, or the log line would be missed.
  logs::Capture cap;
  Fft f(8);
  auto x = randomBlock(7, 1);
  const auto before = x;
  f.Process(x, Kind::Forward);
  EXPECT_EQ(x, before);
  EXPECT_EQ(cap.Count("["), 1u);  // one log line, at ERROR
  EXPECT_EQ(cap.Count("[ERROR]"), 1u);
  EXPECT_EQ(cap.Messages("error input size: 7, expected: 8").size(), 1u);
}

TEST(Fft, UnalignedCallerBuffers) {
  // An array that starts 8 bytes past a 16-byte boundary; each direction plans for it at its
  // first such array, after the aligned plans ran.
  std::vector<double> raw(2 * 64 + 1);
  // 64 samples need 128 doubles; the 129th is room for this shift. An array already 8 bytes past
  // the boundary stays put, one on the boundary moves by one double.
  auto* p =
      reinterpret_cast<C*>(raw.data() + ((reinterpret_cast<uintptr_t>(raw.data()) % 16) ? 0 : 1));
  std::span<C> x(p, 64);
  const auto ref = randomBlock(64, 5);
  Fft f(64);
  auto aligned = ref;
  f.Process(aligned, Kind::Forward);
  f.Process(aligned, Kind::Backward);
  for (const auto& [kind, sign, scale] :
       {std::tuple{Kind::Forward, -1, 1.0}, std::tuple{Kind::Backward, +1, 1.0 / 64}}) {
    SCOPED_TRACE(sign);
    std::copy(ref.begin(), ref.end(), x.begin());
    f.Process(x, kind);
    auto want = naiveDft(ref, sign);
    for (auto& w : want) w *= scale;
    EXPECT_LT(maxDiff(std::vector<C>(x.begin(), x.end()), want), 1e-11);
  }
}

TEST(Fft, BuffersStartOnACacheLine) {
  // Sizes 1 and 3 take 16 and 48 bytes, less than one line, so the alignment cannot come from the
  // length.
  for (size_t n : {1u, 3u, 200u, 15360u, 36864u}) {
    SCOPED_TRACE(n);
    const Buffer b(n);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % kBufferAlignment, 0u);
  }
}

TEST(Fft, ConcurrentOwnersOfManySizes) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      // Threads 0 and 3 both step through 103, 106, ... 139, so equal sizes can meet at the same
      // time in distinct objects, while threads 1 and 2 use sizes of their own.
      for (int64_t n = 100 + t; n < 140; n += 3) {
        Fft f(n);
        const auto x = randomBlock(n, static_cast<unsigned>(n));
        auto y = x;
        f.Process(y, Kind::Forward);
        f.Process(y, Kind::Backward);
        // Threads only count failures; the check itself waits until all have joined.
        if (maxDiff(x, y) > 1e-12) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace vesk::dsp::alghorithms::fft
