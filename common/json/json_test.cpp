/*
 * Checks the JSON library by example: text is decoded into small records and the members or the
 * error message compared, and records are encoded and compared with exact text. The records pair
 * keys with members through JsonFields, a Fields specialisation or a Codec, and the same list
 * serves reading and writing. The reading tests turn on two kinds of error: a syntax error leaves
 * the target untouched, while a type error skips one value and reads on. Custom codecs, a round
 * trip and a comparison made by Python follow. The tests share record types but no state, so their
 * order does not matter.
 */
#include "common/json/json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>

// A record declared apart from its JSON form.
struct Outside {
  int mode = 0;
  std::vector<bool> flags;
};

// Gives the key list from outside the type, for a record with no JsonFields of its own. It has to
// come before the first use of Decode or Encode on Outside, which would otherwise instantiate the
// general template.
template <>
struct common::json::Fields<Outside> {
  static constexpr auto value =
      std::tuple(Field("mode", &Outside::mode), Field("flags", &Outside::flags));
};

namespace common::json {
namespace {

using ::testing::HasSubstr;

struct Ice {
  std::string host;
  int32_t port = 0;
  // Has three states: unset is left out of the output, while true and false are both written,
  // because OmitEmpty treats an optional holding false as filled.
  std::optional<bool> relay;
  friend bool operator==(const Ice&, const Ice&) = default;
  static constexpr auto JsonFields() {
    return std::tuple(Field("host", &Ice::host), Field("port", &Ice::port),
                      Field("relay", &Ice::relay, OmitEmpty));
  }
};

struct Device {
  std::string serial;
  std::string port;
  bool busy = false;
  friend bool operator==(const Device&, const Device&) = default;
  static constexpr auto JsonFields() {
    return std::tuple(Field("serial", &Device::serial), Field("port", &Device::port),
                      Field("busy", &Device::busy));
  }
};

struct Start {
  Device device;
  std::string url;
  std::optional<std::vector<Ice>> ice;
  Raw data;
  friend bool operator==(const Start&, const Start&) = default;
  static constexpr auto JsonFields() {
    // Keys need not match member names: device is read from deviceInfo and ice from iceServers.
    // Error paths use the keys, and the order of this tuple is the order of the output.
    return std::tuple(Field("deviceInfo", &Start::device), Field("url", &Start::url),
                      Field("iceServers", &Start::ice), Field("data", &Start::data));
  }
};

// Every scalar width, to check ranges one field at a time.
struct Widths {
  int8_t i8 = 0;
  int16_t i16 = 0;
  int32_t i32 = 0;
  int64_t i64 = 0;
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  float f32 = 0;
  double f64 = 0;
  bool b = false;
  std::string s;
  static constexpr auto JsonFields() {
    return std::tuple(
        Field("i8", &Widths::i8), Field("i16", &Widths::i16), Field("i32", &Widths::i32),
        Field("i64", &Widths::i64), Field("u8", &Widths::u8), Field("u16", &Widths::u16),
        Field("u32", &Widths::u32), Field("u64", &Widths::u64), Field("f32", &Widths::f32),
        Field("f64", &Widths::f64), Field("b", &Widths::b), Field("s", &Widths::s));
  }
};

// Two fields whose keys differ only in case.
struct Cased {
  // First in the tuple, so a key that matches neither spelling exactly, such as NAME, lands here.
  // Swapping the two fields would send it to lower.
  std::string upper;
  std::string lower;
  static constexpr auto JsonFields() {
    return std::tuple(Field("Name", &Cased::upper), Field("name", &Cased::lower));
  }
};

struct Empty {
  static constexpr auto JsonFields() { return std::tuple(); }
};

TEST(JsonRead, KeysMatchExactlyFirstThenWithoutCase) {
  struct Case {
    const char* name;
    const char* text;
    const char* upper;
    const char* lower;
  };
  const Case cases[] = {
      {"exact lower", R"({"name":"a"})", "", "a"},
      {"exact upper", R"({"Name":"a"})", "a", ""},
      {"folded goes to the first declared", R"({"NAME":"a"})", "a", ""},
      {"both exact", R"({"name":"a","Name":"b"})", "b", "a"},
      {"escaped key", R"({"n\u0061me":"a"})", "", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Decode<Cased>(c.text);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->upper, c.upper);
    EXPECT_EQ(got->lower, c.lower);
  }
  auto ice = Decode<Ice>(R"({"HOST":"h","Port":5,"RELAY":true})");
  ASSERT_TRUE(ice);
  EXPECT_EQ(*ice, (Ice{"h", 5, true}));
}

TEST(JsonRead, UnknownKeysIgnoredMissingKeysEmpty) {
  // One skipped value holds a bracket inside a string, so skipping has to follow strings as well
  // as depth. isBusy is unknown too: ignoring case does not make it busy.
  auto got = Decode<Start>(
      R"({"deviceInfo":{"serial":"S1","isBusy":true,"isBanned":{"deep":[1,{"x":[]}]}},)"
      R"("extra":[[["]"]]],"url":"wss://r/x"})");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->device.serial, "S1");
  EXPECT_FALSE(got->device.busy);
  EXPECT_EQ(got->device.port, "");
  EXPECT_EQ(got->url, "wss://r/x");
  EXPECT_FALSE(got->ice.has_value());
  EXPECT_FALSE(got->data.IsSet());
}

TEST(JsonRead, NullLeavesPlainFieldsUnsetsOptionalsAndKeepsRawText) {
  Start s;
  s.url = "kept";
  s.ice = std::vector<Ice>{{"h", 1, std::nullopt}};
  s.device.busy = true;
  ASSERT_TRUE(DecodeInto(R"({"url":null,"iceServers":null,"data":null,"deviceInfo":null})", s));
  EXPECT_EQ(s.url, "kept");
  EXPECT_FALSE(s.ice.has_value());
  EXPECT_TRUE(s.device.busy);
  // For Raw, null is a value like any other: the key was present, so its text is kept and IsSet is
  // true, unlike the missing key in the test above.
  ASSERT_TRUE(s.data.IsSet());
  EXPECT_EQ(s.data.Text(), "null");

  auto ice = Decode<Ice>(R"({"relay":null})");
  ASSERT_TRUE(ice);
  EXPECT_FALSE(ice->relay.has_value());
  auto set = Decode<Ice>(R"({"relay":false})");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->relay, std::optional<bool>(false));

