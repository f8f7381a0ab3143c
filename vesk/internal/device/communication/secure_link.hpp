#pragma once
// The lowest layer of the session link, over the UDP socket: for products with a pre-shared key
// the handshake that derives the channel's keys (with the plain probe that tells old firmware
// from a silent radio), the seal of every outgoing frame but the channel's own requests, the
// opening of every received envelope, and the refusals that show the radio lost the keys. Every
// received datagram is checked (header, length, CRC, product) and, opened when the channel is
// up, passed up; without a key the link only checks and writes.
// Threads: Process runs the socket's receive loop, and Receive runs on it; Send may be called
// from any task (one write at a time, so envelopes leave in counter order); Start, Stop and
// KeysLost come from the exchange's or the session's task. One lock serialises the channel's
// state and the writes.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "common/context.hpp"
#include "common/error.hpp"
#include "vesk/internal/device/communication/session_link.hpp"
#include "vesk/internal/device/sec/channel.hpp"
#include "vesk/pkg/logs/logger.hpp"
#include "vesk/pkg/udpCommands/header.hpp"
#include "vesk/pkg/udpCommands/udpClient/udp_client.hpp"

namespace vesk::device::communication {

class SecureLink {
 public:
  // Where a checked frame goes, on the receive task.
  using FrameSink = std::function<void(ReceivedFrame)>;
  // One request and its answer, as the layer above runs it: the handshake's way to the radio.
  using Requester = std::function<Reply(Request)>;

  // config outlives the link. up takes every checked frame; keysLost is told, on the task that
  // ran the request, when the channel stopped because the radio lost its keys.
  SecureLink(std::unique_ptr<udpCommands::udpClient::UdpClient> udp, const SessionConfig& config,
             FrameSink up, std::function<void()> keysLost);
  ~SecureLink();
  SecureLink(const SecureLink&) = delete;
  SecureLink& operator=(const SecureLink&) = delete;

  // Opens the socket.
  common::Status Open();
  // Stops the channel and closes the socket: the receive loop ends. Idempotent.
  void Close();
  // Reads the socket until ctx ends or Close, every datagram through Receive.
  void Process(const common::Context& ctx);

  // The handshake: derives the channel's keys, its requests run through request.
  common::Status Start(const Requester& request);
  // The channel with keys already agreed, without a handshake (the fuzz entry point's way in).
  void Start(const sec::Keys& keys);
  // Wipes the channel's keys; idempotent.
  void Stop();
  // Writes frame, sealed unless plain, without a key, or one of the channel's own requests.
  common::Status Send(std::span<const uint8_t> frame, bool plain);
  // One datagram as read from the socket: checked, opened when the channel is up, passed up;
  // anything else is dropped with a DEBUG line.
  void Receive(Datagram d);
  // After a request went unanswered: whether a refusal before it showed the radio lost the
  // keys, which stops the channel and tells keysLost.
  bool KeysLost();

  bool Keyed() const { return config_.Key.has_value(); }
  bool Active() const;
  udpCommands::udpClient::UdpClient& Udp() { return *udp_; }

 private:
  // Replaces an envelope by the frame inside it; none: the datagram is dropped.
  std::optional<udpCommands::DevicesHeader> unseal(Datagram& d,
                                                   const udpCommands::DevicesHeader& envelope);
  void envelopeRefused(uint32_t status);
  bool answersPlain(const Requester& request);
  Datagram secRequest(uint32_t address, std::span<const uint8_t> payload) const;
  void drop(const common::Error& why);
  bool foreign(uint16_t product);

  std::unique_ptr<udpCommands::udpClient::UdpClient> udp_;
  const SessionConfig& config_;
  const FrameSink up_;
  const std::function<void()> keysLost_;
  const uint16_t secCode_;
  // guards: channel_, refused_ and the socket's writes, where the job runner and the receive
  // task's pongs (which seal and write one frame at a time, each sealed just before it is
  // written, so envelopes leave in counter order), the receive task (which opens envelopes and
  // sets and clears refused_) and the handshake, the session and Close (which start and stop
  // the channel) meet; never held while a frame goes up.
  mutable std::mutex channelMu_;
  sec::Channel channel_;
  // Whether a refusal came and no envelope of the radio opened since; the job runner takes it
  // once a request went unanswered. Anyone on the path can send a refusal (it carries no seal),
  // so it only counts once a request also goes unanswered.
  bool refused_ = false;
};

}  // namespace vesk::device::communication
