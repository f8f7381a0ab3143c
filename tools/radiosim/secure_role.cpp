/*
 * Plays the device's end of an encrypted session. OpenPayload derives one key per direction from
 * the configured key, the device's identity and both nonces; from then on Seal encrypts with the
 * device's key and counter, and Open decrypts with the host's. Both wrap the inner frame as
 * counter, ciphertext and tag inside an outer frame at address 2. Nothing here locks, so the
 * caller must serialise the calls that touch keys and counters.
 */
#include "tools/radiosim/secure_role.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

namespace tools::radiosim {

namespace {

// BLAKE2b of the concatenated input, keyed, with outLen as BLAKE2b's digest length.
Bytes Mac(std::span<const uint8_t> key, const Bytes& input, size_t outLen) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2BMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // The digest length is itself an input to BLAKE2b, so a 16-byte result is not the first 16 bytes
  // of a 64-byte one.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &outLen),
                         OSSL_PARAM_construct_end()};
  Bytes out(outLen);
  size_t n = 0;
  const bool ok = ctx != nullptr && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
                  EVP_MAC_update(ctx, input.data(), input.size()) == 1 &&
                  EVP_MAC_final(ctx, out.data(), &n, out.size()) == 1 && n == outLen;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  if (!ok) throw std::runtime_error("radiosim: BLAKE2b failed");
  return out;
}

// Direction 0 is host to device and 1 is device to host; three 4-byte words give the 12 bytes the
// cipher needs.
Bytes Nonce12(uint32_t direction, uint32_t counter) {
  Bytes n;
  Put32(n, direction);
  Put32(n, counter);
  Put32(n, 0);
  return n;
}

// ChaCha20-Poly1305: encrypt (tag appended) or decrypt (tag checked); none on a bad tag.
std::optional<Bytes> Aead(bool encrypt, std::span<const uint8_t> key, const Bytes& nonce,
                          std::span<const uint8_t> in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 16);
  int n = 0, m = 0;
  bool ok;
  if (encrypt) {
    ok = EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) == 1 &&
         EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
         EVP_EncryptFinal_ex(ctx, out.data() + n, &m) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + in.size()) == 1;
  } else {
    if (in.size() < 16) {
      EVP_CIPHER_CTX_free(ctx);
      return std::nullopt;
    }
    const size_t textLen = in.size() - 16;
    // The tag is the last 16 bytes: an input of 50 bytes holds 34 of text.
    Bytes tag(in.end() - 16, in.end());
    out.resize(textLen);
    ok = EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) == 1 &&
         EVP_DecryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(textLen)) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) == 1 &&
         EVP_DecryptFinal_ex(ctx, out.data() + n, &m) == 1;
  }
  EVP_CIPHER_CTX_free(ctx);
  // On decryption the final step checks the tag, so text that fails it is dropped with out and
  // never reaches the caller.
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

SecureRole::SecureRole(uint16_t product, SecureConfig config)
    : product_(product), config_(config) {}

// The counters stay as they are, since OpenPayload resets them together with the new keys.
void SecureRole::Forget() {
  active_ = false;
  h2d_.fill(0);
  d2h_.fill(0);
}

// 2 zero bytes, 2 of handshakes, 16 of chip id, 6 of MAC address and 4 of serial make 30.
Bytes SecureRole::InfoPayload() const {
  Bytes p = {0, 0};
  Put16(p, config_.handshakes);
  p.insert(p.end(), config_.chipUid.begin(), config_.chipUid.end());
  p.insert(p.end(), config_.mac.begin(), config_.mac.end());
  Put32(p, config_.serial);
  return p;
}

Bytes SecureRole::OpenPayload(std::span<const uint8_t> hostNonce, bool badConfirm) {
  Bytes deviceNonce(16);
  if (RAND_bytes(deviceNonce.data(), 16) != 1) throw std::runtime_error("radiosim: random");
  // The order of these fields is part of the derivation: the host must concatenate the same bytes
  // to reach the same keys.
  Bytes input(config_.deriveLabel.begin(), config_.deriveLabel.end());
  Put16(input, product_);
  Put32(input, config_.serial);
  input.insert(input.end(), config_.mac.begin(), config_.mac.end());
  input.insert(input.end(), config_.chipUid.begin(), config_.chipUid.end());
  input.insert(input.end(), hostNonce.begin(), hostNonce.end());
  input.insert(input.end(), deviceNonce.begin(), deviceNonce.end());
  const Bytes digest = Mac(config_.key, input, 64);
  // Bytes 0 to 31 of the digest become the host's sending key, 32 to 63 the device's.
  std::memcpy(h2d_.data(), digest.data(), 32);
  std::memcpy(d2h_.data(), digest.data() + 32, 32);
  Bytes confirm = Mac(d2h_, Bytes(config_.confirmLabel.begin(), config_.confirmLabel.end()), 16);
  // One flipped bit spoils the confirm value only; the keys below still go live.
  if (badConfirm) confirm[7] ^= 0x40;
  active_ = true;
  // Counters may start over because the fresh device nonce gives new keys, so no key meets the
  // same nonce twice.
  txNext_ = 1;
  rxLast_ = 0;
  Bytes p = {0, 0, 0, 0};
  p.insert(p.end(), deviceNonce.begin(), deviceNonce.end());
  p.insert(p.end(), confirm.begin(), confirm.end());
  return p;
}

Bytes SecureRole::Seal(const Bytes& inner) {
  Bytes zeroed = inner;
  // Clears bytes 14 to 17, so inner must be at least 18 bytes long.
  std::memset(zeroed.data() + 14, 0, 4);
  const uint32_t counter = txNext_++;
  Bytes block;
  Put32(block, counter);
  const Bytes sealed = *Aead(true, d2h_, Nonce12(1, counter), zeroed);
  block.insert(block.end(), sealed.begin(), sealed.end());
  return EncodeFrame(Frame{product_, Code(), 2, 0, block});
}

std::optional<Bytes> SecureRole::Open(std::span<const uint8_t> envelope) {
  auto f = DecodeFrame(envelope);
  // 20 bytes is the least an envelope can hold: 4 of counter and 16 of tag around an empty text.
  if (!active_ || !f || f->cmd != Code() || f->address != 2 || f->payload.size() < 20)
    return std::nullopt;
  const uint32_t counter = Get32(f->payload, 0);
  auto inner = Aead(false, h2d_, Nonce12(0, counter), std::span(f->payload).subspan(4));
  // Counters must rise but may skip: after 5, 9 opens and a late 7 does not. As rxLast_ starts at
  // 0, counter 0 never opens. rxLast_ moves only once the tag has passed, so a damaged envelope
  // cannot push it ahead.
  if (!inner || counter <= rxLast_ || inner->size() < 18) return std::nullopt;
  rxLast_ = counter;
  return inner;
}

// Goes out unsealed, with an empty payload; status -1 travels as 0xFFFFFFFF.
Bytes SecureRole::Refusal(int32_t status) const {
  return EncodeFrame(Frame{product_, Code(), 2, static_cast<uint32_t>(status), {}});
}

}  // namespace tools::radiosim
