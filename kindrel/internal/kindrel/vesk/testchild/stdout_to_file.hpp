#pragma once
// For the tests that start vesk or its stand-in: what the children write reaches this process's
// standard output, which a test sends to a file for a while to read it.
// Thread-safety: one test at a time; nothing else may swap the descriptors meanwhile.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace kindrel::kindrel::vesk::testchild {

// While it lives, this process's standard output and error (the children's too) go to a file.
class StdoutToFile {
 public:
  explicit StdoutToFile(std::filesystem::path path) : path_(std::move(path)) {
    std::fflush(stdout);
    std::fflush(stderr);
    savedOut_ = ::dup(1);
    savedErr_ = ::dup(2);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StdoutToFile() { Restore(); }
  std::string Restore() {
    if (savedOut_ >= 0) {
      std::fflush(stdout);
      std::fflush(stderr);
      ::dup2(savedOut_, 1);
      ::dup2(savedErr_, 2);
      ::close(savedOut_);
      ::close(savedErr_);
      savedOut_ = -1;
    }
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path path_;
  int savedOut_ = -1, savedErr_ = -1;
};

}  // namespace kindrel::kindrel::vesk::testchild
