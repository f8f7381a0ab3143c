/*
 * Starts a program with its output and errors on one pipe, waits for it in a poll loop and
 * compares the version it printed with the wanted one. The loop ends well only once the pipe is at
 * its end and the program is reaped; the context and the time limit are looked at before every
 * wait. A failed run comes back with the output read so far, and both go into one error.
 */
#include "kindrel/internal/updater/verify.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/format.hpp"
#include "common/text.hpp"

extern char** environ;

namespace kindrel::updater {
namespace {

std::string exitText(int status) {
  if (WIFEXITED(status)) return common::Sprintf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return common::Sprintf("signal: %s", strsignal(WTERMSIG(status)));
  return "ended abnormally";
}

// Runs exe "version" and collects its output; the error is the reason it did not end well.
struct run {
  std::string output;
  std::optional<common::Error> failure;
};

run runVersion(const common::Context& ctx, const std::string& exe, common::Duration limit) {
  run result;
  int out[2];
  int wake[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    result.failure = common::SystemError(errno);
    return result;
  }
  common::Fd readEnd(out[0]);
  common::Fd writeEnd(out[1]);
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    result.failure = common::SystemError(errno);
    return result;
  }
  common::Fd wakeRead(wake[0]);
  common::Fd wakeWrite(wake[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 copies stay open across exec while the pipe's own descriptors, opened with O_CLOEXEC,
  // close, so the program holds the pipe only as 1 and 2.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 takes the child's own pid as its number, which lets reap address the group as -pid.
  // The empty mask keeps signals blocked in the calling thread from staying blocked in the
  // program.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  std::string arg0 = exe;
  std::string arg1 = "version";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // With the parent's copy open, the read end would never report its end.
  writeEnd.Reset();
  if (rc != 0) {
    result.failure = common::SystemError(rc);
    return result;
  }
  common::Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  // The byte only wakes the poll; nobody reads it, as the check at the top of the loop ends the
  // run. Declared after the pipe's Fds, the registration is destroyed before they close.
  auto registration = ctx.OnDone([fd = wake[1]] { (void)!::write(fd, "x", 1); });
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool eof = false;
  bool reaped = false;
  int status = 0;
  // Kills before waiting: an unreaped child still holds its pid, so the group number cannot have
  // passed to another process.
  auto reap = [&] {
    ::kill(-pid, SIGKILL);
    if (!reaped && ::waitpid(pid, &status, 0) == pid) reaped = true;
  };
  char buf[4096];
  while (!eof || !reaped) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (ctx.Done() || left.count() <= 0) {
      reap();
      result.failure =
          ctx.Done() ? ctx.Err().error() : common::Error(common::Sprintf("killed after %v", limit));
      return result;
    }
    struct pollfd fds[3] = {
        {readEnd.Get(), POLLIN, 0}, {wake[0], POLLIN, 0}, {exited.Get(), POLLIN, 0}};
    // A pidfd stays readable after its process is reaped, so it is polled only until then.
    nfds_t count = exited.Valid() && !reaped ? 3 : 2;
    // poll skips a negative descriptor; a pipe at its end would otherwise wake every pass at once.
    if (eof) fds[0].fd = -1;
    // The time left was cut to whole milliseconds: with 299.6 ms to go this waits 300, not 299.
    int n = ::poll(fds, count, static_cast<int>(left.count()) + 1);
    if (n < 0 && errno != EINTR) {
      reap();
      result.failure = common::SystemError(errno);
      return result;
    }
    if (n <= 0) continue;
    if (!eof && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ssize_t got = ::read(readEnd.Get(), buf, sizeof buf);
      if (got <= 0 && !(got < 0 && errno == EINTR)) eof = true;
      // Output past the limit is read and dropped, so the program does not block on a full pipe.
      // With 65,000 bytes kept, a read of 4096 adds 536.
      if (got > 0 && result.output.size() < kVersionOutputLimit) {
        result.output.append(
            buf, std::min(static_cast<size_t>(got), kVersionOutputLimit - result.output.size()));
      }
    }
    // Once the program has ended, whatever it left behind in its group ends too, which closes
    // the last copies of the output pipe.
    bool ended = !exited.Valid() ? eof : (count == 3 && (fds[2].revents & POLLIN) != 0);
    if (ended && !reaped) reap();
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    result.failure = common::Error(exitText(status));
  return result;
}

}  // namespace

std::string parseVersionOutput(std::string_view output) {
  static constexpr std::string_view kMark = "Current version:";
  size_t at = output.find(kMark);
  if (at == std::string_view::npos) return "";
  std::string_view rest = output.substr(at + kMark.size());
  size_t start = 0;
  while (start < rest.size() && std::isspace(static_cast<unsigned char>(rest[start])) != 0) ++start;
  size_t end = start;
  while (end < rest.size() && std::isspace(static_cast<unsigned char>(rest[end])) == 0) ++end;
  return std::string(rest.substr(start, end - start));
}

common::Status verifyBinary(const common::Context& ctx, const std::string& exe,
                            std::string_view version, common::Duration limit) {
  run r = runVersion(ctx, exe, limit);
  if (r.failure) {
    return common::Fail(common::WrapWith(
        common::Sprintf("run new version: %v: %s", *r.failure, common::Trim(r.output)),
        ErrRunNewVersion));
  }
  std::string reported = parseVersionOutput(r.output);
  std::string want = CleanVersion(version);
  // Without the check for empty, a release version and a reported one that both clean to nothing
  // would match.
  if (want.empty() || CleanVersion(reported) != want) {
    return common::Fail(common::WrapWith(
        common::Sprintf("new binary reports version %q, want %q", reported, version),
        ErrVersionMismatch));
  }
  return common::Ok();
}

}  // namespace kindrel::updater
