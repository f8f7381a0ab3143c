/*
 * Checks that DecryptAES opens a text sealed by another library, whatever its line layout, and
 * that bad keys and damaged texts give exact error messages. The failure cases are derived from
 * the same sealed text by cutting it, inserting a blank or changing the key.
 */
#include "vesk/internal/utils/crypt.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/seal.hpp"

namespace vesk::utils {
namespace {

// Sealed by python3-cryptography (crypt_fixture.py beside this file) under the key 00 01 .. 1f.
constexpr std::string_view kSealed =
    "oaKjpKWmp6ipqqusXc3jCoI8XQrHENQfdvi3URHyWEYWKXa9wM9tfVUoU+QxqISSk1NyzeNBwNnvSWTfhRKujRgEmJ"
    "wVpGdB0gZJfNEJUy1070IptubxBI7+ed3+NEikZrUg/3fIkaPeqWEmRuI3EIdbPwS7iGR/Oe2fE8EUahpaGhuuS+1R"
    "qiqStmt8qZW3UgYlMT8UfwdAVqmuf9zMNtEViGyEHIXFXnU+zv84/I9QhjDFNs7B1WFw2N9M2x+h2GfZ0fbpaiYMkL"
    "kkAs53iBsjX8t5gbzuIB7IKlj9PBQw8g7jGr1wvb9tDFaWBoafX+ii/vu2HMxR0jDVgB9kjkIQCISA1KhLZgVTmqWr"
    "D7v0jVTGmua3XxjWjQsdAHklXfBmo46UHPEvQeADlAveJDiq18pQFdDuxKYDNphHFUj8XYnYFHjbs4QPFYeiYiWk2K"
    "X5sL6WSt34cg==";
// Only the two ends of the opened text are compared; the authentication tag covers what lies
// between.
constexpr std::string_view kPlainStart = R"({"deviceInfo":{"serial":"PZ-1042",)";
constexpr std::string_view kPlainEnd = R"("sharing_mode":null}})";

std::vector<uint8_t> FixtureKey() {
  std::vector<uint8_t> key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  return key;
}

// The text cut into lines of width characters, each ending with eol.
std::string Wrapped(std::string_view text, size_t width, std::string_view eol) {
  std::string out;
  // substr stops at the end of the text, so the last line may be shorter than width and still gets
  // its eol.
  for (size_t i = 0; i < text.size(); i += width) {
    out += text.substr(i, width);
    out += eol;
  }
  return out;
}

TEST(DecryptAES, OpensTheIndependentFixtureInEveryLineLayout) {
  // Bare, with one trailing line end, and wrapped at 76 and 64 characters, the usual MIME and PEM
  // widths.
  const std::string layouts[] = {
      std::string(kSealed),         std::string(kSealed) + "\r\n", std::string(kSealed) + "\n",
      Wrapped(kSealed, 76, "\r\n"), Wrapped(kSealed, 64, "\n"),
  };
  for (const auto& text : layouts) {
    SCOPED_TRACE(text.substr(text.size() - 8));
    auto plain = DecryptAES(text, FixtureKey());
    ASSERT_TRUE(plain) << plain.error().Message();
    EXPECT_TRUE(plain->starts_with(kPlainStart));
    EXPECT_TRUE(plain->ends_with(kPlainEnd));
  }
}

TEST(DecryptAES, EveryFailureReadsAsTheStartFileReaderReportsIt) {
  // The decoded bytes let a case cut the sealed data itself and encode it again. The Base64 then
  // stays valid, and the failure comes from a later step.
  std::string raw = *common::Base64Decode(kSealed);
  std::vector<uint8_t> otherKey = FixtureKey();
  // One flipped bit keeps the key size valid, so the failure has to come from authentication.
  otherKey[31] ^= 0x80;
  struct Case {
    const char* name;
    std::string text;
    std::vector<uint8_t> key;
    std::string message;
  };
  // CR and LF are skipped but a blank is not, so the one inserted at offset 40 is reported at 40.
  // Without its two padding characters the text is size - 2 long, and the error names its last
  // character, size - 3. Eleven bytes fail the length check, while 20 pass it and fail
  // authentication.
  const Case cases[] = {
      {"short key", std::string(kSealed), std::vector<uint8_t>(31),
       "invalid AES key size: 31 bytes (must be 16, 24, or 32)"},
      {"another key", std::string(kSealed), otherKey,
       "decryption failed: message authentication failed"},
      {"not base64", "{\"deviceInfo\":{}}", FixtureKey(),
       "base64 decode failed: illegal base64 data at input byte 0"},
      {"blank inside", std::string(kSealed.substr(0, 40)) + " " + std::string(kSealed.substr(40)),
       FixtureKey(), "base64 decode failed: illegal base64 data at input byte 40"},
      {"padding removed", std::string(kSealed.substr(0, kSealed.size() - 2)), FixtureKey(),
       "base64 decode failed: illegal base64 data at input byte " +
           std::to_string(kSealed.size() - 3)},
      {"11 bytes", common::Base64Encode(raw.substr(0, 11)), FixtureKey(), "ciphertext too short"},
      {"20 bytes", common::Base64Encode(raw.substr(0, 20)), FixtureKey(),
       "decryption failed: message authentication failed"},
      {"truncated", common::Base64Encode(raw.substr(0, raw.size() - 5)), FixtureKey(),
       "decryption failed: message authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = DecryptAES(c.text, c.key);
    ASSERT_FALSE(plain);
    // The whole message is compared, so rewording an error or its prefix breaks this test.
    EXPECT_EQ(plain.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace vesk::utils
