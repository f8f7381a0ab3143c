/*
 * Turns the process command line into validated start arguments. InitCommandLine must run first to
 * store the words; NewArgs then parses them, ends the process on a usage error or a help request,
 * and otherwise reads the start file, decrypts it, decodes its JSON and checks the result. The
 * parsed options are kept in one process-wide record, while the start file is read again on every
 * NewArgs call that gets that far.
 */
#include "vesk/internal/flag/args.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/file.hpp"
#include "common/format.hpp"
#include "common/seal.hpp"
#include "common/websocket/url.hpp"
#include "vesk/internal/utils/crypt.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::flag {
namespace {

// Real start files are a few hundred bytes; a larger one is not a start file.
constexpr size_t kMaxStartFileSize = 1 << 20;

constexpr std::string_view kUsage =
    "Usage: vesk [-info path] [-v]\n"
    "  -info path\n"
    "        Path to start file\n"
    "  -v    Kindrel version\n";

// The process command line, kept by InitCommandLine. Start-up's task is the only one to touch
// it: it sets it and reads it before any other task runs.
struct CommandLine {
  // Tells a command line with no arguments from one that was never stored, since args is empty in
  // both cases.
  bool initialised = false;
  std::vector<std::string> args;
  std::optional<StartArgs> parsed;
};

CommandLine& Process() {
  static CommandLine line;
  return line;
}

// Does not end the process: it prints the message and usage, then returns an error carrying the
// exit code, on which NewArgs acts. This keeps ParseCommandLine callable without exiting.
common::Error Exit(common::Writer& out, int code, std::string_view message) {
  if (!message.empty()) (void)out.Write(common::Sprintf("%s\n", message));
  (void)out.Write(kUsage);
  return common::Error::Typed(code == 0 ? std::string("help requested") : std::string(message),
                              CommandLineExit{code});
}

// Only these exact spellings count; "yes" or "tRUE" gives nullopt, which the caller reports as a
// parse error.
std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Accepts a URL that has a scheme, or one without a scheme whose path starts with a slash; other
// relative forms fail.
bool IsAbsoluteRequestUri(std::string_view text) {
  common::Result<common::websocket::Url> url = common::websocket::ParseUrl(text);
  if (!url) return false;
  return !url->scheme.empty() || url->path.starts_with('/');
}

// The key is read only once the start file was: -v, -h and an empty -info never look for it.
common::Result<FileArgs> openFileArgs(std::string_view content, const std::string& keyFile) {
  common::Result<std::vector<uint8_t>> key = common::ReadKeyFile(keyFile);
  if (!key) return common::Fail(key.error());
  common::Result<std::string> plain = utils::DecryptAES(content, *key);
  if (!plain) return common::Fail(common::Errorf("decrypt: %w", plain.error()));
  common::Result<FileArgs> args = common::json::Decode<FileArgs>(*plain);
  if (!args) return common::Fail(common::Errorf("unmarshal: %w", args.error()));
  return args;
}

}  // namespace

// An unset sharingMode prints as null, which keeps it apart from one set to false.
std::string FormatValue(const Restrictions& r) {
  return common::Sprintf("{%v %v %s}", r.txEnabled, r.isSharing,
                         r.sharingMode ? (*r.sharingMode ? "true" : "false") : "null");
}

bool DeviceInfo::isValid() const { return !serial.empty(); }

bool FileArgs::IsValid() const {
  if (!device.isValid()) {
    logs::Errorf("DeviceInfo: serial is empty");
    return false;
  }
  if (!IsAbsoluteRequestUri(connectionUrl)) {
    logs::Errorf("FileArgs: invalid connection url(%s)",
                 common::websocket::RedactUrl(connectionUrl));
    return false;
  }
  return true;
}

// Skips argv[0] and copies the rest, so argv need not outlive the call. Dropping the earlier parse
// makes a repeated call take effect in the next NewArgs.
void InitCommandLine(int argc, const char* const* argv) {
  CommandLine& line = Process();
  line.args.clear();
  for (int i = 1; i < argc; ++i) line.args.emplace_back(argv[i]);
  line.initialised = true;
  line.parsed.reset();
}

