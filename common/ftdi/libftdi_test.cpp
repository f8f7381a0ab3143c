/*
 * Checks the libftdi1 backend without hardware by giving it a table of lambdas that log their
 * calls as text and answer from a scripted StandIn. The lambdas convert to plain function pointers
 * and so cannot capture; they reach the script through the global s, which the fixture sets before
 * each test body and clears only after the library is gone. A test scripts answers or names a
 * failing call, goes through the Library interface, then compares statuses, returned bytes and the
 * log.
 */
#include "common/ftdi/libftdi.hpp"

#include <ftdi.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "common/format.hpp"

namespace common::ftdi {
namespace {

// A stand-in for libftdi1: two devices, a scripted byte stream and an EEPROM image; every call
// is recorded with its arguments.
struct StandIn {
  std::vector<std::string> calls;
  // The position in this list is the device's index, and its length is the number of devices
  // found.
  std::vector<std::string> serials{"FT1", "QZR02A1"};
  std::deque<std::vector<uint8_t>> reads;  // one answer per read call; empty answers 0 bytes
  std::vector<uint8_t> eeprom;
  // Matched as a prefix of the logged text; empty means that nothing fails.
  std::string failing;  // the call that fails
  std::vector<uint8_t> written;
  // Raised by newContext and lowered by freeContext, so a leaked context leaves it above zero.
  int contexts = 0;  // alive
};
StandIn* s = nullptr;

// The index is carried in the pointer itself, plus one so that device 0 is not null. Such a
// pointer must never be dereferenced.
libusb_device* deviceAt(size_t i) { return reinterpret_cast<libusb_device*>(i + 1); }
size_t indexOf(libusb_device* d) { return reinterpret_cast<uintptr_t>(d) - 1; }

// Logs before it decides, so a failing call appears in the log too. The prefix match means that
// "read" would also fail "readChunk 8192" and "readEeprom".
int record(const std::string& call) {
  s->calls.push_back(call);
  return s->failing.size() && call.starts_with(s->failing) ? -1 : 0;
}

LibFtdiCalls StandInCalls() {
  LibFtdiCalls c{};
  c.newContext = [] {
    ++s->contexts;
    return new ftdi_context{};
  };
  c.freeContext = [](ftdi_context* ctx) {
    --s->contexts;
    delete ctx;
  };
  c.findAll = [](ftdi_context*, ftdi_device_list** list, int vendor, int product) {
    if (record(Sprintf("findAll %d %d", vendor, product)) < 0) return -1;
    ftdi_device_list* head = nullptr;
    // Built from the back, so the head is device 0: with two serials, node 1 is made first and
    // node 0 is put before it.
    for (size_t i = s->serials.size(); i-- > 0;) head = new ftdi_device_list{head, deviceAt(i)};
    *list = head;
    return static_cast<int>(s->serials.size());
  };
  c.listFree = [](ftdi_device_list** list) {
    while (*list != nullptr) {
      ftdi_device_list* next = (*list)->next;
      delete *list;
      *list = next;
    }
  };
  c.getStrings = [](ftdi_context*, libusb_device* d, char*, int, char*, int, char* serial, int n) {
    // Only the serial is filled in, cut to n - 1 characters and a terminator; the manufacturer and
    // description arguments are ignored.
    const std::string& v = s->serials[indexOf(d)];
    std::snprintf(serial, static_cast<size_t>(n), "%s", v.c_str());
    return record(Sprintf("getStrings %d %d", indexOf(d), n));
  };
  c.openDev = [](ftdi_context*, libusb_device* d) {
    return record(Sprintf("open %d", indexOf(d)));
  };
  c.close = [](ftdi_context*) { return record("close"); };
  c.reset = [](ftdi_context*) { return record("reset"); };
  c.setBitmode = [](ftdi_context*, unsigned char mask, unsigned char mode) {
    return record(Sprintf("bitmode %d %d", mask, mode));
  };
  c.setLatencyTimer = [](ftdi_context*, unsigned char ms) {
    return record(Sprintf("latency %d", ms));
  };
  c.readChunksize = [](ftdi_context*, unsigned int n) {
    return record(Sprintf("readChunk %d", n));
  };
  c.writeChunksize = [](ftdi_context*, unsigned int n) {
    return record(Sprintf("writeChunk %d", n));
  };
  c.setFlowControl = [](ftdi_context*, int flow) { return record(Sprintf("flow %d", flow)); };
  c.setTimeouts = [](ftdi_context*, int r, int w) { record(Sprintf("timeouts %d %d", r, w)); };
  c.purgeRx = [](ftdi_context*) { return record("purgeRx"); };
  c.purgeTx = [](ftdi_context*) { return record("purgeTx"); };
  c.read = [](ftdi_context*, unsigned char* buf, int n) {
    if (record(Sprintf("read %d", n)) < 0) return -1;
    // An exhausted script answers 0 bytes for good, like a device with nothing to send, which lets
    // a test run into the read time-out.
    if (s->reads.empty()) return 0;
    std::vector<uint8_t> next = std::move(s->reads.front());
    s->reads.pop_front();
    // The whole chunk has left the queue, so what does not fit is dropped: {6, 7, 8, 9} read with
    // n = 1 gives 6 and loses the rest.
    const auto take = std::min<size_t>(next.size(), static_cast<size_t>(n));
    std::copy_n(next.begin(), take, buf);
    return static_cast<int>(take);
  };
  c.write = [](ftdi_context*, const unsigned char* data, int n) {
    if (record(Sprintf("write %d", n)) < 0) return -1;
    s->written.assign(data, data + n);
    return n;
  };
  c.readEeprom = [](ftdi_context*) { return record("readEeprom"); };
  c.eepromSize = [](ftdi_context*, int* bytes) {
    *bytes = static_cast<int>(s->eeprom.size());
    return 0;
  };
  c.eepromBuf = [](ftdi_context*, unsigned char* buf, int n) {
    std::copy_n(s->eeprom.begin(), std::min<size_t>(s->eeprom.size(), static_cast<size_t>(n)), buf);
    return 0;
  };
  c.libraryVersion = [] { return 0x010500; };
  return c;
}

class LibFtdiTest : public ::testing::Test {
 protected:
  void SetUp() override { s = &standIn; }
  void TearDown() override {
    // The library must go while s is still set, because freeContext counts through it. This also
    // covers tests that leave their handle open.
    lib.reset();
    EXPECT_EQ(standIn.contexts, 0) << "every context is freed";
    s = nullptr;
  }
  // Opens device 1 and then empties the log, so a test sees only the calls it makes itself.
  FtHandle OpenSecond() {
    FtHandle h = nullptr;
    EXPECT_EQ(lib->Open(1, &h), kFtOk);
    standIn.calls.clear();
    return h;
  }

