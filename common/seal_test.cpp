/*
 * Checks sealing, opening and the key file against real files, a Python script and the process's
 * environment. Keys come from KeyOf and are the same on every run, while the nonces are random.
 * Sealed text goes from EncryptAES straight to DecryptAES, is decoded and damaged on the way, or
 * crosses to the script through Reference in both directions. Key files go from Hex through
 * WriteFile to ReadKeyFile, inside a TempDir that each such test owns.
 */
#include "common/seal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/format.hpp"

namespace common {
namespace {

namespace fs = std::filesystem;

// Byte i is seed + 7 * i modulo 256, so two keys of one size with different seeds differ in every
// byte. With seed 200, byte 8 is 200 + 56 = 256, stored as 0.
std::vector<uint8_t> KeyOf(size_t size, uint8_t seed = 1) {
  std::vector<uint8_t> key(size);
  for (size_t i = 0; i < size; ++i) key[i] = static_cast<uint8_t>(seed + 7 * i);
  return key;
}

// Keeps the leading zero of values below 16 (5 gives "05"); without it the key would come out
// short of digits.
std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char b[3];
  for (uint8_t v : bytes) {
    std::snprintf(b, sizeof b, "%02x", v);
    out += b;
  }
  return out;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X in place, so it needs a writable buffer; path_ copies the result
    // before pattern goes out of scope.
    std::string pattern = (fs::temp_directory_path() / "seal-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// The temporary stream ends with its statement, so the content is flushed and the file closed
// before the mode changes. chmod sets the mode exactly, since the umask does not apply to it: 0620
// stays 0620.
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the independent reference seal with input from a file; its exit status and output.
std::pair<int, std::string> Reference(const std::string& args, const std::string& input,
                                      const TempDir& dir) {
  // popen gives a pipe in one direction, here for the output, so the input reaches the script
  // through a redirected file.
  std::string in = dir.File("ref-in");
  WriteFile(in, input);
  std::string cmd = "/usr/bin/python3 " VESK_TEST_DIR "/seal_reference.py " + args + " < " + in;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, ""};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose gives a wait status, not an exit code; an end by a signal has no exit code and becomes
  // -1.
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(Seal, RoundTripsWithEveryKeySizeAndFreshNonces) {
  for (size_t size : {16, 24, 32}) {
    SCOPED_TRACE(size);
    auto key = KeyOf(size);
    for (std::string plain :
         {std::string(), std::string("{\"url\":\"wss://x/\"}"), std::string(5000, '\x01')}) {
      auto a = EncryptAES(plain, key);
      auto b = EncryptAES(plain, key);
      ASSERT_TRUE(a && b);
      EXPECT_NE(*a, *b) << "each seal takes a fresh nonce";
      EXPECT_EQ(a->find_first_of("\r\n"), std::string::npos);
      auto raw = Base64Decode(*a);
      ASSERT_TRUE(raw);
      // The empty text still seals to 12 + 0 + 16 = 28 bytes, the 18-character JSON to 46.
      EXPECT_EQ(raw->size(), kSealNonceSize + plain.size() + kSealTagSize);
      auto opened = DecryptAES(*a, key);
      ASSERT_TRUE(opened) << opened.error().Message();
      EXPECT_EQ(*opened, plain);
    }
  }
}

TEST(Seal, KeySizeIsCheckedFirst) {
  for (size_t size : {0, 15, 31, 33, 64}) {
    SCOPED_TRACE(size);
    auto key = KeyOf(size);
    auto sealed = EncryptAES("x", key);
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().Message(),
              "invalid AES key size: " + std::to_string(size) + " bytes (must be 16, 24, or 32)");
    // Key and text are both bad here, so getting the key's message shows that the length is
    // checked before any decoding.
    auto opened = DecryptAES("not base64 at all!", key);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().Message(), sealed.error().Message());
  }
}

TEST(Seal, OpeningFailuresNameTheirStep) {
  auto key = KeyOf(32);
  // The trailing space matters: 12 + 18 + 16 = 46 bytes is one more than 15 groups of three, so
  // the Base64 ends in "==". With 45 bytes there would be no '=' and the two padding cases below
  // would lose their meaning.
  auto good = EncryptAES("{\"deviceInfo\":{}} ", key);  // 46 sealed bytes: padded
  ASSERT_TRUE(good);
  std::string flipped = *Base64Decode(*good);
  // Index 12 is the first ciphertext byte, just after the nonce. The cut below drops the last tag
  // byte and leaves 45 bytes, more than nonce and tag need, so both texts get as far as the tag
  // check.
  flipped[kSealNonceSize] ^= 1;
  std::string cut = Base64Decode(*good)->substr(0, Base64Decode(*good)->size() - 1);

  struct Case {
    const char* name;
    std::string text;
    std::vector<uint8_t> key;
    // Compared only when not empty; the two padding cases check just the kind of error.
    std::string message;
    const Error* is;
  };
  // The lengths lie on both sides of a limit: 0 and 11 bytes are less than a nonce, while 20 bytes
  // hold a nonce but no full tag and so fail as authentication, not as too short.
  const Case cases[] = {
      {"another key", *good, KeyOf(32, 9), "decryption failed: message authentication failed",
       &ErrMessageAuthentication},
      {"changed byte", Base64Encode(flipped), key,
       "decryption failed: message authentication failed", &ErrMessageAuthentication},
      {"cut text", Base64Encode(cut), key, "decryption failed: message authentication failed",
       &ErrMessageAuthentication},
      {"11 bytes", Base64Encode(std::string(11, 'n')), key, "ciphertext too short",
       &ErrCiphertextTooShort},
      {"20 bytes", Base64Encode(std::string(20, 'n')), key,
       "decryption failed: message authentication failed", &ErrMessageAuthentication},
      {"empty file", "", key, "ciphertext too short", &ErrCiphertextTooShort},
      {"not base64", "{\"deviceInfo\":{}}", key,
       "base64 decode failed: illegal base64 data at input byte 0", &ErrIllegalBase64},
      {"padding dropped", good->substr(0, good->find('=')), key, "", &ErrIllegalBase64},
      {"half the padding", good->substr(0, good->size() - 1), key, "", &ErrIllegalBase64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = DecryptAES(c.text, c.key);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(Is(opened.error(), *c.is)) << opened.error().Message();
    if (!c.message.empty()) {
      EXPECT_EQ(opened.error().Message(), c.message);
    }
  }
}

TEST(Seal, OpensWhatAnIndependentImplementationSealedAndTheReverse) {
  TempDir dir;
  auto key = KeyOf(32, 42);
  // The pad brings the text to 231 characters, which seal to 259 bytes or 348 Base64 characters,
  // enough for several lines at a width of 76.
  const std::string plain =
      std::string("{\"url\":\"wss://relay/\",\"pad\":\"") + std::string(200, 'p') + "\"}";
  for (const char* options : {"", "--wrap 76", "--crlf", "--wrap 76 --crlf"}) {
    SCOPED_TRACE(options);
    auto [status, sealed] = Reference("seal " + Hex(key) + " " + options, plain, dir);
    ASSERT_EQ(status, 0);
    // Makes sure the line breaks are really in the input; otherwise the wrapped runs could pass
    // without showing that DecryptAES accepts them.
    if (std::string(options).find("wrap") != std::string::npos) {
      ASSERT_NE(sealed.find("\r\n"), std::string::npos);
    }
    auto opened = DecryptAES(sealed, key);
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(*opened, plain);
  }

  auto ours = EncryptAES(plain, key);
  ASSERT_TRUE(ours);
  auto [status, opened] = Reference("open " + Hex(key), *ours, dir);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(opened, plain);
  // The same command just ended with 0 for the right key, so the script does run, and 1 differs
  // from the -1 of a run that was killed or never started.
  auto [wrongStatus, nothing] = Reference("open " + Hex(KeyOf(32, 43)), *ours, dir);
  EXPECT_EQ(wrongStatus, 1) << "the reference must refuse another key";
}

TEST(KeyFile, ReadsSixtyFourHexDigitsWithAnOptionalLineEnd) {
  TempDir dir;
  auto key = KeyOf(32, 200);
  std::string hex = Hex(key);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& content : {hex, hex + "\n", hex + "\r\n", upper}) {
    SCOPED_TRACE(content);
    std::string path = dir.File("start.key");
    WriteFile(path, content);
    auto read = ReadKeyFile(path);
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(*read, key);
    fs::remove(path);
  }
}

TEST(KeyFile, RefusesBadFilesNamingThePathButNeverTheContent) {
  TempDir dir;
  const std::string secret = Hex(KeyOf(32, 5));
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    std::string want;
  };
  // The first two rows hold a good key, so only the mode can refuse them. The others have mode
  // 0600 and bad content: 62 and 66 digits are one byte short and long, 63 digits and a g have the
  // right length, and two line ends are one too many.
  const Case cases[] = {
      {"readable by others", secret, 0644, "lets others access it"},
      {"group writable", secret, 0620, "lets others access it"},
      {"short", secret.substr(0, 62), 0600, "want 64 hexadecimal digits"},
      {"long", secret + "00", 0600, "want 64 hexadecimal digits"},
      {"not hex", secret.substr(0, 63) + "g", 0600, "want 64 hexadecimal digits"},
      {"blank lines", secret + "\n\n", 0600, "want 64 hexadecimal digits"},
      {"raw bytes", std::string(32, 'k'), 0600, "want 64 hexadecimal digits"},
      {"empty", "", 0600, "want 64 hexadecimal digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.File("start.key");
    WriteFile(path, c.content, c.mode);
    auto read = ReadKeyFile(path);
    ASSERT_FALSE(read);
    const std::string& msg = read.error().Message();
    EXPECT_NE(msg.find(path), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.want), std::string::npos) << msg;
    // Looks for the first 16 digits, not the whole key, so that an excerpt in the message is
    // caught too.
    EXPECT_EQ(msg.find(secret.substr(0, 16)), std::string::npos) << msg;
    fs::remove(path);
  }

