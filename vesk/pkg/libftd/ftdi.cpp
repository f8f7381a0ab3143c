/*
 * Wraps D2XX library calls so that callers see a success flag and a checked count instead of
 * status codes. The free functions fetch the library from Current() on each call, and Open hands
 * that same library to the new FtdiDevice, whose methods then use it with the stored handle.
 * Requested lengths are checked or capped before a transfer call, and the counts that reads and
 * writes report are capped after it.
 */
#include "vesk/pkg/libftd/ftdi.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/format.hpp"

namespace vesk::libftd {
namespace {

// The by-index listing takes the index itself in its pointer-typed first argument.
void* toPVOID(uint32_t index) { return reinterpret_cast<void*>(static_cast<uintptr_t>(index)); }

}  // namespace

int DeviceCount() {
  uint32_t count = 0;
  if (Current()->ListDevices(&count, nullptr, kListCountBySerial) != kFtOk) return -1;
  // Capped before the cast so a huge count cannot turn negative: 4294967295 would otherwise become
  // -1, the value that means a failed listing.
  return static_cast<int>(std::min<uint32_t>(count, INT32_MAX));
}

std::pair<std::string, bool> ReadSerial(uint32_t index) {
  std::array<char, kSerialSize> serial{};
  if (Current()->ListDevices(toPVOID(index), serial.data(), kListSerialByIndex) != kFtOk) {
    return {"", false};
  }
  // A serial that fills the whole buffer has no NUL: it ends at the buffer's end.
  const size_t n = strnlen(serial.data(), serial.size());
  return {std::string(serial.data(), n), true};
}

// The library is fetched once, so the handle and the pointer stored beside it belong together even
// if another library is installed later.
std::pair<std::shared_ptr<FtdiDevice>, bool> Open(int32_t index) {
  auto lib = Current();
  FtHandle handle = nullptr;
  if (lib->Open(index, &handle) != kFtOk) return {nullptr, false};
  return {std::make_shared<FtdiDevice>(std::move(lib), handle), true};
}

// The read buffer is allocated here once, at full size. There is no destructor that calls Close,
// so dropping the last pointer to the device does not close the handle.
FtdiDevice::FtdiDevice(std::shared_ptr<Library> lib, FtHandle handle)
    : lib_(std::move(lib)), handle_(handle), buffer_(kBufferSize) {}

bool FtdiDevice::ResetDevice() { return lib_->ResetDevice(handle_) == kFtOk; }

bool FtdiDevice::SetBitMode(uint8_t mask, uint8_t mode) {
  return lib_->SetBitMode(handle_, mask, mode) == kFtOk;
}

bool FtdiDevice::SetLatencyTimer(uint8_t milliseconds) {
  return lib_->SetLatencyTimer(handle_, milliseconds) == kFtOk;
}

bool FtdiDevice::SetUSBParameters(uint32_t inSize, uint32_t outSize) {
  return lib_->SetUSBParameters(handle_, inSize, outSize) == kFtOk;
}

bool FtdiDevice::DisableRtsCts() {
  // The two zeros are the XON and XOFF characters, which matter only for software flow control.
  return lib_->SetFlowControl(handle_, kFlowRtsCts, 0, 0) == kFtOk;
}

bool FtdiDevice::SetTimeouts(uint32_t readMs, uint32_t writeMs) {
  return lib_->SetTimeouts(handle_, readMs, writeMs) == kFtOk;
}

bool FtdiDevice::Purge(bool rx, bool tx) {
  // With both flags false the mask is 0 and the library is still called.
  const uint32_t mask = (rx ? kPurgeRx : 0) | (tx ? kPurgeTx : 0);
  return lib_->Purge(handle_, mask) == kFtOk;
}

std::pair<std::vector<uint8_t>, bool> FtdiDevice::Read(int n) {
  // Checked while n is still signed: -1 cast to uint32_t would ask for 4294967295 bytes. Zero
  // passes and does reach the library.
  if (n < 0 || n > kBufferSize) return {{}, false};
  uint32_t got = 0;
  if (lib_->Read(handle_, buffer_.data(), static_cast<uint32_t>(n), &got) != kFtOk) {
    return {{}, false};
  }
  // A count beyond the request would read past what the library filled.
  got = std::min(got, static_cast<uint32_t>(n));
  // Returns a copy, so the result stays valid when the next Read overwrites buffer_.
  return {std::vector<uint8_t>(buffer_.begin(), buffer_.begin() + got), true};
}

std::pair<uint32_t, bool> FtdiDevice::Write(std::span<const uint8_t> data) {
  if (data.size() > kMaxWrite) {
    const std::string line =
        common::Sprintf("error write length, max len: %d, give: %d\n", kMaxWrite, data.size());
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return {0, false};
  }
  if (data.empty()) return {0, false};
  uint32_t written = 0;
  const auto n = static_cast<uint32_t>(data.size());
  if (lib_->Write(handle_, data.data(), n, &written) != kFtOk) return {0, false};
  // A short write still counts as success, so the caller must compare the returned count with the
  // length it gave.
  return {std::min(written, n), true};
}

std::pair<uint32_t, bool> FtdiDevice::EEUASize() {
  uint32_t size = 0;
  const bool ok = lib_->EEUASize(handle_, &size) == kFtOk;
  // The size is passed on even when the call failed; it means something only if the flag is true.
  return {size, ok};
}

std::pair<uint32_t, bool> FtdiDevice::EEUARead(std::span<uint8_t> buffer) {
  if (buffer.empty()) return {0, false};
  uint32_t got = 0;
  // Capped before narrowing, since a plain cast would keep only the low 32 bits: a length of
  // 4294967296 would become 0.
  const auto n = static_cast<uint32_t>(std::min<size_t>(buffer.size(), UINT32_MAX));
  const bool ok = lib_->EEUARead(handle_, buffer.data(), n, &got) == kFtOk;
  return {std::min(got, n), ok};
}

bool FtdiDevice::EEUAWrite(std::span<const uint8_t> data) {
  if (data.empty()) return false;
  const auto n = static_cast<uint32_t>(std::min<size_t>(data.size(), UINT32_MAX));
  return lib_->EEUAWrite(handle_, data.data(), n) == kFtOk;
}

bool FtdiDevice::Close() { return lib_->Close(handle_) == kFtOk; }

}  // namespace vesk::libftd
