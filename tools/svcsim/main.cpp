// svcsim, the simulated service manager for tests and developers: runs one command as the
// kindrel unit would run under systemd and answers systemd's bus calls for it on a private bus
// of its own (a dbus-daemon child listening in the state folder). It prints
// "bus <address>" once it answers; give that address to a program as DBUS_SYSTEM_BUS_ADDRESS.
//
//   svcsim --state DIR [--unit NAME] [--workdir DIR] [--start] [--deny] [--die-after-start]
//          [--restart-sec MS] [--stop-timeout MS] [--exec-start-pre "[-]PROGRAM ARGS..."]
//          -- PROGRAM [ARGS...]
// --exec-start-pre takes one command line split at spaces, as the unit's ExecStartPre=.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/svcsim/sim.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> splitSpaces(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  for (char c : line + " ") {
    if (c != ' ') {
      word += c;
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  return words;
}

int usage(const char* why) {
  std::fprintf(stderr,
               "svcsim: %s\nusage: svcsim --state DIR [--unit NAME] [--workdir DIR] [--start] "
               "[--deny] [--die-after-start] [--restart-sec MS] [--stop-timeout MS] "
               "[--exec-start-pre \"[-]PROGRAM ARGS...\"] -- PROGRAM "
               "[ARGS...]\n",
               why);
  return 2;
}

// A bus of this folder only, open to every local user, on which anyone may own a name.
std::string busConfig(const fs::path& socket) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>svcsim</type>\n"
         "  <listen>unix:path=" +
         socket.string() +
         "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow user=\"*\"/>\n"
         "    <allow own=\"*\"/>\n"
         "    <allow send_destination=\"*\"/>\n"
         "    <allow receive_sender=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

// Starts dbus-daemon on the folder's socket; the address it listens on, or empty.
std::string startBus(const fs::path& dir, pid_t& daemon) {
  fs::path config = dir / "bus.conf";
  std::ofstream(config, std::ios::trunc) << busConfig(dir / "bus");
  std::error_code ec;
  fs::remove(dir / "bus", ec);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "";
  std::string configArg = "--config-file=" + config.string();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    tools::svcsim::PrepareChild(null, null, -1);
    ::dup2(fds[1], 3);
    ::execlp("dbus-daemon", "dbus-daemon", configArg.c_str(), "--nofork", "--nopidfile",
             "--nosyslog", "--print-address=3", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return "";
  }
  daemon = pid;
  std::string address;
  char c = 0;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') address += c;
  ::close(fds[0]);
  return address;
}

}  // namespace

int main(int argc, char** argv) {
  tools::svcsim::Options o;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--start") {
      o.startNow = true;
    } else if (a == "--deny") {
      o.deny = true;
    } else if (a == "--die-after-start") {
      o.dieAfterStart = true;
    } else if (a == "--state" || a == "--unit" || a == "--workdir" || a == "--restart-sec" ||
               a == "--stop-timeout" || a == "--exec-start-pre") {
      const char* v = value();
      if (!v) return usage(("no value for " + a).c_str());
      if (a == "--state") o.stateDir = v;
      if (a == "--unit") o.unit = v;
      if (a == "--workdir") o.workDir = v;
      if (a == "--restart-sec") o.restartSec = std::chrono::milliseconds(std::atoll(v));
      if (a == "--stop-timeout") o.stopTimeout = std::chrono::milliseconds(std::atoll(v));
      if (a == "--exec-start-pre") o.preCommand = splitSpaces(v);
    } else {
      return usage(("unknown argument " + a).c_str());
    }
  }
  for (; i < argc; ++i) o.command.emplace_back(argv[i]);
  if (o.stateDir.empty()) return usage("no --state folder");
  if (o.command.empty()) return usage("no program after --");
  std::error_code ec;
  fs::create_directories(o.stateDir, ec);
  o.stateDir = fs::absolute(o.stateDir).string();
  if (!fs::path(o.command[0]).is_absolute()) o.command[0] = fs::absolute(o.command[0]).string();

  // The loop takes these signals through its own descriptors; children get them back.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGCHLD);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigprocmask(SIG_BLOCK, &mask, nullptr);

  pid_t daemon = 0;
  std::string address = startBus(o.stateDir, daemon);
  if (address.empty()) {
    std::fprintf(stderr, "svcsim: dbus-daemon did not start\n");
    if (daemon > 0) ::waitpid(daemon, nullptr, 0);
    return 1;
  }
  int code = tools::svcsim::Run(o, address, [&] {
    std::printf("bus %s\n", address.c_str());
    std::fflush(stdout);
  });
  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
  return code;
}
