#include "vesk/internal/device/streams/receive/rx.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "vesk/internal/device/commands/functions.hpp"
#include "vesk/internal/device/extractors/udp.hpp"
#include "vesk/internal/device/streams/receive/test_support.hpp"
#include "vesk/internal/device/streams/switcher.hpp"
#include "vesk/internal/dsp/testsignals/signals.hpp"
#include "vesk/pkg/logs/capture.hpp"

namespace vesk::device::streams::receive {
namespace {

using namespace std::chrono_literals;
using testing::AwaitDrained;
using testing::Next;
namespace ts = dsp::testsignals;

struct RxRig {
  explicit RxRig(double rate = 48000, std::shared_ptr<Switcher> switcher = nullptr) {
    filters = std::make_shared<dsp::filters::DefaultFilters>(rate);
    auto [main, sub] = NewChainGains();
    gain = std::move(main);
    extractor = extractors::NewUdp(filters, gain);
    rx = NewRx(filters, gain, std::move(switcher), extractor, rate, clock);
  }
  ~RxRig() {
    if (rx->Running()) rx->Stop();
  }
  // Hands the signal to the spectrum input in blocks of 200.
  void Spectrum(std::span<const std::complex<double>> s) {
    for (size_t at = 0; at + 200 <= s.size(); at += 200) {
      ASSERT_TRUE(rx->SpectrumInput().TrySend(IqBlock(s.begin() + at, s.begin() + at + 200)));
    }
  }
  void Audio(std::span<const std::complex<double>> s) {
    for (size_t at = 0; at + 200 <= s.size(); at += 200) {
      ASSERT_TRUE(rx->AudioInput().TrySend(IqBlock(s.begin() + at, s.begin() + at + 200)));
    }
  }
  std::vector<int8_t> Line() {
    auto l = Next(rx->SpectrumChannel());
    EXPECT_TRUE(l);
    if (!l) return {};
    return std::vector<int8_t>(l->begin(), l->end());
  }

