#include "vesk/internal/device/extractors/extractor.hpp"

#include <cmath>

#include "vesk/internal/utils/math.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::device::extractors::detail {

void PostPreamp(common::Inbox& input, const char* op, double db, double& factor) {
  // A finite dB value can still overflow the factor (above about 6165 dB).
  const double wanted = utils::FromDB(db);
  if (std::isfinite(wanted)) {
    input.Post(kPreampSetting, [&factor, wanted] { factor = wanted; });
    return;
  }
  input.Post(kRefusedPreampSetting, [&factor, op, db] {
    logs::Errorf("%s:preamp %v dB is not finite, keeping factor %v", op, db, factor);
  });
}

Refused Offer(Block block, BlockQueue* audio, BlockQueue* spectrum) {
  Refused refused;
  if (block.empty()) return refused;
  if (audio != nullptr)
    refused.audio = !audio->TrySend(spectrum != nullptr ? block : std::move(block));
  if (spectrum != nullptr) refused.spectrum = !spectrum->TrySend(std::move(block));
  return refused;
}

}  // namespace vesk::device::extractors::detail
