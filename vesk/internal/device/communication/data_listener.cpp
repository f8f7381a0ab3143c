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
    : udp_(std::move(udp)) {
  // Room for a full batch of answers up front, so answering allocates nothing in the stream.
  answers_.reserve(udpCommands::udpClient::kReceiveBatch);
  answerViews_.reserve(udpCommands::udpClient::kReceiveBatch);
  answerBytes_.reserve(udpCommands::udpClient::kReceiveBatch * 64);
}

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
  // The receive loop writes each datagram into a ring slot and this task reads it there: no
  // copy before the subscribers' own and no allocation or lock per datagram on the hand-off.
  udpCommands::udpClient::DatagramRing ring(kRingSlots, udpCommands::udpClient::kSlotBytes);
  std::jthread receiver([this, ctx, &ring] { udp_->ReceiveInto(ctx, ring); });
  // Datagrams still in the ring when ctx ends are left unhandled, as the loop is ending.
  while (!ctx.Done()) {
    const size_t ready = ring.Wait();
    if (ready == 0) break;
    // A backlog is handed on a receive batch at a time, each batch's slots going back to the
    // receive loop at once.
    const size_t n = std::min(ready, udpCommands::udpClient::kReceiveBatch);
    bool behind;
    {
      std::lock_guard lock(mu_);
      for (size_t i = 0; i < n; ++i) {
        if (auto d = ring.At(i); !d.empty()) handleLocked(d);
      }
      flushAnswers();
      behind = readerBehindLocked();
    }
    ring.Release(n);
    // A reader sharing this core may get it only after thousands of datagrams, its queue long
    // full by then: past half full, the core is offered once. Never a wait for the reader: with
    // nothing else to run here the yield returns at once.
    if (behind) std::this_thread::yield();
  }
}

bool DataListener::readerBehindLocked() const {
  return std::any_of(subs_.begin(), subs_.end(),
                     [](const Pair& p) { return p.input->Len() > p.input->Cap() / 2; });
}

void DataListener::Handle(std::span<const uint8_t> datagram) {
  std::lock_guard lock(mu_);
  handleLocked(datagram);
  flushAnswers();
}

void DataListener::handleLocked(std::span<const uint8_t> datagram) {
  auto head = udpCommands::ParseStream(datagram);
  if (!head) {
    logs::Errorf("error while reading udp packet: %v", head.error());
    return;
  }
  const Pair* source = nullptr;
  for (const Pair& p : subs_) {
    if (p.answer->Header().CmdID() != head->CmdId) continue;
    if (p.channel != -1 && p.channel != head->Channel) continue;
    if (source == nullptr || (!source->condition && p.condition)) source = &p;
    // The one copy of the way: the subscriber's own.
    if (!p.input->TrySend(Datagram(datagram.begin(), datagram.end()))) {
      logs::Errorf("dropped udp packet from subscriber");
    }
  }

  if (auto ack = acks_.find(head->CmdId); ack != acks_.end()) {
    auto [cmd, send] = ack->second(datagram);
    if (send && cmd) queueAnswer(cmd->Bytes(), true);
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
  queueAnswer(bytes, false);
}

void DataListener::queueAnswer(std::span<const uint8_t> bytes, bool ack) {
  // The bytes are copied now: a condition may reuse its command for the next datagram.
  answers_.push_back({answerBytes_.size(), bytes.size(), ack});
  answerBytes_.insert(answerBytes_.end(), bytes.begin(), bytes.end());
  if (answers_.size() >= udpCommands::udpClient::kReceiveBatch) flushAnswers();
}

void DataListener::flushAnswers() {
  if (answers_.empty()) return;
  answerViews_.clear();
  for (const Answer& a : answers_)
    answerViews_.emplace_back(answerBytes_.data() + a.offset, a.size);
  size_t done = 0;
  while (done < answers_.size()) {
    auto n = udp_->WriteBatch(std::span(answerViews_).subspan(done));
    if (n && *n > 0) {
      done += *n;
      continue;
    }
    // The answers left when the socket closed under a stopping session are no fault.
    if (!n && common::Is(n.error(), udpCommands::udpClient::ErrNetClosed)) break;
    if (!n && answers_[done].ack) {
      logs::Errorf("DataListener:Process:write ack: %v", n.error());
    } else if (!n) {
      logs::Errorf("error while writing udp packet: %v", n.error());
    }
    ++done;  // that answer is lost, as a single write would have lost it; the rest still go
  }
  answers_.clear();
  answerBytes_.clear();
}

}  // namespace vesk::device::communication
