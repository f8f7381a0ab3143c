/*
 * Turns filter settings into designed frequency bands and hands them to the tasks that filter. The
 * setters keep the band edges, offsets, mode and rate on the calling side and design new bands
 * there. The result is posted to the inbox of the part concerned, and the filters, noise blanker
 * and notches change when that command runs. A new edge, mode or offset redesigns both channels,
 * since they share one rate and one offset. Posted commands hold raw pointers into the
 * DefaultFilters object, so it must stay in place while any are pending.
 */
#include "vesk/internal/dsp/filters/filters.hpp"

#include <cmath>
#include <functional>
#include <utility>

#include "vesk/pkg/logs/logger.hpp"

namespace vesk::dsp::filters {
namespace {

constexpr auto kWindow = alghorithms::WindowType::BlackmanNuttall;
constexpr int64_t kBlock = 200;
constexpr int64_t kWideTaps = 750;
constexpr int64_t kNarrowTaps = 4095;
constexpr int64_t kWfmTaps = 255;
// Bands narrower than this take the 4095-tap filter; a width of exactly 1000 Hz stays on the
// 750-tap one.
constexpr double kNarrowBelowHz = 1000;

// Rates are divisors here, so zero is refused along with negative, infinite and NaN values.
bool usable(double hz) { return std::isfinite(hz) && hz > 0; }

// The wide-FM rate A of a device rate R: R halved until at most 384 kHz.
double wfmRate(double rateHz) {
  while (rateHz > 384000) rateHz /= 2;
  return rateHz;
}

// The wide-FM filter's block: round(R / A) chunks.
int64_t wfmBlock(double rateHz) {
  // The ratio is a power of two: 1536000 Hz halves twice to 384000, giving 4 chunks or 800
  // samples, while 384000 Hz and below give one chunk of 200.
  return static_cast<int64_t>(std::round(rateHz / wfmRate(rateHz))) * kBlock;
}

// The settings of a channel part's inbox.
constexpr common::Inbox::Setting kBandSetting = 1;
constexpr common::Inbox::Setting kWfmSetting = 2;
constexpr common::Inbox::Setting kWfmBandSetting = 3;
// The settings of the Input part's inbox; a notch slot's is kNotchSetting + its index.
constexpr common::Inbox::Setting kRateSetting = 1;
constexpr common::Inbox::Setting kBlankerSetting = 2;
constexpr common::Inbox::Setting kBlankerParamsSetting = 3;
constexpr common::Inbox::Setting kNotchesSetting = 4;
constexpr common::Inbox::Setting kDdsSetting = 5;
constexpr common::Inbox::Setting kBadNotchSetting = 6;
// Slot numbers are added to this base, so it must stay above the single settings: slot 3 posts as
// 19.
constexpr common::Inbox::Setting kNotchSetting = 16;

}  // namespace

// The starting band is 1 kHz narrower than A, centred on zero. At 1536000 Hz, half is 191500 and
// the cutoffs are about -0.1247 and 0.1247 cycles per sample.
std::shared_ptr<FastFIR> NewWfmFilter(double rateHz) {
  const double a = wfmRate(rateHz);
  const double half = (a - 1000) / 2;
  return std::make_shared<FastFIR>(wfmBlock(rateHz), kWfmTaps, kWindow, -half / rateHz,
                                   half / rateHz);
}

// Block, taps and window must match NewWfmFilter's, because bands from this designer are swapped
// into that filter.
FirDesigner NewWfmDesigner(double rateHz) { return {wfmBlock(rateHz), kWfmTaps, kWindow}; }

// The gate's block count rounds the 4094 remembered samples up to 21 blocks of 200, plus one for
// the block itself, giving 22.
ChannelFilters::ChannelFilters(double rateHz)
    : wfm_(NewWfmFilter(rateHz)),
      wide_(std::make_shared<FastFIR>(kBlock, kWideTaps, kWindow, -3000 / rateHz, 3000 / rateHz)),
      narrow_(
          std::make_shared<FastFIR>(kBlock, kNarrowTaps, kWindow, -3000 / rateHz, 3000 / rateHz)),
      active_(wide_),
      // The narrow filter remembers the most: its taps less one, in blocks, and the block itself.
      gate_(kPassBandStopDb, static_cast<size_t>((kNarrowTaps - 1 + kBlock - 1) / kBlock + 1)) {}

// Without a band the chosen filter keeps its present response, but the switch between wide and
// narrow still happens.
void ChannelFilters::UseBand(bool narrow, std::optional<FirBand> band) {
  const auto& chosen = narrow ? narrow_ : wide_;
  if (band) chosen->Use(std::move(*band));
  // Clearing on entry drops the tail left from the filter's last use, which would otherwise leak
  // into the output. A new band on the filter already active keeps its tail, so the signal runs on
  // without a gap.
  if (active_ != chosen) {
    chosen->Clear();
    active_ = chosen;
  }
}

DefaultFilters::DefaultFilters(double rateHz)
    : edgeRate_(rateHz),
      wideDesigner_(kBlock, kWideTaps, kWindow),
      narrowDesigner_(kBlock, kNarrowTaps, kWindow),
      wfmDesigners_{NewWfmDesigner(rateHz), NewWfmDesigner(rateHz)},
      channels_{ChannelFilters(rateHz), ChannelFilters(rateHz)},
      noiseBlanker_(48000, 80, 300, false) {}

void DefaultFilters::postInput(common::Inbox::Setting setting, std::function<void()> command) {
  Commands(Part::Input).Post(setting, std::move(command));
}

// Reaches the noise blanker and notches; the rate that scales the band edges comes from SetLow and
// SetHigh instead.
void DefaultFilters::SetSampleRate(double sampleRateHz) {
  if (!usable(sampleRateHz)) {
    logs::Errorf(
        "DefaultFilters:SetSampleRate:sample rate %v is not usable, keeping the current setup",
        sampleRateHz);
    return;
  }
  SetInputSampleRate(sampleRateHz);
}

void DefaultFilters::SetChannelRate(Part part, double rateHz) {
  const size_t ch = static_cast<size_t>(part) & 1;
  // Replaced at once, not posted, so a later SetWfmBandwidth designs for the block length of the
  // new rate.
  wfmDesigners_[ch].emplace(NewWfmDesigner(rateHz));
  // Designed here: a receive task never spends a chunk's time on it.
  Commands(part).Post(kWfmSetting, [c = &channels_[ch], wfm = NewWfmFilter(rateHz)]() mutable {
    c->UseWfm(std::move(wfm));
  });
}

void DefaultFilters::SetInputSampleRate(double sampleRateHz) {
  postInput(kRateSetting, [this, sampleRateHz] {
    noiseBlanker_.SetSampleRate(sampleRateHz);
    notchFilters_.SetSampleRate(sampleRateHz);
  });
}

// Unlike SetLow and SetHigh, the cutoffs are already fractions of the sample rate. A refused
// design posts nothing, so the filter keeps its band.
void DefaultFilters::SetWfmBandwidth(double low, double high, uint16_t channel) {
  const size_t ch = channel == 1 ? 1 : 0;
  auto band = wfmDesigners_[ch]->Design(low, high);
  if (!band) return;
  Commands(static_cast<Part>(ch))
      .Post(kWfmBandSetting, [c = &channels_[ch], band = std::move(*band)]() mutable {
        c->UseWfmBand(std::move(band));
      });
}

void DefaultFilters::SetNoiseBlanker(bool on) {
  postInput(kBlankerSetting, [this, on] { noiseBlanker_.SetEnable(on); });
}

void DefaultFilters::SetNoiseBlankerParams(double threshold, double pulseWidthUs) {
  postInput(kBlankerParamsSetting,
            [this, threshold, pulseWidthUs] { noiseBlanker_.SetParams(threshold, pulseWidthUs); });
}

void DefaultFilters::SetNotches(bool on) {
  postInput(kNotchesSetting, [this, on] { notchFilters_.SetEnable(on); });
}

void DefaultFilters::SetNotch(int64_t index, bool enabled, double freqHz, double widthHz) {
  // Each slot is a setting of its own; an index out of range is refused by the notches.
  const auto setting = index >= 0 && index < NotchFilters::kCount
                           ? kNotchSetting + static_cast<uint64_t>(index)
                           : kBadNotchSetting;
  postInput(setting, [this, index, enabled, freqHz, widthHz] {
    notchFilters_.SetParam(index, enabled, freqHz, widthHz);
  });
}

void DefaultFilters::SetNotchDDS(double freqHz) {
  postInput(kDdsSetting, [this, freqHz] { notchFilters_.SetDDS(freqHz); });
}

// All checks come before the first store, so a refused call leaves edges and rate untouched. The
// rate applies to both channels, whichever one the edge belongs to.
void DefaultFilters::setEdge(const char* op, double edgeHz, uint16_t channel, double sampleRateHz,
                             bool high) {
  if (channel > 1) {
    logs::Errorf("DefaultFilters:%s:channel %d is out of range 0-%d", op, channel, 1);
    return;
  }
  if (!std::isfinite(edgeHz)) {
    logs::Errorf("DefaultFilters:%s:edge %v must be finite", op, edgeHz);
    return;
  }
  if (!usable(sampleRateHz)) {
    logs::Errorf("DefaultFilters:%s:sample rate %v is not usable", op, sampleRateHz);
    return;
  }
  (high ? high_ : low_)[channel] = edgeHz;
  edgeRate_ = sampleRateHz;
  updateOffsets();
}

void DefaultFilters::SetLow(double edgeHz, uint16_t channel, double sampleRateHz) {
  setEdge("SetLow", edgeHz, channel, sampleRateHz, false);
}

void DefaultFilters::SetHigh(double edgeHz, uint16_t channel, double sampleRateHz) {
  setEdge("SetHigh", edgeHz, channel, sampleRateHz, true);
}

void DefaultFilters::SetCurrentModulationType(int64_t mode) {
  modulation_ = mode;
  updateOffsets();
}

void DefaultFilters::SetDigLOffset(double offsetHz) {
  if (!std::isfinite(offsetHz)) {
    logs::Errorf("DefaultFilters:SetDigLOffset:offset %v must be finite", offsetHz);
    return;
  }
  offsets_[0] = offsetHz;
  updateOffsets();
}

void DefaultFilters::SetDiguOffset(double offsetHz) {
  if (!std::isfinite(offsetHz)) {
    logs::Errorf("DefaultFilters:SetDiguOffset:offset %v must be finite", offsetHz);
    return;
  }
  offsets_[1] = offsetHz;
  updateOffsets();
}

void DefaultFilters::updateOffsets() {
  const double rate = edgeRate_;
  // setEdge stores usable rates, but the constructor's rate arrives here unchecked.
  if (!usable(rate)) {
    logs::Errorf("DefaultFilters:updateOffsets:sample rate %v is not usable, bandwidth left as is",
                 rate);
    return;
  }
  const double offset = modulation_ == kDigl ? offsets_[0] : modulation_ == kDigu ? offsets_[1] : 0;
  for (size_t ch = 0; ch < 2; ++ch) {
    // Designed here, on the filter the width chooses: a 4095-tap design with its transforms
    // would cost the audio task a chunk's time.
    const bool narrow = high_[ch] - low_[ch] < kNarrowBelowHz;
    // The offset shifts both edges and leaves the width alone. With edges 1200 and 1800, a kDigu
    // offset of 1500 and a rate of 48000, the width of 600 picks the narrow designer and the
    // cutoffs are -0.00625 and 0.00625.
    auto band = (narrow ? narrowDesigner_ : wideDesigner_)
                    .Design((low_[ch] - offset) / rate, (high_[ch] - offset) / rate);
    // Posted even when the design was refused, so the wide or narrow choice still reaches the
    // channel.
    Commands(static_cast<Part>(ch))
        .Post(kBandSetting, [c = &channels_[ch], narrow, band = std::move(band)]() mutable {
          c->UseBand(narrow, std::move(band));
        });
  }
}

}  // namespace vesk::dsp::filters