  auto list = Decode<std::vector<int>>("null");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_TRUE(Decode<Start>("null"));
}

TEST(JsonRead, RawKeepsExactSourceText) {
  struct Case {
    const char* text;
    const char* raw;
  };
  // The kept text runs from the value's first character to its last: blanks around it go, blanks
  // and escapes inside stay. The brace within the first row's string must not end the object
  // early. Numbers are not converted, so 1e400 passes where a double field would refuse it.
  const Case cases[] = {
      {R"({"data": { "a" : [1, 2 ] ,"s":"x } y"} })", R"({ "a" : [1, 2 ] ,"s":"x } y"})"},
      {R"({"data":"q\"uote\\"})", R"("q\"uote\\")"},
      {R"({"data": -1.5e3 })", "-1.5e3"},
      {R"({"data":[ ]})", "[ ]"},
      {R"({"data":true,"url":"u"})", "true"},
      {"{\"data\":\n{\"a\":\"\\u003c\"}\n}", R"({"a":"\u003c"})"},
      // Beyond any number type's range: still JSON, kept as written.
      {R"({"data":1e400})", "1e400"},
      {R"({"data":[18446744073709551616, -1E+999 ,0.5]})", "[18446744073709551616, -1E+999 ,0.5]"},
      {R"({"data":{"x":"1e999","y":1e999}})", R"({"x":"1e999","y":1e999})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = Decode<Start>(c.text);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(got->data.IsSet());
    EXPECT_EQ(got->data.Text(), c.raw);
  }
}

TEST(JsonRead, StringsDecodeEscapes) {
  // A surrogate pair becomes one code point: d83d and de00 give 0x10000 + (0x3d << 10) + 0x200 =
  // 0x1f600, four bytes in UTF-8.
  auto got = Decode<std::string>(R"("a\n\t\"\\\/\u00e9\ud83d\ude00<")");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "a\n\t\"\\/\xc3\xa9\xf0\x9f\x98\x80<");
}

