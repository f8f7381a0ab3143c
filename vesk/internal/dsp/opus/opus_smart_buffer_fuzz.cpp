// The jitter buffer's packet input, as a remote user could drive it: the input is a script of
// operations, each one byte, then for a write a length byte and that many packet bytes. Every
// packet also goes straight to a decoder with an output size chosen by the script. Reads must
// give 480 finite samples; nothing may read or write out of bounds.
//   op % 8: 0..3 write a packet, 4..5 read, 6 set a threshold, 7 clear

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "common/fuzz/entry.hpp"
#include "vesk/internal/dsp/opus/decoder.hpp"
#include "vesk/internal/dsp/opus/opus_smart_buffer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vesk::dsp::opus;
  auto buf = NewSmartBuffer(5000, 20, false);
  auto dec = CreateDecoder(48000, 1);
  if (!buf || !dec) std::abort();
  std::vector<float> pcm(5760);
  size_t pos = 0;
  // At most 400 operations, below the 512 slots, so the full-ring stack trace stays rare.
  for (int ops = 0; pos < size && ops < 400; ++ops) {
    const uint8_t op = data[pos++];
    switch (op % 8) {
      case 0:
      case 1:
      case 2:
      case 3: {
        if (pos >= size) break;
        const size_t want = data[pos++];
        const size_t len = std::min(want, size - pos);
        std::span<const uint8_t> packet(data + pos, len);
        pos += len;
        buf->WriteToBuf(packet);
        // Output sizes 120 * (1..48) samples, from 2.5 ms up to 120 ms.
        const size_t frame = 120 * (1 + (op >> 3) % 48);
        (void)dec->DecodeFloat(packet, packet.size(), {pcm.data(), frame});
        break;
      }
      case 4:
      case 5: {
        const std::vector<double> out = buf->ReadFromBuf();
        if (out.size() != 480) std::abort();
        for (double v : out) {
          if (!std::isfinite(v)) std::abort();
        }
        break;
      }
      case 6:
        buf->SetThresholdBufferingMS(static_cast<int>(static_cast<int8_t>(op)) * 10);
        break;
      default:
        buf->Clear();
        break;
    }
  }
  return 0;
}
