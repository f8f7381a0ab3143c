// vesk as a process under a relay that stops reading, a user who sends an oversize message, a
// flood of large ones or of commands, and a hang-up while it transmits. The user is a plain
// websocket client on the relay's user path, so no browser is needed.

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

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

constexpr size_t kFrameHeader = 18;

// What the user saw of one receiver channel's audio: frames, the frames whose counter did not
// follow the one before, the frames without a payload, and the last frame's counter and rate.
struct AudioStream {
  size_t frames = 0;
  size_t gaps = 0;
  size_t empty = 0;
  uint32_t counter = 0;
  uint32_t sampleRate = 0;  // Hz
};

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
          if (msg->data.size() >= kFrameHeader) countAudio(msg->data);
        } else if (msg->data.starts_with('{')) {
          texts_.Update([&](std::vector<std::string>& t) { t.push_back(msg->data); });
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
  // The audio frames of one receiver's channel.
  AudioStream Audio(int receiver, int channel) const {
    const auto all = streams_.Get();
    const auto it = all.find({receiver, channel});
    return it == all.end() ? AudioStream{} : it->second;
  }
  // Waits until n more frames than `from` came on a receiver's channel.
  bool AwaitAudio(int receiver, int channel, size_t from, size_t n) {
    return streams_.Await(
        [&](const std::map<std::pair<int, int>, AudioStream>& all) {
          const auto it = all.find({receiver, channel});
          return it != all.end() && it->second.frames >= from + n;
        },
        30s);
  }
  // The data of the last event of that name, null when none came.
  json LastEvent(const std::string& event) const {
    const std::string reply = R"({"event":")" + event + R"(")";
    const auto texts = texts_.Get();
    for (auto it = texts.rbegin(); it != texts.rend(); ++it) {
      if (it->starts_with(reply)) return json::parse(*it)["data"];
    }
    return nullptr;
  }
  // Waits until n more audio frames than `from` came.
  bool AwaitAudio(size_t from, size_t n = 20) {
    return audioFrames_.Await([&](size_t got) { return got >= from + n; }, 30s);
  }
  // How many replies of event came.
  size_t Replies(const std::string& event) const {
    const std::string reply = R"({"event":")" + event + R"(")";
    const auto texts = texts_.Get();
    return static_cast<size_t>(std::count_if(
        texts.begin(), texts.end(), [&](const std::string& m) { return m.starts_with(reply); }));
  }
  // event asked once, and its replies awaited until there are n: the session runs its commands
  // in order, so the n-th reply says that all sent before that question have run. A slow vesk
  // is waited for, not asked again.
  bool AskOnce(const std::string& event, size_t n, std::chrono::milliseconds limit) {
    if (!Command(event)) return false;
    const std::string reply = R"({"event":")" + event + R"(")";
    return texts_.Await(
        [&](const std::vector<std::string>& t) {
          return static_cast<size_t>(std::count_if(t.begin(), t.end(), [&](const std::string& m) {
                   return m.starts_with(reply);
                 })) >= n;
        },
        limit);
  }
  // The command's reply: event sent until it comes, as a flood may have left no room for it.
  bool Ask(const std::string& event, std::chrono::milliseconds limit) {
    const std::string reply = R"({"event":")" + event + R"(")";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const size_t before = texts_.Get().size();
      if (!Command(event)) return false;
      if (texts_.Await(
              [&](const std::vector<std::string>& t) {
                return std::any_of(t.begin() + static_cast<std::ptrdiff_t>(before), t.end(),
                                   [&](const std::string& m) { return m.starts_with(reply); });
              },
              2s)) {
        return true;
      }
    }
    return false;
  }

 private:
  // The user frame header: type, receiver, channel, codec, channels, bytes per sample, CRC, then
  // the sample rate, the frame counter and the payload's length (u32, u32, u16, little-endian).
  void countAudio(std::string_view frame) {
    auto u32 = [&](size_t at) {
      uint32_t v = 0;
      for (size_t i = 0; i < 4; ++i) v |= uint32_t{static_cast<uint8_t>(frame[at + i])} << (8 * i);
      return v;
    };
    const std::pair<int, int> key{static_cast<uint8_t>(frame[1]), static_cast<uint8_t>(frame[2])};
    const uint32_t counter = u32(12);
    streams_.Update([&](std::map<std::pair<int, int>, AudioStream>& all) {
      AudioStream& a = all[key];
      if (a.frames > 0 && counter != a.counter + 1) ++a.gaps;
      if (frame.size() == kFrameHeader) ++a.empty;
      a.counter = counter;
      a.sampleRate = u32(8);
      ++a.frames;
    });
  }

  std::unique_ptr<common::websocket::Socket> socket_;
  common::testing::Watched<size_t> audioFrames_{0};
  common::testing::Watched<std::map<std::pair<int, int>, AudioStream>> streams_;
  common::testing::Watched<std::vector<std::string>> texts_;
  std::jthread reader_;
};

