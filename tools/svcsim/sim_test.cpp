#include "tools/svcsim/sim.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "common/testing.hpp"
#include "tools/svcsim/harness.hpp"

namespace tools::svcsim {
namespace {

namespace fs = std::filesystem;

std::string stateDir(const std::string& name) {
  std::string pattern = (fs::temp_directory_path() / ("svcsim-" + name + "-XXXXXX")).string();
  return ::mkdtemp(pattern.data());
}

// The restart policy of the kindrel unit, with a shell as the service: the marker file makes
// the second process differ from the first.
TEST(SvcSim, RestartPolicy) {
  struct Case {
    const char* name;
    std::string script;
    std::string state;  // the state it settles in
    int starts;
  };
  const std::string again = "[ -e again ] && exec sleep 600; touch again; ";
  const Case cases[] = {
      {"exit 75 asks to be started again", again + "exit 75", "active", 2},
      {"a failure is started again", again + "exit 3", "active", 2},
      {"a crash is started again", again + "kill -KILL $$", "active", 2},
      {"exit 0 stays down", "exit 0", "inactive", 1},
      {"SIGTERM is a clean end", "kill -TERM $$", "inactive", 1},
      {"a service that always fails hits the start limit", "exit 1", "failed", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = stateDir("policy");
    SvcSim sim;
    ASSERT_TRUE(sim.Start(dir, {"--start", "--workdir", dir, "--restart-sec", "20"},
                          {"/bin/sh", "-c", c.script}));
    bool settled = common::testing::WaitUntil(
        [&] { return sim.State() == c.state && sim.Starts() == c.starts; });
    EXPECT_TRUE(settled) << sim.State() << " after " << sim.Starts() << " starts\n" << sim.Log();
    EXPECT_EQ(sim.Pid() != 0, c.state == "active");
    sim.Stop();
    EXPECT_EQ(sim.State(), c.state == "active" ? "inactive" : c.state);
    fs::remove_all(dir);
  }
}

TEST(SvcSim, ServiceOutputIsAppendedToTheLog) {
  std::string dir = stateDir("log");
  SvcSim sim;
  ASSERT_TRUE(sim.Start(dir, {"--start"}, {"/bin/sh", "-c", "echo out; echo err >&2; pwd -P"}));
  EXPECT_TRUE(common::testing::WaitUntil([&] { return sim.State() == "inactive"; }));
  // The working folder is the program's, as WorkingDirectory is the install folder's.
  EXPECT_EQ(sim.ServiceLog(), "out\nerr\n" + fs::canonical("/bin").string() + "\n");
  sim.Stop();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tools::svcsim
