#pragma once
// Terminal styles of the command line, with no terminal library: SGR sequences written through
// common::Sprintf in the colour profile of the stream (none when it is not a terminal or with
// NO_COLOR; 16, 256 or true colour from TERM and COLORTERM), each colour chosen for a light or a
// dark background. The background is asked of the terminal only where the answer is worth the
// question (see NewThemes); dark when it is not asked or does not say.
// Texts from outside (serials, versions, error texts) go through Clean first, so no escape
// sequence from the cloud or a device reaches the terminal.
// Thread-safe: a Theme is immutable once made.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace kindrel::cmd::ui {

enum class Profile { None, Ansi16, Ansi256, TrueColor };

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
};
// One colour for each background.
struct Adaptive {
  Rgb light, dark;
};

struct Style {
  bool bold = false;
  bool hasFg = false, hasBg = false;
  Adaptive fg, bg;
  int width = 0;    // pads to this many columns
  int padding = 0;  // blank columns on each side
};

// The colour profile for a stream: isTerminal, then NO_COLOR, TERM and COLORTERM (nullptr when
// unset).
Profile DetectProfile(bool isTerminal, const char* noColor, const char* term,
                      const char* colorTerm);
// The profile of the process's stream.
Profile StreamProfile(std::FILE* stream);
// Whether a terminal of this TERM answers the background query (OSC 11). The emulators of the
// xterm family do; a console (linux, a serial vt220, dumb) would show the query as text.
bool AnswersBackgroundQuery(const char* term);
// Asks the terminal on fd for its background (OSC 11) when fd and standard input are that one
// terminal and it answers a device attributes request first, each answer awaited for at most a
// second; true (dark) when it is not asked or does not say.
bool TerminalIsDark(int fd);

// Control characters (C0, DEL, C1) replaced by "?", so outside text cannot steer the terminal.
std::string Clean(std::string_view text);
// The display columns of UTF-8 text (one per code point).
size_t Columns(std::string_view text);

class Theme {
 public:
  Theme(Profile profile, bool dark);

  std::string Render(const Style& style, std::string_view text) const;
  Profile GetProfile() const { return profile_; }

  Style title, label, dim, bold, ok, warn, bad, info, link, header, border;

 private:
  std::string color(const Adaptive& c, bool background) const;

  Profile profile_;
  bool dark_;
};

// The themes of a command's standard output and standard error, with nothing to restore:
// consoles here take escape sequences as they are. The terminal is asked for its background
// once, for both, and only when the command draws the status screen (screen) on a standard
// output that is a coloured terminal able to answer: a document, a pipe or the console lines
// alone never wait for an answer, and no console shows the question.
struct Themes {
  Theme out, err;
};
Themes NewThemes(std::FILE* out, std::FILE* err, bool screen);

}  // namespace kindrel::cmd::ui
