#include "vesk/internal/device/communication/data_listener.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/format.hpp"
#include "vesk/pkg/logs/logger.hpp"
#include "vesk/pkg/udpCommands/stream_header.hpp"

namespace vesk::device::communication {

std::string ByteList(std::span<const uint8_t> bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

ReceiveTask::ReceiveTask(std::function<void()> receive) {
  auto [left, markLeft] = common::WithCancel(common::Context());
  left_ = left;
  task_ = std::jthread([receive = std::move(receive), markLeft = markLeft] {
    receive();
    markLeft();
  });
}

void ReceiveTask::DrainAndJoin(Queue& queue) {
  while (queue.Recv(left_)) {
  }
  task_.join();
}

DataListener::DataListener(std::unique_ptr<udpCommands::udpClient::UdpClient> udp)
    : udp_(std::move(udp)) {}

DataListener::~DataListener() = default;

void DataListener::Bind() {
  if (auto s = udp_->Open(); !s) logs::Errorf("error opening udp client: %v", s.error());
}

void DataListener::Close() {
  if (auto s = udp_->Close(); !s) logs::Errorf("error closing udp client: %v", s.error());
}

void DataListener::Receive(CommandPtr key, QueuePtr queue) {
  std::lock_guard lock(mu_);
  subs_.push_back(Pair{std::move(key), nullptr, std::move(queue), -1});
}

void DataListener::ReceiveChannel(CommandPtr key, uint8_t channel, QueuePtr queue) {
  std::lock_guard lock(mu_);
  subs_.push_back(Pair{std::move(key), nullptr, std::move(queue), channel});
}

void DataListener::ReceiveWithCondition(AnswerCondition condition, CommandPtr key, QueuePtr queue) {
  std::lock_guard lock(mu_);
  subs_.push_back(Pair{std::move(key), std::move(condition), std::move(queue), -1});
}

void DataListener::StopReceiving(CommandPtr, const QueuePtr& queue) {
  std::lock_guard lock(mu_);
  std::erase_if(subs_, [&](const Pair& p) { return p.input == queue; });
}

void DataListener::Acknowledge(CommandPtr key, AnswerCondition condition) {
  std::lock_guard lock(mu_);
  acks_[key->Header().CmdID()] = std::move(condition);
}

void DataListener::Process(const common::Context& ctx) {
  auto& queue = udp_->ReceivedChan();
  ReceiveTask receiver([this, ctx] { udp_->Receive(ctx); });
  while (true) {
    auto datagram = queue.Recv(ctx);
    if (!datagram) break;
    Handle(*datagram);
  }
  receiver.DrainAndJoin(queue);
}

void DataListener::Handle(const Datagram& datagram) {
  auto head = udpCommands::ParseStream(datagram);
  if (!head) {
    logs::Errorf("error while reading udp packet: %v", head.error());
    return;
  }
  std::lock_guard lock(mu_);
  const Pair* source = nullptr;
  for (const Pair& p : subs_) {
    if (p.answer->Header().CmdID() != head->CmdId) continue;
    if (p.channel != -1 && p.channel != head->Channel) continue;
    if (source == nullptr || (!source->condition && p.condition)) source = &p;
    if (!p.input->TrySend(datagram)) logs::Errorf("dropped udp packet from subscriber");
  }

  if (auto ack = acks_.find(head->CmdId); ack != acks_.end()) {
    auto [cmd, send] = ack->second(datagram);
    if (send && cmd) {
      if (auto n = udp_->Write(cmd->Bytes()); !n) {
        logs::Errorf("DataListener:Process:write ack: %v", n.error());
      }
    }
    return;
  }
  if (source == nullptr) return;
  CommandPtr answer = source->answer;
  if (source->condition) {
    auto [cmd, send] = source->condition(datagram);
    if (!send || !cmd) return;
    answer = std::move(cmd);
  }
  // An answer with no bytes (a transmit queue closed at shutdown) is nothing to send.
  std::span<const uint8_t> bytes = answer->Bytes();
  if (bytes.empty()) return;
  if (auto n = udp_->Write(bytes); !n) {
    logs::Errorf("error while writing udp packet: %v", n.error());
  }
}

}  // namespace vesk::device::communication
