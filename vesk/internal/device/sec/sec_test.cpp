/*
 * Tests the key derivation, the sealing, the answer parsers, the Channel class and the reading of
 * the secrets file. Derivation, sealing and one envelope are compared with vectors from a text
 * file, so an error shared by both directions of the code still shows. The Channel tests build the
 * radio's side with DeviceEnvelope and feed it to Unwrap, where the order of the envelopes matters
 * because the channel remembers counters. The SecretsFile tests point the environment variable at
 * a temporary file and go through the public key functions.
 */
#include "vesk/internal/device/sec/sec.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "vesk/internal/device/sec/channel.hpp"
#include "vesk/internal/device/sec/keys.hpp"

namespace vesk::device::sec {
namespace {

using Bytes = std::vector<uint8_t>;
using Vector = std::map<std::string, std::string>;

// An odd last digit is dropped without notice, and std::stoul throws when a pair does not start
// with a hex digit.
Bytes Hex(const std::string& s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return b;
}

template <size_t N>
std::array<uint8_t, N> Arr(const std::string& s) {
  Bytes b = Hex(s);
  // A wrong length fails the test but does not stop it, so the copy below is limited to the
  // shorter size and the rest stays zero.
  EXPECT_EQ(b.size(), N);
  std::array<uint8_t, N> a{};
  std::copy_n(b.begin(), std::min(N, b.size()), a.begin());
  return a;
}

// The vectors that testdata/make_vectors.py computed with Python's hashlib and cryptography.
std::vector<Vector> Vectors(const std::string& kind) {
  // Each line is a name, a space and a value, and a blank line ends a record. A file that cannot
  // be opened gives no records, which the tests catch by asserting how many they expect.
  std::ifstream in(std::string(VESK_TEST_DIR) + "/testdata/vectors.txt");
  std::vector<Vector> all;
  Vector cur;
  std::string line;
  // Keeps the collected record only if its kind matches, then clears it either way; several blank
  // lines in a row therefore add nothing.
  auto flush = [&] {
    if (!cur.empty() && cur["kind"] == kind) all.push_back(cur);
    cur.clear();
  };
  while (std::getline(in, line)) {
    if (line.empty()) {
      flush();
      continue;
    }
    const size_t sp = line.find(' ');
    // A name without a space gets an empty value, which is how an empty byte string can be
    // written.
    cur[line.substr(0, sp)] = sp == std::string::npos ? "" : line.substr(sp + 1);
  }
  // The last record needs no blank line after it.
  flush();
  return all;
}

// Copies into a vector, so that arrays of fixed size can be compared with what Hex returns.
Bytes Span(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

TEST(Sec, DeriveMatchesIndependentBlake2b) {
  const auto vs = Vectors("derive");
  ASSERT_EQ(vs.size(), 3u);
  for (const Vector& v : vs) {
    SCOPED_TRACE(v.at("product"));
    // The order follows the fields of Identity: product, serial, MAC, chip id. The product and
    // serial are decimal in the vector file, since std::stoul gets no base here.
    Identity id{static_cast<uint16_t>(std::stoul(v.at("product"))),
                static_cast<uint32_t>(std::stoul(v.at("serial"))), Arr<6>(v.at("mac")),
                Arr<16>(v.at("chip"))};
    Labels labels{Arr<12>(v.at("dlabel")), Arr<17>(v.at("clabel"))};
    const Keys k =
        Derive(Arr<32>(v.at("key")), id, Arr<16>(v.at("host")), Arr<16>(v.at("device")), labels);
    EXPECT_EQ(Span(k.H2D), Hex(v.at("h2d")));
    EXPECT_EQ(Span(k.D2H), Hex(v.at("d2h")));
    // A truncated 64-byte digest would differ: the length is BLAKE2b's own parameter.
    EXPECT_EQ(Span(k.Confirm), Hex(v.at("confirm")));
  }
}

TEST(Sec, SealAndUnsealMatchIndependentChaCha20Poly1305) {
  const auto vs = Vectors("seal");
  ASSERT_EQ(vs.size(), 4u);
  for (const Vector& v : vs) {
    SCOPED_TRACE(v.at("counter"));
    const uint32_t dir = static_cast<uint32_t>(std::stoul(v.at("direction")));
    const uint32_t counter = static_cast<uint32_t>(std::stoul(v.at("counter")));
    const Key key = Arr<32>(v.at("key"));
    const Bytes plain = Hex(v.at("plain")), sealed = Hex(v.at("sealed"));
    EXPECT_EQ(Seal(dir, counter, plain, key), sealed);
    auto u = Unseal(dir, sealed, key);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->Plain, plain);
    EXPECT_EQ(u->Counter, counter);
    // Any flipped bit, the other direction or a cut block must not open.
    for (size_t at : {size_t{0}, size_t{4}, sealed.size() - 1}) {
      Bytes bad = sealed;
      // Offset 0 hits the counter, which changes the nonce; offset 4 hits the first byte after the
      // counter; the last offset hits the tag.
      bad[at] ^= 0x01;
      EXPECT_FALSE(Unseal(dir, bad, key).has_value()) << at;
    }
    // The xor swaps directions 0 and 1. The key stays the same, so only the nonce makes this fail.
    EXPECT_FALSE(Unseal(dir ^ 1, sealed, key).has_value());
    // 19 bytes is one less than counter and tag need together.
    EXPECT_FALSE(Unseal(dir, std::span(sealed).first(19), key).has_value());
  }
}

TEST(Sec, ParseHandshakeAnswers) {
  auto short_ = ParseInfo(Bytes(29));
  ASSERT_FALSE(short_.has_value());
  EXPECT_EQ(short_.error().Message(), "secure info of 29 bytes, want 30");
  // One byte more than the 30 required, which shows that a longer answer is accepted.
  Bytes info(31);
  info[2] = 0x01;
  for (int i = 0; i < 16; ++i) info[4 + i] = static_cast<uint8_t>(0xA0 + i);
  for (int i = 0; i < 6; ++i) info[20 + i] = static_cast<uint8_t>(0x10 + i);
  // The serial is stored low byte first, so 78 56 34 12 must read back as 0x12345678.
  info[26] = 0x78;
  info[27] = 0x56;
  info[28] = 0x34;
  info[29] = 0x12;
  auto got = ParseInfo(info);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Handshakes, 1);
  EXPECT_EQ(got->ChipUID[15], 0xAF);
  EXPECT_EQ(got->MAC[5], 0x15);
  EXPECT_EQ(got->Serial, 0x12345678u);

