#pragma once
// vesk's start arguments: the command line (-info path of the sealed start file, -v for the
// version) and the start file itself, a JSON record sealed with the start-file key (see
// common/seal.hpp for the key file and the seal). The options are parsed once per process; the
// file is read once at start-up, never changed or deleted, and its content lives in memory for
// the whole run.
// Threads: InitCommandLine and NewArgs are called by start-up only; the records are values.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "common/error.hpp"
#include "common/json/json.hpp"
#include "common/writer.hpp"

namespace vesk::flag {

inline const common::Error ErrVersionRequested{"version requested"};

// The parsed command line.
struct StartArgs {
  std::string pathTmpFile;  // -info
  bool version = false;     // -v
};

// The payload of the error that ParseCommandLine returns when the process must end at once: a
// malformed command line (code 2, after the message and the usage text) or a help request
// (code 0, after the usage text).
struct CommandLineExit {
  int code = 2;
};

struct DeviceInfo {
  std::string serial;  // chooses the driver; must not be empty
  std::string ip;
  std::string port;  // decimal text; the driver's open checks it
  bool busy = false;
  std::string localPort;  // empty: the drivers bind the device port itself

  // True when the serial is not empty.
  bool isValid() const;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("serial", &DeviceInfo::serial), Field("ip", &DeviceInfo::ip),
                      Field("port", &DeviceInfo::port), Field("busy", &DeviceInfo::busy),
                      Field("localPort", &DeviceInfo::localPort, common::json::OmitEmpty));
  }
};

struct IceServer {
  std::string host;
  int32_t port = 0;
  std::string username;
  std::string password;
  std::string type;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("host", &IceServer::host), Field("port", &IceServer::port),
                      Field("username", &IceServer::username),
                      Field("password", &IceServer::password), Field("type", &IceServer::type));
  }
};

struct Restrictions {
  bool txEnabled = false;
  bool isSharing = false;
  std::optional<bool> sharingMode;  // null or absent: not given

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("tx_enabled", &Restrictions::txEnabled),
                      Field("is_sharing", &Restrictions::isSharing),
                      Field("sharing_mode", &Restrictions::sharingMode));
  }
};
// {true false null}: the field values in order, an unset sharing mode as null.
std::string FormatValue(const Restrictions& r);

struct FileArgs {
  DeviceInfo device;
  std::string connectionUrl;  // the relay websocket URL, used whole
  std::vector<IceServer> iceServers;
  Restrictions restrictions;

  // False, after an ERROR line that says why, when the serial is empty or the URL is not an
  // absolute request URI (a scheme and the rest, or an absolute path). The URL is logged only
  // in its redacted form.
  bool IsValid() const;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(
        Field("deviceInfo", &FileArgs::device), Field("url", &FileArgs::connectionUrl),
        Field("iceServers", &FileArgs::iceServers), Field("restrictions", &FileArgs::restrictions));
  }
};

struct Args {
  StartArgs start;
  FileArgs file;
};

// Program initialisation: keeps the process command line for NewArgs.
void InitCommandLine(int argc, const char* const* argv);

// The command line and the opened start file. Parses the command line on the first call only;
// a malformed one, or -h/-help, ends the process there (exit 2, or 0 for help) after printing
// to standard error. Then, in order: -v gives ErrVersionRequested (without looking at -info);
// an empty -info gives "NewArgs: empty path to tmp file"; readFileArgs failures give
// "NewArgs: read file args: %w"; an invalid record gives "NewArgs: invalid fileArgs".
common::Result<Args> NewArgs();

// Parses options written -name=value, -name value or with two dashes; -v is a switch that also
// takes -v=true/false. Parsing stops at the first argument that is not an option, and after
// "--"; the rest is ignored. The message and the usage text go to out; the error then carries
// CommandLineExit.
common::Result<StartArgs> ParseCommandLine(std::span<const std::string> args, common::Writer& out);

// Opens, reads and unseals the start file, then decodes it. The key file is read only after
// the start file itself was read. Errors: the open and read errors as they are, the key
// file's error (which names the file, never its content), "decrypt: %w", "unmarshal: %w".
common::Result<FileArgs> readFileArgs(const std::string& path);
// As readFileArgs, with the key file given.
common::Result<FileArgs> readFileArgs(const std::string& path, const std::string& keyFile);

}  // namespace vesk::flag
