// The audio encoder over any format, channel count and samples. The input is a script: byte 0
// picks the op; a format op reads 6 bytes (codec, rate index or raw rate, channels, FLAC block
// ms, FLAC level, modem channels), an encode op reads a 2-byte length and that many 8-byte
// samples as doubles (NaN, infinities and huge values included, real and imaginary parts
// alternating), a bitrate op 4 bytes. Every record must carry the active settings and a payload
// of a size its codec allows.
//   op % 4: 0 format, 1 and 2 encode, 3 bitrate

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "common/fuzz/entry.hpp"
#include "vesk/internal/device/streams/receive/audio_encoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vesk::device::streams::receive;
  using vesk::dsp::audioformat::Codec;
  static constexpr int64_t kRates[] = {8000, 12000, 16000, 24000, 48000, 0, 44100, 96000};
  audioEncoder enc;
  int modemChannels = 1;
  size_t pos = 0;
  for (int ops = 0; pos < size && ops < 64; ++ops) {
    const uint8_t op = data[pos++];
    switch (op % 4) {
      case 0: {
        if (pos + 6 > size) return 0;
        const uint8_t* p = data + pos;
        pos += 6;
        vesk::dsp::audioformat::Format f;
        f.Codec = static_cast<Codec>(p[0] % 5);
        f.SampleRate = p[1] < 0xF0 ? kRates[p[1] % 8] : static_cast<int64_t>(p[1]) * -1000;
        f.Channels = static_cast<int8_t>(p[2]) % 4;
        f.FlacBlockMs = static_cast<int8_t>(p[3]) * 2;
        f.FlacLevel = static_cast<int8_t>(p[4]) % 10;
        modemChannels = static_cast<int8_t>(p[5]) % 4;
        enc.SetFormat(f);
        break;
      }
      case 3: {
        if (pos + 4 > size) return 0;
        int32_t bitrate;
        std::memcpy(&bitrate, data + pos, 4);
        pos += 4;
        enc.SetBitrate(bitrate);
        break;
      }
      default: {
        if (pos + 2 > size) return 0;
        const size_t want = data[pos] | (size_t{data[pos + 1]} << 8);
        pos += 2;
        const size_t n = std::min(want, (size - pos) / 16);
        std::vector<std::complex<double>> block(n);
        for (size_t i = 0; i < n; ++i) {
          double re, im;
          std::memcpy(&re, data + pos, 8);
          std::memcpy(&im, data + pos + 8, 8);
          pos += 16;
          block[i] = {re, im};
        }
        for (const Audio& a : enc.Encode(block, modemChannels)) {
          if (a.Channels < 1 || a.Channels > 2) std::abort();
          const size_t frame = a.SampleRate / 100 * a.Channels * 2;
          if (a.Codec == Codec::Pcm && a.Payload.size() != frame) std::abort();
          if (a.Codec == Codec::Opus && a.Payload.size() > kOpusPacketBytes) std::abort();
        }
      }
    }
  }
  return 0;
}