TEST(JsonRead, TypesAreStrict) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Integers are judged by their spelling as well as their range: 1.0 and 1e2 are whole but
  // refused, and -0 fails for u8 because of its sign yet passes for i32. For floating point, too
  // large is an error and too small is not: 1e-400 reads as 0. The float limit, about 3.4028e38,
  // lies between the 3.4e38 and 3.5e38 rows.
  const Case cases[] = {
      {R"({"i8":127})", true},
      {R"({"i8":-128})", true},
      {R"({"i8":128})", false},
      {R"({"i8":-129})", false},
      {R"({"u8":255})", true},
      {R"({"u8":256})", false},
      {R"({"u8":-1})", false},
      {R"({"u8":-0})", false},
      {R"({"i32":-0})", true},
      {R"({"i16":32768})", false},
      {R"({"u16":65535})", true},
      {R"({"i32":2147483647})", true},
      {R"({"i32":2147483648})", false},
      {R"({"u32":4294967296})", false},
      {R"({"i64":-9223372036854775808})", true},
      {R"({"i64":9223372036854775808})", false},
      {R"({"u64":18446744073709551615})", true},
      {R"({"u64":18446744073709551616})", false},
      {R"({"i32":3478.5})", false},
      {R"({"i32":1.0})", false},
      {R"({"i32":1e2})", false},
      {R"({"i32":"5"})", false},
      {R"({"i32":true})", false},
      {R"({"i32":[5]})", false},
      {R"({"s":5})", false},
      {R"({"s":{}})", false},
      {R"({"b":0})", false},
      {R"({"b":"true"})", false},
      {R"({"f64":"1"})", false},
      {R"({"f64":1e308})", true},
      {R"({"f64":1e-400})", true},
      {R"({"f64":1e400})", false},
      {R"({"f64":-1e999})", false},
      {R"({"f32":1e39})", false},
      {R"({"f32":3.4e38})", true},
      {R"({"f32":3.5e38})", false},
      {R"({"f32":1})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = Decode<Widths>(c.text);
    EXPECT_EQ(got.has_value(), c.ok);
    if (!got) {
      EXPECT_TRUE(Is(got.error(), ErrType)) << got.error().Message();
    }
  }
  // Reading u64 by way of a double would fail here, as 18446744073709551615 rounds up to 2 to the
  // 64th and no longer fits.
  auto edge = Decode<Widths>(
      R"({"i64":-9223372036854775808,"u64":18446744073709551615,"f32":0.1,"f64":1e-400})");
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->i64, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(edge->u64, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(edge->f32, 0.1f);
  EXPECT_EQ(edge->f64, 0.0);
  // A record in the place of a number, and a number in the place of a record.
  EXPECT_FALSE(Decode<Start>(R"({"deviceInfo":"S1"})"));
  EXPECT_FALSE(Decode<Start>(R"({"iceServers":{}})"));
  EXPECT_FALSE(Decode<Start>(R"([])"));
  EXPECT_FALSE(Decode<Start>(R"("x")"));
  EXPECT_FALSE(Decode<Empty>(R"([])"));
  EXPECT_TRUE(Decode<Empty>(R"({"any":[1]})"));
  EXPECT_TRUE(Decode<Empty>(R"(null)"));
}

TEST(JsonRead, ErrorMessagesNameTheValueFieldAndType) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The path joins JSON keys with dots and leaves out list positions, so the first row says
  // iceServers.port for element 0. A number's text is quoted when the target is numeric and left
  // out when it is a string. With no field on the path, the message says value.
  const Case cases[] = {
      {R"({"iceServers":[{"port":"3478"}]})",
       "json: cannot unmarshal string into field iceServers.port of type int32"},
      {R"({"iceServers":[{"port":3478.5}]})",
       "json: cannot unmarshal number 3478.5 into field iceServers.port of type int32"},
      {R"({"deviceInfo":{"port":3478}})",
       "json: cannot unmarshal number into field deviceInfo.port of type string"},
      {R"({"iceServers":{}})",
       "json: cannot unmarshal object into field iceServers of type []object"},
      {R"([1])", "json: cannot unmarshal array into value of type object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = Decode<Start>(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

TEST(JsonRead, TypeErrorSkipsOnlyItsValue) {
  Widths w;
  // Two values fail, 300 for u8 and 7 for s, and reading still goes on to i16. The refused u8
  // keeps its 0; a plain cast would have stored 300 - 256 = 44.
  auto st = DecodeInto(R"({"i8":1,"u8":300,"s":7,"i16":2})", w);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrType));
  // The first error is the one reported; the values around it are read.
  EXPECT_THAT(st.error().Message(), HasSubstr("number 300 into field u8 of type uint8"));
  EXPECT_EQ(w.i8, 1);
  EXPECT_EQ(w.u8, 0);
  EXPECT_EQ(w.s, "");
  EXPECT_EQ(w.i16, 2);
}

TEST(JsonRead, SyntaxErrorsChangeNothing) {
  // Several rows hold a good url before the fault, so the whole text has to be checked before the
  // first member is stored. The 1e999 rows show that the grammar is still enforced after a number
  // too large for double.
  const char* cases[] = {
      "",
      "   ",
      "{",
      R"({"url":"a",})",
      R"({"url":"a"} x)",
      R"({"url":"a"}{})",
      R"({'url':"a"})",
      R"({"url":tru})",
      R"({"url":"a\x"})",
      "{\"url\":\"a\x01\"}",
      "{\"url\":\"\xff\"}",
      "\xef\xbb\xbf{}",
      R"({"data":01})",
      R"({"data":01e999})",
      R"({"data":1e999x})",
      R"({"data":1e999,})",
      R"({"data":-1e})",
      R"({"data":NaN})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    Start s;
    s.url = "kept";
    auto st = DecodeInto(text, s);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrSyntax)) << st.error().Message();
    EXPECT_EQ(s.url, "kept");
    EXPECT_FALSE(Valid(text));
  }
  auto eof = Decode<Start>(R"({"url":)");
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().Message(), "json: unexpected end of JSON input");
  // Offsets count from 0: the brace is 0, "url" with its quotes takes 1 to 5, the colon is 6 and x
  // is 7.
  auto bad = Decode<Start>(R"({"url":x})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "json: invalid character 'x' at offset 7");
  // A fault after a number beyond double's range is reported where it stands.
  EXPECT_EQ(Compact(R"([1e999,x])").error().Message(), "json: invalid character 'x' at offset 7");
  EXPECT_TRUE(Valid(" \t\r\n[1,\"a\",{},null] \n"));
  // A NUL byte ends nothing: neither after a whole value nor inside a string.
  for (std::string_view text :
       {std::string_view("1\0garbage", 9), std::string_view("\"a\0b\"", 5)}) {
    // The views carry explicit lengths because one built from a plain literal would stop at the
    // NUL, and the bytes under test would be lost.
    EXPECT_FALSE(Valid(text));
    EXPECT_FALSE(Compact(text));
    EXPECT_TRUE(Is(Decode<Start>(text).error(), ErrSyntax));
  }
  EXPECT_EQ(Compact(std::string_view("1\0", 2)).error().Message(),
            "json: invalid character '\\x00' at offset 1");
}

