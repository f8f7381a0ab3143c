#pragma once
// Room at the end of a block of complex samples, for the samples to be written there. The
// library's range insert copies a std::complex one element at a time, never as one block copy
// (the type is not trivial), at over half again the instructions of zeroing the room and copying
// into it; and a producer that can write into the room itself needs no copy at all.

#include <algorithm>
#include <complex>
#include <cstddef>
#include <ranges>
#include <span>
#include <vector>

namespace vesk::dsp::buffers {

// The n places added at the end of block, zeroed.
template <typename T>
std::span<std::complex<T>> Grow(std::vector<std::complex<T>>& block, size_t n) {
  const size_t at = block.size();
  block.resize(at + n);
  return std::span(block).subspan(at);
}

// samples added at the end of block, in the block's precision.
template <typename T, std::ranges::sized_range Samples>
void Append(std::vector<std::complex<T>>& block, const Samples& samples) {
  std::ranges::copy(samples, Grow(block, std::ranges::size(samples)).begin());
}

}  // namespace vesk::dsp::buffers
