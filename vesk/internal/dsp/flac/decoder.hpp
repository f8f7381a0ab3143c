#pragma once
// Turns one bare FLAC frame back into interleaved 16-bit samples with the frame's sample rate
// and channel count. Frames come from the remote user, so every field is checked before use:
// only 16-bit samples, one or two channels, blocks up to 16384 samples, a rate in the header,
// both CRCs, and nothing after the last subframe but the padding to the byte boundary.
// Owned by one user at a time; not thread-safe.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "common/error.hpp"

namespace vesk::dsp::flac {

inline const common::Error ErrTruncated{"truncated frame"};
inline const common::Error ErrCorrupt{"corrupt frame"};

struct DecodedFrame {
  std::vector<int16_t> samples;  // n * channels, interleaved left, right
  int sampleRate = 0;
  int channels = 0;
};

class Decoder {
 public:
  common::Result<DecodedFrame> Decode(std::span<const uint8_t> frame);

 private:
  std::array<std::vector<int32_t>, 2> ch_;
};

}  // namespace vesk::dsp::flac
