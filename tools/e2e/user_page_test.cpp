// The user page as a person uses it, on the demonstration's air (a 1 kHz AM tone at the start
// tuning): its buttons, its mode list, its frequency field and a click on its spectrum; its sound
// as the sound output gets it, for an output of 44.1 kHz and one of 48 kHz: a PulseAudio server
// of the test's own with one null sink at that rate, which the browser, not muted, plays to, and
// whose monitor parec records at the sink's rate; measured with numpy. E2E_SOUND_SECONDS sets how
// long each mode is recorded (default 5; 20 for the long check). A screenshot of the page, tuned
// by the click and playing, is kept in the build tree's screenshots folder.

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <regex>

#include "tools/e2e/rig.hpp"

namespace {

using namespace tools::e2e;

const std::string kPulseAudio = "/usr/bin/pulseaudio";
const std::string kParec = "/usr/bin/parec";

// A sound server of its own whose one output, a null sink of 32-bit floats (so that a sample
// above full scale stays one), runs at rateHz; the browser takes its output's rate from the
// server's default. All it and its clients keep is in dir; it ends with this object.
class SoundServer {
 public:
  SoundServer(const fs::path& dir, int rateHz) : dir_(dir), rateHz_(rateHz) {
    fs::create_directories(dir);
    const std::string rate = std::to_string(rateHz);
    Session::Write(dir / "daemon.conf", "default-sample-rate = " + rate + "\n");
    // No client starts a server of its own, nor keeps its key in the home folder.
    Session::Write(ClientConfig(),
                   "autospawn = no\ncookie-file = " + (dir / "cookie").string() + "\n");
    server_ = std::make_unique<VeskChild>(
        // Without a client for 5 min it ends by itself, should this test end before it ends it.
        std::vector<std::string>{"-n", "--daemonize=no", "--exit-idle-time=300", "--disallow-exit",
                                 "--use-pid-file=no", "--log-target=stderr", "-L",
                                 "module-null-sink sink_name=out format=float32le rate=" + rate,
                                 "-L",
                                 "module-native-protocol-unix auth-anonymous=1 "
                                 "auth-cookie-enabled=0 socket=" +
                                     Socket().string()},
        std::vector<std::string>{"PULSE_CONFIG=" + (dir / "daemon.conf").string(),
                                 "PULSE_RUNTIME_PATH=" + (dir / "run").string(),
                                 "PULSE_STATE_PATH=" + (dir / "state").string()},
        kPulseAudio);
  }
  ~SoundServer() {
    server_->Signal(SIGTERM);
    server_->Wait(10s);
  }
  // Once it takes clients.
  bool Ready() {
    return common::testing::WaitUntil([&] { return fs::exists(Socket()) || !server_->Running(); },
                                      20s) &&
           server_->Running();
  }
  std::string Address() const { return "unix:" + Socket().string(); }
  // Its clients' settings.
  fs::path ClientConfig() const { return dir_ / "client.conf"; }
  // The environment of a client of this server.
  json ClientEnv() const {
    return {{"PULSE_SERVER", Address()}, {"PULSE_CLIENTCONFIG", ClientConfig().string()}};
  }
  int RateHz() const { return rateHz_; }
  std::string Output() { return server_->Output(); }

 private:
  fs::path Socket() const { return dir_ / "native"; }

  fs::path dir_;
  int rateHz_;
  std::unique_ptr<VeskChild> server_;
};

// What the sink plays, as parec records its monitor from now on: mono 32-bit floats at the
// sink's rate, in file.
class Monitor {
 public:
  Monitor(const SoundServer& sound, const fs::path& file) : file_(file) {
    parec_ = std::make_unique<VeskChild>(
        std::vector<std::string>{"--server=" + sound.Address(), "--device=out.monitor", "--raw",
                                 "--format=float32le", "--channels=1",
                                 "--rate=" + std::to_string(sound.RateHz()), "--latency-msec=20",
                                 file.string()},
        std::vector<std::string>{"PULSE_CLIENTCONFIG=" + sound.ClientConfig().string()}, kParec);
  }
  ~Monitor() {
    parec_->Signal(SIGTERM);
    parec_->Wait(10s);
  }
  size_t Frames() const {
    std::error_code ec;
    const auto bytes = fs::file_size(file_, ec);
    return ec ? 0 : bytes / sizeof(float);
  }
  // Once the recording holds frames, or false when parec ended or did not get them in time.
  bool AwaitFrames(size_t frames, std::chrono::seconds limit) {
    return common::testing::WaitUntil([&] { return Frames() >= frames || !parec_->Running(); },
                                      limit) &&
           Frames() >= frames;
  }
  std::string Output() { return parec_->Output(); }

