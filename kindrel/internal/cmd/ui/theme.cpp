#include "kindrel/internal/cmd/ui/theme.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/format.hpp"

namespace kindrel::cmd::ui {
namespace {

Adaptive hex(uint32_t light, uint32_t dark) {
  auto rgb = [](uint32_t v) { return Rgb{uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; };
  return {rgb(light), rgb(dark)};
}

Style fg(uint32_t light, uint32_t dark) {
  Style s;
  s.hasFg = true;
  s.fg = hex(light, dark);
  return s;
}

// The 256-colour cube index nearest to c.
int cube(Rgb c) {
  auto level = [](uint8_t v) { return v < 48 ? 0 : v < 115 ? 1 : (v - 35) / 40; };
  return 16 + 36 * level(c.r) + 6 * level(c.g) + level(c.b);
}

// One of the 16 basic colours (as 0-15: 30-37, then 90-97). Nearest by distance would turn
// most soft tones grey, so the hue decides: each channel counts when it is near the strongest
// one; greys stay grey; a strong colour takes the bright variant.
int basic(Rgb c) {
  int hi = std::max({c.r, c.g, c.b}), lo = std::min({c.r, c.g, c.b});
  if (hi - lo < 40) return hi < 80 ? 0 : hi < 160 ? 8 : hi < 230 ? 7 : 15;
  int threshold = hi * 6 / 10;
  int i = (c.r > threshold ? 1 : 0) | (c.g > threshold ? 2 : 0) | (c.b > threshold ? 4 : 0);
  return hi > 200 ? i + 8 : i;
}

}  // namespace

Profile DetectProfile(bool isTerminal, const char* noColor, const char* term,
                      const char* colorTerm) {
  if (!isTerminal || (noColor && *noColor)) return Profile::None;
  std::string_view t = term ? term : "";
  std::string_view ct = colorTerm ? colorTerm : "";
  if (t == "dumb") return Profile::None;
  if (ct == "truecolor" || ct == "24bit") return Profile::TrueColor;
  if (t.find("256color") != std::string_view::npos) return Profile::Ansi256;
  return Profile::Ansi16;
}

Profile StreamProfile(std::FILE* stream) {
  return DetectProfile(::isatty(::fileno(stream)) == 1, std::getenv("NO_COLOR"),
                       std::getenv("TERM"), std::getenv("COLORTERM"));
}

bool AnswersBackgroundQuery(const char* term) {
  std::string_view t = term ? term : "";
  for (std::string_view family :
       {"xterm", "rxvt", "alacritty", "foot", "wezterm", "tmux", "st-", "contour"}) {
    if (t.starts_with(family)) return true;
  }
  return false;
}

namespace {

// A device attributes request, which every terminal of the VT100 line answers with
// "ESC [ ? ... c": sent alone it tells whether anyone answers at all, and sent after the
// background query it marks the end of the answers, so no wait runs out on a terminal that
// answers the one and not the other.
constexpr std::string_view kAttributes = "\x1b[c";
constexpr std::string_view kBackground = "\x1b]11;?\x1b\\";
// For each answer: a terminal answers at once, one behind a slow remote link within this.
constexpr auto kAnswerLimit = std::chrono::milliseconds(1000);

bool sameTerminal(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  return ::isatty(a) == 1 && ::isatty(b) == 1 && ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 &&
         sa.st_rdev == sb.st_rdev;
}

// Writes the question to out and reads from in until the attributes answer ends what came;
// none when it did not come within the limit.
std::optional<std::string> exchange(int out, int in, std::string_view question) {
  if (::write(out, question.data(), question.size()) != ssize_t(question.size())) {
    return std::nullopt;
  }
  const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
  std::string answer;
  for (;;) {
    if (size_t at = answer.find("\x1b[?");
        at != std::string::npos && answer.find('c', at) != std::string::npos) {
      return answer;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{in, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) != 1) return std::nullopt;
    char buf[256];
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    answer.append(buf, size_t(n));
  }
}

}  // namespace

bool TerminalIsDark(int fd) {
  // The answer comes on the terminal's input, so only a terminal that is also standard input
  // can be asked.
  if (!sameTerminal(fd, STDIN_FILENO)) return true;
  termios old{};
  if (::tcgetattr(STDIN_FILENO, &old) != 0) return true;
  termios raw = old;
  raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return true;
  bool dark = true;
  // The background query goes only to a terminal that answers: one that reads none of it
  // would show the query as text.
  std::optional<std::string> answer;
  if (exchange(fd, STDIN_FILENO, kAttributes)) {
    answer = exchange(fd, STDIN_FILENO, std::string(kBackground) + std::string(kAttributes));
  }
  // "ESC ] 11 ; rgb:RRRR/GGGG/BBBB" then BEL or ST, before the attributes.
  unsigned r = 0, g = 0, b = 0;
  if (size_t at = answer ? answer->find("rgb:") : std::string::npos;
      at != std::string::npos &&
      std::sscanf(answer->c_str() + at, "rgb:%x/%x/%x", &r, &g, &b) == 3) {
    // Four hex digits per channel; the luminance decides.
    dark = 0.2126 * r + 0.7152 * g + 0.0722 * b < 0.5 * 0xffff;
  }
  ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
  return dark;
}

std::string Clean(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      out.push_back('?');
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out.push_back('?');  // a C1 control in UTF-8
      ++i;
    } else {
      out.push_back(char(c));
    }
  }
  return out;
}