TEST(JsonRead, LoneSurrogateIsReportedAtItsEscape) {
  struct Case {
    std::string text, message;
  };
  // The offset is that of the escape's backslash: in the first row the bracket, quote, a and b
  // take 0 to 3, so it is 4. In the fourth row the valid pair fills 2 to 13 and the stray low half
  // starts at 14. The escape is quoted as written, hex case included.
  const Case cases[] = {
      {R"(["ab\ud800"])", R"(json: lone surrogate in escape '\ud800' at offset 4)"},
      {R"(["\ud800x"])", R"(json: lone surrogate in escape '\ud800' at offset 2)"},
      {R"(["\uD800\u0041"])", R"(json: lone surrogate in escape '\uD800' at offset 2)"},
      {R"(["\ud83d\ude00\udc00"])", R"(json: lone surrogate in escape '\udc00' at offset 14)"},
      {R"({"k":"\ude00 tail"})", R"(json: lone surrogate in escape '\ude00' at offset 6)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = Compact(c.text);
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrSyntax));
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

TEST(JsonRead, NestingDepthIsBounded) {
  std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(Valid(ok));
  // The enclosing object adds a level of its own, so kMaxDepth - 1 brackets bring the text to the
  // limit exactly.
  auto raw = Decode<Start>("{\"data\":" + std::string(kMaxDepth - 1, '[') +
                           std::string(kMaxDepth - 1, ']') + "}");
  ASSERT_TRUE(raw) << raw.error().Message();
  EXPECT_EQ(raw->data.Text().size(), 2u * (kMaxDepth - 1));
  std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  // A list in place of a record would by itself be a type error; ErrSyntax shows that the depth
  // limit is applied first.
  auto got = Decode<Start>(deep);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrSyntax));
}

