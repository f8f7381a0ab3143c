#pragma once
// The device registry: the one view of the radios. A scan runs every discovery scanner on a
// task of its own and merges their lists (in the order the tasks finished), hides the devices
// the local user blocked and those the cloud banned, marks the devices with a running vesk as
// busy and keeps such a device listed (as last seen) while it does not answer. The blocked and
// banned lists live in memory and are saved to the store on each change, in the order of the
// changes (a save lock taken before the registry's lock is let go), so the store always ends
// with the latest list and a scan never waits for the disk. Each scan stores a new list and never
// changes an old one, so GetLastDevices hands it out without a copy.
// Thread-safe: all public methods; Scan has one caller at a time.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "kindrel/internal/models/devices.hpp"
#include "kindrel/internal/models/settings_file.hpp"
#include "kindrel/internal/scanner/udp.hpp"

namespace kindrel::scanner {

inline const common::Error ErrAlreadyBlocked{"device is already blocked"};

using DeviceList = std::shared_ptr<const std::vector<models::LockableDevice>>;
using ScannersFunc = std::function<std::vector<std::shared_ptr<DeviceScanner>>()>;

class Scanner final : public models::Registry, public models::AllDevices, public models::Blocker {
 public:
  // Calls scanners once; loads the blocked list as stored and the banned list by serial, each
  // banned entry marked banned whatever the store holds.
  Scanner(std::shared_ptr<models::DevicesStore> store, const ScannersFunc& scanners);

  std::vector<models::LockableDevice> Scan(const common::Context& ctx) override;
  std::vector<models::LockableDevice> GetLastDevices() override;
  // The last scan itself.
  DeviceList LastDevices();
  void SetStarted(const std::string& serial, bool started) override;
  bool IsStarted(const std::string& serial) override;
  // A copy of the busy marks.
  std::map<std::string, bool> GetStarted();

  common::Status Block(const std::string& serial) override;
  common::Status Unblock(const std::string& serial) override;
  std::vector<std::string> BanAll(const std::vector<std::string>& serials) override;
  bool IsBanned(const std::string& serial) override;
  std::vector<models::LockableDevice> All() override;

 private:
  std::vector<models::LockableDevice> bannedSorted() const;
  // Needs lock held on mu_; releases it and runs write, after the saves of earlier changes.
  void save(std::unique_lock<std::mutex>& lock, const std::function<void()>& write);

  std::shared_ptr<models::DevicesStore> store_;
  std::vector<std::shared_ptr<DeviceScanner>> scanners_;
  std::mutex saveMu_;  // guards: the order of the saves to store_
  std::mutex mu_;      // guards: started_, lastDevices_, blocked_, banned_
  std::map<std::string, bool> started_;
  DeviceList lastDevices_;
  std::vector<models::LockableDevice> blocked_;
  std::map<std::string, models::LockableDevice> banned_;  // sorted by serial, byte order
};

std::shared_ptr<Scanner> NewScanner(
    std::shared_ptr<models::DevicesStore> store,
    const ScannersFunc& scanners = [] { return KaDevicesScanner(); });

}  // namespace kindrel::scanner
