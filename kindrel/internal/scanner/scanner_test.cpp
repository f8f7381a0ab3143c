/*
 * Tests discovery end to end: decoding replies, the table of families, the choice of broadcast
 * targets, and whole scans against a simulated radio or a simulated FTDI library. The table tests
 * call the decoder and the target functions directly and open no socket. The tests on the Network
 * fixture send real datagrams, so they depend on the loopback-only namespace and are skipped when
 * it cannot be entered. Those that must reach the simulated radio pass in their own broadcast
 * source, because the normal one leaves loopback addresses out.
 */
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "common/ftdi/fake/fake_device.hpp"
#include "kindrel/internal/scanner/ftdi.hpp"
#include "kindrel/internal/scanner/udp.hpp"
#include "kindrel/internal/utils/bytes.hpp"
#include "kindrel/logs/capture.hpp"
#include "kindrel/process_testing.hpp"
#include "tools/radiosim/discovery_role.hpp"

namespace kindrel::scanner {
namespace {

using namespace std::chrono_literals;
using models::LockableDevice;

// The discovery tests broadcast: they run in a network namespace of their own with only the
// loopback interface up, so nothing leaves this computer and port 50001 is free.
class PrivateNetwork : public ::testing::Environment {
 public:
  // The result is dropped so that tests without network needs still run; the Network fixture asks
  // again and skips its tests on failure.
  void SetUp() override { (void)::kindrel::testing::EnterLoopbackNamespace(); }
};
// The initializer runs before main, so the environment is registered before the first test starts.
// GoogleTest owns the object and deletes it.
const auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

// Packs a reply with the simulator's own code, so a test names only the fields it is about;
// address and port have defaults because most decode cases check the serial alone.
std::vector<uint8_t> reply(uint16_t cmd, uint32_t serial, std::array<uint8_t, 2> date,
                           std::array<uint8_t, 4> ip = {10, 1, 2, 3}, uint16_t port = 50002) {
  tools::radiosim::DiscoveryReply r;
  r.cmd = cmd;
  r.serial = serial;
  r.date = date;
  r.address = ip;
  r.port = port;
  return tools::radiosim::PackDiscoveryReply(r);
}

TEST(Discovery, ReplyDecodeTable) {
  const auto families = Families();
  // The cases below index this table up to 6, so a shorter table must stop the test here.
  ASSERT_EQ(families.size(), 7u);
  struct Case {
    const char* name;
    size_t family;  // index in the table
    std::vector<uint8_t> datagram;
    std::string serial;  // empty: rejected
  };
  auto withExtra = reply(0x1A01, 42, {0x12, 0x34});
  withExtra.insert(withExtra.end(), {1, 2, 3});
  auto foreign = reply(0x1A01, 7, {0, 1});
  foreign[0] = 0x99;  // another product
  foreign[1] = 0x77;
  // Most serial texts are a family prefix, the two date bytes as four hex digits, and the serial
  // in decimal padded to five digits: date 12 34 and serial 42 give "QZR05" "1234" "00042". The
  // padding is a minimum, so 2^32 - 1 prints all its ten digits. Family 4 first cuts the serial to
  // 16 bits, 0x0001ABCD to 0xABCD, which is 43981. Family 7 prints only the serial, padded to
  // seven digits.
  const Case cases[] = {
      {"shorter than 24 bytes", 0, std::vector<uint8_t>(23, 0), ""},
      {"wrong command", 0, reply(0x1A00, 42, {0x12, 0x34}), ""},
      {"family 6: date then serial", 5, reply(0x1A01, 42, {0x12, 0x34}), "QZR05123400042"},
      {"family 6 refuses date 0", 5, reply(0x1A01, 42, {0, 0}), ""},
      {"family 7: date 0", 6, reply(0x1A01, 1234, {0, 0}), "0001234"},
      {"family 7 refuses a date", 6, reply(0x1A01, 1234, {0, 1}), ""},
      {"family 4 keeps the low 16 bits", 3, reply(0x1A01, 0x0001ABCD, {0, 2}), "QZR11000243981"},
      {"family 1 prints lower-case hex", 0, reply(0x1A01, 99999, {0xAB, 0xCD}), "QZR10abcd99999"},
      {"family 2", 1, reply(0x1A01, 5, {0, 0}), "QZR03000000005"},
      {"family 3", 2, reply(0x1A01, 5, {0, 0}), "QZR01000000005"},
      {"family 5", 4, reply(0x1A01, 123456, {1, 0}), "QZR060100123456"},
      {"extra bytes ignored", 0, withExtra, "QZR10123400042"},
      {"a foreign product is accepted", 0, foreign, "QZR10000100007"},
      {"family 6: serial 2^31 - 1", 5, reply(0x1A01, 0x7FFFFFFF, {0, 1}), "QZR0500012147483647"},
      {"family 6: serial 2^31 is unsigned", 5, reply(0x1A01, 0x80000000, {0, 1}),
       "QZR0500012147483648"},
      {"family 1: serial 2^32 - 1", 0, reply(0x1A01, 0xFFFFFFFF, {0, 1}), "QZR1000014294967295"},
      {"family 7: serial 2^32 - 1", 6, reply(0x1A01, 0xFFFFFFFF, {0, 0}), "0004294967295"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Udp family(families[c.family]);
    auto d = family.handleMessage(c.datagram);
    if (c.serial.empty()) {
      ASSERT_FALSE(d);
      // A refused datagram must carry this very error, since the fuzz entry aborts on any other.
      EXPECT_TRUE(common::Is(d.error(), ErrNoDevice));
      continue;
    }
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(d->Serial, c.serial);
    EXPECT_FALSE(d->IsBusy);
  }
  // The address in wire order, the port in decimal; the datagram's source is not used.
  auto d = Udp(families[0]).handleMessage(reply(0x1A01, 1, {0, 0}, {192, 168, 1, 20}, 50002));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Ip, "192.168.1.20");
  EXPECT_EQ(d->Port, "50002");
}

TEST(Discovery, FamilyTableRequests) {
  const uint16_t crcs[] = {0xE6DC, 0xE6FB, 0xE6EC, 0xE6BC, 0xE6CC, 0xE6FD, 0xE6FD};
  // An empty search port means the family sends to its own port only. Rows 0, 4 and 5 have one,
  // and these are the families the simulated radio test loops over.
  const char* ports[] = {"50001", "", "", "", "50001", "50001", ""};
  auto families = Families();
  for (size_t i = 0; i < families.size(); ++i) {
    Udp u(families[i]);
    EXPECT_EQ(u.Config().Discover.Crc, crcs[i]) << i;
    EXPECT_EQ(u.Config().Discover.Cmd, 0x1A00);
    EXPECT_EQ(u.Config().SearchPort, ports[i]);
  }
  auto all = KaDevicesScanner();
  // The seven UDP families plus the FTDI scanner, which comes last.
  ASSERT_EQ(all.size(), 8u);
  EXPECT_NE(dynamic_cast<Ftdi*>(all.back().get()), nullptr);
}

TEST(Discovery, TargetsOfMadeUpInterfaces) {
  logs::Capture capture(logs::Level::DEBUG);
  // Only eth0 and mapped give an address. The others fall out one reason at a time: no broadcast
  // flag, not up, a 127 address, no prefix length, a failed address list. The fe80 address of eth0
  // is skipped without a log entry. For mapped, /112 less the 96 mapped bits is /16, hence
  // 10.20.255.255.
  std::vector<Interface> interfaces = {
      {"eth0", true, true, std::vector<std::string>{"192.168.1.20/24", "fe80::1/64"}},
      {"lo", true, false, std::vector<std::string>{"127.0.0.1/8"}},
      {"down0", false, true, std::vector<std::string>{"10.0.0.1/8"}},
      {"ptp0", true, false, std::vector<std::string>{"172.16.0.1/16"}},
      {"lo2", true, true, std::vector<std::string>{"127.0.0.2/8"}},
      {"bad", true, true, std::vector<std::string>{"10.9.8.7"}},
      {"gone", true, true, common::Fail("no such device")},
      {"mapped", true, true, std::vector<std::string>{"::ffff:10.20.30.40/112"}},
  };
  auto addresses = BroadcastOf(interfaces);
  ASSERT_EQ(addresses.size(), 2u);
  EXPECT_EQ(Targets(addresses, "53000", "50001"),
            (std::vector<std::string>{"192.168.1.255:53000", "192.168.1.255:50001",
                                      "10.20.255.255:53000", "10.20.255.255:50001"}));
  // Equal own and search ports must give one target, or the same request would go out twice.
  EXPECT_EQ(Targets({addresses[0]}, "50001", "50001"),
            std::vector<std::string>{"192.168.1.255:50001"});
  EXPECT_EQ(Targets({addresses[0]}, "53000", ""), std::vector<std::string>{"192.168.1.255:53000"});
  EXPECT_EQ(capture.Count("broadcast: parse CIDR 10.9.8.7: "), 1u);
  EXPECT_EQ(capture.Count("broadcast(gone): no such device"), 1u);
  EXPECT_TRUE(BroadcastOf(common::Fail("listing refused")).empty());
  EXPECT_EQ(capture.Count("broadcast: listing refused"), 1u);
}

class Network : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!::kindrel::testing::EnterLoopbackNamespace())
      GTEST_SKIP() << "no network namespace of our own";
  }
  // BroadcastOf drops 127 addresses, so in this namespace the normal source is empty; this one
  // supplies the loopback broadcast address by hand.
  static BroadcastSource loopbackBroadcast() {
    return [] { return std::vector<Ipv4>{{127, 255, 255, 255}}; };
  }
};