 private:
  fs::path file_;
  std::unique_ptr<VeskChild> parec_;
};

// What thdn.py measures of the output's recording at rateHz, in the stretch that the page's own
// recording of what it played (at playedHz) became, near atSeconds into it, leaving out the
// spans where the player's sound broke off.
json Measure(const std::string& output, double rateHz, const std::string& played, double playedHz,
             double atSeconds, const json& breaks) {
  std::string command = "/usr/bin/python3 " + vesk::webRTC::testing::SourceDir() +
                        "/tools/e2e/thdn.py " + output + " " + std::to_string(rateHz) + " " +
                        played + " " + std::to_string(playedHz) + " " + std::to_string(atSeconds);
  for (const json& span : breaks) {
    command +=
        " " + std::to_string(span[0].get<long>()) + ":" + std::to_string(span[1].get<long>());
  }
  FILE* py = ::popen(command.c_str(), "r");
  std::string out;
  if (py) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, py)) > 0;) out.append(buf, n);
    ::pclose(py);
  }
  return json::parse(out, nullptr, false);
}

int SoundSeconds() {
  const char* s = std::getenv("E2E_SOUND_SECONDS");
  return s ? std::max(1, std::atoi(s)) : 5;
}

class UserPage : public EndToEnd {
 protected:
  // A person's steps on the page's controls.
  static void Press(User& user, const std::string& id) {
    EXPECT_TRUE(user.Step({{"op", "press"}, {"button", id}})["ok"]) << id;
  }
  // The page's readouts once done says they are what the step waits for, or the last ones.
  static json AwaitReadouts(User& user, const std::function<bool(const json&)>& done,
                            std::chrono::seconds limit = 30s) {
    json r;
    common::testing::WaitUntil(
        [&] {
          r = user.Step({{"op", "readouts"}});
          return done(r);
        },
        limit);
    return r;
  }

  // E2E_SOUND_SECONDS of the page's sound as the sound server's output got it, measured. While
  // the sink's monitor is recorded the page records what it plays, which finds that stretch in
  // the output's recording. A loaded machine stalls the link or the output now and then; the
  // player answers with a larger cushion or a skip and says where its sound broke off, which the
  // measurement leaves out. What it cannot see is a datagram the simulated radio's link lost on
  // the way to vesk, a click of its own in the sound vesk sends: a take that good shows it is
  // made again, twice at most, since a fault of the page's sound path is in every take.
  json RecordAndMeasure(User& user, SoundServer& sound, const std::string& name,
                        const std::function<bool(const json&)>& good) {
    const int seconds = SoundSeconds();
    const std::string played = (dir_ / (name + "-played.f32")).string();
    const std::string output = (dir_ / (name + "-output.f32")).string();
    json heard;
    for (int take = 1; take <= 3; ++take) {
      Monitor monitor(sound, output);
      if (!monitor.AwaitFrames(1, 20s)) {
        return json{{"ok", false}, {"error", "parec records nothing: " + monitor.Output()}};
      }
      const json rec = user.Step({{"op", "record"},
                                  {"seconds", seconds},
                                  {"file", played},
                                  {"timeout", 30000 + 3000 * seconds}},
                                 60s + 3s * seconds);
      if (!rec.value("ok", false)) return rec;
      // The page's last frames reach the sink after the output's latency, well within 2 s.
      const size_t tail = 2 * static_cast<size_t>(sound.RateHz());
      if (!monitor.AwaitFrames(monitor.Frames() + tail, 30s)) {
        return json{{"ok", false},
                    {"error", "the output's recording stopped: " + monitor.Output()}};
      }
      // The recording ends now, which dates its frames: the page's first went out at its
      // outputAtMs.
      const double endMs = std::chrono::duration<double, std::milli>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
      const double atSeconds = static_cast<double>(monitor.Frames()) / sound.RateHz() -
                               (endMs - rec.value("outputAtMs", 0.0)) / 1000;
      heard = Measure(output, sound.RateHz(), played, rec["rate"], atSeconds, rec["breaks"]);
      if (!heard.is_object()) return json{{"ok", false}, {"error", "thdn.py gave no figures"}};
      heard["ok"] = true;
      heard["takes"] = take;
      heard["breaks"] = rec["breaks"].size();
      heard["rate"] = sound.RateHz();
      if (good(heard)) break;
      std::printf("%s: take %d again: %s\n", name.c_str(), take, heard.dump().c_str());
    }
    return heard;
  }