  StandIn standIn;
  std::shared_ptr<Library> lib = NewLibFtdi(StandInCalls());
};

TEST_F(LibFtdiTest, ListingCountsAndNamesTheDevices) {
  uint32_t count = 0;
  EXPECT_EQ(lib->ListDevices(&count, nullptr, kListCountBySerial), kFtOk);
  EXPECT_EQ(count, 2u);
  char serial[64] = {};
  // The index travels as the pointer's value, not as the address of a number.
  EXPECT_EQ(lib->ListDevices(reinterpret_cast<void*>(uintptr_t{1}), serial, kListSerialByIndex),
            kFtOk);
  EXPECT_STREQ(serial, "QZR02A1");
  // Index 2 is one past the last device: the log below shows a third findAll but no getStrings
  // after it.
  EXPECT_NE(lib->ListDevices(reinterpret_cast<void*>(uintptr_t{2}), serial, kListSerialByIndex),
            kFtOk);
  EXPECT_EQ(standIn.calls, (std::vector<std::string>{"findAll 0 0", "findAll 0 0",
                                                     "getStrings 1 64", "findAll 0 0"}));
  standIn.failing = "findAll";
  EXPECT_NE(lib->ListDevices(&count, nullptr, kListCountBySerial), kFtOk);
}

// The set-up calls the USB receiver's open makes, as libftdi1 calls.
TEST_F(LibFtdiTest, SetUpCallsMapOntoLibftdi) {
  FtHandle h = nullptr;
  ASSERT_EQ(lib->Open(1, &h), kFtOk);
  EXPECT_EQ(lib->ResetDevice(h), kFtOk);
  EXPECT_EQ(lib->SetBitMode(h, 0xFF, 0x40), kFtOk);
  EXPECT_EQ(lib->SetLatencyTimer(h, 2), kFtOk);
  EXPECT_EQ(lib->SetUSBParameters(h, 8192, 4096), kFtOk);
  EXPECT_EQ(lib->SetFlowControl(h, kFlowRtsCts, 0, 0), kFtOk);
  EXPECT_EQ(lib->SetTimeouts(h, 1000, 200), kFtOk);
  // Both flags give two calls, receive side first; the next line shows that one flag leaves the
  // other side alone.
  EXPECT_EQ(lib->Purge(h, kPurgeRx | kPurgeTx), kFtOk);
  EXPECT_EQ(lib->Purge(h, kPurgeTx), kFtOk);
  EXPECT_EQ(lib->Close(h), kFtOk);
  EXPECT_EQ(standIn.calls,
            (std::vector<std::string>{"findAll 0 0", "open 1", "reset", "bitmode 255 64",
                                      "latency 2", "readChunk 8192", "writeChunk 4096",
                                      Sprintf("flow %d", SIO_RTS_CTS_HS), "timeouts 1000 200",
                                      "purgeRx", "purgeTx", "purgeTx", "close"}));
  EXPECT_EQ(lib->ResetDevice(h), 1u) << "a closed handle is refused";
}

TEST_F(LibFtdiTest, FailuresAreStatuses) {
  FtHandle h = OpenSecond();
  // Each round replaces the failing prefix, so one call fails at a time. For readChunk and purgeRx
  // it is the first of two calls, whose failure must not be hidden by the second succeeding.
  for (const char* call : {"reset", "bitmode", "latency", "readChunk", "purgeRx", "write"}) {
    SCOPED_TRACE(call);
    standIn.failing = call;
    uint32_t n = 0;
    const uint8_t byte = 1;
    const FtStatus st = std::string(call) == "reset"       ? lib->ResetDevice(h)
                        : std::string(call) == "bitmode"   ? lib->SetBitMode(h, 0, 0)
                        : std::string(call) == "latency"   ? lib->SetLatencyTimer(h, 2)
                        : std::string(call) == "readChunk" ? lib->SetUSBParameters(h, 1, 1)
                        : std::string(call) == "purgeRx"   ? lib->Purge(h, kPurgeRx | kPurgeTx)
                                                           : lib->Write(h, &byte, 1, &n);
    EXPECT_NE(st, kFtOk);
  }
  standIn.failing = "open";
  // Any context made for a failed open must be freed as well, which TearDown's count checks.
  FtHandle other = nullptr;
  EXPECT_NE(lib->Open(0, &other), kFtOk);
  EXPECT_NE(lib->Open(5, &other), kFtOk);
  EXPECT_NE(lib->SetFlowControl(h, 0, 0, 0), kFtOk) << "only RTS/CTS is asked for";
}

// A read gathers libftdi1's partial answers up to the count, or returns what came within the
// read time-out.
TEST_F(LibFtdiTest, ReadWaitsForTheCountOrTheTimeout) {
  FtHandle h = OpenSecond();
  ASSERT_EQ(lib->SetTimeouts(h, 1000, 200), kFtOk);
  // The empty answer in the middle must not end the read. After 3 + 0 + 2 bytes one is missing, so
  // the last call asks for 1 and takes only the 6.
  standIn.reads = {{1, 2, 3}, {}, {4, 5}, {6, 7, 8, 9}};
  std::vector<uint8_t> buf(6);
  uint32_t got = 0;
  ASSERT_EQ(lib->Read(h, buf.data(), 6, &got), kFtOk);
  EXPECT_EQ(got, 6u);
  EXPECT_EQ(buf, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(standIn.calls[1], "read 6");
  EXPECT_EQ(standIn.calls.back(), "read 1") << "the last call asks only for the rest";

  // One byte comes and then nothing: a short read is still a success. Only a lower bound on the
  // time is checked, since a busy machine may take longer.
  ASSERT_EQ(lib->SetTimeouts(h, 20, 200), kFtOk);
  standIn.reads = {{1}};
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(lib->Read(h, buf.data(), 6, &got), kFtOk);
  EXPECT_EQ(got, 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(20));
  standIn.failing = "read";
  EXPECT_NE(lib->Read(h, buf.data(), 6, &got), kFtOk);
}

TEST_F(LibFtdiTest, WriteHandsOverTheBytes) {
  FtHandle h = OpenSecond();
  const std::vector<uint8_t> cmd{0x55, 0x55, 0x55, 0x55, 0x55, 1, 2, 0, 0, 8, 0};
  uint32_t written = 0;
  ASSERT_EQ(lib->Write(h, cmd.data(), 11, &written), kFtOk);
  EXPECT_EQ(written, 11u);
  EXPECT_EQ(standIn.written, cmd);
}

// The user area lies between the end of the string descriptors and the checksum word.
TEST_F(LibFtdiTest, UserAreaFollowsTheStrings) {
  FtHandle h = OpenSecond();
  standIn.eeprom.assign(128, 0);
  // Manufacturer at 0x20 (8 bytes), product at 0x28 (0x10 bytes), serial at 0x38 (0x10 bytes);
  // offsets with the high bit some chips set.
  const uint8_t table[] = {0xA0, 0x08, 0xA8, 0x10, 0xB8, 0x10};
  // Pairs of offset and length. Without its high bit 0xB8 is 0x38, and 0x38 + 0x10 puts the end of
  // the strings at 0x48.
  std::copy(std::begin(table), std::end(table), standIn.eeprom.begin() + 0x0E);
  // Each byte holds its own offset, so the first and last bytes read show where the copy began and
  // ended. The checksum word at 126 and 127 stays out.
  for (size_t i = 0x48; i < 126; ++i) standIn.eeprom[i] = static_cast<uint8_t>(i);
  uint32_t size = 0;
  ASSERT_EQ(lib->EEUASize(h, &size), kFtOk);
  EXPECT_EQ(size, 126u - 0x48);
  // Ten bytes more than the area, filled with 0xEE, to show that the read stops at its 54 bytes.
  std::vector<uint8_t> area(size + 10, 0xEE);
  uint32_t got = 0;
  ASSERT_EQ(lib->EEUARead(h, area.data(), static_cast<uint32_t>(area.size()), &got), kFtOk);
  EXPECT_EQ(got, size);
  EXPECT_EQ(area[0], 0x48);
  EXPECT_EQ(area[size - 1], 125);
  EXPECT_EQ(area[size], 0xEE);
  EXPECT_EQ(standIn.calls, (std::vector<std::string>{"readEeprom", "readEeprom"}));

  // Seven bytes end before the string table at 0x0E even begins.
  standIn.eeprom.assign(7, 0);  // no EEPROM to speak of
  EXPECT_NE(lib->EEUASize(h, &size), kFtOk);
  // A full-sized image again, so that the failure below comes from readEeprom and not from the
  // size.
  standIn.eeprom.assign(128, 0);
  standIn.failing = "readEeprom";
  EXPECT_NE(lib->EEUARead(h, area.data(), 4, &got), kFtOk);
}

}  // namespace
}  // namespace common::ftdi
