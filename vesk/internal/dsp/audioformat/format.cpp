/*
 * Checks a chosen audio format and derives its frame length, samples per frame and sample width. A
 * rejected field travels as a FieldError inside a common::Error, which gives the caller both a
 * readable message and the field with its value. The size methods compute from the fields as they
 * stand and do not call Validate, so out-of-range fields flow straight into their results.
 */
#include "vesk/internal/dsp/audioformat/format.hpp"

#include <algorithm>
#include <optional>

#include "common/format.hpp"

namespace vesk::dsp::audioformat {

namespace {

// A Codec can hold any byte, so a number such as 4 matches no case and ends at nullopt; Validate
// relies on that to reject it.
std::optional<std::string_view> name(Codec codec) {
  switch (codec) {
    case Codec::Opus:
      return "opus";
    case Codec::Flac:
      return "flac";
    case Codec::Pcm:
      return "pcm";
  }
  return std::nullopt;
}

common::Error fieldError(std::string field, int64_t value) {
  FieldError fe{std::move(field), value};
  // The text is built before fe is moved into the payload, since the move may leave Field empty.
  std::string text = fe.Error();
  return common::Error::Typed(std::move(text), std::move(fe));
}

// The range tests read the value as unsigned, so negative values fail them.
bool inRange(int64_t v, uint64_t low, uint64_t high) {
  const auto u = static_cast<uint64_t>(v);
  return u >= low && u <= high;
}

}  // namespace

std::string FieldError::Error() const {
  return common::Sprintf("%s %d out of range", Field, Value);
}

std::string FieldError::Warning() const { return Field + "_out_of_range"; }

Format Default() { return Format{}; }

bool Format::IsDefault() const {
  return Codec == Codec::Opus && SampleRate == 48000 && Channels == 0;
}

common::Status Format::Validate() const {
  if (!name(Codec)) return common::Fail(fieldError("codec", static_cast<int64_t>(Codec)));
  if (std::ranges::find(kSampleRates, SampleRate) == std::end(kSampleRates)) {
    return common::Fail(fieldError("sample_rate", SampleRate));
  }
  // inRange admits 0 to 2; the second test then takes 0 away from FLAC and PCM.
  if (!inRange(Channels, 0, 2) || (Channels == 0 && Codec != Codec::Opus)) {
    return common::Fail(fieldError("channels", Channels));
  }
  if (!inRange(FlacBlockMs, 10, 200)) return common::Fail(fieldError("flac_block_ms", FlacBlockMs));
  if (!inRange(FlacLevel, 0, 8)) return common::Fail(fieldError("flac_level", FlacLevel));
  return common::Ok();
}

int64_t Format::frameMs() const { return Codec == Codec::Flac ? FlacBlockMs : 10; }

int64_t Format::FrameSamples() const { return frameMs() * SampleRate / 1000; }

std::chrono::milliseconds Format::FrameDuration() const {
  return std::chrono::milliseconds(frameMs());
}

int64_t Format::BytesPerSample() const { return Codec == Codec::Opus ? 4 : 2; }

std::string String(Codec codec) {
  if (auto n = name(codec)) return std::string(*n);
  return common::Sprintf("codec(%d)", static_cast<int>(codec));
}

std::string FormatValue(Codec codec) { return String(codec); }

common::Result<Codec> ParseCodec(std::string_view text) {
  for (Codec c : {Codec::Opus, Codec::Flac, Codec::Pcm}) {
    // The dereference holds because each listed codec has a case in name; one added here needs a
    // case there too.
    if (*name(c) == text) return c;
  }
  return common::Fail(fieldError("codec", 0));
}

}  // namespace vesk::dsp::audioformat
