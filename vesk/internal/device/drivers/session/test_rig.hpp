#pragma once
// For the session-link driver tests: the simulated radio (a Fw93 transceiver, or as product
// 0xFF12 the PirelDDC30) over loopback with the secure-channel key that a secrets file of the
// test's own gives the driver, the radio's address record, a user connection that records what
// the user got, the run's context (cancelled when the test ends) and a check that receive
// datagrams reach receiver 0's audio.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <complex>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "tools/radiosim/fw93_radio.hpp"
#include "tools/radiosim/stream_role.hpp"
#include "vesk/internal/client/user/dataHandler/test_support.hpp"
#include "vesk/internal/device/drivers/transport.hpp"
#include "vesk/internal/device/outbox/outbox_testing.hpp"
#include "vesk/internal/device/streams/manager.hpp"

namespace vesk::device::drivers::session::testing {

class SessionRadioTest : public ::testing::Test {
 protected:
  using Write = client::user::dataHandler::testing::ScriptedConn::Write;

  // Starts the radio of c, keyed as the secrets file says; device_ then names it.
  void Open(tools::radiosim::Fw93RadioConfig c) {
    c.secure = tools::radiosim::TestSecureConfig();
    secrets_ = ::testing::TempDir() + "session-" + std::to_string(::getpid()) + ".secrets";
    ASSERT_TRUE(tools::radiosim::WriteSecretsFile(secrets_, c.product, c.secure));
    ::setenv("VESK_DEVICE_SECRETS", secrets_.c_str(), 1);
    radio_ = std::make_unique<tools::radiosim::Fw93Radio>(c);
    ASSERT_TRUE(radio_->Start());
    device_.ip = "127.0.0.1";
    device_.port = std::to_string(radio_->Port());
  }
  ~SessionRadioTest() override {
    cancel_();
    if (radio_) radio_->Stop();
    if (!secrets_.empty()) ::unlink(secrets_.c_str());
  }

  // The texts the user got.
  std::vector<std::string> Texts() {
    const auto writes = conn_.Writes();
    for (const auto& w : writes) EXPECT_EQ(w.kind, device::outbox::MessageType::Text);
    return textsOf(writes);
  }
  // Waits until pred(the texts the user got) holds.
  template <typename Pred>
  [[nodiscard]] bool AwaitTexts(Pred&& pred) {
    return conn_.AwaitWritesWhere(
        [&](const std::vector<Write>& writes) { return pred(textsOf(writes)); });
  }

  // Sends receive datagrams of a tone on channel 0 (polling every 20th) until receiver 0 of
  // storage gives audio; false when 400 datagrams gave none.
  bool AudioFromReceiverZero(streams::Storage& storage) {
    auto rx = storage.Receiver(0);
    if (rx == nullptr) return false;
    rx->Start(ctx_);
    std::vector<std::complex<double>> tone(tools::radiosim::kStreamPairs);
    for (size_t i = 0; i < tone.size(); ++i) {
      tone[i] = std::polar(0.3, 0.2 * static_cast<double>(i));
    }
    const tools::radiosim::Bytes iq = tools::radiosim::EncodeIq24(tone);
    bool audio = false;
    for (uint16_t n = 0; n < 400 && !audio; ++n) {
      radio_->SendReceive(0, n, iq);
      if (n % 20 == 19) {
        auto [poll, stopPoll] = common::WithTimeout(ctx_, std::chrono::milliseconds(50));
        audio = rx->Rx()->AudioChannel().Recv(poll).has_value();
        stopPoll();
      }
    }
    rx->Stop();
    return audio;
  }

  static std::vector<std::string> textsOf(const std::vector<Write>& writes) {
    std::vector<std::string> out;
    for (const auto& w : writes) out.push_back(w.data);
    return out;
  }

  std::unique_ptr<tools::radiosim::Fw93Radio> radio_;
  DeviceInfo device_;
  client::user::dataHandler::testing::ScriptedConn conn_;
  device::outbox::testing::ServedOutbox out_{conn_};
  std::string secrets_;
  std::pair<common::Context, common::CancelFunc> run_ =
      common::WithCancel(common::Context::Background());
  common::Context ctx_ = run_.first;
  common::CancelFunc cancel_ = run_.second;
};

}  // namespace vesk::device::drivers::session::testing
