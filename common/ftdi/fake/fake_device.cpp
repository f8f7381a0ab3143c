/*
 * Simulates the D2XX calls in memory: FakeLibrary turns an index into a device pointer that serves
 * as the handle, and later calls look that handle up and hand the work to the FakeDevice behind
 * it. Control calls pass through call(), which logs them and then decides whether they fail, while
 * reads and writes keep records of their own. In each device one mutex and condition variable link
 * the test's pushes to waiting reads, and a second mutex keeps writes in order.
 */
#include "common/ftdi/fake/fake_device.hpp"

#include <algorithm>
#include <cstring>

#include "common/format.hpp"

namespace common::ftdi::fake {

using namespace std::chrono_literals;

FakeDevice::FakeDevice(std::string serial, std::vector<uint8_t> userArea, std::string description)
    : serial_(std::move(serial)),
      description_(std::move(description)),
      userArea_(std::move(userArea)) {}

void FakeDevice::Push(std::span<const uint8_t> bytes) {
  {
    std::lock_guard lock(mu_);
    stream_.insert(stream_.end(), bytes.begin(), bytes.end());
  }
  // Notified after the lock is released, so a woken reader can take mu_ at once.
  changed_.notify_all();
}

// Replaces whatever is left of an earlier count, so a count of 0 cancels pending failures.
void FakeDevice::FailReads(int count, FtStatus status) {
  std::lock_guard lock(mu_);
  failReads_ = count;
  failReadStatus_ = status;
}

// Names add up and are matched exactly against the text passed to call(), such as "EEUASize".
// Reads do not consult this list; FailReads is what makes them fail.
void FakeDevice::FailCall(std::string name) {
  std::lock_guard lock(mu_);
  failing_.push_back(std::move(name));
}

void FakeDevice::Unplug() {
  {
    std::lock_guard lock(mu_);
    unplugged_ = true;
  }
  changed_.notify_all();
}

// Counts the sizes that read() records before it waits, so the nth read need only have started.
// Returns false after 10 s.
bool FakeDevice::AwaitReads(size_t n) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, 10s, [&] { return readSizes_.size() >= n; });
}

std::vector<uint32_t> FakeDevice::ReadSizes() const {
  std::lock_guard lock(mu_);
  return readSizes_;
}

std::vector<std::vector<uint8_t>> FakeDevice::Writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

std::vector<std::string> FakeDevice::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<uint8_t> FakeDevice::UserArea() const {
  std::lock_guard lock(mu_);
  return userArea_;
}

size_t FakeDevice::Pending() const {
  std::lock_guard lock(mu_);
  return stream_.size();
}

// True at once when nothing is queued. The read that empties the stream copies its bytes out under
// the same lock, but its caller may not have handled them yet.
bool FakeDevice::AwaitAllRead() const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, 10s, [&] { return stream_.empty(); });
}

bool FakeDevice::fails(const std::string& name) const {
  std::lock_guard lock(mu_);
  return std::ranges::find(failing_, name) != failing_.end();
}

// Logs before deciding, so Calls() also shows the calls that failed, and an unplugged device
// outranks a named failure. It takes mu_ itself and the mutex is not recursive, so callers must
// not hold mu_ here; they lock it afterwards to change state.
FtStatus FakeDevice::call(const std::string& name, const std::string& args) {
  std::lock_guard lock(mu_);
  calls_.push_back(args.empty() ? name : name + " " + args);
  if (unplugged_) return kDeviceNotFound;
  if (std::ranges::find(failing_, name) != failing_.end()) return kIoError;
  return kFtOk;
}

