#include "vesk/pkg/logs/capture.hpp"

namespace vesk::logs {

Capture::Capture(Level level) : previousOut_(Std().Output()), previousLevel_(Std().GetLevel()) {
  Std().SetOutput(this);
  Std().SetLevel(level);
}

Capture::~Capture() {
  Std().SetOutput(previousOut_);
  Std().SetLevel(previousLevel_);
}

common::Result<size_t> Capture::Write(std::string_view bytes) {
  {
    std::lock_guard lock(mu_);
    text_.append(bytes);
  }
  written_.notify_all();
  return bytes.size();
}

std::vector<std::string> Capture::Lines() const {
  std::lock_guard lock(mu_);
  return common::SplitLines(text_);
}

std::vector<std::string> Capture::Messages(std::string_view needle) const {
  std::vector<std::string> out;
  for (const std::string& line : Lines()) {
    if (line.find(needle) == std::string::npos) continue;
    // "date time [LEVEL] file:line: message": the message follows the first ": " after "] ".
    size_t bracket = line.find("] ");
    size_t colon = bracket == std::string::npos ? std::string::npos : line.find(": ", bracket);
    out.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
  }
  return out;
}

size_t Capture::Count(std::string_view needle) const { return Messages(needle).size(); }

size_t Capture::count(std::string_view text, std::string_view needle) {
  size_t n = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (text.substr(start, end - start).find(needle) != std::string_view::npos) ++n;
    start = end + 1;
  }
  return n;
}

bool Capture::AwaitCount(std::string_view needle, size_t n, common::Duration limit) const {
  std::unique_lock lock(mu_);
  return written_.wait_for(lock, limit, [&] { return count(text_, needle) >= n; });
}

void Capture::Clear() {
  std::lock_guard lock(mu_);
  text_.clear();
}

}  // namespace vesk::logs
