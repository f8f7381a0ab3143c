#include "vesk/internal/device/drivers/pirelDDC30/pirel_ddc30.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <complex>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/testing.hpp"
#include "tools/radiosim/fw93_radio.hpp"
#include "tools/radiosim/stream_role.hpp"
#include "vesk/internal/client/user/dataHandler/test_support.hpp"
#include "vesk/internal/device/streams/audio_encoder.hpp"
#include "vesk/internal/device/streams/manager.hpp"

namespace vesk::device::drivers::pirelDDC30 {
namespace {

using namespace std::chrono_literals;
using tools::radiosim::Bytes;
using tools::radiosim::Frame;
using tools::radiosim::Fw93Radio;
using tools::radiosim::Fw93RadioConfig;

constexpr uint16_t kSessionOpen = 8;

class PirelDDC30Test : public ::testing::Test {
 protected:
  void Open(Fw93RadioConfig c = {}) {
    c.product = tools::radiosim::kProductDDC30;
    if (c.firmware == Fw93RadioConfig{}.firmware) c.firmware = 22;
    c.secure = tools::radiosim::TestSecureConfig();
    secrets_ = ::testing::TempDir() + "ddc30-" + std::to_string(::getpid()) + ".secrets";
    ASSERT_TRUE(tools::radiosim::WriteSecretsFile(secrets_, c.product, c.secure));
    ::setenv("VESK_DEVICE_SECRETS", secrets_.c_str(), 1);
    radio_ = std::make_unique<Fw93Radio>(c);
    ASSERT_TRUE(radio_->Start());
    device_.ip = "127.0.0.1";
    device_.port = std::to_string(radio_->Port());
  }
  ~PirelDDC30Test() override {
    cancel_();
    if (radio_) radio_->Stop();
    if (!secrets_.empty()) ::unlink(secrets_.c_str());
  }

  // The device commands (cmd, address) from index from on, session opens apart.
  std::vector<std::pair<uint16_t, uint32_t>> Steps(size_t from) {
    auto all = radio_->Commands();
    std::vector<std::pair<uint16_t, uint32_t>> out;
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i].cmd != kSessionOpen) out.emplace_back(all[i].cmd, all[i].address);
    }
    return out;
  }
  size_t Opens() {
    size_t n = 0;
    for (const Frame& f : radio_->Commands()) n += f.cmd == kSessionOpen ? 1 : 0;
    return n;
  }
  Bytes Last(uint16_t cmd) {
    Bytes out;
    for (const Frame& f : radio_->Commands()) {
      if (f.cmd == cmd) out = f.payload;
    }
    return out;
  }

  std::unique_ptr<Fw93Radio> radio_;
  DeviceInfo device_;
  dataHandler::testing::ScriptedConn conn_;
  std::string secrets_;
  std::pair<common::Context, common::CancelFunc> made_ =
      common::WithCancel(common::Context::Background());
  common::Context ctx_ = made_.first;
  common::CancelFunc cancel_ = made_.second;
};

