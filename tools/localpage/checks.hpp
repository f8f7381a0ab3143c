#pragma once
// For tests: runs a page check of tools/localpage (node with playwright-core driving Debian's
// chromium) and reads its JSON lines; the checks are compared with the names a test expects.
// Thread-safe: no; one test task runs a script at a time.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tools::localpage {

// Runs the script with args and collects its check lines; each line that asks the test for
// something ({"op"}) goes to onOp as it comes, while the script waits.
inline std::vector<nlohmann::json> RunChecks(
    const std::string& script, const std::string& args,
    const std::function<void(const std::string&)>& onOp = {}) {
  std::string cmd =
      "cd " VESK_SOURCE_DIR "/tools && timeout 300 node localpage/" + script + " " + args;
  std::vector<nlohmann::json> checks;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return checks;
  char line[8192];
  while (std::fgets(line, sizeof line, p)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    if (j.contains("op")) {
      if (onOp) onOp(j["op"].get<std::string>());
    } else {
      checks.push_back(j);
    }
  }
  ::pclose(p);
  return checks;
}

inline void ExpectChecks(const std::vector<nlohmann::json>& checks,
                         const std::vector<std::string>& expected) {
  ASSERT_EQ(checks.size(), expected.size()) << (checks.empty() ? "" : checks.back().dump());
  for (size_t i = 0; i < checks.size(); ++i) {
    EXPECT_EQ(checks[i]["check"], expected[i]);
    EXPECT_TRUE(checks[i]["ok"].get<bool>()) << checks[i].dump();
  }
}

}  // namespace tools::localpage
