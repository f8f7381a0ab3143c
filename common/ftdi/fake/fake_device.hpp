#pragma once
// A simulated D2XX library for tests: a list of devices, each a serial number, a byte stream
// that the test feeds (what the radio would send over USB) and an EEPROM user area. It follows
// the library's call conventions (listing flags, handles, counts), records every call, and
// reads as the chip does: a read waits until the asked count has arrived or the read time-out
// set by SetTimeouts (default 1000 ms) has passed, and returns what is there.
// Thread-safety: all operations; a read may wait on one task while another feeds the stream.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/ftdi/d2xx.hpp"

namespace common::ftdi::fake {

// Failure statuses the simulation returns (any non-zero value is a failure to the wrapper).
inline constexpr FtStatus kInvalidHandle = 1;
inline constexpr FtStatus kDeviceNotFound = 2;
inline constexpr FtStatus kIoError = 4;
inline constexpr FtStatus kInvalidParameter = 6;

class FakeDevice {
 public:
  FakeDevice(std::string serial, std::vector<uint8_t> userArea, std::string description = "");

  // Appends bytes to the stream the device has received.
  void Push(std::span<const uint8_t> bytes);
  // The next count reads fail with status, at once.
  void FailReads(int count, FtStatus status = kIoError);
  // Makes the named call ("ResetDevice", "SetBitMode", "Write", ...) fail from now on.
  void FailCall(std::string name);
  // From now on every call fails and a waiting read returns at once.
  void Unplug();
  // Sees every write that the device takes, in order, before it is recorded; a false answer
  // fails that write. Runs outside the device's lock, so it may push to the stream.
  using WriteHook = std::function<bool(std::span<const uint8_t> data)>;
  void OnWrite(WriteHook hook);
  // Waits (up to 10 s) until at least n reads were asked for: the reader has finished handling
  // the results of the earlier ones.
  [[nodiscard]] bool AwaitReads(size_t n) const;

  const std::string& Serial() const { return serial_; }
  const std::string& Description() const { return description_; }
  // The byte count of every read asked for, in order.
  std::vector<uint32_t> ReadSizes() const;
  // Every written buffer, in order.
  std::vector<std::vector<uint8_t>> Writes() const;
  // Every call other than Read and Write with its arguments in decimal, as
  // "SetBitMode 255 64", in order.
  std::vector<std::string> Calls() const;
  std::vector<uint8_t> UserArea() const;
  // Bytes pushed and not read yet.
  size_t Pending() const;
  // Waits (up to 10 s) until every byte pushed was read.
  [[nodiscard]] bool AwaitAllRead() const;

 private:
  friend class FakeLibrary;
  // The named call was made to fail.
  bool fails(const std::string& name) const;
  // Records a call; its status (a failure once unplugged or made to fail).
  FtStatus call(const std::string& name, const std::string& args);
  FtStatus read(uint8_t* buffer, uint32_t n, uint32_t* got);
  FtStatus write(const uint8_t* data, uint32_t n, uint32_t* written);
  FtStatus setTimeouts(uint32_t readMs, uint32_t writeMs);
  FtStatus eeUASize(uint32_t* size);
  FtStatus eeUARead(uint8_t* buffer, uint32_t n, uint32_t* got);
  FtStatus eeUAWrite(const uint8_t* data, uint32_t n);

  const std::string serial_;
  const std::string description_;
  mutable std::mutex mu_;  // guards: everything below
  mutable std::condition_variable changed_;
  std::deque<uint8_t> stream_;
  std::vector<uint8_t> userArea_;
  common::Duration readTimeout_ = std::chrono::milliseconds(1000);
  int failReads_ = 0;
  FtStatus failReadStatus_ = kIoError;
  std::vector<std::string> failing_;
  bool unplugged_ = false;
  std::mutex writeMu_;  // guards: writeHook_; held across a write so writes stay in order
  WriteHook writeHook_;
  std::vector<uint32_t> readSizes_;
  std::vector<std::vector<uint8_t>> writes_;
  std::vector<std::string> calls_;
};

class FakeLibrary final : public Library {
 public:
  // Adds a device at the next index. FailCall("ListSerial") on it makes its serial unreadable.
  std::shared_ptr<FakeDevice> Add(std::string serial, std::vector<uint8_t> userArea = {},
                                  std::string description = "");
  // Makes every listing fail (or succeed again).
  void FailListing(bool fail);
  // Listing calls with their flags in hexadecimal, as "ListDevices 0x80000001".
  std::vector<std::string> Listings() const;

  FtStatus ListDevices(void* arg1, void* arg2, uint32_t flags) override;
  FtStatus Open(int32_t index, FtHandle* handle) override;
  FtStatus Close(FtHandle handle) override;
  FtStatus ResetDevice(FtHandle handle) override;
  FtStatus SetBitMode(FtHandle handle, uint8_t mask, uint8_t mode) override;
  FtStatus SetLatencyTimer(FtHandle handle, uint8_t milliseconds) override;
  FtStatus SetUSBParameters(FtHandle handle, uint32_t inSize, uint32_t outSize) override;
  FtStatus SetFlowControl(FtHandle handle, uint16_t flow, uint8_t xon, uint8_t xoff) override;
  FtStatus SetTimeouts(FtHandle handle, uint32_t readMs, uint32_t writeMs) override;
  FtStatus Purge(FtHandle handle, uint32_t mask) override;
  FtStatus Read(FtHandle handle, void* buffer, uint32_t n, uint32_t* got) override;
  FtStatus Write(FtHandle handle, const void* data, uint32_t n, uint32_t* written) override;
  FtStatus EEUASize(FtHandle handle, uint32_t* size) override;
  FtStatus EEUARead(FtHandle handle, uint8_t* buffer, uint32_t n, uint32_t* got) override;
  FtStatus EEUAWrite(FtHandle handle, const uint8_t* data, uint32_t n) override;
  FtStatus GetLibraryVersion(uint32_t* version) override;
  FtStatus GetStatus(FtHandle handle, uint32_t* rxBytes, uint32_t* txBytes,
                     uint32_t* events) override;

 private:
  // The device behind a handle this library gave out, or nullptr.
  FakeDevice* device(FtHandle handle) const;

  mutable std::mutex mu_;  // guards: devices_, failListing_, listings_
  std::vector<std::shared_ptr<FakeDevice>> devices_;
  bool failListing_ = false;
  std::vector<std::string> listings_;
};

// Installs a new FakeLibrary for the life of the guard and puts the previous library back.
class ScopedFake {
 public:
  ScopedFake();
  ~ScopedFake();
  ScopedFake(const ScopedFake&) = delete;
  ScopedFake& operator=(const ScopedFake&) = delete;

  FakeLibrary& Lib() { return *lib_; }

 private:
  std::shared_ptr<FakeLibrary> lib_;
  std::shared_ptr<Library> previous_;
};

}  // namespace common::ftdi::fake
