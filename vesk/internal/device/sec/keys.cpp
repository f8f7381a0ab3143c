/*
 * Loads the secrets file and hands out product keys and derivation labels. Control runs from
 * SecretsPath to ReadSecrets, which parses the whole file into a Secrets value, and then to the
 * selection of one key or of the labels. No state is kept between calls, so an edited file takes
 * effect on the next call. ReadSecrets reports plain file errors; ProductKey and DerivationLabels
 * turn them into errors that wrap ErrKeyMissing, so callers test for that one error whatever went
 * wrong. Secrets wipes its contents when it is destroyed.
 */
#include "vesk/internal/device/sec/keys.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/defer.hpp"
#include "common/fd.hpp"
#include "common/file.hpp"
#include "common/format.hpp"
#include "common/text.hpp"

namespace vesk::device::sec {

namespace {

constexpr size_t kMaxFileSize = 64 * 1024;
// The blanks around a line's name and value; a line ends at '\n'.
constexpr std::string_view kLineSpace = " \t\r";

// Gives 0 to 15 for a digit of either case, and -1 for any other character, which DecodeHex tests
// before it shifts.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes exactly out.size() bytes of hex; false otherwise.
bool DecodeHex(std::string_view text, std::span<uint8_t> out) {
  // This exact length check also keeps the indexes below within text.
  if (text.size() != out.size() * 2) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = HexDigit(text[2 * i]);
    const int lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // "1f" gives 1 << 4 | 15 = 31. On a bad digit further on, the bytes decoded so far stay in
    // out, so callers must not use out after false.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

common::Error FileError(const std::string& path, std::string_view what) {
  return common::Error(common::Sprintf("secrets file %q: %s", path, what));
}

// The products that must have a key. ReadSecrets accepts halves for other ids too, but ProductKey
// gives no key for an id that is not listed here.
constexpr uint16_t kKeyed[] = {0xFF01, 0xFF12, 0xFF22, 0xFF32};

// Puts the text of ErrKeyMissing into the message and also wraps the error itself, so that
// common::Is still recognises it.
common::Error Missing(uint16_t product, std::string_view why) {
  return common::WrapWith(common::Sprintf("product key %#04x: %s: %v", product, why, ErrKeyMissing),
                          ErrKeyMissing);
}

}  // namespace

// Copies of Secrets are allowed, and each one wipes its own storage here.
Secrets::~Secrets() {
  for (auto& [product, halves] : Halves) {
    Wipe(halves.first);
    Wipe(halves.second);
  }
  if (KeyLabels) {
    Wipe(KeyLabels->DeriveLabel);
    Wipe(KeyLabels->ConfirmLabel);
  }
}

bool HasKey(uint16_t product) {
  for (uint16_t p : kKeyed) {
    if (p == product) return true;
  }
  return false;
}

common::Result<std::string> SecretsPath() {
  // A variable that is set but empty counts as unset. The std::string supplies the terminating
  // zero that getenv needs and a string_view does not promise.
  if (const char* env = std::getenv(std::string(kSecretsFileEnv).c_str()); env && *env) {
    return std::string(env);
  }
  common::Result<std::string> dir = common::ExecutableDir();
  if (!dir) {
    return common::Fail(common::Sprintf("secrets file: cannot find the program's folder: %s",
                                        dir.error().Message()));
  }
  return (std::filesystem::path(*dir) / kSecretsFileName).string();
}

common::Result<Secrets> ReadSecrets(const std::string& path) {
  struct stat st {};
  common::Result<common::Fd> fd = common::OpenRegularFile(path, st);
  if (!fd) return common::Fail(FileError(path, fd.error().Message()));
  // The mask 077 covers the group and other bits: 0644 & 077 is 044, so that file is refused,
  // while 0600 and 0400 pass.
  if ((st.st_mode & 077) != 0) {
    return common::Fail(FileError(
        path, common::Sprintf("mode %04o lets others access it (want 0600)", st.st_mode & 07777)));
  }
  // Read into one buffer of the final size, so that no copy of the secrets is left unwiped.
  std::string text(kMaxFileSize + 1, '\0');
  // Runs on every return below and clears the whole buffer. The views rest, line, name and value
  // all point into text, so nothing may keep them after the return.
  common::Defer cleanse(
      [&text] { Wipe(std::span(reinterpret_cast<uint8_t*>(text.data()), text.size())); });
  common::Result<size_t> read = common::ReadFull(fd->Get(), text);
  fd->Reset();
  if (!read) return common::Fail(FileError(path, read.error().Message()));
  const size_t got = *read;
  // The buffer is one byte larger than the limit, which tells a file of exactly 65536 bytes from a
  // longer one.
  if (got > kMaxFileSize) return common::Fail(FileError(path, "too large"));

  Secrets s;
  Labels labels;
  bool haveDerive = false, haveConfirm = false;
  // Records which halves were given, first for "a" and second for "b". Halves cannot tell, because
  // its operator[] creates both keys as soon as one is named.
  std::map<uint16_t, std::pair<bool, bool>> seen;
  std::string_view rest(text.data(), got);
  for (int lineNo = 1; !rest.empty(); ++lineNo) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // Without the npos test, end + 1 would wrap to 0 on a last line that has no '\n', and the loop
    // would never finish.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    // The comment is cut off before '=' is looked for, so an '=' inside a comment does not make a
    // setting.
    if (const size_t hash = line.find('#'); hash != std::string_view::npos)
      line = line.substr(0, hash);
    line = common::Trim(line, kLineSpace);
    if (line.empty()) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return common::Fail(FileError(path, common::Sprintf("line %d: want name = value", lineNo)));
    }
    const std::string_view name = common::Trim(line.substr(0, eq), kLineSpace);
    const std::string_view value = common::Trim(line.substr(eq + 1), kLineSpace);
    // Stays false when the four id digits of a product name do not decode, so that such a line is
    // refused below.
    bool ok = false;
    if (name == "derive-label") {
      // The test for a repeat comes first, so a second line does not overwrite the first value.
      ok = !haveDerive && DecodeHex(value, labels.DeriveLabel);
      haveDerive = true;
    } else if (name == "confirm-label") {
      ok = !haveConfirm && DecodeHex(value, labels.ConfirmLabel);
      haveConfirm = true;
    } else if (name.size() == 14 && name.starts_with("product-") && name[12] == '-' &&
               (name[13] == 'a' || name[13] == 'b')) {
      // "product-" fills positions 0 to 7, the id 8 to 11, a dash 12 and the half's letter 13,
      // which makes the 14 characters tested above.
      std::array<uint8_t, 2> id{};
      if (DecodeHex(name.substr(8, 4), id)) {
        // The id is written high byte first: "ff01" decodes to FF, 01 and gives 0xFF01. Upper and
        // lower case name the same product, so "FF01" after "ff01" is a repeat.
        const uint16_t product = static_cast<uint16_t>(id[0] << 8 | id[1]);
        auto& [key1, key2] = s.Halves[product];
        bool& have = name[13] == 'a' ? seen[product].first : seen[product].second;
        ok = !have && DecodeHex(value, name[13] == 'a' ? std::span<uint8_t>(key1)
                                                       : std::span<uint8_t>(key2));
        have = true;
      }
    } else {
      return common::Fail(
          FileError(path, common::Sprintf("line %d: unknown name %q", lineNo, name)));
    }
    if (!ok) {
      return common::Fail(FileError(
          path, common::Sprintf("line %d: %s is repeated or not the right number of hex digits",
                                lineNo, name)));
    }
  }
  // A lone half has to be refused here: its partner in Halves would otherwise pass for a real half
  // in ProductKey.
  for (const auto& [product, have] : seen) {
    if (!have.first || !have.second) {
      return common::Fail(
          FileError(path, common::Sprintf("product %#04x has only one key half", product)));
    }
  }
  // A file with neither label is accepted here; ProductKey and DerivationLabels report the lack
  // when the labels are wanted.
  if (haveDerive != haveConfirm) return common::Fail(FileError(path, "only one of the two labels"));
  if (haveDerive) s.KeyLabels = labels;
  Wipe(labels.DeriveLabel);
  Wipe(labels.ConfirmLabel);
  return s;
}

