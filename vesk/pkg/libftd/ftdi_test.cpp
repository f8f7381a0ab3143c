/*
 * Runs the wrapper against a fake D2XX library, without USB hardware. In most tests a ScopedFake
 * comes first, because listing and opening take whatever library is current; then devices are
 * added, opened and used, and the calls the fake recorded are compared with the expected ones.
 * Failures are provoked through the fake, by call name or by unplugging the device. The last test
 * installs a library of its own and has to put the previous one back.
 */
#include "vesk/pkg/libftd/ftdi.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "common/ftdi/fake/fake_device.hpp"

namespace vesk::libftd {
namespace {

using common::ftdi::fake::FakeDevice;
using common::ftdi::fake::ScopedFake;

// Needs a ScopedFake with at least one device. It uses EXPECT because ASSERT only works in
// functions returning void, so after a failed open it returns null.
std::shared_ptr<FtdiDevice> OpenFirst() {
  auto [dev, ok] = Open(0);
  EXPECT_TRUE(ok);
  return dev;
}

TEST(Ftdi, ListsDevicesBySerialWithTheLibraryFlags) {
  ScopedFake fake;
  fake.Lib().Add("QZR02A1");
  // 64 characters equal kSerialSize, so the serial must end at the buffer's end and come back
  // whole.
  fake.Lib().Add(std::string(64, 'S'));  // fills the buffer: no NUL
  EXPECT_EQ(DeviceCount(), 2);
  EXPECT_EQ(ReadSerial(0), (std::pair<std::string, bool>{"QZR02A1", true}));
  EXPECT_EQ(ReadSerial(1), (std::pair<std::string, bool>{std::string(64, 'S'), true}));
  EXPECT_EQ(ReadSerial(2), (std::pair<std::string, bool>{"", false}));
  // One count request, then one by-index request for each ReadSerial, including the one for index
  // 2 that found no device.
  EXPECT_EQ(fake.Lib().Listings(),
            (std::vector<std::string>{"ListDevices 0x80000001", "ListDevices 0x40000001",
                                      "ListDevices 0x40000001", "ListDevices 0x40000001"}));
  fake.Lib().FailListing(true);
  EXPECT_EQ(DeviceCount(), -1);
  EXPECT_FALSE(ReadSerial(0).second);
  auto [none, ok] = Open(5);
  EXPECT_FALSE(ok);
  EXPECT_EQ(none, nullptr);
}

TEST(Ftdi, ConfigurationCallsPassTheirArgumentsAndReportFailureAsFalse) {
  ScopedFake fake;
  auto d = fake.Lib().Add("A");
  auto dev = OpenFirst();
  ASSERT_NE(dev, nullptr);
  EXPECT_TRUE(dev->ResetDevice());
  EXPECT_TRUE(dev->SetBitMode(0xFF, 0x00));
  EXPECT_TRUE(dev->SetBitMode(0xFF, 0x40));
  EXPECT_TRUE(dev->SetLatencyTimer(2));
  EXPECT_TRUE(dev->SetUSBParameters(8192, 8192));
  EXPECT_TRUE(dev->DisableRtsCts());
  EXPECT_TRUE(dev->SetTimeouts(1000, 200));
  EXPECT_TRUE(dev->Purge(true, true));
  EXPECT_TRUE(dev->Purge(true, false));
  EXPECT_TRUE(dev->Purge(false, true));
  // The recorded words are decimal: 64 is the mode 0x40, and 256 is the RTS/CTS word 0x0100. Purge
  // takes 1 for receive and 2 for transmit, so both together give 3.
  EXPECT_EQ(d->Calls(),
            (std::vector<std::string>{"Open 0", "ResetDevice", "SetBitMode 255 0",
                                      "SetBitMode 255 64", "SetLatencyTimer 2",
                                      "SetUSBParameters 8192 8192", "SetFlowControl 256 0 0",
                                      "SetTimeouts 1000 200", "Purge 3", "Purge 1", "Purge 2"}));
  // Only the named call fails, which the successful ResetDevice after it shows; after Unplug the
  // configuration calls, reads and writes fail alike.
  d->FailCall("SetBitMode");
  EXPECT_FALSE(dev->SetBitMode(0xFF, 0x40));
  EXPECT_TRUE(dev->ResetDevice());
  d->Unplug();
  EXPECT_FALSE(dev->ResetDevice());
  EXPECT_FALSE(dev->SetTimeouts(1, 1));
  EXPECT_FALSE(dev->Read(10).second);
  EXPECT_EQ(dev->Write(std::vector<uint8_t>(11, 1)), (std::pair<uint32_t, bool>{0, false}));
}

TEST(Ftdi, ReadTakesWhatArrivedWithinTheTimeoutAndRefusesBadCounts) {
  ScopedFake fake;
  auto d = fake.Lib().Add("A");
  auto dev = OpenFirst();
  // A read time-out of 1 ms keeps the rows that ask for more than has arrived from slowing the
  // test.
  ASSERT_TRUE(dev->SetTimeouts(1, 200));
  std::vector<uint8_t> bytes(300);
  // The values wrap after 255, so the 300 bytes end with 43.
  std::iota(bytes.begin(), bytes.end(), uint8_t{0});
  d->Push(bytes);

  struct Case {
    const char* name;
    int n;
    size_t want;
    bool ok;
  };
  // The rows share one stream and depend on their order: of the 300 bytes the first row takes 100,
  // the third asks for 1000 and gets the remaining 200, and the fourth finds none. An empty result
  // is still a success.
  const Case cases[] = {
      {"all asked for", 100, 100, true},
      {"zero", 0, 0, true},
      {"less arrived than asked", 1000, 200, true},
      {"nothing arrived", 10, 0, true},
      {"negative", -1, 0, false},
      {"one above the buffer", kBufferSize + 1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [got, ok] = dev->Read(c.n);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(got.size(), c.want);
  }
  EXPECT_EQ(d->ReadSizes(), (std::vector<uint32_t>{100, 0, 1000, 10}));  // refusals never call
  d->Push(bytes);
  // The largest permitted request, exactly kBufferSize, is accepted and returns just the 300 bytes
  // waiting.
  auto [all, ok] = dev->Read(kBufferSize);
  ASSERT_TRUE(ok);
  EXPECT_EQ(all, bytes);
  d->FailReads(1);
  EXPECT_EQ(dev->Read(1).second, false);
}

TEST(Ftdi, WriteIsLimitedTo512BytesWithALineOnStandardOutput) {
  ScopedFake fake;
  auto d = fake.Lib().Add("A");
  auto dev = OpenFirst();
  const std::vector<uint8_t> max(512, 7);
  // Capture starts before both the accepted and the refused write, so the comparison also proves
  // that the 512-byte write prints nothing.
  testing::internal::CaptureStdout();
  EXPECT_EQ(dev->Write(max), (std::pair<uint32_t, bool>{512, true}));
  EXPECT_EQ(dev->Write(std::vector<uint8_t>(513, 7)), (std::pair<uint32_t, bool>{0, false}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "error write length, max len: 512, give: 513\n");
  EXPECT_EQ(dev->Write({}), (std::pair<uint32_t, bool>{0, false}));
  // Only the 512-byte block reached the library; the 513-byte and the empty write were refused
  // before any call.
  EXPECT_EQ(d->Writes(), (std::vector<std::vector<uint8_t>>{max}));
  d->FailCall("Write");
  EXPECT_EQ(dev->Write(std::vector<uint8_t>(11, 1)), (std::pair<uint32_t, bool>{0, false}));
}

TEST(Ftdi, ReadsAndWritesTheEepromUserArea) {
  ScopedFake fake;
  const std::vector<uint8_t> area = {1, 2, 3, 4, 5, 6};
  auto d = fake.Lib().Add("A", area);
  auto dev = OpenFirst();
  EXPECT_EQ(dev->EEUASize(), (std::pair<uint32_t, bool>{6, true}));
  std::vector<uint8_t> buf(6);
  EXPECT_EQ(dev->EEUARead(buf), (std::pair<uint32_t, bool>{6, true}));
  EXPECT_EQ(buf, area);
  std::vector<uint8_t> big(10, 0xEE);
  EXPECT_EQ(dev->EEUARead(big), (std::pair<uint32_t, bool>{6, true}));
  // The area has 6 bytes, so a 10-byte buffer is filled only at the front, and its byte 6 keeps
  // the marker 0xEE.
  EXPECT_EQ(big[6], 0xEE);
  EXPECT_FALSE(dev->EEUARead({}).second);
  EXPECT_TRUE(dev->EEUAWrite(std::vector<uint8_t>{9, 9}));
  // A write shorter than the area replaces its first bytes and leaves the rest.
  EXPECT_EQ(d->UserArea(), (std::vector<uint8_t>{9, 9, 3, 4, 5, 6}));
  EXPECT_TRUE(dev->Close());
  d->FailCall("EEUASize");
  EXPECT_FALSE(dev->EEUASize().second);
}

// The fake goes out of scope before the device is used. The call must still arrive at the old
// FakeDevice, because the device holds its own shared pointer to the library and does not ask
// Current() again.
TEST(Ftdi, ADeviceKeepsTheLibraryItWasOpenedWith) {
  std::shared_ptr<FtdiDevice> dev;
  std::shared_ptr<FakeDevice> d;
  {
    ScopedFake fake;
    d = fake.Lib().Add("A");
    dev = OpenFirst();
  }
  EXPECT_TRUE(dev->ResetDevice());
  EXPECT_EQ(d->Calls().back(), "ResetDevice");
}

TEST(Ftdi, WithoutTheLibraryNoDeviceIsFoundAndNothingOpens) {
  // The hook swallows what loading logs about the absent file, and is removed right after.
  common::ftdi::SetLogHook([](std::string_view) {});
  auto previous = common::ftdi::Install(common::ftdi::Load("libftd2xx-absent.so"));
  common::ftdi::SetLogHook(nullptr);
  // An absent library counts as no devices, 0, and not as a failed listing, -1.
  EXPECT_EQ(DeviceCount(), 0);
  EXPECT_FALSE(ReadSerial(0).second);
  auto [dev, ok] = Open(0);
  EXPECT_FALSE(ok);
  EXPECT_EQ(dev, nullptr);
  // Puts the earlier library back for later tests in this process. The checks above are EXPECTs,
  // so a failing one does not skip this line.
  common::ftdi::Install(previous);
}

}  // namespace
}  // namespace vesk::libftd
