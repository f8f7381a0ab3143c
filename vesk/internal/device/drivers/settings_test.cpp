/*
 * Checks the settings rules by what a radio would read from the queued frames and by the order in
 * which frames, stops and starts happen. Rig plays the model driver: it owns the lock and the
 * Params, and its log takes one short text for each queued frame and each restart call. A test
 * puts the rig in a state, calls a setter and compares the log and the stored Params. The frame
 * layouts are checked apart from the rig, byte by byte for each command table, and the lock checks
 * run as death tests.
 */
#include "vesk/internal/device/drivers/settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/error.hpp"
#include "tools/radiosim/frames.hpp"

namespace vesk::device::drivers {
namespace {

using tools::radiosim::Bytes;
using tools::radiosim::DecodeFrame;

// What the radio would read from one frame, decoded by the simulated radio's own coder.
struct Seen {
  uint16_t product = 0;
  uint16_t cmd = 0;
  uint32_t address = 0;
  uint32_t status = 0;
  Bytes payload;
  bool crcOk = false;
  // The raw CRC word is kept beside crcOk because a frame sent without a CRC is recognised by a
  // zero here.
  uint32_t crcField = 0;
};

// A frame that does not decode fails the test and gives an empty Seen, so the caller's checks
// still run.
Seen Decode(const Datagram& frame) {
  bool crcOk = false;
  auto f = DecodeFrame(frame, &crcOk);
  EXPECT_TRUE(f.has_value());
  if (!f) return {};
  // The header takes 18 bytes, with the CRC word at offset 14; an 11-byte bandscope payload
  // therefore makes a frame of 29 bytes.
  EXPECT_EQ(frame.size(), 18 + f->payload.size()) << "nothing after the payload";
  return Seen{f->product,
              f->cmd,
              f->address,
              f->status,
              f->payload,
              crcOk,
              tools::radiosim::Get32(frame, 14)};
}

// A driver's lock and Params with every frame it queues, and the model's stop and start in the
// same log so their order against the frames shows.
struct Rig {
  // The sender runs while a setter holds mu, so it appends to log without locking. It captures
  // this, which ties the settings to this one Rig object.
  explicit Rig(SettingCommands commands = fw93SettingCommands(0xFF01))
      : params(NewParams()),
        settings(mu, params, commands, [this](Datagram d) { log.push_back(Name(d)); }) {}

  // Commands 12 and 9 are the low-pass and bandscope numbers of the default fw93 table; another
  // model's frames would show as "cmd N". The first payload byte is the on/off state in both, so a
  // low-pass frame that switches on reads "lpf 1".
  static std::string Name(const Datagram& d) {
    const Seen s = Decode(d);
    if (s.cmd == 12) return "lpf " + std::to_string(s.payload.at(0));
    if (s.cmd == 9) return "bs " + std::to_string(s.payload.at(0));
    return "cmd " + std::to_string(s.cmd);
  }
  // Sets the flag alone: nothing is logged, so a log checked later holds just what the setters
  // caused.
  void Stream(bool on) {
    std::lock_guard lock(mu);
    params.started = on;
  }
  // The rate is fixed by the test, which decides in this way whether the receiver check passes.
  // The callbacks point back into this Rig, so the model must not outlive it.
  ReceiverModel Model(double rateHz) {
    ReceiverModel m;
    m.prefix = "zarn fw93";
    m.caps = &fw93Capabilities();
    m.currentSampleRate = [rateHz] { return rateHz; };
    // Both take the lock themselves, as the models' Stop and Start do: a held lock would show.
    m.stop = [this] {
      ASSERT_TRUE(mu.try_lock()) << "stop ran under the driver lock";
      params.started = false;
      mu.unlock();
      log.push_back("stop");
    };
    m.start = [this] {
      ASSERT_TRUE(mu.try_lock()) << "start ran under the driver lock";
      params.started = true;
      mu.unlock();
      log.push_back("start");
    };
    return m;
  }

