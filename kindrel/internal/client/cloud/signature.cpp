/*
 * Builds the signed headers for one dial attempt. AuthHeaders draws a nonce, lays out the text to
 * sign from the URL's request path, the client info and the time, and sends the HMAC of that text
 * along with the values it covers. No state is kept between calls.
 */
#include "kindrel/internal/client/cloud/signature.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "common/websocket/url.hpp"
#include "kindrel/logs/logger.hpp"

namespace kindrel::client::cloud {
namespace {

// The high four bits come first, so byte 0xAF gives "af" and n bytes give 2n characters.
std::string Hex(const unsigned char* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace

std::string RequestPath(std::string_view url) {
  auto parsed = common::websocket::ParseUrl(url);
  if (!parsed) return std::string(url);
  return parsed->RequestTarget();
}

std::string SignatureString(std::string_view path, const ClientInfo& info,
                            std::string_view timestamp, std::string_view nonce) {
  std::string out = "GET\n";
  // The order of this list is part of what is signed; moving an entry changes every signature.
  for (std::string_view line :
       {path, std::string_view(info.KindrelId), kClientType, std::string_view(info.Version),
        std::string_view(info.Build), timestamp}) {
    out += line;
    out += '\n';
  }
  // The nonce closes the text without a line feed; adding one would change the HMAC.
  out += nonce;
  return out;
}

std::string Sign(std::string_view key, std::string_view text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
  // SHA-256 fills 32 bytes of the larger buffer, and len limits the output to those, giving 64
  // digits.
  return Hex(mac, len);
}

common::Result<std::string> NewNonce() {
  unsigned char bytes[16];
  // RAND_bytes reports success only with 1; on any other result the buffer must not be used as a
  // nonce.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return common::Fail("nonce: random generator failed");
  return Hex(bytes, sizeof bytes);
}

common::Result<Header> AuthHeaders(std::string_view url, const ClientInfo& info,
                                   int64_t unixSeconds) {
  auto nonce = NewNonce();
  if (!nonce) return common::Fail(nonce.error());
  // The same timestamp and nonce strings go into the signed text and the headers, so the receiver
  // can rebuild that text.
  std::string timestamp = std::to_string(unixSeconds);
  std::string text = SignatureString(RequestPath(url), info, timestamp, *nonce);
  logs::Debugf("Signature String: %s", text);
  Header header{{"X-Client-Type", std::string(kClientType)},
                {"X-Client-Version", info.Version},
                {"X-Client-Build", info.Build},
                {"X-Kindrel-Id", info.KindrelId},
                {"X-Timestamp", timestamp},
                {"X-Nonce", *nonce},
                {"X-Signature", Sign(info.ApiKey, text)}};
  logs::Debugf(
      "Websocket: auth headers type(%s) version(%s) build(%s) kindrelId(%s) timestamp(%s) "
      "nonce(%s)",
      kClientType, info.Version, info.Build, info.KindrelId, timestamp, *nonce);
  return header;
}

}  // namespace kindrel::client::cloud
