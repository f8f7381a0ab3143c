#pragma once
// The files of the web page, compiled into the program (static/ of this directory), and the
// page template: the one value Port, written where the page has {{.Port}}.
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

// A parsed page template: text with {{.Port}} actions. Any other action, or braces that do not
// close, fail to parse.
class Template {
 public:
  [[nodiscard]] static common::Result<Template> Parse(std::string_view name, std::string_view text);
  std::string Execute(int port) const;

 private:
  std::vector<std::string> texts_;  // the text around the actions: one more than the actions
};

}  // namespace kindrel::service