TEST(JsonRead, MapsAndNestedLists) {
  // Map keys are data, not field names, so b and B stay separate entries. A null inside a list
  // keeps its place as nullopt, and a null for a whole list still creates the entry, with an empty
  // list.
  auto got = Decode<std::map<std::string, std::vector<std::optional<int>>>>(
      R"({"b":[1,null,3],"a":[],"B":null})");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ(got->at("b"), (std::vector<std::optional<int>>{1, std::nullopt, 3}));
  EXPECT_TRUE(got->at("a").empty());
  EXPECT_TRUE(got->at("B").empty());
}

// ---------------------------------------------------------------------------------------------

struct Scalars {
  double d = 0;
  float f = 0;
  static constexpr auto JsonFields() {
    return std::tuple(Field("d", &Scalars::d), Field("f", &Scalars::f));
  }
};

TEST(JsonWrite, DoublesInShortestPlainForm) {
  struct Case {
    double v;
    const char* text;
  };
  // Plain digits are used from 1e-6 up to below 1e21 and an exponent outside that, as the pairs
  // 1e-6 and 1e-7, 1e20 and 1e21 show. A third needs sixteen digits to read back as the same
  // double. Negative zero keeps its sign.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1e6, "1000000"},
      {48000, "48000"},
      {0.5, "0.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789.125, "123456789.125"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = Encode(c.v);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.text);
  }
}

TEST(JsonWrite, FloatsInShortestFormThatReadsBack) {
  struct Case {
    float v;
    const char* text;
  };
  // The shortest form must be sought for the float itself. Widened to double first, 0.1f would
  // come out as 0.10000000149011612.
  const Case cases[] = {
      {0.1f, "0.1"},
      {1.5f, "1.5"},
      {16777216.0f, "16777216"},
      {3.4028235e38f, "3.4028235e+38"},
      {1e-7f, "1e-7"},
      {1e-6f, "0.000001"},
      {-0.3f, "-0.3"},
      {1e21f, "1e+21"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = Encode(c.v);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.text);
    auto back = Decode<float>(*got);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.v);
  }
}

TEST(JsonWrite, IntegersInFull) {
  EXPECT_EQ(Encode(std::numeric_limits<int64_t>::min()).value(), "-9223372036854775808");
  EXPECT_EQ(Encode(std::numeric_limits<uint64_t>::max()).value(), "18446744073709551615");
  // The 8-bit integers are usually character types in C++, so the writer has to take care to print
  // them as numbers and not as single bytes.
  EXPECT_EQ(Encode(int8_t{-7}).value(), "-7");
  EXPECT_EQ(Encode(uint8_t{200}).value(), "200");
}

TEST(JsonWrite, NonFiniteNumbersAreRefused) {
  const double cases[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()};
  for (double v : cases) {
    SCOPED_TRACE(v);
    auto d = Encode(Scalars{v, 0});
    ASSERT_FALSE(d);
    EXPECT_TRUE(Is(d.error(), ErrUnsupportedValue));
    EXPECT_THAT(d.error().Message(), HasSubstr("field d"));
    auto f = Encode(Scalars{0, static_cast<float>(v)});
    ASSERT_FALSE(f);
    EXPECT_TRUE(Is(f.error(), ErrUnsupportedValue));
  }
  EXPECT_EQ(Encode(std::nan("")).error().Message(), "json: unsupported value: NaN");
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    const char* name;
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"html", "<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"controls", std::string("\n\r\t\b\f\x01\x1f\0", 8), R"("\n\r\t\b\f\u0001\u001f\u0000")"},
      {"backslash and slash", "a\\b/c", R"("a\\b/c")"},
      {"utf-8 kept", "\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {"line separators", "\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"invalid utf-8",
       "a\xff"
       "b\xc3",
       R"("a\ufffdb\ufffd")"},
      {"overlong and surrogate", "\xc0\xaf\xed\xa0\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Encode(c.in);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.out);
    EXPECT_TRUE(Valid(*got));
  }
}

