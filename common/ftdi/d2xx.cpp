/*
 * Gives the program one FTDI library object behind the Library interface. Loading opens the shared
 * object, binds its entry points by name into a Table and wraps them in Loaded; if anything is
 * missing it warns and gives nothing, and the caller picks the replacement: Absent in Load,
 * libftdi1 in Current. Current prefers what Install set and otherwise keeps one default for the
 * whole process. The installed library and the log hook are guarded by one mutex, which must not
 * be held while loading, since a warning takes it too.
 */
#include "common/ftdi/d2xx.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "common/format.hpp"
#include "common/ftdi/d2xx_api.hpp"
#include "common/ftdi/libftdi.hpp"

namespace common::ftdi {
namespace {

// The C entry points, resolved by name when the library loads.
struct Table {
  // The types come from the C declarations, so a forwarded call with unsuitable arguments fails to
  // compile. The pairing of a field with its symbol name in loadD2xx is not checked that way and
  // must be kept right by hand.
  decltype(&::FT_ListDevices) listDevices;
  decltype(&::FT_Open) open;
  decltype(&::FT_Close) close;
  decltype(&::FT_ResetDevice) resetDevice;
  decltype(&::FT_SetBitMode) setBitMode;
  decltype(&::FT_SetLatencyTimer) setLatencyTimer;
  decltype(&::FT_SetUSBParameters) setUSBParameters;
  decltype(&::FT_SetFlowControl) setFlowControl;
  decltype(&::FT_SetTimeouts) setTimeouts;
  decltype(&::FT_Purge) purge;
  decltype(&::FT_Read) read;
  decltype(&::FT_Write) write;
  decltype(&::FT_EE_UASize) eeUASize;
  decltype(&::FT_EE_UARead) eeUARead;
  decltype(&::FT_EE_UAWrite) eeUAWrite;
  decltype(&::FT_GetLibraryVersion) getLibraryVersion;
  decltype(&::FT_GetStatus) getStatus;
};

// Looks up one symbol and stores it in fn with that field's function type. On failure fn is left
// as it was and the name joins missing, so two misses read FT_Read, FT_Write.
template <typename F>
bool bind(void* lib, const char* name, F& fn, std::string& missing) {
  void* sym = dlsym(lib, name);
  if (sym == nullptr) {
    if (!missing.empty()) missing += ", ";
    missing += name;
    return false;
  }
  fn = reinterpret_cast<F>(sym);
  return true;
}

// Forwards each operation to the bound function and returns its status unchanged. It holds its own
// copy of the table, whose pointers stay valid because a library that bound fully is not closed.
class Loaded final : public Library {
 public:
  explicit Loaded(const Table& t) : t_(t) {}
  FtStatus ListDevices(void* arg1, void* arg2, uint32_t flags) override {
    return t_.listDevices(arg1, arg2, flags);
  }
  FtStatus Open(int32_t index, FtHandle* handle) override { return t_.open(index, handle); }
  FtStatus Close(FtHandle h) override { return t_.close(h); }
  FtStatus ResetDevice(FtHandle h) override { return t_.resetDevice(h); }
  FtStatus SetBitMode(FtHandle h, uint8_t mask, uint8_t mode) override {
    return t_.setBitMode(h, mask, mode);
  }
  FtStatus SetLatencyTimer(FtHandle h, uint8_t ms) override { return t_.setLatencyTimer(h, ms); }
  FtStatus SetUSBParameters(FtHandle h, uint32_t in, uint32_t out) override {
    return t_.setUSBParameters(h, in, out);
  }
  FtStatus SetFlowControl(FtHandle h, uint16_t flow, uint8_t xon, uint8_t xoff) override {
    return t_.setFlowControl(h, flow, xon, xoff);
  }
  FtStatus SetTimeouts(FtHandle h, uint32_t readMs, uint32_t writeMs) override {
    return t_.setTimeouts(h, readMs, writeMs);
  }
  FtStatus Purge(FtHandle h, uint32_t mask) override { return t_.purge(h, mask); }
  FtStatus Read(FtHandle h, void* buffer, uint32_t n, uint32_t* got) override {
    return t_.read(h, buffer, n, got);
  }
  FtStatus Write(FtHandle h, const void* data, uint32_t n, uint32_t* written) override {
    return t_.write(h, const_cast<void*>(data), n, written);
  }
  FtStatus EEUASize(FtHandle h, uint32_t* size) override { return t_.eeUASize(h, size); }
  FtStatus EEUARead(FtHandle h, uint8_t* buffer, uint32_t n, uint32_t* got) override {
    return t_.eeUARead(h, buffer, n, got);
  }
  FtStatus EEUAWrite(FtHandle h, const uint8_t* data, uint32_t n) override {
    return t_.eeUAWrite(h, const_cast<uint8_t*>(data), n);
  }
  FtStatus GetLibraryVersion(uint32_t* version) override { return t_.getLibraryVersion(version); }
  FtStatus GetStatus(FtHandle h, uint32_t* rx, uint32_t* tx, uint32_t* events) override {
    return t_.getStatus(h, rx, tx, events);
  }

