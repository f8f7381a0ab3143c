#pragma once
// The thin wrapper over the FTDI D2XX calls that the USB receiver needs: listing devices by
// serial number, opening one, configuring it, reading its byte stream, writing its register
// commands and reading its EEPROM user area. Every operation reports success as a boolean
// (the library's status 0); no other status value leaves this file.
// Threads: Read and the device buffer belong to one task (the FTDI stream listener); Write,
// Purge and the EEPROM calls may run on other tasks at the same time, serialised by their
// caller. The wrapper takes no lock.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/ftdi/d2xx.hpp"

namespace vesk::libftd {

using common::ftdi::FtHandle;
using common::ftdi::Library;

inline constexpr int kBufferSize = 131072;  // bytes: the device buffer, the largest Read
inline constexpr size_t kMaxWrite = 512;    // bytes: the largest Write
inline constexpr size_t kSerialSize = 64;   // bytes: the listing's serial-number buffer

class FtdiDevice;

// The number of devices, or -1 when the listing fails.
int DeviceCount();
// The serial number of the device at index, up to its first NUL.
std::pair<std::string, bool> ReadSerial(uint32_t index);
// Opens the device at index with a new 131072-byte read buffer. The device stays open until the
// process ends; the driver and the stream listener share it.
std::pair<std::shared_ptr<FtdiDevice>, bool> Open(int32_t index);

class FtdiDevice {
 public:
  FtdiDevice(std::shared_ptr<Library> lib, FtHandle handle);
  FtdiDevice(const FtdiDevice&) = delete;
  FtdiDevice& operator=(const FtdiDevice&) = delete;

  bool ResetDevice();
  bool SetBitMode(uint8_t mask, uint8_t mode);
  bool SetLatencyTimer(uint8_t milliseconds);
  bool SetUSBParameters(uint32_t inSize, uint32_t outSize);
  // RTS/CTS flow control (the library's word 0x0100), not "none".
  bool DisableRtsCts();
  bool SetTimeouts(uint32_t readMs, uint32_t writeMs);
  bool Purge(bool rx, bool tx);
  // Up to n bytes, what arrived within the read time-out (maybe none); n outside 0..131072 is
  // refused without a library call.
  std::pair<std::vector<uint8_t>, bool> Read(int n);
  // At most 512 bytes: a longer one prints a line to standard output and is refused.
  std::pair<uint32_t, bool> Write(std::span<const uint8_t> data);
  std::pair<uint32_t, bool> EEUASize();
  // Fills the front of buffer; returns the count read.
  std::pair<uint32_t, bool> EEUARead(std::span<uint8_t> buffer);
  bool EEUAWrite(std::span<const uint8_t> data);
  bool Close();

 private:
  std::shared_ptr<Library> lib_;
  FtHandle handle_;
  std::vector<uint8_t> buffer_;  // kBufferSize bytes, reused by every Read
};

}  // namespace vesk::libftd
