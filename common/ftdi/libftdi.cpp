/*
 * Serves the D2XX-style Library interface through libftdi1, reached by a table of function
 * pointers that RealLibFtdi fills with the real functions. A handle is a pointer to an openDevice
 * and counts as valid from Open to Close; calls check it against the open set under mu_ and then
 * do the USB work with the mutex released. A caller must therefore not close a handle while
 * another call on it is running. Listings use a context of their own that lives for one call.
 */
#include "common/ftdi/libftdi.hpp"

#include <ftdi.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace common::ftdi {
namespace {

// The D2XX statuses this backend answers with.
constexpr FtStatus kInvalidHandle = 1;
constexpr FtStatus kDeviceNotFound = 2;
constexpr FtStatus kIoError = 4;
constexpr FtStatus kInvalidParameter = 6;
constexpr FtStatus kNotSupported = 17;

constexpr size_t kSerialBuffer = 64;
// The EEPROM's string descriptors: a byte offset and a byte length each for the manufacturer,
// the product and the serial number.
constexpr int kStringTable = 0x0E;
// Three two-byte entries from 0x0E fill 0x0E to 0x13, so the user area can start at 0x14 at the
// earliest.
constexpr int kStrings = 3;
constexpr int kChecksumBytes = 2;

// One open device: its own libftdi1 context and the D2XX read time-out.
struct openDevice {
  // Owned by this record; freed by Close or by the LibFtdi destructor.
  ftdi_context* ctx;
  std::chrono::milliseconds readTimeout{1000};
};

class LibFtdi final : public Library {
 public:
  explicit LibFtdi(LibFtdiCalls c) : c_(c) {}
  // Releases the handles that were never closed. Takes no lock, since no other call may run during
  // destruction.
  ~LibFtdi() override {
    for (openDevice* d : open_) {
      c_.close(d->ctx);
      c_.freeContext(d->ctx);
      delete d;
    }
  }

  FtStatus ListDevices(void* arg1, void* arg2, uint32_t flags) override {
    if (flags != kListCountBySerial && flags != kListSerialByIndex) return kInvalidParameter;
    if (arg1 == nullptr && flags == kListCountBySerial) return kInvalidParameter;
    if (arg2 == nullptr && flags == kListSerialByIndex) return kInvalidParameter;
    FtStatus status = kFtOk;
    // Meaningful for the serial listing, where arg1 carries the index itself. For the count, arg1
    // is the address of the result and index goes unused.
    const auto index = reinterpret_cast<uintptr_t>(arg1);
    withDevices(
        [&](ftdi_context* ctx, const std::vector<libusb_device*>& devices) {
          if (flags == kListCountBySerial) {
            *static_cast<uint32_t*>(arg1) = static_cast<uint32_t>(devices.size());
            return;
          }
          if (index >= devices.size()) {
            status = kDeviceNotFound;
            return;
          }
          // Zeroed, so the bytes after the text reach the caller as NULs.
          char serial[kSerialBuffer + 1] = {};
          // The null buffers of length 0 skip the manufacturer and description strings.
          if (c_.getStrings(ctx, devices[index], nullptr, 0, nullptr, 0, serial,
                            static_cast<int>(kSerialBuffer)) < 0) {
            status = kIoError;
            return;
          }
          // Copies 64 bytes whatever the text length, so arg2 must have room for all of them.
          std::memcpy(arg2, serial, kSerialBuffer);
        },
        status);
    return status;
  }

