/*
 * Checks the encoder and the decoder against fixed texts and against each other: known vectors
 * both ways, round trips, line breaks in odd places, and malformed texts with the exact message
 * for each. Most tests loop over a table or a range and trace the current entry, so a failure
 * names its input.
 */
#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace common {
namespace {

// RFC 4648 section 10.
struct Vector {
  std::string plain;
  std::string encoded;
};
// Lengths 0 to 6 meet every remainder by three, so endings with no, one and two '=' all occur.
const Vector kRfcVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(Base64, RfcVectorsBothWays) {
  for (const auto& v : kRfcVectors) {
    SCOPED_TRACE(v.plain);
    EXPECT_EQ(Base64Encode(v.plain), v.encoded);
    auto decoded = Base64Decode(v.encoded);
    ASSERT_TRUE(decoded) << decoded.error().Message();
    EXPECT_EQ(*decoded, v.plain);
  }
}

TEST(Base64, AlphabetEndsWithPlusAndSlash) {
  // These 24 bits split into 62, 63, 62, 63, the two highest symbol values.
  EXPECT_EQ(Base64Encode("\xfb\xff\xbf"), "+/+/");
  auto decoded = Base64Decode("+/+/");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, "\xfb\xff\xbf");
}

TEST(Base64, EveryByteValueRoundTripsAtEveryTailLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Seven lengths in a row meet each remainder at least twice; only the last, 256, includes byte
  // 0xFF.
  for (size_t len = 250; len <= 256; ++len) {
    SCOPED_TRACE(len);
    auto back = Base64Decode(Base64Encode(all.substr(0, len)));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, all.substr(0, len));
  }
}

TEST(Base64, LineBreaksAnywhereAreSkipped) {
  const char* cases[] = {
      "Zm9v\r\nYmFy\r\n", "\nZm9vYmFy", "Zm\r9vY\nmFy", "Zm9vYg=\n=", "Zm9vYg==\r\n\r\n",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto decoded = Base64Decode(text);
    ASSERT_TRUE(decoded) << decoded.error().Message();
    // Some texts hold "foobar" and others "foob", so only the four bytes they share are compared.
    EXPECT_EQ(decoded->substr(0, 4), "foob");
  }
}

TEST(Base64, MalformedTextIsRefusedWithItsOffset) {
  struct Case {
    std::string text;
    std::string message;
  };
  // A text that ends too soon names its last byte, as "Zg" names 1; otherwise the message names
  // the byte that could not stand there.
  const Case cases[] = {
      {"Zg", "illegal base64 data at input byte 1"},     // padding missing
      {"Zg=", "illegal base64 data at input byte 2"},    // half the padding
      {"Zm9vY", "illegal base64 data at input byte 4"},  // cut group
      {"Z===", "illegal base64 data at input byte 1"},   // too much padding
      {"====", "illegal base64 data at input byte 0"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},  // data after the padding
      {"Zm8=x", "illegal base64 data at input byte 4"},
      {"Zm9v!mFy", "illegal base64 data at input byte 4"},   // outside the alphabet
      {"Zm9v YmFy", "illegal base64 data at input byte 4"},  // blanks are not line breaks
      {"Zm9v\tYmFy", "illegal base64 data at input byte 4"},
      {"Zm9v-_Fy", "illegal base64 data at input byte 4"},  // URL alphabet
      {"Zg=a", "illegal base64 data at input byte 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = Base64Decode(c.text);
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(Is(decoded.error(), ErrIllegalBase64));
    EXPECT_EQ(decoded.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace common
