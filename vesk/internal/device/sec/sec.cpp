/*
 * Implements the cryptographic steps of the secure channel on top of OpenSSL. The parsers take
 * identity, nonce and confirm value out of the radio's answers, Derive turns these inputs and the
 * product key into one key per direction, and Seal and Unseal use such a key for single blocks.
 * Input that is too short or does not verify comes back as an error or an empty optional, whereas
 * a failing cipher or hash call ends the program through CryptoFailure. No counter is stored here:
 * the caller supplies it to Seal and judges the one that Unseal returns.
 */
#include "vesk/internal/device/sec/sec.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

#include "common/format.hpp"
#include "common/little_endian.hpp"

namespace vesk::device::sec {

namespace {

[[noreturn]] void CryptoFailure(const char* what) {
  // Only a broken library installation gets here: the sizes are fixed and valid.
  common::Fatal(common::Sprintf("secure channel: %s failed", what));
}

// The static is initialised once even when several threads call first, and the handle is kept
// until the program ends.
EVP_MAC* Blake2bMac() {
  // Fetched once and shared: an EVP_MAC is immutable and reference-counted.
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "BLAKE2BMAC", nullptr);
    if (m == nullptr) CryptoFailure("fetch BLAKE2BMAC");
    return m;
  }();
  return mac;
}

// Keyed BLAKE2b with digest length out.size() as the hash's own parameter, so a 16-byte digest
// is a different hash from the first 16 bytes of a 64-byte one.
void KeyedBlake2b(std::span<const uint8_t> key, std::span<const std::span<const uint8_t>> parts,
                  std::span<uint8_t> out) {
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(Blake2bMac()),
                                                                &EVP_MAC_CTX_free);
  if (!ctx) CryptoFailure("BLAKE2b context");
  // The parameter array holds a pointer to size, not its value, so size must live until
  // EVP_MAC_init has read it.
  size_t size = out.size();
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) CryptoFailure("BLAKE2b init");
  // The parts are hashed as one run of bytes with no separators, so they need fixed sizes to stay
  // unambiguous.
  for (std::span<const uint8_t> p : parts) {
    if (EVP_MAC_update(ctx.get(), p.data(), p.size()) != 1) CryptoFailure("BLAKE2b update");
  }
  size_t written = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &written, out.size()) != 1 || written != out.size()) {
    CryptoFailure("BLAKE2b final");
  }
}

// Direction in bytes 0 to 3, counter in 4 to 7, zeros in 8 to 11: direction 1 with counter 5 gives
// 01 00 00 00 05 00 00 00 00 00 00 00. A pair of direction and counter must not be used twice
// under one key, since ChaCha20-Poly1305 breaks down when a nonce repeats.
std::array<uint8_t, 12> NonceOf(uint32_t direction, uint32_t counter) {
  std::array<uint8_t, 12> n{};
  common::StoreLittleEndian(n, 0, direction);
  common::StoreLittleEndian(n, 4, counter);
  return n;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

// Every product other than 0xFF12 gets 0x02, including one that has no key.
uint16_t CodeFor(uint16_t product) { return product == 0xFF12 ? 0x12 : 0x02; }

Keys Derive(const Key& productKey, const Identity& id, const Nonce& host, const Nonce& device,
            const Labels& labels) {
  std::array<uint8_t, 6> ps{};
  // Product 0xFF01 with serial 0x12345678 becomes 01 FF 78 56 34 12.
  common::LittleEndianWriter(ps).U16(id.Product).U32(id.Serial);
  // The order is part of the derivation: 12 + 6 + 6 + 16 + 16 + 16 = 72 bytes. Both ends must hash
  // the same sequence, or their keys differ.
  const std::span<const uint8_t> parts[] = {labels.DeriveLabel, ps,   id.MAC,
                                            id.ChipUID,         host, device};
  std::array<uint8_t, 64> digest{};
  KeyedBlake2b(productKey, parts, digest);
  Keys k;
  std::memcpy(k.H2D.data(), digest.data(), kKeySize);
  std::memcpy(k.D2H.data(), digest.data() + kKeySize, kKeySize);
  Wipe(digest);
  const std::span<const uint8_t> confirmParts[] = {labels.ConfirmLabel};
  // The confirm value is keyed with D2H, so it can only be computed after the digest has been
  // split.
  KeyedBlake2b(k.D2H, confirmParts, k.Confirm);
  return k;
}

std::vector<uint8_t> Seal(uint32_t direction, uint32_t counter, std::span<const uint8_t> plain,
                          const Key& key) {
  // Ten bytes of plaintext make 4 + 10 + 16 = 30 bytes.
  std::vector<uint8_t> out(kCounterSize + plain.size() + kTagSize);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(counter >> (8 * i));
  const auto nonce = NonceOf(direction, counter);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int n = 0;
  // The final call overwrites n, so the tag's place is computed from plain.size() instead. The
  // counter is not passed as associated data, but it is part of the nonce, so changing it makes
  // the tag fail.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) !=
          1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + kCounterSize, &n, plain.data(),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kCounterSize + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize,
                          out.data() + kCounterSize + plain.size()) != 1) {
    CryptoFailure("ChaCha20-Poly1305 seal");
  }
  return out;
}

