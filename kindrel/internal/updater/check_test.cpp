/*
 * Checks the URL and record rules on their own, and the release query and the download against a
 * fake cloud on this machine. The Software fixture starts that cloud and builds api_ from its URL;
 * a test then scripts release answers or registers an archive before it calls api_. Scripted
 * answers are used up in order, one per check, so the calls must follow the order of the script.
 * Failures are matched by error value, by message text, or by both.
 */
#include "kindrel/internal/updater/check.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "kindrel/internal/updater/archive_testing.hpp"
#include "tools/fakecloud/fake_cloud.hpp"

namespace kindrel::updater {
namespace {

using namespace std::chrono_literals;
using tools::fakecloud::ArtifactMode;

// A null err marks a URL that must be accepted; otherwise err is the value that common::Is must
// find in the failure.
TEST(APIBase, KeepsSchemeHostAndPortOfASecureCloudUrl) {
  struct Case {
    const char* url;
    const char* base;
    const common::Error* err;
  };
  const Case cases[] = {
      {"wss://cloud.example:8443/kindrel/ws?id=7", "https://cloud.example:8443", nullptr},
      {"https://user:pw@cloud.example/", "https://cloud.example", nullptr},
      {"wss://[::1]:9443", "https://[::1]:9443", nullptr},
      {"ws://cloud.example:8080/kindrel", "", &ErrInsecureCloudUrl},
      {"http://cloud.example", "", &ErrInsecureCloudUrl},
      {"ftp://cloud.example", "", &ErrUnsupportedScheme},
      {"wss:///kindrel", "", &ErrNoHost},
      {"", "", &ErrNoHost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto base = APIBase(c.url);
    if (c.err == nullptr) {
      ASSERT_TRUE(base) << base.error().Message();
      EXPECT_EQ(*base, c.base);
      continue;
    }
    ASSERT_FALSE(base);
    EXPECT_TRUE(common::Is(base.error(), *c.err)) << base.error().Message();
  }
  EXPECT_EQ(APIBase("ftp://h").error().Message(),
            R"(cloud url "ftp://h" has unsupported scheme "ftp")");
  EXPECT_EQ(APIBase("wss://").error().Message(), R"(cloud url "wss://" has no host)");
  // The port is no number, so the parser itself fails. Only the prefix is compared, since the rest
  // of the text is the parser's.
  auto bad = APIBase("wss://h:port/");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("parse cloud url: ")) << bad.error().Message();
}

// A record that passes verifiable as it stands. Its size sits exactly on the upper bound, so
// adding one byte is enough to cross it.
Release plausible() {
  Release r;
  r.hasUpdate = true;
  r.version = "2.0.1";
  r.artifactId = "art-1";
  r.fileName = "kindrel.tar.gz";
  r.size = 1 << 30;
  r.sha256 = std::string(64, 'a');
  return r;
}

TEST(Verifiable, SizeBoundsAndDigestForm) {
  struct Case {
    const char* name;
    void (*change)(Release&);
    const common::Error* err;
  };
  // Each change touches one field, so a failure points to one rule. "not hex" keeps 64 characters
  // and so gets past the length test to isHex, while "33 bytes" is 66 valid digits and fails by
  // length alone.
  const Case cases[] = {
      {"exactly 1 GiB", [](Release&) {}, nullptr},
      {"upper-case hex", [](Release& r) { r.sha256 = std::string(32, 'F') + std::string(32, '0'); },
       nullptr},
      {"one byte over 1 GiB", [](Release& r) { r.size += 1; }, &ErrSizeOutOfRange},
      {"empty archive", [](Release& r) { r.size = 0; }, &ErrSizeOutOfRange},
      {"no version", [](Release& r) { r.version.clear(); }, &ErrNoVersionOrBuild},
      {"no artifact", [](Release& r) { r.artifactId.clear(); }, &ErrNoVersionOrBuild},
      {"short digest", [](Release& r) { r.sha256.pop_back(); }, &ErrNoValidSha256},
      {"not hex", [](Release& r) { r.sha256[10] = 'g'; }, &ErrNoValidSha256},
      {"33 bytes", [](Release& r) { r.sha256 += "aa"; }, &ErrNoValidSha256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Release r = plausible();
    c.change(r);
    auto st = verifiable(r);
    if (c.err == nullptr) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(common::Is(st.error(), *c.err)) << st.error().Message();
    }
  }
  Release over = plausible();
  over.size += 1;
  EXPECT_EQ(verifiable(over).error().Message(), "release build size 1073741825 is out of range");
}

class Software : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests can rely on a started
  // cloud and a filled api_. The CA is passed as an extra root because the client would otherwise
  // reject the fake cloud's certificate.
  void SetUp() override {
    ASSERT_TRUE(cloud_.Start("key"));
    auto base = APIBase(cloud_.Url());
    ASSERT_TRUE(base) << base.error().Message();
    api_ = newAPI(*base, tools::fakecloud::FakeCloud::CaPem());
  }

  // A release of an archive of size bytes, served as mode.
  Release Serve(int64_t size, ArtifactMode mode, int chunkDelayMs = 0) {
    std::string bytes(static_cast<size_t>(size), '\0');
    // The values run 3, 10, 17 and so on, cut to eight bits. As 7 is odd, all 256 byte values
    // occur before the pattern repeats, so a lost or shifted byte shows in a comparison.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    testing::WriteFile(dir_ / "archive", bytes);
    auto info = cloud_.Artifact("builds/2.0.1", dir_ / "archive", mode, chunkDelayMs);
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void. The test goes on
    // after a failure, hence the empty digest below when info holds an error.
    EXPECT_TRUE(info) << info.error().Message();
    Release r = plausible();
    r.artifactId = "builds/2.0.1";
    // The size of the archive itself, whatever the mode makes the cloud send, so that Long and
    // Short disagree with the record.
    r.size = size;
    r.sha256 = info ? info->sha256 : "";
    return r;
  }

  tools::fakecloud::FakeCloud cloud_;
  api api_;
  testing::TempDir dir_;
};

TEST_F(Software, TheQueryNamesThePlatformInKeyOrder) {
  const std::string release =
      R"({"hasUpdate":true,"isMandatory":true,"version":"2.0.1","artifactId":"a1",)"
      R"("fileName":"kindrel-2.0.1.tar.gz","size":10,"sha256":"ab","notes":"fixes"})";
  ASSERT_TRUE(cloud_.Releases({{200, release, 0}, {200, release, 0}}));
  auto self = currentPlatform();
  ASSERT_TRUE(self);
  // platformFor takes the system by name, so the Windows query, the one with a format, can be
  // tested without running on Windows.
  auto windows = platformFor("windows", "amd64");
  ASSERT_TRUE(windows);
  struct Case {
    Platform platform;
    std::string query;
  };
  const Case cases[] = {
      {*self, "arch=X64&channel=STABLE&os=LINUX&version=2.0.0"},
      {*windows, "arch=X64&channel=STABLE&format=ZIP&os=WINDOWS&version=2.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = api_.checkUpdate(common::Context(), c.platform, "2.0.0");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->isMandatory);
    EXPECT_EQ(r->fileName, "kindrel-2.0.1.tar.gz");
    EXPECT_EQ(r->notes, "fixes");
    // The tap shows the request as the cloud received it, so the path and headers are checked
    // after the client has sent them.
    auto tap = cloud_.WaitTap("check", 5s);
    ASSERT_TRUE(tap) << tap.error().Message();
    EXPECT_EQ((*tap)["path"], "/software/kindrel/check-update?" + c.query);
    EXPECT_EQ((*tap)["headers"]["accept"], "application/json");
    EXPECT_EQ((*tap)["headers"]["accept-language"], "en");
  }
  EXPECT_EQ(api_.downloadURL("a b/c"), api_.base + "/software/artifacts/a%20b%2Fc/download");
}

// The fake cloud of the demonstration, unscripted, answers as a cloud whose newest release is the
// one running: a check that succeeds and finds nothing to install.
TEST_F(Software, AnUnscriptedCloudHasNoNewerRelease) {
  auto self = currentPlatform();
  ASSERT_TRUE(self);
  auto r = api_.checkUpdate(common::Context(), *self, "2.0.3");
  ASSERT_TRUE(r) << r.error().Message();
  // The version asked about comes back as the release, so hasUpdate tells that there is nothing to
  // install; a filled version does not.
  EXPECT_FALSE(r->hasUpdate);
  EXPECT_FALSE(r->isMandatory);
  EXPECT_EQ(r->version, "2.0.3");
}

TEST_F(Software, CheckFailures) {
  // One answer for each of the three checks that follow: a bad status, bad JSON, and 2 MiB of
  // blanks.
  ASSERT_TRUE(
      cloud_.Releases({{503, "", 0}, {200, "{not json", 0}, {200, std::string(2 << 20, ' '), 0}}));
  auto self = currentPlatform();
  ASSERT_TRUE(self);
  auto status = api_.checkUpdate(common::Context(), *self, "2.0.0");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "check update: unexpected status 503");
  auto syntax = api_.checkUpdate(common::Context(), *self, "2.0.0");
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(syntax.error().Message().starts_with("decode check update response: "))
      << syntax.error().Message();
  // Only the first MiB is read: all of it white space, so no value.
  auto padded = api_.checkUpdate(common::Context(), *self, "2.0.0");
  ASSERT_FALSE(padded);
  EXPECT_TRUE(padded.error().Message().starts_with("decode check update response: "))
      << padded.error().Message();

  // Same base but no extra root, so trust is the only difference from api_. The connection fails
  // before a request is sent, which is why the script holds no fourth answer.
  api untrusting = newAPI(api_.base);
  auto untrusted = untrusting.checkUpdate(common::Context(), *self, "2.0.0");
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().Message().starts_with("check update: GET https://localhost:"))
      << untrusted.error().Message();
}

TEST_F(Software, DownloadChecksSizeAndDigest) {
  constexpr int64_t kSize = 300000;
  struct Case {
    const char* name;
    ArtifactMode mode;
    const common::Error* err;
    std::string text;
  };
  // Long sends size + 1 bytes, the most that download accepts, so the message reads 300001.
  // Corrupt must keep the length, since the count is tested before the digest and would otherwise
  // give ErrSizeMismatch.
  const Case cases[] = {
      {"exact", ArtifactMode::Exact, nullptr, ""},
      {"one byte long", ArtifactMode::Long, &ErrSizeMismatch,
       "build size mismatch: got 300001 bytes, want 300000"},
      {"one byte short", ArtifactMode::Short, &ErrSizeMismatch,
       "build size mismatch: got 299999 bytes, want 300000"},
      {"wrong digest", ArtifactMode::Corrupt, &ErrSha256Mismatch, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Release r = Serve(kSize, c.mode);
    // New for each case: download only adds to the count and never resets it, so a shared one
    // would not equal kSize after a second run.
    Progress downloaded;
    std::string target = dir_ / "build";
    auto st = api_.download(common::Context(), target, downloaded, r);
    if (c.err == nullptr) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(testing::ReadFile(target), testing::ReadFile(dir_ / "archive"));
      EXPECT_EQ(downloaded.Bytes(), kSize);
      struct stat info {};
      ASSERT_EQ(::stat(target.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0600u);
      // The cases share one target path. Without the removal, a file left by this case could be
      // taken for one that a later case failed to clean up.
      std::filesystem::remove(target);
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(common::Is(st.error(), *c.err)) << st.error().Message();
    if (!c.text.empty()) {
      EXPECT_EQ(st.error().Message(), c.text);
    }
    EXPECT_FALSE(std::filesystem::exists(target));
  }

  // Upper-case hex in the record matches the lower-case digest.
  Release upper = Serve(1000, ArtifactMode::Exact);
  std::transform(upper.sha256.begin(), upper.sha256.end(), upper.sha256.begin(), ::toupper);
  Progress downloaded;
  auto st = api_.download(common::Context(), dir_ / "upper", downloaded, upper);
  EXPECT_TRUE(st) << st.error().Message();

  // Only the id differs from a release that has just downloaded well, so the 404 comes from the
  // id. The file is created before the request is sent, so its absence below shows that download
  // removed it.
  Release missing = upper;
  missing.artifactId = "nope";
  auto notFound = api_.download(common::Context(), dir_ / "missing", downloaded, missing);
  ASSERT_FALSE(notFound);
  EXPECT_EQ(notFound.error().Message(), "download build: unexpected status 404");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

TEST_F(Software, AnUntrustedCertificateGetsNoFile) {
  Release r = Serve(5000, ArtifactMode::Exact);
  // The root is the right one and only the port differs, so the failure comes from the certificate
  // served there and not from a missing root.
  api other = newAPI("https://localhost:" + std::to_string(cloud_.UntrustedPort()),
                     tools::fakecloud::FakeCloud::CaPem());
  Progress downloaded;
  auto st = other.download(common::Context(), dir_ / "build", downloaded, r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("download build: GET https://localhost:"))
      << st.error().Message();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "build"));
  // The handshake fails before there is a body, so no block reaches the counter.
  EXPECT_EQ(downloaded.Bytes(), 0);
}

TEST_F(Software, ACancelMidwayRemovesThePartialFile) {
  // 4 MiB in delayed chunks leaves time for the cancel to arrive while the body is still coming.
  Release r = Serve(4 << 20, ArtifactMode::Slow, 20);
  Progress downloaded;
  auto [ctx, cancel] = common::WithCancel(common::Context());
  // Waits for the first counted byte, so the cancel hits a running transfer and not the connection
  // setup. After 10 s it cancels anyway, so a stalled download cannot hang the test. The jthread
  // is declared after downloaded and therefore joins before that counter is destroyed.
  std::jthread canceler([&, cancel = cancel] {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (downloaded.Bytes() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    cancel();
  });
  std::string target = dir_ / "build";
  auto st = api_.download(ctx, target, downloaded, r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(common::Is(st.error(), common::ErrCanceled)) << st.error().Message();
  // Together the two bounds show that the transfer was cut in the middle: some bytes were written,
  // but not all.
  EXPECT_GT(downloaded.Bytes(), 0);
  EXPECT_LT(downloaded.Bytes(), r.size);
  EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
}  // namespace kindrel::updater
