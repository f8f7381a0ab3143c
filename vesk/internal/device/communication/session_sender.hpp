#pragma once
// The command link of the radios that hold a session: one UDP socket, a serialised job queue
// (each frame written, its answer awaited with a per-command time-out and number of attempts,
// matched by command id and address), the claim and release of the radio's session, pongs to
// the radio's pings while the session is held, a watchdog that warns when the pings stop, and
// for products with a pre-shared key the secure handshake and the sealed envelope around every
// frame. Frames that are neither answers nor pings go to the event listener. A radio that
// stops pinging the session this host holds (gone, or restarted and so deaf to the channel's
// keys) ends Lost at the watchdog's stall time, for the driver to end the run with.
// Threads: Process runs the jobs and owns the socket's receive loop, which dispatches what it
// reads, and joins it before returning; the watchdog is a tick on the injected clock's timer
// while Process runs (its look reads and cancels, so it needs no task of its own). A job that
// finds no other queued or running runs on its caller's task instead, still one at a time and in
// order. Every other public method may be called from any task. Time-outs run on the injected
// clock.
// Three layers, one file each: the exchange (exchange.cpp), the session (session_sender.cpp)
// and the secure channel (secure_channel.cpp); session_frames.hpp holds the frames they share.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>

#include "common/chan.hpp"
#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "vesk/internal/device/communication/event_listener.hpp"
#include "vesk/internal/device/communication/listener.hpp"
#include "vesk/internal/device/sec/channel.hpp"
#include "vesk/internal/device/sec/keys.hpp"
#include "vesk/pkg/logs/limited.hpp"
#include "vesk/pkg/udpCommands/header.hpp"
#include "vesk/pkg/udpCommands/udpClient/udp_client.hpp"

namespace vesk::device::communication {

// Answer policy of one command id.
struct Timeout {
  common::Duration Wait{0};  // for the answer of one attempt
  int Attempts = 0;          // 0 or less counts as 1
  bool NoReply = false;      // write and wait for nothing
};

// A frame of exactly 18 bytes (no payload) without an entry in the table.
inline const Timeout ReadTimeout{std::chrono::milliseconds(150), 3, false};
// A frame with payload without an entry in the table.
inline const Timeout WriteTimeout{std::chrono::milliseconds(100), 3, false};

inline constexpr size_t kJobQueueSize = 2048;
inline constexpr common::Duration kWatchdogTick = std::chrono::seconds(1);
inline constexpr size_t kMaxFrameData = 1200;

struct SessionConfig {
  uint16_t Product = 0;      // written into every request, required in every received frame
  uint16_t PingID = 0;       // the radio's ping; the pong is a request with this id
  uint16_t OpenCloseID = 0;  // session open and close requests
  std::map<uint16_t, Timeout> Timeouts;
  std::shared_ptr<EventListener> Events;  // none: a new empty one
  common::Duration RetryWait{0};          // before the one retry of OpenSession; 0: 5 s
  std::optional<sec::Key> Key;            // none: no secure channel
  sec::Labels Labels;                     // the derivation labels that go with Key
  // A keyed product whose key the secrets file does not supply: OpenSession fails at once
  // with this error (it wraps sec::ErrKeyMissing) instead of running without the channel.
  std::optional<common::Error> KeyError;
  uint16_t InfoID = 0;  // plain info request that tells old firmware from a silent radio; 0: none
  uint32_t InfoAddr = 0;
};

// Fills Key and Labels from the secrets file for a keyed product, or KeyError when they are
// not configured; leaves a product without a key as it is.
void SetProductKey(SessionConfig& config);
// The session configuration of the Fw93 transceivers (products 0xFF01, 0xFF22, 0xFF32).
SessionConfig fw93SessionConfig(uint16_t product);
// The session configuration of the PirelDDC30 receiver (product 0xFF12).
SessionConfig ddc30SessionConfig();

inline const common::Error ErrTimeout{"session sender: no reply"};
inline const common::Error ErrBusy{"session sender: device session is held by another host"};
inline const common::Error ErrClosed{"session sender: closed"};
inline const common::Error ErrOldFirmware{"session sender: firmware without secure channel"};
inline const common::Error ErrUnsupported{
    "session sender: device does not answer the secure channel"};
inline const common::Error ErrHandshake{"session sender: secure handshake failed"};
inline const common::Error ErrDeviceLost{"session sender: device stopped answering"};
using sec::ErrKeyMissing;

// An answer whose status is negative: the radio refused the command.
struct StatusError {
  uint16_t Cmd = 0;
  int32_t Status = 0;
};

// The answer of one exchange and its error, read as `if (reply.Err)` for a failure: an answer
// refused by the radio comes with a StatusError, other failures without an answer. Every answer
// holds at least a whole header.
struct Reply {
  std::optional<Datagram> Answer;
  std::optional<common::Error> Err;  // none: success
};

class SessionSender final : public Sender {
 public:
  static std::unique_ptr<SessionSender> NewSessionSender(
      std::unique_ptr<udpCommands::udpClient::UdpClient> udp, SessionConfig config,
      common::Clock& clock = common::SystemClock());
  ~SessionSender() override;
  SessionSender(const SessionSender&) = delete;
  SessionSender& operator=(const SessionSender&) = delete;

