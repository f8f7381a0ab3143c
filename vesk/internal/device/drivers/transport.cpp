/*
 * Opens the links the radio drivers talk through. A plain link takes two neighbouring ports, one
 * for commands and the next for the stream; a session link gets its sockets from a maker the
 * caller passes in, all aimed at one device port; a USB device is looked up by serial number and
 * set up step by step. Port texts are checked before a socket is made. A failed session or USB
 * open closes what it had opened and returns an error naming the part that failed.
 */
#include "vesk/internal/device/drivers/transport.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "common/format.hpp"
#include "common/text.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::device::drivers {

namespace {

using common::Errorf;
using common::Fail;

constexpr int kMaxPort = 65535;

// A decimal number with an optional sign, as the start arguments carry ports.
common::Result<int64_t> parseDecimal(const std::string& text) {
  std::string_view digits = text;
  // from_chars takes a minus sign but not a plus, so the plus is dropped by hand.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t v = 0;
  const char* end = digits.data() + digits.size();
  auto [at, ec] = std::from_chars(digits.data(), end, v);
  // The sign comparison refuses "+-5", which would otherwise read as -5 once the plus is gone, and
  // at != end refuses trailing text such as "80x". A number too long for 64 bits is still read to
  // its end, so it passes here and gets the range error below.
  if (digits.empty() || digits.starts_with('-') != text.starts_with('-') || at != end ||
      ec == std::errc::invalid_argument) {
    return Fail(common::Sprintf("parsing %q: invalid syntax", text));
  }
  if (ec == std::errc::result_out_of_range) {
    return Fail(common::Sprintf("parsing %q: value out of range", text));
  }
  return v;
}

// A device port: a number from 1 to max.
common::Result<int> devicePort(const std::string& text, int max) {
  auto v = parseDecimal(text);
  // The range failure replaces v, so both kinds of failure get the same wrapping below: "0" gives
  // device port "0": out of range 1..65535 when max is 65535.
  if (v && (*v < 1 || *v > max)) v = Fail(common::Sprintf("out of range 1..%d", max));
  if (!v) return Fail(Errorf("device port %q: %w", text, v.error()));
  return static_cast<int>(*v);
}

std::string hostPort(const std::string& ip, int port) { return common::Sprintf("%s:%d", ip, port); }

}  // namespace

common::Result<Ports> udpPorts(const DeviceInfo& device) {
  auto port = devicePort(device.port, kMaxLocalPort);
  if (!port) return Fail(port.error());
  // The local port defaults to the device port: device port 1024 with no local port gives 1024 for
  // both.
  Ports p{*port, *port};
  if (device.localPort.empty()) return p;
  auto local = parseDecimal(device.localPort);
  if (!local) return Fail(Errorf("local port %q: %w", device.localPort, local.error()));
  if (*local < 1 || *local > kMaxLocalPort) {
    return Fail(Errorf("local port %d out of range 1..%d", *local, kMaxLocalPort));
  }
  p.local = static_cast<int>(*local);
  return p;
}

common::Result<PlainLink> OpenUDP(const DeviceInfo& device) {
  auto ports = udpPorts(device);
  if (!ports) return Fail(ports.error());
  auto command =
      UdpClient::NewUdpClient(ports->local, hostPort(device.ip, ports->device), false, 0);
  if (!command) {
    return Fail(Errorf("command socket %v:%v: %w", device.ip, ports->device, command.error()));
  }
  // The stream runs one port above the commands at both ends: local 1024 and device 1024 make 1025
  // to 1025.
  auto stream =
      UdpClient::NewUdpClient(ports->local + 1, hostPort(device.ip, ports->device + 1), false, 0);
  if (!stream) {
    return Fail(Errorf("stream socket %v:%v: %w", device.ip, ports->device + 1, stream.error()));
  }
  PlainLink link;
  link.listener = std::make_shared<communication::DataListener>(std::move(*stream));
  link.listener->Bind();
  communication::CommandSenderConfig config;
  config.commandsSize = 2048;
  link.sender = std::make_shared<communication::CommandSender>(std::move(*command), config);
  return link;
}

// A part may be missing: a session opened without transmit has no tx, and openUDPSession calls
// this before tx is set when its socket fails.
void SessionTransport::close() {
  if (sender) sender->Close();
  if (rx) rx->Close();
  if (tx) tx->Close();
}

