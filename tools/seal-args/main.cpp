// seal-args: seals a JSON start record into a start file that vesk opens with -info, for tests
// and for running vesk by hand.
//
//   seal-args [-key file] [-out file.qkf] [record.json]   seal the record (stdin when no file)
//   seal-args [-key file] -new-key                        make a fresh key file first
//
// The key file defaults to the one vesk uses ($VESK_KEY_FILE, else start.key beside the
// programs). The record is sealed as written, so malformed records can be made on purpose; only
// text that is not JSON at all is refused. The output file is created with mode 0600, since the
// record carries ICE credentials. Exit codes: 0 done, 1 failure, 2 bad command line.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/format.hpp"
#include "common/json/json.hpp"
#include "common/seal.hpp"

namespace {

constexpr std::string_view kUsage =
    "Usage: seal-args [-key file] [-out file.qkf] [-new-key] [record.json]\n"
    "  -key file      key file (default: $VESK_KEY_FILE, else start.key beside the programs)\n"
    "  -out file.qkf  start file to write (default: standard output)\n"
    "  -new-key       create the key file with fresh random bytes first\n";

struct Options {
  std::optional<std::string> key;
  std::optional<std::string> out;
  std::optional<std::string> in;
  bool newKey = false;
  bool help = false;
};

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--")) a.remove_prefix(1);
    auto value = [&](std::optional<std::string>& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    if (a == "-h" || a == "-help") {
      o.help = true;
    } else if (a == "-key") {
      if (!value(o.key)) return std::nullopt;
    } else if (a == "-out") {
      if (!value(o.out)) return std::nullopt;
    } else if (a == "-new-key") {
      o.newKey = true;
    } else if (!a.starts_with('-') && !o.in) {
      o.in = std::string(a);
    } else {
      return std::nullopt;
    }
  }
  return o;
}

common::Result<std::string> ReadInput(const std::optional<std::string>& path) {
  std::ostringstream text;
  if (!path) {
    text << std::cin.rdbuf();
    return text.str();
  }
  FILE* f = std::fopen(path->c_str(), "rb");
  if (f == nullptr) return common::Fail(common::SystemError("open " + *path, errno));
  std::string content;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return common::Fail(common::Sprintf("read %s: failed", *path));
  return content;
}

common::Status WriteOutput(const std::optional<std::string>& path, const std::string& sealed) {
  if (!path) {
    std::fwrite(sealed.data(), 1, sealed.size(), stdout);
    return std::fflush(stdout) == 0 ? common::Ok() : common::Fail("write standard output: failed");
  }
  common::Fd fd(::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.Valid()) return common::Fail(common::SystemError("create " + *path, errno));
  if (auto st = common::WriteAll(fd.Get(), sealed); !st) {
    return common::Fail(common::Wrap("write " + *path, st.error()));
  }
  if (auto st = fd.Close(); !st) return common::Fail(common::Wrap("close " + *path, st.error()));
  return common::Ok();
}

common::Status Run(const Options& o) {
  std::string keyPath;
  if (o.key) {
    keyPath = *o.key;
  } else {
    common::Result<std::string> p = common::KeyFilePath();
    if (!p) return common::Fail(p.error());
    keyPath = *p;
  }
  if (o.newKey) {
    if (common::Status st = common::CreateKeyFile(keyPath); !st) return st;
    // Standard error, since standard output may carry the sealed record.
    std::fprintf(stderr, "seal-args: wrote a new key to %s\n", keyPath.c_str());
    if (!o.in && !o.out) return common::Ok();
  }
  common::Result<std::vector<uint8_t>> key = common::ReadKeyFile(keyPath);
  if (!key) return common::Fail(key.error());
  common::Result<std::string> record = ReadInput(o.in);
  if (!record) return common::Fail(record.error());
  if (auto checked = common::json::Compact(*record); !checked) {
    return common::Fail(common::Errorf("the record is not JSON: %w", checked.error()));
  }
  common::Result<std::string> sealed = common::EncryptAES(*record, *key);
  if (!sealed) return common::Fail(common::Errorf("seal: %w", sealed.error()));
  return WriteOutput(o.out, *sealed);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> options = ParseOptions(argc, argv);
  if (!options || options->help) {
    std::fputs(kUsage.data(), stderr);
    return options ? 0 : 2;
  }
  if (common::Status st = Run(*options); !st) {
    std::fprintf(stderr, "seal-args: %s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}