// Takes one or two dashes alike and lets the last use of an option win. Parsing stops at the first
// word that is not an option, and what follows is ignored: "--info=/a -v x -info /b" sets the path
// to /a and the version flag, then stops at x.
common::Result<StartArgs> ParseCommandLine(std::span<const std::string> args, common::Writer& out) {
  StartArgs parsed;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
    std::string_view name = arg.substr(dashes);
    // Refuses forms such as "---v" and "-=x" before the split below, so the name there is not
    // empty.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return common::Fail(Exit(out, 2, common::Sprintf("bad flag syntax: %s", arg)));
    }
    std::optional<std::string_view> value;
    // Splits at the first equals sign only: "-info=a=b" gives the value "a=b". "-info=" gives a
    // value that is present but empty, so the next word is not consumed.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "v") {
      // A bare -v never takes the next word: "-v false" sets version to true, and "false" then
      // ends the options.
      if (!value) {
        parsed.version = true;
        continue;
      }
      std::optional<bool> b = ParseBool(*value);
      if (!b) {
        return common::Fail(
            Exit(out, 2, common::Sprintf("invalid boolean value %q for -v: parse error", *value)));
      }
      parsed.version = *b;
    } else if (name == "info") {
      if (!value) {
        if (i + 1 >= args.size()) {
          return common::Fail(Exit(out, 2, "flag needs an argument: -info"));
        }
        // The next word is taken whatever it looks like, so "-info -v" makes "-v" the path; the
        // increment keeps the loop from reading it again as an option.
        value = args[++i];
      }
      parsed.pathTmpFile = std::string(*value);
    } else if (name == "h" || name == "help") {
      return common::Fail(Exit(out, 0, ""));
    } else {
      return common::Fail(
          Exit(out, 2, common::Sprintf("flag provided but not defined: -%s", name)));
    }
  }
  return parsed;
}

common::Result<Args> NewArgs() {
  CommandLine& line = Process();
  if (!line.initialised) return common::Fail("NewArgs: args not initialised");
  if (!line.parsed) {
    common::FileWriter err(stderr);
    common::Result<StartArgs> parsed = ParseCommandLine(line.args, err);
    if (!parsed) {
      // An error without a CommandLineExit still ends the process, with code 2.
      const CommandLineExit* exit = common::As<CommandLineExit>(parsed.error());
      std::fflush(stderr);
      std::exit(exit ? exit->code : 2);
    }
    line.parsed = *parsed;
  }
  // A copy, because start is moved into the result below and line.parsed must stay whole for later
  // calls.
  StartArgs start = *line.parsed;
  // Comes before the path check, so -v works without -info and wins when both are given.
  if (start.version) return common::Fail(ErrVersionRequested);
  if (start.pathTmpFile.empty()) return common::Fail("NewArgs: empty path to tmp file");
  common::Result<FileArgs> file = readFileArgs(start.pathTmpFile);
  if (!file) return common::Fail(common::Errorf("NewArgs: read file args: %w", file.error()));
  if (!file->IsValid()) return common::Fail("NewArgs: invalid fileArgs");
  return Args{std::move(start), std::move(*file)};
}

// Finds the key file's path only after the start file has been read, so an unreadable start file
// is the error reported first.
common::Result<FileArgs> readFileArgs(const std::string& path) {
  common::Result<std::string> content = common::ReadRegularFile(path, kMaxStartFileSize);
  if (!content) return common::Fail(content.error());
  common::Result<std::string> keyFile = common::KeyFilePath();
  if (!keyFile) return common::Fail(keyFile.error());
  return openFileArgs(*content, *keyFile);
}

// Does the same with a key path chosen by the caller, without calling KeyFilePath.
common::Result<FileArgs> readFileArgs(const std::string& path, const std::string& keyFile) {
  common::Result<std::string> content = common::ReadRegularFile(path, kMaxStartFileSize);
  if (!content) return common::Fail(content.error());
  return openFileArgs(*content, keyFile);
}

}  // namespace vesk::flag
