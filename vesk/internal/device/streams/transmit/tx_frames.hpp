#pragma once
// The jitter buffer of numbered transmit frames from the user: frames in the user's transmit
// format (Opus, bare FLAC or 16-bit PCM) are put in order by their packet counter, short gaps
// (up to one second) are filled with silence, each frame is decoded and raised to 48000 Hz, and
// the transmitter reads 10 ms blocks of 480 samples once the buffering threshold is reached.
// Samples are complex: left (or mono) in the real part, right (or mono again) in the imaginary.
// Owned by the transmitter and used only under its mutex; not thread-safe.

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "vesk/internal/dsp/alghorithms/decimator.hpp"
#include "vesk/internal/dsp/audioformat/format.hpp"
#include "vesk/internal/dsp/flac/decoder.hpp"
#include "vesk/internal/dsp/opus/decoder.hpp"

namespace vesk::device::streams::transmit {

inline constexpr int64_t kTxRateHz = 48000;
inline constexpr size_t kTxBlockSamples = 480;  // 10 ms at kTxRateHz
// Beyond the threshold the buffer holds at most this much (2 s at 48000 Hz: room for the largest
// gap fill of one second and the frames around it); older samples are dropped, so a user who
// sends faster than the radio takes cannot grow the delay and the memory without bound.
inline constexpr size_t kTxMaxExtraSamples = 96000;

using TxBlock = std::array<std::complex<double>, kTxBlockSamples>;

// Refused frames; the messages give the numbers (see Write).
inline const common::Error ErrEmptyFrame{"empty frame"};
inline const common::Error ErrOldFrame{"frame is older than expected"};
inline const common::Error ErrNoOpusDecoder{"no opus decoder"};
inline const common::Error ErrFlacFrameFormat{"flac frame differs from the format"};
inline const common::Error ErrPcmFrameSize{"pcm frame size"};

// Decodes one bare FLAC frame into interleaved 16-bit samples with its rate and channel count.
class flacFrameDecoder {
 public:
  virtual ~flacFrameDecoder() = default;
  virtual common::Result<dsp::flac::DecodedFrame> Decode(std::span<const uint8_t> frame) = 0;
};

// The FLAC frame decoder of the signal library.
std::unique_ptr<flacFrameDecoder> newFlacFrameDecoder();
// How FLAC frame decoders are made; newFlacFrameDecoder unless a test puts another in place.
extern std::function<std::unique_ptr<flacFrameDecoder>()> newFlacDecoder;

class txFrames {
 public:
  // SetFormat(Default()).
  txFrames();

  // Stores the format, makes the interpolator from its rate to 48000 Hz and the decoder of its
  // codec (no Opus decoder when libopus refuses the rate or channels), then Clear.
  void SetFormat(const dsp::audioformat::Format& format);
  // Samples at 48000 Hz needed before reading starts: max(ms, 0) x 48; not ready again.
  void SetThresholdMS(int64_t ms);
  // Empties the buffer, not ready, not started, interpolator history zeroed.
  void Clear();

  // Accepts frame `counter` or refuses it: "empty frame"; "frame %d is older than expected %d";
  // or the decode errors "no opus decoder", "opus frame: %w", "flac frame: %w",
  // "flac frame %d Hz %d channels, want %d Hz %d", "pcm frame of %d bytes for %d channels".
  // Silence filled in for a gap stays even when the frame then fails to decode.
  common::Status Write(uint32_t counter, std::span<const uint8_t> payload);
  // The next 10 ms; silence until the threshold is buffered, and silence (an underrun) when the
  // buffer runs short afterwards.
  TxBlock Read();

  // Statistics and state, for tests and diagnostics.
  uint64_t Lost() const { return lost_; }            // frames filled with silence
  uint64_t Breaks() const { return breaks_; }        // jumps too large to fill
  uint64_t Underruns() const { return underruns_; }  // reads that found too few samples
  uint64_t Dropped() const { return dropped_; }      // samples dropped over the buffer's bound
  size_t Buffered() const { return buffer_.size() - head_; }
  bool Ready() const { return ready_; }
  size_t Threshold() const { return threshold_; }
  bool Started() const { return started_; }
  uint32_t Expected() const { return expected_; }
  const dsp::audioformat::Format& Format() const { return format_; }

 private:
  // max(Channels, 1)
  int64_t channels() const;
  // Decodes payload into decoded_.
  common::Status decode(std::span<const uint8_t> payload);
  // Pairs interleaved 16-bit samples into decoded_.
  void pair(std::span<const int16_t> samples);
  // Raises samples at the format's rate to 48000 Hz and appends them.
  void push(std::span<const std::complex<double>> samples);

  dsp::audioformat::Format format_;
  std::optional<dsp::alghorithms::Interpolator> interp_;
  std::optional<dsp::opus::Decoder> opus_;
  std::unique_ptr<flacFrameDecoder> flac_;

  // Samples at 48000 Hz from head_ on; the consumed front is cut off now and then.
  std::vector<std::complex<double>> buffer_;
  size_t head_ = 0;
  size_t threshold_ = 0;
  bool ready_ = false;
  uint32_t expected_ = 0;
  bool started_ = false;
  uint64_t lost_ = 0;
  uint64_t breaks_ = 0;
  uint64_t underruns_ = 0;
  uint64_t dropped_ = 0;

  // Scratch kept between frames so that steady work allocates nothing.
  std::vector<float> pcm_;                     // Opus output, room for 60 ms
  std::vector<std::complex<double>> decoded_;  // one frame at the format's rate
  std::vector<std::complex<double>> raised_;   // the same at 48000 Hz
  std::vector<int16_t> pcm16_;                 // a PCM frame's samples
};

txFrames newTxFrames();

}  // namespace vesk::device::streams::transmit
