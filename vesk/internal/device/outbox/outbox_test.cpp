#include "vesk/internal/device/outbox/outbox.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "common/testing.hpp"
#include "vesk/internal/device/outbox/outbox_testing.hpp"

namespace vesk::device::outbox {
namespace {

using namespace std::chrono_literals;

// Records what it is given; fails every write while failing is set.
class recordingConn {
 public:
  struct Message {
    MessageType type;
    std::string data;
  };
  common::Status WriteMessage(MessageType type, std::string_view data) {
    if (failing.Get()) return common::Fail(common::Error("broken pipe"));
    written.Update([&](std::vector<Message>& w) { w.push_back({type, std::string(data)}); });
    return common::Ok();
  }
  common::testing::Watched<bool> failing{false};
  common::testing::Watched<std::vector<Message>> written;
};

std::vector<std::string> takeAll(Outbox& outbox) {
  std::vector<std::string> out;
  while (auto m = outbox.TryTake()) out.push_back(m->data);
  return out;
}

// A full outbox drops what may be lost and keeps the newest of each setting, after the rest;
// while there is room every message keeps its place.
TEST(Outbox, AFullOutboxKeepsTheNewestOfEachSettingAndDropsTheRest) {
  Outbox outbox(3);
  EXPECT_TRUE(outbox.Post("sensors", MessageType::Text, "s1"));
  EXPECT_TRUE(outbox.Offer(MessageType::Text, "m1"));
  EXPECT_TRUE(outbox.Post("sensors", MessageType::Text, "s2"));  // room: both readings wait
  EXPECT_FALSE(outbox.Offer(MessageType::Text, "m2"));
  EXPECT_EQ(outbox.Dropped(), 1u);
  EXPECT_TRUE(outbox.Post("sensors", MessageType::Text, "s3"));  // in the place of s2
  EXPECT_TRUE(outbox.Post("atu", MessageType::Text, "a1"));      // a place beyond the capacity
  EXPECT_TRUE(outbox.Post("atu", MessageType::Text, "a2"));
  EXPECT_EQ(outbox.Dropped(), 1u);
  EXPECT_EQ(takeAll(outbox), (std::vector<std::string>{"s1", "m1", "s3", "a2"}));
  EXPECT_TRUE(outbox.Offer(MessageType::Text, "m3"));
  EXPECT_EQ(takeAll(outbox), std::vector<std::string>{"m3"});
}

// A write waits for the writer and gives the write's result; it ends at once without a writer,
// and with its context or the writer's end when the writer never gets to it.
TEST(Outbox, WriteGivesTheWritersResultOrEndsWithWhatStoppedIt) {
  {
    recordingConn conn;
    testing::ServedOutbox served(conn);
    ASSERT_TRUE(served->WriteMessage(MessageType::Binary, "frame"));
    ASSERT_EQ(conn.written.Get().size(), 1u);
    EXPECT_EQ(conn.written.Get()[0].type, MessageType::Binary);
    EXPECT_EQ(conn.written.Get()[0].data, "frame");
    conn.failing.Set(true);
    auto st = served->WriteMessage(MessageType::Text, "reply");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "broken pipe");
  }
  {
    Outbox outbox;
    auto st = outbox.WriteMessage(MessageType::Text, "reply");
    ASSERT_FALSE(st);
    EXPECT_TRUE(common::Is(st.error(), ErrNoConnection));
  }
  // A writer that serves and takes nothing: the wait ends with what ends first.
  struct Case {
    std::string name;
    bool endServing;  // else the write's own context ends
    common::Error want;
  };
  const Case cases[] = {
      {"the write's context ends", false, common::ErrCanceled},
      {"the writer stops", true, ErrNoConnection},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outbox outbox;
    auto [writerCtx, stopWriter] = common::WithCancel(common::Context());
    auto serving = std::make_unique<Outbox::Serving>(outbox.Serve(writerCtx));
    auto [ctx, cancel] = common::WithCancel(common::Context());
    auto result = std::async(std::launch::async,
                             [&, c = ctx] { return outbox.Write(c, MessageType::Text, "reply"); });
    ASSERT_TRUE(common::testing::AwaitLen(outbox, [](size_t n) { return n == 1; }));
    if (c.endServing) {
      serving.reset();
    } else {
      cancel();
    }
    auto st = result.get();
    ASSERT_FALSE(st);
    EXPECT_TRUE(common::Is(st.error(), c.want)) << st.error().Message();
    stopWriter();
  }
}

}  // namespace
}  // namespace vesk::device::outbox