  EXPECT_EQ(ParseOpenReply(Bytes(35)).error().Message(), "secure open reply of 35 bytes, want 36");
  Bytes reply(36);
  reply[0] = 1;
  EXPECT_EQ(ParseOpenReply(reply).error().Message(), "secure open reply for an unknown handshake");
  reply[0] = 0;
  reply[4] = 0x44;
  // The confirm value starts at 20, so its element 15 is byte 35, the last of the answer.
  reply[35] = 0x99;
  auto r = ParseOpenReply(reply);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->DeviceNonce[0], 0x44);
  EXPECT_EQ(r->DeviceConfirm[15], 0x99);
  EXPECT_EQ(CodeFor(0xFF12), 0x12);
  EXPECT_EQ(CodeFor(0xFF01), 0x02);
}

// Gives the two directions different keys: seed 9 fills H2D with 9 to 40 and D2H with 109 to 140.
// A test that mixes them up therefore fails. Confirm is left at its default.
Keys TestKeys(uint8_t seed) {
  Keys k;
  for (size_t i = 0; i < kKeySize; ++i) {
    k.H2D[i] = static_cast<uint8_t>(seed + i);
    k.D2H[i] = static_cast<uint8_t>(seed + 100 + i);
  }
  return k;
}

// An envelope as the radio seals it, built from the table with zlib's CRC, not by Wrap.
Bytes DeviceEnvelope(const Key& d2h, uint32_t counter, Bytes inner, uint32_t status = 0,
                     uint16_t code = 2, uint32_t address = 2) {
  // The checksum field of the inner frame is zeroed before sealing, so tests that compare an
  // unwrapped frame must zero bytes 14 to 17 too. The inner frame needs at least 18 bytes.
  std::fill(inner.begin() + 14, inner.begin() + 18, 0);
  const Bytes sealed = Seal(kDeviceToHost, counter, inner, d2h);
  // The 18-byte header holds the first two bytes of the inner frame, the code at 2, the sealed
  // size at 4, the address at 6, the status at 10 and the CRC at 14, numbers little-endian.
  Bytes e(18);
  e[0] = inner[0];
  e[1] = inner[1];
  e[2] = static_cast<uint8_t>(code);
  e[3] = static_cast<uint8_t>(code >> 8);
  e[4] = static_cast<uint8_t>(sealed.size());
  e[5] = static_cast<uint8_t>(sealed.size() >> 8);
  for (int i = 0; i < 4; ++i) {
    e[6 + i] = static_cast<uint8_t>(address >> (8 * i));
    e[10 + i] = static_cast<uint8_t>(status >> (8 * i));
  }
  e.insert(e.end(), sealed.begin(), sealed.end());
  // Computed over header and sealed block while bytes 14 to 17 are still zero, and only then
  // stored there.
  const uint32_t crc = static_cast<uint32_t>(crc32(0, e.data(), static_cast<uInt>(e.size())));
  for (int i = 0; i < 4; ++i) e[14 + i] = static_cast<uint8_t>(crc >> (8 * i));
  return e;
}

