#include "kindrel/internal/kindrel/kindrel.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "common/testing.hpp"
#include "kindrel/logs/capture.hpp"
#include "tools/fakecloud/fake_cloud.hpp"

namespace kindrel::kindrel {
namespace {

using namespace std::chrono_literals;
namespace cloud = client::cloud;

// Given to both the fake cloud and the client, then searched for in the captured log by the first
// test, so it must be text that no log line holds by chance.
constexpr const char* kCoordinatorKey = "coordinator-KEY-7c1e";
// An upper limit only: a wait returns as soon as its condition holds, so a passing run does not
// spend it.
constexpr auto kWait = 10s;

// Waits until done (called with mu held) holds, woken through changed.
bool AwaitUnder(std::mutex& mu, std::condition_variable& changed,
                const std::function<bool()>& done) {
  std::unique_lock lock(mu);
  // Gives false when done still fails after kWait. done runs with mu held, so it must read the
  // fields directly; calling a method that locks mu would deadlock.
  return changed.wait_for(lock, kWait, done);
}

// Holds its callers while closed.
class Gate {
 public:
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;  // guards: open_
  std::condition_variable cv_;
  // Open from the start, so only a test that calls Close is held.
  bool open_ = true;
};

class FakeRegistry final : public models::Registry {
 public:
  std::vector<models::LockableDevice> Scan(const common::Context&) override {
    std::vector<models::LockableDevice> out;
    {
      std::lock_guard lock(mu);
      last = scan;
      out = scan;
    }
    // Signalled after mu is released, so a woken waiter does not run straight into a held lock.
    changed.notify_all();
    return out;
  }
  std::vector<models::LockableDevice> GetLastDevices() override {
    std::lock_guard lock(mu);
    return last;
  }
  void SetStarted(const std::string& serial, bool on) override {
    std::lock_guard lock(mu);
    // The casts give both branches one type, since insert returns a pair and erase a count.
    on ? (void)started.insert(serial) : (void)started.erase(serial);
  }
  bool IsStarted(const std::string& serial) override {
    std::lock_guard lock(mu);
    return started.contains(serial);
  }
  bool IsBanned(const std::string& serial) override {
    std::lock_guard lock(mu);
    return banned.contains(serial);
  }
  std::vector<std::string> BanAll(const std::vector<std::string>& serials) override {
    // Waits before taking mu, so IsBanned, Scan and the rest still answer while a ban is held. The
    // serials are not in banned until the gate opens.
    banGate.Wait();
    std::vector<std::string> fresh;
    {
      std::lock_guard lock(mu);
      ++banCalls;
      for (const auto& serial : serials) {
        // Only serials new to the set are returned; one that was banned before is left out.
        // banCalls counts the calls, thus batches and not serials.
        if (banned.insert(serial).second) fresh.push_back(serial);
      }
    }
    changed.notify_all();
    return fresh;
  }
  // Waits until the last scan found n devices.
  bool AwaitLastDevices(size_t n) {
    return AwaitUnder(mu, changed, [&] { return last.size() == n; });
  }
  // Waits until n serials are banned.
  bool AwaitBanned(size_t n) {
    return AwaitUnder(mu, changed, [&] { return banned.size() == n; });
  }

