// The CTCSS squelch as a receiver runs it: narrow FM at 30 dB carrier-to-noise ratio through the
// receive filter bank and the modem manager in mode 6, with tones of the table at 100 to 600 Hz
// deviation, with and without voice. Only the sent tone's index may open, and voice alone opens
// none.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "vesk/internal/dsp/alghorithms/ctcss.hpp"
#include "vesk/internal/dsp/filters/filters.hpp"
#include "vesk/internal/dsp/modem/modems.hpp"
#include "vesk/internal/dsp/testsignals/signals.hpp"

namespace vesk::dsp::modem {
namespace {

namespace ts = testsignals;
using Complex = std::complex<double>;

constexpr double kBandHz = 12000;  // the filter's pass band, where the noise is counted
constexpr size_t kBlock = 200;     // the filter bank's block

struct Sent {
  double rate;
  int tone;  // index, or -1 for none
  double toneDevHz;
  double voiceDevHz;  // 1 kHz voice, 0 for none
};

// The received channel after the filter bank: FM of the tone and voice at 30 dB CNR in the band.
ts::Block received(const Sent& s, double rate, size_t n, uint32_t seed) {
  std::vector<double> audio(n);
  for (size_t k = 0; k < n; ++k) {
    const double t = static_cast<double>(k) / rate;
    double a = s.voiceDevHz * std::sin(2 * std::numbers::pi * 1000 * t);
    if (s.tone >= 0) {
      a += s.toneDevHz *
           std::sin(2 * std::numbers::pi * alghorithms::CTCSS[static_cast<size_t>(s.tone)] * t);
    }
    audio[k] = a;
  }
  ts::Block iq = ts::FmModulate(audio, rate, 1.0);
  std::mt19937 rng(seed);
  const double sigma = std::sqrt(std::pow(10, -30 / 10.0) * rate / kBandHz / 2);
  std::normal_distribution<double> noise(0, sigma);
  for (auto& v : iq) v += Complex(noise(rng), noise(rng));
  filters::DefaultFilters bank(rate);
  bank.SetCurrentModulationType(6);
  bank.SetLow(-kBandHz / 2, 0, rate);
  bank.SetHigh(kBandHz / 2, 0, rate);
  auto fir = bank.MainFIR();
  for (size_t i = 0; i + kBlock <= iq.size(); i += kBlock) {
    fir->Process(std::span(iq).subspan(i, kBlock));
  }
  return iq;
}

// Runs mode 6 with CTCSS on at the index; the peak audio level in the first part (where no
// decision may open a wrong tone) and the lowest 10 ms level over the last 0.3 s.
struct Heard {
  double peak = 0;
  double lastLow = 1e9;
};
Heard listen(const ts::Block& iq, double rate, int index) {
  ModemsManager m(rate, rate, 192000);
  m.SetModulation(6);
  m.SetCTCSSEnabled(true);
  m.SetCTCSSIndex(index);
  m.SetSquelchThreshold(-40);  // the carrier squelch ramp applies with CTCSS on
  Heard h;
  const size_t tail = iq.size() - static_cast<size_t>(0.3 * rate);
  const auto ten = static_cast<size_t>(rate / 100);
  double sum = 0;
  size_t count = 0;
  for (size_t i = 0; i + kBlock <= iq.size(); i += kBlock) {
    Signal b(iq.begin() + static_cast<ptrdiff_t>(i),
             iq.begin() + static_cast<ptrdiff_t>(i + kBlock));
    m.Demodulate(&b);
    for (size_t k = 0; k < b.size(); ++k) {
      const double v = std::abs(b[k].real());
      h.peak = std::max(h.peak, v);
      if (i + k >= tail) {
        sum += v * v;
        if (++count == ten) {
          h.lastLow = std::min(h.lastLow, std::sqrt(sum / static_cast<double>(count)));
          sum = 0;
          count = 0;
        }
      }
    }
  }
  return h;
}

TEST(NfmCtcss, OpensOnlyTheSentToneThroughTheFilterBank) {
  std::vector<Sent> cases;
  for (int tone : {0, 1, 20, 33, 41}) {
    for (double dev : {100.0, 600.0}) {
      for (double voice : {0.0, 2500.0}) cases.push_back({48000, tone, dev, voice});
    }
  }
  cases.push_back({48000, -1, 0, 2500});
  cases.push_back({48000, -1, 0, 0});
  // The lowest rate of the radios that run at 39062.5 Hz.
  cases.push_back({39062.5, 8, 100, 2500});
  cases.push_back({39062.5, -1, 0, 2500});
  uint32_t seed = 1;
  for (const Sent& s : cases) {
    SCOPED_TRACE(testing::Message() << s.rate << " Hz: tone " << s.tone << " at " << s.toneDevHz
                                    << " Hz, voice at " << s.voiceDevHz << " Hz");
    const double rate = s.rate;
    const ts::Block iq = received(s, rate, static_cast<size_t>(0.9 * rate), seed++);
    // Every index without a tone; with one, its neighbours and a spread over the table.
    for (int index = 0; index < 42; ++index) {
      if (s.tone >= 0 && std::abs(index - s.tone) > 2 && index % 5 != 0 && index != 41) continue;
      const Heard h = listen(iq, rate, index);
      if (index == s.tone) {
        EXPECT_GT(h.lastLow, 1e-3) << "index " << index << " stays shut";
      } else {
        EXPECT_LT(h.peak, 1e-4) << "index " << index << " opens";
      }
    }
  }
}

}  // namespace
}  // namespace vesk::dsp::modem
