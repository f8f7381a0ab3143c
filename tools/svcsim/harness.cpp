/*
 * Forks the manager program with a pipe as its standard output and a log file as its standard
 * error, then waits for one line on the pipe that carries the bus address. After that the two
 * processes share only the state folder: the getters read its files anew on each call. Start must
 * come first, since it sets the folder that they read from.
 */
#include "tools/svcsim/harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tools::svcsim {

SvcSim::~SvcSim() { Stop(); }

common::Status SvcSim::Start(const std::string& stateDir, const std::vector<std::string>& flags,
                             const std::vector<std::string>& command,
                             std::chrono::milliseconds limit) {
  dir_ = stateDir;
  std::error_code ec;
  std::filesystem::create_directories(stateDir, ec);
  std::vector<std::string> args{SVCSIM_PROGRAM, "--state", stateDir};
  args.insert(args.end(), flags.begin(), flags.end());
  args.push_back("--");
  args.insert(args.end(), command.begin(), command.end());
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here to the exec.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string logPath = stateDir + "/svcsim.log";
  int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log < 0) return common::Fail("svcsim: cannot open " + logPath);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ::close(log);
    return common::Fail("svcsim: pipe failed");
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // A test that dies takes the manager, and with it the service, along.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no signal would come any more; a changed parent
    // id shows that case.
    if (::getppid() != parent) ::_exit(1);
    ::dup2(fds[1], 1);
    ::dup2(log, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  ::close(log);
  if (pid < 0) {
    ::close(fds[0]);
    return common::Fail("svcsim: fork failed");
  }
  pid_ = pid;
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Reads bytewise up to the line end. The parent has closed its write end, so a manager that dies
  // early gives end of file here rather than a wait for the full limit.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char c = 0;
    if (::read(fds[0], &c, 1) != 1) break;
    if (c == '\n') break;
    line += c;
  }
  ::close(fds[0]);
  if (!line.starts_with("bus ")) {
    Stop();
    return common::Fail("svcsim did not answer: " + Log());
  }
  // "bus unix:path=/tmp/s/bus" becomes "unix:path=/tmp/s/bus".
  address_ = line.substr(4);
  return common::Ok();
}

void SvcSim::Stop() {
  // Makes a second Stop harmless, and keeps 0 and -1 away from kill, which would signal whole sets
  // of processes.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string SvcSim::read(const std::string& name) const {
  std::ifstream in(dir_ + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string SvcSim::State() const {
  std::string s = read("state");
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// A missing file reads as empty text, which gives 0.
int SvcSim::Pid() const { return std::atoi(read("pid").c_str()); }
int SvcSim::Starts() const { return std::atoi(read("starts").c_str()); }
std::string SvcSim::Log() const { return read("svcsim.log"); }
std::string SvcSim::ServiceLog() const { return read("service.log"); }

}  // namespace tools::svcsim
