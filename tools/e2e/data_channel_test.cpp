// The user's link moved from the relay to the data channel: the same answers on both, audio in
// every format across the switch, and a data channel that carries the session through a relay
// outage.

#include "tools/e2e/rig.hpp"

namespace {

using namespace tools::e2e;

constexpr int kOpus = 1, kFlac = 2, kPcm = 3;
// Loopback candidates for vesk's answer: inside the namespace they are the only ones.
const std::vector<std::string> kLoopbackIce = {"VESK_ICE_LOOPBACK=1"};

// The first second of receiver 0's audio that comes as codec at rate and holds the tone, or the
// last one measured when the deadline passes (a loaded machine delivers a change late).
json AwaitFormatTone(User& user, int codec, int rate, double hz = kToneHz) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  json t;
  do {
    t = user.Step({{"op", "tone"}, {"receiver", 0}, {"samples", rate}, {"atHz", hz}});
  } while ((t.value("codec", 0) != codec || t.value("rate", 0) != rate ||
            std::abs(t.value("freqHz", 0.0) - hz) > kToneToleranceHz) &&
           std::chrono::steady_clock::now() < deadline);
  return t;
}

void ExpectFormatTone(const json& tone, int codec, int rate, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_TRUE(tone["ok"]) << tone;
  EXPECT_EQ(tone.value("codec", 0), codec) << tone;
  EXPECT_EQ(tone.value("rate", 0), rate) << tone;
  EXPECT_GE(tone.value("samples", 0), rate) << tone;
  EXPECT_NEAR(tone.value("freqHz", 0.0), kToneHz, kToneToleranceHz) << tone;
  EXPECT_TRUE(tone["errors"].empty()) << tone;
}

// audio_format on receiver 0, answered with the format in force.
void SetFormat(User& user, const std::string& codec, int rate) {
  const json r = user.Command(
      "audio_format", {{"receiver", 0}, {"codec", codec}, {"sample_rate", rate}, {"channels", 1}},
      "audio_format");
  ASSERT_TRUE(r["ok"]) << r;
  const json& reply = r["reply"];
  EXPECT_EQ(reply.value("codec", ""), codec) << r;
  EXPECT_EQ(reply.value("sample_rate", 0), rate) << r;
  EXPECT_EQ(reply.value("bits", 0), 16) << r;
  EXPECT_FALSE(reply.contains("warning")) << r;
}

// The replies a user's application asks for on arriving, in order.
std::vector<json> Answers(User& user, const std::string& via) {
  std::vector<json> out;
  for (const char* event :
       {"vesk_info", "capabilities", "receivers_state", "available_sample_rates"}) {
    const json r = user.Command(event, nullptr, event);
    EXPECT_TRUE(r["ok"]) << event << ": " << r;
    EXPECT_EQ(r.value("via", ""), via) << event << ": " << r;
    out.push_back(r["reply"]);
  }
  // A change to the format already in force, which answers with it.
  const json r = user.Command(
      "audio_format", {{"receiver", 0}, {"codec", "pcm"}, {"sample_rate", 16000}, {"channels", 1}},
      "audio_format");
  EXPECT_TRUE(r["ok"]) << r;
  EXPECT_EQ(r.value("via", ""), via) << r;
  out.push_back(r["reply"]);
  return out;
}

class DataChannel : public EndToEnd {
 protected:
  // The page, then vesk with loopback candidates; an AM carrier at the tuning.
  VeskChild& StartSession() {
    StartFw93(0xFF01);
    user_ = NewUser();
    VeskChild& vesk = StartVeskForUser("QZR0500001", kLoopbackIce);
    source_->SetCarrier(kTunedHz, CarrierModulation::Am);
    EXPECT_TRUE(user_->Command("start")["ok"]);
    RegulateGain(*user_);
    return vesk;
  }

  std::unique_ptr<User> user_;
};

