// The radio's answers during the secure handshake (anyone on the LAN can send them), through a
// real session sender that opens a session over loopback. The input scripts the radio:
//   for the info request and then the open request: a mode byte (even: the simulated radio's
//   own answer, so the handshake goes on, the open answer with the right confirm; odd: the
//   input's), a 4-byte status, a 1-byte length and that many bytes of payload, a count of
//   unrelated datagrams (0..3) sent just before, each a 1-byte length and bytes.
// Every request is answered with a matching frame, so no attempt waits for its time-out; the
// session opens (or fails) and the sender closes, whatever the answers were.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/format.hpp"
#include "tools/radiosim/frames.hpp"
#include "tools/radiosim/secure_role.hpp"
#include "vesk/internal/device/communication/session_sender.hpp"
#include "vesk/pkg/udpCommands/udpClient/udp_client.hpp"

namespace {

using namespace vesk::device;
using namespace vesk::device::communication;
using tools::radiosim::Bytes;
using tools::radiosim::Frame;

constexpr uint16_t kProduct = 0xFF01;

tools::radiosim::SecureConfig Secure() {
  tools::radiosim::SecureConfig s;
  for (size_t i = 0; i < 32; ++i) s.key[i] = static_cast<uint8_t>(0x40 + 3 * i);
  const std::string d = "fuzz-derive1", c = "fuzz-confirm-labl";
  std::copy(d.begin(), d.end(), s.deriveLabel.begin());
  std::copy(c.begin(), c.end(), s.confirmLabel.begin());
  for (size_t i = 0; i < 16; ++i) s.chipUid[i] = static_cast<uint8_t>(0xC0 + i);
  return s;
}

// The loopback socket that plays the radio.
struct RadioSocket {
  RadioSocket() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    port = ntohs(a.sin_port);
  }
  ~RadioSocket() { ::close(fd); }
  // The next datagram; none when nothing came for a while.
  std::optional<Bytes> Receive() {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return std::nullopt;
    Bytes d(2048);
    socklen_t len = sizeof peer;
    const ssize_t n =
        ::recvfrom(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&peer), &len);
    if (n < 0) return std::nullopt;
    d.resize(static_cast<size_t>(n));
    return d;
  }
  // An empty datagram to this socket from another, which ends a wait in Receive.
  void Wake() const {
    const int other = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    (void)::sendto(other, "", 0, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(other);
  }
  void Send(const Bytes& d) {
    (void)::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  }
  int fd = -1;
  uint16_t port = 0;
  sockaddr_in peer{};
};

// The input, read from the front; reads past its end give zeros.
struct Script {
  std::span<const uint8_t> in;
  uint8_t Byte() {
    if (in.empty()) return 0;
    const uint8_t b = in[0];
    in = in.subspan(1);
    return b;
  }
  Bytes Take(size_t n) {
    const auto part = in.first(std::min(n, in.size()));
    in = in.subspan(part.size());
    return Bytes(part.begin(), part.end());
  }
};

// One answer of the handshake: the radio's own (payload set by the caller) or the input's.
struct Step {
  bool own = true;
  uint32_t status = 0;
  Bytes payload;
  std::vector<Bytes> before;
};

Step ReadStep(Script& s) {
  Step step;
  step.own = s.Byte() % 2 == 0;
  for (int i = 0; i < 4; ++i) step.status |= static_cast<uint32_t>(s.Byte()) << (8 * i);
  step.payload = s.Take(s.Byte());
  for (int n = s.Byte() % 4; n > 0; --n) step.before.push_back(s.Take(s.Byte()));
  return step;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script script{std::span(data, size)};
  const Step info = ReadStep(script);
  const Step open = ReadStep(script);

  RadioSocket radio;
  tools::radiosim::SecureRole role(kProduct, Secure());
  auto udp = vesk::udpCommands::udpClient::UdpClient::NewUdpClient(
      0, common::Sprintf("127.0.0.1:%d", radio.port), true, 1 << 16, "127.0.0.1");
  if (!udp) std::abort();
  SessionConfig config = fw93SessionConfig(kProduct);
  config.RetryWait = std::chrono::microseconds(1);
  const auto secure = Secure();
  config.Key = secure.key;
  config.Labels = sec::Labels{secure.deriveLabel, secure.confirmLabel};
  auto sender = SessionSender::NewSessionSender(std::move(*udp), std::move(config));
  if (!sender->Connect()) std::abort();
  auto [ctx, cancel] = common::WithCancel(common::Context::Background());
  std::jthread process([&, ctx = ctx] { sender->Process(ctx); });
  std::atomic<bool> done = false;
  auto opened = std::async(std::launch::async, [&] {
    auto st = sender->OpenSession(ctx);
    done = true;
    radio.Wake();
    return st;
  });

  while (!done) {
    auto d = radio.Receive();
    if (!d) continue;
    bool crcOk = false;
    auto f = tools::radiosim::DecodeFrame(*d, &crcOk);
    if (!f || !crcOk) continue;
    bool sealed = false;
    if (f->cmd == role.Code() && f->address == 2) {
      auto inner = role.Open(*d);
      if (!inner || !(f = tools::radiosim::DecodeFrame(*inner))) continue;
      sealed = true;
    }
    Frame answer{kProduct, f->cmd, f->address, 0, {}};
    const Step* step = nullptr;
    if (!sealed && f->cmd == role.Code() && f->address <= 1) {
      step = f->address == 0 ? &info : &open;
      answer.status = step->status;
      answer.payload = step->payload;
      if (step->own) {
        answer.status = 0;
        answer.payload = f->address == 0 || f->payload.size() < 20
                             ? role.InfoPayload()
                             : role.OpenPayload(std::span(f->payload).subspan(4));
      }
      for (const Bytes& b : step->before) radio.Send(b);
    }
    const Bytes out = tools::radiosim::EncodeFrame(answer);
    radio.Send(sealed ? role.Seal(out) : out);
  }
  const auto st = opened.get();
  // The confirm value depends on the sender's random nonce: no input's open answer has it.
  if (st && !open.own) std::abort();
  if (st.has_value() != sender->SecureActive()) std::abort();
  cancel();
  sender->Close();
  return 0;
}
