#include "vesk/internal/device/device.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <numeric>

#include "common/testing.hpp"
#include "vesk/internal/client/user/dataHandler/data_handler.hpp"
#include "vesk/internal/client/user/dataHandler/test_support.hpp"
#include "vesk/pkg/logs/capture.hpp"

namespace vesk::device {
namespace {

using client::user::dataHandler::testing::Fixture;
using commands::headers::Client;
using commands::headers::ParseClient;

Client parse(const std::string& data) {
  auto p = ParseClient(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  EXPECT_TRUE(p);
  return p ? p->header : Client{};
}

// A device over one receiver, started on the manual clock with its log captured; it ends with
// the test.
struct StartedDevice {
  StartedDevice() {
    std::tie(ctx, cancel) = common::WithCancel(common::Context());
    d->Start(ctx);
  }
  ~StartedDevice() {
    cancel();
    d.reset();
  }
  common::ManualClock clock;
  logs::Capture cap{logs::Level::DEBUG, clock};
  Fixture f{1};
  TaskQueue tasks{cloudCommands::kTaskQueueSize};
  common::Context ctx;
  common::CancelFunc cancel;
  device::outbox::Outbox outbox;
  std::unique_ptr<Device> d = New(f.conn, outbox, tasks, f.storage);
};

TEST(Frame, LengthAndSizeLimit) {
  logs::Capture cap;
  Client h;
  std::vector<uint8_t> row(1024, 7);
  auto f = frame(h, row);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size(), 1042u);
  EXPECT_EQ(parse(*f).Length, 1024);
  std::vector<uint8_t> max(65535);
  ASSERT_TRUE(frame(h, max));
  std::vector<uint8_t> big(65536);
  EXPECT_FALSE(frame(h, big));
  EXPECT_EQ(cap.Count("Device:frame:payload of 65536 bytes exceeds the frame limit 65535"), 1u);
}

// A stream that brings one oversized block after another leaves a few dozen lines in 10 s, and
// the frames that fit still go out.
TEST(Device, AStreamOfOversizedBlocksLeavesAFewLines) {
  StartedDevice run;
  auto& [clock, cap, f, tasks, ctx, cancel, outbox, d] = run;
  auto& rx = *f.channels[0].rx;
  constexpr int kBlocks = 100;
  for (int i = 0; i < kBlocks; ++i) {
    ASSERT_TRUE(rx.SpectrumChannel().Send(ctx, streams::Bytes(65536, 1)));
  }
  // The queue is taken in order: once this frame is out, every block before it was refused.
  ASSERT_TRUE(rx.SpectrumChannel().Send(ctx, streams::Bytes(4, 2)));
  ASSERT_TRUE(f.conn.AwaitWrites(1));
  EXPECT_EQ(parse(f.conn.Writes().back().data).PacketCounter, 0u);
  clock.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(cap.AwaitCount(std::to_string(kBlocks - 36) + " more lines like this left out", 1));
  EXPECT_EQ(cap.Count("Device:frame:payload of 65536 bytes exceeds the frame limit 65535"), 36u);
}

TEST(Frame, AudioBytesPerSampleByCodec) {
  struct Case {
    dsp::audioformat::Codec codec;
    int want;
  };
  for (auto c : {Case{dsp::audioformat::Codec(1), 4}, Case{dsp::audioformat::Codec(2), 2},
                 Case{dsp::audioformat::Codec(3), 2}}) {
    SCOPED_TRACE(int(c.codec));
    Client h;
    h.Type = commands::headers::kAudioFrame;
    streams::receive::Audio a{{1, 2, 3}, c.codec, 2, 48000, 77};
    auto f = audioFrame(h, a);
    ASSERT_TRUE(f);
    Client got = parse(*f);
    EXPECT_EQ(got.BytesPerSample, c.want);
    EXPECT_EQ(got.Codec, int(c.codec));
    EXPECT_EQ(got.AudioChannels, 2);
    EXPECT_EQ(got.SampleRate, 48000u);
    EXPECT_EQ(got.PacketCounter, 77u);
    EXPECT_EQ(got.Length, 3);
  }
}

// What a user's flood of refused commands leaves in the log: a few dozen lines in 10 s at the
// runner's one site, whatever commands and failures the flood mixes.
TEST(Device, AFloodOfFailingCommandsLeavesAFewLines) {
  struct refused final : cloudCommands::Task {
    explicit refused(int n) : i(n) {}
    std::string Event() const override { return i % 2 ? "fps" : "osc"; }
    common::Status Run(const common::Context&) override {
      return common::Fail(common::Errorf("failure %d", i));
    }
    int i;
  };
  StartedDevice run;
  auto& [clock, cap, f, tasks, ctx, cancel, outbox, d] = run;
  for (int i = 0; i < 50000; ++i) ASSERT_TRUE(tasks.Send(ctx, std::make_shared<refused>(i)));
  // Tasks run in order: once this one ran, so had the flood.
  struct marker final : cloudCommands::Task {
    std::string Event() const override { return "marker"; }
    common::Status Run(const common::Context&) override {
      ran.set_value();
      return common::Ok();
    }
    std::promise<void> ran;
  };
  auto last = std::make_shared<marker>();
  auto ran = last->ran.get_future();
  ASSERT_TRUE(tasks.Send(ctx, last));
  ASSERT_EQ(ran.wait_for(common::testing::kDeadline), std::future_status::ready);
  clock.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(cap.AwaitCount("49964 more lines like this left out", 1));
  EXPECT_EQ(cap.Count("Device:handleCommands:"), 36u);
}

TEST(Device, ForwardsStreamsAndRunsCommands) {
  logs::Capture cap;
  Fixture f(2);
  TaskQueue tasks(cloudCommands::kTaskQueueSize);
  device::outbox::Outbox outbox;
  auto d = New(f.conn, outbox, tasks, f.storage);
  auto [ctx, cancel] = common::WithCancel(common::Context());
  d->Start(ctx);
  auto& rx0 = *f.channels[0].rx;
  auto& rx1 = *f.channels[1].rx;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rx1.SpectrumChannel().TrySend(streams::Bytes(1024, i)));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(rx0.SpectrumChannel().TrySend(streams::Bytes(1024, i)));
  ASSERT_TRUE(rx1.IqChannel().TrySend(streams::Bytes(10, 1)));
  std::string smeter = R"({"event":"smeter","data":{"value":-73.5}})";
  ASSERT_TRUE(
      f.channels[0].subRx->JsonChannel().TrySend(streams::Bytes(smeter.begin(), smeter.end())));
  ASSERT_TRUE(f.conn.AwaitWrites(7));
  // Each receiver counts its own frames of each kind.
  std::map<int, std::vector<uint32_t>> spectrumCounters;
  bool sawIq = false, sawJson = false;
  for (auto& w : f.conn.Writes()) {
    if (w.kind == device::outbox::MessageType::Text) {
      EXPECT_EQ(w.data, smeter);
      sawJson = true;
      continue;
    }
    Client h = parse(w.data);
    EXPECT_NE(h.Type, commands::headers::kBandscopeFrame);
    if (h.Type == commands::headers::kSpectrumFrame) {
      EXPECT_EQ(w.data.size(), 1042u);
      spectrumCounters[h.Receiver].push_back(h.PacketCounter);
    } else {
      EXPECT_EQ(h.Receiver, 1);
      EXPECT_EQ(h.Type, commands::headers::kIqFrame);
      EXPECT_EQ(h.Codec, 1);
      EXPECT_EQ(h.AudioChannels, 2);
      EXPECT_EQ(h.BytesPerSample, 4);
      EXPECT_EQ(h.SampleRate, 48000u);
      EXPECT_EQ(h.PacketCounter, 0u);
      sawIq = true;
    }
  }
  EXPECT_EQ(spectrumCounters, (std::map<int, std::vector<uint32_t>>{{0, {0, 1}}, {1, {0, 1, 2}}}));
  EXPECT_TRUE(sawIq && sawJson);

