#pragma once
// For tests and benchmarks only: libFLAC as the independent peer of the bare-frame codec.
// DecodeBareFrame wraps one bare frame in the smallest stream libFLAC reads ("fLaC" and a
// STREAMINFO block) and decodes it; EncodeFrames runs libFLAC's encoder and gives the frames it
// writes, the stream marker and metadata left out. Not thread-safe per call (no shared state).

#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vesk::dsp::flac::peer {

struct PeerDecoded {
  std::vector<int16_t> samples;  // interleaved
  unsigned sampleRate = 0;
  unsigned channels = 0;
  std::string error;  // empty when libFLAC decoded the frame cleanly
};

inline std::vector<uint8_t> StreamInfoStream(std::span<const uint8_t> frame, unsigned blockSize,
                                             unsigned sampleRate, unsigned channels) {
  std::vector<uint8_t> s = {'f', 'L', 'a', 'C', 0x80, 0x00, 0x00, 34};
  auto put = [&s](uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) s.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put(blockSize, 2);
  put(blockSize, 2);
  put(0, 3);  // frame sizes unknown
  put(0, 3);
  // 20 bits rate, 3 bits channels - 1, 5 bits bits-per-sample - 1, 36 bits total samples.
  uint64_t packed = (uint64_t{sampleRate} << 44) | (uint64_t{channels - 1} << 41) |
                    (uint64_t{15} << 36) | uint64_t{blockSize};
  put(packed, 8);
  for (int i = 0; i < 16; ++i) s.push_back(0);  // no MD5
  s.insert(s.end(), frame.begin(), frame.end());
  return s;
}

inline PeerDecoded DecodeBareFrame(std::span<const uint8_t> frame, unsigned blockSize,
                                   unsigned sampleRate, unsigned channels) {
  struct Ctx {
    std::vector<uint8_t> data;
    size_t pos = 0;
    PeerDecoded out;
  } ctx;
  ctx.data = StreamInfoStream(frame, blockSize, sampleRate, channels);
  auto read = [](const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                 void* cd) -> FLAC__StreamDecoderReadStatus {
    auto* c = static_cast<Ctx*>(cd);
    size_t n = std::min(*bytes, c->data.size() - c->pos);
    if (n == 0) {
      *bytes = 0;
      return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    }
    std::memcpy(buffer, c->data.data() + c->pos, n);
    c->pos += n;
    *bytes = n;
    return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
  };
  auto write = [](const FLAC__StreamDecoder*, const FLAC__Frame* f, const FLAC__int32* const buf[],
                  void* cd) -> FLAC__StreamDecoderWriteStatus {
    auto* c = static_cast<Ctx*>(cd);
    c->out.sampleRate = f->header.sample_rate;
    c->out.channels = f->header.channels;
    for (unsigned i = 0; i < f->header.blocksize; ++i) {
      for (unsigned ch = 0; ch < f->header.channels; ++ch) {
        c->out.samples.push_back(static_cast<int16_t>(buf[ch][i]));
      }
    }
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  };
  auto error = [](const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus st, void* cd) {
    auto* c = static_cast<Ctx*>(cd);
    c->out.error = FLAC__StreamDecoderErrorStatusString[st];
  };
  FLAC__StreamDecoder* dec = FLAC__stream_decoder_new();
  if (FLAC__stream_decoder_init_stream(dec, read, nullptr, nullptr, nullptr, nullptr, write,
                                       nullptr, error,
                                       &ctx) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    ctx.out.error = "init failed";
  } else if (!FLAC__stream_decoder_process_until_end_of_stream(dec)) {
    if (ctx.out.error.empty()) ctx.out.error = "process failed";
  }
  FLAC__stream_decoder_delete(dec);
  return ctx.out;
}

struct PeerEncoderConfig {
  unsigned sampleRate = 48000;
  unsigned channels = 1;
  unsigned level = 5;
  unsigned blockSize = 4096;
  bool exhaustive = false;
};

// A reusable libFLAC encoder run: the frames of one stream over the whole input.
class PeerEncoder {
 public:
  explicit PeerEncoder(const PeerEncoderConfig& cfg) : cfg_(cfg) {}

  // The frames of interleaved pcm, each as written (bare frames), in order.
  std::optional<std::vector<std::vector<uint8_t>>> Encode(std::span<const int16_t> pcm) {
    frames_.clear();
    FLAC__StreamEncoder* enc = FLAC__stream_encoder_new();
    FLAC__stream_encoder_set_channels(enc, cfg_.channels);
    FLAC__stream_encoder_set_bits_per_sample(enc, 16);
    FLAC__stream_encoder_set_sample_rate(enc, cfg_.sampleRate);
    FLAC__stream_encoder_set_compression_level(enc, cfg_.level);
    FLAC__stream_encoder_set_blocksize(enc, cfg_.blockSize);
    if (cfg_.exhaustive) FLAC__stream_encoder_set_do_exhaustive_model_search(enc, true);
    // Blocks above 4608 samples at 48 kHz are outside the streamable subset.
    if (cfg_.blockSize > 4608) FLAC__stream_encoder_set_streamable_subset(enc, false);
    auto write = [](const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes,
                    uint32_t samples, uint32_t, void* cd) -> FLAC__StreamEncoderWriteStatus {
      auto* self = static_cast<PeerEncoder*>(cd);
      if (samples > 0) self->frames_.emplace_back(buffer, buffer + bytes);
      return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    };
    bool ok = FLAC__stream_encoder_init_stream(enc, write, nullptr, nullptr, nullptr, this) ==
              FLAC__STREAM_ENCODER_INIT_STATUS_OK;
    const size_t frames = pcm.size() / cfg_.channels;
    std::vector<FLAC__int32> wide(pcm.begin(), pcm.end());
    if (ok) {
      ok =
          FLAC__stream_encoder_process_interleaved(enc, wide.data(), static_cast<uint32_t>(frames));
    }
    ok = FLAC__stream_encoder_finish(enc) && ok;
    FLAC__stream_encoder_delete(enc);
    if (!ok) return std::nullopt;
    return std::move(frames_);
  }

 private:
  PeerEncoderConfig cfg_;
  std::vector<std::vector<uint8_t>> frames_;
};

}  // namespace vesk::dsp::flac::peer
