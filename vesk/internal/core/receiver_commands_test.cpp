// The sample-rate, bandscope and receiver-set commands as a user sends them, through the real
// driver selection, the command receiver and the device session, against a simulated radio on
// loopback: checked on the frames the radio got and the texts the user got.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/format.hpp"
#include "common/ftdi/fake/fake_device.hpp"
#include "common/test_ports.hpp"
#include "common/testing.hpp"
#include "tools/radiosim/fw93_radio.hpp"
#include "tools/radiosim/plain_radio.hpp"
#include "tools/radiosim/stream_role.hpp"
#include "tools/radiosim/zimi_role.hpp"
#include "vesk/internal/client/user/dataHandler/data_handler.hpp"
#include "vesk/internal/client/user/dataHandler/test_support.hpp"
#include "vesk/internal/core/build.hpp"
#include "vesk/internal/core/radio_test_rig.hpp"
#include "vesk/internal/device/device.hpp"
#include "vesk/internal/device/streams/receive/ddc.hpp"
#include "vesk/internal/dsp/testsignals/signals.hpp"
#include "vesk/pkg/logs/capture.hpp"

namespace vesk::core {
namespace {

using namespace std::chrono_literals;
using tools::radiosim::Frame;
using tools::radiosim::Fw93Radio;

constexpr uint16_t kStart = 1;
constexpr uint16_t kBandscope = 9;

// The start record: ports, then byte 6 channels, 7 rate code, 9 enable.
struct Start {
  int channels = 0, rateCode = 0;
  bool enable = false;
  bool operator==(const Start&) const = default;
};
Start StartOf(const Frame& f) {
  EXPECT_EQ(f.payload.size(), 10u);
  return {f.payload.at(6), f.payload.at(7), f.payload.at(9) != 0};
}

// The bandscope record: byte 0 enable, 1 decimation, then the centre in tenths of Hz as u64 from
// byte 3, or from byte 4 in the 12-byte layout of Okt and DIZ2023.
struct Scope {
  bool enable = false;
  int decimate = 0;
  double hz = 0;
  bool operator==(const Scope&) const = default;
};
Scope ScopeOf(const Frame& f) {
  EXPECT_TRUE(f.payload.size() == 11 || f.payload.size() == 12) << f.payload.size();
  const size_t at = f.payload.size() - 8;
  return {f.payload.at(0) != 0, f.payload.at(1),
          static_cast<double>(testing::U64At(f.payload, at)) / 10};
}

class RadioCommands : public ::testing::Test {
 protected:
  ~RadioCommands() override {
    cancel_();
    device_.reset();
    if (set_) set_->closeDevice();
    if (radio_) radio_->Stop();
    if (plain_) plain_->Stop();
    if (!secrets_.empty()) ::unlink(secrets_.c_str());
  }

  // A Fw93 model, or PirelDDC30, over the secure session.
  void OpenFw93(uint16_t product = 0xFF01, const std::string& serial = "QZR0500001") {
    secrets_ = ::testing::TempDir() + "receivers-" + std::to_string(::getpid()) + ".secrets";
    radio_ = testing::StartSecureRadio(product, secrets_);
    ASSERT_NE(radio_, nullptr);
    Build(testing::LoopbackDevice(serial, radio_->Port()));
  }

  // Okt or DIZ2023 over the plain link.
  void OpenPlain(uint16_t product, const char* model, const std::string& serial) {
    plain_ = tools::radiosim::StartPlainRadio({.product = product});
    ASSERT_NE(plain_, nullptr);
    ASSERT_TRUE(tools::radiosim::ScriptPlainModel(*plain_, model));
    Build(testing::LoopbackDevice(serial, plain_->CommandPort(), hostPorts_.First()));
  }

  // The USB receiver behind the simulated FTDI library.
  void OpenZimi() {
    fake_ = std::make_unique<common::ftdi::fake::ScopedFake>();
    auto device = fake_->Lib().Add("QZR02A1", std::vector<uint8_t>(64, 0xFF));
    zimi_ = std::make_unique<tools::radiosim::ZimiRole>(device, tools::radiosim::ZimiConfig{});
    Build(testing::LoopbackDevice("QZR02A1", 0));
  }

