#include "vesk/internal/fftplans/wisdom_cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace vesk::fftplans {
namespace {

namespace fs = std::filesystem;

class WisdomCache : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "wisdom-cache-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  static void Put(const fs::path& file, const std::string& text, mode_t mode) {
    std::ofstream(file) << text;
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
  }

  fs::path root_;
};

constexpr const char* kWisdom = "(fftw-3.3.10 fftw_wisdom #x1 #x2 #x3 #x4)\n";

// A file is read only from a place no other user could have written.
TEST_F(WisdomCache, ReadsOnlyFromATrustedPlace) {
  struct place {
    const char* name;
    std::function<void(const fs::path& dir)> make;  // the folder dir to make, with wisdom in it
    bool trusted;
    bool rootOnly = false;  // needs another user's file, which only root can make
  };
  const auto folder = [](mode_t mode) {
    return [mode](const fs::path& dir) {
      fs::create_directory(dir);
      ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
    };
  };
  const place places[] = {
      {"the owner's file in the owner's folder",
       [&](const fs::path& dir) {
         folder(0755)(dir);
         Put(dir / "wisdom", kWisdom, 0644);
       },
       true},
      {"a file others may write",
       [&](const fs::path& dir) {
         folder(0755)(dir);
         Put(dir / "wisdom", kWisdom, 0646);
       },
       false},
      {"a file the group may write",
       [&](const fs::path& dir) {
         folder(0755)(dir);
         Put(dir / "wisdom", kWisdom, 0664);
       },
       false},
      {"a folder others may write",
       [&](const fs::path& dir) {
         folder(0777)(dir);
         Put(dir / "wisdom", kWisdom, 0644);
       },
       false},
      {"a link to a trusted file",
       [&](const fs::path& dir) {
         folder(0755)(dir);
         Put(dir / "elsewhere", kWisdom, 0644);
         fs::create_symlink(dir / "elsewhere", dir / "wisdom");
       },
       false},
      {"a folder that is a link",
       [&](const fs::path& dir) {
         folder(0755)(dir.string() + ".real");
         Put(dir.string() + ".real/wisdom", kWisdom, 0644);
         fs::create_directory_symlink(dir.string() + ".real", dir);
       },
       false},
      {"a FIFO",
       [&](const fs::path& dir) {
         folder(0755)(dir);
         ASSERT_EQ(::mkfifo((dir / "wisdom").c_str(), 0644), 0);
       },
       false},
      {"another user's file",
       [&](const fs::path& dir) {
         folder(0755)(dir);
         Put(dir / "wisdom", kWisdom, 0644);
         ASSERT_EQ(::chown((dir / "wisdom").c_str(), 65534, 65534), 0);
       },
       false, true},
  };
  int n = 0;
  for (const place& p : places) {
    SCOPED_TRACE(p.name);
    if (p.rootOnly && ::geteuid() != 0) continue;
    const fs::path dir = root_ / ("case" + std::to_string(n++));
    p.make(dir);
    auto read = ReadWisdom(dir.string(), kDoubleWisdomFile);
    if (p.trusted) {
      ASSERT_TRUE(read) << read.error().Message();
      EXPECT_EQ(*read, kWisdom);
    } else {
      ASSERT_FALSE(read);
      EXPECT_TRUE(common::Is(read.error(), ErrUntrusted)) << read.error().Message();
    }
  }
}

TEST_F(WisdomCache, NothingCachedYetIsEmpty) {
  for (const fs::path& dir : {root_ / "absent", root_}) {
    SCOPED_TRACE(dir);
    auto read = ReadWisdom(dir.string(), kFloatWisdomFile);
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(*read, "");
  }
}

// Written into a folder made for it, replaced whole, and read back as written.
TEST_F(WisdomCache, WritesReplaceTheFileWhole) {
  const fs::path dir = root_ / "fftw";
  for (const std::string& text :
       {std::string(kWisdom), std::string("(fftw-3.3.10 fftwf_wisdom)")}) {
    ASSERT_TRUE(WriteWisdom(dir.string(), kFloatWisdomFile, text));
    auto read = ReadWisdom(dir.string(), kFloatWisdomFile);
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(*read, text);
  }
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(dir / "wisdomf").permissions(), fs::perms(0644));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// One holder at a time, in this process or another: the same lock the wisdom job's flock(1)
// takes.
TEST_F(WisdomCache, PlanningLockHasOneHolder) {
  const fs::path dir = root_ / "fftw";
  const std::string tryOther = "flock -n " + (dir / kPlannerLockFile).string() + " true";
  {
    auto held = TryLockPlanning(dir.string());
    ASSERT_TRUE(held) << held.error().Message();
    ASSERT_TRUE(held->Valid());
    auto again = TryLockPlanning(dir.string());
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_FALSE(again->Valid());
    EXPECT_NE(std::system(tryOther.c_str()), 0);
  }
  EXPECT_EQ(std::system(tryOther.c_str()), 0);
  auto after = TryLockPlanning(dir.string());
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_TRUE(after->Valid());
}

}  // namespace
}  // namespace vesk::fftplans
