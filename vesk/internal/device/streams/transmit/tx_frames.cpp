/*
 * Turns numbered encoded frames into a steady 48000 Hz sample stream. Write checks the counter
 * against the one expected, pushes silence for a short gap, decodes the payload into decoded_ and
 * pushes that; push raises it through the interpolator into raised_ and appends it to buffer_.
 * Read takes 480 samples at a time from head_ once enough are buffered. SetFormat has to run
 * before the rest, since it creates the interpolator that Clear and push dereference; the
 * constructor sees to that.
 */
#include "vesk/internal/device/streams/transmit/tx_frames.hpp"

#include <algorithm>

#include "common/format.hpp"
#include "common/little_endian.hpp"

namespace vesk::device::streams::transmit {

namespace {

using dsp::audioformat::Codec;
using C = std::complex<double>;

class libraryFlacDecoder final : public flacFrameDecoder {
 public:
  common::Result<dsp::flac::DecodedFrame> Decode(std::span<const uint8_t> frame) override {
    return d_.Decode(frame);
  }

 private:
  dsp::flac::Decoder d_;
};

}  // namespace

std::unique_ptr<flacFrameDecoder> newFlacFrameDecoder() {
  return std::make_unique<libraryFlacDecoder>();
}

std::function<std::unique_ptr<flacFrameDecoder>()> newFlacDecoder = newFlacFrameDecoder;

txFrames::txFrames() { SetFormat(dsp::audioformat::Default()); }

txFrames newTxFrames() { return txFrames(); }

int64_t txFrames::channels() const { return std::max<int64_t>(format_.Channels, 1); }

void txFrames::SetFormat(const dsp::audioformat::Format& format) {
  format_ = format;
  // A rate of 0 or below cannot come from a checked format; it is treated as 48000 Hz rather
  // than divided by.
  interp_.emplace(format.SampleRate > 0 ? kTxRateHz / format.SampleRate : 1);
  // Both decoders go before one is made, so at most the one for the new codec exists.
  opus_.reset();
  flac_.reset();
  pcm_.clear();
  if (format.Codec == Codec::Opus) {
    if (auto d = dsp::opus::CreateDecoder(static_cast<int>(format.SampleRate),
                                          static_cast<int>(channels()))) {
      opus_.emplace(std::move(*d));
      pcm_.resize(
          static_cast<size_t>(channels() * std::max<int64_t>(format.FrameSamples(), 0) * 6));
    }
  } else if (format.Codec == Codec::Flac) {
    flac_ = newFlacDecoder();
  }
  // Comes last because Clear resets the interpolator made above. The threshold and the statistics
  // carry over to the new format.
  Clear();
}

void txFrames::SetThresholdMS(int64_t ms) {
  threshold_ = static_cast<size_t>(std::max<int64_t>(ms, 0) * kTxRateHz / 1000);
  ready_ = false;
}

void txFrames::Clear() {
  buffer_.clear();
  head_ = 0;
  ready_ = false;
  started_ = false;
  interp_->Reset();
}

common::Status txFrames::Write(uint32_t counter, std::span<const uint8_t> payload) {
  if (payload.empty()) return common::Fail(ErrEmptyFrame);
  if (started_) {
    const int64_t frameMs = std::max<int64_t>(format_.FrameDuration().count(), 1);
    const int64_t maxGap = 1000 / frameMs;
    // The unsigned difference read as signed keeps the order right across the 32-bit wrap: counter
    // 1 with 0xFFFFFFFF expected gives 2, not a huge step back.
    const int64_t n = static_cast<int32_t>(counter - expected_);
    if (n < -maxGap || n > maxGap) {
      // A jump of over a second either way counts as a new numbering: nothing is filled, and
      // expected_ follows this frame once it decodes. With 10 ms frames the limit is 100.
      ++breaks_;
    } else if (n < 0) {
      return common::Fail(common::WrapWith(
          common::Sprintf("frame %d is older than expected %d", counter, expected_), ErrOldFrame));
    } else if (n > 0) {
      decoded_.assign(static_cast<size_t>(std::max<int64_t>(format_.FrameSamples(), 0)), C{});
      for (int64_t i = 0; i < n; ++i) push(decoded_);
      lost_ += static_cast<uint64_t>(n);
    }
  }
  // Failing here leaves started_ and expected_ as they were, so the next frame is measured against
  // the same expected counter.
  if (auto st = decode(payload); !st) return st;
  started_ = true;
  expected_ = counter + 1;
  push(decoded_);
  return common::Ok();
}

common::Status txFrames::decode(std::span<const uint8_t> payload) {
  decoded_.clear();
  const auto c = static_cast<size_t>(channels());
  switch (format_.Codec) {
    case Codec::Opus: {
      if (!opus_) return common::Fail(ErrNoOpusDecoder);
      auto n = opus_->DecodeFloat(payload, payload.size(), pcm_);
      if (!n) return common::Fail(common::Errorf("opus frame: %w", n.error()));
      for (size_t i = 0; i < static_cast<size_t>(*n); ++i) {
        // With c = 1 both indexes are i, so mono lands in both parts; with c = 2 they are 2i and
        // 2i + 1.
        decoded_.emplace_back(pcm_[c * i], pcm_[c * i + c - 1]);
      }
      return common::Ok();
    }
    case Codec::Flac: {
      if (!flac_) return common::Fail(common::Error("no flac decoder"));
      auto frame = flac_->Decode(payload);
      if (!frame) return common::Fail(common::Errorf("flac frame: %w", frame.error()));
      // pair steps through the samples by channels(), so a frame with another count would be split
      // wrongly, and another rate would not match the interpolator's factor.
      if (frame->sampleRate != format_.SampleRate || frame->channels != channels()) {
        return common::Fail(common::WrapWith(
            common::Sprintf("flac frame %d Hz %d channels, want %d Hz %d", frame->sampleRate,
                            frame->channels, format_.SampleRate, channels()),
            ErrFlacFrameFormat));
      }
      pair(frame->samples);
      return common::Ok();
    }
    case Codec::Pcm: {
      if (payload.size() % (2 * c) != 0) {
        return common::Fail(common::WrapWith(
            common::Sprintf("pcm frame of %d bytes for %d channels", payload.size(), c),
            ErrPcmFrameSize));
      }
      std::vector<int16_t>& s = pcm16_;
      s.resize(payload.size() / 2);
      common::LittleEndianReader samples(payload);
      for (int16_t& sample : s) sample = samples.I16();
      pair(s);
      return common::Ok();
    }
  }
  return common::Ok();  // a codec without a name decodes to nothing
}

void txFrames::pair(std::span<const int16_t> s) {
  const auto c = static_cast<size_t>(channels());
  const size_t n = s.size() / c;
  decoded_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    decoded_[i] = C(s[c * i] / 32767.0, s[c * i + c - 1] / 32767.0);
  }
}