 private:
  Table t_;
};

// Without the library there is no device: the count is 0 and every other call fails.
class Absent final : public Library {
 public:
  FtStatus ListDevices(void* arg1, void*, uint32_t flags) override {
    // Only the count question can be answered without a library; a listing by index has no device
    // to name and fails.
    if (flags != kListCountBySerial || arg1 == nullptr) return kFtNotLoaded;
    *static_cast<uint32_t*>(arg1) = 0;
    return kFtOk;
  }
  FtStatus Open(int32_t, FtHandle*) override { return kFtNotLoaded; }
  FtStatus Close(FtHandle) override { return kFtNotLoaded; }
  FtStatus ResetDevice(FtHandle) override { return kFtNotLoaded; }
  FtStatus SetBitMode(FtHandle, uint8_t, uint8_t) override { return kFtNotLoaded; }
  FtStatus SetLatencyTimer(FtHandle, uint8_t) override { return kFtNotLoaded; }
  FtStatus SetUSBParameters(FtHandle, uint32_t, uint32_t) override { return kFtNotLoaded; }
  FtStatus SetFlowControl(FtHandle, uint16_t, uint8_t, uint8_t) override { return kFtNotLoaded; }
  FtStatus SetTimeouts(FtHandle, uint32_t, uint32_t) override { return kFtNotLoaded; }
  FtStatus Purge(FtHandle, uint32_t) override { return kFtNotLoaded; }
  FtStatus Read(FtHandle, void*, uint32_t, uint32_t*) override { return kFtNotLoaded; }
  FtStatus Write(FtHandle, const void*, uint32_t, uint32_t*) override { return kFtNotLoaded; }
  FtStatus EEUASize(FtHandle, uint32_t*) override { return kFtNotLoaded; }
  FtStatus EEUARead(FtHandle, uint8_t*, uint32_t, uint32_t*) override { return kFtNotLoaded; }
  FtStatus EEUAWrite(FtHandle, const uint8_t*, uint32_t) override { return kFtNotLoaded; }
  FtStatus GetLibraryVersion(uint32_t*) override { return kFtNotLoaded; }
  FtStatus GetStatus(FtHandle, uint32_t*, uint32_t*, uint32_t*) override { return kFtNotLoaded; }
};

std::mutex mu;  // guards: installed, logHook
std::shared_ptr<Library> installed;
LogHook logHook;

template <typename... Args>
void warnf(std::string_view format, const Args&... args) {
  const std::string line = common::Sprintf(format, args...);
  LogHook hook;
  {
    std::lock_guard lock(mu);
    // The copy keeps the hook alive for the call below even if another thread replaces logHook in
    // the meantime.
    hook = logHook;
  }
  // Called outside the lock: the program's logger may take locks of its own.
  if (hook) {
    hook(line);
  } else {
    std::fprintf(stderr, "WARN %s\n", line.c_str());
  }
}

// The vendor's library; none after one WARN line that ends with what follows from its absence.
std::shared_ptr<Library> loadD2xx(const char* name, const char* consequence) {
  // Never closed once loaded: open devices and their handles live until the process ends.
  void* lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    // dlerror describes the latest failure and may return null, so it is read right after dlopen
    // and has a fallback text.
    const char* why = dlerror();
    warnf("ftdi:load:%s is not available, %s: %s", name, consequence,
          why != nullptr ? why : "not found");
    return nullptr;
  }
  Table t{};
  std::string missing;
  bool ok = bind(lib, "FT_ListDevices", t.listDevices, missing);
  // &= evaluates its right side even when ok is already false, so all the names are tried and one
  // warning lists everything that is missing. With && the first miss would hide the rest.
  ok &= bind(lib, "FT_Open", t.open, missing);
  ok &= bind(lib, "FT_Close", t.close, missing);
  ok &= bind(lib, "FT_ResetDevice", t.resetDevice, missing);
  ok &= bind(lib, "FT_SetBitMode", t.setBitMode, missing);
  ok &= bind(lib, "FT_SetLatencyTimer", t.setLatencyTimer, missing);
  ok &= bind(lib, "FT_SetUSBParameters", t.setUSBParameters, missing);
  ok &= bind(lib, "FT_SetFlowControl", t.setFlowControl, missing);
  ok &= bind(lib, "FT_SetTimeouts", t.setTimeouts, missing);
  ok &= bind(lib, "FT_Purge", t.purge, missing);
  ok &= bind(lib, "FT_Read", t.read, missing);
  ok &= bind(lib, "FT_Write", t.write, missing);
  ok &= bind(lib, "FT_EE_UASize", t.eeUASize, missing);
  ok &= bind(lib, "FT_EE_UARead", t.eeUARead, missing);
  ok &= bind(lib, "FT_EE_UAWrite", t.eeUAWrite, missing);
  ok &= bind(lib, "FT_GetLibraryVersion", t.getLibraryVersion, missing);
  ok &= bind(lib, "FT_GetStatus", t.getStatus, missing);
  if (!ok) {
    warnf("ftdi:load:%s lacks %s, %s", name, missing, consequence);
    // No pointer from this table has been handed out yet, so closing is allowed here, unlike after
    // success.
    dlclose(lib);
    return nullptr;
  }
  return std::make_shared<Loaded>(t);
}

}  // namespace