std::optional<Unsealed> Unseal(uint32_t direction, std::span<const uint8_t> sealed,
                               const Key& key) {
  // Keeps textSize from wrapping below zero. Exactly 20 bytes are a valid block with empty
  // plaintext.
  if (sealed.size() < kCounterSize + kTagSize) return std::nullopt;
  Unsealed u;
  // This value comes from the sender and proves nothing until the tag has verified. Replays are
  // not detected here, as no earlier counter is known.
  u.Counter = common::LoadLittleEndian<uint32_t>(sealed, 0);
  const size_t textSize = sealed.size() - kCounterSize - kTagSize;
  u.Plain.resize(textSize);
  const auto nonce = NonceOf(direction, u.Counter);
  std::array<uint8_t, kTagSize> tag{};
  std::memcpy(tag.data(), sealed.data() + kCounterSize + textSize, kTagSize);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int n = 0;
  // These calls do not judge the tag, so a failure here is the library's; a wrong tag shows only
  // in the final call below.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) !=
          1 ||
      EVP_DecryptUpdate(ctx.get(), u.Plain.data(), &n, sealed.data() + kCounterSize,
                        static_cast<int>(textSize)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) != 1) {
    CryptoFailure("ChaCha20-Poly1305 open");
  }
  if (EVP_DecryptFinal_ex(ctx.get(), u.Plain.data() + n, &n) != 1) {
    // The plaintext of a forged block must not outlive the check.
    Wipe(u.Plain);
    return std::nullopt;
  }
  return u;
}

// Reads bytes 2-3 as the handshake bits, 4-19 as the chip id, 20-25 as the MAC and 26-29 as the
// serial, numbers little-endian. Bytes 0-1 are not examined, and bytes beyond the 30th are
// ignored.
common::Result<Info> ParseInfo(std::span<const uint8_t> payload) {
  if (payload.size() < kInfoSize) {
    return common::Fail(
        common::Sprintf("secure info of %d bytes, want %d", payload.size(), kInfoSize));
  }
  Info info;
  info.Handshakes = common::LoadLittleEndian<uint16_t>(payload, 2);
  std::memcpy(info.ChipUID.data(), payload.data() + 4, 16);
  std::memcpy(info.MAC.data(), payload.data() + 20, 6);
  info.Serial = common::LoadLittleEndian<uint32_t>(payload, 26);
  return info;
}

// Bytes 0-1 must be zero, 2-3 are not examined, 4-19 are the nonce and 20-35 the confirm value.
// The confirm value is only extracted; comparing it is left to the caller.
common::Result<OpenReply> ParseOpenReply(std::span<const uint8_t> payload) {
  if (payload.size() < kOpenReplySize) {
    return common::Fail(
        common::Sprintf("secure open reply of %d bytes, want %d", payload.size(), kOpenReplySize));
  }
  if (common::LoadLittleEndian<uint16_t>(payload) != 0) {
    return common::Fail("secure open reply for an unknown handshake");
  }
  OpenReply r;
  std::memcpy(r.DeviceNonce.data(), payload.data() + 4, kNonceSize);
  std::memcpy(r.DeviceConfirm.data(), payload.data() + 20, kConfirmSize);
  return r;
}

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // Unequal lengths do return at once; only the comparison of the contents takes a time
  // independent of the data.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void Wipe(std::span<uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

common::Status RandomBytes(std::span<uint8_t> out) {
  // RAND_bytes reports success only with 1. On failure the contents of out must not be used.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return common::Fail("random source failed");
  }
  return common::Ok();
}

}  // namespace vesk::device::sec