void txFrames::push(std::span<const C> samples) {
  raised_.resize(samples.size() * static_cast<size_t>(interp_->Factor()));
  const size_t n = interp_->Process(samples, raised_);
  buffer_.insert(buffer_.end(), raised_.begin(), raised_.begin() + static_cast<ptrdiff_t>(n));
  // With a 150 ms threshold the bound is 7200 + 96000 = 103200 samples. Moving head_ forward drops
  // the oldest ones without copying.
  const size_t bound = std::max(threshold_, kTxBlockSamples) + kTxMaxExtraSamples;
  if (Buffered() > bound) {
    const size_t excess = Buffered() - bound;
    head_ += excess;
    dropped_ += excess;
  }
  // Cut the consumed front once it is at least half the storage, so each sample moves at most
  // once more on average.
  if (head_ > 0 && head_ >= buffer_.size() / 2) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(head_));
    head_ = 0;
  }
}

TxBlock txFrames::Read() {
  TxBlock out{};
  if (!ready_ && Buffered() >= std::max(threshold_, kTxBlockSamples)) ready_ = true;
  if (!ready_) return out;
  // ready_ stays set on an underrun, so reading resumes as soon as one block is there; the short
  // remainder is kept for it.
  if (Buffered() < kTxBlockSamples) {
    ++underruns_;
    return out;
  }
  std::copy_n(buffer_.begin() + static_cast<ptrdiff_t>(head_), kTxBlockSamples, out.begin());
  head_ += kTxBlockSamples;
  if (head_ == buffer_.size()) {
    buffer_.clear();
    head_ = 0;
  }
  return out;
}

}  // namespace vesk::device::streams::transmit