TEST_F(Network, WithOnlyLoopbackNothingIsSentAndTheScanEndsEmpty) {
  EXPECT_TRUE(broadcast().empty());
  Udp family(Families()[0]);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(family.Scan(common::Context()).empty());
  // Having no target is no error and no shortcut: the scan still waits out the silence, and the
  // sender it opened stays open for the next one.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, kSilence);
  EXPECT_TRUE(family.Sender().IsOpened());
}

TEST_F(Network, TheSenderFindsTheSimulatedRadioOnTheSearchPort) {
  tools::radiosim::DiscoveryScript script;
  // Neither datagram may become a device: the first is below 24 bytes, and in the second any
  // 16-bit field reads 0x5555, which is not the reply command 0x1A01.
  script.raw = {std::vector<uint8_t>(10, 0xEE), std::vector<uint8_t>(30, 0x55)};
  tools::radiosim::DiscoveryReply zarn;
  zarn.serial = 42;
  zarn.date = {0x12, 0x34};
  zarn.address = {192, 168, 1, 77};
  zarn.port = 50002;
  auto again = zarn;
  again.address = {192, 168, 1, 78};  // the same serial later: the first address stays
  tools::radiosim::DiscoveryReply other = zarn;
  other.serial = 43;
  other.extra = {9, 9, 9};
  script.replies = {zarn, again, other};
  tools::radiosim::DiscoveryResponder radio(script);
  ASSERT_TRUE(radio.Start());

  struct Case {
    size_t family;
    std::string prefix;
  };
  for (const Case& c : {Case{0, "QZR10"}, Case{4, "QZR06"}, Case{5, "QZR05"}}) {
    SCOPED_TRACE(c.prefix);
    Udp family(Families()[c.family], loopbackBroadcast());
    auto found = family.Scan(common::Context());
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], (LockableDevice{c.prefix + "123400042", "192.168.1.77", "50002"}));
    EXPECT_EQ(found[1].Serial, c.prefix + "123400043");
  }
  // A family without a search port is found only through its own port; a copy given one finds
  // the radio through it.
  Udp silent(Families()[1], loopbackBroadcast());
  EXPECT_TRUE(silent.Scan(common::Context()).empty());
  UdpConfig withPort = Families()[1];
  withPort.SearchPort = "50001";
  Udp found(withPort, loopbackBroadcast());
  EXPECT_EQ(found.Scan(common::Context()).size(), 2u);
  // Three scans in the loop and the one with the added port reach the radio; the scan of the
  // silent family does not, which makes four.
  EXPECT_EQ(radio.Requests(), 4u);
}