// The most lines that one place of vesk's code ("fw93.cpp:272") logged within any 10 s of the
// run, and that place: of its counts of lines left out when counts, of its other lines if not.
// A line reads "2024-05-01 12:34:56.789 [ERROR] fw93.cpp:272: text".
std::pair<size_t, std::string> BusiestSite(const std::string& output, bool counts = false) {
  std::map<std::string, std::deque<int64_t>> recent;  // ms of the day of the last 10 s' lines
  std::pair<size_t, std::string> busiest{0, ""};
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const size_t level = line.find(" [");
    const size_t from = line.find("] ");
    if (level != 23 || from == std::string::npos) continue;
    const size_t to = line.find(": ", from + 2);
    if (to == std::string::npos) continue;
    if (line.ends_with(" more lines like this left out") != counts) continue;
    const int64_t ms =
        ((std::stoll(line.substr(11, 2)) * 60 + std::stoll(line.substr(14, 2))) * 60 +
         std::stoll(line.substr(17, 2))) *
            1000 +
        std::stoll(line.substr(20, 3));
    std::string site = line.substr(from + 2, to - from - 2);
    // The WebRTC library's lines come from one place of vesk's, each of the library's places a
    // site of its own: "WebRTC:library:(port.cc:373): text", its count "WebRTC:library:port.cc:373:
    // 9 more lines like this left out".
    constexpr std::string_view kLibrary = "WebRTC:library:";
    if (line.compare(to + 2, kLibrary.size(), kLibrary) == 0) {
      size_t place = to + 2 + kLibrary.size();
      if (line[place] == '(') ++place;
      site += " " + line.substr(place, line.find_first_of("):", line.find(':', place) + 1) - place);
    }
    std::deque<int64_t>& at = recent[site];
    at.push_back(ms);
    while (at.back() - at.front() >= 10'000) at.pop_front();
    if (at.size() > busiest.first) busiest = {at.size(), site};
  }
  return busiest;
}

