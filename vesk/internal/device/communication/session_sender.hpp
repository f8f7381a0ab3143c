#pragma once
// The command link of the radios that hold a session, in three layers each over the one below:
// the secure link (the socket, the checks on every datagram, and for products with a
// pre-shared key the handshake and the sealed envelope around every frame), the command
// exchange (the serialised job queue, each frame written and its answer awaited with a
// per-command time-out and number of attempts, matched by command id and address), and the
// session here: the claim and release of the radio's session, pongs to the radio's pings while
// the session is held, and a watchdog that warns when the pings stop. Frames that are neither
// answers nor pings go to the event listener. A radio that stops pinging the session this host
// holds (gone, or restarted and so deaf to the channel's keys) ends Lost at the watchdog's
// stall time, for the driver to end the run with.
// Threads: Process runs the jobs and the link's receive loop, and joins it before returning;
// the watchdog is a tick on the injected clock's timer while Process runs (its look reads and
// cancels, so it needs no task of its own). A job that finds no other queued or running runs on
// its caller's task instead, still one at a time and in order. Every other public method may be
// called from any task. Time-outs run on the injected clock.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "vesk/internal/device/communication/command_exchange.hpp"
#include "vesk/internal/device/communication/event_listener.hpp"
#include "vesk/internal/device/communication/listener.hpp"
#include "vesk/internal/device/communication/secure_link.hpp"
#include "vesk/internal/device/communication/session_link.hpp"
#include "vesk/pkg/logs/logger.hpp"
#include "vesk/pkg/udpCommands/udpClient/udp_client.hpp"

namespace vesk::device::communication {

class SessionSender final : public Sender {
 public:
  static std::unique_ptr<SessionSender> NewSessionSender(
      std::unique_ptr<udpCommands::udpClient::UdpClient> udp, SessionConfig config,
      common::Clock& clock = common::SystemClock());
  ~SessionSender() override;
  SessionSender(const SessionSender&) = delete;
  SessionSender& operator=(const SessionSender&) = delete;

  // Opens the socket; a failure is logged and returned.
  common::Status Connect() override;
  // Runs the jobs until ctx ends or Close; must run for anything to be answered.
  void Process(const common::Context& ctx) override;
  // Queues the frame without a result; a full queue drops it with a WARN line.
  void SendCommand(Datagram frame) override;
  // The answer (also when refused), none on other errors, which are logged at WARN.
  std::optional<Datagram> SendCommandWithAnswer(Datagram frame) override;
  // As SendCommandWithAnswer, with the error returned instead of logged.
  [[nodiscard]] Reply Exchange(Datagram frame);
  // Claims the radio's session, with the secure handshake first for a keyed product.
  common::Status OpenSession(const common::Context& ctx);
  // Releases the session and stops the secure channel.
  void CloseSession();
  // Every wait ends with ErrClosed, the loops end, the socket closes. Idempotent.
  void Close() override;

  bool Owned() const;
  // Ends when the radio stopped answering the session this host holds (ErrDeviceLost); once.
  const common::Context& Lost() const { return lost_; }
  std::optional<common::Error> LostErr() const;
  bool SecureActive() const { return link_.Active(); }
  // When the last ping (or the last successful open) came, on the sender's clock.
  common::TimePoint LastPing() const;
  std::shared_ptr<EventListener> Events() const { return config_.Events; }
  udpCommands::udpClient::UdpClient& Udp() { return link_.Udp(); }
  // The lowest layer, where every datagram read enters: for the fuzz entry points and floods.
  SecureLink& Link() { return link_; }

 private:
  // The session as this host sees it.
  enum class State : uint8_t {
    kFree,   // not claimed, or released
    kHeld,   // claimed, and the watchdog watches it, but the radio no longer takes our frames
    kOwned,  // claimed and answered: pings get pongs
  };

  SessionSender(std::unique_ptr<udpCommands::udpClient::UdpClient> udp, SessionConfig config,
                common::Clock& clock);

  // A frame that answers no request: a ping, or an event.
  void receive(ReceivedFrame frame);
  void pinged(bool sealed);
  // Owned becomes Held; any other state stays.
  void disown();
  // One look at the pings, from the watchdog's ticker.
  void watchdogTick();
  void lose(const common::Error& why);
  common::Status openOnce();
  Datagram openCloseRequest(bool open) const;
  int64_t nowNs() const;

  SessionConfig config_;
  common::Clock& clock_;
  SecureLink link_;
  CommandExchange exchange_;

  const Datagram pong_;
  // guards: the session's state and when its last ping or successful open came, where
  // OpenSession's and CloseSession's callers (who set both), the job runner (which lowers the
  // state when the keys are lost), the receive task (which reads the state and sets the ping)
  // and the watchdog's ticks and LastPing (which read them) meet; never held across a write.
  mutable std::mutex sessionMu_;
  State state_ = State::kFree;
  int64_t lastPing_ = 0;  // ns on clock_
  // Only the watchdog's ticks use these: whether the stall since the ping at stallWarnedFor_ (ns
  // on clock_) was told, and why the session was lost, written once before lost_ ends.
  bool stallWarned_ = false;
  int64_t stallWarnedFor_ = 0;
  std::optional<common::Error> lostErr_;
  common::Context lost_;
  common::CancelFunc endLost_;
};

}  // namespace vesk::device::communication
