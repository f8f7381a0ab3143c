/*
 * Runs the credentials functions against real files in temporary directories, since their rules
 * concern names, modes and what is left on disk. The ReadDir tests write a directory, read it
 * under a log capture, and check the record or error as well as the log. The UpdateConfig tests
 * use an install directory, mostly with a second one for the source, and compare the names and
 * bytes left afterwards. Some cases depend on file permissions, which root bypasses, so they are
 * skipped or run under another file-system user there.
 */
#include "kindrel/internal/config/config.hpp"

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.hpp"
#include "gtest/gtest.h"
#include "kindrel/logs/capture.hpp"

namespace kindrel::config {
namespace {

namespace fs = std::filesystem;

// A directory of its own for each test, removed with its content when the object goes out of
// scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X in place, so it needs a writable string and leaves the real name
    // in it.
    std::string pattern = (fs::temp_directory_path() / "qkf-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    // Without the owner's rights the directory could not be emptied. Both calls report through ec,
    // because a destructor must not throw.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& Path() const { return path_; }
  fs::path Write(const std::string& name, const std::string& content, int mode = 0600) const {
    fs::path p = path_ / name;
    // The temporary stream is flushed and closed at the end of this statement. The mode is set
    // only afterwards, so the umask does not alter it and even a file of mode 0 can be given
    // content.
    std::ofstream(p, std::ios::binary) << content;
    ::chmod(p.c_str(), mode);
    return p;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path_)) names.push_back(e.path().filename());
    // Directory order is unspecified; sorting makes the list comparable. Subdirectories are listed
    // as well.
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  fs::path path_;
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Stream buffer iterators keep blanks and line breaks. A file that cannot be opened reads as
  // empty.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The key is a distinctive text so that a search of the captured log finds it if it leaks.
const std::string kRecord =
    R"({"url":"wss://cloud.example/ws?x=1","apiKey":"SECRET-KEY","kindrelId":"k-1"})";

TEST(ReadDir, Table) {
  const std::string valid = common::Base64Encode(kRecord);
  std::string wrapped = valid;
  // A break inside the text and one at its end, as in Base64 wrapped by a tool; both must be
  // skipped.
  wrapped.insert(8, "\r\n");
  wrapped += "\n";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> dirs;
    const common::Error* err;  // nullptr: reads
    Config want;
  };
  const Config full{"wss://cloud.example/ws?x=1", "SECRET-KEY", "k-1"};
  // In "two", the second file is junk, yet the error is ErrManyFiles: files are counted before any
  // is opened. A directory named x.qkf does not count. [1] is valid JSON but no object, so it is
  // refused, while an object with only unknown keys reads as an empty record.
  const std::vector<Case> cases = {
      {"no file", {{"a.txt", valid}}, {}, &ErrNoFiles, {}},
      {"one", {{"mine.qkf", valid}}, {}, nullptr, full},
      {"two", {{"a.qkf", valid}, {"b.qkf", "junk"}}, {}, &ErrManyFiles, {}},
      {"directory x.qkf", {{"c.qkf", valid}}, {"x.qkf"}, nullptr, full},
      {"upper case", {{"X.QKF", valid}}, {}, &ErrNoFiles, {}},
      {".qkf alone", {{".qkf", valid}}, {}, nullptr, full},
      {"not base64", {{"c.qkf", "%%%not base64"}}, {}, &ErrIncorrectFile, {}},
      {"base64 of [1]", {{"c.qkf", common::Base64Encode("[1]")}}, {}, &ErrIncorrectFile, {}},
      {"unknown keys",
       {{"c.qkf", common::Base64Encode(R"({"other":1,"more":"x"})")}},
       {},
       nullptr,
       {}},
      {"line breaks", {{"c.qkf", wrapped}}, {}, nullptr, full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [name, content] : c.files) dir.Write(name, content);
    for (const auto& d : c.dirs) fs::create_directory(dir.Path() / d);
    logs::Capture capture;
    auto got = ReadDir(dir.Path());
    if (c.err) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(common::Is(got.error(), *c.err)) << got.error().Message();
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->CloudUrl, c.want.CloudUrl);
      EXPECT_EQ(got->ApiKey, c.want.ApiKey);
      EXPECT_EQ(got->KindrelId, c.want.KindrelId);
      // Exactly one line: the debug record without its key. The permission warning has the same
      // prefix, but the files here have mode 0600 and do not cause it.
      EXPECT_EQ(capture.Count("config.Read: "), 1u);
    }
    // Checked for failed reads as well, where the content must not be logged either.
    EXPECT_EQ(capture.Text().find("SECRET-KEY"), std::string::npos);
  }
}

// The file holds the API key: one that other users may access is still used, with a warning.
TEST(ReadDir, WarnsOfAFileOtherUsersMayAccess) {
  struct Case {
    int mode;
    bool warns;
  };
  // Any bit for group or others is enough (mode & 077): 0640 leaves 040 and warns, 0400 leaves 0
  // and does not. 0620 shows that write access alone counts.
  for (const Case& c : {Case{0600, false}, Case{0400, false}, Case{0640, true}, Case{0644, true},
                        Case{0604, true}, Case{0620, true}}) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    const fs::path path = dir.Write("c.qkf", common::Base64Encode(kRecord), c.mode);
    logs::Capture capture;
    ASSERT_TRUE(ReadDir(dir.Path()));
    auto warnings = capture.Messages("lets other users access it");
    ASSERT_EQ(warnings.size(), c.warns ? 1u : 0u);
    if (!c.warns) continue;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
    EXPECT_EQ(warnings[0], "config.Read: " + path.string() + " lets other users access it (mode " +
                               mode + ") and it holds the API key: make it the owner's alone " +
                               "(chmod 600)");
  }
}