TEST_F(PirelDDC30Test, OpensStartsWithTheStoredStateAndStops) {
  Open();
  auto made = ConstructPirelDDC30(ctx_, conn_, device_);
  ASSERT_TRUE(made) << made.error().Message();
  auto& d = *made->driver;
  using StepList = std::vector<std::pair<uint16_t, uint32_t>>;
  EXPECT_EQ(Steps(0), (StepList{{26, 0}, {14, 0}}));
  EXPECT_EQ(Opens(), 1u);
  EXPECT_DOUBLE_EQ(d.CurrentPreampCoeff(), 2.5);  // attenuator out: the page's Preamp[1]
  EXPECT_NE(d.DeviceInfo().find(R"("mcu_version":22,)"), std::string::npos) << d.DeviceInfo();

  // Stored while stopped, sent by the start.
  d.SetFrequency(0, 7'100'000.05);
  d.SetExtCtrl(5, 9);
  d.SetSampleRate(39062.5);  // not in the list: kept at 48000
  EXPECT_EQ(d.CurrentSampleRate(), 48000);
  const size_t before = radio_->Commands().size();
  d.Start();
  ASSERT_TRUE(d.IsStarted());
  EXPECT_EQ(Opens(), 2u);
  EXPECT_EQ(Steps(before), (StepList{{6, 0}, {2, 0}, {5, 0}, {3, 0}, {7, 0}, {4, 0}, {1, 0}}));
  const auto port = static_cast<uint16_t>(radio_->RxPort());
  ASSERT_NE(port, 0);
  EXPECT_EQ(Last(1), (Bytes{static_cast<uint8_t>(port), static_cast<uint8_t>(port >> 8), 0, 0, 0, 0,
                            1, 0, 0, 1}));
  EXPECT_EQ(Last(2), (Bytes{0xC1, 0x5F, 0x3B, 0x04, 0, 0, 0, 0}));  // 71 000 001 tenths
  EXPECT_EQ(Last(3), Bytes{1});
  EXPECT_EQ(Last(7), Bytes{1});
  EXPECT_EQ(Last(4), (Bytes{5, 0, 0, 0}));

  // While streaming a setter sends at once; rounding of .04 goes down.
  d.SetFrequency(0, 7'100'000.04);
  d.SetPreamp(-20);
  ASSERT_TRUE(radio_->Session().AwaitCount(3, 2));
  EXPECT_EQ(Last(2), (Bytes{0xC0, 0x5F, 0x3B, 0x04, 0, 0, 0, 0}));
  EXPECT_EQ(Last(3), Bytes{0});
  EXPECT_DOUBLE_EQ(d.CurrentPreampCoeff(), 1.5);

  d.Close();
  ASSERT_TRUE(radio_->Session().AwaitCount(1, 2));
  EXPECT_EQ(Last(1), Bytes(10, 0));
  EXPECT_FALSE(d.IsStarted());
}

TEST_F(PirelDDC30Test, OpeningFailures) {
  struct Case {
    const char* name;
    Fw93RadioConfig config;
    const char* error;
  };
  Fw93RadioConfig silent, old;
  silent.silentPassport = true;
  old.firmware = 21;
  const Case cases[] = {
      {"silent passport", silent, "ddc30: read passport: no answer"},
      {"firmware 21", old, "ddc30: firmware 21 is older than 22, update the device firmware"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(c.config);
    auto made = ConstructPirelDDC30(ctx_, conn_, device_);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().Message(), c.error);
    radio_->Stop();
  }
}

TEST_F(PirelDDC30Test, CorruptPageLeavesTheCoefficientsAtZero) {
  Fw93RadioConfig c;
  c.page = tools::radiosim::PageMode::BadCrc;
  Open(c);
  auto made = ConstructPirelDDC30(ctx_, conn_, device_);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->driver->CurrentPreampCoeff(), 0);
  made->driver->Close();
}

TEST_F(PirelDDC30Test, RefusedStartStaysStopped) {
  Fw93RadioConfig c;
  c.refuseStart = true;
  Open(c);
  auto made = ConstructPirelDDC30(ctx_, conn_, device_);
  ASSERT_TRUE(made) << made.error().Message();
  made->driver->Start();
  EXPECT_FALSE(made->driver->IsStarted());
  made->driver->Close();
}

TEST_F(PirelDDC30Test, ReceiveDatagramsReachReceiverZero) {
  Open();
  auto made = ConstructPirelDDC30(ctx_, conn_, device_);
  ASSERT_TRUE(made) << made.error().Message();
  made->driver->Start();
  ASSERT_TRUE(made->driver->IsStarted());
  auto rx = made->streams->Receiver(0);
  ASSERT_NE(rx, nullptr);
  rx->Start(ctx_);
  std::vector<std::complex<double>> tone(tools::radiosim::kStreamPairs);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = std::polar(0.3, 0.2 * static_cast<double>(i));
  const Bytes iq = tools::radiosim::EncodeIq24(tone);
  std::optional<common::Result<streams::Audio>> audio;
  for (uint16_t n = 0; n < 400 && !audio; ++n) {
    radio_->SendReceive(0, n, iq);
    if (n % 20 == 19) {
      auto [poll, stopPoll] = common::WithTimeout(ctx_, 50ms);
      if (auto a = rx->Rx()->AudioChannel().Recv(poll)) audio = std::move(a);
      stopPoll();
    }
  }
  EXPECT_TRUE(audio.has_value()) << "no audio from receiver 0";
  rx->Stop();
  made->driver->Close();
}

}  // namespace
}  // namespace vesk::device::drivers::pirelDDC30
