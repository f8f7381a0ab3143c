// The receive-stream acknowledger over what a UDP radio (or a spoofing LAN host) sends: every
// datagram goes through it. The input is a script of one-byte operations:
//   op % 4: 0, 1 a datagram (1-byte length, then that many bytes), 2 a sample rate (1 byte: an
//   index into both rate tables or a rate in neither), 3 a channel count (1 byte, signed).
// A datagram of a header's length or more gets an answer with the received header and the
// group number; a shorter one gets none.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/fuzz/entry.hpp"
#include "vesk/internal/device/commands/functions.hpp"
#include "vesk/internal/device/streams/acknowledger.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vesk::device;
  using vesk::udpCommands::StreamHeader;
  const auto& r39 = commands::kSampleRateToId39;
  const auto& r48 = commands::kSampleRateToId48;
  streams::RxAcknowledger ack(StreamHeader(0xFF32, 0x0050, 0, 0, 0, 0), 48000);
  std::span<const uint8_t> in(data, size);
  auto take = [&in](size_t n) {
    const auto part = in.first(std::min(n, in.size()));
    in = in.subspan(part.size());
    return part;
  };
  while (!in.empty()) {
    const uint8_t op = take(1)[0];
    const auto arg = take(1);
    if (arg.empty()) break;
    switch (op % 4) {
      case 0:
      case 1: {
        const auto datagram = take(arg[0]);
        auto [answer, send] = ack.decide(datagram);
        if (datagram.size() < StreamHeader::kSize) {
          if (answer || send) std::abort();
          break;
        }
        if (!answer) std::abort();
        const StreamHeader& h = answer->Header();
        if (h.CmdId != static_cast<uint16_t>(datagram[2] | datagram[3] << 8)) std::abort();
        if (h.CountPackage > static_cast<uint16_t>(datagram[6] | datagram[7] << 8)) std::abort();
        break;
      }
      case 2: {
        const size_t i = arg[0] % (r39.size() + r48.size() + 1);
        ack.SetSampleRate(i < r39.size()                ? r39[i].first
                          : i < r39.size() + r48.size() ? r48[i - r39.size()].first
                                                        : 44100.0);
        break;
      }
      case 3:
        ack.SetChannels(static_cast<int8_t>(arg[0]));
        break;
    }
  }
  return 0;
}
