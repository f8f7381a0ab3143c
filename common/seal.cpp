/*
 * Seals texts with AES-GCM and keeps the key for it in a file of hexadecimal digits. A sealed text
 * is the base64 form of nonce, ciphertext and tag in that order; EncryptAES builds it in one
 * buffer and DecryptAES cuts it apart by the same sizes, returning the text only after the tag has
 * been checked. CreateKeyFile writes the format and permissions that ReadKeyFile insists on, so a
 * change to one must be made in the other.
 */
#include "common/seal.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>

#include "common/base64.hpp"
#include "common/file.hpp"
#include "common/format.hpp"

namespace common {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The key's length in bytes alone picks the AES variant; nullptr for any other length, which both
// callers turn into KeySizeError before they use the key.
const EVP_CIPHER* CipherFor(size_t keySize) {
  switch (keySize) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return nullptr;
  }
}

// The cipher library counts bytes in int.
constexpr size_t kMaxCipherBytes = std::numeric_limits<int>::max();

Error KeySizeError(size_t size) {
  return Error(Sprintf("invalid AES key size: %d bytes (must be 16, 24, or 32)", size));
}

// The library's own reason for a failed call, drained from its thread-local queue.
Error CipherError(std::string_view call) {
  // Takes the oldest queued error and drops the rest, so that a later failure does not report a
  // stale reason.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(Sprintf("cipher: %s failed", call));
  char reason[256];
  ERR_error_string_n(code, reason, sizeof reason);
  return Error(Sprintf("cipher: %s failed: %s", call, reason));
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

Error FileError(const std::string& path, std::string_view what) {
  return Error(Sprintf("key file %q: %s", path, what));
}

// The value of one hexadecimal digit in either case, such as 11 for 'b' or 'B', and -1 for any
// other character.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::string> EncryptAES(std::string_view text, std::span<const uint8_t> key) {
  const EVP_CIPHER* cipher = CipherFor(key.size());
  if (cipher == nullptr) return Fail(KeySizeError(key.size()));
  if (text.size() > kMaxCipherBytes) {
    return Fail(Sprintf("text too long to seal: %d bytes", text.size()));
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return Fail(CipherError("EVP_CIPHER_CTX_new"));

  // One buffer for the whole record. GCM ciphertext is as long as its text, so the tag starts at
  // kSealNonceSize + text.size().
  std::string sealed(kSealNonceSize + text.size() + kSealTagSize, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(sealed.data());
  // A fresh nonce for each call: GCM loses its protection when a nonce repeats under one key. It
  // also makes equal texts seal differently. No call sets a nonce length, so kSealNonceSize must
  // be GCM's default of 12 bytes.
  if (RAND_bytes(nonce, kSealNonceSize) != 1) return Fail(CipherError("RAND_bytes"));
  if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nonce) != 1) {
    return Fail(CipherError("EVP_EncryptInit_ex"));
  }
  int n = 0;
  unsigned char* body = nonce + kSealNonceSize;
  // An empty text skips the update and leaves n at 0; the result is then just nonce and tag, which
  // still authenticates.
  if (!text.empty() &&
      EVP_EncryptUpdate(ctx.get(), body, &n, Bytes(text), static_cast<int>(text.size())) != 1) {
    return Fail(CipherError("EVP_EncryptUpdate"));
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), body + n, &tail) != 1) {
    return Fail(CipherError("EVP_EncryptFinal_ex"));
  }
  // The tag exists only after the final step. That step adds no bytes in GCM, so the tag goes
  // directly behind the text.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kSealTagSize, body + text.size()) != 1) {
    return Fail(CipherError("EVP_CTRL_GCM_GET_TAG"));
  }
  return Base64Encode(sealed);
}

Result<std::string> DecryptAES(std::string_view text, std::span<const uint8_t> key) {
  const EVP_CIPHER* cipher = CipherFor(key.size());
  if (cipher == nullptr) return Fail(KeySizeError(key.size()));
  Result<std::string> sealed = Base64Decode(text);
  if (!sealed) return Fail(Errorf("base64 decode failed: %w", sealed.error()));

  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return Fail(CipherError("EVP_CIPHER_CTX_new"));
  // Too short for a nonce is an error of its own; a nonce without room for a full tag counts as
  // failed authentication. Together the two checks keep the subtraction for body below from
  // wrapping around.
  if (sealed->size() < kSealNonceSize) return Fail(ErrCiphertextTooShort);
  if (sealed->size() < kSealNonceSize + kSealTagSize) {
    return Fail(Errorf("decryption failed: %w", ErrMessageAuthentication));
  }

  std::string_view all(*sealed);
  std::string_view nonce = all.substr(0, kSealNonceSize);
  std::string_view body = all.substr(kSealNonceSize, all.size() - kSealNonceSize - kSealTagSize);
  // A copy, because the control call that sets the tag takes a pointer to non-const data.
  std::string tag(all.substr(all.size() - kSealTagSize));
  if (body.size() > kMaxCipherBytes) {
    return Fail(Sprintf("sealed text too long: %d bytes", body.size()));
  }

  if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), Bytes(nonce)) != 1) {
    return Fail(CipherError("EVP_DecryptInit_ex"));
  }
  std::string plain(body.size(), '\0');
  int n = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  if (!body.empty() &&
      EVP_DecryptUpdate(ctx.get(), out, &n, Bytes(body), static_cast<int>(body.size())) != 1) {
    return Fail(CipherError("EVP_DecryptUpdate"));
  }
  // The expected tag must be set before the final step, which compares it. Until that succeeds,
  // plain holds unverified bytes.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kSealTagSize, tag.data()) != 1) {
    return Fail(CipherError("EVP_CTRL_GCM_SET_TAG"));
  }
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), out + n, &tail) != 1) {
    ERR_clear_error();
    // Nothing of an unauthenticated text leaves this function.
    OPENSSL_cleanse(plain.data(), plain.size());
    // A wrong key and a changed nonce, body or tag all end here with the same error.
    return Fail(Errorf("decryption failed: %w", ErrMessageAuthentication));
  }
  return plain;
}

