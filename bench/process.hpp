#pragma once
// For the benchmark programs that run one of our programs: which build's program they run (a
// variable may name another build's, so that one bench program measures two builds alike), and
// the threads that program keeps.

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace bench {

// The program the variable names, else built (this build's).
inline std::string Program(const char* variable, const std::string& built) {
  const char* other = std::getenv(variable);
  return other != nullptr && *other != '\0' ? other : built;
}

// The process's threads that stay, less those whose name starts with skipped (a library's own
// threads inside it): the fewest over a second, so that one that only passes (a request's
// connection, a start still returning) does not count.
inline int FewestThreads(pid_t pid, std::string_view skipped = {}) {
  namespace fs = std::filesystem;
  const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  const auto counted = [&] {
    int n = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
      std::string name;
      std::getline(std::ifstream(task.path() / "comm"), name);
      if (skipped.empty() || !name.starts_with(skipped)) ++n;
    }
    return n;
  };
  int fewest = INT_MAX;
  for (int i = 0; i < 50; ++i) {
    fewest = std::min(fewest, counted());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fewest;
}

}  // namespace bench
