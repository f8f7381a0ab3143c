/*
 * Runs extract on archives that WriteArchive builds as zip, tar.gz and tar.xz, and compares three
 * things: the returned map or error, what lies in the staging folder, and a snapshot of everything
 * beside that folder. Tests that loop over formats or cases remove and recreate the staging folder
 * before each run, because files are created exclusively there and a leftover would fail the next
 * run or spoil its count. The later tests pin down the exact error texts, the refusal of input
 * that does not match the given kind, and cancellation.
 */
#include "kindrel/internal/updater/archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "kindrel/internal/updater/archive_testing.hpp"

namespace kindrel::updater {
namespace {

using testing::Entry;
using testing::Format;
using testing::Type;

constexpr Format kFormats[] = {Format::Zip, Format::TarGz, Format::TarXz};

// An installation with its two files, and the staging folder inside it where an update unpacks.
class Extract : public ::testing::Test {
 protected:
  // The depth matters: from install/.update/staging, "../../kindrel" is install/kindrel and
  // "../../../outside/vesk" lands in outside, so a name followed as written would change a path
  // that Outside() records.
  void SetUp() override {
    std::filesystem::create_directories(root_ / "install/.update/staging");
    std::filesystem::create_directories(root_ / "outside");
    testing::WriteFile(root_ / "install/kindrel", "installed kindrel", 0755);
    testing::WriteFile(root_ / "install/vesk", "installed vesk", 0755);
  }

  std::string Staging() const { return root_ / "install/.update/staging"; }
  // The installation and everything beside it, the staging folder left out.
  std::map<std::string, std::string> Outside() const {
    // The skip path is relative to root_ and drops the staging folder itself too, so recreating it
    // does not alter the snapshot.
    return testing::Snapshot(root_.Path(), "install/.update/staging");
  }

