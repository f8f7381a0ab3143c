#pragma once
// vesk's side of the start-file seal: opening what the service sealed with the shared key.
// Thread-safe: a pure function.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vesk::utils {

// Opens a sealed start file (padded standard Base64 of nonce | ciphertext | tag, CR and LF
// skipped). Errors: "invalid AES key size: %d bytes (must be 16, 24, or 32)",
// "base64 decode failed: %w", the cipher library's own failure, "ciphertext too short",
// "decryption failed: %w" (see common/seal.hpp for the named errors).
common::Result<std::string> DecryptAES(std::string_view text, std::span<const uint8_t> key);

}  // namespace vesk::utils
