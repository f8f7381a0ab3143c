#pragma once
// The installation's credentials: one file beside the executable whose name ends with ".qkf"
// (exact case), holding the standard Base64 of the JSON record below (line breaks skipped,
// unknown keys ignored, no field required). The API key is the signature key of the cloud link
// and nothing else: it is never logged, shown or stored again.
// UpdateConfig replaces the installed file without a moment in which neither the old nor the
// new credentials exist: the source is read whole, written to a temporary file in the install
// directory (a name that does not end with ".qkf", so Read never sees it), synced and renamed
// over "config.qkf"; only then are the other ".qkf" files removed. "config.qkf" is owner-only.
// Thread-safe: plain functions over the file system.

#include <string>
#include <string_view>
#include <tuple>

#include "common/error.hpp"
#include "common/json/json.hpp"

namespace kindrel::config {

inline const common::Error ErrReadingPath{"error reading path"};
inline const common::Error ErrReadingDirectory{"error reading directory"};
inline const common::Error ErrManyFiles{
    "have many files with .qkf extension, please leave one file"};
inline const common::Error ErrNoFiles{"have no files with .qkf extension"};
inline const common::Error ErrReadingFile{"error reading .qkf file"};
inline const common::Error ErrIncorrectFile{"incorrect .qkf file, please create new"};

struct Config {
  std::string CloudUrl;  // the cloud's websocket URL
  std::string ApiKey;
  std::string KindrelId;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("url", &Config::CloudUrl), Field("apiKey", &Config::ApiKey),
                      Field("kindrelId", &Config::KindrelId));
  }
};

inline constexpr std::string_view kExtension = ".qkf";
inline constexpr std::string_view kInstalledName = "config.qkf";

// The credentials beside the running executable.
common::Result<Config> Read();
// The credentials file of dir (the steps of Read after finding the directory).
common::Result<Config> ReadDir(const std::string& dir);
// The record of a file's content; ErrIncorrectFile when it is not Base64 of a JSON object.
common::Result<Config> Decode(std::string_view content);

// Replaces the credentials of installDir by the file at source.
common::Status UpdateConfig(const std::string& source, const std::string& installDir);
// Removes every file of dir whose name ends with ".qkf", in name order; the first failure.
common::Status DeleteAllQkf(const std::string& dir);

}  // namespace kindrel::config