struct Envelope {
  std::string event;
  Raw data;
  std::string message;
  std::string type;
  static constexpr auto JsonFields() {
    return std::tuple(Field("event", &Envelope::event), Field("data", &Envelope::data),
                      Field("message", &Envelope::message), Field("type", &Envelope::type));
  }
};

TEST(JsonWrite, RecordsCompactInDeclaredOrderWithRawEmbedded) {
  struct Case {
    const char* name;
    Envelope in;
    const char* out;
  };
  // Raw text is not copied through as it stands: blanks outside strings go, blanks inside stay,
  // and <, > and & are escaped. Raw() and Raw("null") give the same output, although the first was
  // never filled.
  const Case cases[] = {
      {"raw object",
       {"rotator_closed", Raw(R"( { "status" : "" } )"), "", ""},
       R"({"event":"rotator_closed","data":{"status":""},"message":"","type":""})"},
      {"raw keeps string spaces",
       {"e", Raw("[ \"a b\" ,\n 1 ]"), "", ""},
       R"({"event":"e","data":["a b",1],"message":"","type":""})"},
      {"raw html escaped",
       {"e", Raw(R"({"a":"<&>"})"), "", ""},
       R"({"event":"e","data":{"a":"\u003c\u0026\u003e"},"message":"","type":""})"},
      {"raw null text",
       {"e", Raw("null"), "m", "t"},
       R"({"event":"e","data":null,"message":"m","type":"t"})"},
      {"raw never filled",
       {"e", Raw(), "", ""},
       R"({"event":"e","data":null,"message":"","type":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Encode(c.in);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.out);
  }
  // Building a Raw from broken text reports nothing; the check comes when the record is encoded,
  // and the whole encoding then fails.
  for (const char* bad : {"", "{", "{\"a\":1} x", "nul"}) {
    SCOPED_TRACE(bad);
    auto got = Encode(Envelope{"e", Raw(bad), "", ""});
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrSyntax));
  }
}

TEST(JsonWrite, UnsetListsNullEmptyListsBrackets) {
  Start s;
  EXPECT_EQ(
      Encode(s).value(),
      R"({"deviceInfo":{"serial":"","port":"","busy":false},"url":"","iceServers":null,"data":null})");
  s.ice.emplace();
  EXPECT_THAT(Encode(s).value(), HasSubstr(R"("iceServers":[])"));
  s.ice->push_back({"h", 3478, std::nullopt});
  s.ice->push_back({"g", 1, false});
  EXPECT_THAT(
      Encode(s).value(),
      HasSubstr(R"("iceServers":[{"host":"h","port":3478},{"host":"g","port":1,"relay":false}])"));
  EXPECT_EQ(Encode(std::vector<int>{}).value(), "[]");
  EXPECT_EQ(Encode(std::optional<std::vector<int>>{}).value(), "null");
  // Members follow the order of std::map, which compares the keys byte by byte: B (0x42) comes
  // before a (0x61).
  EXPECT_EQ(Encode(std::map<std::string, int>{{"b", 2}, {"a", 1}, {"B", 3}}).value(),
            R"({"B":3,"a":1,"b":2})");
  EXPECT_EQ(Encode(std::map<std::string, int>{}).value(), "{}");
  EXPECT_EQ(Encode(std::vector<std::vector<bool>>{{true}, {}, {false, true}}).value(),
            "[[true],[],[false,true]]");
}

struct Omitted {
  bool b = false;
  int32_t i = 0;
  double d = 0;
  std::string s;
  std::optional<bool> ob;
  std::vector<int> v;
  std::optional<std::vector<int>> ov;
  std::map<std::string, int> m;
  Raw r;
  // A record does not count as empty for OmitEmpty, even one without fields, so this key appears
  // in both outputs below.
  Empty e;
  static constexpr auto JsonFields() {
    return std::tuple(Field("b", &Omitted::b, OmitEmpty), Field("i", &Omitted::i, OmitEmpty),
                      Field("d", &Omitted::d, OmitEmpty), Field("s", &Omitted::s, OmitEmpty),
                      Field("ob", &Omitted::ob, OmitEmpty), Field("v", &Omitted::v, OmitEmpty),
                      Field("ov", &Omitted::ov, OmitEmpty), Field("m", &Omitted::m, OmitEmpty),
                      Field("r", &Omitted::r, OmitEmpty), Field("e", &Omitted::e, OmitEmpty));
  }
};