TEST_F(DataChannel, AudioFormatsAndTheMoveToTheDataChannel) {
  VeskChild& vesk = StartSession();
  User* user = user_.get();
  ExpectFormatTone(AwaitFormatTone(*user, kOpus, 48000), kOpus, 48000, "Opus over the relay");

  // The page decodes FLAC with the description built from the reply, PCM by hand.
  SetFormat(*user, "flac", 48000);
  ExpectFormatTone(AwaitFormatTone(*user, kFlac, 48000), kFlac, 48000, "FLAC at 48 kHz");
  SetFormat(*user, "pcm", 16000);
  ExpectFormatTone(AwaitFormatTone(*user, kPcm, 16000), kPcm, 16000, "PCM at 16 kHz");
  const std::vector<json> overRelay = Answers(*user, "ws");

  // Across the switch not one frame is lost (frames that overtake others are not missing), and
  // what follows comes over the channel.
  const int mark = user->Step({{"op", "audio_mark"}})["mark"];
  ASSERT_TRUE(user->MoveToTheDataChannel());
  EXPECT_EQ(Answers(*user, "dc"), overRelay);
  ExpectFormatTone(AwaitFormatTone(*user, kPcm, 16000), kPcm, 16000, "PCM on the data channel");
  const json across = user->Step({{"op", "continuity"}, {"mark", mark}});
  EXPECT_EQ(across.value("missing", -1), 0) << across;
  EXPECT_GT(across.value("viaChannel", 0), 0) << across;
  EXPECT_EQ(across["formats"].size(), 1u) << across;

  SetFormat(*user, "flac", 24000);
  ExpectFormatTone(AwaitFormatTone(*user, kFlac, 24000), kFlac, 24000, "FLAC on the data channel");

  ::kill(vesk.Pid(), SIGTERM);
  const auto code = vesk.Wait(10s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  ExpectNoSanitizerReport(vesk.Output());
}

// The relay goes away while the user is on the data channel and comes back on its port within
// 8 s: the channel carries the audio all the while, the user's leaving with the relay puts it
// back to the default format, vesk dials the relay again, the page returns and its commands are
// answered on the channel.
TEST_F(DataChannel, TheDataChannelCarriesTheSessionThroughARelayOutage) {
  VeskChild& vesk = StartSession();
  User* user = user_.get();
  ASSERT_TRUE(user->MoveToTheDataChannel());
  SetFormat(*user, "pcm", 24000);
  ExpectFormatTone(AwaitFormatTone(*user, kPcm, 24000), kPcm, 24000, "PCM before the outage");

  const int mark = user->Step({{"op", "audio_mark"}})["mark"];
  const auto gone = std::chrono::steady_clock::now();
  relay_->Stop();
  // A relay process is started once: its successor is a new one on the same port.
  relay_ = std::make_unique<tools::relay::Relay>();
  ASSERT_TRUE(relay_->Start(relayOptions_));
  ASSERT_LT(std::chrono::steady_clock::now() - gone, 8s) << "the relay came back too late";

  // vesk counted the relay's loss as its user's and reset the audio format, which the page saw
  // on the channel as Opus at 48 kHz.
  json reset;
  ASSERT_TRUE(common::testing::WaitUntil(
      [&] {
        reset = user->Step({{"op", "continuity"}, {"mark", mark}});
        return !reset["formats"].empty() && reset["formats"].back().value("codec", 0) == kOpus;
      },
      10s))
      << reset;
  EXPECT_EQ(reset["formats"].back().value("rate", 0), 48000) << reset;

  // vesk dials the relay again and the page returns to it; the cloud tells vesk its user is
  // there (the page may have come back first, when the relay had nobody to tell).
  const json back = AwaitTheRelaysReturn(*user);
  EXPECT_TRUE(back["ok"]) << back;
  EXPECT_EQ(back.value("opens", 0), 2) << back;
  EXPECT_TRUE(user->Step({{"op", "cloud"}, {"event", "peer-connected"}})["ok"]);
  const json info = user->Command("vesk_info", nullptr, "vesk_info");
  EXPECT_TRUE(info["ok"]) << info;
  EXPECT_EQ(info.value("via", ""), "dc") << info;

  ExpectFormatTone(AwaitFormatTone(*user, kOpus, 48000), kOpus, 48000, "Opus after the outage");
  const json through = user->Step({{"op", "continuity"}, {"mark", mark}});
  EXPECT_EQ(through.value("missing", -1), 0) << through;
  EXPECT_EQ(through.value("viaChannel", 0), through.value("frames", -1)) << through;
  ASSERT_EQ(through["formats"].size(), 2u) << through;
  EXPECT_EQ(through["formats"][0].value("codec", 0), kPcm) << through;

  // Past the 8 s in which a relay must return, the session goes on.
  EXPECT_FALSE(vesk.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(
      gone + 9s - std::chrono::steady_clock::now())));
  ::kill(vesk.Pid(), SIGTERM);
  const auto code = vesk.Wait(10s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  const std::string out = vesk.Output();
  EXPECT_EQ(out.find("core: websocket connection timeout"), std::string::npos) << out;
  ExpectNoSanitizerReport(out);
}

// The radio dies under a user on the data channel: the user is told why on the channel, then the
// run ends with exit 1.
TEST_F(DataChannel, ARadioThatDiesIsToldToTheUserOnTheDataChannel) {
  VeskChild& vesk = StartSession();
  ASSERT_TRUE(user_->MoveToTheDataChannel());
  KillFw93();
  // The session sender's stall is 5 s; a loaded machine may notice it later.
  const json told = user_->Step({{"op", "event"}, {"event", "device_error"}, {"timeout", 30000}});
  ASSERT_TRUE(told["ok"]) << told;
  EXPECT_EQ(told.value("via", ""), "dc") << told;
  EXPECT_TRUE(told["data"].value("error", "").starts_with("ZarnFw93: session sender: ")) << told;
  const auto code = vesk.Wait(30s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  ExpectNoSanitizerReport(vesk.Output());
}

}  // namespace
