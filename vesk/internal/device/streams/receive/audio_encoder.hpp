#pragma once
// The user audio encoder of one receiver: blocks of demodulated 48000 Hz audio (mono in the real
// part; stereo left in the real, right in the imaginary part) are lowered to the user's rate, cut
// into frames of the chosen format and coded as Opus, bare FLAC or little-endian 16-bit PCM, one
// numbered Audio record per frame. A format change applies at the next block, after the tail of
// the old stream has gone out as one zero-padded frame. Formats the user session would refuse
// (and channel counts other than 1 and 2) are refused here too: logged once, no records.
// Thread-safety: none; owned by the receiver's audio task, which takes the user's settings
// through its inbox and applies them between blocks.

#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "common/error.hpp"
#include "vesk/internal/dsp/alghorithms/decimator.hpp"
#include "vesk/internal/dsp/audioformat/format.hpp"
#include "vesk/internal/dsp/opus/encoder.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::device::streams::receive {

inline constexpr int64_t kAudioRateHz = 48000;       // the rate of the blocks handed to Encode
inline constexpr int kDefaultAudioBitrate = 128000;  // bit/s
inline constexpr size_t kOpusPacketBytes = 4000;     // room for one coded Opus frame

// One coded frame, owned by whoever holds the record.
struct Audio {
  std::vector<uint8_t> Payload;  // Opus packet, bare FLAC frame or little-endian 16-bit PCM
  dsp::audioformat::Codec Codec = dsp::audioformat::Codec::Opus;
  uint8_t Channels = 0;     // 1 or 2
  uint32_t SampleRate = 0;  // Hz, as coded
  uint32_t Counter = 0;     // frame number of the encoder, wrapping
};

// Codes one block of interleaved 16-bit samples as one bare FLAC frame.
class flacFrameEncoder {
 public:
  virtual ~flacFrameEncoder() = default;
  virtual common::Result<std::vector<uint8_t>> Encode(std::span<const int16_t> pcm) = 0;
};

using flacEncoderFactory = std::function<common::Result<std::unique_ptr<flacFrameEncoder>>(
    int sampleRate, int channels, int level)>;

// The FLAC frame encoder of the signal library.
common::Result<std::unique_ptr<flacFrameEncoder>> newFlacFrames(int sampleRate, int channels,
                                                                int level);
// How FLAC frame encoders are made; newFlacFrames unless a test puts another in place (before
// any encoder rebuilds: it is read without a lock).
extern flacEncoderFactory newFlacEncoder;

// One quantised sample: value x 32767 rounded to nearest (halves away from zero) and limited
// to -32767..32767. A value beyond the limit, infinities included, counts in clipped; NaN is 0.
int16_t quantize(double value, uint64_t& clipped);

class audioEncoder {
 public:
  // Default format (Opus, 48000 Hz, channels as the modem gives), 128000 bit/s, nothing built.
  audioEncoder();
  audioEncoder(const audioEncoder&) = delete;
  audioEncoder& operator=(const audioEncoder&) = delete;

  // Stored for the next Encode; nothing is rebuilt here.
  void SetFormat(const dsp::audioformat::Format& format);
  // The requested format (not the one the coding objects were built for).
  dsp::audioformat::Format Format() const;
  // Stored and, when an Opus encoder exists, applied at once; a refusal is logged and the value
  // is applied again at the next rebuild.
  void SetBitrate(int bitsPerSecond);
  // The bit rate last asked for (what the next Opus encoder is built with).
  int Bitrate() const;

  // The records completed by this block of 48000 Hz samples (possibly none). modemChannels is
  // what the modem produces (2 for stereo wide FM, else 1); it counts when the format's
  // channels are 0.
  std::vector<Audio> Encode(std::span<const std::complex<double>> block, int modemChannels);

  // Samples that hit the 16-bit limit so far (a statistic).
  uint64_t Clipped() const;

 private:
  void rebuild(const dsp::audioformat::Format& format, int channels);
  void flush(std::vector<Audio>& out);
  common::Result<std::vector<uint8_t>> encodeFrame(std::span<const std::complex<double>> frame);
  void toInt16(std::span<const std::complex<double>> frame);

  dsp::audioformat::Format format_;
  int bitrate_ = kDefaultAudioBitrate;
  dsp::audioformat::Format active_;
  int channels_ = 0;
  bool built_ = false;
  bool refused_ = false;     // the active format or channel count was refused: blocks are dropped
  size_t frameSamples_ = 0;  // per channel, of the active format
  std::optional<dsp::alghorithms::Decimator> decim_;
  std::vector<std::complex<double>> decimated_;  // scratch of one decimated block
  std::vector<std::complex<double>> pending_;    // at the active rate, short of one frame
  std::optional<dsp::opus::Encoder> opus_;
  std::unique_ptr<flacFrameEncoder> flac_;
  std::vector<int16_t> pcm_;     // one frame, interleaved
  std::vector<float> floats_;    // one frame, interleaved
  std::vector<uint8_t> packet_;  // one Opus packet before it is copied into its record
  uint32_t counter_ = 0;
  uint64_t clipped_ = 0;
};

namespace detail {
// The object a storage operation hands out, whether as a reference or as a pointer.
template <typename T>
decltype(auto) deref(T&& x) {
  if constexpr (std::is_pointer_v<std::remove_cvref_t<T>> || requires { x.operator->(); }) {
    return *x;
  } else {
    return std::forward<T>(x);
  }
}
}  // namespace detail

// Puts every receiver, sub-receiver and the transmitter of a storage back to the default audio
// format; the core calls it when the user's peer goes away. Works on anything shaped like the
// stream storage: Receivers(), Receiver(i) (none when absent) with Rx() and SubRX(), and Tx()
// (none when absent) with ResetAudioFormat().
template <typename S>
void ResetAudioFormats(S& storage) {
  for (int i = 0; i < storage.Receivers(); ++i) {
    auto r = storage.Receiver(i);
    if (!r) continue;
    detail::deref(detail::deref(r).Rx()).SetAudioFormat(dsp::audioformat::Default());
    detail::deref(detail::deref(r).SubRX()).SetAudioFormat(dsp::audioformat::Default());
  }
  if (auto tx = storage.Tx()) detail::deref(tx).ResetAudioFormat();
}

}  // namespace vesk::device::streams::receive
