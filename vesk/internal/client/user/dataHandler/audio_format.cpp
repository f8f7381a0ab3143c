/*
 * Turns the audio format commands into edits of one shared routine. Each handler supplies a small
 * edit that sets its own fields; changeAudioFormat runs it on a copy, validates the result, and
 * stores it in every target or in none. Both outcomes end in one audio_format event, so a refused
 * value is a warning inside the reply and not a failed command.
 */
#include "vesk/internal/client/user/dataHandler/audio_format.hpp"

#include <string>
#include <tuple>

#include "common/json/json.hpp"
#include "vesk/internal/client/user/dataHandler/data_handler.hpp"

namespace vesk::client::user::dataHandler {
namespace {

namespace af = dsp::audioformat;

// The user's audio is always 16-bit, whatever the codec carries internally.
constexpr int kBits = 16;

// changeAudioFormat fills this by position, so the member order must match its initializer list.
struct audioFormatEvent {
  int receiver = 0;
  std::string codec;
  int64_t sampleRate = 0;
  int64_t channels = 0;
  int bits = kBits;
  int64_t flacBlockMs = 0;
  int64_t flacLevel = 0;
  std::string warning;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(
        Field("receiver", &audioFormatEvent::receiver), Field("codec", &audioFormatEvent::codec),
        Field("sample_rate", &audioFormatEvent::sampleRate),
        Field("channels", &audioFormatEvent::channels), Field("bits", &audioFormatEvent::bits),
        Field("flac_block_ms", &audioFormatEvent::flacBlockMs),
        Field("flac_level", &audioFormatEvent::flacLevel),
        Field("warning", &audioFormatEvent::warning, common::json::OmitEmpty));
  }
};

// "<field>_out_of_range" for the field a refused edit or validation names.
std::string warningOf(const common::Error& err) {
  // An error that carries no FieldError falls back to its own message as the warning.
  const auto* fe = common::As<af::FieldError>(err);
  return fe ? fe->Warning() : err.Message();
}

}  // namespace

common::Status changeAudioFormat(const std::vector<std::unique_ptr<audioFormatter>>& targets,
                                 device::outbox::Outbox& out, int receiver,
                                 const formatEdit& edit) {
  // The first target supplies the base for all, so an accepted edit also aligns targets that
  // differed before. The list must not be empty.
  const af::Format current = targets.front()->AudioFormat();
  af::Format next = current;
  auto st = edit(next);
  // Validation is skipped once the edit has failed, so the warning names the edit's own error.
  if (st) st = next.Validate();
  std::string warning;
  if (st) {
    for (const auto& t : targets) t->SetAudioFormat(next);
  } else {
    warning = warningOf(st.error());
    next = current;
  }
  // The targets are already updated here; a failed send returns its error but does not roll them
  // back.
  return sendEvent(
      out, "audio_format",
      audioFormatEvent{receiver, af::String(next.Codec), next.SampleRate, next.Channels, kBits,
                       next.FlacBlockMs, next.FlacLevel, warning});
}

common::Status handleAudioFormat(const Deps& d, const payload::AudioFormat& v) {
  return changeAudioFormat(d.audioTargets(v.r()), *d.out, v.r(),
                           [&](af::Format& f) -> common::Status {
                             // An unknown codec name stops the edit before rate and channels are
                             // looked at. The FLAC block length and level stay as they were, so
                             // switching to pcm keeps 50 ms and level 5 for a later return to
                             // flac.
                             auto codec = af::ParseCodec(v.codec);
                             if (!codec) return common::Fail(codec.error());
                             f.Codec = *codec;
                             f.SampleRate = v.sampleRate;
                             f.Channels = v.channels;
                             return common::Ok();
                           });
}

// The block length is stored under any codec, so it can be set before flac is chosen.
common::Status handleAudioFlacBlock(const Deps& d, const payload::AudioFlacBlock& v) {
  return changeAudioFormat(d.audioTargets(v.r()), *d.out, v.r(), [&](af::Format& f) {
    f.FlacBlockMs = v.value;
    return common::Ok();
  });
}

common::Status handleAudioFlacLevel(const Deps& d, const payload::AudioFlacLevel& v) {
  return changeAudioFormat(d.audioTargets(v.r()), *d.out, v.r(), [&](af::Format& f) {
    f.FlacLevel = v.value;
    return common::Ok();
  });
}

}  // namespace vesk::client::user::dataHandler
