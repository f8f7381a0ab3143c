/*
 * Runs ReadRegularFile on real files in a temporary folder made for each test: sizes at and just
 * over the limit, paths that are not regular files, and a missing one. Both the message and the
 * error reachable through it are checked.
 */
#include "common/file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace common {
namespace {

class ReadRegularFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/file_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    EXPECT_TRUE(ReplaceFile(path, bytes, 0600).has_value());
    return path;
  }

  std::string dir_;
};

TEST_F(ReadRegularFileTest, ReadsAWholeFileUpToTheLimitAndNotAByteMore) {
  // Over the size of one read, so the pieces are put together.
  std::string bytes(20000, 'x');
  // A different last byte shows that the final piece, after two of 8192, landed at the end.
  bytes[19999] = 'y';
  const std::string path = write("start", bytes);
  Result<std::string> whole = ReadRegularFile(path, bytes.size());
  ASSERT_TRUE(whole.has_value()) << whole.error().Message();
  EXPECT_EQ(*whole, bytes);

  Result<std::string> cut = ReadRegularFile(path, bytes.size() - 1);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().Message(), "read " + path + ": larger than 19999 bytes");

  // A limit of 0 still admits an empty file: 0 bytes read is not more than the 0 left.
  Result<std::string> empty = ReadRegularFile(write("empty", ""), 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
}

TEST_F(ReadRegularFileTest, RefusesAnythingButARegularFileWithoutWaiting) {
  // A FIFO with no writer would block an open or a read for ever.
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // All three can be opened for reading, so it is the file type check after the open that refuses
  // them.
  for (const std::string& path : {fifo, dir_, std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    Result<std::string> got = ReadRegularFile(path, 100);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), ErrNotRegularFile));
    EXPECT_EQ(got.error().Message(), "open " + path + ": not a regular file");
  }
}

TEST_F(ReadRegularFileTest, NamesTheFileAndKeepsTheSystemsReason) {
  const std::string missing = dir_ + "/missing";
  Result<std::string> got = ReadRegularFile(missing, 100);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "open " + missing + ": No such file or directory");
  // The errno payload sits on the cause, below the error that adds the path, so As has to walk
  // down to it.
  const Errno* code = As<Errno>(got.error());
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->code, ENOENT);
}

}  // namespace
}  // namespace common
