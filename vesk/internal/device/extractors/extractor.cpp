/*
 * Holds what the sample extractors share: converting a preamp gain from dB to a linear factor,
 * passing it to the extracting task as a posted command, and offering a finished block to up to
 * two queues without waiting.
 */
#include "vesk/internal/device/extractors/extractor.hpp"

#include <cmath>

#include "vesk/internal/dsp/filters/filters.hpp"
#include "vesk/internal/utils/math.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::device::extractors::detail {

namespace {
// Beside the USB extractor's sample width (kExtractorSettings itself).
constexpr common::Inbox::Setting kPreampSetting = dsp::filters::kExtractorSettings + 1;
}  // namespace

std::optional<double> PreampFactor(const char* op, double db, double keptFactor) {
  // A finite dB value can still overflow the factor (above about 6165 dB).
  const double factor = utils::FromDB(db);
  if (!std::isfinite(factor)) {
    logs::Errorf("%s:preamp %v dB is not finite, keeping factor %v", op, db, keptFactor);
    return std::nullopt;
  }
  return factor;
}

void Preamp::Set(const char* op, double db, common::Inbox& inputCommands) {
  const std::optional<double> factor = PreampFactor(op, db, set_);
  if (!factor) return;
  set_ = *factor;
  // The factor travels by value, so a later Set cannot alter a command still queued; this object
  // must outlive that command.
  inputCommands.Post(kPreampSetting, [this, f = *factor] { applied_ = f; });
}

Refused Offer(Block block, BlockQueue* audio, BlockQueue* spectrum) {
  Refused refused;
  if (block.empty()) return refused;
  // Moving the block here with both queues present would leave spectrum an empty one.
  if (audio != nullptr)
    refused.audio = !audio->TrySend(spectrum != nullptr ? block : std::move(block));
  if (spectrum != nullptr) refused.spectrum = !spectrum->TrySend(std::move(block));
  return refused;
}

}  // namespace vesk::device::extractors::detail