  auto missing = ReadKeyFile(dir.File("absent.key"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("absent.key"), std::string::npos);
  EXPECT_NE(missing.error().Message().find("No such file"), std::string::npos);
  // Mode 0700 shuts out the group and others, so the refusal must come from the file type.
  fs::create_directory(dir.File("dir.key"));
  ::chmod(dir.File("dir.key").c_str(), 0700);
  auto directory = ReadKeyFile(dir.File("dir.key"));
  ASSERT_FALSE(directory);
  EXPECT_NE(directory.error().Message().find("not a regular file"), std::string::npos);
}

// The key must be this user's own file: a link, even to a good key, and a file of another user
// (which may be theirs, however private) are refused.
TEST(KeyFile, RefusesLinksAndFilesOfAnotherUser) {
  TempDir dir;
  const std::string good = dir.File("good.key");
  const std::string theirs = dir.File("theirs.key");
  WriteFile(good, Hex(KeyOf(32, 9)));
  WriteFile(theirs, Hex(KeyOf(32, 9)));
  // The target itself is accepted, so the refusal of to-good.key below comes from the link alone.
  ASSERT_TRUE(ReadKeyFile(good));
  // Only root can give a file away; for anyone else that case cannot be made.
  const bool givenAway = ::chown(theirs.c_str(), 65534, 65534) == 0;
  ASSERT_EQ(::symlink(good.c_str(), dir.File("to-good.key").c_str()), 0);
  ASSERT_EQ(::symlink(theirs.c_str(), dir.File("to-theirs.key").c_str()), 0);
  struct Case {
    const char* name;
    std::string path;
    std::string want;
  };
  std::vector<Case> cases = {
      {"a link to a good key", dir.File("to-good.key"), "not a regular file"},
      {"a link to another user's key", dir.File("to-theirs.key"), "not a regular file"},
  };
  // Without a successful chown the file is still this user's own and would be accepted. After it
  // the mode is still 0600, so the owner is the only reason left to refuse.
  if (givenAway) {
    cases.push_back({"another user's key", theirs,
                     Sprintf("owned by user 65534, not by this program's user %d", ::geteuid())});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = ReadKeyFile(c.path);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().Message().find(c.path), std::string::npos) << read.error().Message();
    EXPECT_NE(read.error().Message().find(c.want), std::string::npos) << read.error().Message();
  }
}

