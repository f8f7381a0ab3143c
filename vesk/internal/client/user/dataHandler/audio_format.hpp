#pragma once
// The commands that change a receiver's audio format: codec, rate and channels, the FLAC block
// length and the FLAC level. Each edits a copy of the format in force, validates it and either
// applies it to every audio stream of the receiver (its main and sub-receiver, and for receiver
// 0 the transmitter too) or keeps everything and names the field out of range. Every call
// answers with the audio_format event, so the user always learns the format in force.
// Thread-safety: runs on the command task; the streams apply a format under their own locks.

#include <functional>
#include <memory>
#include <vector>

#include "common/error.hpp"
#include "vesk/internal/client/user/dataHandler/deps.hpp"
#include "vesk/internal/client/user/dataHandler/payloads.hpp"
#include "vesk/internal/dsp/audioformat/format.hpp"

namespace vesk::client::user::dataHandler {

// Changes a copy of the format; an error carrying a dsp::audioformat::FieldError refuses it.
using formatEdit = std::function<common::Status(dsp::audioformat::Format&)>;

// The first target's format edited, validated and given to every target in order, or nothing
// changed; then the audio_format event for receiver. Fails only when the event cannot be sent.
common::Status changeAudioFormat(const std::vector<std::unique_ptr<audioFormatter>>& targets,
                                 device::outbox::Outbox& out, int receiver, const formatEdit& edit);

common::Status handleAudioFormat(const Deps& d, const payload::AudioFormat& v);
common::Status handleAudioFlacBlock(const Deps& d, const payload::AudioFlacBlock& v);
common::Status handleAudioFlacLevel(const Deps& d, const payload::AudioFlacLevel& v);

}  // namespace vesk::client::user::dataHandler