  // A failed write loses that message only.
  f.conn.FailNextWrites(1);
  ASSERT_TRUE(rx1.SpectrumChannel().TrySend(streams::Bytes(4, 1)));
  ASSERT_TRUE(cap.AwaitCount("Device:sendStreams:write: broken pipe", 1));
  ASSERT_TRUE(rx1.SpectrumChannel().TrySend(streams::Bytes(4, 2)));
  ASSERT_TRUE(f.conn.AwaitWrites(8));
  EXPECT_EQ(parse(f.conn.Writes().back().data).PacketCounter, 4u);
  // Frames left when the engine stopped at the session's end have no user: no error line.
  f.conn.FailNextWrites(1, device::outbox::ErrNoConnection);
  ASSERT_TRUE(rx1.SpectrumChannel().TrySend(streams::Bytes(4, 3)));
  ASSERT_TRUE(cap.AwaitCount("Device:sendStreams:write: no connection selected", 1));
  for (const std::string& line : cap.Lines()) {
    if (line.find("Device:sendStreams:write: ") == std::string::npos) continue;
    const bool noUser = line.find("no connection selected") != std::string::npos;
    EXPECT_NE(line.find(noUser ? "[DEBUG]" : "[ERROR]"), std::string::npos) << line;
  }

  // A failing command is logged with its event and nothing reaches the user.
  auto& reg = client::user::dataHandler::registry();
  struct t final : cloudCommands::Task {
    std::function<common::Status(const common::Context&)> run;
    std::string Event() const override { return "osc"; }
    common::Status Run(const common::Context& c) override { return run(c); }
  };
  auto task = std::make_shared<t>();
  task->run = [&](const common::Context& c) { return reg.at("osc")(c, f.deps, ""); };
  ASSERT_TRUE(tasks.TrySend(task));
  ASSERT_TRUE(cap.AwaitCount("Device:handleCommands:osc: address: missing receiver", 1));
  EXPECT_EQ(f.conn.Writes().size(), 8u);
  cancel();
  d.reset();
}

// A user who reads slowly: every write waits until the test opens the gate.
class slowConn final : public client::Connection {
 public:
  common::Status Close() override { return common::Ok(); }
  void Interrupt() override {}
  common::Result<client::Message> NextReader() override {
    return common::Fail(common::Error("no messages"));
  }
  common::Status WriteMessage(device::outbox::MessageType, std::string_view data) override {
    open_.wait();
    const uint32_t counter = parse(std::string(data)).PacketCounter;
    counters_.Update([&](std::vector<uint32_t>& c) { c.push_back(counter); });
    return common::Ok();
  }
  void Open() { gate_.set_value(); }
  std::vector<uint32_t> Counters() { return counters_.Get(); }
  // Waits until exactly n rows were written.
  [[nodiscard]] bool AwaitCounters(size_t n) {
    return counters_.Await([n](const std::vector<uint32_t>& c) { return c.size() == n; });
  }