TEST(KeyFile, CreatedFileIsOwnerOnlyRandomAndNeverReplaced) {
  TempDir dir;
  std::string a = dir.File("a.key");
  std::string b = dir.File("b.key");
  ASSERT_TRUE(CreateKeyFile(a));
  ASSERT_TRUE(CreateKeyFile(b));
  struct stat st {};
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto ka = ReadKeyFile(a);
  auto kb = ReadKeyFile(b);
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(ka->size(), kStartKeySize);
  EXPECT_NE(*ka, *kb);

  // The content is compared as well, since a call that fails could still have truncated the file.
  std::string before = ReadFile(a);
  EXPECT_FALSE(CreateKeyFile(a));
  EXPECT_EQ(ReadFile(a), before);
}

TEST(KeyFile, PathComesFromTheEnvironmentOrSitsBesideTheProgram) {
  const char* saved = std::getenv("VESK_KEY_FILE");
  // Copied now because setenv may invalidate the text that getenv returned; later saved is only
  // tested for null, which tells an unset variable from an empty one.
  std::string keep = saved ? saved : "";
  ::setenv("VESK_KEY_FILE", "/tmp/some/start.key", 1);
  auto fromEnv = KeyFilePath();
  ASSERT_TRUE(fromEnv);
  EXPECT_EQ(*fromEnv, "/tmp/some/start.key");
  ::setenv("VESK_KEY_FILE", "", 1);
  auto beside = KeyFilePath();
  ASSERT_TRUE(beside);
  EXPECT_EQ(fs::path(*beside).filename(), "start.key");
  // /proc/self/exe links to the running test program, so the expected folder does not depend on
  // the working directory.
  EXPECT_EQ(fs::path(*beside).parent_path(), fs::read_symlink("/proc/self/exe").parent_path());
  if (saved) {
    ::setenv("VESK_KEY_FILE", keep.c_str(), 1);
  } else {
    ::unsetenv("VESK_KEY_FILE");
  }
}

}  // namespace
}  // namespace common