TEST(ReadDir, UnreadableFileAndMissingDirectory) {
  TempDir dir;
  // A directory that cannot be listed is told apart from one without credentials, which would be
  // ErrNoFiles.
  EXPECT_TRUE(common::Is(ReadDir((dir.Path() / "none").string()).error(), ErrReadingDirectory));
  // Mode 0 does not stop root, so the read below would succeed.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  dir.Write("c.qkf", common::Base64Encode(kRecord), 0);
  EXPECT_TRUE(common::Is(ReadDir(dir.Path()).error(), ErrReadingFile));
}

TEST(UpdateConfig, FromAnotherFolderLeavesOneOwnerOnlyFile) {
  TempDir install, downloads;
  install.Write("old.qkf", "old");
  install.Write("older.qkf", "older");
  install.Write("keep.txt", "x");
  // Group and others may access the source; the installed mode is 0664 & 0700 = 0600.
  fs::path source = downloads.Write("new.qkf", "new bytes\n", 0664);
  ASSERT_TRUE(UpdateConfig(source, install.Path()));
  // Both old files are gone, the unrelated one stays, and no temporary file is left behind.
  EXPECT_EQ(install.Names(), (std::vector<std::string>{"config.qkf", "keep.txt"}));
  EXPECT_EQ(readFile(install.Path() / "config.qkf"), "new bytes\n");
  struct stat st {};
  ASSERT_EQ(::stat((install.Path() / "config.qkf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The source is copied, not moved.
  EXPECT_EQ(readFile(source), "new bytes\n");
}

TEST(UpdateConfig, FailuresLeaveTheOldCredentials) {
  TempDir install, downloads;
  install.Write("old.qkf", "old");
  fs::create_directory(downloads.Path() / "dir.qkf");
  struct Case {
    std::string name;
    fs::path source;
    std::string message;  // empty: any failure
  };
  std::vector<Case> cases = {
      {"missing", downloads.Path() / "none.qkf",
       "config file " + (downloads.Path() / "none.qkf").string() + " does not exist"},
      {"directory", downloads.Path() / "dir.qkf",
       "config file " + (downloads.Path() / "dir.qkf").string() + " is a directory"},
  };
  // stat succeeds on a file of mode 0, so this one gets past the first checks and fails only when
  // it is read.
  cases.push_back({"unreadable", downloads.Write("locked.qkf", "x", 0), ""});
  // Neither may block nor pass for an empty file.
  ASSERT_EQ(::mkfifo((downloads.Path() / "fifo.qkf").c_str(), 0600), 0);
  cases.push_back({"a FIFO", downloads.Path() / "fifo.qkf",
                   "open " + (downloads.Path() / "fifo.qkf").string() + ": not a regular file"});
  // On Linux this passes for a regular file, but reading at offset 0 fails because nothing is
  // mapped there.
  cases.push_back({"a read that fails", "/proc/self/mem", ""});
  // mkdtemp makes the directory 0700. Other users need to pass through it, or the case run as
  // nobody would fail at stat instead of at the unreadable file.
  fs::permissions(downloads.Path(), fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::Status st = common::Ok();
    if (c.name == "unreadable" && ::geteuid() == 0) {
      // As root, on a thread of its own whose file-system user is nobody: that thread alone
      // loses the right to read what it does not own.
      std::thread([&] {
        ::setfsuid(65534);
        // The thread is joined before st is looked at, so the shared variable needs no lock.
        st = UpdateConfig(c.source, install.Path());
        ::setfsuid(0);
      }).join();
    } else {
      st = UpdateConfig(c.source, install.Path());
    }
    ASSERT_FALSE(st);
    if (!c.message.empty()) {
      EXPECT_EQ(st.error().Message(), c.message);
    }
    // The old file is still the only one: nothing was installed and no temporary file remains.
    EXPECT_EQ(install.Names(), (std::vector<std::string>{"old.qkf"}));
    EXPECT_EQ(readFile(install.Path() / "old.qkf"), "old");
  }
}

TEST(UpdateConfig, SourceThatIsTheInstalledFileStays) {
  TempDir install;
  // Both rounds share the directory. "config.qkf" is its own target: it is read whole before being
  // replaced and is spared by the clean-up. "mine.qkf" then replaces the file left by the first
  // round and is itself removed as a surplus ".qkf" file.
  for (const std::string name : {"config.qkf", "mine.qkf"}) {
    SCOPED_TRACE(name);
    fs::path source = install.Write(name, "creds-" + name);
    ASSERT_TRUE(UpdateConfig(source, install.Path()));
    EXPECT_EQ(install.Names(), (std::vector<std::string>{"config.qkf"}));
    EXPECT_EQ(readFile(install.Path() / "config.qkf"), "creds-" + name);
  }
}

TEST(DeleteAllQkf, RemovesOnlyQkfFiles) {
  TempDir dir;
  dir.Write("a.qkf", "1");
  dir.Write(".qkf", "2");
  // The extension is compared in exact case, so this one stays, while a file named just ".qkf" is
  // removed.
  dir.Write("B.QKF", "3");
  dir.Write("c.txt", "4");
  ASSERT_TRUE(DeleteAllQkf(dir.Path()));
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"B.QKF", "c.txt"}));
}

}  // namespace
}  // namespace kindrel::config
