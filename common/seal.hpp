#pragma once
// The seal of the start-arguments file that the service writes and vesk opens: AES-GCM (a 16-,
// 24- or 32-byte key; the start-file key is 32 bytes, AES-256) with the standard 12-byte nonce
// and 16-byte tag and no additional data; the sealed text is the padded standard Base64 of
// nonce | ciphertext | tag on one line.
//
// The start-file key is a setting shared by both programs: a key file named start.key beside
// the executables, or the file that the environment variable VESK_KEY_FILE names (tests and
// hand runs). The file holds exactly 64 hexadecimal digits (either case), optionally followed
// by one line end, and must be a regular file (not a link to one) of the program's own user
// that only this owner may access (mode 0600 or stricter); anything else is refused with an
// error that names the file, never its content.
// Thread-safe: pure functions (the key-file calls touch only the file they are given).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace common {

inline constexpr size_t kSealNonceSize = 12;
inline constexpr size_t kSealTagSize = 16;
inline constexpr size_t kStartKeySize = 32;

inline constexpr std::string_view kKeyFileName = "start.key";
inline constexpr std::string_view kKeyFileEnv = "VESK_KEY_FILE";

// Fewer decoded bytes than a nonce.
inline const Error ErrCiphertextTooShort{"ciphertext too short"};
// The tag did not match: another key, a changed or a cut text.
inline const Error ErrMessageAuthentication{"message authentication failed"};

// Seals text with a fresh random nonce. Fails with
// "invalid AES key size: %d bytes (must be 16, 24, or 32)" for any other key length, and with
// "text too long to seal: %d bytes" beyond 2^31-1 bytes.
Result<std::string> EncryptAES(std::string_view text, std::span<const uint8_t> key);

// Opens a sealed text. Failures, in the order they are checked:
//   "invalid AES key size: %d bytes (must be 16, 24, or 32)";
//   "base64 decode failed: %w" (wrapping ErrIllegalBase64);
//   the cipher library's own failure, unchanged;
//   "ciphertext too short" (ErrCiphertextTooShort) for fewer than 12 decoded bytes;
//   "decryption failed: %w" (wrapping ErrMessageAuthentication), also for fewer than 28 bytes;
//   "sealed text too long: %d bytes" for a ciphertext beyond 2^31-1 bytes.
Result<std::string> DecryptAES(std::string_view text, std::span<const uint8_t> key);

// The key file's path: $VESK_KEY_FILE when set and not empty, else start.key in the folder of
// the running executable.
Result<std::string> KeyFilePath();
// Reads and checks the key file (format and permissions above).
Result<std::vector<uint8_t>> ReadKeyFile(const std::string& path);
// Writes a new key file of fresh random bytes with mode 0600; fails if the file exists.
Status CreateKeyFile(const std::string& path);

}  // namespace common