  testing::TempDir root_;
  // Kept apart from root_ so that the archives never show up in Outside().
  testing::TempDir archives_;
};

TEST_F(Extract, StagesTheTwoExecutablesByTheirBareNames) {
  for (Format f : kFormats) {
    SCOPED_TRACE(testing::FormatName(f));
    std::filesystem::remove_all(Staging());
    std::filesystem::create_directory(Staging());
    // The backslash entry is staged as kindrel only if "\" separates path elements; otherwise its
    // last element would be "bin\kindrel" and the archive would have no kindrel.
    std::string archive = testing::WriteArchive(archives_.Path(), f,
                                                {{"release/", "", Type::Dir},
                                                 {"release/README", "read me"},
                                                 {"release/bin\\kindrel", "new kindrel"},
                                                 {"release/vesk", std::string(200000, 'v')}});
    auto before = Outside();
    auto staged = extract(common::Context(), archive, archiveKind(archive), Staging());
    ASSERT_TRUE(staged) << staged.error().Message();
    EXPECT_EQ(*staged,
              (Extracted{{"kindrel", Staging() + "/kindrel"}, {"vesk", Staging() + "/vesk"}}));
    EXPECT_EQ(testing::ReadFile(Staging() + "/kindrel"), "new kindrel");
    EXPECT_EQ(testing::ReadFile(Staging() + "/vesk"), std::string(200000, 'v'));
    struct stat info {};
    ASSERT_EQ(::stat((Staging() + "/kindrel").c_str(), &info), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so none of those
    // may be set either.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    // Snapshot lists folders as well, so a "release" folder made on the way would raise the count
    // just as a staged README would.
    EXPECT_EQ(testing::Snapshot(Staging()).size(), 2u);
    EXPECT_EQ(Outside(), before);
  }
}

TEST_F(Extract, HostileArchivesWriteNothingOutsideTheStagingFolder) {
  const std::string outside = root_ / "outside";
  const std::string big(200000, 'b');
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    const common::Error* err;  // nullptr: the staged names below
    std::vector<std::string> staged;
    // False for hard links: the zip writer has no such type and would store the entry as a regular
    // file, which extract accepts.
    bool zip = true;  // the case can be written as zip
  };
  // Where a good kindrel comes before the entry that fails, as with the device node and the
  // compression bomb, the case also shows that a file already written is removed again.
  const Case cases[] = {
      {"names climbing out",
       {{"../../kindrel", "k"}, {"../../../outside/vesk", "v"}, {"../../evil", "e"}},
       nullptr,
       {"kindrel", "vesk"}},
      {"absolute paths", {{outside + "/kindrel", "k"}, {"/etc/passwd", "x"}}, nullptr, {"kindrel"}},
      {"backslashes", {{"..\\..\\kindrel", "k"}, {"C:\\vesk", "v"}}, nullptr, {"kindrel", "vesk"}},
      {"symbolic link named kindrel",
       {{"kindrel", outside + "/x", Type::Symlink}},
       &ErrNotRegularFile,
       {}},
      {"hard link named kindrel",
       {{"other", "o"}, {"kindrel", "other", Type::Hardlink}},
       &ErrNotRegularFile,
       {},
       false},
      {"link to a folder outside, then a file through it",
       {{"dir", outside, Type::Symlink}, {"dir/kindrel", "k"}, {"dir/vesk", "v"}},
       nullptr,
       {"kindrel", "vesk"}},
      {"device node named vesk",
       {{"kindrel", "k"}, {"vesk", "", Type::CharDevice}},
       &ErrNotRegularFile,
       {}},
      {"entry over the limit", {{"kindrel", big}}, &ErrEntryTooLarge, {}},
      // The reader holds an entry to the size its header gives: a zip reader refuses the rest,
      // and in a tar it reads as a damaged header.
      {"header understates the size", {{"kindrel", big, Type::File, 10}}, &ErrReadArchive, {}},
      {"compression bomb",
       {{"kindrel", "k"}, {"filler", std::string(512 << 10, '\0')}},
       &ErrUnpacksTooLarge,
       {}},
      {"two kindrel", {{"a/kindrel", "1"}, {"b/kindrel", "2"}}, &ErrSeveralFiles, {}},
      {"KINDREL only", {{"KINDREL", "k"}, {"Vesk", "v"}}, &ErrArchiveHasNo, {}},
      {"a folder named vesk",
       {{"vesk/", "", Type::Dir}, {"vesk/kindrel", "k"}},
       nullptr,
       {"kindrel"}},
  };
  // 64 KiB for one file and 256 KiB in total, so each limit is hit alone: the 200000 bytes of big
  // exceed the first but not the second, and the 512 KiB filler, which is never kept, exceeds the
  // total. A claimed size of 10 is under both, which leaves that failure to the reader.
  const ExtractLimits limits{65536, 256 << 10};
  for (Format f : kFormats) {
    for (const Case& c : cases) {
      if (f == Format::Zip && !c.zip) continue;
      SCOPED_TRACE(std::string(testing::FormatName(f)) + ": " + c.name);
      std::filesystem::remove_all(Staging());
      std::filesystem::create_directory(Staging());
      std::string archive = testing::WriteArchive(archives_.Path(), f, c.entries);
      auto before = Outside();
      auto staged = extract(common::Context(), archive, archiveKind(archive), Staging(), limits);
      // Checked ahead of the branch on c.err, so it holds for failed runs as well as successful
      // ones.
      EXPECT_EQ(Outside(), before);
      EXPECT_EQ(testing::ReadFile(root_ / "install/kindrel"), "installed kindrel");
      if (c.err != nullptr) {
        ASSERT_FALSE(staged);
        // Compared by kind, since the message can carry the entry's name or a limit.
        EXPECT_TRUE(common::Is(staged.error(), *c.err)) << staged.error().Message();
        EXPECT_TRUE(testing::Snapshot(Staging()).empty());
        continue;
      }
      ASSERT_TRUE(staged) << staged.error().Message();
      std::vector<std::string> names;
      for (const auto& [name, path] : *staged) names.push_back(name);
      // The map yields its names in sorted order, so c.staged must list kindrel before vesk.
      EXPECT_EQ(names, c.staged);
      // Catches what the map would not report, such as a link "dir" created in the staging folder.
      EXPECT_EQ(testing::Snapshot(Staging()).size(), c.staged.size());
    }
  }
}

TEST_F(Extract, ErrorTextsNameTheEntry) {
  // Different folders and separators, yet both reduce to the bare name kindrel, which is the name
  // the message gives.
  std::string archive = testing::WriteArchive(archives_.Path(), Format::Zip,
                                              {{"x/kindrel", "1"}, {"y\\kindrel", "2"}});
  auto several = extract(common::Context(), archive, ArchiveKind::Zip, Staging());
  ASSERT_FALSE(several);
  EXPECT_EQ(several.error().Message(), "archive has several kindrel files");

  std::filesystem::remove_all(Staging());
  std::filesystem::create_directory(Staging());
  archive = testing::WriteArchive(archives_.Path(), Format::TarGz,
                                  {{"bin/kindrel", "", Type::CharDevice}});
  auto device = extract(common::Context(), archive, ArchiveKind::Tar, Staging());
  ASSERT_FALSE(device);
  // Here the message quotes the entry's full path in the archive, not the bare name.
  EXPECT_EQ(device.error().Message(), R"(archive entry "bin/kindrel" is not a regular file)");

  archive = testing::WriteArchive(archives_.Path(), Format::TarXz, {{"kindrel", "12345"}});
  // Five bytes against a limit of 4; the total of 1 MiB stays out of the way.
  auto large = extract(common::Context(), archive, ArchiveKind::Tar, Staging(), {4, 1 << 20});
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().Message(), R"(archive entry "kindrel" is larger than 4 bytes)");