  FtStatus Open(int32_t index, FtHandle* handle) override {
    if (index < 0 || handle == nullptr) return kDeviceNotFound;
    ftdi_context* ctx = c_.newContext();
    if (ctx == nullptr) return kIoError;
    ftdi_device_list* list = nullptr;
    FtStatus status = kDeviceNotFound;
    // findAll returns the number of devices, or a negative error. With 2 devices, index 1 passes
    // and index 2 does not; an error fails the test as well and ends as kDeviceNotFound.
    if (c_.findAll(ctx, &list, 0, 0) > index) {
      ftdi_device_list* at = list;
      for (int32_t i = 0; i < index && at != nullptr; ++i) at = at->next;
      if (at != nullptr) status = c_.openDev(ctx, at->dev) < 0 ? kIoError : kFtOk;
    }
    // Freed only after openDev, because the list holds the reference that keeps at->dev alive.
    if (list != nullptr) c_.listFree(&list);
    if (status != kFtOk) {
      c_.freeContext(ctx);
      return status;
    }
    auto* d = new openDevice{ctx};
    std::lock_guard lock(mu_);
    // From here the open set owns the record, and find() accepts the handle.
    open_.insert(d);
    *handle = d;
    return kFtOk;
  }

  FtStatus Close(FtHandle handle) override {
    // Leaves the set before anything is freed, so a second Close of the handle gets kInvalidHandle
    // instead of freeing twice. The context is freed even when closing reports an error.
    openDevice* d = take(handle);
    if (d == nullptr) return kInvalidHandle;
    const int r = c_.close(d->ctx);
    c_.freeContext(d->ctx);
    delete d;
    return r < 0 ? kIoError : kFtOk;
  }

  FtStatus ResetDevice(FtHandle h) override {
    return on(h, [&](ftdi_context* x) { return c_.reset(x); });
  }
  FtStatus SetBitMode(FtHandle h, uint8_t mask, uint8_t mode) override {
    return on(h, [&](ftdi_context* x) { return c_.setBitmode(x, mask, mode); });
  }
  FtStatus SetLatencyTimer(FtHandle h, uint8_t ms) override {
    return on(h, [&](ftdi_context* x) { return c_.setLatencyTimer(x, ms); });
  }
  // The D2XX transfer sizes are libftdi1's chunk sizes.
  FtStatus SetUSBParameters(FtHandle h, uint32_t in, uint32_t out) override {
    return on(h, [&](ftdi_context* x) {
      const int r = c_.readChunksize(x, in);
      return r < 0 ? r : c_.writeChunksize(x, out);
    });
  }
  FtStatus SetFlowControl(FtHandle h, uint16_t flow, uint8_t, uint8_t) override {
    // The xon and xoff characters matter to software flow control only, so they are ignored for
    // RTS/CTS.
    if (flow != kFlowRtsCts) return kNotSupported;
    return on(h, [&](ftdi_context* x) { return c_.setFlowControl(x, SIO_RTS_CTS_HS); });
  }
  FtStatus SetTimeouts(FtHandle h, uint32_t readMs, uint32_t writeMs) override {
    openDevice* d = find(h);
    if (d == nullptr) return kInvalidHandle;
    d->readTimeout = std::chrono::milliseconds(readMs);
    // Capped before the cast, as 0xFFFFFFFF would otherwise turn into -1.
    c_.setTimeouts(d->ctx, static_cast<int>(std::min<uint32_t>(readMs, INT32_MAX)),
                   static_cast<int>(std::min<uint32_t>(writeMs, INT32_MAX)));
    return kFtOk;
  }
  FtStatus Purge(FtHandle h, uint32_t mask) override {
    return on(h, [&](ftdi_context* x) {
      int r = 0;
      // With both bits set the receive side goes first, and its failure skips the transmit side.
      // With neither set, only the handle is checked.
      if (mask & kPurgeRx) r = c_.purgeRx(x);
      if (r >= 0 && (mask & kPurgeTx)) r = c_.purgeTx(x);
      return r;
    });
  }

