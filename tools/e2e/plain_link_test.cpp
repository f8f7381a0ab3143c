// A user's tours of the radios on the plain link (Okt, DIZ2023), and the bandscope of a Fw93
// transceiver: audio, spectrum and bandscope lines where the simulated carrier puts them.

#include "tools/e2e/rig.hpp"

namespace {

using namespace tools::e2e;

// The bandscope view the tours ask for: the zone / 128 centred 101 kHz below the carrier.
constexpr double kScopeCentreHz = 1'800'000;
constexpr int kScopeDecimate = 7;

class Tours : public EndToEnd {
 protected:
  // The bandscope commands: on, the view moved, its width and rate set; the state answers the
  // view as asked, and its lines peak at the carrier's bin of the view, their counters running
  // on by 1.
  static void TourBandscope(User& user, double zoneHz) {
    EXPECT_TRUE(user.Command("bandscope_enable", {{"value", true}}, "bandscope_state")["ok"]);
    EXPECT_TRUE(user.Command("bandscope_width", {{"value", 1024}})["ok"]);
    EXPECT_TRUE(user.Command("bandscope_fps", {{"value", 25}})["ok"]);
    const json moved = user.Command(
        "bandscope_params", {{"frequency", kScopeCentreHz}, {"decimate", 9}}, "bandscope_state");
    ASSERT_TRUE(moved["ok"]) << moved;
    EXPECT_EQ(moved["reply"]["enabled"], true) << moved;
    EXPECT_EQ(moved["reply"]["available"], true) << moved;
    EXPECT_EQ(moved["reply"]["decimate"], kScopeDecimate) << "9 is held at 7: " << moved;
    EXPECT_DOUBLE_EQ(moved["reply"]["frequency"].get<double>(), kScopeCentreHz) << moved;
    EXPECT_DOUBLE_EQ(moved["reply"]["bandwidth"].get<double>(), zoneHz) << moved;
    const json state = user.Command("bandscope_state", nullptr, "bandscope_state");
    EXPECT_EQ(state["reply"], moved["reply"]) << state;

    // Lines made before the view moved peak elsewhere: read until one peaks at the carrier.
    const double span = zoneHz / (1 << kScopeDecimate);
    const double want = CarrierBin(kTunedHz + kToneHz - kScopeCentreHz, span, 1024);
    json lines = json::object();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    do {
      lines = user.StepBy({{"op", "bandscope"}, {"lines", lines.value("lines", 0) + 3}}, deadline);
    } while (lines["ok"] == true && std::abs(lines.value("bin", 0.0) - want) > 2 &&
             std::chrono::steady_clock::now() < deadline);
    ASSERT_TRUE(lines["ok"]) << lines;
    EXPECT_EQ(lines["width"], 1024) << lines;
    EXPECT_NEAR(lines["bin"].get<double>(), want, 2) << lines;
    EXPECT_EQ(lines["gaps"], 0) << lines;
  }

  // The tour of a model on the plain link whose receive stream runs at rateHz and whose
  // bandscope spans zoneHz.
  void Tour(User& user, double rateHz, double zoneHz) {
    EXPECT_TRUE(user.Command("start")["ok"]);
    // As the page's start button does: with the gain control off, receiver 0 runs at its
    // highest gain and a tone overdrives the audio.
    RegulateGain(user);
    TourReceiver(user, rateHz);
    TourSecondReceiver(user);
    TourBandscope(user, zoneHz);
    ExpectSensors(user);
  }

  // The service ends the session: exit 0 and no sanitizer report.
  void End(VeskChild& vesk) {
    ::kill(vesk.Pid(), SIGTERM);
    const auto code = vesk.Wait(10s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    ExpectNoSanitizerReport(vesk.Output());
  }
};

class PlainLink : public Tours {};
class Bandscope : public Tours {};

TEST_F(PlainLink, OktTour) {
  StartPlain(tools::radiosim::kProductOkt, "okt");
  auto user = NewUser();
  VeskChild& vesk = StartVeskForUser("QZR0300001");
  Tour(*user, 48000, 62.5e6);
  End(vesk);
}

TEST_F(PlainLink, DIZ2023Tour) {
  StartPlain(tools::radiosim::kProductDIZ2023, "diz2023");
  auto user = NewUser();
  VeskChild& vesk = StartVeskForUser("QZR1100001");
  Tour(*user, 39062.5, 80e6);
  End(vesk);
}

// Receive datagrams of a second carrier, forged from the radio's command port (the radio's
// address, another port) to the host's stream port while the user listens: vesk takes only the
// radio's stream socket's, so the radio's tone goes on alone and without a break.
TEST_F(PlainLink, ForgedStreamDatagramsFromAnotherPortOfTheRadioAreIgnored) {
  StartPlain(tools::radiosim::kProductOkt, "okt");
  auto user = NewUser();
  VeskChild& vesk = StartVeskForUser("QZR0300001");
  EXPECT_TRUE(user->Command("start")["ok"]);
  RegulateGain(*user);
  user->Mode(0, 4, 100, 2900);
  const json own = user->AwaitTone(kToneHz);
  ExpectTone(own, kToneHz, "before the forgery");

  constexpr double kForgedToneHz = 1700;
  const tools::radiosim::CarrierModel model =
      tools::radiosim::CarrierModelOf(tools::radiosim::kProductOkt);
  tools::radiosim::CarrierSource forgedAir(
      tools::radiosim::CarrierConfig{.carrierHz = kTunedHz + kForgedToneHz,
                                     .rateHz = model.rateHz,
                                     .frequencyCmd = model.frequencyCmd});
  // The radio's own requests; the datagrams leave from its command socket.
  tools::radiosim::Radio& radio = *plain_;
  tools::radiosim::CarrierLink forged = tools::radiosim::PlainLink(radio);
  forged.send = [&radio](const tools::radiosim::Bytes& d) {
    const int peer = radio.PeerPort();
    if (peer != 0) radio.SendCommand(d, peer + 1);
    return peer != 0;
  };
  tools::radiosim::CarrierStream forger(forged, model, forgedAir);
  forger.Start();
  ASSERT_TRUE(common::testing::WaitUntil([&] { return forger.Sent() > 100; }, 20s));
  const json during = user->Tone(1000, 0, kForgedToneHz);
  ExpectTone(during, kToneHz, "while forged datagrams come");
  EXPECT_LT(during.value("atDb", 0.0), own.value("atDb", 0.0) - 30)
      << "no trace of the forged carrier: " << own << during;
  forger.Stop();
  ExpectTone(user->Tone(), kToneHz, "after the forgery");
  End(vesk);
}

// The Fw93 transceivers' bandscope over the secure session.
TEST_F(Bandscope, ZarnFw93LinesPeakAtTheCarrier) {
  StartFw93(0xFF01);
  auto user = NewUser();
  VeskChild& vesk = StartVeskForUser("QZR0500001");
  EXPECT_TRUE(user->Command("start")["ok"]);
  TourBandscope(*user, 80e6);
  End(vesk);
}

}  // namespace