 private:
  std::promise<void> gate_;
  std::shared_future<void> open_ = gate_.get_future().share();
  common::testing::Watched<std::vector<uint32_t>> counters_;
};

// The writer waits for the user instead of dropping: the rows back up into the stream's own
// queue, and every one reaches the user, in order, once the user reads again.
TEST(Device, ASlowUserHoldsTheWriterAndLosesNothing) {
  Fixture f(1);
  slowConn conn;
  TaskQueue tasks(cloudCommands::kTaskQueueSize);
  device::outbox::Outbox outbox;
  auto d = New(conn, outbox, tasks, f.storage);
  auto [ctx, cancel] = common::WithCancel(common::Context());
  d->Start(ctx);
  auto& rows = f.channels[0].rx->SpectrumChannel();
  // One row more than the queue holds: it waits in the blocked write, the queue full behind it.
  const uint32_t kRows = static_cast<uint32_t>(rows.Cap()) + 1;
  for (uint32_t i = 0; i < kRows; ++i) ASSERT_TRUE(rows.Send(ctx, streams::Bytes(16, 1)));
  const size_t held = kRows - 1;
  ASSERT_TRUE(common::testing::AwaitLen(
      rows, [&](size_t n) { return n == held; }, common::testing::kDeadline));
  EXPECT_TRUE(conn.Counters().empty());
  conn.Open();
  ASSERT_TRUE(conn.AwaitCounters(kRows));
  std::vector<uint32_t> want(kRows);
  std::iota(want.begin(), want.end(), 0u);
  EXPECT_EQ(conn.Counters(), want);
  cancel();
  d.reset();
}

}  // namespace
}  // namespace vesk::device
