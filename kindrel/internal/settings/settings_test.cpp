/*
 * Puts files on disk, drives a settings store over them and checks what it returns, the bytes it
 * leaves and the log lines it writes. The fixture supplies a directory, the store's path and a log
 * capture whose counts add up over a test body. Its helpers touch the file directly, past the
 * store's lock, and the store sees the change because it caches nothing. Order matters inside a
 * test: reading a bad file logs again, and the first problem noted stays as long as the store
 * object lives.
 */
#include "kindrel/internal/settings/settings.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "common/format.hpp"
#include "common/json/json.hpp"
#include "kindrel/logs/capture.hpp"

namespace kindrel::settings {
namespace {

namespace fs = std::filesystem;
using models::Location;
using models::LockableDevice;

class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // A run before this one may have left files under the same test name; a stale settings.json or
    // .bad would change what the store finds.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "settings.json").string();
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // store reads it.
  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  // An empty path means path_. A file that cannot be opened comes back as empty text, not as an
  // error.
  std::string Read(const std::string& path = "") {
    std::ifstream in(path.empty() ? path_ : path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
  std::string path_;
  logs::Capture capture_{logs::Level::DEBUG};
};

const LockableDevice kZarn{"QZR05123400042", "192.168.1.7", "50001", false, true, false};

TEST_F(SettingsFileTest, EdgeCases) {
  struct Case {
    const char* name;
    std::string file;  // "<none>": no file
    std::function<void(Settings&)> change;
    std::string want;  // the file afterwards
  };
  const std::string defaults =
      R"({"location":{"country_code":"","city":"","latitude":0,"longitude":0},)"
      R"("blocked_devices":null,"banned_devices":null,"auto_update":false})";
  const Case cases[] = {
      {"no file: the first setter writes all four keys", "<none>",
       [](Settings& s) { s.SetAutoUpdate(true); },
       R"({"location":{"country_code":"","city":"","latitude":0,"longitude":0},)"
       R"("blocked_devices":null,"banned_devices":null,"auto_update":true})"},
      {"auto update on keeps the blocked devices in order",
       R"({"blocked_devices":[{"serial":"b"},{"serial":"a"}]})",
       [](Settings& s) { s.SetAutoUpdate(true); },
       R"({"location":{"country_code":"","city":"","latitude":0,"longitude":0},)"
       R"("blocked_devices":[{"serial":"b","ip":"","port":"","isBusy":false,"isBlocked":false,)"
       R"("isBanned":false},{"serial":"a","ip":"","port":"","isBusy":false,"isBlocked":false,)"
       R"("isBanned":false}],"banned_devices":null,"auto_update":true})"},
      {"unblocking the last device writes []", R"({"blocked_devices":[{"serial":"a"}]})",
       [](Settings& s) { EXPECT_TRUE(s.SetBlockedDevices({})); },
       R"({"location":{"country_code":"","city":"","latitude":0,"longitude":0},)"
       R"("blocked_devices":[],"banned_devices":null,"auto_update":false})"},
      {"shortest numbers, unknown keys dropped", R"({"extra":1,"auto_update":false})",
       [](Settings& s) {
         // 52.52 must stay short, while 13.405000000000001 needs its 17 digits to read back as the
         // same double.
         s.SetNewLocation({"DE", "Berlin", 52.52, 13.405000000000001});
       },
       R"({"location":{"country_code":"DE","city":"Berlin","latitude":52.52,)"
       R"("longitude":13.405000000000001},"blocked_devices":null,"banned_devices":null,)"
       R"("auto_update":false})"},
      {"a coordinate that is not finite writes nothing", "<none>",
       [](Settings& s) {
         // JSON has no NaN or infinity, so Encode fails before the disk is touched. This setter
         // returns nothing, which leaves the log line as the only trace.
         s.SetNewLocation({"DE", "Berlin", std::numeric_limits<double>::quiet_NaN(), 0});
         s.SetNewLocation({"DE", "Berlin", 0, std::numeric_limits<double>::infinity()});
       },
       "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    if (c.file != "<none>") Write(c.file);
    Settings s(path_);
    c.change(s);
    if (c.want == "<none>") {
      EXPECT_FALSE(fs::exists(path_));
      // The capture is shared by the whole table, so the 2 stands for the two refused locations of
      // this case and relies on no other case failing to encode.
      EXPECT_EQ(capture_.Count("failed to marshal Settings state: "), 2u);
    } else {
      EXPECT_EQ(Read(), c.want);
      EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                    fs::perms::others_read);
    }
  }
}

TEST_F(SettingsFileTest, ReadingIsTolerantPerField) {
  Settings s(path_);
  // This read and the two below find no file, yet the INFO line is counted once: missingLogged_ is
  // set by the first and cleared only when a file turns up.
  EXPECT_EQ(s.GetLocation(), Location{});
  EXPECT_TRUE(s.GetBlockedDevices().empty());
  EXPECT_FALSE(s.AutoUpdate());
  // A file not made yet is the normal state of a new install: one INFO line, no error.
  EXPECT_EQ(capture_.Count("Settings: " + path_ + " does not exist yet, defaults are used"), 1u);
  EXPECT_EQ(capture_.Count("failed to read settings file"), 0u);
  EXPECT_EQ(s.ReadProblem(), "");

  Write(R"({"location":{"country_code":"DE","city":"Berlin","latitude":1.5,"longitude":2},)"
        R"("blocked_devices":[{"serial":"a","isBlocked":true}],"auto_update":"yes"})");
  // A string does not fit the switch, so it keeps its default of false, while the location and the
  // list beside it still decode. The decode error is logged on this read and on the two after it.
  EXPECT_FALSE(s.AutoUpdate());
  EXPECT_EQ(s.GetLocation(), (Location{"DE", "Berlin", 1.5, 2}));
  EXPECT_EQ(s.GetBlockedDevices(),
            (std::vector<LockableDevice>{{"a", "", "", false, true, false}}));
  EXPECT_GE(capture_.Count("failed to unmarshal Settings file: "), 3u);
  // The first failure stays for the local page, whatever the reads after it find.
  const std::string problem = s.ReadProblem();
  EXPECT_TRUE(problem.starts_with("json: cannot unmarshal string into field auto_update"))
      << problem;
  // A null, an empty list and a missing key come out alike, because the getter turns an absent
  // list into an empty one.
  for (const char* empty : {R"({"banned_devices":null})", R"({"banned_devices":[]})", "{}"}) {
    Write(empty);
    EXPECT_TRUE(s.GetBannedDevices().empty()) << empty;
  }
  EXPECT_EQ(s.ReadProblem(), problem);
}

TEST_F(SettingsFileTest, ACorruptFileGivesDefaultsAndIsKeptOnTheNextWrite) {
  Write("{\"blocked_devices\":[{\"serial\":\"a\"}");  // cut
  Settings s(path_);
  EXPECT_TRUE(s.GetBlockedDevices().empty());
  // Counted before the setter runs, since a change reads the file too and would log the same
  // failure a second time.
  EXPECT_EQ(capture_.Count("failed to unmarshal Settings file: json: "), 1u);
  // The failed decode marks the file unreadable, so the old text is renamed to .bad before the new
  // file takes its place.
  EXPECT_TRUE(s.SetBannedDevices({kZarn}));
  EXPECT_EQ(Read(path_ + ".bad"), "{\"blocked_devices\":[{\"serial\":\"a\"}");
  EXPECT_EQ(s.GetBannedDevices(), (std::vector<LockableDevice>{kZarn}));
  EXPECT_TRUE(s.GetBlockedDevices().empty());
  // A file that decodes is replaced without a copy.
  fs::remove(path_ + ".bad");
  s.SetAutoUpdate(true);
  EXPECT_FALSE(fs::exists(path_ + ".bad"));
}

TEST_F(SettingsFileTest, AFileOverTheReadCapIsKeptAndAnUnreadableOneIsAnError) {
  // Larger than the cap: it cannot be read, but what it holds must survive a change.
  std::string big = R"({"banned_devices":[{"serial":")" + std::string(20 << 20, 'S') + R"("}]})";
  ASSERT_GT(big.size(), kMaxFileSize);
  Write(big);
  Settings s(path_);
  EXPECT_TRUE(s.GetBannedDevices().empty());
  EXPECT_EQ(capture_.Count("failed to read settings file: read " + path_), 1u);
  EXPECT_EQ(s.ReadProblem(), "read " + path_ + ": larger than 16777216 bytes");
  s.SetAutoUpdate(true);
  EXPECT_EQ(fs::file_size(path_ + ".bad"), big.size());
  EXPECT_TRUE(s.AutoUpdate());

  // A file that exists but cannot be opened stays an error on every read.
  fs::remove(path_);
  // A directory at the path passes lstat, so it is not mistaken for a missing file, and the
  // once-only INFO rule does not apply: two reads give two errors.
  fs::create_directory(path_);
  size_t before = capture_.Count("failed to read settings file: open " + path_);
  EXPECT_FALSE(s.AutoUpdate());
  EXPECT_FALSE(s.AutoUpdate());
  EXPECT_EQ(capture_.Count("failed to read settings file: open " + path_), before + 2);
}

TEST_F(SettingsFileTest, NoChangeWritesAFileLargerThanTheReaderTakes) {
  constexpr size_t kCap = 4096;  // bytes
  // The serial that makes the file exactly as large as it may be.
  models::SettingsFile probe;
  // The flags must match those of the real entry below, because "true" is one byte shorter than
  // "false" and would shift the computed size.
  probe.BannedDevices = {{"", "", "", false, false, true}};
  // The probe's serial is empty, so its encoded size is the fixed part. Each 'S' adds one byte
  // without escaping, which brings the file to exactly 4096 bytes, and the store refuses only
  // sizes above the cap.
  const size_t fits = kCap - common::json::Encode(probe)->size();
  const LockableDevice largest{std::string(fits, 'S'), "", "", false, false, true};
  Settings s(path_, kCap);
  ASSERT_TRUE(s.SetBannedDevices({largest}));
  EXPECT_EQ(fs::file_size(path_), kCap);
  EXPECT_EQ(s.GetBannedDevices(), (std::vector<LockableDevice>{largest}));
  const std::string full = Read();

  struct Case {
    const char* name;
    std::function<common::Status(Settings&)> change;
    size_t wouldBe;  // bytes
  };
  LockableDevice longer = largest;
  longer.Serial += 'S';
  // One more 'S' gives 4097 bytes. In the second case the full ban list stays and the 4 bytes of
  // null under blocked_devices give way to the encoded list, hence 4096 - 4 plus that list's size.
  const Case cases[] = {
      {"the list that grows past the cap",
       [&](Settings& f) { return f.SetBannedDevices({longer}); }, kCap + 1},
      {"another list, which would push the file past it",
       [](Settings& f) { return f.SetBlockedDevices({kZarn}); },
       kCap - std::string("null").size() +
           common::json::Encode(std::vector<LockableDevice>{kZarn})->size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t logged = capture_.Count("Error writing settings file: settings file would be too large");
    common::Status st = c.change(s);
    // Must stop the test here, as the lines below read the error, which a successful status does
    // not have.
    ASSERT_FALSE(st);
    EXPECT_TRUE(common::Is(st.error(), models::ErrSettingsTooLarge));
    EXPECT_EQ(st.error().Message(),
              common::Sprintf("settings file would be too large (%d bytes, at most %d)", c.wouldBe,
                              kCap));
    EXPECT_EQ(capture_.Count("Error writing settings file: settings file would be too large"),
              logged + 1);
    // The size is checked before any rename or replace, so a refused change leaves the old bytes
    // in place.
    EXPECT_EQ(Read(), full);  // what was saved stays, readable
  }
  // A change that shrinks the file goes through.
  EXPECT_TRUE(s.SetBannedDevices({}));
  // Fits only because the bans were cleared first; the same call was refused above.
  EXPECT_TRUE(s.SetBlockedDevices({kZarn}));
  EXPECT_EQ(s.GetBlockedDevices(), (std::vector<LockableDevice>{kZarn}));
  // Refused writes are returned and logged but not noted here: only failed reads set this text.
  EXPECT_EQ(s.ReadProblem(), "");
}

TEST_F(SettingsFileTest, LeftoversOfInterruptedWritesAreRemoved) {
  // A leftover is the file's own name, a dot and six characters. The names to keep miss that by
  // one character either way, by another base name or by the three letters of .bad.
  const std::vector<std::string> leftovers = {"settings.json.a1B2c3", "settings.json.XXXXXX"};
  const std::vector<std::string> kept = {"settings.json", "settings.json.bad",
                                         "settings.json.a1B2c", "other.json.a1B2c3",
                                         "settings.json.a1B2c3d"};
  for (const auto& name : leftovers) std::ofstream(dir_ / name) << "{";
  for (const auto& name : kept) std::ofstream(dir_ / name) << "{}";
  Settings s(path_);
  s.RemoveLeftovers();
  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
}

TEST_F(SettingsFileTest, ConcurrentChangesLoseNothingAndReadersNeverSeeAPartialFile) {
  Settings s(path_);
  // Creates the file before the reader starts; otherwise its first pass could find nothing and
  // count that as partial.
  s.SetAutoUpdate(false);
  std::atomic<bool> stop{false};
  std::atomic<int> partial{0};
  std::jthread reader([&] {
    while (!stop) {
      // Opens the file without the store's lock, so only the rename of a finished file over the
      // old one keeps it from seeing half a write.
      std::ifstream in(path_, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      if (text.str().empty() || text.str().back() != '}') ++partial;
    }
  });
  constexpr int kRounds = 50;
  {
    // Both writers are joined at the end of this block, so the checks below see their last writes.
    std::jthread locations([&] {
      for (int i = 1; i <= kRounds; ++i) s.SetNewLocation({"DE", "Berlin", double(i), 0});
    });
    std::jthread blocks([&] {
      std::vector<LockableDevice> list;
      for (int i = 1; i <= kRounds; ++i) {
        list.push_back({std::to_string(i), "", "", false, true, false});
        EXPECT_TRUE(s.SetBlockedDevices(list));
      }
    });
  }
  // The reader watches this flag and not the thread's stop token, so its join at the end of the
  // test would hang without it.
  stop = true;
  EXPECT_EQ(s.GetLocation().Latitude, kRounds);
  // Had a location write put back a list read before the last block write, fewer than 50 entries
  // would remain.
  EXPECT_EQ(s.GetBlockedDevices().size(), size_t{kRounds});
  EXPECT_EQ(partial.load(), 0);
  EXPECT_EQ(s.GetBlockedDevices()[1], (LockableDevice{"2", "", "", false, true, false}));
}

}  // namespace
}  // namespace kindrel::settings
