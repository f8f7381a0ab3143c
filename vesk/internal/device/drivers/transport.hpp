#pragma once
// The three ways a model driver reaches its radio: a plain pair of UDP sockets (command and
// stream, Okt and DIZ2023), a UDP session with the session sender, an event listener and stream
// listeners on sockets of their own (the Fw93 family and PirelDDC30), and the USB link through
// the FTDI layer (PirelZimi). Every opener either returns a whole link or closes what it had
// made before returning its error.
// Thread-safety: the openers run once per device set-up on the core's set-up path; the links
// they return have the thread rules of their parts.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "vesk/internal/device/communication/data_listener.hpp"
#include "vesk/internal/device/communication/data_sender.hpp"
#include "vesk/internal/device/communication/event_listener.hpp"
#include "vesk/internal/device/communication/session_sender.hpp"
#include "vesk/internal/flag/args.hpp"
#include "vesk/pkg/libftd/ftdi.hpp"
#include "vesk/pkg/udpCommands/udpClient/udp_client.hpp"

namespace vesk::device::drivers {

using DeviceInfo = flag::DeviceInfo;
using udpCommands::udpClient::UdpClient;

// The local ports of the plain link: its command socket binds local, its stream socket
// local + 1; they talk to device and device + 1.
struct Ports {
  int device = 0;
  int local = 0;
};

// The highest local port of the plain link, whose stream socket takes the next one.
inline constexpr int kMaxLocalPort = 65534;
// The stream sockets' receive buffer on the session link.
inline constexpr int kSessionReadBuffer = 1 << 20;

// "device port %q: %w" when Port is no number or outside 1..65534 (the stream socket needs the
// next port); "local port %q: %w" or "local port %d out of range 1..%d" for LocalPort, which
// defaults to the device port.
common::Result<Ports> udpPorts(const DeviceInfo& device);

struct PlainLink {
  std::shared_ptr<communication::CommandSender> sender;   // Connect opens its socket
  std::shared_ptr<communication::DataListener> listener;  // its socket already open
};

// The plain link: "command socket %v:%v: %w" or "stream socket %v:%v: %w" when an address does
// not resolve; a stream socket that does not open is only logged by the listener.
common::Result<PlainLink> OpenUDP(const DeviceInfo& device);

// The session link of one radio, owned by the driver that opened it.
struct SessionTransport {
  std::shared_ptr<communication::SessionSender> sender;
  std::shared_ptr<communication::EventListener> events;  // the radio's unsolicited frames
  std::shared_ptr<communication::DataListener> rx;       // the receive streams
  std::shared_ptr<communication::DataListener> tx;       // the transmit stream; none for PirelDDC30
  uint16_t rxPort = 0;  // local UDP ports of the stream sockets, for the start command
  uint16_t txPort = 0;

  // Closes the session sender, then the receive listener, then the transmit listener.
  void close();
};

// Makes and opens one socket of the session link, named "command", "rx stream" or "tx stream",
// aimed at address ("ip:port").
using SocketMaker = std::function<common::Result<std::unique_ptr<UdpClient>>(
    std::string_view name, const std::string& address)>;
// A socket on a port the system chooses with the 1 MiB receive buffer, opened at once.
common::Result<std::unique_ptr<UdpClient>> sessionSocket(std::string_view name,
                                                         const std::string& address);

// "device port %q: %w" (the port must be 1..65535), "%s socket %v: %w"; config.Events becomes
// the new event listener. withTx: the transmit-stream socket of the Fw93 models.
common::Result<SessionTransport> openUDPSession(const DeviceInfo& device,
                                                communication::SessionConfig config, bool withTx,
                                                const SocketMaker& makeSocket = sessionSocket);

// The first device whose serial equals serial ignoring letter case; -1 when none does (a failed
// serial read skips its index, a failed count finds no device).
int indexOfSerial(const std::string& serial);

// Opens and sets up the USB radio of device.Serial: "open ftdi: no device with serial %q",
// "open ftdi: open device %d", or "open ftdi: %s" naming the set-up step that failed, after
// which the device is closed again. A good device is closed by its driver at the end of the run.
common::Result<std::shared_ptr<libftd::FtdiDevice>> OpenFTDI(const DeviceInfo& device);

}  // namespace vesk::device::drivers
