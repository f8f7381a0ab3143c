/*
 * Runs the transport openers against real loopback sockets, a simulated session radio and a fake
 * FTDI library. The helpers build the device and session settings and test whether a port can be
 * bound again, which is how the tests see that a closed or failed link let go of its sockets.
 * Error texts are compared whole, so a change of wording in an opener shows up here.
 */
#include "vesk/internal/device/drivers/transport.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "common/ftdi/fake/fake_device.hpp"
#include "tools/radiosim/session_radio.hpp"
#include "vesk/internal/device/drivers/settings.hpp"

namespace vesk::device::drivers {
namespace {

DeviceInfo Device(std::string port, std::string localPort = "", std::string serial = "QZR05") {
  DeviceInfo d;
  d.serial = std::move(serial);
  d.ip = "127.0.0.1";
  d.port = std::move(port);
  d.localPort = std::move(localPort);
  return d;
}

// True when nothing holds the UDP port any more.
bool PortFree(int port) {
  // The probe socket sets no reuse option, so the bind fails while another socket holds the port.
  // Binding to INADDR_ANY makes it clash with a holder on whichever local address that one uses.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The ids 30 and 29 differ from the 99 of the probe frames below, so session traffic cannot add to
// the count of probes.
communication::SessionConfig Config(uint16_t product) {
  communication::SessionConfig c;
  c.Product = product;
  c.PingID = 30;
  c.OpenCloseID = 29;
  return c;
}

TEST(Transport, PortsOfThePlainLink) {
  struct Case {
    const char* port;
    const char* local;
    int wantDevice, wantLocal;
    std::string error;
  };
  // An empty error marks a case that must succeed. In the first row the empty local port takes
  // over the device port, 50001.
  const Case cases[] = {
      {"50001", "", 50001, 50001, ""},
      {"50001", "65534", 50001, 65534, ""},
      {"65534", "1", 65534, 1, ""},
      {"50001", "65535", 0, 0, "local port 65535 out of range 1..65534"},
      {"50001", "0", 0, 0, "local port 0 out of range 1..65534"},
      {"50001", "-7", 0, 0, "local port -7 out of range 1..65534"},
      {"50001", "x", 0, 0, "local port \"x\": parsing \"x\": invalid syntax"},
      {"50001", "5x", 0, 0, "local port \"5x\": parsing \"5x\": invalid syntax"},
      {"x", "", 0, 0, "device port \"x\": parsing \"x\": invalid syntax"},
      {"", "", 0, 0, "device port \"\": parsing \"\": invalid syntax"},
      {"99999999999999999999", "", 0, 0,
       "device port \"99999999999999999999\": parsing \"99999999999999999999\": value out of "
       "range"},
      // A port the plain link cannot use: its stream socket talks to the next one.
      {"65535", "", 0, 0, "device port \"65535\": out of range 1..65534"},
      {"0", "", 0, 0, "device port \"0\": out of range 1..65534"},
      {"70000", "5000", 0, 0, "device port \"70000\": out of range 1..65534"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.port << " / " << c.local);
    auto ports = udpPorts(Device(c.port, c.local));
    if (c.error.empty()) {
      ASSERT_TRUE(ports) << ports.error().Message();
      EXPECT_EQ(ports->device, c.wantDevice);
      EXPECT_EQ(ports->local, c.wantLocal);
    } else {
      ASSERT_FALSE(ports);
      EXPECT_EQ(ports.error().Message(), c.error);
      // Only messages with a quoted port followed by a colon wrap a cause. "local port 65535 out
      // of range 1..65534" has no quotes, so its cause is not checked.
      if (c.error.find("\": ") != std::string::npos) {
        EXPECT_NE(ports.error().Cause(), nullptr) << "the cause stays wrapped";
      }
    }
  }
}

TEST(Transport, PlainLinkBindsTheLocalPortAndTheNext) {
  // A pair of free neighbouring ports, found by binding and letting go.
  int local = 0;
  // Tries 41000/41001, then 41002/41003 and so on, and stops at the first pair with both ports
  // free. If all 50 pairs are taken, local stays 0 and the assertion below reports it.
  for (int p = 41000; p < 41100 && local == 0; p += 2) {
    if (PortFree(p) && PortFree(p + 1)) local = p;
  }
  ASSERT_NE(local, 0);
  auto link = OpenUDP(Device("50001", std::to_string(local)));
  ASSERT_TRUE(link) << link.error().Message();
  EXPECT_EQ(link->listener->Udp().LocalPort(), local + 1) << "the stream socket is open";
  // The stream socket talks to the device port plus one, so 50001 becomes 50002.
  EXPECT_EQ(link->listener->Udp().ClientAddr(), "127.0.0.1:50002");
  ASSERT_TRUE(link->sender->Connect());
  link->sender->Close();
  link->listener->Close();
}

TEST(Transport, SessionLinkHasThreeSocketsAimedAtTheDevice) {
  tools::radiosim::SessionRadio radio({});
  ASSERT_TRUE(radio.Start());
  auto t = openUDPSession(Device(std::to_string(radio.Port())), Config(0xFF01), true);
  ASSERT_TRUE(t) << t.error().Message();
  ASSERT_TRUE(t->sender && t->rx && t->tx && t->events);
  EXPECT_EQ(t->sender->Events(), t->events) << "the configuration's event listener";
  const int command = t->sender->Udp().LocalPort();
  EXPECT_EQ(t->rxPort, t->rx->Udp().LocalPort());
  EXPECT_EQ(t->txPort, t->tx->Udp().LocalPort());
  // A set drops duplicates, so a size of 3 proves that no two sockets share a local port.
  EXPECT_EQ((std::set<int>{command, t->rxPort, t->txPort}).size(), 3u);
  EXPECT_NE(t->rxPort, 0);
  // Each socket reaches the radio.
  const Datagram probe = SessionFrame(0xFF01, 99, 0, udpCommands::EmptyField{});
  // Each socket sends one probe, which makes up the three frames with id 99 that the radio is
  // asked for below.
  for (UdpClient* udp : {&t->sender->Udp(), &t->rx->Udp(), &t->tx->Udp()}) {
    EXPECT_EQ(udp->ClientAddr(), "127.0.0.1:" + std::to_string(radio.Port()));
    ASSERT_TRUE(udp->Write(probe));
  }
  EXPECT_TRUE(radio.AwaitCount(99, 3));
  t->close();
  // The port numbers were read while the link was open. Each must be bindable again once close has
  // returned.
  for (int port : {command, int(t->rxPort), int(t->txPort)}) EXPECT_TRUE(PortFree(port)) << port;

  auto receiver = openUDPSession(Device(std::to_string(radio.Port())), Config(0xFF12), false);
  ASSERT_TRUE(receiver);
  EXPECT_EQ(receiver->tx, nullptr);
  EXPECT_EQ(receiver->txPort, 0);
  // close has to cope with a link that has no transmit listener.
  receiver->close();

  // 65536 is the first port too high here. The session link accepts 65535, which the plain link
  // refuses because it needs the next port as well.
  auto badPort = openUDPSession(Device("65536"), Config(0xFF01), true);
  ASSERT_FALSE(badPort);
  EXPECT_EQ(badPort.error().Message(), "device port \"65536\": out of range 1..65535");
}

TEST(Transport, AFailedSocketLeavesNoSocketOpen) {
  for (const char* failAt : {"command", "rx stream", "tx stream"}) {
    SCOPED_TRACE(failAt);
    std::vector<int> made;
    SocketMaker maker =
        [&](std::string_view name,
            const std::string& address) -> common::Result<std::unique_ptr<UdpClient>> {
      // Only the named socket fails. The others are real, so a leaked one would keep its port
      // bound.
      if (name == failAt) return common::Fail("no buffers");
      auto udp = sessionSocket(name, address);
      if (udp) made.push_back((*udp)->LocalPort());
      return udp;
    };
    auto t = openUDPSession(Device("50001"), Config(0xFF01), true, maker);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Message(), std::string(failAt) + " socket 127.0.0.1:50001: no buffers");
    // The counts pin the opening order of command, rx stream, tx stream: a failure at "rx stream"
    // leaves one socket made before it, a failure at "tx stream" leaves two.
    EXPECT_EQ(made.size(), std::string(failAt) == "command"     ? 0u
                           : std::string(failAt) == "rx stream" ? 1u
                                                                : 2u);
    for (int port : made) EXPECT_TRUE(PortFree(port)) << port;
  }
}

TEST(Transport, UsbLinkFindsTheSerialIgnoringCaseAndSetsTheDeviceUp) {
  common::ftdi::fake::ScopedFake fake;
  // Added first, this device takes index 0 and the wanted one index 1, hence the "Open 1" expected
  // below.
  auto other = fake.Lib().Add("PZ99");
  auto device = fake.Lib().Add("QZR02AB7");
  auto opened = OpenFTDI(Device("0", "", "qzr02ab7"));
  ASSERT_TRUE(opened) << opened.error().Message();
  // The whole call list is compared, so order and arguments both count. It ends without a Close
  // because a good device stays open for its driver.
  EXPECT_EQ(device->Calls(), (std::vector<std::string>{
                                 "Open 1", "ResetDevice", "SetBitMode 255 0", "SetBitMode 255 64",
                                 "SetLatencyTimer 2", "SetUSBParameters 8192 8192",
                                 "SetFlowControl 256 0 0", "SetTimeouts 1000 200"}));
  EXPECT_TRUE(other->Calls().empty());
  EXPECT_EQ(indexOfSerial("PZ99"), 0);
  EXPECT_EQ(indexOfSerial("QZR02AB"), -1) << "a prefix is no match";

  auto missing = OpenFTDI(Device("0", "", "QZR02000"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open ftdi: no device with serial \"QZR02000\"");

  fake.Lib().FailListing(true);
  EXPECT_EQ(indexOfSerial("QZR02AB7"), -1) << "a failing listing finds nothing";
}

TEST(Transport, UsbSetUpStopsAtTheFailedStepAndClosesTheDevice) {
  common::ftdi::fake::ScopedFake fake;
  auto device = fake.Lib().Add("QZR02AB7");
  // The failing call is still recorded, so the list below ends with it and the Close. The USB
  // parameters, flow control and timeouts are never reached.
  device->FailCall("SetLatencyTimer");
  auto opened = OpenFTDI(Device("0", "", "QZR02AB7"));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Message(), "open ftdi: set latency timer");
  EXPECT_EQ(device->Calls(),
            (std::vector<std::string>{"Open 0", "ResetDevice", "SetBitMode 255 0",
                                      "SetBitMode 255 64", "SetLatencyTimer 2", "Close"}));

  // The second device has index 1, and the error names that index, not the serial.
  auto refused = fake.Lib().Add("QZR02AB8");
  refused->FailCall("Open");
  auto notOpened = OpenFTDI(Device("0", "", "QZR02AB8"));
  ASSERT_FALSE(notOpened);
  EXPECT_EQ(notOpened.error().Message(), "open ftdi: open device 1");
}

}  // namespace
}  // namespace vesk::device::drivers
