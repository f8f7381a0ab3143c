#include "vesk/internal/device/extractors/ftdi.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "common/little_endian.hpp"
#include "vesk/internal/device/commands/functions.hpp"
#include "vesk/internal/dsp/buffers/grow.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::device::extractors {
namespace {

// After a marker at p the next one is looked for from p + 500, a little before the 512 bytes
// of a whole block, so that a block a few bytes short still ends at the next marker.
constexpr size_t kSearchStep = 500;
constexpr uint8_t kLastRateCode24 = 4;  // 768000 Hz

}  // namespace

Ftdi::Ftdi(std::shared_ptr<dsp::GainControl> gain,
           std::shared_ptr<dsp::filters::FilterParts> filters,
           std::shared_ptr<AutoPreamp> autoPreamp)
    : gain_(std::move(gain)),
      curVector_(kFtdiCapacity),
      curFloat_(kFtdiCapacity),
      autoPreamp_(std::move(autoPreamp)),
      filters_(std::move(filters)) {
  // A 8192-byte transfer holds 16 blocks; more only in an oversized read.
  starts_.reserve(32);
}

std::shared_ptr<Ftdi> NewFtdi(std::shared_ptr<dsp::GainControl> gain,
                              std::shared_ptr<dsp::filters::FilterParts> filters,
                              std::shared_ptr<AutoPreamp> autoPreamp) {
  return std::make_shared<Ftdi>(std::move(gain), std::move(filters), std::move(autoPreamp));
}

template <typename T>
void Ftdi::readBlock(std::span<const uint8_t> block, double factor, bool mode16bit,
                     std::vector<std::complex<T>>& into) {
  const bool whole = block.size() >= kFtdiBlockSize;
  const size_t pairBytes = mode16bit ? 4 : 6;
  // A block one byte short loses its last pair only.
  const size_t pairs = (kFtdiBlockSize - kFtdiSamplesOffset) / pairBytes - (whole ? 0 : 1);
  std::copy_n(block.begin(), std::min(block.size(), frame_.size()), frame_.begin());
  const uint8_t* p = block.data() + kFtdiSamplesOffset;
  for (size_t k = 0; k < pairs; ++k, p += pairBytes) {
    if (curIndex_ >= kFtdiCapacity) {
      if (mode16bit) {
        logs::Infof("Extract: curIndex out of range (16b) cnt=%d", curIndex_);
      } else {
        logs::Infof("Extract: curIndex out of range (24b) cnt=%d", curIndex_);
      }
      return;
    }
    const double re = mode16bit ? Widen16(p) : Widen24(p);
    const double im = mode16bit ? Widen16(p + 2) : Widen24(p + 3);
    into[curIndex_++] = {static_cast<T>(re * factor), static_cast<T>(im * factor)};
  }
}

bool Ftdi::cleaning() {
  filters_->Commands(dsp::filters::Part::Input).Apply();
  return filters_->NoiseBlanker().Enabled() || filters_->NotchFilters().Enabled();
}

void Ftdi::collectIn(bool single) {
  if (single == single_) return;
  single_ = single;
  // The samples collected so far move to the other precision: at a change of the blanker or
  // the notches only.
  for (size_t k = 0; k < curIndex_; ++k) {
    if (single) {
      curFloat_[k] = std::complex<float>(curVector_[k]);
    } else {
      curVector_[k] = std::complex<double>(curFloat_[k]);
    }
  }
}

void Ftdi::Extract(BlockQueue* audio, BlockQueue* spectrum, const udpCommands::Stream&,
                   std::span<const uint8_t> data) {
  Block block;
  appendAs(block, data);
  const detail::Refused refused = detail::Offer(std::move(block), audio, spectrum);
  if (refused.audio) logs::Errorf("Ftdi: audioInput channel is full");
  if (refused.spectrum) logs::Errorf("Ftdi: spectrumInput channel is full");
}

void Ftdi::Append(FloatBlock& out, const udpCommands::Stream&, std::span<const uint8_t> data) {
  appendAs(out, data);
}

template <typename T>
void Ftdi::appendAs(std::vector<std::complex<T>>& out, std::span<const uint8_t> data) {
  const size_t n = data.size();
  starts_.clear();
  for (size_t from = 0; from < n;) {
    const auto hit = std::search(data.begin() + static_cast<ptrdiff_t>(from), data.end(),
                                 kFtdiMarker.begin(), kFtdiMarker.end());
    if (hit == data.end()) break;
    const auto p = static_cast<size_t>(hit - data.begin());
    starts_.push_back(p);
    if (n - p <= kSearchStep) break;
    from = p + kSearchStep;
  }
  starts_.push_back(n);

  // Without the blanker and the notches, which work in double, Append's samples are
  // collected in single precision straight away, each the double product rounded as it would
  // be when appended.
  collectIn(!cleaning() && std::is_same_v<T, float>);
  const bool mode16bit = mode16bit_;
  const double scale = preamp_.Applied() * (mode16bit ? kScale16 : kScale24);
  for (size_t i = 0; i + 1 < starts_.size(); ++i) {
    const size_t size = starts_[i + 1] - starts_[i];
    if (size + 1 < kFtdiBlockSize) {
      if (mode16bit) {
        logs::Infof("Extract: failed to read block (16-bit), size=%d", size);
      } else {
        logs::Infof("Extract: failed to read block (24-bit), size=%d", size);
      }
      continue;
    }
    const std::span block = data.subspan(starts_[i], size);
    if (single_) {
      readBlock(block, gain_->RxGain() * scale, mode16bit, curFloat_);
    } else {
      readBlock(block, gain_->RxGain() * scale, mode16bit, curVector_);
    }
  }

  if (curIndex_ >= kFtdiMinBlock) {
    const size_t collected = std::exchange(curIndex_, 0);
    if (single_) {
      dsp::buffers::Append(out, std::span(curFloat_).first(collected));
    } else {
      const std::span block(curVector_.data(), collected);
      filters_->NotchFilters().Process(block);
      filters_->NoiseBlanker().Process(block);
      out.insert(out.end(), block.begin(), block.end());
    }
  }
  if (autoPreamp_ != nullptr)
    autoPreamp_->SetAdcValue(common::LoadLittleEndian<uint16_t>(frame_, 6));
}

void Ftdi::SetPreampCoeff(double db) {
  preamp_.Set("Ftdi:SetPreampCoeff", db, filters_->Commands(dsp::filters::Part::Input));
}

void Ftdi::SetSampleRate(double rateHz) {
  const bool mode16bit = commands::SampleRateToId(rateHz) > kLastRateCode24;
  filters_->Commands(dsp::filters::Part::Input)
      .Post(dsp::filters::kExtractorSettings, [this, mode16bit] { mode16bit_ = mode16bit; });
}

}  // namespace vesk::device::extractors
