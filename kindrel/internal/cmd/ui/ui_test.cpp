/*
 * Pins what the status screen, its theme and its helpers write, byte for byte where that matters.
 * Two builders give a healthy service answer and a report with a fixed clock; a test changes the
 * fields it is about and hands the report to Screen::Status. Each Theme is built with an explicit
 * profile and background, so the results do not depend on the terminal or environment the tests
 * run in. Layout is compared without colour, and the escape sequences are checked separately on
 * short pieces of text.
 */
#include <gtest/gtest.h>

#include "kindrel/internal/cmd/ui/screen.hpp"
#include "kindrel/internal/svcctl/svcctl.hpp"

namespace kindrel::cmd::ui {
namespace {

using namespace std::chrono_literals;
using service::handlers::StatusBody;

// Noon UTC, as a fixed "now": from the startedAt of answered(), 10:59 the day before, it is 25
// hours and 1 minute, which the screen shows as "up 1d 1h".
const auto kAt = std::chrono::sys_days(std::chrono::December / 15 / 2026) + 12h;

// The healthy baseline: enabled, idle and without an error, the update line reads "up to date ·
// auto-update on". A case that changes one field therefore shows the effect of that field alone.
StatusBody answered(std::string cloud, std::vector<models::LockableDevice> devices = {}) {
  StatusBody s;
  s.version = "2.0.0";
  s.build = "202612041223";
  // Differs from the 900 of report(), so the expected texts tell which source was drawn: the pid
  // of the answer when there is one, else that of the service manager's report.
  s.pid = 4242;
  s.startedAt = "2026-12-14T10:59:00Z";
  s.port = 5531;
  s.cloud = std::move(cloud);
  s.devices = std::move(devices);
  s.update.enabled = true;
  s.update.autoUpdate = true;
  s.update.state = "idle";
  return s;
}

// Without a status the report stands for a service that gave no answer; the version, cloud, update
// and device lines are then absent from the expected texts.
Report report(int state, std::optional<StatusBody> status) {
  Report r;
  r.serviceName = "quelda-kindrel";
  r.state = state;
  r.pid = state == kRunning ? 900 : 0;
  r.port = 5531;
  r.status = std::move(status);
  r.at = kAt;
  return r;
}

// Profile::None leaves no escape sequences, but the title keeps its padding, hence the blank after
// the name in each expected text.
TEST(Screen, GoldenTextsWithoutColour) {
  Theme plain(Profile::None, true);
  Screen screen(plain);
  // One device for each bucket: no flag is free, then the three flags in turn give busy, locked
  // and banned. The addresses vary too: with a port, none at all (drawn as "-"), and without a
  // port, where no colon may be left behind.
  StatusBody mixed = answered("ok", {{"QZR05-00001", "192.168.1.20", "50001", false, false, false},
                                     {"QZR06-00002", "192.168.1.21", "50001", true, false, false},
                                     {"QZR02-00003", "", "", false, true, false},
                                     {"QZR10-00004", "10.0.0.4", "", false, false, true}});
  // Reported below with kUnknown, yet expected as "running": an answer from the service outweighs
  // a state the manager could not tell.
  StatusBody updating = answered("connecting");
  updating.update.state = "downloading";
  updating.update.latest = "2.1.0";
  // Same state as the plain "not installed" case; the detail alone must add "no service manager"
  // and swap the install hint for another.
  Report noManager = report(kNotInstalled, std::nullopt);
  noManager.detail = svcctl::kNoManagerDetail;
  // With this error the line gives the reason in place of the service name.
  Report queryFailed = report(kUnknown, std::nullopt);
  queryFailed.queryError = svcctl::ErrNoServiceName;
  struct Case {
    const char* name;
    Report r;
    std::string text;
  };
  const Case cases[] = {
      {"not installed", report(kNotInstalled, std::nullopt),
       "\n  QueldaKindrel \n\n"
       "  Service   ○ not installed · quelda-kindrel\n"
       "            Install it from the source folder: sudo make install\n"},
      {"no service manager", noManager,
       "\n  QueldaKindrel \n\n"
       "  Service   ○ not installed · quelda-kindrel · no service manager\n"
       "            No service manager runs here: run kindrel work by hand, or install on a "
       "computer with systemd (make install).\n"},
      {"stopped", report(kStopped, std::nullopt),
       "\n  QueldaKindrel \n\n"
       "  Service   ○ stopped · quelda-kindrel\n"
       "            Start it: sudo kindrel start\n"},
      {"running and silent", report(kRunning, std::nullopt),
       "\n  QueldaKindrel \n\n"
       "  Service   ● running · quelda-kindrel · pid 900\n"
       "  Web UI    ○ not responding on port 5531\n"
       "            The service is up but the kindrel does not answer. Check the service log.\n"
       "\n"},
      {"debug build", queryFailed,
       "\n  QueldaKindrel \n\n"
       "  Service   ○ unknown · debug build, no service name\n"},
      {"no devices", report(kRunning, answered("ok")),
       "\n  QueldaKindrel   v2.0.0 · build 202612041223\n\n"
       "  Service   ● running · quelda-kindrel · pid 4242 · up 1d 1h\n"
       "  Cloud     ● online\n"
       "  Web UI    http://localhost:5531\n"
       "  Update    ● up to date · auto-update on\n\n"
       "  Devices   no devices found in the local network\n\n"},
      {"each bucket", report(kRunning, mixed),
       "\n  QueldaKindrel   v2.0.0 · build 202612041223\n\n"
       "  Service   ● running · quelda-kindrel · pid 4242 · up 1d 1h\n"
       "  Cloud     ● online\n"
       "  Web UI    http://localhost:5531\n"
       "  Update    ● up to date · auto-update on\n\n"
       "  Devices   4 total · 1 free · 1 busy · 1 locked · 1 banned\n"
       "  ┌─────────────┬────────────────────┬───────────────────┐\n"
       "  │ SERIAL      │ ADDRESS            │ STATUS            │\n"
       "  ├─────────────┼────────────────────┼───────────────────┤\n"
       "  │ QZR05-00001 │ 192.168.1.20:50001 │ ● free            │\n"
       "  │ QZR06-00002 │ 192.168.1.21:50001 │ ● busy            │\n"
       "  │ QZR02-00003 │ -                  │ ● locked          │\n"
       "  │ QZR10-00004 │ 10.0.0.4           │ ○ banned by cloud │\n"
       "  └─────────────┴────────────────────┴───────────────────┘\n\n"},
      {"connecting while downloading", report(kUnknown, updating),
       "\n  QueldaKindrel   v2.0.0 · build 202612041223\n\n"
       "  Service   ● running · quelda-kindrel · pid 4242 · up 1d 1h\n"
       "  Cloud     ● connecting\n"
       "            Establishing a connection to QueldaCloud, usually a few seconds.\n"
       "  Web UI    http://localhost:5531\n"
       "  Update    ● downloading v2.1.0\n\n"
       "  Devices   no devices found in the local network\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole text is compared, so a change to any blank, hint or table border on the screen has
    // to be made here as well.
    EXPECT_EQ(screen.Status(c.r), c.text);
  }
}

TEST(Screen, UpdateStates) {
  Theme plain(Profile::None, true);
  Screen screen(plain);
  struct Case {
    const char* name;
    std::function<void(service::handlers::StatusUpdate&)> set;
    std::string line;
  };
  // The auto-update suffix belongs to the settled states only: the disabled, error and checking
  // lines end without it. The last case keeps the state "idle" with an error set, which must not
  // fall through to "up to date".
  const Case cases[] = {
      {"disabled", [](auto& u) { u.enabled = false; }, "○ disabled in this build"},
      {"error", [](auto& u) { u.state = "error", u.error = "disk full"; }, "○ error: disk full"},
      {"checking", [](auto& u) { u.state = "checking", u.latest = "2.1.0"; }, "● checking v2.1.0"},
      {"mandatory", [](auto& u) { u.mandatory = true, u.latest = "3.0.0", u.autoUpdate = false; },
       "○ v3.0.0 required · auto-update off"},
      {"available", [](auto& u) { u.available = true, u.latest = "2.1.0"; },
       "● v2.1.0 available · auto-update on"},
      {"a failed check is not up to date",
       [](auto& u) { u.state = "idle", u.error = "check: unexpected HTTP 404"; },
       "○ check failed: check: unexpected HTTP 404 · auto-update on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusBody s = answered("ok");
    // Applied to a fresh baseline each time, so no case sees the changes of an earlier one.
    c.set(s.update);
    std::string text = screen.Status(report(kRunning, s));
    // The label in front and the line break behind make this a match of the whole line, so an
    // unexpected suffix fails too.
    EXPECT_NE(text.find("  Update    " + c.line + "\n"), std::string::npos) << text;
  }
}

TEST(Screen, TrueColourSequences) {
  Theme dark(Profile::TrueColor, true);
  Theme light(Profile::TrueColor, false);
  // The ok colour for a dark background is #4ADE80, that is 74, 222, 128. Badges differ in their
  // mark as well as in colour, filled for ok and hollow for bad, so they can be told apart without
  // colour.
  EXPECT_EQ(Screen(dark).Badge(kOk, "online"), "\x1b[38;2;74;222;128m● online\x1b[0m");
  EXPECT_EQ(Screen(light).Badge(kBad, "stopped"), "\x1b[38;2;185;28;28m○ stopped\x1b[0m");
  // Bold, foreground (38;2) and background (48;2) share one sequence, and the padding lies inside
  // it, so the blanks carry the background too.
  EXPECT_EQ(dark.Render(dark.title, "QueldaKindrel"),
            "\x1b[1;38;2;11;18;32;48;2;94;168;255m QueldaKindrel \x1b[0m");
  // #4ADE80 on the cube's levels 0,95,135,175,215,255: 95, 215, 135 -> 16 + 36*1 + 6*4 + 2.
  EXPECT_EQ(Theme(Profile::Ansi256, true).Render(dark.ok, "x"), "\x1b[38;5;78mx\x1b[0m");
  // A style holds the colours for both backgrounds; the theme that renders it picks one and
  // reduces it to its own profile. That is why styles of the true colour themes can be used here.
  // 91 and 92 are the bright red and green foregrounds, 104 below a bright blue background.
  EXPECT_EQ(Theme(Profile::Ansi16, true).Render(dark.bad, "x"), "\x1b[91mx\x1b[0m");
  EXPECT_EQ(Theme(Profile::Ansi16, true).Render(dark.ok, "x"), "\x1b[92mx\x1b[0m");
  EXPECT_EQ(Theme(Profile::Ansi16, false).Render(light.title, "x"), "\x1b[1;97;104m x \x1b[0m");
  // Only the mark is coloured: the reset comes before the text, which keeps the terminal's own
  // colour.
  EXPECT_EQ(Screen(dark).Step("Starting quelda-kindrel…"),
            "  \x1b[38;2;94;168;255m●\x1b[0m Starting quelda-kindrel…\n");
}

TEST(Screen, OnlyTerminalsThatAnswerAreAskedForTheirBackground) {
  struct Case {
    const char* term;
    bool asked;
  };
  // "tmux-256color" is asked but "screen" is not, and an unset TERM (nullptr) counts as a terminal
  // that does not answer.
  const Case cases[] = {{"xterm-256color", true}, {"tmux-256color", true},
                        {"alacritty", true},      {"rxvt-unicode-256color", true},
                        {"linux", false},         {"vt220", false},
                        {"vt100", false},         {"dumb", false},
                        {"screen", false},        {nullptr, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term ? c.term : "unset");
    EXPECT_EQ(AnswersBackgroundQuery(c.term), c.asked);
  }
}

TEST(Screen, Profiles) {
  // The checks in order of strength: a stream that is no terminal and then NO_COLOR each win over
  // a TERM and COLORTERM that promise true colour.
  EXPECT_EQ(DetectProfile(false, nullptr, "xterm-256color", "truecolor"), Profile::None);
  EXPECT_EQ(DetectProfile(true, "1", "xterm-256color", "truecolor"), Profile::None);
  EXPECT_EQ(DetectProfile(true, nullptr, "xterm-256color", "truecolor"), Profile::TrueColor);
  EXPECT_EQ(DetectProfile(true, nullptr, "xterm-256color", nullptr), Profile::Ansi256);
  EXPECT_EQ(DetectProfile(true, nullptr, "xterm", nullptr), Profile::Ansi16);
  EXPECT_EQ(DetectProfile(true, nullptr, "dumb", nullptr), Profile::None);
}

TEST(Screen, Durations) {
  // 90061 s is 1 day, 1 hour, 1 minute and 1 second: only the two largest units are shown. A
  // negative span, as from a clock set back, becomes 0s, and fractions are cut, not rounded: 61.5
  // s gives 1m 1s.
  EXPECT_EQ(Duration(90061s), "1d 1h");
  EXPECT_EQ(Duration(59s), "59s");
  EXPECT_EQ(Duration(-5s), "0s");
  EXPECT_EQ(Duration(3725s), "1h 2m");
  EXPECT_EQ(Duration(61500ms), "1m 1s");
}

TEST(Screen, OutsideTextCannotSteerTheTerminal) {
  Theme plain(Profile::None, true);
  StatusBody s =
      answered("ok", {{"QZR05-\x1b]0;pwned\x07\x1b[2J", "1.2.3.4", "1", false, false, false}});
  s.version = "2.0.0\x1b[31m";
  s.update.state = "error";
  // A carriage return could overwrite the line already drawn; 0x9b is the one-byte form of the
  // sequence introducer ESC [.
  s.update.error = "bad\r\x9b";
  std::string text = Screen(plain).Status(report(kRunning, s));
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find('\a'), std::string::npos);
  EXPECT_NE(text.find("QZR05-?]0;pwned??[2J"), std::string::npos) << text;
  // C2 9B is the UTF-8 form of U+009B: two bytes, but one character and so one "?". The literal is
  // split because "\x9bb" would take the last b as another hex digit.
  EXPECT_EQ(Clean("a\xc2\x9b"
                  "b"),
            "a?b");
  // Letters outside ASCII are made of bytes above 0x7f too and must pass unchanged.
  EXPECT_EQ(Clean("Zürich"), "Zürich");
}

}  // namespace
}  // namespace kindrel::cmd::ui
