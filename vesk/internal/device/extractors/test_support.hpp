#pragma once
// For tests: an automatic preamplifier that records its words, the golden fixtures, and the
// gain control of fake_gain.hpp.

#include <gtest/gtest.h>

#include <atomic>
#include <complex>
#include <limits>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "vesk/internal/device/extractors/extractor.hpp"
#include "vesk/internal/device/extractors/fake_gain.hpp"
#include "vesk/internal/device/extractors/ftdi.hpp"
#include "vesk/internal/dsp/golden.hpp"

namespace vesk::device::extractors::testing {

class FakePreamp final : public AutoPreamp {
 public:
  void SetAdcValue(uint16_t word) override {
    std::lock_guard lock(mu);
    words.push_back(word);
  }
  std::vector<uint16_t> Words() {
    std::lock_guard lock(mu);
    return words;
  }

  std::mutex mu;  // guards: words
  std::vector<uint16_t> words;
};

inline const dsp::golden::Data& Golden() { return dsp::golden::TestDirData(); }

inline std::vector<uint8_t> GoldenBytes(const std::string& name) {
  std::vector<uint8_t> out;
  for (double v : Golden().Real(name)) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// Equal to within one unit in the last place of the larger part.
inline void ExpectSamples(const Block& got, std::span<const std::complex<double>> want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t k = 0; k < got.size(); ++k) {
    const double tol = std::numeric_limits<double>::epsilon() * std::abs(want[k]);
    ASSERT_NEAR(got[k].real(), want[k].real(), tol) << k;
    ASSERT_NEAR(got[k].imag(), want[k].imag(), tol) << k;
  }
}

// Everything queued, in order.
inline std::vector<Block> Drain(BlockQueue& q) {
  std::vector<Block> out;
  while (auto b = q.TryRecv()) out.push_back(std::move(*b));
  return out;
}

}  // namespace vesk::device::extractors::testing
