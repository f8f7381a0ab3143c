#include "vesk/internal/device/device.hpp"

#include <gtest/gtest.h>

#include "vesk/internal/client/user/dataHandler/data_handler.hpp"
#include "vesk/internal/client/user/dataHandler/test_support.hpp"
#include "vesk/pkg/logs/capture.hpp"

namespace vesk::device {
namespace {

using commands::headers::Client;
using commands::headers::ParseClient;
using dataHandler::testing::Fixture;
using dataHandler::testing::WaitUntil;

Client parse(const std::string& data) {
  auto p = ParseClient(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  EXPECT_TRUE(p);
  return p ? p->header : Client{};
}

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
    streams::Audio a{{1, 2, 3}, c.codec, 2, 48000, 77};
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

TEST(Device, ForwardsStreamsAndRunsCommands) {
  logs::Capture cap;
  Fixture f(2);
  TaskQueue tasks(cloudCommands::kTaskQueueSize);
  auto d = New(f.conn, tasks, f.storage);
  auto [ctx, cancel] = common::WithCancel(common::Context());
  d->Start(ctx);
  auto& rx1 = *f.channels[1].rx;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rx1.SpectrumChannel().TrySend(streams::Bytes(1024, i)));
  ASSERT_TRUE(rx1.IqChannel().TrySend(streams::Bytes(10, 1)));
  std::string smeter = R"({"event":"smeter","data":{"value":-73.5}})";
  ASSERT_TRUE(
      f.channels[0].subRx->JsonChannel().TrySend(streams::Bytes(smeter.begin(), smeter.end())));
  ASSERT_TRUE(WaitUntil([&] { return f.conn.Writes().size() == 5; }));
  std::vector<uint32_t> spectrumCounters;
  bool sawIq = false, sawJson = false;
  for (auto& w : f.conn.Writes()) {
    if (w.kind == client::MessageType::Text) {
      EXPECT_EQ(w.data, smeter);
      sawJson = true;
      continue;
    }
    Client h = parse(w.data);
    EXPECT_EQ(h.Receiver, 1);
    EXPECT_NE(h.Type, commands::headers::kBandscopeFrame);
    if (h.Type == commands::headers::kSpectrumFrame) {
      EXPECT_EQ(w.data.size(), 1042u);
      spectrumCounters.push_back(h.PacketCounter);
    } else {
      EXPECT_EQ(h.Type, commands::headers::kIqFrame);
      EXPECT_EQ(h.Codec, 1);
      EXPECT_EQ(h.AudioChannels, 2);
      EXPECT_EQ(h.BytesPerSample, 4);
      EXPECT_EQ(h.SampleRate, 48000u);
      EXPECT_EQ(h.PacketCounter, 0u);
      sawIq = true;
    }
  }
  EXPECT_EQ(spectrumCounters, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_TRUE(sawIq && sawJson);

  // A failed write loses that message only.
  f.conn.FailNextWrites(1);
  ASSERT_TRUE(rx1.SpectrumChannel().TrySend(streams::Bytes(4, 1)));
  ASSERT_TRUE(cap.AwaitCount("Device:sendStreams:write: broken pipe", 1));
  ASSERT_TRUE(rx1.SpectrumChannel().TrySend(streams::Bytes(4, 2)));
  ASSERT_TRUE(WaitUntil([&] { return f.conn.Writes().size() == 6; }));
  EXPECT_EQ(parse(f.conn.Writes().back().data).PacketCounter, 4u);

  // A failing command is logged with its event and nothing reaches the user.
  auto& reg = dataHandler::registry();
  struct t final : cloudCommands::Task {
    std::function<common::Status(const common::Context&)> run;
    std::string Event() const override { return "osc"; }
    common::Status Run(const common::Context& c) override { return run(c); }
  };
  auto task = std::make_shared<t>();
  task->run = [&](const common::Context& c) { return reg.at("osc")(c, f.deps, ""); };
  ASSERT_TRUE(tasks.TrySend(task));
  ASSERT_TRUE(cap.AwaitCount("Device:handleCommands:osc: address: missing receiver", 1));
  EXPECT_EQ(f.conn.Writes().size(), 6u);
  cancel();
  d.reset();
}

}  // namespace
}  // namespace vesk::device