// Never returns null. Each call makes a new object and leaves the installed library and Current's
// default as they are.
std::shared_ptr<Library> Load(const char* name) {
  if (auto lib = loadD2xx(name, "no FTDI device can be used")) return lib;
  return std::make_shared<Absent>();
}

void SetLogHook(LogHook hook) {
  std::lock_guard lock(mu);
  logHook = std::move(hook);
}

std::shared_ptr<Library> Current() {
  {
    // The lock ends with this block because loading below may warn, and warnf locks mu again;
    // std::mutex is not recursive, so holding it would deadlock.
    std::lock_guard lock(mu);
    if (installed) return installed;
  }
  // Without the vendor's library the devices are reached through libftdi1.
  static const std::shared_ptr<Library> fallback = [] {
    // Runs on the first call that finds nothing installed, while concurrent first callers wait for
    // the static to be ready. A failed load is not tried again, so its warning appears once.
    auto lib = loadD2xx(kLibraryName, "the devices are reached through libftdi1");
    return lib ? lib : NewLibFtdi();
  }();
  return fallback;
}

std::shared_ptr<Library> Install(std::shared_ptr<Library> lib) {
  std::lock_guard lock(mu);
  // After the swap lib holds the previous library, or null if none was installed, so a caller can
  // put it back later with another Install.
  std::swap(installed, lib);
  return lib;
}

}  // namespace common::ftdi