common::Result<std::optional<Key>> ProductKey(uint16_t product, const Secrets& s) {
  if (!HasKey(product)) return std::optional<Key>();
  auto it = s.Halves.find(product);
  if (it == s.Halves.end()) return common::Fail(Missing(product, "not in the secrets file"));
  // The key is withheld without the labels because Derive needs both to make session keys.
  if (!s.KeyLabels)
    return common::Fail(Missing(product, "the derivation labels are not in the secrets file"));
  Key k;
  // Byte by byte: halves 0x01 and 0xFF give 0xFE.
  for (size_t i = 0; i < kKeySize; ++i) k[i] = it->second.first[i] ^ it->second.second[i];
  return std::optional<Key>(k);
}

common::Result<std::optional<Key>> ProductKey(uint16_t product) {
  // Asked before the file is touched, so a product without a key works on a machine that has no
  // secrets file.
  if (!HasKey(product)) return std::optional<Key>();
  auto path = SecretsPath();
  if (!path) return common::Fail(Missing(product, path.error().Message()));
  auto s = ReadSecrets(*path);
  if (!s) return common::Fail(Missing(product, s.error().Message()));
  return ProductKey(product, *s);
}

common::Result<Labels> DerivationLabels() {
  auto path = SecretsPath();
  if (!path)
    return common::Fail(
        common::WrapWith(common::Sprintf("derivation labels: %v", path.error()), ErrKeyMissing));
  auto s = ReadSecrets(*path);
  if (!s)
    return common::Fail(
        common::WrapWith(common::Sprintf("derivation labels: %v", s.error()), ErrKeyMissing));
  if (!s->KeyLabels) {
    return common::Fail(common::WrapWith(
        common::Sprintf("derivation labels: not in secrets file %q", *path), ErrKeyMissing));
  }
  return *s->KeyLabels;
}

}  // namespace vesk::device::sec