common::Result<std::unique_ptr<UdpClient>> sessionSocket(std::string_view,
                                                         const std::string& address) {
  // Local port 0 lets the system choose a free port. The socket is opened here because
  // openUDPSession reads LocalPort() from it without opening it.
  auto udp = UdpClient::NewUdpClient(0, address, true, kSessionReadBuffer);
  if (!udp) return Fail(udp.error());
  if (auto opened = (*udp)->Open(); !opened) return Fail(opened.error());
  return std::move(*udp);
}

common::Result<SessionTransport> openUDPSession(const DeviceInfo& device,
                                                communication::SessionConfig config, bool withTx,
                                                const SocketMaker& makeSocket) {
  auto port = devicePort(device.port, kMaxPort);
  if (!port) return Fail(port.error());
  const std::string address = hostPort(device.ip, *port);
  auto make = [&](std::string_view name) -> common::Result<std::unique_ptr<UdpClient>> {
    auto udp = makeSocket(name, address);
    if (!udp) return Fail(Errorf("%s socket %v: %w", name, address, udp.error()));
    return udp;
  };

  auto command = make("command");
  if (!command) return Fail(command.error());
  auto rx = make("rx stream");
  // No sender owns the command socket yet, so it is closed directly; a later failure goes through
  // t.close().
  if (!rx) {
    (void)(*command)->Close();
    return Fail(rx.error());
  }
  SessionTransport t;
  t.events = std::make_shared<communication::EventListener>();
  // The sender and the returned transport share one event listener, so it has to be in config
  // before config is moved away.
  config.Events = t.events;
  t.sender = communication::SessionSender::NewSessionSender(std::move(*command), std::move(config));
  // The port is read before the move below, which leaves rx without its socket.
  t.rxPort = static_cast<uint16_t>((*rx)->LocalPort());
  t.rx = std::make_shared<communication::DataListener>(std::move(*rx));
  if (withTx) {
    auto tx = make("tx stream");
    if (!tx) {
      t.close();
      return Fail(tx.error());
    }
    t.txPort = static_cast<uint16_t>((*tx)->LocalPort());
    t.tx = std::make_shared<communication::DataListener>(std::move(*tx));
  }
  return t;
}

int indexOfSerial(const std::string& serial) {
  const int count = libftd::DeviceCount();
  for (int i = 0; i < count; ++i) {
    auto [found, ok] = libftd::ReadSerial(static_cast<uint32_t>(i));
    // The first match wins and case is ignored; a device whose serial cannot be read is passed
    // over.
    if (ok && common::EqualFold(found, serial)) return i;
  }
  return -1;
}

common::Result<std::shared_ptr<libftd::FtdiDevice>> OpenFTDI(const DeviceInfo& device) {
  const int index = indexOfSerial(device.serial);
  if (index < 0) return Fail(Errorf("open ftdi: no device with serial %q", device.serial));
  auto [ftdi, opened] = libftd::Open(index);
  if (!opened) return Fail(Errorf("open ftdi: open device %d", index));
  struct Step {
    const char* name;
    std::function<bool()> run;
  };
  // The steps run from top to bottom and stop at the first that fails, whose name ends the error,
  // as in "open ftdi: set latency timer".
  const Step steps[] = {
      {"reset device", [&] { return ftdi->ResetDevice(); }},
      {"set bit mode 0x00", [&] { return ftdi->SetBitMode(0xFF, 0x00); }},
      {"set bit mode 0x40", [&] { return ftdi->SetBitMode(0xFF, 0x40); }},
      {"set latency timer", [&] { return ftdi->SetLatencyTimer(2); }},
      {"set usb parameters", [&] { return ftdi->SetUSBParameters(8192, 8192); }},
      {"disable rts/cts", [&] { return ftdi->DisableRtsCts(); }},
      {"set timeouts", [&] { return ftdi->SetTimeouts(1000, 200); }},
  };
  for (const Step& step : steps) {
    if (step.run()) continue;
    // A device left half set up would stay claimed for the rest of the process.
    if (!ftdi->Close()) logs::Warnf("OpenFTDI:close after %s failed", step.name);
    return Fail(Errorf("open ftdi: %s", step.name));
  }
  return ftdi;
}

}  // namespace vesk::device::drivers
