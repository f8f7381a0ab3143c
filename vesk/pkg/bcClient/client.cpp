/*
 * Passes each message the relay link reads to the views and control queues subscribed at that
 * moment, and forwards writes, link state and shutdown to one ClientImpl. A send into the link's
 * read queue runs fanOut on the loop's thread, which empties the queue and offers each message
 * under mu_. Subscribing and unsubscribing take the same lock, so the lists never change in the
 * middle of an offer.
 */
#include "vesk/pkg/bcClient/client.hpp"

#include <algorithm>
#include <utility>

#include "vesk/pkg/cloudCommands/inter_command.hpp"

namespace vesk::bcClient {

std::shared_ptr<BroadcastClient> NewBroadCastClient(std::shared_ptr<Dialer> dialer, std::string url,
                                                    Timings timings) {
  return std::make_shared<BroadcastClient>(std::move(dialer), std::move(url), timings);
}

BroadcastClient::BroadcastClient(std::shared_ptr<Dialer> dialer, std::string url, Timings timings)
    : currentState_(std::make_shared<ClientImpl>(std::move(dialer), std::move(url), timings)) {
  // Set before the hook below, since fanOut reads stopChan_.
  std::tie(stopChan_, stop_) = common::WithCancel(common::Context());
  fanOut_ = currentState_->ReadChan().OnSend([this] { fanOut(); });
}

BroadcastClient::~BroadcastClient() { (void)Close(); }

void BroadcastClient::StartConnect(const common::Context& ctx) {
  // The loop before this one has seen its context end; joined outside the lock, which its last
  // fan-out may still take.
  std::jthread last;
  {
    std::lock_guard lock(mu_);
    last = std::move(loopTask_);
  }
  // The loop gets no stop token, so this waits until the earlier ctx ends or Close is called.
  if (last.joinable()) last.join();
  std::lock_guard lock(mu_);
  loopTask_ = std::jthread([impl = currentState_, ctx] { impl->connectionLoop(ctx); });
}

namespace {

// Below this a view's messages are not decoded here: only a flood fills a view so far.
constexpr size_t kViewSettingsFrom = kViewQueueSize * 3 / 4;

// False means the message was lost for this view. With 1024 places, decoding starts at 768 waiting
// messages; one that carries no setting still takes the plain send.
bool offer(ViewQueue& view, const client::RelayMessage& msg) {
  if (view.Len() < kViewSettingsFrom) return view.TrySend(msg);
  const auto setting = cloudCommands::StateSetting(*msg);
  return setting ? view.Post(*setting, msg) : view.TrySend(msg);
}

}  // namespace

void BroadcastClient::fanOut() {
  while (auto msg = currentState_->ReadChan().TryRecv()) {
    std::lock_guard lock(mu_);
    // Goes on draining after Close, so the messages left are let go and their bytes leave the
    // link's held count.
    if (stopChan_.Done()) continue;
    size_t dropped = 0;
    for (const auto& view : views_) dropped += offer(*view, *msg) ? 0 : 1;
    if (cloudCommands::MayBeEnvelope(**msg)) {
      for (const auto& queue : receivingChannels_) dropped += queue->TrySend(*msg) ? 0 : 1;
    }
    if (dropped > 0) {
      logs::Errorf("BroadcastClient:receive:subscriber queue is full, dropping %d bytes",
                   (*msg)->size());
    }
  }
}

common::Status BroadcastClient::Receive(std::shared_ptr<client::RelayQueue> queue) {
  if (!queue) return common::Fail(ErrChannelIsNil);
  std::lock_guard lock(mu_);
  // A queue subscribed twice is kept once, or it would get every message twice.
  if (std::find(receivingChannels_.begin(), receivingChannels_.end(), queue) ==
      receivingChannels_.end()) {
    receivingChannels_.push_back(std::move(queue));
  }
  return common::Ok();
}

void BroadcastClient::StopReceiving(const std::shared_ptr<client::RelayQueue>& queue) {
  std::lock_guard lock(mu_);
  // Once this returns, no further message is offered to the queue.
  std::erase(receivingChannels_, queue);
}

void BroadcastClient::ReceiveView(std::shared_ptr<ViewQueue> queue) {
  std::lock_guard lock(mu_);
  views_.push_back(std::move(queue));
}

void BroadcastClient::StopReceivingView(const std::shared_ptr<ViewQueue>& queue) {
  std::lock_guard lock(mu_);
  std::erase(views_, queue);
}

common::Status BroadcastClient::WriteMessage(std::string_view data) {
  return currentState_->WriteMessage(data);
}

common::Feed<bool>& BroadcastClient::StateChannel() { return currentState_->StateChan(); }

common::Status BroadcastClient::Close() {
  std::jthread loop;
  {
    std::lock_guard lock(mu_);
    (void)currentState_->Close();
    stop_();
    loop = std::move(loopTask_);
  }
  // Joined with mu_ released, because the loop may be in fanOut waiting for it. A second Close
  // finds no loop to join.
  if (loop.joinable()) loop.join();
  return common::Ok();
}

std::shared_ptr<client::Connection> BroadcastClient::Connection() {
  // Needs a client owned by a shared_ptr, as NewBroadCastClient makes it; otherwise
  // shared_from_this throws.
  return NewWsConnection(shared_from_this());
}

}  // namespace vesk::bcClient