TEST(JsonWrite, OmitEmptyLeavesOutOnlyEmptyValues) {
  Omitted empty;
  // An engaged optional around an empty list is still left out, while ob further down holds false
  // and is kept. For an optional list the list's own emptiness counts; for an optional bool,
  // whether it is set.
  empty.ov.emplace();
  EXPECT_EQ(Encode(empty).value(), R"({"e":{}})");
  Omitted full;
  full.b = true;
  full.i = -1;
  full.d = 0.5;
  full.s = "x";
  full.ob = false;
  full.v = {1};
  full.ov = std::vector<int>{2};
  full.m = {{"k", 3}};
  full.r = Raw("0");
  EXPECT_EQ(
      Encode(full).value(),
      R"({"b":true,"i":-1,"d":0.5,"s":"x","ob":false,"v":[1],"ov":[2],"m":{"k":3},"r":0,"e":{}})");
}

TEST(JsonWrite, CompactChecksAndStrips) {
  // Blanks between tokens go, but the one inside "x <y>" stays, and the angle brackets are escaped
  // as Encode does.
  auto got = Compact(" { \"a\" : [ 1 , \"x <y>\" ] } \n");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, R"({"a":[1,"x \u003cy\u003e"]})");
  EXPECT_FALSE(Compact("{"));
}

TEST(JsonWrite, IndentedPutsEachMemberOnItsLine) {
  // Braces, commas and colons inside a string must not cause line breaks, which "x, {y}: <z>"
  // tries. Empty containers stay closed on one line, even [ ] with a blank inside.
  auto got = Indented(R"({"a":[1,{"b":"x, {y}: <z>"}],"e":{},"l":[ ],"n":null})", 2);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got,
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": \"x, {y}: \\u003cz\\u003e\"\n"
            "    }\n"
            "  ],\n"
            "  \"e\": {},\n"
            "  \"l\": [],\n"
            "  \"n\": null\n"
            "}");
  EXPECT_EQ(Indented("7", 2).value(), "7");
  EXPECT_FALSE(Indented("[1,", 2));
}

// A type with its own JSON form: a record written as a bare list.
struct Signs {
  std::vector<int32_t> values;
  friend bool operator==(const Signs&, const Signs&) = default;
};

}  // namespace

// An explicit specialisation cannot stand in the unnamed namespace, which does not enclose the
// template, so that namespace is closed above and opened again below. Read serves decoding, Write
// encoding and IsEmpty the OmitEmpty option.
template <>
struct Codec<Signs> {
  // The inner vector goes straight to the list reader, so the JSON has no values key and an object
  // in its place is refused.
  static void Read(Reader& r, Signs& out) { detail::Read(r, out.values); }
  static void Write(Writer& w, const Signs& v) { detail::Write(w, v.values); }
  static bool IsEmpty(const Signs& v) { return v.values.empty(); }
};

namespace {

TEST(JsonCodec, CustomFormIsUsedInsideRecords) {
  struct Holder {
    Signs signs;
    Signs omitted;
    static constexpr auto JsonFields() {
      return std::tuple(Field("signs", &Holder::signs), Field("o", &Holder::omitted, OmitEmpty));
    }
  };
  auto got = Decode<Holder>(R"({"signs":[1,2,3]})");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->signs.values, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(Encode(*got).value(), R"({"signs":[1,2,3]})");
  EXPECT_FALSE(Decode<Holder>(R"({"signs":{"values":[1]}})"));
}

// Travels as its underlying number: 4 reads as Usb, and 256 is refused by the range of uint8_t,
// the type the message names.
enum class Mode : uint8_t { Am = 0, Usb = 4 };

TEST(JsonCodec, TraitFieldsEnumsAndBoolLists) {
  auto got = Decode<Outside>(R"({"Mode":4,"flags":[true,false,true]})");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->mode, 4);
  EXPECT_EQ(got->flags, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(Encode(*got).value(), R"({"mode":4,"flags":[true,false,true]})");
  EXPECT_EQ(Decode<Mode>("4").value(), Mode::Usb);
  EXPECT_EQ(Encode(Mode::Usb).value(), "4");
  auto wide = Decode<Mode>("256");
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().Message(), "json: cannot unmarshal number 256 into value of type uint8");
}

