/*
 * Looks up the compiled-in page files by name and fills the page template. Parse cuts the text at
 * its actions into two lists, the texts and the actions between them, and Execute joins them again
 * with the values put in. For "Page {{ .Port }}!" the texts are "Page " and "!", and port 8080
 * gives "Page 8080!".
 */
#include "kindrel/internal/service/embedded.hpp"

#include <algorithm>
#include <utility>

#include "common/format.hpp"

namespace kindrel::service {

std::optional<std::string_view> FindEmbedded(std::string_view name) {
  for (const EmbeddedFile& f : EmbeddedFiles()) {
    if (f.name == name) return f.data;
  }
  return std::nullopt;
}

std::string_view ContentType(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".woff2", "font/woff2"},
      {".webp", "image/webp"},
      {".png", "image/png"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
  };
  // The comparison is case-sensitive, so "LOGO.PNG" gets the fallback type.
  for (const auto& [ending, type] : kTypes) {
    if (name.ends_with(ending)) return type;
  }
  return "application/octet-stream";
}

common::Result<Template> Template::Parse(std::string_view name, std::string_view text) {
  static constexpr std::string_view kOpen = "{{", kClose = "}}";
  Template t;
  size_t line = 1;
  std::string current;
  while (!text.empty()) {
    size_t open = text.find(kOpen);
    std::string_view before = text.substr(0, open);
    // Line breaks inside an action need no counting: only spaces are trimmed, so such an action
    // fails as unknown.
    line += static_cast<size_t>(std::ranges::count(before, '\n'));
    current.append(before);
    // Checked after the append, because without a further action the whole rest is text and must
    // reach current first.
    if (open == std::string_view::npos) break;
    text.remove_prefix(open + kOpen.size());
    size_t close = text.find(kClose);
    if (close == std::string_view::npos) {
      return common::Fail(common::Sprintf("template: %s:%d: unclosed action", name, line));
    }
    std::string_view action = text.substr(0, close);
    while (!action.empty() && action.front() == ' ') action.remove_prefix(1);
    while (!action.empty() && action.back() == ' ') action.remove_suffix(1);
    if (action == ".Port") {
      t.actions_.push_back(Value::Port);
    } else if (action == ".AccountPages") {
      t.actions_.push_back(Value::AccountPages);
    } else {
      return common::Fail(
          common::Sprintf("template: %s:%d: unknown action %q", name, line, std::string(action)));
    }
    t.texts_.push_back(std::exchange(current, {}));
    text.remove_prefix(close + kClose.size());
  }
  // Pushed even when empty, as for an empty input or a text that ends in an action: Execute takes
  // front() unchecked and expects one text more than actions.
  t.texts_.push_back(std::move(current));
  return t;
}

std::string Template::Execute(const PageValues& values) const {
  std::string out = texts_.front();
  for (size_t i = 1; i < texts_.size(); ++i) {
    out.append(actions_[i - 1] == Value::Port ? std::to_string(values.port) : values.accountPages);
    out.append(texts_[i]);
  }
  return out;
}

}  // namespace kindrel::service