size_t Columns(std::string_view text) {
  size_t n = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++n;
  }
  return n;
}

Theme::Theme(Profile profile, bool dark) : profile_(profile), dark_(dark) {
  title = fg(0xFFFFFF, 0x0B1220);
  title.bold = true;
  title.padding = 1;
  title.hasBg = true;
  title.bg = hex(0x0B6BCB, 0x5EA8FF);
  label = fg(0x6B7280, 0x9CA3AF);
  label.width = 10;
  dim = fg(0x6B7280, 0x9CA3AF);
  bold.bold = true;
  ok = fg(0x15803D, 0x4ADE80);
  warn = fg(0xB45309, 0xFBBF24);
  bad = fg(0xB91C1C, 0xF87171);
  info = fg(0x0B6BCB, 0x5EA8FF);
  link = fg(0x0B6BCB, 0x5EA8FF);
  header = fg(0x374151, 0xD1D5DB);
  header.bold = true;
  header.padding = 1;
  border = fg(0xD1D5DB, 0x4B5563);
}

std::string Theme::color(const Adaptive& c, bool background) const {
  Rgb v = dark_ ? c.dark : c.light;
  switch (profile_) {
    case Profile::TrueColor:
      return common::Sprintf("%d;2;%d;%d;%d", background ? 48 : 38, v.r, v.g, v.b);
    case Profile::Ansi256:
      return common::Sprintf("%d;5;%d", background ? 48 : 38, cube(v));
    case Profile::Ansi16: {
      int i = basic(v);
      return common::Sprintf("%d", (i < 8 ? 30 : 82) + i + (background ? 10 : 0));
    }
    case Profile::None:
      break;
  }
  return {};
}

std::string Theme::Render(const Style& style, std::string_view text) const {
  std::string body(size_t(style.padding), ' ');
  body.append(text);
  body.append(size_t(style.padding), ' ');
  if (size_t cols = Columns(body); style.width > 0 && cols < size_t(style.width)) {
    body.append(size_t(style.width) - cols, ' ');
  }
  if (profile_ == Profile::None) return body;
  std::string codes;
  auto add = [&](const std::string& code) {
    if (code.empty()) return;
    if (!codes.empty()) codes.push_back(';');
    codes.append(code);
  };
  if (style.bold) add("1");
  if (style.hasFg) add(color(style.fg, false));
  if (style.hasBg) add(color(style.bg, true));
  if (codes.empty()) return body;
  return "\x1b[" + codes + "m" + body + "\x1b[0m";
}

Themes NewThemes(std::FILE* out, std::FILE* err, bool screen) {
  const Profile outProfile = StreamProfile(out);
  const bool ask =
      screen && outProfile != Profile::None && AnswersBackgroundQuery(std::getenv("TERM"));
  const bool dark = ask ? TerminalIsDark(::fileno(out)) : true;
  return Themes{Theme(outProfile, dark), Theme(StreamProfile(err), dark)};
}

}  // namespace kindrel::cmd::ui
