/*
 * Turns a Report into the text of the status screen and supplies the short console lines that
 * commands print. Screen::Status builds the page from top to bottom, taking the service line from
 * serviceValue, the updater line from updateValue and the device grid from devicesTable. State and
 * cloud words are first mapped to a Level, and the Level then picks a style from the theme. Screen
 * keeps a reference to its Theme, so the theme must outlive it. Text from the service goes through
 * Clean before it is painted, because painting adds escape codes that Clean would turn into
 * question marks.
 */
#include "kindrel/internal/cmd/ui/screen.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "common/format.hpp"
#include "kindrel/internal/svcctl/svcctl.hpp"
#include "kindrel/internal/utils/rfc3339.hpp"

namespace kindrel::cmd::ui {
namespace {

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// The hint owns its text because some hints are joined at run time; word and badge are views into
// literals or into the argument of cloudOf.
struct cloudWord {
  std::string_view word;
  Level level;
  std::string_view badge;
  std::string hint;
};

// An unlisted word becomes its own badge at warning level without a hint, so a new cloud state
// still shows up. In that case the result views the caller's text, which must outlive it, and that
// text is raw, which is why Status cleans the badge before drawing it.
cloudWord cloudOf(std::string_view word) {
  const std::string fix = AdminCommand("kindrel update-config <file>");
  const std::array<cloudWord, 10> table{{
      {"ok", kOk, "online", ""},
      {"connecting", kWarn, "connecting",
       "Establishing a connection to QueldaCloud, usually a few seconds."},
      {"connection", kBad, "no connection",
       "Cannot reach the internet. Check the network connection of this computer."},
      {"conflict", kBad, "conflict",
       "Another Kindrel is already using the same .qkf configuration file."},
      {"config", kBad, "invalid config",
       "The .qkf file is outdated or invalid. Download a new one: " + fix},
      {"unauthorized", kBad, "unauthorized",
       "The cloud rejected the authorization. Check the date, time and time zone of this "
       "computer first."},
      {"outdated", kBad, "update required", "This version is no longer supported by the cloud."},
      {"rate-limited", kWarn, "too many requests",
       "The cloud rate limited this Kindrel; reconnection is paused."},
      {"config-missing", kBad, "no config", "No .qkf file in the program folder: " + fix},
      {"config-many", kBad, "several configs",
       "More than one .qkf file in the program folder, keep only one."},
  }};
  for (const cloudWord& c : table) {
    if (c.word == word) return c;
  }
  return {word, kWarn, word, ""};
}

}  // namespace

// Takes a plain int, so a number outside the enum also gives "unknown".
std::string_view StateWord(int state) {
  switch (state) {
    case kNotInstalled:
      return "not-installed";
    case kStopped:
      return "stopped";
    case kStarting:
      return "starting";
    case kRunning:
      return "running";
    case kStopping:
      return "stopping";
    default:
      return "unknown";
  }
}

// The order of the tests is the precedence: a device that is both banned and busy counts as
// banned. Status compares these words with its own list to count devices, and devicesTable looks
// for "banned", so a word changed here must change there too.
Bucket DeviceStatus(const models::LockableDevice& d) {
  if (d.IsBanned) return {"banned", kBad};
  if (d.IsBlocked) return {"locked", kWarn};
  if (d.IsBusy) return {"busy", kInfo};
  return {"free", kOk};
}

// Shows the two largest units and cuts off the rest without rounding: 90061 seconds give 1 day,
// then 3661 / 3600 = 1 hour, and the last 61 seconds are dropped.
std::string Duration(std::chrono::system_clock::duration span) {
  long long s = std::chrono::duration_cast<std::chrono::seconds>(span).count();
  if (s < 0) s = 0;
  if (s >= 86400) return common::Sprintf("%dd %dh", s / 86400, s % 86400 / 3600);
  if (s >= 3600) return common::Sprintf("%dh %dm", s / 3600, s % 3600 / 60);
  if (s >= 60) return common::Sprintf("%dm %ds", s / 60, s % 60);
  return common::Sprintf("%ds", s);
}

std::string AdminCommand(std::string_view command) {
  // The service manager is the system's: only root may start or stop a unit.
  return "sudo " + std::string(command);
}

const Style& Screen::style(Level level) const {
  switch (level) {
    case kOk:
      return t_.ok;
    case kWarn:
      return t_.warn;
    case kBad:
      return t_.bad;
    case kInfo:
      return t_.info;
    default:
      return t_.dim;
  }
}

std::string Screen::Paint(Level level, std::string_view text) const {
  return t_.Render(style(level), text);
}

// The mark is filled for ok, warn and info and hollow for bad and dim, so the two groups differ
// even without colour. Mark and space take two columns, which devicesTable adds to its widths.
std::string Screen::Badge(Level level, std::string_view text) const {
  std::string_view mark = level == kOk || level == kWarn || level == kInfo ? "●" : "○";
  return Paint(level, std::string(mark) + " " + std::string(text));
}

// Rendering an empty label yields just the label's padding, so the hint starts in the same column
// as the values drawn by Row.
std::string Screen::Hint(std::string_view text) const {
  return "  " + t_.Render(t_.label, "") + t_.Render(t_.dim, text);
}

// The value is appended as it is, since it may already hold escape codes; outside text in it has
// to be cleaned by the caller.
std::string Screen::Row(std::string_view name, std::string_view value) const {
  return "  " + t_.Render(t_.label, name) + std::string(value);
}

std::string Screen::Step(std::string_view text) const {
  return "  " + t_.Render(t_.info, "●") + " " + std::string(text) + "\n";
}
std::string Screen::Success(std::string_view text) const {
  return "  " + t_.Render(t_.ok, "●") + " " + std::string(text) + "\n";
}
std::string Screen::Failure(std::string_view text) const {
  return "  " + t_.Render(t_.bad, "○") + " " + std::string(text) + "\n";
}
// Four spaces put the text under that of Step, Success and Failure, whose indent, mark and space
// also take four columns.
std::string Screen::HintLine(std::string_view text) const {
  return "    " + t_.Render(t_.dim, text) + "\n";
}

std::string Screen::serviceValue(const Report& r) const {
  // A failed manager query matters here only when the API is silent too; with a status present,
  // ShownState turns an unknown state into running.
  if (r.queryError && !r.status) {
    if (common::Is(*r.queryError, svcctl::ErrNoServiceName)) {
      return Badge(kDim, "unknown") + t_.Render(t_.dim, " · debug build, no service name");
    }
    return Badge(kWarn, "unknown") + t_.Render(t_.dim, " · " + Clean(r.queryError->Message()));
  }
  std::string word;
  Level level;
  switch (r.ShownState()) {
    case kNotInstalled:
      word = "not installed", level = kBad;
      break;
    case kStopped:
      word = "stopped", level = kBad;
      break;
    case kStarting:
      word = "starting", level = kWarn;
      break;
    case kRunning:
      word = "running", level = kOk;
      break;
    case kStopping:
      word = "stopping", level = kWarn;
      break;
    default:
      word = "unknown", level = kWarn;
  }
  std::vector<std::string> details;
  if (!r.serviceName.empty()) details.push_back(r.serviceName);
  // The pid the service reports itself wins over the manager's, which is the fallback when the API
  // gave no answer. A start time that does not parse just leaves out the uptime.
  if (r.status) {
    details.push_back(common::Sprintf("pid %d", r.status->pid));
    if (auto started = utils::ParseRFC3339(r.status->startedAt)) {
      // In whole seconds: a start the text puts centuries away is more nanoseconds than count.
      using std::chrono::floor;
      using std::chrono::seconds;
      const seconds up = floor<seconds>(r.at) - floor<seconds>(started->instant);
      const seconds most = floor<seconds>(std::chrono::system_clock::duration::max());
      // The lower bound covers a start later than the report's clock reading. The upper bound is
      // the longest span that the finer system_clock duration taken by Duration can hold, so the
      // conversion cannot overflow.
      details.push_back("up " + Duration(std::clamp(up, seconds::zero(), most)));
    }
  } else if (r.pid > 0) {
    details.push_back(common::Sprintf("pid %d", r.pid));
  }
  // The manager's detail is added only when it says more than the badge; a plain "running" is
  // dropped even beside another state.
  if (!r.detail.empty() && r.detail != word && r.detail != "running") {
    details.push_back(Clean(r.detail));
  }
  std::string out = Badge(level, word);
  if (!details.empty()) out += t_.Render(t_.dim, " · " + join(details, " · "));
  return out;
}

// The first match wins, so the order ranks the cases: a disabled updater hides everything else,
// work in progress comes before the result of the last check, and a mandatory version is shown as
// required even if it is also marked available.
std::string Screen::updateValue(const service::handlers::StatusUpdate& u) const {
  if (!u.enabled) return Badge(kDim, "disabled in this build");
  if (u.state == "error") return Badge(kBad, "error: " + Clean(u.error));
  // The state can be printed without Clean because it has just matched one of these four literals.
  if (u.state == "checking" || u.state == "downloading" || u.state == "installing" ||
      u.state == "restarting") {
    return Badge(kInfo, u.state + " v" + Clean(u.latest));
  }
  std::string suffix = u.autoUpdate ? " · auto-update on" : " · auto-update off";
  // A check that failed leaves the state idle with its error: not "up to date".
  if (!u.error.empty()) return Badge(kBad, "check failed: " + Clean(u.error) + suffix);
  if (u.mandatory) return Badge(kBad, "v" + Clean(u.latest) + " required" + suffix);
  if (u.available) return Badge(kWarn, "v" + Clean(u.latest) + " available" + suffix);
  return Badge(kOk, "up to date" + suffix);
}

// Widths are measured on the unpainted text, since escape codes add bytes but no columns. Hence
// rows keeps the plain status word for measuring, while badges keeps its painted form for output,
// under the same index.
std::string Screen::devicesTable(const std::vector<models::LockableDevice>& devices) const {
  std::vector<std::array<std::string, 3>> rows;
  std::vector<std::string> badges;
  for (const auto& d : devices) {
    std::string address = d.Port.empty() ? d.Ip : d.Ip + ":" + d.Port;
    if (address.empty()) address = "-";
    Bucket b = DeviceStatus(d);
    std::string word = b.word == "banned" ? "banned by cloud" : std::string(b.word);
    rows.push_back({Clean(d.Serial), Clean(address), word});
    badges.push_back(Badge(b.level, word));
  }
  const std::array<std::string_view, 3> heads{"SERIAL", "ADDRESS", "STATUS"};
  std::array<size_t, 3> width{};
  for (size_t c = 0; c < 3; ++c) {
    // The two extra columns are the blanks on either side of the text. For the status "free" the
    // next step gives 4 + 2 + 2 = 8, the same as "STATUS" with 6 + 2; "banned by cloud" widens the
    // column to 19.
    width[c] = heads[c].size() + 2;
    for (const auto& r : rows) {
      size_t w = Columns(r[c]) + 2 + (c == 2 ? 2 : 0);  // the status carries its mark
      width[c] = std::max(width[c], w);
    }
  }
  // The rule is appended piece by piece because its character takes several bytes in UTF-8 and
  // cannot be a fill char.
  auto line = [&](std::string_view left, std::string_view mid, std::string_view right) {
    std::string s(left);
    for (size_t c = 0; c < 3; ++c) {
      for (size_t i = 0; i < width[c]; ++i) s.append("─");
      s.append(c < 2 ? mid : right);
    }
    return t_.Render(t_.border, s) + "\n";
  };
  const std::string bar = t_.Render(t_.border, "│");
  // Pads after the painted text; columns is the visible width the caller worked out, as the size
  // of rendered would count escape codes.
  auto cell = [&](std::string rendered, size_t columns, size_t w) {
    return rendered + std::string(w > columns ? w - columns : 0, ' ');
  };
  std::string out = line("┌", "┬", "┐");
  out += bar;
  for (size_t c = 0; c < 3; ++c) {
    // The header style brings one blank on each side, so Render already yields the two columns
    // added here.
    out += cell(t_.Render(t_.header, heads[c]), heads[c].size() + 2, width[c]) + bar;
  }
  out += "\n" + line("├", "┼", "┤");
  for (size_t i = 0; i < rows.size(); ++i) {
    out += bar;
    out += cell(" " + rows[i][0], Columns(rows[i][0]) + 1, width[0]) + bar;
    out += cell(" " + rows[i][1], Columns(rows[i][1]) + 1, width[1]) + bar;
    // Three columns precede the word: the leading blank, the mark and its space. "free" thus takes
    // 7 of 8 columns and gets one blank of padding.
    out += cell(" " + badges[i], Columns(rows[i][2]) + 3, width[2]) + bar + "\n";
  }
  out += line("└", "┴", "┘");
  return out;
}

std::string Screen::Status(const Report& r) const {
  std::string out = "\n ";
  out += t_.Render(t_.title, "QueldaKindrel");
  if (r.status) {
    out += "  " + t_.Render(t_.bold, "v" + Clean(r.status->version));
    if (!r.status->build.empty()) out += t_.Render(t_.dim, " · build " + Clean(r.status->build));
  }
  out += "\n\n";
  out += Row("Service", serviceValue(r)) + "\n";
  // These hints go by the manager's own state, not ShownState. The last two also need a silent
  // API, so a service that answers is not told to start.
  if (r.state == kNotInstalled) {
    out += Hint("Install QueldaKindrel with the installer for your system.") + "\n";
  } else if (r.state == kStopped && !r.status) {
    out += Hint("Start it: " + AdminCommand("kindrel start")) + "\n";
  } else if (r.state == kStarting && !r.status) {
    out += Hint("The service is starting or waiting to be restarted after a failure.") + "\n";
  }
  if (r.status) {
    const auto& s = *r.status;
    cloudWord c = cloudOf(s.cloud);
    out += Row("Cloud", Badge(c.level, Clean(c.badge))) + "\n";
    if (!c.hint.empty()) out += Hint(c.hint) + "\n";
    out += Row("Web UI", t_.Render(t_.link, common::Sprintf("http://localhost:%d", s.port))) + "\n";
    out += Row("Update", updateValue(s.update)) + "\n\n";
    if (s.devices.empty()) {
      out += Row("Devices", t_.Render(t_.dim, "no devices found in the local network")) + "\n";
    } else {
      // The three arrays share one index, and words must match what DeviceStatus returns, or a
      // device would be missing from the counts. Buckets with no devices are left out of the line.
      std::array<int, 4> counts{};  // free, busy, locked, banned
      const std::array<std::string_view, 4> words{"free", "busy", "locked", "banned"};
      const std::array<Level, 4> levels{kOk, kInfo, kWarn, kBad};
      for (const auto& d : s.devices) {
        std::string_view w = DeviceStatus(d).word;
        for (size_t i = 0; i < 4; ++i) counts[i] += w == words[i];
      }
      std::vector<std::string> parts{
          t_.Render(t_.bold, common::Sprintf("%d total", s.devices.size()))};
      for (size_t i = 0; i < 4; ++i) {
        if (counts[i] > 0)
          parts.push_back(Paint(levels[i], common::Sprintf("%d %s", counts[i], words[i])));
      }
      out += Row("Devices", join(parts, t_.Render(t_.dim, " · "))) + "\n";
      std::string table = devicesTable(s.devices);
      // Indents the table line by line. The loop relies on the table ending with a newline:
      // without one, find returns npos, end + 1 wraps to 0 and the loop would start over without
      // end.
      for (size_t at = 0; at < table.size();) {
        size_t end = table.find('\n', at);
        out += "  " + table.substr(at, end - at + 1);
        at = end + 1;
      }
    }
    // Without a status, a service that is stopped, stopping, unknown or not installed ends after
    // the service line and its hint, as there is nothing more to show.
    out += "\n";
  } else if (r.state == kRunning || r.state == kStarting) {
    out += Row("Web UI", Badge(kBad, common::Sprintf("not responding on port %d", r.port))) + "\n";
    out += Hint("The service is up but the kindrel does not answer. Check the service log.") + "\n";
    out += "\n";
  }
  return out;
}

}  // namespace kindrel::cmd::ui