  common::ManualClock clock;
  std::shared_ptr<dsp::filters::DefaultFilters> filters;
  std::shared_ptr<ChainGain> gain;
  std::shared_ptr<extractors::Udp> extractor;
  std::shared_ptr<Rx> rx;
  common::Context ctx;
};

size_t PeakIndex(const std::vector<int8_t>& line) {
  return static_cast<size_t>(std::max_element(line.begin(), line.end()) - line.begin());
}

TEST(Rates, WideFmRateAndDecimationTaps) {
  for (auto [rate, want] : std::vector<std::pair<double, double>>{{48000, 48000},
                                                                  {384000, 384000},
                                                                  {768000, 384000},
                                                                  {1920000, 240000},
                                                                  {3072000, 384000},
                                                                  {39062.5, 39062.5},
                                                                  {312500, 312500}}) {
    SCOPED_TRACE(rate);
    EXPECT_EQ(WfmSampleRateFor(rate), want);
  }
  for (auto [d, want] : std::vector<std::pair<int64_t, int64_t>>{
           {1, 255}, {4, 255}, {7, 255}, {8, 257}, {16, 513}, {64, 2049}}) {
    SCOPED_TRACE(d);
    EXPECT_EQ(decimationTaps(d), want);
  }
}

// The machine's wisdom (scripts/fft-wisdom's default problems) names both directions of every
// transform the decimating front end runs at each radio rate of the 48 kHz family: its float N'
// and N' / d, and the double N its response is designed at.
TEST(Rates, MachineWisdomNamesEveryReceiverTransformSize) {
  std::set<std::string> named;
  FILE* list = ::popen("bash " VESK_SOURCE_DIR "/scripts/fft-wisdom --list", "r");
  ASSERT_NE(list, nullptr);
  char line[64];
  while (std::fgets(line, sizeof line, list)) {
    named.insert(std::string(line, std::strcspn(line, "\n")));
  }
  ASSERT_EQ(::pclose(list), 0);
  const auto expectNamed = [&](const std::string& precision, int64_t n) {
    for (const char* way : {"cif", "cib"}) {
      EXPECT_TRUE(named.contains(precision + " " + way + std::to_string(n)))
          << precision << " " << way << n;
    }
  };
  for (double rate : {96000, 192000, 384000, 768000, 1536000, 1920000, 3072000}) {
    SCOPED_TRACE(rate);
    const auto decimator = NewDecimator(std::llround(rate / 48000));
    ASSERT_GT(decimator->DecimatedStep(), 1);
    expectNamed("float", decimator->DecimatedFftSize());
    expectNamed("float", decimator->DecimatedFftSize() / decimator->DecimatedStep());
    expectNamed("double", decimator->FftSize());
    expectNamed("float", (commands::SampleRateToId(rate) + 1) * 4096);  // the spectrum line
  }
}

TEST(Rx, SpectrumLineSizePeakAndResizing) {
  struct Case {
    double rate;
    size_t n;
    uint32_t width;
  };
  for (auto c : {Case{48000, 4096, 4096}, Case{48000, 4096, 1024}, Case{96000, 8192, 1024},
                 Case{192000, 12288, 10000}}) {
    SCOPED_TRACE(c.rate);
    SCOPED_TRACE(c.width);
    RxRig r(c.rate);
    r.rx->SetSpectrumFps(2000);  // a line for every block
    r.rx->SetSpectrumWidth(c.width);
    r.rx->Start(r.ctx);
    const double bin = c.rate / static_cast<double>(c.n);
    const double offset = 300 * bin;  // on a bin centre
    auto tone = ts::ComplexTone(c.n, c.rate, offset, 0.5);
    r.Spectrum(tone);
    std::vector<int8_t> line;
    for (size_t k = 0; k < c.n / 200; ++k) line = r.Line();
    const size_t width = std::min<size_t>(c.width, c.n);
    ASSERT_EQ(line.size(), width);
    const size_t peak = c.n / 2 + 300;
    EXPECT_EQ(PeakIndex(line), peak * width / c.n);
  }
}

TEST(Rx, SpectrumPacingAndSmoothing) {
  RxRig r;
  r.rx->SetSpectrumWidth(4096);
  r.rx->Start(r.ctx);
  const double offset = 300 * 48000.0 / 4096;
  auto quiet = ts::ComplexTone(4200, 48000, offset, 0.05);
  auto loud = ts::ComplexTone(4200, 48000, offset, 0.5);  // 20 dB higher

  // 70 lines/s: a line only once 14 ms have passed since the last one, however many blocks
  // arrive meanwhile. Each burst fills the history with one tone; the block after the clock
  // moved (or the burst's last, should it be handled after the move) makes the line.
  auto line = [&](const std::vector<std::complex<double>>& tone) {
    r.Spectrum(tone);
    EXPECT_TRUE(AwaitDrained(r.rx->SpectrumInput()));
    EXPECT_EQ(r.rx->SpectrumChannel().Len(), 0u);
    r.clock.Advance(14ms);
    r.Spectrum(std::span(tone).last(200));
    return r.Line();
  };
  const auto first = line(quiet);
  const auto second = line(loud);
  const auto third = line(loud);
  r.rx->Stop();  // joins: every block handed over has been handled
  EXPECT_EQ(r.rx->SpectrumChannel().Len(), 0u);

  const size_t peak = 2048 + 300;
  ASSERT_EQ(first.size(), 4096u);
  EXPECT_EQ(PeakIndex(first), peak);
  // The first line is taken as it is, each later one is the mean in dB with the previous: 20 dB
  // more signal shows as 10 dB, then 15 dB (bytes are truncated dB, so within one).
  EXPECT_NEAR(second[peak] - first[peak], 10, 1);
  EXPECT_NEAR(third[peak] - first[peak], 15, 1);
}

TEST(Rx, FpsAndWidthIgnoreZero) {
  RxRig r;
  EXPECT_EQ(r.rx->SpectrumFps(), 70u);
  EXPECT_EQ(r.rx->SpectrumWidth(), 1024u);
  r.rx->SetSpectrumFps(0);
  r.rx->SetSpectrumWidth(0);
  EXPECT_EQ(r.rx->SpectrumFps(), 70u);
  EXPECT_EQ(r.rx->SpectrumWidth(), 1024u);
}

TEST(Rx, WideFmBelowItsRateWarnsOncePerRun) {
  logs::Capture cap;
  RxRig r;
  r.rx->Start(r.ctx);
  r.rx->Modem().SetModulation(7);
  const std::string warn = "Rx:processAudio:48000 Hz is too low for WFM, no audio";
  const std::vector<std::complex<double>> silence(2000);
  r.Audio(silence);
  ASSERT_TRUE(AwaitDrained(r.rx->AudioInput()));
  ASSERT_TRUE(cap.AwaitCount(warn, 1));
  EXPECT_EQ(cap.Count(warn), 1u);
  EXPECT_EQ(r.rx->AudioChannel().Len(), 0u);

  r.rx->Modem().SetModulation(0);
  r.Audio(std::vector<std::complex<double>>(4800));
  ASSERT_TRUE(Next(r.rx->AudioChannel()));
  r.rx->Modem().SetModulation(7);
  r.Audio(silence);
  ASSERT_TRUE(cap.AwaitCount(warn, 2));
  EXPECT_EQ(cap.Count(warn), 2u);
}

// Readers that stop taking the audio, the spectrum lines and the events leave their queues full
// for every block: 10 s of blocks give a few dozen lines per queue, not one per block.
TEST(Rx, LaggingReadersLeaveAFewLinesNotOnePerBlock) {
  RxRig r;
  logs::Capture cap{logs::Level::DEBUG, r.clock};
  while (r.rx->AudioChannel().TrySend(Audio{})) {
  }
  while (r.rx->SpectrumChannel().TrySend(Bytes{})) {
  }
  while (r.rx->JsonChannel().TrySend(Bytes{})) {
  }
  r.rx->Start(r.ctx);
  const auto tone = ts::ComplexTone(4800, 48000, 1000, 0.3);  // 0.1 s
  // 9 s of blocks: a drained input is not yet a processed block, so the last block's lines may
  // come a step late, and still within the first 10 s.
  for (int step = 0; step < 90; ++step) {
    r.Audio(tone);
    r.Spectrum(tone);
    ASSERT_TRUE(AwaitDrained(r.rx->AudioInput()));
    ASSERT_TRUE(AwaitDrained(r.rx->SpectrumInput()));
    r.clock.Advance(100ms);
  }
  r.clock.Advance(1s);
  struct Site {
    std::string line;
    size_t atLeast;  // the events only follow a moved meter
  };
  for (const Site& site :
       {Site{"Rx:sendAudio:audio queue is full", 10}, Site{"Spectrum output buffer is full", 10},
        Site{"json channel is full", 1}}) {
    SCOPED_TRACE(site.line);
    const auto lines = cap.AtSiteOf(site.line).written;
    EXPECT_GE(lines, site.atLeast);
    EXPECT_LE(lines, 36u);
  }
}

TEST(Rx, IqReachesTheCompressorEvenWhenLinesArePacedOut) {
  logs::Capture cap;
  RxRig r;
  r.rx->SetIq(r.ctx, true);
  r.rx->SetIq(r.ctx, true);
  EXPECT_EQ(cap.Count("IqCompressor"), 0u);  // started once
  r.rx->Start(r.ctx);
  r.Spectrum(ts::ComplexTone(1000, 48000, 1000, 0.3));  // no clock move: no line
  ASSERT_TRUE(Next(r.rx->IqChannel()));                 // 480 samples make a packet
  EXPECT_EQ(r.rx->SpectrumChannel().Len(), 0u);
  r.rx->SetIq(r.ctx, false);
  EXPECT_EQ(cap.Count("IqCompressor"), 0u);
}

TEST(Rx, StartAndStopTwiceAreLogged) {
  logs::Capture cap;
  RxRig r;
  r.rx->Stop();
  r.rx->Start(r.ctx);
  r.rx->Start(r.ctx);
  r.rx->Stop();
  EXPECT_EQ(cap.Count("Rx already started"), 1u);
  EXPECT_EQ(cap.Count("Rx already stopped"), 1u);
  EXPECT_FALSE(r.rx->Running());
}

TEST(Rx, SmeterFollowsTheSpectrumLines) {
  RxRig r;
  r.rx->SetSpectrumFps(2000);
  r.rx->SetReceiver(1);
  r.rx->Start(r.ctx);
  auto tone = ts::ComplexTone(2000, 48000, 1000, 0.1);
  r.Audio(tone);
  ASSERT_TRUE(AwaitDrained(r.rx->AudioInput()));
  r.Spectrum(std::vector<std::complex<double>>(200));
  auto text = Next(r.rx->JsonChannel());
  ASSERT_TRUE(text);
  const std::string s(text->begin(), text->end());
  EXPECT_EQ(s.rfind(R"({"event":"smeter","data":{"receiver":1,"channel":0,"value":-)", 0), 0u) << s;
}

// Receiver 0's audio as it leaves the chain at 48 kHz, ahead of the encoder: the real parts of
// every block the switcher is handed, which it leaves as they are.
class CapturingSwitcher final : public Switcher {
 public:
  DoneSignal DoneRx() override { return nullptr; }
  DoneSignal DoneTx() override { return nullptr; }
  void Process(std::span<std::complex<double>> block) override {
    std::lock_guard lock(mu_);
    for (const auto& x : block) audio_.push_back(x.real());
  }
  void RX() override {}
  void SetRxToTxDelay(uint32_t) override {}
  void SetTxToRxDelay(uint32_t) override {}
  void TX() override {}
  bool Transmitting() override { return false; }
  void Unkey() override {}
  uint32_t TxToRxDelay() override { return 0; }