  void Build(const DeviceInfo& d) {
    auto set = testing::BuildOnLoopback(ctx_, conn_, *out_, tasks_, d);
    ASSERT_TRUE(set);
    set_ = std::move(*set);
    testing::BindDeps(deps_, *set_, conn_, *out_);
    handler_ = client::user::dataHandler::NewDataHandler(deps_, tasks_);
    device_ = std::move(set_->device);
    device_->Start(ctx_);
  }

  // One command as the user sends it; returns once the session has run it.
  void Send(const std::string& event, const std::string& data = "{}") {
    handler_->Dispatch(common::Sprintf(R"({"event":"%s","data":%s})", event, data));
    const std::string echo = common::Sprintf(R"({"n":%d})", ++syncs_);
    handler_->Dispatch(R"({"event":"echo","data":)" + echo + "}");
    const std::string reply = R"({"event":"echo","data":)" + echo + "}";
    ASSERT_TRUE(conn_.AwaitWritesWhere([&](const auto& writes) {
      return std::ranges::any_of(writes, [&](const auto& w) {
        return w.kind == client::MessageType::Text && w.data == reply;
      });
    })) << event;
  }
  // The texts the user got since the last Clear, echo replies left out.
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (auto& t : AllTexts()) {
      if (!t.starts_with(R"({"event":"echo")")) out.push_back(std::move(t));
    }
    return out;
  }
  std::vector<std::string> AllTexts() {
    std::vector<std::string> out;
    for (auto& w : conn_.Writes()) {
      if (w.kind == client::MessageType::Text) out.push_back(std::move(w.data));
    }
    return out;
  }
  // Of frames, those of cmd, in order.
  static std::vector<Frame> Only(uint16_t cmd, const std::vector<Frame>& frames) {
    std::vector<Frame> out;
    for (const auto& f : frames) {
      if (f.cmd == cmd) out.push_back(f);
    }
    return out;
  }
  static std::vector<Frame> FramesOf(const std::vector<tools::radiosim::PlainRequest>& requests) {
    std::vector<Frame> out;
    for (const auto& r : requests) out.push_back(r.frame);
    return out;
  }
  // The radio's frames of cmd, in order.
  std::vector<Frame> Got(uint16_t cmd) {
    return Only(cmd,
                plain_ ? FramesOf(tools::radiosim::PlainRequests(*plain_)) : radio_->Commands());
  }
  // Waits until done holds for the radio's frames, looked at again as each one comes; done
  // runs under the radio's lock.
  bool AwaitFrames(const std::function<bool(const std::vector<Frame>&)>& done) {
    if (plain_) {
      return tools::radiosim::AwaitPlainRequests(
          *plain_, [&](const auto& requests) { return done(FramesOf(requests)); });
    }
    return radio_->AwaitCommands(done);
  }
  // Waits until the radio has n start records.
  bool AwaitStarts(size_t n) {
    return AwaitFrames([&](const auto& frames) { return Only(kStart, frames).size() == n; });
  }
  // Waits until the radio's last bandscope record (command cmd) is want.
  bool AwaitScope(const Scope& want, uint16_t cmd = kBandscope) {
    return AwaitFrames([&](const auto& frames) {
      auto scopes = Only(cmd, frames);
      return !scopes.empty() && ScopeOf(scopes.back()) == want;
    });
  }
  std::vector<Start> Starts(size_t from = 0) {
    std::vector<Start> out;
    auto starts = Got(kStart);
    for (size_t i = from; i < starts.size(); ++i) out.push_back(StartOf(starts[i]));
    return out;
  }