  // Opens the socket; a failure is logged and returned.
  [[nodiscard]] common::Status Connect() override;
  // Runs the jobs until ctx ends or Close; must run for anything to be answered.
  void Process(const common::Context& ctx) override;
  // Queues the frame without a result; a full queue drops it with a WARN line.
  void SendCommand(Datagram frame) override;
  // The answer (also when refused), none on other errors, which are logged at WARN.
  std::optional<Datagram> SendCommandWithAnswer(Datagram frame) override;
  // As SendCommandWithAnswer, with the error returned instead of logged.
  [[nodiscard]] Reply Exchange(Datagram frame);
  // Claims the radio's session, with the secure handshake first for a keyed product.
  [[nodiscard]] common::Status OpenSession(const common::Context& ctx);
  // Releases the session and stops the secure channel.
  void CloseSession();
  // Once only: every wait ends with ErrClosed, the loops end, the socket closes.
  void Close() override;

  bool Owned() const { return isOwned_.load(); }
  // Ends when the radio stopped answering the session this host holds (ErrDeviceLost); once.
  const common::Context& Lost() const { return lost_; }
  std::optional<common::Error> LostErr() const;
  bool SecureActive() const { return channel_.Active(); }
  // When the last ping (or the last successful open) came, on the sender's clock.
  common::TimePoint LastPing() const {
    return common::TimePoint(common::Duration(lastPing_.load()));
  }
  std::shared_ptr<EventListener> Events() const { return config_.Events; }
  udpCommands::udpClient::UdpClient& Udp() { return *udp_; }

  // For the fuzz entry point: one received datagram through the dispatch step, as the
  // dispatch loop runs it, and the secure channel started without a handshake.
  void DispatchDatagram(Datagram d) { dispatch(std::move(d)); }
  void StartSecureForFuzz(const sec::Keys& keys) { channel_.Start(secCode_, keys); }

 private:
  struct Job {
    Datagram frame;
    std::shared_ptr<common::Chan<Reply>> result;  // none: fire and forget
    bool plain = false;
  };
  struct Answered {
    Datagram frame;
    udpCommands::DevicesHeader header;
  };
  struct TimedOut {
    uint64_t wait = 0;  // which wait of an exchange that waits more than once
  };
  using Outcome = std::variant<Answered, TimedOut>;
  struct Pending {
    uint16_t cmd = 0;
    uint32_t addr = 0;
    std::shared_ptr<common::Chan<Outcome>> inbox;
    bool collect = false;  // takes every answer until removed, not only the first
  };

  SessionSender(std::unique_ptr<udpCommands::udpClient::UdpClient> udp, SessionConfig config,
                common::Clock& clock);

