#pragma once
// What the session side needs of the device registry: the last scan, a new scan, the busy mark
// of a running vesk, and the cloud's ban.
// Thread-safe: implementations are called from several tasks at once.

#include <memory>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "kindrel/internal/models/lockable_device.hpp"

namespace kindrel::models {

class AvailableDevices {
 public:
  virtual ~AvailableDevices() = default;
  // Asks for the discovery replies and returns the devices found (in reply order).
  virtual std::vector<LockableDevice> Scan(const common::Context& ctx) = 0;
  virtual std::vector<LockableDevice> GetLastDevices() = 0;
  // The busy mark: a vesk runs for the serial.
  virtual void SetStarted(const std::string& serial, bool started) = 0;
  virtual bool IsStarted(const std::string& serial) = 0;
};

class BanChecker {
 public:
  virtual ~BanChecker() = default;
  virtual bool IsBanned(const std::string& serial) = 0;
};

class DeviceBanner {
 public:
  virtual ~DeviceBanner() = default;
  // Bans every serial as one change (the banned list is saved once for all of them); the serials
  // newly banned, in the order given.
  virtual std::vector<std::string> BanAll(const std::vector<std::string>& serials) = 0;
  // True when the serial was not banned before.
  bool Ban(const std::string& serial) { return !BanAll({serial}).empty(); }
};

// The device registry as the cloud side uses it.
class Registry : public AvailableDevices, public BanChecker, public DeviceBanner {};

// A list of devices that is never changed once made, shared by whoever reads it.
using DeviceList = std::shared_ptr<const std::vector<LockableDevice>>;

// The devices the local API lists: the found and the locked ones, then the banned ones (neither
// busy nor locked), which the registry makes as a new shared list only when the bans change, so
// an answer can encode that long part once per change.
struct DeviceListing {
  std::vector<LockableDevice> devices;
  DeviceList banned = std::make_shared<const std::vector<LockableDevice>>();  // never null
};

// The registry as the local API lists, blocks and unblocks.
class AllDevices {
 public:
  virtual ~AllDevices() = default;
  virtual DeviceListing Listing() = 0;
  // The listing as one list, the banned devices last.
  std::vector<LockableDevice> All() {
    DeviceListing l = Listing();
    l.devices.insert(l.devices.end(), l.banned->begin(), l.banned->end());
    return std::move(l.devices);
  }
  // Why locks and bans saved before this start may be missing from All (the settings file could
  // not be read); empty when they are all there.
  virtual std::string SettingsProblem() = 0;
};

class Blocker {
 public:
  virtual ~Blocker() = default;
  // Fails with the registry's text ("device is already blocked", "have no device"), or when the
  // change could not be saved.
  virtual common::Status Block(const std::string& serial) = 0;
  virtual common::Status Unblock(const std::string& serial) = 0;
  virtual bool IsBanned(const std::string& serial) = 0;
};

}  // namespace kindrel::models
