#pragma once
// The files of the web page, compiled into the program (static/ of this directory), and the
// page template with its two values: the web port ({{.Port}}) and the account-page addresses of
// the cloud service ({{.AccountPages}}, a JSON object safe inside a script element).
// Thread-safe: immutable tables and pure functions.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kindrel::service {

struct EmbeddedFile {
  std::string_view name;  // "index.html", "fonts/inter-var.woff2"
  std::string_view data;
};

std::span<const EmbeddedFile> EmbeddedFiles();
// The file of that name, nullopt when there is none.
std::optional<std::string_view> FindEmbedded(std::string_view name);
// "text/css; charset=utf-8" for "styles.css"; application/octet-stream for an unknown ending.
std::string_view ContentType(std::string_view name);

struct PageValues {
  int port = 0;
  std::string accountPages;  // JSON
};

// A parsed page template: text with {{.Port}} and {{.AccountPages}} actions. Any other action,
// or braces that do not close, fail to parse.
class Template {
 public:
  static common::Result<Template> Parse(std::string_view name, std::string_view text);
  std::string Execute(const PageValues& values) const;

 private:
  enum class Value { Port, AccountPages };
  std::vector<std::string> texts_;  // the text around the actions: one more than the actions
  std::vector<Value> actions_;
};

}  // namespace kindrel::service
