/*
 * Tests the registry at two levels: against scripted scanners with a store in memory, whose writes
 * can be held or made to fail, and against the real settings file, where opening a second registry
 * on the same path plays a restart. Bans are saved behind the caller, so a test that looks at
 * stored bans first calls AwaitSaved or destroys the registry, while a lock can be checked as soon
 * as Block returns. Tests of held writes wait for the store's arrived count before they go on,
 * which fixes what each snapshot contains.
 */
#include "kindrel/internal/scanner/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "common/format.hpp"
#include "common/json/json.hpp"
#include "common/testing.hpp"
#include "kindrel/internal/settings/settings.hpp"
#include "kindrel/logs/capture.hpp"

namespace kindrel::scanner {
namespace {

namespace fs = std::filesystem;
using models::LockableDevice;

// The registry's doubles: scanners with scripted lists and a store in memory.
class scriptedScanner final : public DeviceScanner {
 public:
  // Takes mu because the registry calls this from a scan task, not from the thread that calls Set.
  std::vector<LockableDevice> Scan(const common::Context&) override {
    std::lock_guard lock(mu);
    return next;
  }
  void Set(std::vector<LockableDevice> devices) {
    std::lock_guard lock(mu);
    next = std::move(devices);
  }
  std::mutex mu;  // guards: next
  std::vector<LockableDevice> next;
};

// Its writes can be held, as a slow disk holds them, or fail.
class memoryStore final : public models::DevicesStore {
 public:
  std::vector<LockableDevice> GetBlockedDevices() override { return Blocked(); }
  std::vector<LockableDevice> GetBannedDevices() override { return Banned(); }
  common::Status SetBlockedDevices(const std::vector<LockableDevice>& d) override {
    return write(blocked_, blockedWrites_, d);
  }
  common::Status SetBannedDevices(const std::vector<LockableDevice>& d) override {
    return write(banned_, bannedWrites_, d);
  }
  std::string ReadProblem() override { return ""; }

  std::vector<LockableDevice> Blocked() {
    std::lock_guard lock(mu_);
    return blocked_;
  }
  std::vector<LockableDevice> Banned() {
    std::lock_guard lock(mu_);
    return banned_;
  }
  int BlockedWrites() {
    std::lock_guard lock(mu_);
    return blockedWrites_;
  }
  int BannedWrites() {
    std::lock_guard lock(mu_);
    return bannedWrites_;
  }
  // While held, each write waits at the store.
  void Hold(bool held) {
    {
      std::lock_guard lock(mu_);
      held_ = held;
    }
    // Sent after the lock is released, so a woken write can take mu_ at once.
    gate_.notify_all();
  }
  // The failure stays for the writes of both lists until it is replaced or cleared with nullopt.
  void Fail(std::optional<common::Error> err) {
    std::lock_guard lock(mu_);
    failure_ = std::move(err);
  }
  // The writes that reached the store, held ones included.
  common::testing::Watched<int> arrived{0};

 private:
  common::Status write(std::vector<LockableDevice>& list, int& writes,
                       const std::vector<LockableDevice>& d) {
    // Counted before the gate, so a test can tell that a write is under way while it is still
    // held.
    arrived.Update([](int& n) { ++n; });
    std::unique_lock lock(mu_);
    // The wait releases mu_, so Blocked, the counters and Hold itself stay usable while a write is
    // held.
    gate_.wait(lock, [&] { return !held_; });
    // A failed write changes neither the list nor its counter, so the counters give successful
    // writes only.
    if (failure_) return common::Fail(*failure_);
    list = d;
    ++writes;
    return common::Ok();
  }