FtStatus FakeDevice::read(uint8_t* buffer, uint32_t n, uint32_t* got) {
  std::unique_lock lock(mu_);
  // Recorded before any failure or wait, so ReadSizes() includes reads that fail or come back
  // short.
  readSizes_.push_back(n);
  changed_.notify_all();  // wakes AwaitReads
  if (unplugged_) return kDeviceNotFound;
  // After FailReads(2) two reads fail and the third goes on to the stream. Bytes already pushed
  // stay queued meanwhile.
  if (failReads_ > 0) {
    --failReads_;
    return failReadStatus_;
  }
  // Waits for the whole count, not for the first byte: with n = 10 and 4 bytes queued it sleeps
  // until 6 more arrive or the time-out passes, and then hands over the 4. The wait releases mu_,
  // which lets Push and Unplug in.
  changed_.wait_for(lock, readTimeout_, [&] { return unplugged_ || stream_.size() >= n; });
  // Unplug also ends the wait, so the flag is checked again; bytes still queued are then not
  // delivered.
  if (unplugged_) return kDeviceNotFound;
  // Running into the time-out is not a failure: the read succeeds with a short count, possibly 0.
  const size_t take = std::min<size_t>(n, stream_.size());
  std::copy_n(stream_.begin(), take, buffer);
  stream_.erase(stream_.begin(), stream_.begin() + static_cast<std::ptrdiff_t>(take));
  if (stream_.empty()) changed_.notify_all();  // wakes AwaitAllRead
  *got = static_cast<uint32_t>(take);
  return kFtOk;
}

// Blocks while a write is in progress, so a hook is never swapped under a running write. An empty
// hook accepts every write.
void FakeDevice::OnWrite(WriteHook hook) {
  std::lock_guard lock(writeMu_);
  writeHook_ = std::move(hook);
}

// Takes writeMu_ first and mu_ inside it; keep that order. The hook runs under writeMu_, so it
// must not call OnWrite or write to the same device, which would deadlock.
FtStatus FakeDevice::write(const uint8_t* data, uint32_t n, uint32_t* written) {
  std::lock_guard order(writeMu_);
  {
    // Held just for the checks and dropped before the hook, because a hook that calls Push needs
    // mu_.
    std::lock_guard lock(mu_);
    if (unplugged_) return kDeviceNotFound;
    if (std::ranges::find(failing_, "Write") != failing_.end()) return kIoError;
  }
  // A refused write is neither recorded nor counted in *written.
  if (writeHook_ && !writeHook_({data, n})) return kIoError;
  std::lock_guard lock(mu_);
  writes_.emplace_back(data, data + n);
  *written = n;
  return kFtOk;
}

// Both values are logged, but only the read time-out has an effect. A read already waiting keeps
// the deadline it started with.
FtStatus FakeDevice::setTimeouts(uint32_t readMs, uint32_t writeMs) {
  const FtStatus s = call("SetTimeouts", common::Sprintf("%d %d", readMs, writeMs));
  if (s != kFtOk) return s;
  std::lock_guard lock(mu_);
  readTimeout_ = std::chrono::milliseconds(readMs);
  return kFtOk;
}

FtStatus FakeDevice::eeUASize(uint32_t* size) {
  const FtStatus s = call("EEUASize", "");
  if (s != kFtOk) return s;
  std::lock_guard lock(mu_);
  *size = static_cast<uint32_t>(userArea_.size());
  return kFtOk;
}

FtStatus FakeDevice::eeUARead(uint8_t* buffer, uint32_t n, uint32_t* got) {
  const FtStatus s = call("EEUARead", common::Sprintf("%d", n));
  if (s != kFtOk) return s;
  std::lock_guard lock(mu_);
  // Asking for more than the area holds succeeds with a short count: 64 asked of a 16-byte area
  // gives 16.
  const size_t take = std::min<size_t>(n, userArea_.size());
  std::copy_n(userArea_.begin(), take, buffer);
  *got = static_cast<uint32_t>(take);
  return kFtOk;
}

FtStatus FakeDevice::eeUAWrite(const uint8_t* data, uint32_t n) {
  const FtStatus s = call("EEUAWrite", common::Sprintf("%d", n));
  if (s != kFtOk) return s;
  std::lock_guard lock(mu_);
  // The area keeps the size it was created with. A shorter write changes just the front: 4 bytes
  // into a 16-byte area leave bytes 4 to 15 as they were.
  if (n > userArea_.size()) return kInvalidParameter;
  std::copy_n(data, n, userArea_.begin());
  return kFtOk;
}

