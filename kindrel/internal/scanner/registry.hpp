#pragma once
// The device registry: the one view of the radios. A scan runs every discovery scanner on a
// task of its own and merges their lists (in the order the tasks finished), hides the devices
// the local user blocked and those the cloud banned, marks the devices with a running vesk as
// busy and keeps such a device listed (as last seen) while it does not answer. Each scan stores a
// new list and never changes an old one, so GetLastDevices hands it out without a copy.
// The blocked and banned lists live in memory and are saved by a task of the registry's own:
// every change gets the next number, and the task copies the changed lists under the lock and
// hands them to the store outside it, the snapshot of the latest change each time, so the store
// always ends with the latest lists, a burst of changes costs one write, and a scan, a list or a
// ban never waits for the disk. Block and Unblock return once a write that holds their change
// has ended, with its outcome: a lock the store refuses for the size of the file is taken back.
// The banned list is bounded (kMaxBanned).
// Thread-safe: all public methods; Scan has one caller at a time.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "kindrel/internal/models/devices.hpp"
#include "kindrel/internal/models/settings_file.hpp"
#include "kindrel/internal/scanner/udp.hpp"

namespace kindrel::scanner {

inline const common::Error ErrAlreadyBlocked{"device is already blocked"};

// The most bans kept; a ban past them is left out (logged once). Even with the longest serials
// the cloud may send (64 bytes, each written as a six-byte escape) they take at most 14.6 MB of
// the 16 MiB settings file, so the owner's locks always have room; usual serials take about 3 MB.
inline constexpr size_t kMaxBanned = 30000;

using models::DeviceList;
using ScannersFunc = std::function<std::vector<std::shared_ptr<DeviceScanner>>()>;

class Scanner final : public models::Registry, public models::AllDevices, public models::Blocker {
 public:
  // Calls scanners once; loads the blocked list as stored and the banned list by serial (the
  // first kMaxBanned), each banned entry marked banned whatever the store holds.
  Scanner(std::shared_ptr<models::DevicesStore> store, const ScannersFunc& scanners);
  // Saves what is still waiting to be saved.
  ~Scanner() override;
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  std::vector<models::LockableDevice> Scan(const common::Context& ctx) override;
  std::vector<models::LockableDevice> GetLastDevices() override;
  // The last scan itself.
  DeviceList LastDevices();
  void SetStarted(const std::string& serial, bool started) override;
  bool IsStarted(const std::string& serial) override;
  // A copy of the busy marks.
  std::map<std::string, bool> GetStarted();

  // Both wait until their change is saved; a failed save is returned wrapped.
  common::Status Block(const std::string& serial) override;
  common::Status Unblock(const std::string& serial) override;
  // Returns at once: the list is saved behind it.
  std::vector<std::string> BanAll(const std::vector<std::string>& serials) override;
  bool IsBanned(const std::string& serial) override;
  models::DeviceListing Listing() override;
  std::string SettingsProblem() override;
  // Waits until every change made so far has been handed to the store.
  void AwaitSaved();

 private:
  struct blockedEntry {
    models::LockableDevice device;
    uint64_t change;  // the change that blocked it
  };
  // A Block or Unblock waiting for the outcome of the write that holds its change.
  struct waiter {
    uint64_t change;
    std::optional<common::Status> saved;
  };

  // Needs mu_: the number of a change of the list that dirty marks, which is marked changed.
  uint64_t numberChange(bool& dirty);
  // Until the write that holds w's change is over (w was listed in waiters_ with the change);
  // its outcome for the blocked list. Takes mu_.
  common::Status awaitSaved(waiter& w);
  // Wakes the save task, or without one saves on the caller's task. Takes mu_ then.
  void requestSave();
  // Writes until every change is saved, unless another task is writing already. Takes mu_,
  // and lets it go for each write.
  void drain();
  void saveLoop();
  std::vector<models::LockableDevice> blockedList() const;
  // Needs mu_: the banned list as one shared value, made again only when asked for after a
  // change, so lists, scans and saves read it outside the lock.
  DeviceList bannedList();

  std::shared_ptr<models::DevicesStore> store_;
  std::vector<std::shared_ptr<DeviceScanner>> scanners_;
  std::string settingsProblem_;  // set once, before any other task sees the registry

  std::mutex mu_;  // guards: everything below but saver_; the callers and the save task meet there
  std::condition_variable toSave_;  // a change waits, or the registry ends
  std::condition_variable saved_;   // a write ended
  std::map<std::string, bool> started_;
  DeviceList lastDevices_;
  std::vector<blockedEntry> blocked_;
  std::map<std::string, models::LockableDevice> banned_;  // sorted by serial, byte order
  DeviceList bannedList_;  // banned_ in its order; null after a change
  bool banBoundLogged_ = false;
  uint64_t changes_ = 0;       // the number of the latest change to either list
  uint64_t savedUpTo_ = 0;     // every change up to this one has been handed to the store
  bool blockedDirty_ = false;  // changed since the last snapshot
  bool bannedDirty_ = false;
  bool writing_ = false;
  bool stopping_ = false;
  std::vector<waiter*> waiters_;
  std::jthread saver_;  // last: ends before the state it saves
};

std::shared_ptr<Scanner> NewScanner(
    std::shared_ptr<models::DevicesStore> store,
    const ScannersFunc& scanners = [] { return KaDevicesScanner(); });

}  // namespace kindrel::scanner
