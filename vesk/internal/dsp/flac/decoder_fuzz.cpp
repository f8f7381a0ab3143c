// The bare-frame decoder over arbitrary bytes, three ways: the input as it is; the input with
// its last two bytes replaced by the right CRC-16; and the input as the body of a frame behind a
// valid header chosen by its first byte, so the subframe reader is reached past both CRCs. A
// frame that decodes must come back unchanged through the encoder and the decoder.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "common/fuzz/entry.hpp"
#include "vesk/internal/dsp/flac/decoder.hpp"
#include "vesk/internal/dsp/flac/encoder.hpp"
#include "vesk/internal/dsp/flac/flac.hpp"

namespace {

using vesk::dsp::flac::Crc16;
using vesk::dsp::flac::Crc8;
using vesk::dsp::flac::DecodedFrame;
using vesk::dsp::flac::Decoder;

void setCrc16(std::vector<uint8_t>& f) {
  if (f.size() < 2) return;
  uint16_t crc = Crc16({f.data(), f.size() - 2});
  f[f.size() - 2] = static_cast<uint8_t>(crc >> 8);
  f[f.size() - 1] = static_cast<uint8_t>(crc);
}

void roundTrip(const DecodedFrame& d, uint8_t choice) {
  const size_t n = d.samples.size() / static_cast<size_t>(d.channels);
  if (n < 16) return;
  const int level = n <= 1024 ? choice % 9 : 0;
  auto enc = vesk::dsp::flac::NewEncoder(d.sampleRate, d.channels, level);
  if (!enc) return;  // a rate the encoder cannot write (the decoder reads 1..655350)
  auto frame = enc->Encode(d.samples);
  if (!frame) std::abort();
  Decoder again;
  auto back = again.Decode(*frame);
  if (!back || back->samples != d.samples || back->sampleRate != d.sampleRate ||
      back->channels != d.channels) {
    std::abort();
  }
}

void decode(Decoder& dec, std::span<const uint8_t> frame, uint8_t choice) {
  auto r = dec.Decode(frame);
  if (r) {
    if (r->samples.empty() || r->samples.size() % static_cast<size_t>(r->channels) != 0) {
      std::abort();
    }
    roundTrip(*r, choice);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Decoder dec;
  std::span<const uint8_t> in(data, size);
  const uint8_t choice = size > 0 ? data[0] : 0;
  decode(dec, in, choice);

  std::vector<uint8_t> fixed(in.begin(), in.end());
  setCrc16(fixed);
  decode(dec, fixed, choice);

  if (size < 1) return 0;
  // Header: block size 16 or 192 or 200, 48 kHz, assignment by the first byte.
  static constexpr uint8_t assignments[] = {0, 1, 8, 9, 10, 0, 1, 10};
  const uint8_t a = assignments[choice & 7];
  std::vector<uint8_t> f = {0xFF, 0xF8, 0, static_cast<uint8_t>(a << 4 | 4 << 1), 0x00};
  switch ((choice >> 3) & 3) {
    case 0:
      f[2] = 0x6A;
      f.push_back(15);
      break;  // 16 samples
    case 1:
      f[2] = 0x1A;
      break;  // 192
    case 2:
      f[2] = 0x6A;
      f.push_back(199);
      break;  // 200
    default:
      f[2] = 0x7A;
      f.push_back(0x0F);
      f.push_back(0xFF);
      break;  // 4096 in 16 bits
  }
  f.push_back(Crc8(f));
  f.insert(f.end(), in.begin() + 1, in.end());
  f.push_back(0);
  f.push_back(0);
  setCrc16(f);
  decode(dec, f, choice);
  return 0;
}
