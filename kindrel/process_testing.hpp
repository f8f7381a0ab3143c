#pragma once
// For the process tests of the kindrel program: running the real binary (through the shell, or
// as a child to signal), reading what it wrote, free loopback ports, and a network of the
// test's own in which nothing leaves this computer.
// Thread-safe: no; one test task uses it.

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_ports.hpp"

extern char** environ;

namespace kindrel::testing {

namespace fs = std::filesystem;

inline const std::string kKindrel = VESK_BINARY_DIR "/bin/kindrel";

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

inline std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A new folder in the temporary directory, named after what it is for.
inline fs::path TempDir(const std::string& name) {
  std::string pattern = (fs::temp_directory_path() / (name + "-XXXXXX")).string();
  return ::mkdtemp(pattern.data());
}

// Runs "prefix program args" through the shell, output into files; the time limit of the
// prefix is a guard against a hung child, which fails the test with a code other than the
// expected.
inline Outcome RunKindrel(const std::string& args, const std::string& prefix = "timeout 20",
                          const std::string& program = kKindrel) {
  fs::path dir = TempDir("kindrel-run");
  std::string cmd = "cd " + dir.string() + " && " + prefix + " " + program + " " + args +
                    " >out.txt 2>err.txt </dev/null";
  int status = std::system(cmd.c_str());
  Outcome o{WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(dir / "out.txt"),
            Slurp(dir / "err.txt")};
  fs::remove_all(dir);
  return o;
}

// Starts args[0] with args, standard output and error into the files; 0 when it cannot start.
inline pid_t Spawn(std::vector<std::string> args, const fs::path& out, const fs::path& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Ends a child started by Spawn with SIGTERM, as the service manager does; its wait status.
inline int Terminate(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// A loopback port that takes connections and never answers them, held until destruction; port
// 0 when it could not be had.
class HeldPort {
 public:
  HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~HeldPort() { ::close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int Port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// Moves this process, before it starts a thread, into a network namespace of its own with only
// the loopback interface, up; its children inherit it. False when that is not allowed (no root
// or CAP_SYS_ADMIN).
inline bool EnterLoopbackNamespace() {
  static const bool entered = [] {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq r{};
    std::strcpy(r.ifr_name, "lo");
    bool up = ::ioctl(s, SIOCGIFFLAGS, &r) == 0 && (r.ifr_flags |= IFF_UP) &&
              ::ioctl(s, SIOCSIFFLAGS, &r) == 0;
    ::close(s);
    return up;
  }();
  return entered;
}

}  // namespace kindrel::testing
