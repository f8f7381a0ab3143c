// The CTCSS squelch as a receiver runs it: narrow FM at 30 dB carrier-to-noise ratio through the
// receive filter bank and the modem manager in mode 6, with tones of the table at 100 to 600 Hz
// deviation, with and without voice. Only the sent tone's index may open, and voice alone opens
// none.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <random>
#include <vector>

#include "vesk/internal/device/streams/modem.hpp"
#include "vesk/internal/device/streams/modem_testing.hpp"
#include "vesk/internal/dsp/alghorithms/ctcss.hpp"
#include "vesk/internal/dsp/filters/filters.hpp"
#include "vesk/internal/dsp/modem/demodulators/nfm.hpp"
#include "vesk/internal/dsp/testsignals/signals.hpp"

namespace vesk::device::streams {
namespace {

namespace alghorithms = dsp::alghorithms;
namespace demodulators = dsp::modem::demodulators;
namespace filters = dsp::filters;
using dsp::modem::Signal;

namespace ts = dsp::testsignals;
using Complex = std::complex<double>;

constexpr double kBandHz = 12000;  // the filter's pass band, where the noise is counted
constexpr size_t kBlock = 200;     // the filter bank's block

struct Sent {
  double rate;
  int tone;  // index, or -1 for none
  double toneDevHz;
  double voiceDevHz;  // 1 kHz voice, 0 for none
};

// The received channel after the filter bank: FM of audio (Hz of deviation) at 30 dB CNR in the
// band; the carrier comes up with the first sample, as a transmitter keys up.
ts::Block onAir(const std::vector<double>& audio, double rate, uint32_t seed) {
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

// The tone and a 1 kHz voice as sent.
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
  return onAir(audio, rate, seed);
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

// ---- speech without a tone ----

constexpr double kAudioRateHz = 48000;
constexpr double kSpeechPeakDevHz = 3000;
constexpr double kToneDevHz = 300;  // the weakest tone a sender uses
constexpr double kOpenWithinS = 0.25;
constexpr double kSpeechS = 1.0;
constexpr double kToneS = 0.4;

// A voice as a transmitter sends it: the harmonics of a pitch gliding from f0 to f1 up to
// 3.4 kHz under a voice's envelope (-6 dB an octave from 100 Hz, formants at 700, 1220 and
// 2600 Hz), sustained or in syllables of 4 a second, through the transmitter's 300 Hz high-pass,
// which keeps its tone band clear of voice: a Butterworth response of order 24 (-35 dB at 254 Hz,
// -92 dB at 193 Hz), applied to each harmonic at its own frequency; 3 kHz peak deviation.
std::vector<double> speech(size_t n, double f0, double f1, bool syllables) {
  const auto gain = [](double hz) {
    double g = 100 / std::max(hz, 100.0);
    for (const auto& [formant, width] :
         {std::pair{700.0, 110.0}, {1220.0, 120.0}, {2600.0, 160.0}}) {
      const double u = (hz - formant) / (width / 2);
      g *= 1 + 8 / (1 + u * u);
    }
    return g / std::sqrt(1 + std::pow(300 / hz, 48));
  };
  std::vector<double> x(n, 0.0);
  const double span = static_cast<double>(n) / kAudioRateHz;
  const int harmonics = static_cast<int>(3400 / std::max(f0, f1));
  for (int k = 1; k <= harmonics; ++k) {
    const double spread = 0.7 * k * k;  // phases that keep a voice's crest factor
    for (size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) / kAudioRateHz;
      const double pitch = f0 + (f1 - f0) * t / span;
      const double cycles = f0 * t + (f1 - f0) * t * t / (2 * span);
      x[i] += gain(k * pitch) * std::cos(2 * std::numbers::pi * k * cycles + spread);
    }
  }
  if (syllables) {
    for (size_t i = 0; i < n; ++i) {
      x[i] *=
          0.5 - 0.5 * std::cos(2 * std::numbers::pi * 4 * static_cast<double>(i) / kAudioRateHz);
    }
  }
  double peak = 0;
  for (double v : x) peak = std::max(peak, std::abs(v));
  for (double& v : x) v *= kSpeechPeakDevHz / peak;
  return x;
}

std::vector<double> tone(size_t n, int index) {
  return ts::Tone(n, kAudioRateHz, alghorithms::CTCSS[static_cast<size_t>(index)], kToneDevHz);
}

std::vector<double> mix(std::vector<double> a, const std::vector<double>& b) {
  for (size_t k = 0; k < a.size(); ++k) a[k] += b[k];
  return a;
}

ts::Block air(const std::vector<double>& audio, uint32_t seed) {
  return onAir(audio, kAudioRateHz, seed);
}

// What the detector of mode 6 at the index made of the signal: when it first opened (s, or -1),
// how many decisions were open, and the strongest tone it saw after from seconds, in Hz of
// deviation.
struct Decisions {
  double openedS = -1;
  int open = 0;
  double peakDevHz = 0;
};
Decisions decide(const ts::Block& iq, int index, double from = 0) {
  ModemsManager m(kAudioRateHz, kAudioRateHz, 192000);
  m.SetModulation(6);
  m.SetCTCSSEnabled(true);
  m.SetCTCSSIndex(index);
  m.SetSquelchThreshold(-40);
  Decisions d;
  double lastShare = -1;
  for (size_t i = 0; i + kBlock <= iq.size(); i += kBlock) {
    Signal b(iq.begin() + static_cast<ptrdiff_t>(i),
             iq.begin() + static_cast<ptrdiff_t>(i + kBlock));
    m.Demodulate(&b);
    const double t = static_cast<double>(i + kBlock) / kAudioRateHz;
    ModemsProbe::WithDemodulator(m, [&](const demodulators::Demodulator& base) {
      const auto& nfm = dynamic_cast<const demodulators::DemodulatorNFM&>(base);
      const auto& detector = nfm.Detector();
      if (detector.Share() == lastShare) return;  // no decision in this block
      lastShare = detector.Share();
      // The detector weighs the de-emphasised audio (b0 of 2000 samples).
      const double perHz = nfm.Discriminator().StepGain() * (1 - std::exp(-1.0 / 2000));
      if (t > from) d.peakDevHz = std::max(d.peakDevHz, detector.ToneLevel() / perHz);
      if (!detector.Mute()) {
        ++d.open;
        if (d.openedS < 0) d.openedS = t;
      }
    });
  }
  return d;
}

// Every tone of the table: a voice whose fundamental or second harmonic sits on it opens neither
// it nor its neighbours; a sentence gliding through the upper voice's pitch opens none of the
// 42; the tone at 300 Hz deviation opens within 250 ms alone and under a voice, and its
// neighbours stay shut.
TEST(NfmCtcss, SpeechAloneOpensNoToneAndASpeakersToneOpensInTime) {
  const auto speechN = static_cast<size_t>(kSpeechS * kAudioRateHz);
  const auto toneN = static_cast<size_t>(kToneS * kAudioRateHz);
  uint32_t seed = 100;
  const ts::Block sentence = air(speech(speechN, 100, 260, true), seed++);
  for (int index = 0; index < 42; ++index) {
    const double hz = alghorithms::CTCSS[static_cast<size_t>(index)];
    SCOPED_TRACE(testing::Message() << "tone " << index << " (" << hz << " Hz)");
    int falseOpens = 0;
    double voicePeak = 0;
    for (double f0 : {hz, hz / 2}) {
      if (f0 < 60) continue;  // below a voice
      const ts::Block iq = air(speech(speechN, f0, f0, false), seed++);
      for (int at = std::max(0, index - 1); at <= std::min(41, index + 1); ++at) {
        const Decisions d = decide(iq, at, 0.5);
        falseOpens += d.open;
        voicePeak = std::max(voicePeak, d.peakDevHz);
        EXPECT_EQ(d.open, 0) << "a voice at " << f0 << " Hz opens index " << at;
      }
    }
    const Decisions glide = decide(sentence, index);
    falseOpens += glide.open;
    EXPECT_EQ(glide.open, 0) << "a sentence opens it";

    const ts::Block toned = air(tone(toneN, index), seed++);
    const Decisions alone = decide(toned, index);
    const Decisions voiced =
        decide(air(mix(tone(toneN, index), speech(toneN, 123.4, 123.4, false)), seed++), index);
    EXPECT_GE(alone.openedS, 0);
    EXPECT_LE(alone.openedS, kOpenWithinS);
    EXPECT_GE(voiced.openedS, 0);
    EXPECT_LE(voiced.openedS, kOpenWithinS);
    for (int at : {index - 1, index + 1}) {
      if (at < 0 || at > 41) continue;
      EXPECT_EQ(decide(toned, at).open, 0) << "the tone opens its neighbour " << at;
    }
  }
}

}  // namespace
}  // namespace vesk::device::streams