  archive = testing::WriteArchive(archives_.Path(), Format::TarXz, {{"vesk", "v"}});
  auto none = extract(common::Context(), archive, ArchiveKind::Tar, Staging());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "archive has no kindrel");

  // The file is a readable tar.xz, so the refusal comes from the kind passed in, not from the
  // content.
  auto notArchive = extract(common::Context(), archive, ArchiveKind::None, Staging());
  ASSERT_FALSE(notArchive);
  EXPECT_EQ(notArchive.error().Message(), "build is not an archive");
}

TEST_F(Extract, ReadersTakeOnlyTheirOwnFormatAndStopWithTheContext) {
  std::string tarball = testing::WriteArchive(archives_.Path(), Format::TarGz, {{"kindrel", "k"}});
  auto wrongKind = extract(common::Context(), tarball, ArchiveKind::Zip, Staging());
  ASSERT_FALSE(wrongKind);
  EXPECT_TRUE(common::Is(wrongKind.error(), ErrReadArchive)) << wrongKind.error().Message();
  // Long enough for a whole 512-byte tar header, so it is the content that fails and not a short
  // read.
  testing::WriteFile(archives_ / "garbage.tar", std::string(3000, 'g'));
  auto garbage = extract(common::Context(), archives_ / "garbage.tar", ArchiveKind::Tar, Staging());
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(common::Is(garbage.error(), ErrReadArchive)) << garbage.error().Message();

  auto [ctx, cancel] = common::WithCancel(common::Context());
  // Cancelled before the call, so the result does not depend on timing; the same tarball is
  // otherwise valid, which leaves cancellation as the only cause of failure.
  cancel();
  auto canceled = extract(ctx, tarball, ArchiveKind::Tar, Staging());
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(common::Is(canceled.error(), common::ErrCanceled)) << canceled.error().Message();
  // Nothing emptied the folder during this test, so this covers all three failed calls.
  EXPECT_TRUE(testing::Snapshot(Staging()).empty());
}

}  // namespace
}  // namespace kindrel::updater