  std::vector<double> Audio() {
    std::lock_guard lock(mu_);
    return audio_;
  }

 private:
  std::mutex mu_;  // guards: audio_, between the audio task and the test
  std::vector<double> audio_;
};

// USB at 100..2900 Hz, the gain control on at its default settings, on air without noise: a
// carrier beyond the band's stop band is not raised out of it. A full-scale carrier 10 kHz
// beyond the upper edge comes out at least the filters' stop band below the same carrier inside
// the band; neither it, nor the demonstration's whistle (a tenth of full scale 10.11 kHz above
// the tuning), nor silence gives anything above -90 dBFS. Four seconds each: the gain has long
// reached its maximum, 120 dB, after its hang and decay.
TEST(Rx, ACarrierBeyondTheStopBandIsNotRaisedOutOfIt) {
  struct Case {
    const char* name;
    double carrierHz;
    double amplitude;  // of full scale
    bool inside;       // the band
  };
  const Case cases[] = {{"inside", 1500, 1, true},
                        {"10 kHz beyond the band", 12900, 1, false},
                        {"the whistle", 10110, 0.1, false},
                        {"silence", 0, 0, false}};
  constexpr size_t kSamples = 4 * 48000;
  std::map<std::string, double> heard;  // the strongest tone's amplitude, of full scale
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<CapturingSwitcher>();
    RxRig r(48000, out);
    r.rx->Modem().SetModulation(4);
    auto& band = r.rx->FilterControl();
    band.SetCurrentModulationType(4);
    band.SetLow(100, 0, 48000);
    band.SetHigh(2900, 0, 48000);
    r.rx->AGC().SetEnabled(true);
    r.rx->Start(r.ctx);
    const auto carrier = ts::ComplexTone(kSamples, 48000, c.carrierHz, c.amplitude);
    for (size_t at = 0; at < kSamples; at += 200) {
      const IqBlock block(carrier.begin() + static_cast<ptrdiff_t>(at),
                          carrier.begin() + static_cast<ptrdiff_t>(at + 200));
      ASSERT_TRUE(common::testing::WaitUntil([&] { return r.rx->AudioInput().TrySend(block); }));
    }
    std::vector<double> audio;
    ASSERT_TRUE(common::testing::WaitUntil([&] {
      audio = out->Audio();
      return audio.size() >= kSamples - 2 * 1024;  // all but the gain's look-ahead
    }));
    const std::span<const double> last = std::span(audio).last(48000);
    const double peak = std::ranges::max(last, {}, [](double x) { return std::abs(x); });
    heard[c.name] = ts::MeasureTone(last, 48000, 50, 23000).amp;
    if (!c.inside) {
      EXPECT_LE(std::abs(peak), std::pow(10, -90 / 20.0));
    }
  }
  EXPECT_GT(heard["inside"], 0.5);
  EXPECT_LE(heard["10 kHz beyond the band"],
            heard["inside"] * std::pow(10, -dsp::filters::kPassBandStopDb / 20));
}

// Restarts while blocks flow, at changing rates: no task of an old run may use what Start
// rebuilds (the sanitizers watch).
TEST(Rx, StartStopAndRateChangesWhileBlocksFlow) {
  RxRig r;
  std::jthread feeder([&](std::stop_token stop) {
    const auto tone = ts::ComplexTone(200, 48000, 1000, 0.3);
    const IqBlock b(tone.begin(), tone.end());
    while (!stop.stop_requested()) {
      (void)r.rx->AudioInput().TrySend(b);
      (void)r.rx->SpectrumInput().TrySend(b);
      std::this_thread::yield();
    }
  });
  r.rx->SetSpectrumFps(2000);
  const double rates[] = {48000, 192000, 96000, 768000};
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    r.rx->SetSampleRate(rates[i % 4]);
    r.rx->Modem().SetModulation(i % 3 == 0 ? 7 : 4);
    r.rx->Start(r.ctx);
    ASSERT_TRUE(Next(r.rx->SpectrumChannel()));  // the new run handles blocks
    r.rx->Stop();
    while (r.rx->SpectrumChannel().TryRecv()) {
    }
    while (r.rx->AudioChannel().TryRecv()) {
    }
    while (r.rx->JsonChannel().TryRecv()) {
    }
  }
}

}  // namespace
}  // namespace vesk::device::streams::receive