TEST(JsonRoundTrip, DecodeOfEncodeGivesTheRecordBack) {
  Start s;
  s.device = {"S\"1<", "50001", true};
  s.url = "wss://relay/x?a=1&b=2";
  s.ice = std::vector<Ice>{{"turn.example", 3478, true}, {"", -5, std::nullopt}};
  // Already compact, with nothing the writer would escape, so it comes back unchanged. A text such
  // as [ 1 ] would return as [1].
  s.data = Raw(R"({"k":[1.5,"\u00e9"]})");
  auto text = Encode(s);
  ASSERT_TRUE(text);
  auto back = Decode<Start>(*text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, s);
}

// Runs the standard Python json module over the writer's output: the text must parse, and its
// value, key order included, must equal the expected value written by hand.
std::string PythonCheck(const std::string& written, const std::string& expected) {
  char path[] = "/tmp/json_test_XXXXXX";
  // mkstemp fills in the X's in place and creates the file. The descriptor is not needed, as the
  // path is opened again below.
  int fd = mkstemp(path);
  if (fd < 0) return "mkstemp failed";
  close(fd);
  {
    // The inner block closes the stream, and so flushes it, before Python opens the file.
    std::ofstream f(path, std::ios::binary);
    // The script splits at the first newline, so written must hold no line break: compact output
    // fits, Indented output with several lines would not.
    f << written << '\n' << expected;
  }
  // The script sits in single quotes for the shell, so it must contain none itself. The hook turns
  // an object into a tagged list of pairs, which makes key order count and keeps {} from equalling
  // []. Standard error is merged into the output, so a parse failure shows up in the test's
  // message.
  std::string cmd = std::string("/usr/bin/python3 -c '") +
                    "import json,sys\n"
                    "w,e=open(sys.argv[1],encoding=\"utf-8\").read().split(\"\\n\",1)\n"
                    "h=lambda p: (\"obj\",p)\n"
                    "a=json.loads(w,object_pairs_hook=h)\n"
                    "b=json.loads(e,object_pairs_hook=h)\n"
                    "print(\"ok\" if a==b else repr(a)+\" != \"+repr(b))\n"
                    "' " +
                    path + " 2>&1";
  std::string out;
  // If popen fails, out stays empty, which is not "ok", so the test fails instead of passing
  // unseen.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  // Must follow pclose, which waits for Python to end; removed sooner, the file might be gone
  // before it was opened.
  unlink(path);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(JsonWrite, IndependentReaderAgrees) {
  Start s;
  s.device = {"S<1>&", "7", true};
  s.url = "line\nbreak \xe2\x80\xa8 \"q\" \xf0\x9f\x98\x80 bad\xff";
  s.ice = std::vector<Ice>{{"h", 2147483647, false}, {"", -1, std::nullopt}};
  // The 1e6 here is expected as 1000000: Python compares numbers by value, so different spellings
  // agree, as 1e-7 and 0.0000001 do for f64.
  s.data = Raw(" [ 1e6 , 0.1 , {\"x\" : null} ] ");
  Widths w;
  w.i64 = std::numeric_limits<int64_t>::min();
  w.u64 = std::numeric_limits<uint64_t>::max();
  w.f32 = 0.1f;
  w.f64 = 1e-7;
  w.b = true;
  w.s = "<&>";
  struct Case {
    const char* name;
    Result<std::string> written;
    const char* expected;
  };
  const Case cases[] = {
      {"start record", Encode(s),
       R"({"deviceInfo":{"serial":"S<1>&","port":"7","busy":true},)"
       R"("url":"line\nbreak \u2028 \"q\" \ud83d\ude00 bad\ufffd",)"
       R"("iceServers":[{"host":"h","port":2147483647,"relay":false},{"host":"","port":-1}],)"
       R"("data":[1000000,0.1,{"x":null}]})"},
      {"widths", Encode(w),
       R"({"i8":0,"i16":0,"i32":0,"i64":-9223372036854775808,"u8":0,"u16":0,"u32":0,)"
       R"("u64":18446744073709551615,"f32":0.1,"f64":0.0000001,"b":true,"s":"<&>"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.written);
    EXPECT_EQ(PythonCheck(*c.written, c.expected), "ok") << *c.written;
  }
}

}  // namespace
}  // namespace common::json