// The test and the list share ownership. Devices are appended and not removed, which keeps indices
// and pointer handles valid for the library's life.
std::shared_ptr<FakeDevice> FakeLibrary::Add(std::string serial, std::vector<uint8_t> userArea,
                                             std::string description) {
  auto d =
      std::make_shared<FakeDevice>(std::move(serial), std::move(userArea), std::move(description));
  std::lock_guard lock(mu_);
  devices_.push_back(d);
  return d;
}

void FakeLibrary::FailListing(bool fail) {
  std::lock_guard lock(mu_);
  failListing_ = fail;
}

std::vector<std::string> FakeLibrary::Listings() const {
  std::lock_guard lock(mu_);
  return listings_;
}

FtStatus FakeLibrary::ListDevices(void* arg1, void* arg2, uint32_t flags) {
  std::lock_guard lock(mu_);
  // Logged ahead of the failure switch, so Listings() shows failed attempts too.
  listings_.push_back(common::Sprintf("ListDevices 0x%x", flags));
  if (failListing_) return kIoError;
  if (flags == kListCountBySerial) {
    if (arg1 == nullptr) return kInvalidParameter;
    *static_cast<uint32_t*>(arg1) = static_cast<uint32_t>(devices_.size());
    return kFtOk;
  }
  if (flags == kListSerialByIndex || flags == kListDescriptionByIndex) {
    // With these flags arg1 is the index itself carried in a pointer, so a null arg1 means index 0
    // and is no error.
    const auto index = reinterpret_cast<uintptr_t>(arg1);
    if (arg2 == nullptr) return kInvalidParameter;
    if (index >= devices_.size()) return kDeviceNotFound;
    const FakeDevice& d = *devices_[index];
    // fails() locks the device's mutex while the library's is held, so device code must not call
    // back into the library under its own lock.
    if (flags == kListSerialByIndex && d.fails("ListSerial")) return kIoError;
    // The library fills the whole 64-byte buffer's worth at most; a text of 64 characters
    // leaves no room for the NUL.
    const std::string& s = flags == kListSerialByIndex ? d.Serial() : d.Description();
    char* out = static_cast<char*>(arg2);
    const size_t n = std::min<size_t>(s.size(), 64);
    std::memcpy(out, s.data(), n);
    if (n < 64) out[n] = '\0';
    return kFtOk;
  }
  return kInvalidParameter;
}

// Compares addresses without following the handle, so a stray pointer simply yields nullptr.
FakeDevice* FakeLibrary::device(FtHandle handle) const {
  std::lock_guard lock(mu_);
  for (const auto& d : devices_) {
    if (d.get() == handle) return d.get();
  }
  return nullptr;
}

// The library lock covers just the index lookup; the copied pointer keeps the device alive for the
// call after it. No open state is kept, so opening an index twice gives the same handle.
FtStatus FakeLibrary::Open(int32_t index, FtHandle* handle) {
  std::shared_ptr<FakeDevice> d;
  {
    std::lock_guard lock(mu_);
    if (index < 0 || static_cast<size_t>(index) >= devices_.size()) return kDeviceNotFound;
    d = devices_[static_cast<size_t>(index)];
  }
  const FtStatus s = d->call("Open", common::Sprintf("%d", index));
  if (s != kFtOk) return s;
  *handle = d.get();
  return kFtOk;
}

FtStatus FakeLibrary::Close(FtHandle handle) {
  FakeDevice* d = device(handle);  // an unknown handle fails as the library would
  if (d == nullptr) return kInvalidHandle;
  return d->call("Close", "");
}

FtStatus FakeLibrary::ResetDevice(FtHandle handle) {
  FakeDevice* d = device(handle);
  if (d == nullptr) return kInvalidHandle;
  return d->call("ResetDevice", "");
}