// Builds a plain frame of 18 header bytes plus payload. The length at bytes 4 and 5 counts the
// payload alone, and bytes 6 to 17 stay zero.
Bytes Inner(uint16_t cmd, size_t payload, uint8_t fill = 0x33) {
  Bytes f(18 + payload, fill);
  f[0] = 0x01;
  f[1] = 0xFF;
  f[2] = static_cast<uint8_t>(cmd);
  f[3] = static_cast<uint8_t>(cmd >> 8);
  f[4] = static_cast<uint8_t>(payload);
  f[5] = static_cast<uint8_t>(payload >> 8);
  for (int i = 6; i < 18; ++i) f[i] = 0;
  return f;
}

TEST(Channel, WrapMatchesFixtureAndCountsUp) {
  const auto vs = Vectors("envelope");
  ASSERT_EQ(vs.size(), 1u);
  Keys k{};
  k.H2D = Arr<32>(vs[0].at("key"));
  Channel ch;
  // Before Start there are no keys to seal with, so Wrap has to refuse with ErrInactive.
  auto inactive = ch.Wrap(Hex(vs[0].at("inner")));
  ASSERT_FALSE(inactive.has_value());
  EXPECT_TRUE(common::Is(inactive.error(), ErrInactive));
  ch.Start(2, k);
  auto env = ch.Wrap(Hex(vs[0].at("inner")));
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(*env, Hex(vs[0].at("envelope")));
  auto second = ch.Wrap(Hex(vs[0].at("inner")));
  ASSERT_TRUE(second.has_value());
  // Byte 18 is the first after the header and so the low byte of the sealed counter.
  EXPECT_EQ((*second)[18], 2);  // the counter of the next envelope
}

TEST(Channel, WrapSizeLimitsAndCounterExhaustion) {
  Channel ch;
  ch.Start(2, TestKeys(1));
  // The largest inner frame is 1180 bytes: sealing adds 20 and gives 1200, and the outer header
  // adds 18 and gives 1218.
  auto big = ch.Wrap(Inner(10, 1180 - 18));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->size(), 1218u);
  EXPECT_EQ((*big)[4] | (*big)[5] << 8, 1200);
  for (size_t n : {size_t{17}, size_t{1181}}) {
    // Inner cannot build a frame of 17 bytes, as n - 18 would wrap around, so a plain run of bytes
    // stands in for it.
    Bytes f = n >= 18 ? Inner(10, n - 18) : Bytes(n);
    auto r = ch.Wrap(f);
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_TRUE(common::Is(r.error(), ErrTooLong));
  }
  // The highest counter may still be used once. The next Wrap must fail instead of starting again
  // at a low number, which would repeat nonces under the same key.
  ch.SetTxNextForTest(0xFFFFFFFF);
  ASSERT_TRUE(ch.Wrap(Inner(10, 0)).has_value());
  auto spent = ch.Wrap(Inner(10, 0));
  ASSERT_FALSE(spent.has_value());
  EXPECT_TRUE(common::Is(spent.error(), ErrCounterExhausted));
  ch.Stop();
  EXPECT_FALSE(ch.Active());
}