  logs::Capture cap_;
  // The tests look at the line of every command they have refused.
  logs::Unlimited unlimited_;
  std::unique_ptr<Fw93Radio> radio_;
  std::unique_ptr<tools::radiosim::Radio> plain_;
  common::testing::ReservedPorts hostPorts_{2};  // the plain link's, which vesk binds
  std::unique_ptr<common::ftdi::fake::ScopedFake> fake_;
  std::unique_ptr<tools::radiosim::ZimiRole> zimi_;
  std::string secrets_;
  std::pair<common::Context, common::CancelFunc> made_ =
      common::WithCancel(common::Context::Background());
  common::Context ctx_ = made_.first;
  common::CancelFunc cancel_ = made_.second;
  client::user::dataHandler::testing::ScriptedConn conn_;
  device::outbox::testing::ServedOutbox out_{conn_};
  TaskQueue tasks_{kTaskQueueSize};
  std::optional<deviceSet> set_;
  client::user::dataHandler::Deps deps_;
  std::unique_ptr<client::user::dataHandler::DataHandler> handler_;
  std::shared_ptr<device::Device> device_;
  int syncs_ = 0;
};

constexpr char kFw93Line[] = "Device:handleCommands:";

// Rate codes of the family: 48000 0, 96000 1, 192000 2, 384000 3, 768000 4.
TEST_F(RadioCommands, RateChangeOfARunningFw93TrimsTheReceiversAndRestarts) {
  OpenFw93();
  Send("sample_rate", R"({"value":2})");
  Send("start");
  Send("receiver_enable", R"({"receiver":1,"enabled":true})");
  ASSERT_TRUE(AwaitStarts(3));
  // The start, then the restart with the second receiver.
  EXPECT_EQ(Starts(), (std::vector<Start>{{1, 2, true}, {0, 0, false}, {2, 2, true}}));
  conn_.Clear();

  Send("sample_rate", R"({"value":4})");
  ASSERT_TRUE(AwaitStarts(5));
  EXPECT_EQ(Starts(3), (std::vector<Start>{{0, 0, false}, {1, 4, true}}));
  EXPECT_EQ(
      Texts(),
      std::vector<std::string>{
          R"({"event":"receivers_state","data":{"enabled":[true,false,false],"channels":1}})"});
  EXPECT_EQ(cap_.Count("dataHandler:trimReceivers:receiver 1 off"), 1u);
  EXPECT_EQ(deps_.driver->CurrentSampleRate(), 768000);
  EXPECT_EQ(deps_.streams->Receiver(0)->Rx()->CurrentSampleRate(), 768000);
}

TEST_F(RadioCommands, RateChangeOfAStoppedFw93StartsNothing) {
  OpenFw93();
  const std::string bad[] = {R"({"value":5})", R"({"value":-1})", R"({"value":2147483647})"};
  for (const auto& data : bad) Send("sample_rate", data);
  EXPECT_EQ(cap_.Count("sample_rate: invalid sample rate index 5, device has 5 rates"), 1u);
  EXPECT_EQ(cap_.Count("sample_rate: invalid sample rate index -1, device has 5 rates"), 1u);
  Send("sample_rate", R"({"value":3})");
  Send("sample_rate", R"({"value":3})");  // the current rate: nothing
  EXPECT_TRUE(Texts().empty());
  // The rate waits for the user's start, which is the only start the radio gets.
  Send("start");
  ASSERT_TRUE(AwaitFrames([](const auto& frames) { return !Only(kStart, frames).empty(); }));
  EXPECT_EQ(Starts(), (std::vector<Start>{{1, 3, true}}));
}

TEST_F(RadioCommands, BandscopeViewReachesTheRadioAsStored) {
  OpenFw93();
  Send("sample_rate", R"({"value":2})");
  Send("start");
  Send("osc", R"({"receiver":0,"value":7000000})");
  Send("bandscope_params", R"({"frequency":7000000,"decimate":9})");
  EXPECT_TRUE(AwaitScope({false, 7, 7e6}));
  // A 20 MHz view asked outside receiver 0's zone keeps its span inside 0..80 MHz.
  Send("bandscope_params", R"({"frequency":100000000,"decimate":2})");
  EXPECT_TRUE(AwaitScope({false, 2, 70e6}));
  Send("bandscope_enable", R"({"value":true})");
  EXPECT_TRUE(AwaitScope({true, 2, 70e6}));
  EXPECT_EQ(
      Texts(),
      (std::vector<std::string>{
          R"({"event":"bandscope_state","data":{"available":true,"enabled":false,"frequency":7000000,"decimate":7,"bandwidth":80000000,"low":0,"high":80000000}})",
          R"({"event":"bandscope_state","data":{"available":true,"enabled":false,"frequency":70000000,"decimate":2,"bandwidth":80000000,"low":0,"high":80000000}})",
          R"({"event":"bandscope_state","data":{"available":true,"enabled":true,"frequency":70000000,"decimate":2,"bandwidth":80000000,"low":0,"high":80000000}})"}));

  conn_.Clear();
  const size_t scopes = Got(kBandscope).size();
  Send("bandscope_width", R"({"value":0})");
  Send("bandscope_fps", "{}");
  Send("bandscope_width", R"({"value":1024})");
  Send("bandscope_fps", R"({"value":4294967295})");
  EXPECT_EQ(cap_.Count("bandscope_width: bandscope width must be above 0"), 1u);
  EXPECT_EQ(cap_.Count("bandscope_fps: bandscope fps must be above 0"), 1u);
  // Within the zone the view stays; across the boundary it re-centres at decimation 0.
  Send("osc", R"({"receiver":0,"value":7100000})");
  EXPECT_TRUE(Texts().empty());
  Send("osc", R"({"receiver":0,"value":100000000})");
  EXPECT_TRUE(AwaitScope({true, 0, 120e6}));
  EXPECT_EQ(
      Texts(),
      std::vector<std::string>{
          R"({"event":"bandscope_state","data":{"available":true,"enabled":true,"frequency":120000000,"decimate":0,"bandwidth":80000000,"low":80000000,"high":160000000}})"});
  EXPECT_EQ(Got(kBandscope).size(), scopes + 1);

  Send("bandscope_enable", R"({"value":false})");
  EXPECT_TRUE(AwaitScope({false, 0, 120e6}));
  EXPECT_EQ(cap_.Count(kFw93Line), 2u);
}

struct Model {
  const char* name;
  uint16_t product;
  const char* serial;
  uint16_t scopeCmd;
  int64_t bandwidthHz;
  const char* plain = nullptr;  // the plain-link model's name
};

class NetworkModels : public RadioCommands, public ::testing::WithParamInterface<Model> {};

// Each network model's own bandscope record carries the view as stored.
TEST_P(NetworkModels, BandscopeDecimationReachesTheRadioClamped) {
  const Model& m = GetParam();
  if (m.plain != nullptr) {
    OpenPlain(m.product, m.plain, m.serial);
  } else {
    OpenFw93(m.product, m.serial);
  }
  Send("start");
  Send("bandscope_params", R"({"frequency":7000000,"decimate":9})");
  EXPECT_TRUE(AwaitScope({false, 7, 7e6}, m.scopeCmd));
  EXPECT_EQ(
      Texts(),
      std::vector<std::string>{common::Sprintf(
          R"({"event":"bandscope_state","data":{"available":true,"enabled":false,"frequency":7000000,"decimate":7,"bandwidth":%d,"low":0,"high":%d}})",
          m.bandwidthHz, m.bandwidthHz)});
}

INSTANTIATE_TEST_SUITE_P(
    , NetworkModels,
    ::testing::Values(
        Model{"ZarnFw93", 0xFF01, "QZR0500001", 9, 80000000},
        Model{"PirelDDC30", tools::radiosim::kProductDDC30, "QZR0100001", 5, 62500000},
        Model{"Okt", tools::radiosim::kProductOkt, "QZR0300001", 24, 62500000, "okt"},
        Model{"DIZ2023", tools::radiosim::kProductDIZ2023, "QZR1100001", 34, 80000000, "diz2023"}),
    [](const ::testing::TestParamInfo<Model>& model) { return std::string(model.param.name); });

// Three receiver channels leave the Fw93 no DDC for the bandscope.
TEST_F(RadioCommands, ReceiversTakeTheBandscopeDdcFirst) {
  OpenFw93();
  Send("sample_rate", R"({"value":2})");
  Send("start");
  Send("bandscope_enable", R"({"value":true})");
  ASSERT_TRUE(AwaitScope({true, 0, 40e6}));
  conn_.Clear();
  const size_t starts = Starts().size();
  const size_t mark = radio_->Commands().size();

  // The bandscope goes off before the restart with three channels, and stays off after it.
  Send("receiver_enable", R"({"receiver":2,"enabled":true})");
  ASSERT_TRUE(AwaitStarts(starts + 2));
  EXPECT_EQ(Starts(starts), (std::vector<Start>{{0, 0, false}, {3, 2, true}}));
  ASSERT_TRUE(AwaitScope({false, 0, 40e6}));
  // The scope was already off before the restart: its last frame may still be on the way.
  std::vector<std::string> order;
  EXPECT_TRUE(AwaitFrames([&](const auto& frames) {
    order.clear();
    for (size_t i = mark; i < frames.size(); ++i) {
      if (frames[i].cmd == kBandscope) order.push_back(ScopeOf(frames[i]).enable ? "on" : "off");
      if (frames[i].cmd == kStart) order.push_back(StartOf(frames[i]).enable ? "start" : "stop");
    }
    return order.size() >= 4;
  }));
  EXPECT_EQ(order, (std::vector<std::string>{"off", "stop", "start", "off"}));
  EXPECT_EQ(
      Texts(),
      (std::vector<std::string>{
          R"({"event":"receivers_state","data":{"enabled":[true,false,true],"channels":3}})",
          R"({"event":"bandscope_state","data":{"available":false,"enabled":false,"frequency":40000000,"decimate":0,"bandwidth":80000000,"low":0,"high":80000000}})"}));

  // Refused while three channels stream: the state shows why.
  conn_.Clear();
  Send("bandscope_enable", R"({"value":true})");
  EXPECT_EQ(cap_.Count("bandscope_enable: bandscope DDC is taken by a receiver"), 1u);
  EXPECT_EQ(
      Texts(),
      std::vector<std::string>{
          R"({"event":"bandscope_state","data":{"available":false,"enabled":false,"frequency":40000000,"decimate":0,"bandwidth":80000000,"low":0,"high":80000000}})"});

  // At 384 kHz the radio cannot stream three channels: the refusal gives the bandscope back.
  Send("receiver_enable", R"({"receiver":2,"enabled":false})");
  Send("sample_rate", R"({"value":3})");
  Send("bandscope_enable", R"({"value":true})");
  ASSERT_TRUE(AwaitScope({true, 0, 40e6}));
  conn_.Clear();
  const size_t before = Starts().size();
  const size_t scopes = Got(kBandscope).size();
  Send("receiver_enable", R"({"receiver":2,"enabled":true})");
  ASSERT_TRUE(AwaitFrames(
      [&](const auto& frames) { return Only(kBandscope, frames).size() == scopes + 2; }));
  auto last = Got(kBandscope);
  EXPECT_EQ(ScopeOf(last[scopes]), (Scope{false, 0, 40e6}));
  EXPECT_EQ(ScopeOf(last[scopes + 1]), (Scope{true, 0, 40e6}));
  EXPECT_EQ(Starts().size(), before);
  EXPECT_TRUE(Texts().empty());
  EXPECT_EQ(cap_.Count("receiver_enable: receiver 2: zarn fw93: 3 receivers need a sample rate up "
                       "to 192000, current is 384000"),
            1u);
  EXPECT_FALSE(deps_.streams->Enabled(2));
  EXPECT_TRUE(deps_.streams->Bandscope()->View().Enabled);
}

TEST_F(RadioCommands, AUsbReceiverHasNoBandscope) {
  OpenZimi();
  for (const char* name :
       {"bandscope_enable", "bandscope_params", "bandscope_width", "bandscope_fps"}) {
    Send(name);
    EXPECT_EQ(cap_.Count(std::string(name) + ": device has no bandscope"), 1u) << name;
  }
  Send("bandscope_state");
  Send("osc", R"({"receiver":0,"value":100000000})");
  Send("receiver_enable", R"({"receiver":0,"enabled":true})");
  Send("receiver_enable", R"({"receiver":1,"enabled":true})");
  EXPECT_EQ(cap_.Count("receiver_enable: address: receiver 1, device has 1"), 1u);
  EXPECT_EQ(
      Texts(),
      (std::vector<std::string>{
          R"({"event":"bandscope_state","data":{"available":false,"enabled":false,"frequency":0,"decimate":0,"bandwidth":0,"low":0,"high":0}})",
          R"({"event":"receivers_state","data":{"enabled":[true],"channels":1}})"}));
  EXPECT_EQ(cap_.Count("warnNyquist"), 0u);
}

TEST_F(RadioCommands, ReceiverSetEdges) {
  OpenFw93();
  Send("receiver_enable", R"({"receiver":0,"enabled":true})");
  Send("receiver_enable", R"({"receiver":0,"enabled":false})");
  EXPECT_EQ(cap_.Count("receiver_enable: receiver 0 is always on"), 1u);
  // Receiver 2 beside receiver 0 alone makes three channels; the stopped radio starts nothing.
  Send("receiver_enable", R"({"receiver":2,"enabled":true})");
  Send("receivers_state");
  EXPECT_EQ(
      Texts(),
      (std::vector<std::string>{
          R"({"event":"receivers_state","data":{"enabled":[true,false,false],"channels":1}})",
          R"({"event":"bandscope_state","data":{"available":true,"enabled":false,"frequency":40000000,"decimate":0,"bandwidth":80000000,"low":0,"high":80000000}})",
          R"({"event":"receivers_state","data":{"enabled":[true,false,true],"channels":3}})",
          R"({"event":"bandscope_state","data":{"available":false,"enabled":false,"frequency":40000000,"decimate":0,"bandwidth":80000000,"low":0,"high":80000000}})",
          R"({"event":"receivers_state","data":{"enabled":[true,false,true],"channels":3}})"}));

  // At a rate too high for three the flag comes back and nothing is written.
  Send("receiver_enable", R"({"receiver":2,"enabled":false})");
  Send("sample_rate", R"({"value":3})");
  conn_.Clear();
  Send("receiver_enable", R"({"receiver":2,"enabled":true})");
  EXPECT_TRUE(Texts().empty());
  EXPECT_FALSE(deps_.streams->Enabled(2));
  Send("channel_b_enable", R"({"receiver":0,"channel":0,"enabled":true})");
  EXPECT_EQ(cap_.Count("channel_b_enable: channel A runs with its receiver and is not switched "
                       "by channel_b_enable"),
            1u);
  for (const char* bad : {R"({"receiver":-1,"enabled":true})", R"({"receiver":3,"enabled":true})",
                          R"({"enabled":true})", R"({"receiver":1,"enabled":1})"}) {
    Send("receiver_enable", bad);
  }
  EXPECT_EQ(cap_.Count("receiver_enable: address: "), 3u);
  EXPECT_EQ(cap_.Count("receiver_enable: unmarshal data: "), 1u);
  EXPECT_TRUE(Texts().empty());
  EXPECT_TRUE(Starts().empty());
}

TEST_F(RadioCommands, TuningWarnsAcrossNyquistZones) {
  OpenFw93();
  Send("osc", R"({"receiver":0,"value":7000000})");
  Send("osc", R"({"receiver":1,"value":70000000})");
  EXPECT_EQ(cap_.Count("warnNyquist"), 0u);
  Send("osc", R"({"receiver":1,"value":100000000})");
  EXPECT_EQ(cap_.Count("dataHandler:warnNyquist:receiver 1 at 1e+08 Hz is in Nyquist zone 1, "
                       "receiver 0 in 0"),
            1u);
  EXPECT_EQ(deps_.driver->Frequency(1), 100e6) << "tuned all the same";
  EXPECT_TRUE(Texts().empty());
  // The farthest frequencies reach a streaming radio saturated; the view follows receiver 0.
  Send("start");
  Send("osc", R"({"receiver":2,"value":1e308})");
  Send("osc", R"({"receiver":0,"value":-1e308})");
  EXPECT_EQ(cap_.Count("dataHandler:warnNyquist:receiver 2 at 1e+308 Hz"), 1u);
  EXPECT_EQ(cap_.Count(kFw93Line), 0u);
  ASSERT_EQ(Texts().size(), 1u);
  EXPECT_TRUE(Texts()[0].starts_with(R"({"event":"bandscope_state")"));
}

TEST_F(RadioCommands, FilterOnChannelOneMovesTheSubReceiversBand) {
  OpenFw93();
  auto& bank =
      dynamic_cast<dsp::filters::DefaultFilters&>(deps_.streams->Receiver(0)->Control().Filters());
  const auto wfm = bank.WfmFIR()->Response();
  const auto subWfm = bank.SubWfmFIR()->Response();
  const auto subMain = bank.SubMainFIR()->Response();
  Send("filter", R"({"receiver":0,"channel":1,"low":-5000,"high":5000})");
  EXPECT_EQ(bank.WfmFIR()->Response(), wfm);
  EXPECT_NE(bank.SubWfmFIR()->Response(), subWfm);
  EXPECT_NE(bank.SubMainFIR()->Response(), subMain);
  Send("filter", R"({"receiver":0,"channel":1,"low":1e308,"high":-1e308})");
  EXPECT_EQ(cap_.Count(kFw93Line), 0u);
}

TEST_F(RadioCommands, WfmStateOutsideWideFm) {
  OpenFw93();
  Send("wfm_stereo", R"({"receiver":1,"channel":1,"enabled":true})");
  Send("wfm_state", R"({"receiver":1,"channel":1})");
  Send("wfm_state", R"({"receiver":0,"channel":2})");
  EXPECT_EQ(
      Texts(),
      (std::vector<std::string>{
          R"({"event":"wfm_state","data":{"receiver":1,"channel":1,"stereo":true,"locked":false,"pilot":0}})",
          R"({"event":"wfm_state","data":{"receiver":1,"channel":1,"stereo":true,"locked":false,"pilot":0}})",
          R"({"event":"rds","data":{"receiver":1,"channel":1,"pi":0,"station":"","text":""}})"}));
  EXPECT_EQ(cap_.Count("wfm_state: address: channel 2, want 0 or 1"), 1u);
}

// The multiplex with pilot and RDS at 384 kHz through the radio's receive stream.
TEST_F(RadioCommands, WideFmGivesTheLockedPilotAndTheStation) {
  namespace ts = dsp::testsignals;
  OpenFw93();
  Send("sample_rate", R"({"value":3})");
  Send("modulation", R"({"receiver":0,"state":7})");
  Send("wfm_stereo", R"({"receiver":0,"channel":0,"enabled":true})");
  Send("start");
  // The radio takes the host's stream ports from the start record as it records it.
  ASSERT_TRUE(AwaitFrames([](const auto& frames) {
    return std::ranges::any_of(Only(kStart, frames),
                               [](const Frame& f) { return StartOf(f).enable; });
  }));
  ASSERT_NE(radio_->RxPort(), 0);
  const double rate = 384000;
  ts::Multiplex m;
  m.leftAmp = 0.4;
  m.rdsBits = ts::EncodeGroups(ts::StationGroups(0x4A51, "VESK", "Left only"));
  const auto fm = ts::WideFm(m, static_cast<size_t>(rate * 3.5), rate);
  auto* ddc = static_cast<device::streams::receive::DDC*>(deps_.streams->Receiver(0));
  const auto period = std::chrono::duration<double>(200 / rate / 2);
  const auto begin = std::chrono::steady_clock::now();
  const std::string rds =
      R"({"event":"rds","data":{"receiver":0,"channel":0,"pi":19025,"station":"VESK",)";
  bool heard = false;
  auto ask = [&] {
    conn_.Clear();
    Send("wfm_state", R"({"receiver":0,"channel":0})");
    for (const auto& t : Texts()) heard = heard || t.starts_with(rds);
  };
  for (size_t k = 0; (k + 1) * 200 <= fm.size() && !heard; ++k) {
    radio_->SendReceive(0, static_cast<uint16_t>(k),
                        tools::radiosim::EncodeIq24({fm.data() + k * 200, 200}));
    if (k % 16 != 15) continue;
    std::this_thread::sleep_until(
        begin + std::chrono::duration_cast<std::chrono::nanoseconds>(period * (k + 1)));
    ASSERT_TRUE(common::testing::AwaitLen(
        ddc->MainRx()->AudioInput(), [&](size_t n) { return n < 256; }, 30s));
    if (k % 1600 == 1599) ask();
  }
  // The receiver may still be working through the last blocks; it tells the user of each new
  // station decode as it makes it, after the last ask's reply or in it.
  ASSERT_TRUE(heard || conn_.AwaitWritesWhere([&](const auto& writes) {
    return std::ranges::any_of(writes, [&](const auto& w) {
      return w.kind == client::MessageType::Text && w.data.starts_with(rds);
    });
  })) << "no station";
  if (!heard) ask();
  ASSERT_TRUE(heard) << "no station";
  auto texts = Texts();
  EXPECT_NE(
      std::ranges::find_if(
          texts,
          [](const std::string& t) {
            return t.starts_with(
                R"({"event":"wfm_state","data":{"receiver":0,"channel":0,"stereo":true,"locked":true,"pilot":)");
          }),
      texts.end())
      << ::testing::PrintToString(texts);
}

}  // namespace
}  // namespace vesk::core
