/*
 * Asks a radio for its passport record over a short-lived socket and judges whether the firmware
 * in it is new enough. FirmwareVersion chains the steps: passportProbe sends the request and
 * waits, passportAnswer filters each datagram, and readFirmware takes the version from the payload
 * by product. CheckFirmware then compares it with the product's minimum, and DescribeOpenError
 * words a refusal that comes later, from the session itself.
 */
#include "vesk/internal/device/drivers/firmware.hpp"

#include <thread>

#include "common/context.hpp"
#include "common/format.hpp"
#include "vesk/internal/device/commands/fields/device_info.hpp"
#include "vesk/internal/device/communication/session_sender.hpp"
#include "vesk/internal/device/drivers/settings.hpp"
#include "vesk/pkg/logs/logger.hpp"
#include "vesk/pkg/udpCommands/field.hpp"
#include "vesk/pkg/udpCommands/header.hpp"
#include "vesk/pkg/udpCommands/udpClient/udp_client.hpp"

namespace vesk::device::drivers {

namespace {

constexpr size_t kHeader = udpCommands::DevicesHeader::kSize;

// The header of a frame that holds one.
std::optional<udpCommands::DevicesHeader> headerOf(std::span<const uint8_t> frame) {
  udpCommands::DevicesHeader h;
  if (frame.size() < kHeader || !h.SetBytes(frame.first(kHeader))) return std::nullopt;
  return h;
}

}  // namespace

bool isAnswerOk(std::span<const uint8_t> frame) {
  auto h = headerOf(frame);
  // The status is read as signed, so 0x80000000 and above count as negative, a refusal.
  return h && static_cast<int32_t>(h->Status()) >= 0;
}

std::optional<std::vector<uint8_t>> passportProbe(const flag::DeviceInfo& device, uint16_t product,
                                                  common::Duration wait) {
  using udpCommands::udpClient::UdpClient;
  auto made = UdpClient::NewUdpClient(0, common::Sprintf("%s:%s", device.ip, device.port), true, 0);
  if (!made) {
    logs::Warnf("passportProbe:%v", made.error());
    return std::nullopt;
  }
  std::unique_ptr<UdpClient> udp = std::move(*made);
  if (auto opened = udp->Open(); !opened) {
    logs::Warnf("passportProbe:%v", opened.error());
    return std::nullopt;
  }
  // The deadline starts before the request is written, so the time to send it counts against wait
  // too.
  auto [ctx, cancel] = common::WithTimeout(common::Context::Background(), wait);
  std::jthread receiver([&udp, c = ctx] { udp->Receive(c); });
  // On every way out: the deadline released, the loop woken and left, the socket closed.
  struct End {
    common::CancelFunc& cancel;
    UdpClient& udp;
    std::jthread& receiver;
    ~End() {
      cancel();
      (void)udp.Close();
      // end is declared last and so destroyed first: the receive task is joined while udp, which
      // it uses by reference, still exists.
      receiver.join();
    }
  } end{cancel, *udp, receiver};

  const Datagram request = SessionFrame(product, kPassportCmd, 0, udpCommands::EmptyField{});
  if (auto written = udp->Write(request); !written) {
    logs::Warnf("passportProbe:%v", written.error());
    return std::nullopt;
  }
  for (;;) {
    auto datagram = udp->ReceivedChan().Recv(ctx);
    if (!datagram) return std::nullopt;
    // A refusal or an answer to something else does not end the wait.
    if (auto payload = passportAnswer(*datagram)) return payload;
  }
}

std::optional<std::vector<uint8_t>> passportAnswer(std::span<const uint8_t> datagram) {
  // isAnswerOk must come first: it proves that a header is there, which makes the dereference of
  // headerOf valid. A datagram of a bare header passes and gives an empty payload, not none.
  if (!isAnswerOk(datagram) || headerOf(datagram)->CmdID() != kPassportCmd) return std::nullopt;
  return std::vector<uint8_t>(datagram.begin() + kHeader, datagram.end());
}

common::Result<uint16_t> readFirmware(uint16_t product, std::span<const uint8_t> payload) {
  if (product == kProductPirelDDC30) {
    commands::fields::DeviceInfoDDC30 info;
    // A record that does not decode is taken as a sign of older firmware, for instance when a
    // 32-byte record arrives in place of the 36-byte one.
    if (!info.SetBytes(payload)) {
      return common::Fail("firmware is older than PirelDDC 3.0, update the device firmware");
    }
    return info.Words16[2];
  }
  commands::fields::DeviceInfo info;
  if (auto read = info.SetBytes(payload); !read) {
    return common::Fail(common::Errorf("read passport: %w", read.error()));
  }
  return info.McuVersion;
}

common::Result<uint16_t> FirmwareVersion(const flag::DeviceInfo& device, uint16_t product,
                                         common::Duration wait) {
  auto payload = passportProbe(device, product, wait);
  if (!payload) return common::Fail(ErrNoAnswer);
  return readFirmware(product, *payload);
}

uint16_t minimumFirmware(uint16_t product) {
  switch (product) {
    case kProductZarnFw93:
    case kProductVek1Fw93:
    case kProductBrekFw93:
      return 97;
    case kProductPirelDDC30:
      return 22;
    default:
      // Zero means no minimum, since each unsigned version is at least zero.
      return 0;
  }
}

common::Status CheckFirmware(uint16_t product, uint16_t version) {
  const uint16_t minimum = minimumFirmware(product);
  // The minimum itself passes: for kProductZarnFw93, 97 is accepted and 96 refused.
  if (version >= minimum) return common::Ok();
  return common::Fail(
      common::Errorf("firmware %d is older than %d, update the device firmware", version, minimum));
}

common::Error DescribeOpenError(uint16_t version, const common::Error& err) {
  if (common::Is(err, communication::ErrUnsupported) ||
      common::Is(err, communication::ErrOldFirmware)) {
    // %w keeps the refusal in the chain, so callers can still test for it with common::Is.
    return common::Errorf("firmware %d is not supported, update the device firmware: %w", version,
                          err);
  }
  return err;
}

}  // namespace vesk::device::drivers
