/*
 * Turns blocks of complex audio samples into numbered, coded frames. Encode compares the requested
 * settings with those the coding objects were built for, and on a difference sends out the old
 * tail and rebuilds. The block is then decimated and appended to pending_, from which flush cuts
 * whole frames and hands each to encodeFrame. The scratch buffers are sized in rebuild and indexed
 * without checks later, so active_, channels_ and frameSamples_ must change only together with
 * them.
 */
#include "vesk/internal/device/streams/receive/audio_encoder.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/format.hpp"
#include "vesk/internal/dsp/flac/encoder.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::device::streams::receive {

namespace {

using dsp::audioformat::Codec;

class libraryFlacEncoder final : public flacFrameEncoder {
 public:
  explicit libraryFlacEncoder(dsp::flac::Encoder enc) : enc_(std::move(enc)) {}
  common::Result<std::vector<uint8_t>> Encode(std::span<const int16_t> pcm) override {
    return enc_.Encode(pcm);
  }

 private:
  dsp::flac::Encoder enc_;
};

const common::Error ErrNoOpusEncoder{"no opus encoder"};
const common::Error ErrNoFlacEncoder{"no flac encoder"};

// The refusal of a channel count that no coding object takes, in the form of Validate's.
common::Error channelsError(int channels) {
  dsp::audioformat::FieldError fe{"channels", channels};
  // The text is taken first, because fe is moved from in the next statement.
  std::string text = fe.Error();
  return common::Error::Typed(std::move(text), std::move(fe));
}

}  // namespace

common::Result<std::unique_ptr<flacFrameEncoder>> newFlacFrames(int sampleRate, int channels,
                                                                int level) {
  auto enc = dsp::flac::NewEncoder(sampleRate, channels, level);
  if (!enc) return common::Fail(enc.error());
  return std::make_unique<libraryFlacEncoder>(std::move(*enc));
}

flacEncoderFactory newFlacEncoder = newFlacFrames;

// For example 0.5 gives 16383.5 and so 16384, and -0.5 gives -16384. NaN has to be caught first:
// it would pass both limit tests and reach the cast, which is undefined for it.
int16_t quantize(double value, uint64_t& clipped) {
  if (std::isnan(value)) return 0;
  const double r = std::round(value * 32767.0);
  if (r > 32767.0) {
    ++clipped;
    return 32767;
  }
  if (r < -32767.0) {
    ++clipped;
    return -32767;
  }
  return static_cast<int16_t>(r);
}

audioEncoder::audioEncoder() : format_(dsp::audioformat::Default()), packet_(kOpusPacketBytes) {}

void audioEncoder::SetFormat(const dsp::audioformat::Format& format) { format_ = format; }

dsp::audioformat::Format audioEncoder::Format() const { return format_; }

void audioEncoder::SetBitrate(int bitsPerSecond) {
  bitrate_ = bitsPerSecond;
  if (!opus_) return;
  if (auto st = opus_->SetBitrate(bitrate_); !st) {
    logs::Errorf("audioEncoder:SetBitrate:%d: %v", bitrate_, st.error());
  }
}

int audioEncoder::Bitrate() const { return bitrate_; }

uint64_t audioEncoder::Clipped() const { return clipped_; }

std::vector<Audio> audioEncoder::Encode(std::span<const std::complex<double>> block,
                                        int modemChannels) {
  std::vector<Audio> out;
  const dsp::audioformat::Format format = format_;
  const int channels = format.Channels != 0 ? static_cast<int>(format.Channels) : modemChannels;
  // With format.Channels at 0 the modem decides, so a modem going from mono to stereo also
  // rebuilds, though the requested format is unchanged.
  if (!built_ || format != active_ || channels != channels_) {
    if (built_ && !pending_.empty()) {
      // Between calls pending_ holds less than one frame, so the resize only appends zeros and
      // flush yields at most one record. This must precede rebuild, which replaces the coding
      // objects and clears pending_.
      pending_.resize(frameSamples_);
      flush(out);
    }
    rebuild(format, channels);
  }
  // After a refusal decim_ is empty and frameSamples_ is 0; going on would dereference nothing,
  // and the loop in flush would never end.
  if (refused_) return out;
  decimated_.resize(decim_->MaxOutput(block.size()));
  const size_t n = decim_->Process(block, decimated_);
  pending_.insert(pending_.end(), decimated_.begin(), decimated_.begin() + n);
  flush(out);
  return out;
}

