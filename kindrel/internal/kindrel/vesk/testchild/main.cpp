// A stand-in for vesk in the launcher's tests. It writes one report line to the file that
// VESK_TESTCHILD_REPORT names: its arguments, its open descriptors, its blocked signals, whether
// SIGTERM is at its default, where its standard output leads and the signal its parent's death
// sends it; then it behaves as
// VESK_TESTCHILD_MODE says: "exit0", "exit1", "term0" (exit 0 on SIGTERM), "ignoreterm" (only
// SIGKILL ends it).

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void onTerm(int) { _exit(0); }

}  // namespace

int main(int argc, char** argv) {
  std::string report = "args";
  for (int i = 0; i < argc; ++i) report += std::string(" ") + argv[i];
  report += "|fds";
  if (DIR* dir = opendir("/proc/self/fd")) {
    int own = dirfd(dir);
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
      report += std::string(" ") + e->d_name;
    }
    closedir(dir);
  }
  sigset_t blocked;
  sigprocmask(SIG_BLOCK, nullptr, &blocked);
  bool anyBlocked = false;
  for (int s = 1; s < NSIG; ++s) anyBlocked = anyBlocked || sigismember(&blocked, s) == 1;
  struct sigaction term {};
  sigaction(SIGTERM, nullptr, &term);
  char out[256] = {};
  ssize_t n = readlink("/proc/self/fd/1", out, sizeof(out) - 1);
  report += std::string("|blocked ") + (anyBlocked ? "yes" : "no") + "|termdefault " +
            (term.sa_handler == SIG_DFL ? "yes" : "no") + "|stdout " +
            std::string(out, n > 0 ? static_cast<size_t>(n) : 0);
  int deathSignal = 0;
  prctl(PR_GET_PDEATHSIG, &deathSignal);
  report += "|pdeathsig " + std::to_string(deathSignal) + "\n";
  // The SIGTERM handling is in place before the report, so a test that sees the report may
  // signal at once.
  std::string mode = std::getenv("VESK_TESTCHILD_MODE") ? std::getenv("VESK_TESTCHILD_MODE") : "";
  if (mode == "term0") signal(SIGTERM, onTerm);
  if (mode == "ignoreterm") signal(SIGTERM, SIG_IGN);
  if (const char* path = std::getenv("VESK_TESTCHILD_REPORT")) {
    if (FILE* f = std::fopen(path, "a")) {
      std::fputs(report.c_str(), f);
      std::fclose(f);
    }
  }
  if (mode == "exit0") return 0;
  if (mode == "term0" || mode == "ignoreterm") {
    for (;;) pause();
  }
  return 1;
}
