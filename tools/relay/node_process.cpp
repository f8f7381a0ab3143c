/*
 * Starts node with its standard output on a pipe, which a reader thread cuts into lines. Each line
 * goes both into seen_, where Lines can look back at it, and into the lines_ channel, which
 * WaitLine consumes. Start itself uses WaitLine to learn the port, so the reader has to run before
 * it.
 */
#include "tools/relay/node_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

extern char** environ;

namespace tools::relay {

std::string NodeProcess::ToolsDir() {
  return (std::filesystem::path(VESK_SOURCE_DIR) / "tools").string();
}

NodeProcess::~NodeProcess() { Stop(); }

common::Status NodeProcess::Start(const std::string& script, const std::vector<std::string>& args,
                                  std::chrono::milliseconds limit) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of other children; the copy made as descriptor 1 below
  // does not inherit the flag, so node keeps its output.
  if (pipe2(fds, O_CLOEXEC) != 0) return common::Fail("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::string path = ToolsDir() + "/relay/" + script;
  std::vector<std::string> argv{"node", path};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // cargv points into the strings of argv, which must not change until the spawn is done.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "node", &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While this process held a write end, the reader would never see the end of the output and Stop
  // would hang in its join.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return common::Fail("cannot start node");
  }
  pid_ = pid;
  outFd_ = fds[0];
  reader_ = std::jthread([this] {
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = read(outFd_, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      // A read can end inside a line or hold several: "control 1\nlist" yields one line and keeps
      // "list" for the next read.
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        {
          // Stored before it is queued, so once WaitLine returns a line, Lines finds it and those
          // before it.
          std::lock_guard lock(mu_);
          seen_.push_back(line);
        }
        lines_.TrySend(std::move(line));
      }
    }
    lines_.Close();
  });
  auto line = WaitLine("listening ", limit);
  if (!line) {
    Stop();
    return common::Fail(common::Wrap(script, line.error()));
  }
  // 10 is the length of "listening ", so "listening 8080" gives 8080.
  port_ = std::stoi(line->substr(10));
  return common::Ok();
}

// The order matters: the child's exit closes its end of the pipe, which lets the reader finish,
// and the descriptor is closed after its last read. Resetting pid_ keeps a second call from
// signalling a process that reuses the number.
void NodeProcess::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
  if (outFd_ >= 0) {
    close(outFd_);
    outFd_ = -1;
  }
}

// Skipped lines leave the channel for good but stay visible to Lines.
common::Result<std::string> NodeProcess::WaitLine(const std::string& prefix,
                                                  std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero())
      return common::Fail(common::ErrTimeout);
    auto line = lines_.RecvFor(std::chrono::duration_cast<common::Duration>(left));
    if (!line) return common::Fail(line.error());
    if (line->starts_with(prefix)) return *line;
  }
}

std::vector<std::string> NodeProcess::Lines(const std::string& prefix) {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& l : seen_) {
    if (l.starts_with(prefix)) out.push_back(l);
  }
  return out;
}

}  // namespace tools::relay