TEST_F(Network, ANeverPausingStreamEndsAtTheLimit) {
  tools::radiosim::DiscoveryScript script;
  // With replies that do not pause, the silence cannot end the scan, so only the overall limit
  // can. The five seconds above it leave room for a slow machine.
  script.endless = true;
  tools::radiosim::DiscoveryResponder radio(script);
  ASSERT_TRUE(radio.Start());
  Udp family(Families()[0], loopbackBroadcast());
  auto begin = std::chrono::steady_clock::now();
  auto found = family.Scan(common::Context());
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, kScanLimit);
  EXPECT_LT(took, kScanLimit + 5s);
  ASSERT_EQ(found.size(), 1u);  // one serial, however often it came
}

TEST(Ftdi, ScanOfTheSimulatedLibrary) {
  common::ftdi::fake::ScopedFake fake;
  fake.Lib().Add("ZIMI001", {}, "pirelzimi");
  fake.Lib().Add("FT0001", {}, "FT232R USB UART");
  // The description matches whatever its case, but the failing serial call drops this device
  // alone; ZIMI001 and ZIMI003 are still found. FT0001 is left out by its description.
  fake.Lib().Add("ZIMI002", {}, "PirelZIMI")->FailCall("ListSerial");
  fake.Lib().Add("ZIMI003", {}, "PIRELZIMI");
  Ftdi ftdi;
  auto found = ftdi.Scan(common::Context());
  EXPECT_EQ(found, (std::vector<LockableDevice>{{"ZIMI001", "", ""}, {"ZIMI003", "", ""}}));
  fake.Lib().FailListing(true);
  // A failed listing gives an empty result, not an error, even on a scanner that has just found
  // devices.
  EXPECT_TRUE(ftdi.Scan(common::Context()).empty());
}

}  // namespace
}  // namespace kindrel::scanner