  // The exchange (exchange.cpp).
  Reply execJob(Datagram frame, bool plain);
  std::optional<Reply> runHere(const Job& job);
  Reply runJob(const common::Context& ctx, const Job& job);
  Reply runSecureOpen(const common::Context& ctx, const Job& job, const Timeout& policy);
  Reply answered(Answered a, uint16_t cmd) const;
  void removePending(const std::shared_ptr<common::Chan<Outcome>>& inbox);
  [[nodiscard]] common::Status write(std::span<const uint8_t> frame, bool plain);
  void dispatch(Datagram datagram);
  void drop(const common::Error& why);
  bool foreign(uint16_t product);

  // The session (session_sender.cpp).
  void pinged(bool sealed);
  // One look at the pings, from the watchdog's ticker.
  void watchdogTick();
  void lose(const common::Error& why);
  [[nodiscard]] common::Status openOnce();
  Datagram openCloseRequest(bool open) const;
  int64_t nowNs() const;

  // The secure channel (secure_channel.cpp).
  // The envelope of a frame to send; none: the frame goes as it is.
  [[nodiscard]] common::Result<std::optional<Datagram>> seal(std::span<const uint8_t> frame);
  // Replaces an envelope by the frame inside it; none: the datagram is dropped.
  std::optional<udpCommands::DevicesHeader> unseal(Datagram& d,
                                                   const udpCommands::DevicesHeader& envelope);
  void envelopeRefused(uint32_t status);
  // After a request went unanswered: whether a refusal before it showed the radio lost the
  // keys, which stops the channel.
  bool keysLost();
  [[nodiscard]] common::Status handshake();
  bool answersPlain();
  Datagram secRequest(uint32_t address, std::span<const uint8_t> payload) const;

  std::unique_ptr<udpCommands::udpClient::UdpClient> udp_;
  SessionConfig config_;
  common::Clock& clock_;

  // The exchange.
  common::Chan<Job> commands_{kJobQueueSize};
  std::atomic<int> jobs_{0};                // queued or running; none lets a caller run its own job
  std::mutex runMu_;                        // guards: running_; held while a job runs
  std::optional<common::Context> running_;  // Process's context while it takes jobs
  std::mutex pendingMu_;                    // guards: pending_
  std::optional<Pending> pending_;
  std::mutex writeMu_;  // guards: every socket write with the seal before it

  // The session.
  const Datagram pong_;
  std::atomic<bool> isOwned_{false};
  // From a successful OpenSession to CloseSession: the session this host means to hold, which
  // the watchdog watches also after a refused envelope cleared isOwned_.
  std::atomic<bool> held_{false};
  std::atomic<int64_t> lastPing_{0};  // ns on clock_ of the last ping or successful open
  // Only the watchdog's ticks use these: whether the stall since the ping at stallWarnedFor_ (ns
  // on clock_) was told.
  bool stallWarned_ = false;
  int64_t stallWarnedFor_ = 0;
  common::Context lost_;
  common::CancelFunc endLost_;
  mutable std::mutex lostMu_;  // guards: lostErr_
  std::optional<common::Error> lostErr_;

  // The secure channel.
  const uint16_t secCode_;
  sec::Channel channel_;
  // A refusal came and no envelope of the radio opened since. Anyone on the path can send a
  // refusal (it carries no seal), so it only counts once a request also goes unanswered.
  std::atomic<bool> refused_{false};

  // The sites that the radio's datagrams or a user's command flood can reach.
  logs::Limited queueFullLog_{"SessionSender:SendCommand", clock_};
  logs::Limited answerLog_{"SessionSender:SendCommandWithAnswer", clock_};
  logs::Limited jobLog_{"SessionSender:Process", clock_};
  logs::Limited dropLog_{"SessionSender:dispatch:drop datagram", clock_};
  logs::Limited plainLog_{"SessionSender:unwrap:drop plain", clock_};
  logs::Limited sealLog_{"SessionSender:unwrap:drop envelope", clock_};
  logs::Limited pongLog_{"SessionSender:dispatch:pong", clock_};
  logs::Limited refusedLog_{"SessionSender:envelopeRefused", clock_};

  common::Context done_;
  common::CancelFunc closeDone_;
  std::once_flag closeOnce_;
};

}  // namespace vesk::device::communication
