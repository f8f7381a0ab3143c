#pragma once
// The installation's credentials record and the error values of reading it. The API key is the
// signature key of the cloud link and nothing else: it is never logged, shown or stored again.
// Thread-safe: a plain value and constants.

#include <string>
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

}  // namespace kindrel::config