TEST(Channel, UnwrapRefusesReplaysForgeriesAndMalformedEnvelopes) {
  const Keys k = TestKeys(9);
  Channel ch;
  ch.Start(2, k);
  const Bytes inner = Inner(30, 1, 0x01);
  const Bytes e1 = DeviceEnvelope(k.D2H, 1, inner);
  const Bytes e5 = DeviceEnvelope(k.D2H, 5, inner);
  const Bytes e3 = DeviceEnvelope(k.D2H, 3, inner);

  auto got = ch.Unwrap(e1);
  ASSERT_TRUE(got.has_value());
  Bytes want = inner;
  std::fill(want.begin() + 14, want.begin() + 18, 0);
  EXPECT_EQ(*got, want);
  // Jumping from counter 1 to 5 is allowed: envelopes may be lost, but the counter must rise.
  EXPECT_TRUE(ch.Unwrap(e5).has_value());

  Bytes tampered = DeviceEnvelope(k.D2H, 9, inner);
  // The ciphertext starts at 18 + 4 = 22, so byte 30 lies within it. The CRC is not recomputed
  // after the change.
  tampered[30] ^= 0x80;
  Bytes trailing = DeviceEnvelope(k.D2H, 6, inner);
  trailing.insert(trailing.end(), {1, 2, 3});
  Bytes cut = DeviceEnvelope(k.D2H, 7, inner);
  // Removes the last byte of the tag, while the header still states the full sealed size.
  cut.pop_back();
  // A sealed inner frame whose length field promises more than it holds.
  Bytes lying = Inner(30, 1);
  // The frame claims 40 payload bytes but holds one. It is sealed correctly, so it can be refused
  // only after decryption.
  lying[4] = 40;
  // A sealed inner frame with bytes past its length: they are cut off.
  Bytes longer = Inner(30, 1, 0x05);
  longer.push_back(0xEE);

  // The cases share one channel, so their order matters. It has accepted counter 5 when they
  // start; the refused envelopes with 7, 9 and 10 must leave that unchanged, or the later one with
  // counter 6 would not open.
  struct Case {
    const char* name;
    Bytes envelope;
    bool ok;
  } cases[] = {
      {"replayed", e1, false},
      {"late lower counter", e3, false},
      {"tampered", tampered, false},
      {"refusal status", DeviceEnvelope(k.D2H, 10, inner, 0xFFFFFFFF), false},
      {"wrong code", DeviceEnvelope(k.D2H, 10, inner, 0, 0x12), false},
      {"wrong address", DeviceEnvelope(k.D2H, 10, inner, 0, 2, 1), false},
      {"host direction",
       [&] {
         // Sealed with the H2D key but still with the device-to-host direction in the nonce, so it
         // is the key that does not match.
         Bytes e = DeviceEnvelope(k.H2D, 10, inner);
         return e;
       }(),
       false},
      {"cut", cut, false},
      {"short", Bytes(17), false},
      {"length beyond data", DeviceEnvelope(k.D2H, 10, lying), false},
      {"trailing bytes after the envelope", trailing, true},
      {"inner cut to its length", DeviceEnvelope(k.D2H, 11, longer), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ch.Unwrap(c.envelope);
    EXPECT_EQ(r.has_value(), c.ok);
    if (r) {
      // Both accepted cases carry 18 header bytes and one payload byte; whatever came after that
      // must be gone.
      EXPECT_EQ(r->size(), 19u);
    }
  }
  // The receivers' telemetry record passes whole although its version stands where a frame has
  // its length; a record of another size or command keeps the frame rules.
  Bytes sensors = Inner(0x1F00, 16, 0x44);
  // Under the frame rules a 3 here would cut the 34-byte record to 18 + 3 = 21 bytes.
  sensors[4] = 3;  // the version
  sensors[5] = 0;
  Bytes wantSensors = sensors;
  std::fill(wantSensors.begin() + 14, wantSensors.begin() + 18, 0);
  auto whole = ch.Unwrap(DeviceEnvelope(k.D2H, 12, sensors));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, wantSensors);
  Bytes longer35 = sensors;
  longer35.push_back(0x55);
  auto cut35 = ch.Unwrap(DeviceEnvelope(k.D2H, 13, longer35));
  ASSERT_TRUE(cut35.has_value());
  // One byte more than the record's 34 brings the frame rules back, and 18 + 3 = 21 bytes remain.
  EXPECT_EQ(cut35->size(), 21u);
  Bytes other = sensors;
  // Changes the command from 0x1F00 to 0x1F01 and leaves the size at 34, so the command alone
  // decides.
  other[2] = 0x01;
  auto cutOther = ch.Unwrap(DeviceEnvelope(k.D2H, 14, other));
  ASSERT_TRUE(cutOther.has_value());
  EXPECT_EQ(cutOther->size(), 21u);

  // The refused tampered envelope (counter 9) did not move the counter: a good 8 still opens.
  Channel fresh;
  fresh.Start(2, k);
  EXPECT_FALSE(fresh.Unwrap(tampered).has_value());
  EXPECT_TRUE(fresh.Unwrap(DeviceEnvelope(k.D2H, 8, inner)).has_value());
  fresh.Stop();
  // Counter 20 is higher than the 8 accepted before, so it is Stop that makes this fail.
  EXPECT_FALSE(fresh.Unwrap(DeviceEnvelope(k.D2H, 20, inner)).has_value());
}