// "A few dozen": what one site may log in any 10 s, besides one count of the lines it left out.
constexpr size_t kFewDozen = 36;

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

  // The lines that vesk's limited sites took of what came, as its log says: each line written,
  // and the count of each report of those left out.
  size_t Logged(VeskChild& vesk) {
    static constexpr std::string_view kLeftOut = " more lines like this left out";
    std::istringstream lines(vesk.Output());
    size_t n = 0;
    for (std::string line; std::getline(lines, line);) {
      const size_t end = line.find(kLeftOut);
      const size_t from = end == std::string::npos ? end : line.rfind(' ', end - 1);
      size_t count = 1;
      if (from != std::string::npos) std::from_chars(&line[from + 1], &line[end], count);
      n += count;
    }
    return n;
  }
  // The reply to event, asked again for as long as vesk's log shows it working through what
  // came before: a flood takes a slow build or a loaded machine many times as long as a quick
  // one, so only a vesk that stops working for the length of a wait fails.
  bool AskAfterFlood(VeskChild& vesk, const std::string& event) {
    for (size_t logged = Logged(vesk);;) {
      if (user_->Ask(event, common::testing::kDeadline)) return true;
      const size_t now = Logged(vesk);
      if (now == logged) return false;
      logged = now;
    }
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

// Floods of commands refused in the state vesk is in, one after another, as fast as the relay
// carries them: an antenna the radio driver does not have, start while started, a start_p2p and
// an offer that does not parse, stop while stopped. Each goes in rounds of 5,000 messages, each
// answered before the next, up to its count or for 15 s, however fast this build runs them.
// Each place in vesk's code that they reach logs a few dozen lines and one count of the rest in
// any 10 s, the user is answered after each round, and the radio streams unless the flood
// stopped it.
TEST_F(HostileLink, AFloodOfRefusedCommandsLeavesAFewLinesASite) {
  struct Flood {
    const char* name;
    json request;                    // of the relay, besides its op
    std::vector<std::string> lines;  // a line of each comes
    bool streams;                    // the radio streams after it
  };
  const Flood floods[] = {
      {"an antenna it does not have",
       {{"count", 50'000},
        {"event", "antenna_switch_rx"},
        {"data", {{"band", "HF"}, {"connector", "NOPE"}}}},
       {"setAntenna:invalid antenna HF NOPE"},
       true},
      {"start while started",
       {{"count", 50'000}, {"event", "start"}},
       {"channel 0 already started", "tx already started"},
       true},
      {"start_p2p and an offer that does not parse",
       {{"count", 2 * 20'000},
        {"texts",
         {R"({"event":"start_p2p","data":null})",
          R"({"event":"sdp","data":{"sessionDescription":{"type":"offer","sdp":"v=x"}}})"}}},
       {"WaitDialer:waitSdpCommand:offer received", "set remote description err",
        "Engine:tryConnectP2P:connect:"},
       true},
      {"stop while stopped",
       {{"count", 50'000}, {"event", "stop"}},
       {"channel 0 already stopped", "tx already stopped"},
       false},
  };
  constexpr int kRound = 5'000;  // even: the offer flood's messages come in pairs
  VeskChild& vesk = Begin();
  for (const Flood& f : floods) {
    SCOPED_TRACE(f.name);
    const auto start = std::chrono::steady_clock::now();
    const int count = f.request["count"];
    int sent = 0;
    do {
      json request = f.request;
      request["op"] = "flood";
      request["count"] = std::min(kRound, count - sent);
      ASSERT_TRUE(relay_->Request(request));
      sent += request["count"].get<int>();
      ASSERT_TRUE(AskAfterFlood(vesk, "vesk_info")) << "no answer after the flood";
    } while (sent < count && std::chrono::steady_clock::now() - start < 15s);
    for (const std::string& line : f.lines) {
      EXPECT_TRUE(common::testing::WaitUntil([&] { return Lines(vesk, line) > 0; }, 60s)) << line;
    }
    std::printf(
        "%s: vesk answered %d messages, and each site logged, %lld ms after the flood "
        "began\n",
        f.name, sent,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count()));
    if (f.streams) {
      EXPECT_TRUE(user_->AwaitAudio(user_->AudioFrames(), 50));
    }
  }
  // A count comes once its site may write again, within 10 s.
  EXPECT_TRUE(common::testing::WaitUntil(
      [&] { return Lines(vesk, " more lines like this left out") > 0; }, 30s))
      << "no flood went past a site's budget";
  const std::string output = vesk.Output();
  const auto [most, site] = BusiestSite(output);
  const auto [counts, counted] = BusiestSite(output, true);
  std::printf("the busiest site, %s, logged %zu lines; %s, %zu counts\n", site.c_str(), most,
              counted.c_str(), counts);
  EXPECT_LE(most, kFewDozen) << site;
  EXPECT_LE(counts, 1u) << counted;
  ASSERT_NO_FATAL_FAILURE(ExpectCleanEnd(vesk));
}

// 10,000 start and stop commands, alternating and ending on start, faster than the radio takes
// them: whatever the queues on the way drop, the last word runs, and the radio streams.
TEST_F(HostileLink, AStartStopFloodEndingOnStartLeavesTheRadioStreaming) {
  VeskChild& vesk = Begin();
  ASSERT_TRUE(relay_->Request(
      {{"op", "flood"},
       {"count", 10'000},
       {"texts", {R"({"event":"stop","data":null})", R"({"event":"start","data":null})"}}}));
  // Commands run in order: once this one is answered, the flood before it has run.
  EXPECT_TRUE(AskAfterFlood(vesk, "vesk_info")) << "no answer after the flood";
  EXPECT_TRUE(user_->AwaitAudio(user_->AudioFrames(), 50)) << "the radio does not stream";
  std::printf("dropped on the way: %zu lines of the relay's queues, %zu of the command queue\n",
              Lines(vesk, "queue is full"), Lines(vesk, "command channel is full"));
  ASSERT_NO_FATAL_FAILURE(ExpectCleanEnd(vesk));
}

// The radio's rates by their index in its list, and the highest rate at which 1, 2 and 3
// receivers stream.
constexpr double kRateOf[] = {48000, 96000, 192000, 384000, 768000};
constexpr double kRateLimit[] = {768000, 384000, 192000};

// The receiver set as the commands leave it: receiver 0 always on, a receiver_enable refused
// when the rate cannot carry the channels it asks for, a rate change switching the highest
// receivers off until it can.
struct ReceiverSet {
  std::array<bool, 3> on{true, false, false};
  int Channels() const { return on[2] ? 3 : on[1] ? 2 : 1; }
  bool Carries(double rateHz) const { return rateHz <= kRateLimit[Channels() - 1]; }
  void Enable(int r, bool v, double rateHz) {
    const bool was = on[static_cast<size_t>(r)];
    on[static_cast<size_t>(r)] = v;
    if (!Carries(rateHz)) on[static_cast<size_t>(r)] = was;
  }
  void Trim(double rateHz) {
    while (Channels() > 1 && !Carries(rateHz)) on[static_cast<size_t>(Channels() - 1)] = false;
  }
};

// A user who changes everything at once, as fast as vesk answers, at 768 kHz: each round a
// mode and its band and a tuning, and in their turns an audio format, the sub-receiver, the
// sample rate (768 or 384 kHz), a receiver, the bit rate, the IQ stream and the bandscope, then
// a question whose answer paces the next round. Every change reaches the receive tasks whole,
// between two blocks: no block meets a filter of another rate, no frame is lost but where the
// radio stopped for a new rate, none goes out empty, and the last word of each setting that
// the user can read back holds at the end.
TEST_F(HostileLink, AMixedChangeScriptAt768kHzKeepsEveryBlockWhole) {
  VeskChild& vesk = Begin();
  double rate = kRateOf[4];
  ASSERT_TRUE(user_->Command("sample_rate", {{"value", 4}}));
  ASSERT_TRUE(user_->Ask("receivers_state", common::testing::kDeadline));
  ASSERT_TRUE(common::testing::WaitUntil([&] { return stream_->RateHz() == rate; }, 20s));
  ASSERT_TRUE(user_->AwaitAudio(0, 0, user_->Audio(0, 0).frames, 20));

  struct Band {
    int mode;
    double lowHz, highHz;
  };
  const Band bands[] = {{0, -5000, 5000}, {3, -2900, -100}, {4, 100, 2900},
                        {5, -250, 250},   {6, -5000, 5000}, {7, -100000, 100000}};
  const char* codecs[] = {"opus", "flac", "pcm"};
  const int formatRates[] = {8000, 12000, 16000, 24000, 48000};
  std::mt19937 random(20261218);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  ReceiverSet receivers;
  bool subOn = false;
  int formatRate = 48000;
  double tunedHz = kTunedHz;
  int rateChanges = 0;
  const AudioStream before = user_->Audio(0, 0);
  const auto started = std::chrono::steady_clock::now();
  constexpr int kRounds = 600;
  // The question that paces the rounds: only an ask of it brings its reply.
  const size_t asked = user_->Replies("available_sample_rates");
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    const Band& b = bands[pick(6)];
    const double widen = pick(200);
    ASSERT_TRUE(user_->Command("modulation", {{"receiver", 0}, {"state", b.mode}}));
    ASSERT_TRUE(user_->Command(
        "filter",
        {{"receiver", 0}, {"channel", 0}, {"low", b.lowHz - widen}, {"high", b.highHz + widen}}));
    tunedHz = kTunedHz + 10.0 * pick(100);
    ASSERT_TRUE(user_->Command("osc", {{"receiver", 0}, {"value", tunedHz}}));
    if (round % 3 == 0) {
      formatRate = formatRates[pick(5)];
      ASSERT_TRUE(user_->Command("audio_format", {{"receiver", 0},
                                                  {"codec", codecs[pick(3)]},
                                                  {"sample_rate", formatRate},
                                                  {"channels", 1}}));
    }
    if (round % 4 == 0) {
      subOn = pick(2) == 1;
      ASSERT_TRUE(user_->Command("channel_b_enable",
                                 {{"receiver", 0}, {"channel", 1}, {"enabled", subOn}}));
    }
    if (round % 5 == 0) {
      const int index = pick(2) == 0 ? 3 : 4;
      if (kRateOf[index] != rate) ++rateChanges;
      rate = kRateOf[index];
      receivers.Trim(rate);
      ASSERT_TRUE(user_->Command("sample_rate", {{"value", index}}));
    }
    if (round % 7 == 0) {
      const int r = 1 + pick(2);
      const bool v = pick(2) == 1;
      receivers.Enable(r, v, rate);
      ASSERT_TRUE(user_->Command("receiver_enable", {{"receiver", r}, {"enabled", v}}));
    }
    if (round % 9 == 0) {
      ASSERT_TRUE(user_->Command("audio_bitrate", {{"value", 16000 + 8000 * pick(14)}}));
    }
    if (round % 11 == 0) {
      ASSERT_TRUE(user_->Command("stream_iq", {{"receiver", 0}, {"enabled", pick(2) == 1}}));
    }
    if (round % 13 == 0) {
      ASSERT_TRUE(user_->Command("bandscope_enable", {{"value", pick(2) == 1}}));
    }
    // Commands run in order: its answer says that the round has run.
    ASSERT_TRUE(user_->AskOnce("available_sample_rates", asked + static_cast<size_t>(round),
                               common::testing::kDeadline));
  }
  std::printf("%d rounds, %d rate changes, in %lld ms\n", kRounds, rateChanges,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count()));

  // The last word of each setting the user can read back.
  EXPECT_TRUE(common::testing::WaitUntil([&] { return stream_->RateHz() == rate; }, 20s))
      << stream_->RateHz() << " Hz, not " << rate;
  EXPECT_TRUE(source_->AwaitTuned(0, tunedHz));
  ASSERT_TRUE(user_->Ask("receivers_state", common::testing::kDeadline));
  const json state = user_->LastEvent("receivers_state");
  EXPECT_EQ(state["enabled"], json(receivers.on)) << state;
  EXPECT_EQ(state["channels"], receivers.Channels()) << state;
  ASSERT_TRUE(user_->AwaitAudio(0, 0, user_->Audio(0, 0).frames, 20));
  const size_t subFrames = user_->Audio(0, 1).frames;
  if (subOn) {
    EXPECT_TRUE(user_->AwaitAudio(0, 1, subFrames, 20)) << "the sub-receiver is silent";
  }
  ASSERT_TRUE(user_->AwaitAudio(0, 0, user_->Audio(0, 0).frames, 50));
  const AudioStream after = user_->Audio(0, 0);
  EXPECT_EQ(after.sampleRate, static_cast<uint32_t>(formatRate));
  if (!subOn) {
    EXPECT_EQ(user_->Audio(0, 1).frames, subFrames) << "the sub-receiver still runs";
  }

  // Every block whole: no filter met a block of another length, no frame was lost but across a
  // rate change's stop and start, none went out empty; and no command was dropped.
  EXPECT_EQ(Lines(vesk, "error filter length"), 0u);
  EXPECT_EQ(Lines(vesk, "command channel is full"), 0u);
  EXPECT_LE(after.gaps - before.gaps, static_cast<size_t>(rateChanges));
  EXPECT_EQ(after.empty, 0u);
  EXPECT_EQ(user_->Audio(0, 1).empty, 0u);
  ASSERT_NO_FATAL_FAILURE(ExpectCleanEnd(vesk));
}

}  // namespace