  // libftdi1 returns what has arrived, maybe nothing; D2XX waits for the whole count until the
  // read time-out.
  FtStatus Read(FtHandle h, void* buffer, uint32_t n, uint32_t* got) override {
    openDevice* d = find(h);
    if (d == nullptr) return kInvalidHandle;
    auto* out = static_cast<unsigned char*>(buffer);
    const auto deadline = std::chrono::steady_clock::now() + d->readTimeout;
    uint32_t have = 0;
    // For n = 10 and answers of 4, 0 and 6 bytes, have goes 4, 4, 10, with a 1 ms pause after the
    // empty answer. A count of 0 skips the loop and succeeds with *got = 0.
    while (have < n) {
      const int r =
          c_.read(d->ctx, out + have, static_cast<int>(std::min<uint32_t>(n - have, INT32_MAX)));
      // *got is not set on this path, so the caller must not use it after a failure.
      if (r < 0) return kIoError;
      have += static_cast<uint32_t>(r);
      // Checked after the read, so a time-out of 0 still makes one attempt.
      if (have >= n || std::chrono::steady_clock::now() >= deadline) break;
      // An empty answer comes at once when only the chip's status bytes arrived.
      if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    *got = have;
    return kFtOk;
  }

  FtStatus Write(FtHandle h, const void* data, uint32_t n, uint32_t* written) override {
    openDevice* d = find(h);
    if (d == nullptr) return kInvalidHandle;
    const int r = c_.write(d->ctx, static_cast<const unsigned char*>(data),
                           static_cast<int>(std::min<uint32_t>(n, INT32_MAX)));
    // A success may cover fewer than n bytes; *written gives the number taken.
    if (r < 0) return kIoError;
    *written = static_cast<uint32_t>(r);
    return kFtOk;
  }

  FtStatus EEUASize(FtHandle h, uint32_t* size) override {
    std::vector<uint8_t> area;
    // The EEPROM is read anew on each call, here and in EEUARead.
    const FtStatus s = userArea(h, area);
    if (s == kFtOk) *size = static_cast<uint32_t>(area.size());
    return s;
  }
  FtStatus EEUARead(FtHandle h, uint8_t* buffer, uint32_t n, uint32_t* got) override {
    std::vector<uint8_t> area;
    const FtStatus s = userArea(h, area);
    if (s != kFtOk) return s;
    const size_t take = std::min<size_t>(n, area.size());
    std::copy_n(area.begin(), take, buffer);
    *got = static_cast<uint32_t>(take);
    return kFtOk;
  }
  // Writing the user area means rebuilding the EEPROM image and its checksum, which nothing in
  // this system does.
  FtStatus EEUAWrite(FtHandle, const uint8_t*, uint32_t) override { return kNotSupported; }
  FtStatus GetLibraryVersion(uint32_t* version) override {
    *version = static_cast<uint32_t>(c_.libraryVersion());
    return kFtOk;
  }
  FtStatus GetStatus(FtHandle, uint32_t*, uint32_t*, uint32_t*) override { return kNotSupported; }

 private:
  openDevice* find(FtHandle h) {
    std::lock_guard lock(mu_);
    // The cast pointer serves just as a search key and is not followed unless it is in the set.
    auto it = open_.find(static_cast<openDevice*>(h));
    return it == open_.end() ? nullptr : *it;
  }
  // Search and removal share one lock, so of two concurrent Closes just one gets the record.
  openDevice* take(FtHandle h) {
    std::lock_guard lock(mu_);
    auto it = open_.find(static_cast<openDevice*>(h));
    if (it == open_.end()) return nullptr;
    openDevice* d = *it;
    open_.erase(it);
    return d;
  }
  template <typename Fn>
  FtStatus on(FtHandle h, Fn&& fn) {
    // fn must return a libftdi1 result, where a negative value means an error.
    openDevice* d = find(h);
    if (d == nullptr) return kInvalidHandle;
    return fn(d->ctx) < 0 ? kIoError : kFtOk;
  }
  // Runs fn over the devices of a fresh listing; a failed listing sets status.
  template <typename Fn>
  void withDevices(Fn&& fn, FtStatus& status) {
    ftdi_context* ctx = c_.newContext();
    if (ctx == nullptr) {
      status = kIoError;
      return;
    }
    ftdi_device_list* list = nullptr;
    if (c_.findAll(ctx, &list, 0, 0) < 0) {
      status = kIoError;
    } else {
      std::vector<libusb_device*> devices;
      // These pointers belong to the list, which is freed below, so fn must not keep them.
      for (ftdi_device_list* at = list; at != nullptr; at = at->next) devices.push_back(at->dev);
      fn(ctx, devices);
    }
    if (list != nullptr) c_.listFree(&list);
    c_.freeContext(ctx);
  }
  // The bytes between the end of the string descriptors and the checksum.
  FtStatus userArea(FtHandle h, std::vector<uint8_t>& area) {
    openDevice* d = find(h);
    if (d == nullptr) return kInvalidHandle;
    int size = 0;
    // readEeprom has to come first: it loads the contents into the context, where the size and the
    // image are then taken from.
    if (c_.readEeprom(d->ctx) < 0 || c_.eepromSize(d->ctx, &size) < 0) return kIoError;
    // The size must be a power of two for size - 1 to work as a mask: 128 & 127 is 0, while 96 &
    // 95 is 64. The lower bound of 22 bytes also turns away zero and negative sizes.
    if (size < kStringTable + 2 * kStrings + kChecksumBytes || (size & (size - 1)) != 0) {
      return kIoError;
    }
    std::vector<uint8_t> image(static_cast<size_t>(size));
    if (c_.eepromBuf(d->ctx, image.data(), size) < 0) return kIoError;
    int end = kStringTable + 2 * kStrings;
    for (int i = 0; i < kStrings; ++i) {
      // Offsets carry a chip-dependent high bit; within the EEPROM they wrap at its size.
      const int offset = image[static_cast<size_t>(kStringTable + 2 * i)] & (size - 1);
      // In a 128-byte EEPROM an offset byte of 0x9A masks to 26, and a length of 10 makes the
      // string end at 36. The maximum is kept because the strings need not lie in table order.
      end = std::max(end, offset + image[static_cast<size_t>(kStringTable + 2 * i + 1)]);
    }
    const int stop = size - kChecksumBytes;
    // Continuing that example, stop is 126 and the area is bytes 36 to 125, 90 in all. If the
    // strings reach the checksum, area stays empty and the call still succeeds.
    if (end < stop) area.assign(image.begin() + end, image.begin() + stop);
    return kFtOk;
  }

  const LibFtdiCalls c_;
  std::mutex mu_;  // guards: open_
  std::set<openDevice*> open_;
};

}  // namespace

LibFtdiCalls RealLibFtdi() {
  LibFtdiCalls c{};
  c.newContext = ftdi_new;
  c.freeContext = ftdi_free;
  c.findAll = ftdi_usb_find_all;
  c.listFree = ftdi_list_free;
  c.getStrings = ftdi_usb_get_strings;
  c.openDev = ftdi_usb_open_dev;
  c.close = ftdi_usb_close;
  c.reset = ftdi_usb_reset;
  c.setBitmode = ftdi_set_bitmode;
  c.setLatencyTimer = ftdi_set_latency_timer;
  c.readChunksize = ftdi_read_data_set_chunksize;
  c.writeChunksize = ftdi_write_data_set_chunksize;
  c.setFlowControl = ftdi_setflowctrl;
  // libftdi1 keeps the time-outs as plain context fields, so this entry sets them directly and
  // cannot fail.
  c.setTimeouts = [](ftdi_context* ctx, int readMs, int writeMs) {
    ctx->usb_read_timeout = readMs;
    ctx->usb_write_timeout = writeMs;
  };
  c.purgeRx = ftdi_tciflush;
  c.purgeTx = ftdi_tcoflush;
  c.read = ftdi_read_data;
  c.write = ftdi_write_data;
  c.readEeprom = ftdi_read_eeprom;
  c.eepromSize = [](ftdi_context* ctx, int* bytes) {
    return ftdi_get_eeprom_value(ctx, CHIP_SIZE, bytes);
  };
  c.eepromBuf = ftdi_get_eeprom_buf;
  c.libraryVersion = [] {
    const ftdi_version_info v = ftdi_get_library_version();
    // One byte each for minor and micro: 2, 3 and 4 pack into 0x020304.
    return v.major << 16 | v.minor << 8 | v.micro;
  };
  return c;
}

std::shared_ptr<Library> NewLibFtdi(LibFtdiCalls calls) { return std::make_shared<LibFtdi>(calls); }

}  // namespace common::ftdi