// Gives each test its own folder and directs SecretsPath to a file in it through the environment
// variable. SetUp does not create the file, so a test must call Write before it expects a key.
class SecretsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test programs that run at the same time out of each
    // other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("sec_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "device.secrets").string();
    ::setenv(std::string(kSecretsFileEnv).c_str(), path_.c_str(), 1);
  }
  // The variable belongs to the whole process, so it is removed again before later tests run.
  void TearDown() override {
    ::unsetenv(std::string(kSecretsFileEnv).c_str());
    std::filesystem::remove_all(dir_);
  }
  void Write(const std::string& text, mode_t mode = 0600) {
    std::filesystem::remove(path_);
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // mode is changed. Setting the mode explicitly makes it independent of the umask.
    std::ofstream(path_) << text;
    ::chmod(path_.c_str(), mode);
  }
  std::filesystem::path dir_;
  std::string path_;
};

// Holds a complete key for 0xFF01 only, plus both labels. It also exercises a comment line, a
// comment after a value, upper-case digits and a blank line.
const char* kGood =
    "# test secrets\n"
    "product-ff01-a = 0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20\n"
    "product-ff01-b = FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF  # upper "
    "case\n"
    "\n"
    "derive-label = 746573742d64657269766521\n"
    "confirm-label = 746573742d636f6e6669726d2d6f6b2121\n";

TEST_F(SecretsFile, KeysAreTheExclusiveOrOfTheirHalves) {
  Write(kGood);
  auto k = ProductKey(0xFF01);
  ASSERT_TRUE(k.has_value()) << k.error().Message();
  ASSERT_TRUE(k->has_value());
  EXPECT_EQ((**k)[0], 0x01 ^ 0xFF);
  EXPECT_EQ((**k)[31], 0x20 ^ 0xFF);
  // 0xFF42 is not among the keyed products, so the call succeeds with an empty optional instead of
  // an error.
  auto unkeyed = ProductKey(0xFF42);
  ASSERT_TRUE(unkeyed.has_value());
  EXPECT_FALSE(unkeyed->has_value());
  auto labels = DerivationLabels();
  ASSERT_TRUE(labels.has_value());
  // The first byte of one label and the last of the other show that both were decoded over their
  // full length.
  EXPECT_EQ(labels->DeriveLabel[0], 't');
  EXPECT_EQ(labels->ConfirmLabel[16], '!');
}

TEST_F(SecretsFile, MissingOrBadSecretsAreNamedErrorsWithoutValues) {
  // The comma operator makes Write finish before ProductKey reads the file. That file is valid but
  // has no halves for 0xFF32.
  auto missingKey = (Write(kGood), ProductKey(0xFF32));
  ASSERT_FALSE(missingKey.has_value());
  EXPECT_TRUE(common::Is(missingKey.error(), ErrKeyMissing));

  // Each case fails at a different check: the file mode, the missing second half, 4 digits instead
  // of 64, the absent labels and an unknown name. The one without labels parses well and is
  // refused only in ProductKey.
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
  } cases[] = {
      {"readable by others", kGood, 0644},
      {"one half only", "product-ff01-a = " + std::string(64, 'a') + "\n", 0600},
      {"short key", "product-ff01-a = abcd\nproduct-ff01-b = abcd\n", 0600},
      {"no labels",
       std::string("product-ff01-a = ") + std::string(64, '1') +
           "\nproduct-ff01-b = " + std::string(64, '2') + "\n",
       0600},
      {"unknown name", "nonsense = 12\n", 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.text, c.mode);
    auto r = ProductKey(0xFF01);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(common::Is(r.error(), ErrKeyMissing));
    // These are pieces of the key values used in the cases, so finding them would mean that a
    // message quotes a secret.
    EXPECT_EQ(r.error().Message().find("aaaa"), std::string::npos);
    EXPECT_EQ(r.error().Message().find("1111"), std::string::npos);
  }
  std::filesystem::remove(path_);
  // 0xFF12 is a keyed product, so the missing file must be reported, unlike for a product without
  // a key.
  auto none = ProductKey(0xFF12);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(common::Is(none.error(), ErrKeyMissing));
}

}  // namespace
}  // namespace vesk::device::sec
