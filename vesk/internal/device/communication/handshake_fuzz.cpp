// The radio's answers during the secure handshake (anyone on the LAN can send them), through a
// real session sender that opens a session over loopback. The input scripts the radio:
//   for the info request and then the open request: a mode byte (even: the simulated radio's
//   own answer, so the handshake goes on, the open answer with the right confirm; odd: the
//   input's), a 4-byte status, a 1-byte length and that many bytes of payload, a count of
//   unrelated datagrams (0..3) sent just before, each a 1-byte length and bytes.
// Every request is answered with a matching frame, so no attempt waits for its time-out; the
// session opens (or fails), whatever the answers were, and one that opened is closed again.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/format.hpp"
#include "common/fuzz/entry.hpp"
#include "common/fuzz/loopback.hpp"
#include "tools/radiosim/frames.hpp"
#include "tools/radiosim/secure_role.hpp"
#include "vesk/internal/device/communication/session_sender.hpp"
#include "vesk/internal/device/sec/sec.hpp"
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
    const common::fuzz::BoundSocket s = common::fuzz::BindLoopback(SOCK_DGRAM);
    fd = s.fd;
    port = s.port;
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
    const sockaddr_in a = common::fuzz::LoopbackAddress(port);
    (void)::sendto(other, "", 0, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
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

// The radio's side on a task of its own for the life of the process: each request is answered
// from the script of the input being run.
class Radio {
 public:
  Radio() : task_([this] { serve(); }) {}
  ~Radio() {
    stop_ = true;
    socket_.Wake();
  }
  uint16_t Port() const { return socket_.port; }
  // The answers to the next session's requests, by a radio that starts afresh.
  void Script(Step info, Step open) {
    std::lock_guard lock(mu_);
    info_ = std::move(info);
    open_ = std::move(open);
    role_.emplace(kProduct, Secure());
  }

 private:
  void serve() {
    while (!stop_) {
      auto d = socket_.Receive();
      if (!d) continue;
      bool crcOk = false;
      auto f = tools::radiosim::DecodeFrame(*d, &crcOk);
      if (!f || !crcOk) continue;
      std::lock_guard lock(mu_);
      if (!role_) continue;
      bool sealed = false;
      if (f->cmd == role_->Code() && f->address == 2) {
        auto inner = role_->Open(*d);
        if (!inner || !(f = tools::radiosim::DecodeFrame(*inner))) continue;
        sealed = true;
      }
      Frame answer{kProduct, f->cmd, f->address, 0, {}};
      if (!sealed && f->cmd == role_->Code() && f->address <= 1) {
        const Step& step = f->address == 0 ? info_ : open_;
        answer.status = step.status;
        answer.payload = step.payload;
        if (step.own) {
          answer.status = 0;
          answer.payload = f->address == 0 || f->payload.size() < 20
                               ? role_->InfoPayload()
                               : role_->OpenPayload(std::span(f->payload).subspan(4));
        }
        for (const Bytes& b : step.before) socket_.Send(b);
      }
      const Bytes out = tools::radiosim::EncodeFrame(answer);
      socket_.Send(sealed ? role_->Seal(out) : out);
    }
  }

  RadioSocket socket_;
  std::mutex mu_;  // guards: info_, open_, role_
  Step info_, open_;
  std::optional<tools::radiosim::SecureRole> role_;
  std::atomic<bool> stop_ = false;
  std::jthread task_;
};

// One sender for every input of the process, its jobs run on a task of its own: starting a
// sender's tasks for each input would cost more than the handshake itself. A session that
// opened is closed again, so each input starts its handshake from a closed channel.
struct Link {
  Link() {
    // OpenSSL's exit handler is registered with its first random draw; drawn here first, it runs
    // after this object's end, when the tasks that drew from it have freed their generators.
    std::array<uint8_t, 1> warmUp{};
    if (!sec::RandomBytes(warmUp)) std::abort();
    auto udp = vesk::udpCommands::udpClient::UdpClient::NewUdpClient(
        0, common::Sprintf("127.0.0.1:%d", radio.Port()), true, 1 << 16, "127.0.0.1");
    if (!udp) std::abort();
    SessionConfig config = fw93SessionConfig(kProduct);
    config.RetryWait = std::chrono::microseconds(1);
    const auto secure = Secure();
    config.Key = secure.key;
    config.Labels = sec::Labels{secure.deriveLabel, secure.confirmLabel};
    // The key is the entry point's own: no secrets file is read.
    config.KeyError.reset();
    sender = SessionSender::NewSessionSender(std::move(*udp), std::move(config));
    if (!sender->Connect()) std::abort();
    std::tie(ctx, cancel) = common::WithCancel(common::Context::Background());
    process = std::jthread([this] { sender->Process(ctx); });
  }
  ~Link() {
    cancel();
    sender->Close();
    process.join();
  }
  Radio radio;
  std::unique_ptr<SessionSender> sender;
  common::Context ctx;
  common::CancelFunc cancel;
  std::jthread process;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script script{std::span(data, size)};
  Step info = ReadStep(script);
  Step open = ReadStep(script);
  const bool openOwn = open.own;
  static Link link;
  link.radio.Script(std::move(info), std::move(open));
  const auto st = link.sender->OpenSession(link.ctx);
  // The confirm value depends on the sender's random nonce: no input's open answer has it.
  if (st && !openOwn) std::abort();
  if (st.has_value() != link.sender->SecureActive()) std::abort();
  if (st) link.sender->CloseSession();
  return 0;
}
