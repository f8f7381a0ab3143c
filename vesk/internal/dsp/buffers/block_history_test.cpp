#include "vesk/internal/dsp/buffers/block_history.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "vesk/internal/dsp/buffers/ring_cycle.hpp"

namespace vesk::dsp::buffers {
namespace {

// The newest n samples read from the runs, with zeros where no sample came: what a RingCycle of
// n fed the same blocks holds, however the stream is cut.
TEST(BlockHistory, NewestAreARingsNewest) {
  struct Case {
    const char* name;
    size_t n;
    std::vector<size_t> blocks;  // lengths, in arrival order
  };
  const Case cases[] = {
      {"nothing yet", 8, {}},
      {"fewer than n", 8, {3, 2}},
      {"exactly n", 8, {4, 4}},
      {"more than n in small blocks", 8, {3, 3, 3, 3, 1}},
      {"one block longer than n", 8, {20}},
      {"a long block, then short ones", 8, {20, 1, 2}},
      {"empty blocks between", 4, {2, 0, 3, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockHistory<int> history(c.n);
    RingCycle<int> ring(static_cast<int64_t>(c.n));
    int next = 1;
    for (size_t length : c.blocks) {
      std::vector<int> block(length);
      std::iota(block.begin(), block.end(), next);
      next += static_cast<int>(length);
      ring.Write(block);
      history.Push(std::move(block));
    }
    std::vector<int> got(c.n, -1);
    const size_t silent = history.ForNewest([&](std::span<const int> run, size_t at) {
      std::copy(run.begin(), run.end(), got.begin() + static_cast<std::ptrdiff_t>(at));
    });
    std::fill_n(got.begin(), silent, 0);
    std::vector<int> want(c.n);
    ring.Read(want);
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace vesk::dsp::buffers
