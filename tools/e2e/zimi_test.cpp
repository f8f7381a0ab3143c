// A user's tour of the USB receiver PirelZimi, which vesk reaches through the simulated FTDI
// library loaded in place of the vendor's.

#include <algorithm>

#include "tools/e2e/rig.hpp"

namespace {

using namespace tools::e2e;
using tools::radiosim::ZimiWrite;
using Record = std::vector<ZimiWrite>;

constexpr const char* kZimiSerial = "QZR0200001";
constexpr uint32_t kSpi = 1u << 30;
constexpr uint32_t kRst = 1u << 31;
constexpr uint32_t kOn = 1u << 19;

// The ADC bring-up: the reset line low, high, low, then each ADC word behind a control word
// that selects the ADC's serial interface.
Record BringUp() {
  Record r{{2, 0}, {2, kRst}, {2, 0}};
  for (uint32_t w : {0x0003, 0x0100, 0x0301, 0x2500, 0x3DA0, 0x41C0, 0x4208, 0x4300, 0x4A01}) {
    r.push_back({2, kSpi});
    r.push_back({3, w});
  }
  return r;
}

// The writes from index from on.
Record Since(const Record& all, size_t from) {
  return Record(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
}

// The tuning of the last NCO word written, in Hz.
double LastTuning(const Record& r) {
  for (auto it = r.rbegin(); it != r.rend(); ++it) {
    if (it->addr == tools::radiosim::kZimiNco) return tools::radiosim::ZimiNcoHz(it->value);
  }
  return 0;
}

TEST_F(EndToEnd, PirelZimiTourThroughTheSimulatedFtdiLibrary) {
  auto user = NewUser();
  VeskChild& vesk = StartZimi(kZimiSerial);
  AnnounceUser();
  // Construction brings the ADC up and writes nothing more until the start.
  EXPECT_EQ(ZimiRecord(), BringUp());

  // The start: 0 dB (the attenuator at 0, then the ADC gain word with no steps), the control word
  // with the streaming bit and the 48 kHz code, the NCO word of 1.9 MHz (calibration factors 1).
  EXPECT_TRUE(user->Command("start")["ok"]);
  const Record started{{2, kOn},    {4, 0},          {2, kOn | kSpi},
                       {3, 0x2500}, {2, kOn | kSpi}, {1, 66409813}};
  ASSERT_TRUE(common::testing::WaitUntil(
      [&] { return ZimiRecord().size() >= BringUp().size() + started.size(); }));
  EXPECT_EQ(Since(ZimiRecord(), BringUp().size()), started);

  // The carrier 1 kHz above the tuning peaks 1/48 of the line right of its centre.
  ExpectSpectrumPeak(*user, kToneHz);

  RegulateGain(*user);
  user->Mode(0, 4, 100, 2900);
  ExpectTone(user->AwaitTone(kToneHz), kToneHz, "USB");

  // An osc step of 200 Hz up: the NCO word of the new tuning, and the USB tone 200 Hz down.
  const size_t beforeOsc = ZimiRecord().size();
  EXPECT_TRUE(user->Command("osc", {{"receiver", 0}, {"value", kTunedHz + 200}})["ok"]);
  ASSERT_TRUE(common::testing::WaitUntil(
      [&] { return std::abs(LastTuning(ZimiRecord()) - (kTunedHz + 200)) < 0.1; }));
  // Below 55 MHz the bypass stays off: the tuning is the NCO word alone.
  EXPECT_EQ(Since(ZimiRecord(), beforeOsc).size(), 1u) << ZimiRecord().size();
  ExpectTone(user->AwaitTone(kToneHz - 200), kToneHz - 200, "USB after osc");

  // AM: the 1 kHz modulation of a carrier at the tuning.
  SetAir(kTunedHz + 200, CarrierModulation::Am);
  user->Mode(0, 0, -5000, 5000);
  ExpectTone(user->AwaitTone(kToneHz), kToneHz, "AM");

  // An overloading ADC: the automatic preamp's first window of overloaded readings (about 2 s)
  // takes 2 dB off, so the gain setting goes to -2 dB: the ADC gain word with no steps, then the
  // attenuator at 4 half-dB steps, each behind its serial-interface selection.
  const size_t beforeOverload = ZimiRecord().size();
  // Three words in turn, so that the last block of each 16-block transfer carries a new one.
  SetAir(kTunedHz + 200, CarrierModulation::Am, {0x8100, 0x8101, 0x8102});
  ASSERT_TRUE(
      common::testing::WaitUntil([&] { return ZimiRecord().size() >= beforeOverload + 4; }, 20s));
  SetAir(kTunedHz + 200, CarrierModulation::Am);
  const Record stepped = Since(ZimiRecord(), beforeOverload);
  const Record firstStep{{2, kOn | kSpi}, {3, 0x2500}, {2, kOn}, {4, 4}};
  EXPECT_EQ(Record(stepped.begin(), stepped.begin() + 4), firstStep);
  // The receiver's gain correction follows the step: the tone stays.
  ExpectTone(user->AwaitTone(kToneHz), kToneHz, "AM after the preamp step", -1);

  ::kill(vesk.Pid(), SIGTERM);
  const auto code = vesk.Wait(10s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  ExpectNoSanitizerReport(vesk.Output());
}

}  // namespace