  std::mutex mu;
  Params params;
  std::vector<std::string> log;
  Settings settings;
};

TEST(Settings, BandscopeAndLowPassFramesOfEveryModel) {
  struct Case {
    const char* name;
    SettingCommands commands;
    uint16_t product, bandscopeCmd, lowPassCmd;
    uint32_t status;  // 0 for a request, 1 for a command
    bool crc;
    Bytes bandscope;  // payload for (on, 7 050 000.05 Hz, decimation 3)
    Bytes lowPassOn;
  };
  // 7 050 000.05 Hz is 70 500 000.5 tenths, cut to 70 500 000, or 0x0433BEA0, written low byte
  // first into eight bytes.
  const Bytes tenths = {0xA0, 0xBE, 0x33, 0x04, 0, 0, 0, 0};  // 70 500 000
  // Enable, decimation and one zero byte before the eight frequency bytes make 11; the legacy
  // layout below has a second zero byte and so comes to 12.
  auto bsCtrl = [&] {
    Bytes b{1, 3, 0};
    b.insert(b.end(), tenths.begin(), tenths.end());
    return b;
  }();
  auto legacy = [&] {
    Bytes b{1, 3, 0, 0};
    b.insert(b.end(), tenths.begin(), tenths.end());
    return b;
  }();
  const Case cases[] = {
      {"zarn", fw93SettingCommands(0xFF01), 0xFF01, 9, 12, 0, true, bsCtrl, {1}},
      {"brek", fw93SettingCommands(0xFF32), 0xFF32, 9, 12, 0, true, bsCtrl, {1}},
      {"vek1", fw93SettingCommands(0xFF22), 0xFF22, 9, 12, 0, true, bsCtrl, {1}},
      {"ddc30", ddc30SettingCommands(), 0xFF12, 5, 7, 0, true, bsCtrl, {1}},
      {"okt", oktSettingCommands(), 0xFF03, 24, 19, 1, true, legacy, {1, 0, 0, 0}},
      {"diz2023", diz2023SettingCommands(), 0xFF42, 34, 27, 1, false, legacy, {1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Seen bs = Decode(BandscopeFrame(c.commands, true, 7'050'000.05, 3));
    const Seen lpf = Decode(LowPassFrame(c.commands, 1));
    for (const Seen& s : {bs, lpf}) {
      EXPECT_EQ(s.product, c.product);
      EXPECT_EQ(s.address, 0u);
      EXPECT_EQ(s.status, c.status);
      if (c.crc) {
        EXPECT_TRUE(s.crcOk);
      } else {
        EXPECT_EQ(s.crcField, 0u);
      }
    }
    EXPECT_EQ(bs.cmd, c.bandscopeCmd);
    EXPECT_EQ(bs.payload, c.bandscope);
    EXPECT_EQ(lpf.cmd, c.lowPassCmd);
    EXPECT_EQ(lpf.payload, c.lowPassOn);
    // The off payload keeps the length of the on payload: one zero byte, or four where the state
    // goes as a word.
    EXPECT_EQ(Decode(LowPassFrame(c.commands, 0)).payload, Bytes(c.lowPassOn.size(), 0));
    // A centre below zero goes out as 0, and the fraction of a tenth is dropped.
    const Seen negative = Decode(BandscopeFrame(c.commands, false, -5, 0));
    EXPECT_EQ(negative.payload, Bytes(c.bandscope.size(), 0));
  }
}

TEST(Settings, LowPassRuleOverModeReceiversAndBandscope) {
  struct Case {
    int mode, receivers;
    bool bandscope;
    uint32_t want;
  };
  // Modes 3 and -1 stand for values outside the known three: they leave the filter off even with
  // several receivers or the bandscope in use.
  const Case cases[] = {
      {0, 1, false, 0}, {0, 3, true, 0}, {1, 1, false, 1}, {1, 2, true, 1},  {2, 1, false, 0},
      {2, 2, false, 1}, {2, 1, true, 1}, {3, 3, true, 0},  {-1, 2, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << ", " << c.receivers
                                    << " receivers, bandscope " << c.bandscope);
    for (bool streaming : {false, true}) {
      Rig rig;
      rig.Stream(streaming);
      // The count and the bandscope are written straight into params, so the one call that could
      // queue a frame is the mode change under test.
      rig.params.receivers = c.receivers;
      rig.params.bsEnabled = c.bandscope;
      rig.settings.SetLowPassFilterState(c.mode);
      EXPECT_EQ(rig.params.lpfState, c.want);
      // Fresh Params hold low-pass state 0, so a wanted 0 is no change and sends nothing even
      // while streaming.
      const std::vector<std::string> sent =
          streaming && c.want == 1 ? std::vector<std::string>{"lpf 1"} : std::vector<std::string>{};
      EXPECT_EQ(rig.log, sent) << "streaming " << streaming;
    }
  }
}

TEST(Settings, LowPassGoesBeforeTheBandscopeAndIsNotRepeated) {
  Rig rig;
  rig.settings.SetLowPassFilterState(2);
  rig.settings.SetBandscope(true, 7e6, 1);
  EXPECT_TRUE(rig.log.empty()) << "nothing while stopped";
  EXPECT_EQ(rig.params.lpfState, 1u) << "the state is stored for the next start";
  // Switching the bandscope off brings the stored state back to 0, so the streaming part below
  // starts with a real change from 0 to 1.
  rig.settings.SetBandscope(false, 7e6, 1);
  EXPECT_EQ(rig.params.lpfState, 0u);

  rig.Stream(true);
  rig.settings.SetBandscope(true, 7e6, 1);
  rig.settings.SetBandscope(true, 7e6, 1);
  // The second identical call repeats the bandscope frame but not the low-pass one, whose state
  // was already 1.
  EXPECT_EQ(rig.log, (std::vector<std::string>{"lpf 1", "bs 1", "bs 1"}));
  EXPECT_DOUBLE_EQ(rig.params.bsFrequency, 7e6);
  EXPECT_EQ(rig.params.bsDecimate, 1);

  // From on to automatic with the bandscope still on: the state stays, nothing goes out.
  rig.log.clear();
  rig.settings.SetLowPassFilterState(1);
  rig.settings.SetLowPassFilterState(2);
  EXPECT_TRUE(rig.log.empty());
}

TEST(Settings, SetReceiversRestartsOnlyAStreamingRadioWhoseCountChanged) {
  Rig rig;
  // Automatic mode makes the receiver count drive the low-pass state, so its frames show up in the
  // log as well.
  rig.settings.SetLowPassFilterState(2);
  ASSERT_TRUE(rig.settings.SetReceivers(2, rig.Model(384000)));
  EXPECT_EQ(rig.params.receivers, 2);
  EXPECT_TRUE(rig.log.empty()) << "while stopped the count is only stored";

  rig.Stream(true);
  ASSERT_TRUE(rig.settings.SetReceivers(2, rig.Model(384000)));
  EXPECT_TRUE(rig.log.empty()) << "the same count restarts nothing";

  ASSERT_TRUE(rig.settings.SetReceivers(1, rig.Model(384000)));
  ASSERT_TRUE(rig.settings.SetReceivers(3, rig.Model(192000)));
  // Going from 2 to 1 receivers turns the filter off and from 1 to 3 turns it on again. Each
  // low-pass frame comes before its stop because the rule runs while the radio still counts as
  // streaming; the rig's start sets the flag again for the second change.
  EXPECT_EQ(rig.log,
            (std::vector<std::string>{"lpf 0", "stop", "start", "lpf 1", "stop", "start"}));
  EXPECT_EQ(rig.params.receivers, 3);
}

TEST(Settings, SetReceiversRefusalKeepsTheCountAndNamesTheModel) {
  Rig rig;
  rig.Stream(true);
  // Two receivers are allowed up to 384000, so 768000 is refused before the count, the low-pass
  // state or the restart is touched.
  auto refused = rig.settings.SetReceivers(2, rig.Model(768000));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "zarn fw93: 2 receivers need a sample rate up to 384000, current is 768000");
  ASSERT_NE(refused.error().Cause(), nullptr) << "the check's error stays wrapped";
  EXPECT_EQ(refused.error().Cause()->Message(),
            "2 receivers need a sample rate up to 384000, current is 768000");
  EXPECT_EQ(rig.params.receivers, 1);
  EXPECT_TRUE(rig.log.empty());
}

TEST(Settings, FrequencyReadsTheFourSlots) {
  Rig rig;
  rig.params.rxFrequency = {1e6, 2e6, 3e6, 4e6};
  // Slots 4 and -1 are the first ones outside the range on either side.
  const std::pair<int, double> cases[] = {{0, 1e6}, {3, 4e6}, {4, 0}, {-1, 0}};
  for (const auto& [slot, want] : cases)
    EXPECT_DOUBLE_EQ(rig.settings.Frequency(slot), want) << slot;
}

TEST(SettingsDeathTest, StepsRefuseALockThatIsNotTheDriversOrNotHeld) {
  Rig rig;
  std::mutex other;
  // A death test runs its statement in a child process, so the rig here lives on for the second
  // case. This lock is held, but on another mutex.
  EXPECT_DEATH(
      {
        Lock held(other);
        rig.settings.applyLowPass(held);
      },
      "");
  // Here the mutex is the right one, but defer_lock leaves it unlocked, which trips the other half
  // of the check.
  EXPECT_DEATH(
      {
        Lock notHeld(rig.mu, std::defer_lock);
        rig.settings.setBandscope(notHeld);
      },
      "");
}

}  // namespace
}  // namespace vesk::device::drivers
