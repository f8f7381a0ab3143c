// vesk as a process under a relay that stops reading, a user who sends an oversize message or
// a flood of large ones, and a hang-up while it transmits. The user is a plain websocket client on
// the relay's user path, so no browser is needed.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>

#include "common/websocket/client.hpp"
#include "tools/e2e/rig.hpp"

namespace {

using namespace tools::e2e;
using tools::radiosim::Frame;

constexpr uint16_t kFw93TxSwitchCmd = 16;  // the Fw93's transmitter switch
constexpr uint8_t kAudioFrameType = 2;
// From the relay's falling silent to vesk's noticing: a ping interval and the pong deadline of
// the relay link (2 s and 4 s), with room for a loaded machine.
constexpr auto kNoticeLimit = 12s;

// vesk's resident set in bytes, 0 once it is gone.
size_t Rss(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// The remote user as a websocket on the relay's user path: sends commands and raw messages and
// counts vesk's audio frames.
class WsUser {
 public:
  explicit WsUser(const std::string& url) {
    common::websocket::Options o;
    o.proxyFromEnvironment = false;
    auto socket = common::websocket::Dial(common::Context(), url, o);
    if (!socket) return;
    socket_ = std::move(*socket);
    reader_ = std::jthread([this] {
      for (;;) {
        auto msg = socket_->Read();
        if (!msg) {
          if (common::Is(msg.error(), common::websocket::ErrMessageTooLarge)) continue;
          return;
        }
        if (msg->data.size() > 1 && static_cast<uint8_t>(msg->data[0]) == kAudioFrameType) {
          audioFrames_.Update([](size_t& n) { ++n; });
        }
      }
    });
  }
  ~WsUser() {
    if (socket_) socket_->Close();
  }
  bool Open() const { return socket_ != nullptr; }
  bool Command(const std::string& event, const json& data = nullptr) {
    json envelope{{"event", event}};
    if (!data.is_null()) envelope["data"] = data;
    return Send(envelope.dump());
  }
  bool Send(std::string_view text,
            common::websocket::FrameType type = common::websocket::FrameType::Text) {
    return socket_ && socket_->Write(type, text).has_value();
  }
  size_t AudioFrames() const { return audioFrames_.Get(); }
  // Waits until n more audio frames than `from` came.
  bool AwaitAudio(size_t from, size_t n = 20) {
    return audioFrames_.Await([&](size_t got) { return got >= from + n; }, 30s);
  }

 private:
  std::unique_ptr<common::websocket::Socket> socket_;
  common::testing::Watched<size_t> audioFrames_{0};
  std::jthread reader_;
};

class HostileLink : public EndToEnd {
 protected:
  // A Fw93 transceiver, vesk at INFO with its user on the relay, and the radio streaming.
  VeskChild& Begin() {
    StartFw93(0xFF01);
    user_ = std::make_unique<WsUser>(UserUrl());
    EXPECT_TRUE(user_->Open());
    VeskChild& vesk = StartVeskForUser("QZR0500001", {"VESK_LOG_LEVEL=INFO"});
    EXPECT_TRUE(common::testing::WaitUntil([&] { return radio_->Session().SessionOpen(); }, 20s));
    EXPECT_TRUE(user_->Command("start"));
    EXPECT_TRUE(user_->AwaitAudio(0)) << "no audio before the test's own part";
    return vesk;
  }
  // SIGTERM (or another signal) ends vesk within 5 s with 0 and the radio given back.
  void ExpectCleanEnd(VeskChild& vesk, int signal = SIGTERM) {
    const auto sent = std::chrono::steady_clock::now();
    vesk.Signal(signal);
    const auto code = vesk.Wait(10s);
    ASSERT_TRUE(code) << "still running 10 s after the signal";
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
    EXPECT_EQ(*code, 0);
    EXPECT_FALSE(radio_->Session().SessionOpen());
    ExpectNoSanitizerReport(vesk.Output());
  }
  size_t Lines(VeskChild& vesk, std::string_view needle) {
    const std::string out = vesk.Output();
    size_t n = 0;
    for (size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) {
      ++n;
    }
    return n;
  }

  // A session keyed by its user, ended by the signal.
  void StopWhileKeyed(int signal) {
    VeskChild& vesk = Begin();
    EXPECT_TRUE(user_->Command("tx_power", {{"value", 25}}));
    EXPECT_TRUE(user_->Command("tx_frequency", {{"value", 7'050'000}}));
    const size_t mark = radio_->Commands().size();
    EXPECT_TRUE(user_->Command("tx_enable", {{"enabled", true}}));
    auto switches = [&] {
      std::vector<uint8_t> out;
      auto all = radio_->Commands();
      for (size_t i = mark; i < all.size(); ++i) {
        if (all[i].cmd == kFw93TxSwitchCmd && !all[i].payload.empty())
          out.push_back(all[i].payload[0]);
      }
      return out;
    };
    ASSERT_TRUE(common::testing::WaitUntil([&] { return switches() == std::vector<uint8_t>{1}; }))
        << "not keyed";
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(ExpectCleanEnd(vesk, signal));
    std::printf(
        "keyed stop on signal %d: %.0f ms\n", signal,
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
    EXPECT_EQ(switches(), (std::vector<uint8_t>{1, 0}));
    EXPECT_EQ(Lines(vesk, "[WARN]"), 0u) << vesk.Output();
  }

  std::unique_ptr<WsUser> user_;
};

// A relay that stops reading (and so answers no ping): vesk takes the link down within its
// deadline and dials again, and SIGTERM ends the run.
TEST_F(HostileLink, ARelayThatStopsReadingIsNoticedAndDialledAgain) {
  VeskChild& vesk = Begin();
  const auto stalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(relay_->Request({{"op", "raw"}, {"base64", ""}}));
  ASSERT_TRUE(common::testing::WaitUntil(
      [&] { return Lines(vesk, "no pong came within the deadline") > 0; }, 30s))
      << vesk.Output();
  EXPECT_LT(std::chrono::steady_clock::now() - stalled, kNoticeLimit);
  // The new link is up: the relay counts a second one.
  EXPECT_TRUE(common::testing::WaitUntil(
      [&] {
        auto status = relay_->Request({{"op", "status"}});
        return status && status->value("vesk", false) && status->value("connections", 0) >= 2;
      },
      20s));
  ASSERT_NO_FATAL_FAILURE(ExpectCleanEnd(vesk));
}

// SIGTERM just after the relay fell silent, with the session's writes waiting on the link:
// the link is closed before the tasks that write to it are joined.
TEST_F(HostileLink, SigtermEndsTheRunWhileTheRelayStopsReading) {
  VeskChild& vesk = Begin();
  ASSERT_TRUE(relay_->Request({{"op", "raw"}, {"base64", ""}}));
  ASSERT_NO_FATAL_FAILURE(ExpectCleanEnd(vesk));
}

// One user message over the 16 MiB limit is refused on its own: the relay link stays, and the
// audio goes on.
TEST_F(HostileLink, AMessageOverTheLimitIsRefusedAndTheAudioGoesOn) {
  VeskChild& vesk = Begin();
  ASSERT_TRUE(user_->Send(std::string(common::websocket::kDefaultReadLimit + 1, 'x'),
                          common::websocket::FrameType::Binary));
  ASSERT_TRUE(common::testing::WaitUntil(
      [&] { return Lines(vesk, "message over the read limit, dropped") > 0; }, 30s))
      << vesk.Output();
  EXPECT_TRUE(user_->AwaitAudio(user_->AudioFrames(), 50));
  auto status = relay_->Request({{"op", "status"}});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->value("connections", 0), 1) << "the relay link was dropped";
  EXPECT_TRUE(vesk.Running());
  ASSERT_NO_FATAL_FAILURE(ExpectCleanEnd(vesk));
}

// 120 user messages of 8 MiB: nothing keeps them (the peer dialer drops them unread, the
// transmitter refuses them before a copy), so vesk's memory stays near where it was.
TEST_F(HostileLink, LargeUserMessagesAreNotKeptInMemory) {
  // The sanitizer keeps freed blocks in quarantine (256 MB by default), which would count here
  // as memory vesk holds: this vesk runs without it.
  const char* inherited = std::getenv("ASAN_OPTIONS");
  const std::string before = inherited ? inherited : "";
  ::setenv("ASAN_OPTIONS", (before + ":quarantine_size_mb=0").c_str(), 1);
  VeskChild& vesk = Begin();
  ::setenv("ASAN_OPTIONS", before.c_str(), 1);
  const size_t start = Rss(vesk.Pid());
  ASSERT_GT(start, 0u);
  std::atomic<size_t> peak{start};
  std::atomic<bool> sending{true};
  std::jthread sampler([&] {
    while (sending) {
      peak = std::max(peak.load(), Rss(vesk.Pid()));
      std::this_thread::sleep_for(20ms);
    }
  });
  const std::string big(8 << 20, 'x');
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(user_->Send(big));
  EXPECT_TRUE(user_->AwaitAudio(user_->AudioFrames(), 50));
  sending = false;
  sampler.join();
  std::printf("vesk RSS: start %zu MB, peak %zu MB\n", start >> 20, peak.load() >> 20);
  EXPECT_LT(peak.load(), start + (100u << 20));
  ASSERT_NO_FATAL_FAILURE(ExpectCleanEnd(vesk));
}

// A signal while keyed ends the run at once: the transmitter is switched off and the radio
// closed without waiting for a switch that the audio, which ends with the signal, would carry,
// and vesk exits with 0 and no warning. The switch delays stay at their default 500 ms.
TEST_F(HostileLink, SigtermWhileKeyedUnkeysClosesAndEndsWithZero) { StopWhileKeyed(SIGTERM); }
TEST_F(HostileLink, HangUpWhileKeyedUnkeysClosesAndEndsWithZero) { StopWhileKeyed(SIGHUP); }

}  // namespace
