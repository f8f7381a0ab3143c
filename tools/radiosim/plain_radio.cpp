/*
 * Brings up a Radio on two neighbouring UDP ports, builds the calibration and device records it
 * answers with, and decodes what a host sent it. StartPlainRadio comes first; ScriptPlainModel
 * then loads the records into that radio, which plays them when the matching command arrives. The
 * request readers keep no state of their own.
 */
#include "tools/radiosim/plain_radio.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>

namespace tools::radiosim {

namespace {

// A port the system hands out now; the pair may still be taken before the radio binds it.
int FreePort(const std::string& host) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // sin_port is still 0, so bind picks a free port and getsockname tells which; any failure leaves
  // 0 as the result.
  int port = 0;
  socklen_t len = sizeof a;
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) == 1 &&
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// Low word first: 1.5 is 0x3FF8000000000000, so 0 is put before 0x3FF80000.
void PutF64(Bytes& b, double v) {
  const auto bits = std::bit_cast<uint64_t>(v);
  Put32(b, static_cast<uint32_t>(bits));
  Put32(b, static_cast<uint32_t>(bits >> 32));
}

}  // namespace

std::unique_ptr<Radio> StartPlainRadio(RadioConfig config) {
  // FreePort has already let go of its port and never tried the one above, so Start can fail on
  // either; another port is then tried. A host that cannot be bound uses up all 50 tries.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int port = FreePort(config.host);
    // 65535 has no port above it for the stream socket.
    if (port == 0 || port >= 65535) continue;
    config.commandPort = port;
    config.streamPort = port + 1;
    auto radio = std::make_unique<Radio>(config);
    if (radio->Start()) return radio;
  }
  return nullptr;
}

std::vector<PlainRequest> PlainRequests(const Radio& radio) {
  return PlainRequests(radio.Requests());
}

bool AwaitPlainRequests(const Radio& radio,
                        const std::function<bool(const std::vector<PlainRequest>&)>& done,
                        std::chrono::milliseconds limit) {
  // done runs under the radio's lock, on the whole list decoded afresh at each wake, so it must
  // not call back into the radio.
  return radio.AwaitRequests(
      [&](const std::vector<Bytes>& requests) { return done(PlainRequests(requests)); }, limit);
}

std::vector<PlainRequest> PlainRequests(const std::vector<Bytes>& requests) {
  std::vector<PlainRequest> out;
  for (const Bytes& d : requests) {
    PlainRequest r;
    auto f = DecodeFrame(d, &r.crcValid);
    if (!f) continue;
    r.frame = std::move(*f);
    r.crcZero = Get32(d, 14) == 0;
    out.push_back(std::move(r));
  }
  return out;
}

Bytes OktCalibrationPage(double preamp0, double preamp1) {
  Bytes b;
  Put32(b, 0xC0FFEE);  // the driver does not check it
  PutF64(b, preamp0);
  PutF64(b, preamp1);
  // 4 + 8 + 8 = 20 bytes are written by now; zeros fill the rest.
  b.resize(320, 0);
  return b;
}

Bytes OktDeviceInfoPayload(const std::array<uint16_t, 11>& values) {
  Bytes b;
  for (size_t i = 0; i < 8; ++i) Put16(b, values[i]);
  // Only the low byte of values 8 and 9 is kept: 16 + 1 + 1 + 2 = 20 bytes.
  b.push_back(static_cast<uint8_t>(values[8]));
  b.push_back(static_cast<uint8_t>(values[9]));
  Put16(b, values[10]);
  return b;
}

Bytes PreampPage(const std::array<double, 12>& preamp) {
  Bytes b;
  Put32(b, 0);
  for (double v : preamp) PutF64(b, v);
  b.resize(468, 0);
  return b;
}

Bytes DeviceInfoPayload(const std::array<uint32_t, 10>& values) {
  Bytes b;
  for (size_t i = 0; i < 4; ++i) Put16(b, static_cast<uint16_t>(values[i]));
  for (size_t i = 4; i < 10; ++i) Put32(b, values[i]);
  return b;
}

bool ScriptPlainModel(Radio& radio, std::string_view model) {
  if (model == "okt") {
    // A script of one step is repeated for later requests too, so the host may read a record
    // again.
    radio.Script(12, {Reply{.payload = OktCalibrationPage(3.5, -12)}});
    radio.Script(18, {Reply{.payload = OktDeviceInfoPayload(
                                {1, kProductOkt, 12, 7, 2301, 2302, 77, 1234, 1, 0, 3})}});
    return true;
  }
  if (model == "diz2023") {
    radio.Script(
        14, {Reply{.payload = PreampPage({30, 20, 15, 1, 35, 22, 18, 5, -56, -43, -43, -30})}});
    radio.Script(26, {Reply{.payload = DeviceInfoPayload(
                                {1, kProductDIZ2023, 5, 6, 20230101, 20230102, 9, 4242, 1, 2})}});
    return true;
  }
  return false;
}

}  // namespace tools::radiosim
