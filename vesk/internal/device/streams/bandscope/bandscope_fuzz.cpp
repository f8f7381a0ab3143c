// The bandscope's packet collector and spectrum step as a radio (or anything on its stream port)
// drives them: runs of packets with arbitrary headers and lengths. The input is a list of
// packets, each a 2-byte little-endian length and that many bytes. Lines must never be longer
// than the width, and the collector never holds more than one frame.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "common/clock.hpp"
#include "common/fuzz/entry.hpp"
#include "vesk/internal/device/streams/bandscope/bandscope.hpp"

namespace {

class nullListener final : public vesk::device::streams::bandscope::BandscopeListener {
 public:
  void ReceiveWithCondition(vesk::device::communication::AnswerCondition,
                            vesk::udpCommands::CommandPtr,
                            vesk::device::communication::QueuePtr) override {}
  void StopReceiving(vesk::udpCommands::CommandPtr,
                     const vesk::device::communication::QueuePtr&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vesk::device::streams::bandscope;
  static common::ManualClock clock;
  if (size < 1) return 0;
  Bandscope b(std::make_shared<nullListener>(), vesk::udpCommands::StreamHeader::ForCmd(0xFFFB),
              {80000000, (data[0] & 1) != 0, (data[0] & 2) != 0}, clock);
  b.SetView({true, 1e6 * data[0], static_cast<uint8_t>(data[0] >> 4)});
  const uint32_t width = 1 + data[0] * 16u;
  b.SetWidth(width);
  size_t pos = 1;
  for (int n = 0; pos + 2 <= size && n < 200; ++n) {
    const size_t want = data[pos] | (size_t{data[pos + 1]} << 8);
    pos += 2;
    const size_t len = std::min(want, size - pos);
    b.handle(std::span<const uint8_t>(data + pos, len));
    pos += len;
    clock.Advance(std::chrono::milliseconds(40));
    while (auto line = b.SpectrumChannel().TryRecv()) {
      if (line->size() > width) std::abort();
    }
  }
  return 0;
}