void audioEncoder::rebuild(const dsp::audioformat::Format& format, int channels) {
  // The settings are recorded before they are checked, so a refused format is logged once and not
  // tried again until the format or channel count changes.
  active_ = format;
  channels_ = channels;
  built_ = true;
  pending_.clear();
  opus_.reset();
  flac_.reset();
  const int rate = static_cast<int>(format.SampleRate);
  const std::string codec = dsp::audioformat::String(format.Codec);
  // Only logs. If making a coder fails below, refused_ stays false, and each later frame is then
  // reported as an error by encodeFrame.
  auto fail = [&](const common::Error& err) {
    logs::Errorf("audioEncoder:rebuild:%s %d Hz %d channels: %v", codec, format.SampleRate,
                 channels, err);
  };
  // A refused format leaves no decimator or frame length behind, so nothing divides by its rate.
  auto valid = format.Validate();
  refused_ = !valid || channels < 1 || channels > 2;
  if (refused_) {
    fail(valid ? channelsError(channels) : valid.error());
    decim_.reset();
    frameSamples_ = 0;
    return;
  }
  // For example 12000 Hz gives a factor of 4. When the factor stays the same, as in a change of
  // codec alone, the existing decimator carries on.
  const int64_t factor = kAudioRateHz / format.SampleRate;
  if (!decim_ || decim_->Factor() != factor) decim_.emplace(factor);
  frameSamples_ = static_cast<size_t>(format.FrameSamples());
  // Counts interleaved values: a stereo frame of 480 samples per channel needs 960 entries.
  const size_t d = static_cast<size_t>(channels) * frameSamples_;
  pending_.reserve(frameSamples_ + kAudioRateHz / 10);
  switch (format.Codec) {
    case Codec::Opus:
      if (auto enc =
              dsp::opus::CreateEncoder(rate, channels, dsp::opus::kApplicationRestrictedLowDelay)) {
        opus_.emplace(std::move(*enc));
        if (auto st = opus_->SetBitrate(bitrate_); !st) fail(st.error());
      } else {
        fail(enc.error());
      }
      floats_.resize(d);
      break;
    case Codec::Flac:
      if (auto enc = newFlacEncoder(rate, channels, static_cast<int>(format.FlacLevel))) {
        flac_ = std::move(*enc);
      } else {
        fail(enc.error());
      }
      pcm_.resize(d);
      break;
    case Codec::Pcm:
      pcm_.resize(d);
      break;
  }
}

// Codes all whole frames and keeps the rest: with 1000 samples pending and frames of 480, two are
// coded and 40 remain. The used samples are erased once at the end, so the remainder is moved only
// once.
void audioEncoder::flush(std::vector<Audio>& out) {
  size_t done = 0;
  while (pending_.size() - done >= frameSamples_) {
    auto payload = encodeFrame(std::span(pending_).subspan(done, frameSamples_));
    done += frameSamples_;
    if (payload) {
      out.push_back(Audio{std::move(*payload), active_.Codec, static_cast<uint8_t>(channels_),
                          static_cast<uint32_t>(active_.SampleRate), counter_});
    } else {
      logs::Errorf("audioEncoder:flush:%s frame: %v", dsp::audioformat::String(active_.Codec),
                   payload.error());
    }
    // Advances for a failed frame too, so a listener sees a gap in the numbers where audio is
    // lost. A rebuild does not restart it.
    ++counter_;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done));
}

// Expects exactly frameSamples_ samples, as the whole of floats_ or pcm_ is coded whatever the
// length of frame. In mono the imaginary part is ignored.
common::Result<std::vector<uint8_t>> audioEncoder::encodeFrame(
    std::span<const std::complex<double>> frame) {
  switch (active_.Codec) {
    case Codec::Opus: {
      if (!opus_) return common::Fail(ErrNoOpusEncoder);
      for (size_t i = 0; i < frame.size(); ++i) {
        if (channels_ == 1) {
          floats_[i] = static_cast<float>(frame[i].real());
        } else {
          floats_[2 * i] = static_cast<float>(frame[i].real());
          floats_[2 * i + 1] = static_cast<float>(frame[i].imag());
        }
      }
      auto n = opus_->EncodeFloat(floats_, packet_);
      if (!n) return common::Fail(common::Wrap("opus encode", n.error()));
      // Only the n bytes written are copied, leaving packet_ at full size for the next frame.
      return std::vector<uint8_t>(packet_.begin(), packet_.begin() + *n);
    }
    case Codec::Flac:
      if (!flac_) return common::Fail(ErrNoFlacEncoder);
      toInt16(frame);
      return flac_->Encode(pcm_);
    case Codec::Pcm: {
      toInt16(frame);
      std::vector<uint8_t> payload(2 * pcm_.size());
      for (size_t i = 0; i < pcm_.size(); ++i) {
        // Going through the unsigned type keeps the two's complement bits: -2 becomes 0xFFFE and
        // is stored as FE, FF.
        const auto u = static_cast<uint16_t>(pcm_[i]);
        payload[2 * i] = static_cast<uint8_t>(u);
        payload[2 * i + 1] = static_cast<uint8_t>(u >> 8);
      }
      return payload;
    }
  }
  std::unreachable();  // the codec passed Validate
}

void audioEncoder::toInt16(std::span<const std::complex<double>> frame) {
  uint64_t clipped = clipped_;
  for (size_t i = 0; i < frame.size(); ++i) {
    if (channels_ == 1) {
      pcm_[i] = quantize(frame[i].real(), clipped);
    } else {
      pcm_[2 * i] = quantize(frame[i].real(), clipped);
      pcm_[2 * i + 1] = quantize(frame[i].imag(), clipped);
    }
  }
  clipped_ = clipped;
}

}  // namespace vesk::device::streams::receive
