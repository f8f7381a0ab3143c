#pragma once
// The audio format a user chooses for a receiver's audio and for the transmit audio it sends:
// codec, sample rate, channels and the two FLAC settings. The codec numbers are wire values (the
// codec byte of the user frame header and of the audio packet records); the names are those of
// the user's JSON commands. Validation reports the first field out of range as a FieldError.
// Thread-safe: plain values and pure functions.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vesk::dsp::audioformat {

// Codec number as carried on the wire. Any number may arrive; only the three below have names.
enum class Codec : uint8_t { Opus = 1, Flac = 2, Pcm = 3 };

// The sample rates a user may ask for, in this order.
inline constexpr int64_t kSampleRates[] = {8000, 12000, 16000, 24000, 48000};

// The rejected field ("codec", "sample_rate", "channels", "flac_block_ms", "flac_level") and
// its value; carried as the payload of the error Validate and ParseCodec return (find it with
// common::As<FieldError>).
struct FieldError {
  std::string Field;
  int64_t Value = 0;

  // "<field> <value> out of range"
  std::string Error() const;
  // "<field>_out_of_range", the warning of the user's audio_format event.
  std::string Warning() const;
};

struct Format {
  audioformat::Codec Codec = Codec::Opus;
  int64_t SampleRate = 48000;  // samples per second as coded
  int64_t Channels = 0;        // 1 or 2; 0 = as the source delivers, Opus only
  int64_t FlacBlockMs = 50;    // FLAC frame length, ms
  int64_t FlacLevel = 5;       // FLAC compression level

  // Opus at 48000 Hz with channels 0; the FLAC fields are not compared.
  bool IsDefault() const;
  // The first failing check of: codec, sample rate, channels, FLAC block length, FLAC level
  // (the FLAC checks apply whatever the codec). The error carries a FieldError.
  common::Status Validate() const;
  // Samples per channel of one coded frame: frame length (ms) x rate / 1000, in integers.
  int64_t FrameSamples() const;
  std::chrono::milliseconds FrameDuration() const;
  // 4 for Opus (32-bit floats), 2 for every other codec (16-bit integers).
  int64_t BytesPerSample() const;

  friend bool operator==(const Format&, const Format&) = default;

 private:
  // FlacBlockMs for FLAC, else 10.
  int64_t frameMs() const;
};

// Opus, 48000 Hz, channels 0, 50 ms FLAC blocks, FLAC level 5.
Format Default();

// "opus", "flac", "pcm", or "codec(%d)" for a number without a name.
std::string String(Codec codec);
std::string FormatValue(Codec codec);

// The codec whose name equals text byte for byte; otherwise an error carrying the FieldError
// {"codec", 0}.
common::Result<Codec> ParseCodec(std::string_view text);

}  // namespace vesk::dsp::audioformat