  // The page's sound in each mode of its list, with the page at an output of rateHz: the tone
  // each mode hears of the air, its THD+N by mode name, no more than 3 dB above the reference's
  // figure where one is given; and the tuning by field and by a click.
  std::map<std::string, double> Tour(int rateHz, const std::map<std::string, double>& reference) {
    SCOPED_TRACE("sound output at " + std::to_string(rateHz) + " Hz");
    SoundServer sound(dir_ / ("sound-" + std::to_string(rateHz)), rateHz);
    if (!sound.Ready()) {
      ADD_FAILURE() << "no sound server: " << sound.Output();
      return {};
    }
    User user(UserUrl(), relay_->ControlUrl(), {{"sound", sound.ClientEnv()}});
    EXPECT_TRUE(user.Ready()) << "the page has no WebCodecs";
    EXPECT_TRUE(user.Step({{"op", "await_open"}, {"timeout", 30000}})["ok"]);
    VeskChild& vesk = StartVeskForUser("QZR0500001");

    // Before the start the page already says what its start sets.
    const json before = AwaitReadouts(user, [](const json& r) { return r["vesk"] == "ready"; });
    EXPECT_EQ(before["outputRateHz"], rateHz) << before;
    EXPECT_EQ(before["receiver"], "AM, -5000..5000 Hz") << before;
    EXPECT_EQ(before["frequencyKHz"], "1900.000") << before;
    Press(user, "start");
    Press(user, "listen");
    ExpectTone(user.AwaitTone(kToneHz), kToneHz, "AM after start");
    const json playing = AwaitReadouts(user, [](const json& r) {
      return std::regex_match(r.value("smeter", ""), std::regex("-?[0-9]+\\.[0-9] dB"));
    });
    EXPECT_TRUE(std::regex_match(playing.value("smeter", ""), std::regex("-?[0-9]+\\.[0-9] dB")))
        << playing;
    // The context runs at the stream's rate; the browser converts it for the output.
    EXPECT_EQ(playing["playerRateHz"], 48000) << playing;

    struct Mode {
      const char* name;
      int mode;
      const char* label;
      double toneHz;  // of the AM air at the tuning
    };
    const Mode modes[] = {
        {"AM", 0, "AM, -5000..5000 Hz", kToneHz},
        {"LSB", 3, "LSB, -2900..-100 Hz", kToneHz},
        {"USB", 4, "USB, 100..2900 Hz", kToneHz},
        // The carrier alone, at the pitch.
        {"CW", 5, "CW, -250..250 Hz", kCwPitchHz},
    };
    std::map<std::string, double> thdn;
    for (const Mode& m : modes) {
      SCOPED_TRACE(m.name);
      const json chosen = user.Step({{"op", "select_mode"}, {"mode", m.mode}});
      EXPECT_EQ(chosen["receiver"], m.label) << chosen;
      ExpectTone(user.AwaitTone(m.toneHz), m.toneHz, m.name);
      // The 48 kHz run's output, or what the page played in this take where that was worse: a
      // mode's own THD+N moves by up to 10 dB from one session to the next on a loaded machine
      // (CW -46 to -57 dB), and the output at either rate must hold what was played.
      const auto bound = [&](const json& h) {
        const double sent = reference.at(m.name);
        return std::max(sent, h.value("playedThdnDb", sent)) + 3;
      };
      const auto within = [&](const json& h) {
        const double db = h.value("thdnDb", 0.0);
        return h.value("match", 0.0) > 0.9 &&
               h.value("measuredSeconds", 0.0) >= SoundSeconds() / 2.0 && db < kThdnLimitDb &&
               (!reference.contains(m.name) || db <= bound(h));
      };
      const json heard =
          RecordAndMeasure(user, sound, m.name + ("-" + std::to_string(rateHz)), within);
      std::printf("%s at a %d Hz output: %s\n", m.name, rateHz, heard.dump().c_str());
      if (!heard.value("ok", false)) {
        ADD_FAILURE() << heard;
        continue;
      }
      // The output's recording holds what the page played.
      EXPECT_GT(heard.value("match", 0.0), 0.9) << heard;
      EXPECT_GE(heard.value("measuredSeconds", 0.0), SoundSeconds() / 2.0) << heard;
      EXPECT_NEAR(heard.value("freqHz", 0.0), m.toneHz, 1) << heard;
      EXPECT_EQ(heard.value("overFullScale", -1), 0) << heard;
      EXPECT_LE(heard.value("peak", 2.0), 1.0) << heard;
      EXPECT_LT(heard.value("thdnDb", 0.0), kThdnLimitDb) << heard;
      if (reference.contains(m.name)) {
        EXPECT_LE(heard.value("thdnDb", 0.0), bound(heard))
            << heard << " against " << reference.at(m.name) << " dB";
      }
      thdn[m.name] = heard.value("thdnDb", 0.0);
    }

    // Tuned away by the field, the CW receiver hears nothing of the carrier; a click on the
    // carrier's place on the spectrum (half the rate spans the line either side of the tuning)
    // tunes back to it, and the tone is where the page's new tuning puts it.
    const double awayHz = kTunedHz + 3000;
    EXPECT_TRUE(user.Step({{"op", "set_frequency"}, {"kHz", awayHz / 1000}})["ok"]);
    EXPECT_TRUE(source_->AwaitTuned(0, awayHz));
    const json away = user.Step({{"op", "readouts"}});
    EXPECT_EQ(away["frequencyKHz"], "1903.000") << away;
    const double spanHz = away.value("spanHz", 0.0);
    EXPECT_EQ(spanHz, 48000) << away;
    EXPECT_TRUE(user.Step({{"op", "click"},
                           {"selector", "#spectrum"},
                           {"x", 0.5 + (kTunedHz - awayHz) / spanHz},
                           {"y", 0.5}})["ok"]);
    const json clicked =
        AwaitReadouts(user, [&](const json& r) { return r.value("tunedHz", 0.0) != awayHz; });
    const double tunedHz = clicked.value("tunedHz", 0.0);
    // Within a pixel or two of the line.
    EXPECT_NEAR(tunedHz, kTunedHz, 2 * spanHz / 1024) << clicked;
    char shown[32];
    std::snprintf(shown, sizeof shown, "%.3f", tunedHz / 1000);
    EXPECT_EQ(clicked["frequencyKHz"], shown) << clicked;
    EXPECT_TRUE(source_->AwaitTuned(0, tunedHz)) << "the radio is tuned where the page says";
    // The CW receiver hears a carrier d above its tuning at the pitch less d.
    const double toneHz = kCwPitchHz - (kTunedHz - tunedHz);
    ExpectTone(user.AwaitTone(toneHz), toneHz, "CW after the click");
    // The page's own readout, a second of the sound at a time, says where the tone went.
    const auto readoutHz = [](const json& r) { return std::atof(r.value("tone", "").c_str()); };
    const json told =
        AwaitReadouts(user, [&](const json& r) { return std::abs(readoutHz(r) - toneHz) < 3; });
    EXPECT_NEAR(readoutHz(told), toneHz, 3) << told;
    const std::string shots = VESK_BINARY_DIR "/screenshots";
    fs::create_directories(shots);
    EXPECT_TRUE(
        user.Step({{"op", "screenshot"},
                   {"file", shots + "/user-page-" + std::to_string(rateHz) + ".png"}})["ok"]);

    Press(user, "stop");
    const json stopped = AwaitReadouts(user, [](const json& r) { return r["tone"] == "stopped"; });
    EXPECT_EQ(stopped["tone"], "stopped") << stopped;
    EXPECT_EQ(stopped["smeter"], "-") << stopped;

    // The page goes; vesk, told by the terminal to end, gives the radio back.
    EXPECT_TRUE(user.Step({{"op", "leave"}})["ok"]);
    vesk.Signal(SIGINT);
    EXPECT_TRUE(vesk.Wait(30s)) << vesk.Output();
    ExpectNoSanitizerReport(vesk.Output());
    return thdn;
  }

  static constexpr double kCwPitchHz = 700;  // vesk's until the user sets another
  // Far worse than a clean path gives, far better than one that clicks at every buffer.
  static constexpr double kThdnLimitDb = -30;
};

TEST_F(UserPage, SoundsTheSameAtEitherOutputRateAndTunesByClick) {
  StartFw93(0xFF01);
  // The demonstration's air: the tone on a carrier at the start tuning.
  source_->SetCarrier(kTunedHz, CarrierModulation::Am);
  const auto at48k = Tour(48000, {});
  EXPECT_EQ(at48k.size(), 4U);
  Tour(44100, at48k);
}

}  // namespace
