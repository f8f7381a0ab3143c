// The transmit frame buffer as a remote user drives it. The input is a format (3 bytes: codec,
// rate and channels, FLAC block length) and then a script of one-byte operations; a write takes
// a counter step byte (signed), a 2-byte little-endian length and that many payload bytes.
// Every read must give finite samples, and the buffer must stay within its bound.
//   op % 8: 0..4 write a frame, 5 read, 6 set a threshold, 7 clear

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/fuzz/entry.hpp"
#include "vesk/internal/device/streams/transmit/tx_frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vesk::device::streams::transmit;
  using vesk::dsp::audioformat::Codec;
  if (size < 3) return 0;
  static constexpr Codec kCodecs[] = {Codec::Opus, Codec::Flac, Codec::Pcm, static_cast<Codec>(9)};
  static constexpr int64_t kRates[] = {8000, 12000, 16000, 24000, 48000};
  static constexpr int64_t kBlocks[] = {10, 20, 50, 100};
  vesk::dsp::audioformat::Format format;
  format.Codec = kCodecs[data[0] % 4];
  format.SampleRate = kRates[data[1] % 5];
  format.Channels = 1 + (data[1] >> 3) % 2;
  format.FlacBlockMs = kBlocks[data[2] % 4];
  txFrames frames = newTxFrames();
  frames.SetFormat(format);
  int64_t thresholdMs = 0;
  uint32_t counter = 0;
  size_t pos = 3;
  for (int ops = 0; pos < size && ops < 400; ++ops) {
    const uint8_t op = data[pos++];
    switch (op % 8) {
      case 5: {
        const TxBlock b = frames.Read();
        for (const auto& s : b) {
          if (!std::isfinite(s.real()) || !std::isfinite(s.imag())) std::abort();
        }
        break;
      }
      case 6:
        thresholdMs = static_cast<int8_t>(op) * 10;
        frames.SetThresholdMS(thresholdMs);
        break;
      case 7:
        frames.Clear();
        break;
      default: {
        if (pos + 3 > size) return 0;
        counter += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(data[pos])));
        const size_t want = data[pos + 1] | (size_t{data[pos + 2]} << 8);
        pos += 3;
        const size_t len = std::min(want, size - pos);
        (void)frames.Write(counter, std::span<const uint8_t>(data + pos, len));
        pos += len;
        const size_t bound =
            std::max<size_t>(std::max<int64_t>(thresholdMs, 0) * 48, kTxBlockSamples) +
            kTxMaxExtraSamples;
        if (frames.Buffered() > bound) std::abort();
      }
    }
  }
  return 0;
}
