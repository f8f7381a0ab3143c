// The Fw93 rows of the driver selection with the real drivers against a simulated radio: the
// roles each row keeps, and one whole tuning cycle of the Harl100 over a simulated Brek whose
// telemetry (event 24) and tuner-ready input (event 11) come from the radio.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "common/testing.hpp"
#include "tools/radiosim/fw93_radio.hpp"
#include "tools/radiosim/probe_responder.hpp"
#include "vesk/internal/client/user/dataHandler/test_support.hpp"
#include "vesk/internal/core/build.hpp"

namespace vesk::core {
namespace {

using tools::radiosim::Fw93Radio;
using tools::radiosim::Fw93RadioConfig;

class Fw93Rows : public ::testing::Test {
 protected:
  void Open(uint16_t product) {
    Fw93RadioConfig c;
    c.product = product;
    c.secure = tools::radiosim::TestSecureConfig();
    secrets_ = ::testing::TempDir() + "rows-" + std::to_string(::getpid()) + ".secrets";
    ASSERT_TRUE(tools::radiosim::WriteSecretsFile(secrets_, product, c.secure));
    ::setenv("VESK_DEVICE_SECRETS", secrets_.c_str(), 1);
    radio_ = std::make_unique<Fw93Radio>(c);
    radio_->Session().Probe().Script({tools::radiosim::Passport(product, c.firmware)});
    ASSERT_TRUE(radio_->Start());
  }
  ~Fw93Rows() override {
    if (radio_) radio_->Stop();
    if (!secrets_.empty()) ::unlink(secrets_.c_str());
  }
  common::Result<deviceSet> Build(const std::string& serial) {
    DeviceInfo d;
    d.serial = serial;
    d.ip = "127.0.0.1";
    d.port = std::to_string(radio_->Port());
    return buildDevice(ctx_, conn_, *out_, tasks_, d, DefaultConstructors());
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const auto& w : conn_.Writes()) out.push_back(w.data);
    return out;
  }

  std::unique_ptr<Fw93Radio> radio_;
  std::string secrets_;
  common::Context ctx_ = common::Context::Background();
  client::user::dataHandler::testing::ScriptedConn conn_;
  device::outbox::testing::ServedOutbox out_{conn_};
  TaskQueue tasks_{kTaskQueueSize};
};

TEST_F(Fw93Rows, EachRowKeepsItsRoles) {
  struct Case {
    const char* serial;
    uint16_t product;
    bool thermostat, tuner;
  };
  const Case cases[] = {{"QZR0500001", 0xFF01, true, false},
                        {"QZR0600001", 0xFF32, false, true},
                        {"QZR1000001", 0xFF22, false, true},
                        {"QZR0900001", 0xFF01, true, false}};  // the fallback
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    Open(c.product);
    auto set = Build(c.serial);
    ASSERT_TRUE(set) << set.error().Message();
    EXPECT_NE(set->driver, nullptr);
    EXPECT_NE(set->cw, nullptr);
    EXPECT_NE(set->streams, nullptr);
    EXPECT_EQ(set->thermostat != nullptr, c.thermostat);
    EXPECT_EQ(set->tunerDriver != nullptr, c.tuner);
    EXPECT_EQ(set->tuner != nullptr, c.tuner);
    ASSERT_TRUE(set->close);
    set->closeDevice();
    EXPECT_FALSE(radio_->Session().SessionOpen());
    radio_->Stop();
  }
}

TEST_F(Fw93Rows, BrekTunesThroughTheSelection) {
  Open(0xFF32);
  auto set = Build("QZR0612345");
  ASSERT_TRUE(set) << set.error().Message();
  set->driver->Start();
  set->driver->SetTxPower(40);
  set->tunerDriver->EnableTune(true);
  radio_->SetTunerSetting(12, 40, 1);

  // At full measuring power with an SWR the tuner has to improve (1.5 raw, 2.15 once the
  // calibration page's offset at 1.9 MHz is added).
  tools::radiosim::SensorReadings r;
  r.rmsPower = 20;
  r.swr = 1.5f;
  radio_->SendSensors(r);
  ASSERT_TRUE(conn_.AwaitWritesWhere([](const auto& writes) { return !writes.empty(); }));
  const size_t sensorsTexts = Texts().size();
  set->tuner->Start();
  // The search (48 with 1), the radio's inputs without and then with the ready flag, the
  // setting read back, and the drive given back.
  ASSERT_TRUE(radio_->Session().AwaitCount(48, 2, std::chrono::seconds(10)));
  ASSERT_TRUE(conn_.AwaitWritesWhere([](const auto& writes) {
    return std::ranges::any_of(
        writes, [](const auto& w) { return w.data.find("atu_") != std::string::npos; });
  }));
  std::vector<std::string> events;
  for (const auto& t : Texts()) {
    if (t.find("atu_") != std::string::npos) events.push_back(t);
  }
  EXPECT_EQ(events, std::vector<std::string>{
                        R"({"event":"atu_tuned", "data":{"l":12,"c":40,"direct":1}})"});
  EXPECT_GE(Texts().size(), sensorsTexts);
  ASSERT_TRUE(radio_->AwaitCommands([](const std::vector<tools::radiosim::Frame>& all) {
    return !all.empty() && all.back().cmd == 17 && all.back().payload == tools::radiosim::Bytes{40};
  }));
  set->closeDevice();
}

}  // namespace
}  // namespace vesk::core
