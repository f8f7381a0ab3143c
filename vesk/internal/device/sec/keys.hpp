#pragma once
// The radios' pre-shared product keys and the two derivation labels, read from a secrets file
// so that no key or label is a literal of the program. The key of a product is held as two
// 32-byte halves; ProductKey combines them with exclusive or.
//
// The secrets file is "device.secrets" beside the executables, or the file that the
// environment variable VESK_DEVICE_SECRETS names (tests and hand runs). It must be a regular
// file that only its owner may access (mode 0600 or stricter). Text lines, '#' starts a
// comment, blank lines are ignored, every other line is "name = hexadecimal digits":
//   product-ff01-a = <64 hex digits>     first half of the key of product 0xFF01
//   product-ff01-b = <64 hex digits>     second half (likewise ff12, ff22, ff32)
//   derive-label   = <24 hex digits>     the 12-byte key-derivation label
//   confirm-label  = <34 hex digits>     the 17-byte confirm label
// Errors name the file and the line, never a value.
// Thread-safety: pure functions; every call reads the file anew.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "vesk/internal/device/sec/sec.hpp"

namespace vesk::device::sec {

inline constexpr std::string_view kSecretsFileName = "device.secrets";
inline constexpr std::string_view kSecretsFileEnv = "VESK_DEVICE_SECRETS";

// A keyed product whose key (or the labels) the secrets file does not supply.
inline const common::Error ErrKeyMissing{"product key is not configured"};

struct Secrets {
  Secrets() = default;
  ~Secrets();
  Secrets(const Secrets&) = default;
  Secrets& operator=(const Secrets&) = default;

  std::map<uint16_t, std::pair<Key, Key>> Halves;
  std::optional<sec::Labels> KeyLabels;
};

// True for the four products that use the secure channel.
bool HasKey(uint16_t product);

// $VESK_DEVICE_SECRETS when set and not empty, else device.secrets beside the executable.
common::Result<std::string> SecretsPath();
common::Result<Secrets> ReadSecrets(const std::string& path);

// None for a product without a key. For a keyed product the key from the secrets file, or an
// error wrapping ErrKeyMissing when the file, the key's halves or the labels are missing.
common::Result<std::optional<Key>> ProductKey(uint16_t product);
common::Result<std::optional<Key>> ProductKey(uint16_t product, const Secrets& s);
// The labels of the secrets file; an error wrapping ErrKeyMissing without them.
common::Result<Labels> DerivationLabels();

}  // namespace vesk::device::sec