  std::mutex mu;
  std::condition_variable changed;  // a scan or a ban
  // Tests write scan and banned without mu, which is sound only before StartKindrel brings up the
  // tasks that read them.
  std::vector<models::LockableDevice> scan, last;
  std::set<std::string> started, banned;
  int banCalls = 0;
  // Holds every ban while closed, as a slow save of the settings file would.
  Gate banGate;
};

// Records each run and holds it until its context ends or Stop is called.
class FakeRunner final : public vesk::VeskRunner, public vesk::VeskStopper {
 public:
  common::Status Launch(const common::Context& ctx, const vesk::StartArgs& args,
                        vesk::EndFunc ended) override {
    // The run gets a context of its own, so it ends either with the caller's context or through
    // the cancel kept for Stop.
    auto [run, cancel] = common::WithCancel(ctx);
    {
      std::lock_guard lock(mu);
      runs.push_back(args);
      stops[args.DeviceInfo.Serial] = cancel;
    }
    changed.notify_all();
    // The end comes on the task that ends the run's context, as a vesk's comes on the reaper.
    auto end = run.OnDone([ended = std::move(ended)] { ended(common::Ok()); });
    // The registration is kept after Launch returns because the run goes on; mu is taken only now,
    // so OnDone was called without it.
    std::lock_guard lock(mu);
    ends.push_back(std::move(end));
    return common::Ok();
  }
  common::Status Stop(const std::string& serial) override {
    {
      std::lock_guard lock(mu);
      // Every call is recorded, also for a serial that has no run, and still gives Ok.
      stopped.push_back(serial);
      // The cancel runs ended on this task with mu held, so ended must not call back into this
      // runner.
      if (auto it = stops.find(serial); it != stops.end()) it->second();
    }
    changed.notify_all();
    return common::Ok();
  }
  size_t Runs() {
    std::lock_guard lock(mu);
    return runs.size();
  }
  bool AwaitRuns(size_t n) {
    return AwaitUnder(mu, changed, [&] { return runs.size() == n; });
  }
  bool AwaitStopped(const std::vector<std::string>& serials) {
    // Compares the whole list, so a repeated stop, an extra one or another order makes the wait
    // fail.
    return AwaitUnder(mu, changed, [&] { return stopped == serials; });
  }

  std::mutex mu;
  std::condition_variable changed;  // a run or a stop
  std::vector<vesk::StartArgs> runs;
  std::vector<std::string> stopped;
  std::map<std::string, common::CancelFunc> stops;
  std::vector<common::Context::Registration> ends;
};

class FakeSharing final : public service::sharing::SharingChecker {
 public:
  common::Status Check(const common::Context&, std::string_view token,
                       std::string_view) const override {
    // Only the token "good" passes; the other argument is ignored.
    if (token == "good") return common::Ok();
    return common::Fail("sharing state(EXPIRED)");
  }
};

class FakeFinder final : public LocationFinder {
 public:
  // Read without a lock, so a test must set saved before StartKindrel.
  models::Location GetLocation(const common::Context&) override { return saved; }
  common::Chan<models::Location>& Locations() override { return queue; }

