#pragma once
// The command side of the radios driven without a session: device frames written to the
// command socket one at a time, in order, each followed by a short wait for the radio's reply,
// and a variant that hands the reply back to its caller.
// Threads: SendCommand and SendCommandWithAnswer from any task; only the Process task writes
// the socket and reads its queue.
//
// Replies are not tagged by the radio, so each command with answer carries its own one-place
// reply slot: a reply that comes after its caller gave up is discarded instead of reaching the
// next caller, nothing piles up, and Process never waits on a caller. Datagrams already waiting
// when such a command is written are stale and drained first. A late reply that arrives inside
// the next command's wait and agrees in its first 3 bytes still cannot be told apart.

#include <chrono>
#include <memory>
#include <optional>

#include "common/chan.hpp"
#include "common/clock.hpp"
#include "vesk/internal/device/communication/listener.hpp"
#include "vesk/pkg/logs/logger.hpp"
#include "vesk/pkg/udpCommands/udpClient/udp_client.hpp"

namespace vesk::device::communication {

struct CommandSenderConfig {
  size_t commandsSize = 2048;
  common::Duration replyWait = std::chrono::milliseconds(200);  // per written frame
  common::Duration queueWait = std::chrono::seconds(1);   // for room for a command with answer
  common::Duration answerWait = std::chrono::seconds(1);  // for the reply, after queuing
  common::Clock* clock = &common::SystemClock();
};

class CommandSender final : public Sender {
 public:
  explicit CommandSender(std::unique_ptr<udpCommands::udpClient::UdpClient> udp,
                         CommandSenderConfig config = {});
  ~CommandSender() override;

  void Close() override;
  // Opens the socket; the failure is "Error opening udp client: %s".
  common::Status Connect() override;
  void Process(const common::Context& ctx) override;
  void SendCommand(Datagram frame) override;
  std::optional<Datagram> SendCommandWithAnswer(Datagram frame) override;
  // Waits until Process has written (or given up on) every frame SendCommand queued before the
  // call; false when ctx ended first. A driver's close runs it so that its last frames reach
  // the radio before the loop is canceled.
  bool Flush(const common::Context& ctx);

  udpCommands::udpClient::UdpClient& Udp() { return *udp_; }

 private:
  struct Reply {
    common::Chan<Datagram> slot{1};
  };
  struct WithAnswer {
    Datagram frame;
    std::shared_ptr<Reply> reply;
  };
  // A frame to write, or Flush's mark: the queue keeps its order, so the mark is taken once
  // every frame queued before it is done with.
  struct Queued {
    Datagram frame;
    std::shared_ptr<common::Chan<bool>> flushed;  // the mark's, told when it is taken
  };
  // Writes frame; false when it could not be written whole (logged).
  bool write(const Datagram& frame, const char* debugText);
  void sendPlain(const common::Context& ctx, const Datagram& frame);
  void sendWithAnswer(const common::Context& ctx, WithAnswer job);

  std::unique_ptr<udpCommands::udpClient::UdpClient> udp_;
  const CommandSenderConfig config_;
  common::Chan<Queued> commands_;
  common::Chan<WithAnswer> commandsWithAnswer_{1};
  // One token per queued frame or more: wakes Process, which then looks at both queues.
  common::Chan<bool> kick_{1};
  // Ends when Process returns: a Flush after it finds the frames left in the queue unsent.
  common::Context ended_;
  common::CancelFunc markEnded_;
};

}  // namespace vesk::device::communication