Result<std::string> KeyFilePath() {
  // A variable that is set but empty counts as unset, and the path falls back to the program's own
  // folder.
  if (const char* env = std::getenv(std::string(kKeyFileEnv).c_str()); env && *env) {
    return std::string(env);
  }
  auto dir = ExecutableDir();
  if (!dir) {
    return Fail(Sprintf("key file: cannot find the program's folder: %s", dir.error().Message()));
  }
  return (std::filesystem::path(*dir) / kKeyFileName).string();
}

Result<std::vector<uint8_t>> ReadKeyFile(const std::string& path) {
  struct stat st {};
  Result<Fd> fd = OpenRegularFile(path, st, FollowLinks::kNo);
  if (!fd) return Fail(FileError(path, fd.error().Message()));
  // Another user's file, even one only they can read, could be their key, not ours.
  if (st.st_uid != ::geteuid()) {
    return Fail(FileError(
        path, Sprintf("owned by user %d, not by this program's user %d", st.st_uid, ::geteuid())));
  }
  // Any group or other permission bit refuses the file: 0640 & 077 leaves 040, while 0600 and 0400
  // leave 0.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Fail(FileError(path, Sprintf("mode %s lets others access it (want 0600)", mode)));
  }
  // One more byte than the longest valid content, so an oversized file is recognised.
  char buf[2 * kStartKeySize + 3];
  Result<size_t> got = ReadFull(fd->Get(), buf);
  fd->Reset();
  if (!got) return Fail(FileError(path, got.error().Message()));

  std::string_view content(buf, *got);
  // Removes at most one line ending. The two-byte form is tested first, since removing only the
  // newline would leave a carriage return that fails the length check.
  if (content.ends_with("\r\n")) {
    content.remove_suffix(2);
  } else if (content.ends_with('\n')) {
    content.remove_suffix(1);
  }
  std::vector<uint8_t> key;
  // The exact length is checked before any digit is read; it is even, so content[i + 1] stays in
  // range.
  bool ok = content.size() == 2 * kStartKeySize;
  for (size_t i = 0; ok && i < content.size(); i += 2) {
    int hi = HexValue(content[i]);
    int lo = HexValue(content[i + 1]);
    ok = hi >= 0 && lo >= 0;
    // The first digit is the high half: "a3" gives 10 << 4 | 3 = 163.
    if (ok) key.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  // content points into buf, so it must not be used after this.
  OPENSSL_cleanse(buf, sizeof buf);
  if (!ok) {
    OPENSSL_cleanse(key.data(), key.size());
    return Fail(FileError(path, Sprintf("want %d hexadecimal digits", 2 * kStartKeySize)));
  }
  return key;
}

Status CreateKeyFile(const std::string& path) {
  unsigned char key[kStartKeySize];
  if (RAND_bytes(key, sizeof key) != 1) return Fail(CipherError("RAND_bytes"));
  static constexpr char kHex[] = "0123456789abcdef";
  char text[2 * kStartKeySize + 1];
  for (size_t i = 0; i < kStartKeySize; ++i) {
    // High half first, as ReadKeyFile expects: 0xa3 becomes "a3". The text has no terminating
    // zero, so its size is passed along with it.
    text[2 * i] = kHex[key[i] >> 4];
    text[2 * i + 1] = kHex[key[i] & 15];
  }
  text[2 * kStartKeySize] = '\n';
  OPENSSL_cleanse(key, sizeof key);

  // O_EXCL makes an existing file an error, so a key already in use is not overwritten. Mode 0600
  // applies from creation and passes the permission check in ReadKeyFile.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.Valid()) {
    OPENSSL_cleanse(text, sizeof text);
    return Fail(FileError(path, std::strerror(errno)));
  }
  Status st = WriteAll(fd.Get(), std::string_view(text, sizeof text));
  OPENSSL_cleanse(text, sizeof text);
  // Success is reported only after the data is synced and the file closed; st keeps the first
  // failure, and a close error counts only when nothing failed before it.
  if (st && ::fsync(fd.Get()) != 0) st = Fail(SystemError(errno));
  if (Status closed = fd.Close(); st && !closed) st = closed;
  if (!st) {
    ::unlink(path.c_str());
    // The incomplete file has been removed by now; left in place, it would make the next attempt
    // fail on O_EXCL.
    return Fail(FileError(path, st.error().Message()));
  }
  return Ok();
}

}  // namespace common
