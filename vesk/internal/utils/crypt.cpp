/*
 * Opens sealed start-file text by passing it and the key unchanged to common::DecryptAES.
 */
#include "vesk/internal/utils/crypt.hpp"

#include "common/seal.hpp"

namespace vesk::utils {

common::Result<std::string> DecryptAES(std::string_view text, std::span<const uint8_t> key) {
  return common::DecryptAES(text, key);
}

}  // namespace vesk::utils