  models::Location saved;
  common::Chan<models::Location> queue{1};
};

class CoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cloud_.Start(kCoordinatorKey)); }

  void StartKindrel(common::Duration checkEvery) {
    common::websocket::Options options;
    // A proxy set in the environment must not come between the client and the local fake cloud,
    // whose own CA is trusted below.
    options.proxyFromEnvironment = false;
    options.extraRootCertificates = tools::fakecloud::FakeCloud::CaPem();
    auto ws = std::make_unique<cloud::Websocket>(
        std::make_shared<cloud::WebsocketDialer>(options), cloud_.Url("/ws/kindrel"),
        cloud::ClientInfo{"1.2.3", "b42", "kid-1", kCoordinatorKey}, 30ms, 5s);
    auto client = std::make_shared<cloud::Client>(std::move(ws));
    // One registry serves as the scan, the ban check and, below, the banner, so a ban carried out
    // is seen by the next start.
    auto start = std::make_shared<StartHandler>(runner_, std::make_shared<FakeSharing>(), registry_,
                                                registry_);
    auto ban = std::make_shared<BanHandler>(registry_, runner_, broadcaster_);
    kindrel_ = std::make_unique<Kindrel>(client, registry_, finder_, start, ban, checkEvery);
    kindrel_->Start(common::Context());
  }

  // The next message of the given event, skipping others (device lists, pings).
  nlohmann::json Next(const std::string& event) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    // The deadline is needed because device lists may keep arriving without the wanted event. It
    // is checked between messages only: a wait begun after 9.9 s can last until 19.9 s.
    while (std::chrono::steady_clock::now() < deadline) {
      auto text = cloud_.NextMessage(kWait);
      if (!text) break;
      auto msg = nlohmann::json::parse(*text);
      // Messages skipped here are gone, so calls to Next must follow the order in which the events
      // are expected.
      if (msg.value("event", "") == event) return msg;
    }
    ADD_FAILURE() << "no " << event;
    return {};
  }

  // extra is spliced in before the closing brace, so it must begin with a comma. A failed ASSERT
  // here leaves only this helper, not the test.
  void SendStart(const std::string& serial, const std::string& extra = "") {
    ASSERT_TRUE(cloud_.Event(
        "start-connection",
        R"({"deviceId":")" + serial + R"(","url":"wss://relay.test/s/1")" + extra + "}"));
  }

  // Waits until the coordinator's state or waiting bans satisfy done.
  bool AwaitCoordinator(const std::function<bool()>& done) {
    // OnChange takes one listener at a time, so two of these waits must not overlap.
    return common::testing::AwaitSignalled(
        [&](auto fn) { return kindrel_->OnChange(std::move(fn)); }, done, kWait);
  }
  bool AwaitState(State state) {
    return AwaitCoordinator([&] { return kindrel_->GetState() == state; });
  }
  // Waits until exactly one line holds needle.
  bool AwaitOneLine(std::string_view needle) {
    // Counted again after the wait, so a line already logged twice fails.
    return capture_.AwaitCount(needle, 1, kWait) && capture_.Count(needle) == 1;
  }

  logs::Capture capture_;
  tools::fakecloud::FakeCloud cloud_;
  std::shared_ptr<FakeRegistry> registry_ = std::make_shared<FakeRegistry>();
  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
  std::shared_ptr<FakeFinder> finder_ = std::make_shared<FakeFinder>();
  service::events::Broadcaster broadcaster_;
  // Declared last and so destroyed first: its tasks are joined while the broadcaster, which
  // BanHandler holds by reference, and the log capture still exist.
  std::unique_ptr<Kindrel> kindrel_;
};

TEST_F(CoordinatorTest, StartsBannedBusyAndSharedWithTheirRestrictions) {
  registry_->scan = {{"A", "127.0.0.1", "50001", false, false, false},
                     {"B", "127.0.0.1", "50002", false, false, false},
                     {"C", "", "", false, false, false}};
  registry_->banned = {"BAN"};
  StartKindrel(20ms);
  ASSERT_TRUE(AwaitState(State::Ok));
  // Until the first report has scanned, GetLastDevices is empty, so the starts wait for it.
  ASSERT_TRUE(registry_->AwaitLastDevices(3));

  // BAN is not among the scanned devices, so a refusal that names the ban shows that the ban check
  // decided.
  SendStart("BAN");
  auto rejected = Next("start-rejected");
  EXPECT_EQ(rejected["data"]["serial"], "BAN");
  EXPECT_EQ(capture_.Count("Kindrel: start of device(BAN) rejected(start device(BAN): device is "
                           "banned by remote server)"),
            1u);

  // FakeRunner sets no busy mark, so the test does. It is cleared only after the log line, because
  // the start is checked on its own task and could otherwise find A free.
  registry_->SetStarted("A", true);
  SendStart("A");
  ASSERT_TRUE(AwaitOneLine("attempted to start the device that was started(A)"));
  registry_->SetStarted("A", false);

  SendStart("B", R"(,"mode":"SINGLE","token":"bad","options":{"tx":true})");
  ASSERT_TRUE(AwaitOneLine("sharing: sharing state(EXPIRED)"));

  SendStart(
      "A",
      R"(,"iceServers":[{"host":"h","port":3478,"username":"u","password":"p","type":"turn"}])");
  SendStart("B", R"(,"mode":"MULTIPLE","token":"good","options":{"tx":false})");
  SendStart("C", R"(,"mode":"SINGLE","token":"good","options":{"tx":true})");
  // The three refused starts left no run, so exactly three are expected. Each start has its own
  // task and they may launch in any order, hence the map by serial.
  ASSERT_TRUE(runner_->AwaitRuns(3));
  std::map<std::string, std::string> got;
  {
    std::lock_guard lock(runner_->mu);
    for (const auto& run : runner_->runs)
      got[run.DeviceInfo.Serial] = common::json::Encode(run).value();
  }
  // Without a mode or options, tx_enabled is true, is_sharing false and sharing_mode null.
  EXPECT_EQ(
      got["A"],
      R"({"deviceInfo":{"serial":"A","ip":"127.0.0.1","port":"50001","isBusy":false,"isBlocked":false,"isBanned":false},"url":"wss://relay.test/s/1","iceServers":[{"host":"h","port":3478,"username":"u","password":"p","type":"turn"}],"restrictions":{"tx_enabled":true,"is_sharing":false,"sharing_mode":null}})");
  // MULTIPLE gives sharing_mode true, and tx false in the options turns tx_enabled off.
  EXPECT_EQ(
      got["B"],
      R"({"deviceInfo":{"serial":"B","ip":"127.0.0.1","port":"50002","isBusy":false,"isBlocked":false,"isBanned":false},"url":"wss://relay.test/s/1","iceServers":null,"restrictions":{"tx_enabled":false,"is_sharing":true,"sharing_mode":true}})");
  // SINGLE leaves sharing_mode null as in a plain start, so is_sharing is what tells the two
  // apart. The empty address does not stop the launch.
  EXPECT_EQ(
      got["C"],
      R"({"deviceInfo":{"serial":"C","ip":"","port":"","isBusy":false,"isBlocked":false,"isBanned":false},"url":"wss://relay.test/s/1","iceServers":null,"restrictions":{"tx_enabled":true,"is_sharing":true,"sharing_mode":null}})");

  // A ban of a running, already banned serial still tells local listeners and stops its vesk.
  registry_->Ban("A");
  // Subscribed before the command is sent, so the event cannot pass unheard.
  auto [events, unsubscribe] = broadcaster_.Subscribe();
  ASSERT_TRUE(cloud_.Event("device-blocked", R"({"serial":"A"})"));
  auto event = events->RecvFor(kWait);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->event, "device-blocked");
  EXPECT_EQ(event->data.Text(), R"({"serial":"A"})");
  ASSERT_TRUE(runner_->AwaitStopped({"A"}));
  EXPECT_EQ(capture_.Count("BanHandler: device(A) is already banned"), 1u);
  unsubscribe();
  // Destroying the coordinator ends the runs of B and C and joins its tasks, so the log also holds
  // the shutdown lines when it is searched for the key.
  kindrel_.reset();
  EXPECT_EQ(capture_.Text().find(kCoordinatorKey), std::string::npos);
}

TEST_F(CoordinatorTest, AFailedHandshakeShowsConnectionUntilASuccess) {
  ASSERT_TRUE(cloud_.Script({"500", "500", "500"}, "101"));
  StartKindrel(1h);
  ASSERT_TRUE(AwaitState(State::Connection));
  ASSERT_TRUE(AwaitState(State::Ok));
  // Three scripted failures and one success make 4; a later reconnect may add more.
  EXPECT_GE(cloud_.Attempts().value(), 4);
}

TEST_F(CoordinatorTest, TheReportListsASerialOnceWithTheLocationInItsFirstFive) {
  registry_->scan = {{"A", "127.0.0.1", "1", false, false, false},
                     {"B", "127.0.0.1", "2", false, false, false},
                     {"A", "127.0.0.2", "3", false, false, false}};
  finder_->saved = {"DE", "Berlin", 52.5, 13.4};
  StartKindrel(15ms);
  auto located = [](const nlohmann::json& m) { return m["data"].contains("location"); };
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    auto list = Next("device-list");
    // Three scanned entries give two devices: the second A, with port 3, is left out and the first
    // keeps its place.
    ASSERT_EQ(list["data"]["devices"].size(), 2u) << list.dump();
    EXPECT_EQ(list["data"]["devices"][0]["port"], "1");
    // kLocationReports is 5, so reports 0 to 4 carry the location and 5 and 6 do not.
    EXPECT_EQ(located(list), i < 5) << list.dump();
  }
  ASSERT_TRUE(finder_->queue.TrySend({"FR", "Paris", 48.9, 2.3}));
  int withParis = 0;
  // Reports sent before the new location was taken up may come first; 12 rounds leave room for 7
  // of them besides the 5 with Paris.
  for (int i = 0; i < 12 && withParis < 5; ++i) {
    auto list = Next("device-list");
    if (located(list)) {
      EXPECT_EQ(list["data"]["location"]["city"], "Paris");
      ++withParis;
    }
  }
  EXPECT_EQ(withParis, 5);
  EXPECT_FALSE(located(Next("device-list")));
}

TEST_F(CoordinatorTest, ABurstOfBansIsCarriedOutInOneBatchAndAStartBehindABanIsRefused) {
  registry_->scan = {{"S-0", "127.0.0.1", "50001", false, false, false}};
  registry_->banGate.Close();
  StartKindrel(1h);
  ASSERT_TRUE(AwaitState(State::Ok));
  constexpr int kBans = 300;
  ASSERT_TRUE(
      cloud_.Request({{"op", "burst"},
                      {"count", kBans},
                      {"text", R"({"event":"device-blocked","data":{"serial":"S-{i}"}})"}}));
  // The first ban is held in its save; every other one waits behind it, none is lost.
  ASSERT_TRUE(AwaitCoordinator([&] { return kindrel_->WaitingBans() == size_t{kBans}; }))
      << kindrel_->WaitingBans();
  // S-0 is not yet in the registry's banned set, as its ban is held at the gate, so the refusal
  // must come from the bans still waiting.
  SendStart("S-0");
  auto rejected = Next("start-rejected");
  EXPECT_EQ(rejected["data"]["serial"], "S-0");
  registry_->banGate.Open();
  ASSERT_TRUE(registry_->AwaitBanned(kBans));
  // One call for what waited when the ban task first woke and one for all the rest, for example 1
  // + 299 = 300.
  EXPECT_EQ(registry_->banCalls, 2);
  EXPECT_TRUE(AwaitCoordinator([&] { return kindrel_->WaitingBans() == 0; }));
  EXPECT_EQ(runner_->Runs(), 0u);
  EXPECT_EQ(capture_.Count("dropped"), 0u);
}

TEST_F(CoordinatorTest, StartsBeyondTheLimitAreDroppedWithAWarning) {
  // The bound is inclusive: with kMaxStarts at 32 this makes 33 devices, D-0 to D-32.
  for (size_t i = 0; i <= kMaxStarts; ++i) {
    registry_->scan.push_back(
        {"D-" + std::to_string(i), "127.0.0.1", "50001", false, false, false});
  }
  StartKindrel(10ms);
  ASSERT_TRUE(registry_->AwaitLastDevices(kMaxStarts + 1));
  for (size_t i = 0; i <= kMaxStarts; ++i) SendStart("D-" + std::to_string(i));
  // FakeRunner holds each run until its context ends, so all 32 places stay taken and D-32, sent
  // last, finds none.
  ASSERT_TRUE(runner_->AwaitRuns(kMaxStarts));
  EXPECT_TRUE(AwaitOneLine("Kindrel: 32 starts running, start of device(D-32) dropped"));
  // Returns only once the 32 held runs have been cancelled and have reported their end.
  kindrel_.reset();
}

}  // namespace
}  // namespace kindrel::kindrel
