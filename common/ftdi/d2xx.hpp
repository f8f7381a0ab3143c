#pragma once
// Our own view of the FTDI D2XX library: the C calls the wrapper makes, one virtual operation
// each, taking and returning what the library's calls take and return (a 32-bit status word,
// 0 for success; an opaque device handle; 32-bit counts). The process-wide default fills a
// table of function pointers from libftd2xx.so at first use; when that library is not
// installed, the default reaches the devices through libftdi1 (common/ftdi/libftdi.hpp), after
// one WARN line that goes to the log hook of the program (each program sets it at start-up to
// its own logger).
// Tests install a simulated library instead (common/ftdi/fake).
// Thread-safety: SetLogHook, Install and Current from any task; a Library's calls as the library
// allows.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace common::ftdi {

// The library's status word: 0 is success; the wrapper turns every other value into false.
using FtStatus = uint32_t;
inline constexpr FtStatus kFtOk = 0;
// Our own failure for every call while the library is not loaded.
inline constexpr FtStatus kFtNotLoaded = 0xFFFFFFFF;

// An open device as the library knows it.
using FtHandle = void*;

// Listing flags: the number of devices, or the serial number or the description of the device
// at an index.
inline constexpr uint32_t kListCountBySerial = 0x80000001;
inline constexpr uint32_t kListSerialByIndex = 0x40000001;
inline constexpr uint32_t kListDescriptionByIndex = 0x40000002;
// The flow-control word for RTS/CTS handshaking.
inline constexpr uint16_t kFlowRtsCts = 0x0100;
// Purge mask bits.
inline constexpr uint32_t kPurgeRx = 1;
inline constexpr uint32_t kPurgeTx = 2;

class Library {
 public:
  virtual ~Library() = default;
  // With kListCountBySerial arg1 points to a 32-bit count; with kListSerialByIndex or
  // kListDescriptionByIndex arg1 is the index itself and arg2 a 64-byte character buffer.
  virtual FtStatus ListDevices(void* arg1, void* arg2, uint32_t flags) = 0;
  virtual FtStatus Open(int32_t index, FtHandle* handle) = 0;
  virtual FtStatus Close(FtHandle handle) = 0;
  virtual FtStatus ResetDevice(FtHandle handle) = 0;
  virtual FtStatus SetBitMode(FtHandle handle, uint8_t mask, uint8_t mode) = 0;
  virtual FtStatus SetLatencyTimer(FtHandle handle, uint8_t milliseconds) = 0;
  virtual FtStatus SetUSBParameters(FtHandle handle, uint32_t inSize, uint32_t outSize) = 0;
  virtual FtStatus SetFlowControl(FtHandle handle, uint16_t flow, uint8_t xon, uint8_t xoff) = 0;
  virtual FtStatus SetTimeouts(FtHandle handle, uint32_t readMs, uint32_t writeMs) = 0;
  virtual FtStatus Purge(FtHandle handle, uint32_t mask) = 0;
  // Returns what arrived within the read time-out: *got may be below n, or 0.
  virtual FtStatus Read(FtHandle handle, void* buffer, uint32_t n, uint32_t* got) = 0;
  virtual FtStatus Write(FtHandle handle, const void* data, uint32_t n, uint32_t* written) = 0;
  virtual FtStatus EEUASize(FtHandle handle, uint32_t* size) = 0;
  virtual FtStatus EEUARead(FtHandle handle, uint8_t* buffer, uint32_t n, uint32_t* got) = 0;
  virtual FtStatus EEUAWrite(FtHandle handle, const uint8_t* data, uint32_t n) = 0;
  virtual FtStatus GetLibraryVersion(uint32_t* version) = 0;
  virtual FtStatus GetStatus(FtHandle handle, uint32_t* rxBytes, uint32_t* txBytes,
                             uint32_t* events) = 0;
};

inline constexpr const char* kLibraryName = "libftd2xx.so";

// Receives the loader's WARN line (without a newline). Until a program sets one, the line goes
// to standard error, so a warning is never lost.
using LogHook = std::function<void(std::string_view line)>;
// Makes hook receive every later WARN line; nullptr goes back to standard error.
void SetLogHook(LogHook hook);

// Loads the library's calls from the shared object name; when it or one of the calls is missing,
// logs one WARN line and returns the stand-in that finds no devices.
std::shared_ptr<Library> Load(const char* name = kLibraryName);
// The installed library, else the default (loaded on the first call and kept for the life of
// the process, since open devices are never closed).
std::shared_ptr<Library> Current();
// Makes lib the library of every later listing and open; nullptr goes back to the default.
// Devices opened before keep the library they were opened with. Returns the one replaced.
std::shared_ptr<Library> Install(std::shared_ptr<Library> lib);

}  // namespace common::ftdi