  std::mutex mu_;  // guards: everything below
  std::condition_variable gate_;
  bool held_ = false;
  std::optional<common::Error> failure_;
  std::vector<LockableDevice> blocked_, banned_;
  int blockedWrites_ = 0, bannedWrites_ = 0;
};

LockableDevice dev(std::string serial, std::string ip = "10.0.0.1", bool busy = false,
                   bool blocked = false, bool banned = false) {
  // An empty address also empties the port, which is how a ban of a serial that no scan has seen
  // is stored.
  std::string port = ip.empty() ? "" : "50001";
  return {std::move(serial), std::move(ip), std::move(port), busy, blocked, banned};
}

std::vector<std::string> serials(const std::vector<LockableDevice>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.Serial);
  return out;
}

// Keeps the order of the listing, so the result can be compared with the blocking order in the
// store.
std::vector<LockableDevice> blockedOf(const std::vector<LockableDevice>& all) {
  std::vector<LockableDevice> out;
  for (const auto& d : all) {
    if (d.IsBlocked) out.push_back(d);
  }
  return out;
}

size_t bannedOf(const std::vector<LockableDevice>& all) {
  return size_t(std::ranges::count_if(all, [](const auto& d) { return d.IsBanned; }));
}

TEST(Registry, EdgeCases) {
  struct World {
    std::shared_ptr<scriptedScanner> a = std::make_shared<scriptedScanner>();
    std::shared_ptr<scriptedScanner> b = std::make_shared<scriptedScanner>();
    std::shared_ptr<memoryStore> store = std::make_shared<memoryStore>();
    std::shared_ptr<Scanner> reg;
    World() {
      // The registry calls this once, in its constructor, and keeps the pointers; later Set calls
      // on a and b still reach it.
      reg = NewScanner(store, [this] { return std::vector<std::shared_ptr<DeviceScanner>>{a, b}; });
    }
    std::vector<LockableDevice> scan() { return reg->Scan(common::Context()); }
  };
  struct Case {
    const char* name;
    std::function<void(World&)> run;
  };
  const Case cases[] = {
      {"blocking a banned device that left the scan",
       [](World& w) {
         w.a->Set({dev("A")});
         w.scan();
         // The ban leaves the last scan as it is; only the next scan drops A, and from then on
         // Block finds no entry to copy.
         EXPECT_TRUE(w.reg->Ban("A"));
         w.scan();  // a banned serial is never reported
         EXPECT_TRUE(common::Is(w.reg->Block("A").error(), ErrNoDevice));
       }},
      {"blocking an unseen serial, then twice",
       [](World& w) {
         EXPECT_TRUE(common::Is(w.reg->Block("A").error(), ErrNoDevice));
         w.a->Set({dev("A")});
         w.scan();
         EXPECT_TRUE(w.reg->Block("A"));
         EXPECT_TRUE(common::Is(w.reg->Block("A").error(), ErrAlreadyBlocked));
         // Saved when the lock returns.
         EXPECT_EQ(w.store->Blocked(),
                   (std::vector<LockableDevice>{dev("A", "10.0.0.1", false, true)}));
       }},
      {"a blocked device is listed twice until the next scan",
       [](World& w) {
         w.a->Set({dev("A"), dev("B")});
         w.scan();
         ASSERT_TRUE(w.reg->Block("A"));
         // The scanned devices come first, A still unmarked among them, then the blocked entry,
         // which is a copy made by Block.
         EXPECT_EQ(w.reg->All(), (std::vector<LockableDevice>{dev("A"), dev("B"),
                                                              dev("A", "10.0.0.1", false, true)}));
         // The scan hides the blocked A, so the listing below is left with the blocked entry
         // alone.
         EXPECT_EQ(w.scan(), (std::vector<LockableDevice>{dev("B")}));
         EXPECT_EQ(w.reg->All(),
                   (std::vector<LockableDevice>{dev("B"), dev("A", "10.0.0.1", false, true)}));
         ASSERT_TRUE(w.reg->Unblock("A"));
         EXPECT_EQ(w.store->Blocked(), (std::vector<LockableDevice>{}));
         EXPECT_EQ(w.scan().size(), 2u);
       }},
      {"unblocking a serial that is not blocked",
       [](World& w) {
         // The refusal comes before any change is numbered, so AwaitSaved has nothing to wait for
         // and no write reaches the store.
         EXPECT_TRUE(common::Is(w.reg->Unblock("A").error(), ErrNoDevice));
         w.reg->AwaitSaved();
         EXPECT_EQ(w.store->arrived.Get(), 0);
       }},
      {"banning an unseen serial, then again",
       [](World& w) {
         EXPECT_TRUE(w.reg->Ban("Z"));
         // A repeated ban is no change either, hence the single write counted below.
         EXPECT_FALSE(w.reg->Ban("Z"));
         w.reg->AwaitSaved();
         EXPECT_EQ(w.store->BannedWrites(), 1);
         EXPECT_EQ(w.store->Banned(),
                   (std::vector<LockableDevice>{dev("Z", "", false, false, true)}));
         EXPECT_TRUE(w.reg->IsBanned("Z"));
       }},
      {"banned devices are saved and listed by serial",
       [](World& w) {
         w.a->Set({dev("B", "10.0.0.2")});
         w.scan();
         // Banned in the order C, B, A to show that the result is sorted by serial. Only B was
         // scanned, so only B has an address.
         EXPECT_TRUE(w.reg->Ban("C"));
         EXPECT_TRUE(w.reg->Ban("B"));
         EXPECT_TRUE(w.reg->Ban("A"));
         const std::vector<LockableDevice> want{dev("A", "", false, false, true),
                                                dev("B", "10.0.0.2", false, false, true),
                                                dev("C", "", false, false, true)};
         w.reg->AwaitSaved();
         EXPECT_EQ(w.store->Banned(), want);
         EXPECT_EQ(w.reg->All(), want);  // the scanned B is not listed as well
       }},
      {"a started device that stops answering stays busy",
       [](World& w) {
         w.a->Set({dev("A"), dev("B")});
         w.scan();
         w.reg->SetStarted("A", true);
         EXPECT_EQ(w.scan(), (std::vector<LockableDevice>{dev("A", "10.0.0.1", true), dev("B")}));
         w.a->Set({dev("B")});
         // B answered and comes first; the silent A is appended from the last scan with its old
         // address.
         EXPECT_EQ(w.scan(), (std::vector<LockableDevice>{dev("B"), dev("A", "10.0.0.1", true)}));
         // A second silent scan checks that the kept entry was itself stored, as the scanner has
         // not reported A since.
         EXPECT_EQ(w.scan().size(), 2u);
         w.reg->SetStarted("A", false);
         EXPECT_EQ(w.scan(), (std::vector<LockableDevice>{dev("B")}));
         // The mark is set to false, not erased, so the serial remains in the map.
         EXPECT_EQ(w.reg->GetStarted(), (std::map<std::string, bool>{{"A", false}}));
       }},
      {"a device locked while busy lists as free once its vesk ends",
       [](World& w) {
         w.a->Set({dev("A")});
         w.reg->SetStarted("A", true);
         w.scan();
         ASSERT_TRUE(w.reg->Block("A"));
         // A block hides even a busy device: the rule that keeps silent busy devices does not
         // bring it back.
         EXPECT_EQ(w.scan(), (std::vector<LockableDevice>{}));
         EXPECT_EQ(w.reg->All(), (std::vector<LockableDevice>{dev("A", "10.0.0.1", true, true)}));
         w.reg->SetStarted("A", false);
         // The blocked entry was copied while A was busy; no scan ran since, so the change can
         // only come from reading the mark anew for the listing.
         EXPECT_EQ(w.reg->All(), (std::vector<LockableDevice>{dev("A", "10.0.0.1", false, true)}));
       }},
      {"two scanners reporting one serial give two entries",
       [](World& w) {
         w.a->Set({dev("A")});
         w.b->Set({dev("A", "10.0.0.9")});
         // Lists are joined without merging equal serials; here the two entries differ in their
         // address.
         EXPECT_EQ(w.scan().size(), 2u);
       }},
      {"each scan stores a new list",
       [](World& w) {
         w.a->Set({dev("A")});
         w.scan();
         // Shares the stored list instead of copying it, so a later scan that changed it in place
         // would show up in the comparison below.
         DeviceList before = w.reg->LastDevices();
         w.a->Set({});
         w.scan();
         EXPECT_EQ(*before, (std::vector<LockableDevice>{dev("A")}));
         EXPECT_TRUE(w.reg->GetLastDevices().empty());
       }},
      {"a lock the file cannot hold is taken back; another failure keeps it",
       [](World& w) {
         w.a->Set({dev("A"), dev("B")});
         w.scan();
         // Wrapped with %w as a store with details would return it, so the registry has to find
         // the cause with Is and not by comparing the errors.
         w.store->Fail(
             common::Errorf("%w (16777300 bytes, at most 16777216)", models::ErrSettingsTooLarge));
         auto refused = w.reg->Block("A");
         ASSERT_FALSE(refused);
         EXPECT_TRUE(common::Is(refused.error(), models::ErrSettingsTooLarge));
         EXPECT_TRUE(blockedOf(w.reg->All()).empty());
         EXPECT_EQ(w.scan().size(), 2u);  // A is offered again
         w.store->Fail(common::Error("write settings.json: no space left on device"));
         EXPECT_FALSE(w.reg->Block("B"));
         // Not saved, but the owner asked for it: it holds until the restart, as ever.
         EXPECT_EQ(serials(blockedOf(w.reg->All())), std::vector<std::string>{"B"});
         w.store->Fail(std::nullopt);
         EXPECT_TRUE(w.reg->Block("A"));
         // Each write carries the whole list, so the lock of A also saves B, whose own write had
         // failed. B was locked first and stays first.
         EXPECT_EQ(serials(w.store->Blocked()), (std::vector<std::string>{"B", "A"}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    c.run(w);
  }
}

// Holds one write at the store and checks that the other calls finish meanwhile. The number of
// writes at the end, two for the blocked list and one for the bans, shows that all that came
// during the held write shared the next one.
TEST(Registry, ReadersAndBansNeverWaitForTheDiskAndABurstIsOneWrite) {
  auto a = std::make_shared<scriptedScanner>();
  a->Set({dev("A"), dev("B"), dev("C"), dev("D")});
  auto store = std::make_shared<memoryStore>();
  auto reg = NewScanner(store, [a] { return std::vector<std::shared_ptr<DeviceScanner>>{a}; });
  reg->Scan(common::Context());
  store->Hold(true);
  std::jthread first([&] { EXPECT_TRUE(reg->Block("A")); });
  // From here on the first snapshot is fixed and holds A alone. Without this wait the later locks
  // could slip into it and the write count would vary.
  ASSERT_TRUE(store->arrived.Await([](int n) { return n == 1; }));

  // The disk holds the lock's write; the scan, the list and the cloud's bans go on.
  auto others = std::async(std::launch::async, [&] {
    EXPECT_EQ(serials(reg->Scan(common::Context())), (std::vector<std::string>{"B", "C", "D"}));
    EXPECT_EQ(reg->BanAll({"X", "Y"}), (std::vector<std::string>{"X", "Y"}));
    EXPECT_TRUE(reg->IsBanned("X"));
    // Three scanned devices, the blocked A, and the two banned X and Y make six; A is already gone
    // from the scan.
    EXPECT_EQ(reg->All().size(), 6u);
  });
  // A bounded wait, so a call that does block on the disk is reported here.
  EXPECT_EQ(others.wait_for(common::testing::kDeadline), std::future_status::ready);

  // Three more locks while the first write is held: they go out together in the next one.
  std::vector<std::jthread> burst;
  for (std::string serial : {"B", "C", "D"}) {
    burst.emplace_back([&reg, serial] { EXPECT_TRUE(reg->Block(serial)); });
  }
  // The locks show in the listing before they are saved. All four must be in memory before the
  // gate opens, or a late one would need a third write.
  EXPECT_TRUE(common::testing::WaitUntil([&] { return blockedOf(reg->All()).size() == 4; }));
  store->Hold(false);
  first.join();
  // Destroying the threads joins them, so each Block has returned before the counts are read.
  burst.clear();
  others.wait();
  reg->AwaitSaved();
  // The first write held A, the second A with B, C and D, in whichever order the threads came.
  EXPECT_EQ(store->BlockedWrites(), 2);
  EXPECT_EQ(store->BannedWrites(), 1);
  EXPECT_EQ(store->Blocked(), blockedOf(reg->All()));
  EXPECT_EQ(serials(store->Banned()), (std::vector<std::string>{"X", "Y"}));
}

class RegistryFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named after the running test, so tests of this fixture do not share a settings file.
    dir_ = fs::path(::testing::TempDir()) /
           ("registry-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "settings.json").string();
    // B stands before A and the addresses differ, so a list in blocking order cannot pass for one
    // sorted by serial.
    scanner_->Set({dev("B"), dev("A", "10.0.0.2")});
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Makes a new Settings on the same path each time, so the new registry knows only what the file
  // holds. The earlier registry must be gone first, or two would write one file.
  std::shared_ptr<Scanner> Open(size_t maxFileSize = settings::kMaxFileSize) {
    return NewScanner(std::make_shared<settings::Settings>(path_, maxFileSize),
                      [s = scanner_] { return std::vector<std::shared_ptr<DeviceScanner>>{s}; });
  }
  std::string Text() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
  std::string path_;
  std::shared_ptr<scriptedScanner> scanner_ = std::make_shared<scriptedScanner>();
};

TEST_F(RegistryFile, ARestartThroughTheSettingsFileRestoresBothLists) {
  {
    // Ban does not wait for its write; the end of this block does, since the registry's destructor
    // saves what is left. Only then may the file be opened again.
    auto reg = Open();
    reg->Scan(common::Context());
    ASSERT_TRUE(reg->Block("B"));
    ASSERT_TRUE(reg->Block("A"));
    EXPECT_TRUE(reg->Ban("Q"));
  }
  // A banned entry reads back banned whatever the file holds.
  {
    settings::Settings s(path_);
    auto banned = s.GetBannedDevices();
    ASSERT_EQ(banned.size(), 1u);
    // Stored with the flag off on purpose: the registry has to set it while loading, whatever was
    // saved.
    banned[0].IsBanned = false;
    ASSERT_TRUE(s.SetBannedDevices(banned));
  }
  auto reg = Open();
  EXPECT_TRUE(reg->IsBanned("Q"));
  EXPECT_EQ(reg->All(), (std::vector<LockableDevice>{dev("B", "10.0.0.1", false, true),
                                                     dev("A", "10.0.0.2", false, true),
                                                     dev("Q", "", false, false, true)}));
  // Both scanned devices are blocked, so the restored locks hide everything.
  EXPECT_TRUE(reg->Scan(common::Context()).empty());
  EXPECT_EQ(reg->SettingsProblem(), "");
}

TEST(Registry, TheMostBansLeaveTheLocksRoomInTheSettingsFile) {
  // The longest serial the cloud sends, each of its 64 bytes one that the file writes as a
  // six-byte escape, with the longest address.
  const LockableDevice worst{std::string(64, '<'), "255.255.255.255", "65535", false, false, true};
  const size_t entry = common::json::Encode(worst)->size() + 1;  // bytes, with its comma
  // Stops the test before the subtraction below, which is unsigned and would wrap round to a huge
  // number.
  ASSERT_LT(kMaxBanned * entry, settings::kMaxFileSize);
  // At least 2 MiB must be left for the rest of the file. With a bound of 16 MiB, 30000 bans pass
  // as long as one entry takes at most 489 bytes.
  EXPECT_GE(settings::kMaxFileSize - kMaxBanned * entry, size_t{2} << 20);
}

// The number is padded with zeros to nine digits, so byte order and number order agree:
// banSerial(7) is QZR06000000007, and the first kMaxBanned serials are those with i below
// kMaxBanned.
std::string banSerial(size_t i) { return common::Sprintf("QZR06%09d", i); }

TEST_F(RegistryFile, BansPastTheBoundKeepTheOwnersLockAcrossARestart) {
  logs::Capture capture(logs::Level::WARN);
  const size_t sent = kMaxBanned + 1000;
  {
    auto reg = Open();
    reg->Scan(common::Context());
    ASSERT_TRUE(reg->Block("A"));
    // The cloud's bans come in bursts, each one call.
    for (size_t from = 0; from < sent; from += 5000) {
      // 31000 serials make seven calls; the first six fill the list to exactly 30000 and the
      // seventh, with 1000 serials, lies wholly past the bound.
      std::vector<std::string> burst;
      for (size_t i = from; i < std::min(sent, from + 5000); ++i) burst.push_back(banSerial(i));
      reg->BanAll(burst);
    }
    EXPECT_TRUE(reg->IsBanned(banSerial(kMaxBanned - 1)));
    EXPECT_FALSE(reg->IsBanned(banSerial(kMaxBanned)));
    // A thousand bans were left out, but only the first of them is logged.
    EXPECT_EQ(capture.Count(common::Sprintf("Scanner: %d devices banned, the most kept: device(%v)",
                                            kMaxBanned, banSerial(kMaxBanned))),
              1u);
    // A lock must still be saved when the banned list is full.
    ASSERT_TRUE(reg->Block("B"));
  }
  EXPECT_LE(fs::file_size(path_), settings::kMaxFileSize);
  auto reg = Open();
  auto all = reg->All();
  EXPECT_EQ(serials(blockedOf(all)), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(bannedOf(all), kMaxBanned);

  // A file of an older version with more bans than the bound: the first ones by serial are kept,
  // in the file too.
  reg.reset();
  {
    // Written straight through Settings, as the registry itself would not take more than
    // kMaxBanned.
    std::vector<LockableDevice> many;
    for (size_t i = 0; i < kMaxBanned + 2; ++i)
      many.push_back(dev(banSerial(i), "", false, false, true));
    ASSERT_TRUE(settings::Settings(path_).SetBannedDevices(many));
  }
  reg = Open();
  EXPECT_TRUE(reg->IsBanned(banSerial(kMaxBanned - 1)));
  EXPECT_FALSE(reg->IsBanned(banSerial(kMaxBanned)));
  EXPECT_EQ(
      capture.Count(common::Sprintf("Scanner: %d bans stored, the %d first by serial are kept",
                                    kMaxBanned + 2, kMaxBanned)),
      1u);
  // The constructor only marks the shortened list as changed; the file follows once the save task
  // has written it.
  reg->AwaitSaved();
  EXPECT_EQ(settings::Settings(path_).GetBannedDevices().size(), kMaxBanned);
  EXPECT_EQ(serials(blockedOf(reg->All())), (std::vector<std::string>{"A", "B"}));
}

// Fills the file to ten bytes below a small limit, so that the entry of one more lock cannot fit,
// then checks that neither the file nor the registry keeps that lock.
TEST_F(RegistryFile, ALockTheFileCannotHoldIsRefusedAndTheSavedOnesStay) {
  {
    auto reg = Open();
    reg->Scan(common::Context());
    ASSERT_TRUE(reg->Block("B"));
  }
  // A location that fills the file to a few bytes below what it may hold.
  constexpr size_t kCap = 8192;  // bytes
  {
    settings::Settings s(path_, kCap);
    models::SettingsFile probe;
    probe.location.CountryCode = "DE";
    // The probe must encode just like the file apart from the city, so it takes the blocked list
    // that is really stored and leaves the banned one unset.
    probe.BlockedDevices = s.GetBlockedDevices();
    const size_t used = common::json::Encode(probe)->size();
    // Each x adds one byte, so a city of kCap - used - 10 letters gives a file of 8192 - 10 = 8182
    // bytes, which the check below confirms.
    s.SetNewLocation({"DE", std::string(kCap - used - 10, 'x'), 0, 0});
  }
  const std::string before = Text();
  ASSERT_EQ(before.size(), kCap - 10);
  auto reg = Open(kCap);
  reg->Scan(common::Context());
  auto refused = reg->Block("A");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(common::Is(refused.error(), models::ErrSettingsTooLarge))
      << refused.error().Message();
  EXPECT_EQ(Text(), before);
  EXPECT_EQ(serials(blockedOf(reg->All())), std::vector<std::string>{"B"});
  // The taken-back lock leaves one more save waiting; ending the registry finishes it before the
  // file is opened anew.
  reg.reset();
  EXPECT_EQ(serials(blockedOf(Open(kCap)->All())), std::vector<std::string>{"B"});
}

// What the file says of a serial's lock: whether its blocked list names it.
bool lockedInFile(const std::string& text, const std::string& serial) {
  // Relies on the blocked list being written before the banned one, as SettingsFile orders its
  // fields. Cutting the text between the two keys keeps a ban of the same serial from counting as
  // a lock.
  const size_t from = text.find("\"blocked_devices\":");
  const size_t to = text.find("\"banned_devices\":");
  if (from == std::string::npos || to == std::string::npos) return false;
  return text.substr(from, to - from).find("\"serial\":\"" + serial + "\"") != std::string::npos;
}

TEST_F(RegistryFile, LocksRacingWithListsAndManyBansLoseNoChange) {
  constexpr int kClients = 4;
  constexpr int kRounds = 2;
  // Enough bans to make each listing and each write long, so that the threads below really
  // overlap.
  constexpr size_t kBans = 20000;
  std::vector<LockableDevice> devices;
  for (int i = 0; i < kClients; ++i) devices.push_back(dev("QZR05LOCK" + std::to_string(i)));
  scanner_->Set(devices);
  {
    std::vector<LockableDevice> bans;
    for (size_t i = 0; i < kBans; ++i) {
      bans.push_back(dev(banSerial(i), "", false, false, true));
    }
    ASSERT_TRUE(settings::Settings(path_).SetBannedDevices(bans));
  }
  auto reg = Open();
  reg->Scan(common::Context());

  std::atomic<bool> done{false};
  std::atomic<int> lists{0}, scans{0};
  std::jthread lister([&] {
    while (!done) {
      // A listing taken in the middle of locks and saves must still hold every ban.
      EXPECT_EQ(bannedOf(reg->All()), kBans);
      EXPECT_TRUE(reg->IsBanned(banSerial(7)));
      ++lists;
    }
  });
  // The only thread that scans, because Scan allows one caller at a time.
  std::jthread scanning([&] {
    while (!done) {
      reg->Scan(common::Context());
      ++scans;
    }
  });
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, serial = devices[size_t(i)].Serial, i] {
        // Each client locks and unlocks its own radio; when a call returns, the file says so.
        for (int round = 0; round < kRounds; ++round) {
          ASSERT_TRUE(reg->Block(serial));
          EXPECT_TRUE(lockedInFile(Text(), serial)) << serial;
          ASSERT_TRUE(reg->Unblock(serial));
          EXPECT_FALSE(lockedInFile(Text(), serial)) << serial;
        }
        if (i % 2 == 0) {
          ASSERT_TRUE(reg->Block(serial));
        }
      });
    }
  }
  // Set after the clients have been joined by the end of their block, so lists and scans run for
  // as long as the locks do.
  done = true;
  lister.join();
  scanning.join();
  EXPECT_GT(lists.load(), 0);
  EXPECT_GT(scans.load(), 0);

  const auto blocked = blockedOf(reg->All());
  auto names = serials(blocked);
  // The clients finish in no fixed order, so the names are sorted before they are compared.
  // Clients 0 and 2, the even ones, end with their radio locked.
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"QZR05LOCK0", "QZR05LOCK2"}));
  settings::Settings file(path_);
  // Compared unsorted: the file must hold the same entries in the same blocking order as the
  // registry.
  EXPECT_EQ(file.GetBlockedDevices(), blocked);
  EXPECT_EQ(file.GetBannedDevices().size(), kBans);
  reg.reset();
  auto again = Open()->All();
  EXPECT_EQ(blockedOf(again), blocked);
  EXPECT_EQ(bannedOf(again), kBans);
}

}  // namespace
}  // namespace kindrel::scanner