FtStatus FakeLibrary::SetBitMode(FtHandle handle, uint8_t mask, uint8_t mode) {
  FakeDevice* d = device(handle);
  if (d == nullptr) return kInvalidHandle;
  return d->call("SetBitMode", common::Sprintf("%d %d", mask, mode));
}

FtStatus FakeLibrary::SetLatencyTimer(FtHandle handle, uint8_t milliseconds) {
  FakeDevice* d = device(handle);
  if (d == nullptr) return kInvalidHandle;
  return d->call("SetLatencyTimer", common::Sprintf("%d", milliseconds));
}

FtStatus FakeLibrary::SetUSBParameters(FtHandle handle, uint32_t inSize, uint32_t outSize) {
  FakeDevice* d = device(handle);
  if (d == nullptr) return kInvalidHandle;
  return d->call("SetUSBParameters", common::Sprintf("%d %d", inSize, outSize));
}

FtStatus FakeLibrary::SetFlowControl(FtHandle handle, uint16_t flow, uint8_t xon, uint8_t xoff) {
  FakeDevice* d = device(handle);
  if (d == nullptr) return kInvalidHandle;
  return d->call("SetFlowControl", common::Sprintf("%d %d %d", flow, xon, xoff));
}

FtStatus FakeLibrary::SetTimeouts(FtHandle handle, uint32_t readMs, uint32_t writeMs) {
  FakeDevice* d = device(handle);
  if (d == nullptr) return kInvalidHandle;
  return d->setTimeouts(readMs, writeMs);
}

FtStatus FakeLibrary::Purge(FtHandle handle, uint32_t mask) {
  FakeDevice* d = device(handle);
  if (d == nullptr) return kInvalidHandle;
  return d->call("Purge", common::Sprintf("%d", mask));
}

FtStatus FakeLibrary::Read(FtHandle handle, void* buffer, uint32_t n, uint32_t* got) {
  FakeDevice* d = device(handle);
  if (d == nullptr) return kInvalidHandle;
  return d->read(static_cast<uint8_t*>(buffer), n, got);
}

FtStatus FakeLibrary::Write(FtHandle handle, const void* data, uint32_t n, uint32_t* written) {
  FakeDevice* d = device(handle);
  if (d == nullptr) return kInvalidHandle;
  return d->write(static_cast<const uint8_t*>(data), n, written);
}

FtStatus FakeLibrary::EEUASize(FtHandle handle, uint32_t* size) {
  FakeDevice* d = device(handle);
  if (d == nullptr) return kInvalidHandle;
  return d->eeUASize(size);
}

FtStatus FakeLibrary::EEUARead(FtHandle handle, uint8_t* buffer, uint32_t n, uint32_t* got) {
  FakeDevice* d = device(handle);
  if (d == nullptr) return kInvalidHandle;
  return d->eeUARead(buffer, n, got);
}

FtStatus FakeLibrary::EEUAWrite(FtHandle handle, const uint8_t* data, uint32_t n) {
  FakeDevice* d = device(handle);
  if (d == nullptr) return kInvalidHandle;
  return d->eeUAWrite(data, n);
}

FtStatus FakeLibrary::GetLibraryVersion(uint32_t* version) {
  *version = 0;
  return kFtOk;
}

FtStatus FakeLibrary::GetStatus(FtHandle handle, uint32_t* rxBytes, uint32_t* txBytes,
                                uint32_t* events) {
  FakeDevice* d = device(handle);
  if (d == nullptr) return kInvalidHandle;
  *rxBytes = static_cast<uint32_t>(d->Pending());
  *txBytes = 0;
  *events = 0;
  return d->call("GetStatus", "");
}

// lib_ is declared before previous_, so the fake exists by the time Install receives it.
ScopedFake::ScopedFake() : lib_(std::make_shared<FakeLibrary>()), previous_(Install(lib_)) {}

// Nested guards must end in reverse order, or an inner one would put its fake's predecessor back
// too late.
ScopedFake::~ScopedFake() { Install(previous_); }

}  // namespace common::ftdi::fake
