/*
 * Checks the switching connection against in-memory transports that count reads and closes and
 * keep what is written. The tests select a fake with SwitchTo, act through the connection, then
 * look at the returned error or the fake's counters. The blocked-reader and concurrent-writer
 * cases use extra threads; in the others, call order alone decides the result.
 */
#include "vesk/internal/client/connection/current_connection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "common/chan.hpp"
#include "common/testing.hpp"
#include "vesk/internal/client/interrupt.hpp"

namespace vesk::client::connection {
namespace {

using namespace std::chrono_literals;

// A transport like the real ones: an inbox, an Interrupter, serialised writes.
class FakeTransport final : public Connection {
 public:
  common::Status Close() override {
    closes_.fetch_add(1);
    inbox_.Close();
    return common::Ok();
  }
  void Interrupt() override { interrupter_.Fire(); }
  common::Result<Message> NextReader() override {
    // Counted before the wait, so once AwaitReads(1) returns, a reader that came through
    // currentConnection has already taken its snapshot of this transport and only an interrupt, a
    // message or a close ends its call.
    reads_.Update([](int& n) { ++n; });
    return NextFrom(interrupter_, inbox_);
  }
  common::Status WriteMessage(MessageType type, std::string_view data) override {
    // Several writers can be in here at once, since currentConnection releases its own mutex
    // before it calls the transport.
    std::lock_guard lock(mu_);
    written_.push_back(Message{type, std::string(data)});
    return common::Ok();
  }

  bool Deliver(std::string text) {
    return inbox_.TrySend(Message{MessageType::Text, std::move(text)});
  }
  int Closes() const { return closes_.load(); }
  int Reads() const { return reads_.Get(); }
  bool AwaitReads(int n) const {
    return reads_.Await([n](int r) { return r >= n; });
  }
  size_t Written() {
    std::lock_guard lock(mu_);
    return written_.size();
  }

 private:
  Interrupter interrupter_;
  common::Chan<Message> inbox_{16};
  std::atomic<int> closes_{0};
  common::testing::Watched<int> reads_{0};
  std::mutex mu_;  // guards: written_
  std::vector<Message> written_;
};

TEST(CurrentConnection, WithNoTransportEveryOperationSaysSo) {
  currentConnection conn;
  conn.Interrupt();  // nothing to interrupt, must not fail or block

  auto write = conn.WriteMessage(MessageType::Text, "{}");
  ASSERT_FALSE(write);
  EXPECT_TRUE(common::Is(write.error(), ErrNoConnection));
  EXPECT_EQ(write.error().Message(), "no connection selected");
  auto read = conn.NextReader();
  ASSERT_FALSE(read);
  EXPECT_TRUE(common::Is(read.error(), ErrNoConnection));
  auto close = conn.Close();
  ASSERT_FALSE(close);
  EXPECT_TRUE(common::Is(close.error(), ErrNoConnection));
}

TEST(CurrentConnection, SwitchWakesABlockedReaderThatThenReadsTheNewTransport) {
  currentConnection conn;
  auto relay = std::make_shared<FakeTransport>();
  auto peer = std::make_shared<FakeTransport>();
  conn.SwitchTo(relay);

  // Must stay declared before release: locals are destroyed in reverse, so relay is closed before
  // this std::async future's destructor waits for the reader. The other way round, a failed
  // assertion could wait forever.
  auto blocked = std::async(std::launch::async, [&] { return conn.NextReader(); });
  // Should the switch not wake the reader, closing the old transport at the end releases it,
  // so the test fails instead of hanging.
  struct CloseOnExit {
    FakeTransport& transport;
    ~CloseOnExit() { (void)transport.Close(); }
  } release{*relay};
  // Once the reader is inside the relay transport, a switch interrupts it whether it already
  // waits there or is about to.
  ASSERT_TRUE(relay->AwaitReads(1));
  ASSERT_EQ(blocked.wait_for(0ms), std::future_status::timeout);

  // Queued before the switch to show that the blocked call still ends with ErrInterrupted: it
  // holds a snapshot of relay, so only the next NextReader call reaches peer.
  ASSERT_TRUE(peer->Deliver("from peer"));
  conn.SwitchTo(peer);
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  auto woken = blocked.get();
  ASSERT_FALSE(woken);
  EXPECT_TRUE(common::Is(woken.error(), ErrInterrupted));

  auto next = conn.NextReader();
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->data, "from peer");
  EXPECT_EQ(relay->Closes(), 0) << "SwitchTo must leave closing to the engine";
}

TEST(CurrentConnection, SwitchWithoutAReaderLeavesTheOldTransportPending) {
  currentConnection conn;
  auto relay = std::make_shared<FakeTransport>();
  auto peer = std::make_shared<FakeTransport>();
  conn.SwitchTo(relay);
  conn.SwitchTo(peer);

  ASSERT_TRUE(peer->Deliver("new"));
  auto read = conn.NextReader();
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->data, "new");

  // The old transport still holds its interrupt for whoever reads it next.
  ASSERT_TRUE(relay->Deliver("old"));
  // A message is already queued, yet the pending interrupt is reported ahead of it.
  auto old = relay->NextReader();
  ASSERT_FALSE(old);
  EXPECT_TRUE(common::Is(old.error(), ErrInterrupted));
}

TEST(CurrentConnection, CloseTwiceClosesOnceThenReportsNoConnection) {
  currentConnection conn;
  auto relay = std::make_shared<FakeTransport>();
  conn.SwitchTo(relay);
  EXPECT_TRUE(conn.Close());
  EXPECT_EQ(relay->Closes(), 1);
  // The first Close cleared the selection, so this one never reaches relay and its count stays at
  // 1.
  auto second = conn.Close();
  ASSERT_FALSE(second);
  EXPECT_TRUE(common::Is(second.error(), ErrNoConnection));
  EXPECT_EQ(relay->Closes(), 1);
}

TEST(CurrentConnection, WritesDuringSwitchesReachExactlyOneTransport) {
  currentConnection conn;
  auto a = std::make_shared<FakeTransport>();
  auto b = std::make_shared<FakeTransport>();
  conn.SwitchTo(a);
  constexpr int kWriters = 4;
  constexpr int kWrites = 500;
  std::atomic<int> refused{0};
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&] {
        for (int i = 0; i < kWrites; ++i) {
          if (!conn.WriteMessage(MessageType::Binary, "frame")) refused.fetch_add(1);
        }
      });
    }
    // From i = 0 the selection runs a, b, none, b, a, none and then repeats, so writers can meet
    // either transport or the gap between them.
    for (int i = 0; i < 200; ++i) {
      conn.SwitchTo(i % 3 == 2 ? nullptr : (i % 2 ? b : a));
    }
    // The loop ends on b at i = 199; writes that start after this switch land in a. The jthreads
    // join as the block closes, so the totals below are final.
    conn.SwitchTo(a);
  }
  // 4 writers with 500 writes each make 2000, which the two transports and the refusals must add
  // up to.
  EXPECT_EQ(a->Written() + b->Written() + static_cast<size_t>(refused.load()),
            static_cast<size_t>(kWriters * kWrites));
}

}  // namespace
}  // namespace vesk::client::connection
