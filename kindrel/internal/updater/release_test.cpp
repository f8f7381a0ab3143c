/*
 * Pins the updater's rules for build targets, version texts, archive names and the release JSON.
 * The first three run over tables of input and expected result and print the failing input, so a
 * new case is one more row. The JSON rule decodes one literal object. No test touches the disk or
 * depends on another.
 */
#include "kindrel/internal/updater/release.hpp"

#include <gtest/gtest.h>

namespace kindrel::updater {
namespace {

TEST(Platform, BuildTargetsMapToTheCloudsNames) {
  struct Case {
    const char* os;
    const char* arch;
    Platform want;
    // Null means the pair is supported and want is compared; otherwise want stays empty and only
    // the error's identity counts.
    const common::Error* err;
  };
  const Case cases[] = {
      {"windows", "amd64", {"WINDOWS", "X64", "ZIP"}, nullptr},
      {"linux", "amd64", {"LINUX", "X64", ""}, nullptr},
      {"linux", "arm64", {"LINUX", "ARM64", ""}, nullptr},
      {"darwin", "386", {"MACOS", "X86", ""}, nullptr},
      {"plan9", "amd64", {}, &ErrUnsupportedOs},
      {"linux", "riscv64", {}, &ErrUnsupportedArch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.os) + "/" + c.arch);
    auto p = platformFor(c.os, c.arch);
    if (c.err != nullptr) {
      ASSERT_FALSE(p);
      EXPECT_TRUE(common::Is(p.error(), *c.err));
      continue;
    }
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->OS, c.want.OS);
    EXPECT_EQ(p->Arch, c.want.Arch);
    EXPECT_EQ(p->Format, c.want.Format);
  }
  // Both parts are unknown here and the message names the os, so the os error wins over the arch
  // one.
  EXPECT_EQ(platformFor("plan9", "x").error().Message(), R"(unsupported os "plan9")");
  EXPECT_EQ(platformFor("linux", "mips").error().Message(), R"(unsupported arch "mips")");
  auto self = currentPlatform();
  ASSERT_TRUE(self) << self.error().Message();
  // Holds only for a Linux build, the one system these tests expect to run on.
  EXPECT_EQ(self->OS, "LINUX");
  EXPECT_EQ(self->Format, "");
}

TEST(CleanVersion, KeepsTheLeadingDigitsAndDots) {
  // The text is cut at the first other character, so "2.0.0-1-gf10775f" stops at the dash and
  // "v2.0.1" gives nothing. Dots at the ends go too: ".2.0." becomes "2.0".
  const std::pair<const char*, const char*> cases[] = {
      {"2.0.0-1-gf10775f", "2.0.0"}, {"2.0.1", "2.0.1"}, {"v2.0.1", ""}, {".2.0.", "2.0"}, {"", ""},
      {"10.20 beta", "10.20"},       {"...", ""},        {"3", "3"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanVersion(in), want) << in;
}

TEST(ArchiveKind, ByTheLowerCasedEnding) {
  // A bare ".gz" is no archive, only ".tar.gz" or ".tgz" is, and just the last ending counts:
  // "k.zip.exe" is None.
  const std::pair<const char*, ArchiveKind> cases[] = {
      {"kindrel.zip", ArchiveKind::Zip}, {"KINDREL.ZIP", ArchiveKind::Zip},
      {"k.tar.xz", ArchiveKind::Tar},    {"k.TXZ", ArchiveKind::Tar},
      {"k.tar.gz", ArchiveKind::Tar},    {"k.tgz", ArchiveKind::Tar},
      {"k.tar", ArchiveKind::Tar},       {"kindrel", ArchiveKind::None},
      {"k.gz", ArchiveKind::None},       {"k.zip.exe", ArchiveKind::None},
      {"", ArchiveKind::None},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(archiveKind(name), want) << name;
}

TEST(Release, DecodesTheCloudsKeys) {
  // The key "extra" matches no field and must not fail the decoding.
  auto r = common::json::Decode<Release>(
      R"({"hasUpdate":true,"isMandatory":false,"version":"2.0.1","artifactId":"a/1",)"
      R"("fileName":"k.tar.gz","size":1073741824,"sha256":"AB","notes":"n","extra":1})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->hasUpdate);
  EXPECT_EQ(r->version, "2.0.1");
  EXPECT_EQ(r->artifactId, "a/1");
  EXPECT_EQ(r->size, 1073741824);
  EXPECT_EQ(r->notes, "n");
  EXPECT_EQ(managedFiles(), (std::vector<std::string>{"kindrel", "vesk"}));
}

}  // namespace
}  // namespace kindrel::updater
