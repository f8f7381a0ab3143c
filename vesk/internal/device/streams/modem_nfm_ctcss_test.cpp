// The CTCSS squelch as a receiver runs it: narrow FM at 30 dB carrier-to-noise ratio through the
// receive filter bank and the modem manager in mode 6, with tones of the table at 100 to 600 Hz
// deviation, with and without voice. Only the sent tone's index may open; synthetic talkers,
// through a transmitter's voice high-pass or none, open none; every tone opens within 300 ms,
// also under speech; and a transmitter keying up on a neighbour's tone never opens it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <memory>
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

// The receive filter bank's channel filter at rate.
std::shared_ptr<filters::FastFIR> channelFilter(double rate) {
  filters::DefaultFilters bank(rate);
  bank.SetCurrentModulationType(6);
  bank.SetLow(-kBandHz / 2, 0, rate);
  bank.SetHigh(kBandHz / 2, 0, rate);
  return bank.MainFIR();
}

// The channel as the filter passes it, from silence.
ts::Block filtered(ts::Block iq, filters::FastFIR& fir) {
  fir.Clear();
  for (size_t i = 0; i + kBlock <= iq.size(); i += kBlock) {
    fir.Process(std::span(iq).subspan(i, kBlock));
  }
  return iq;
}

// The received channel after the filter bank: FM of audio (Hz of deviation) at 30 dB CNR in the
// band; the carrier comes up with the first sample, as a transmitter keys up.
ts::Block onAir(const std::vector<double>& audio, double rate, uint32_t seed) {
  ts::Block iq = ts::FmModulate(audio, rate, 1.0);
  std::mt19937 rng(seed);
  const double sigma = std::sqrt(std::pow(10, -30 / 10.0) * rate / kBandHz / 2);
  std::normal_distribution<double> noise(0, sigma);
  for (auto& v : iq) v += Complex(noise(rng), noise(rng));
  return filtered(std::move(iq), *channelFilter(rate));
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

// ---- speech without a tone, and key-ups on a neighbour ----

constexpr double kAudioRateHz = 48000;
constexpr double kSpeechPeakDevHz = 3000;
constexpr double kToneDevHz = 300;  // the weakest tone a sender uses
constexpr double kOpenWithinS = 0.3;
constexpr double kLowVoiceHz = 120;
constexpr double kHighVoiceHz = 230;

// A transmitter's voice filter: a 4th-order Butterworth high-pass at 300 Hz, two bilinear
// sections written out here; only 6.8 dB down at 254 Hz.
std::vector<double> highPass300(std::vector<double> x) {
  for (const double q : {0.5411961001, 1.3065629649}) {
    const double w = 2 * std::numbers::pi * 300 / kAudioRateHz;
    const double alpha = std::sin(w) / (2 * q), c = std::cos(w), a0 = 1 + alpha;
    const double b0 = (1 + c) / 2 / a0, b1 = -(1 + c) / a0, b2 = b0;
    const double a1 = -2 * c / a0, a2 = (1 - alpha) / a0;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (double& v : x) {
      const double y = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
      x2 = x1;
      x1 = v;
      y2 = y1;
      y1 = y;
      v = y;
    }
  }
  return x;
}

// A talker about centreHz: syllables of 150 to 300 ms between 30 ms edges, with unvoiced gaps
// of 36 to 84 ms, each starting within 3 semitones of a phrase that falls by 4 semitones over
// the whole, and gliding 1 to 4 semitones up or down; 1 % jitter from one period to the next;
// the harmonics up to 3.4 kHz under a voice's envelope (-6 dB an octave from 100 Hz, formants
// at 700, 1220 and 2600 Hz); through a transmitter's high-pass or none; 3 kHz peak deviation.
std::vector<double> talker(size_t n, double centreHz, uint32_t seed, bool highPassed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<double> pitch(n), envelope(n);
  const auto edge = static_cast<size_t>(0.03 * kAudioRateHz);
  for (size_t at = 0; at < n;) {
    const auto len = static_cast<size_t>((0.15 + 0.15 * unit(rng)) * kAudioRateHz);
    const double phrase = 2 - 4 * static_cast<double>(at) / static_cast<double>(n);
    const double start = centreHz * std::exp2((phrase + 3 * (2 * unit(rng) - 1)) / 12);
    const double glide = (1 + 3 * unit(rng)) * (unit(rng) < 0.5 ? -1 : 1);
    for (size_t k = 0; k < len && at + k < n; ++k) {
      const double u = static_cast<double>(k) / static_cast<double>(len);
      pitch[at + k] = start * std::exp2(glide * u / 12);
      const size_t fromEdge = std::min(k, len - 1 - k);
      envelope[at + k] =
          fromEdge >= edge ? 1
                           : 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(fromEdge) /
                                                  static_cast<double>(edge));
    }
    at += len;
    const auto gap = static_cast<size_t>(0.06 * (0.6 + 0.8 * unit(rng)) * kAudioRateHz);
    for (size_t k = 0; k < gap && at + k < n; ++k) {
      pitch[at + k] = pitch[at - 1];
      envelope[at + k] = 0;
    }
    at += gap;
  }
  std::normal_distribution<double> jitter(0, 0.01);
  double cycle = 0, factor = 1;
  for (double& p : pitch) {
    p *= factor;
    cycle += p / kAudioRateHz;
    if (cycle >= 1) {
      cycle -= 1;
      factor = 1 + jitter(rng);
    }
  }
  // The envelope on a 1 Hz grid, read between its points.
  std::vector<double> voiceGain(3402);
  for (size_t hz = 0; hz < voiceGain.size(); ++hz) {
    double g = 100 / std::max(static_cast<double>(hz), 100.0);
    for (const auto& [formant, width] :
         {std::pair{700.0, 110.0}, {1220.0, 120.0}, {2600.0, 160.0}}) {
      const double u = (static_cast<double>(hz) - formant) / (width / 2);
      g *= 1 + 8 / (1 + u * u);
    }
    voiceGain[hz] = g;
  }
  const auto gain = [&](double hz) {
    const auto at = static_cast<size_t>(hz);
    const double u = hz - static_cast<double>(at);
    return voiceGain[at] * (1 - u) + voiceGain[at + 1] * u;
  };
  // Harmonic k at k times the fundamental's phase, from 0.7 k^2 on: phases that keep a voice's
  // crest factor.
  const int harmonics = static_cast<int>(3400 / (centreHz / 2));
  std::vector<std::complex<double>> offsets(static_cast<size_t>(harmonics) + 1);
  for (int k = 1; k <= harmonics; ++k)
    offsets[static_cast<size_t>(k)] = std::polar(1.0, 0.7 * k * k);
  std::vector<double> x(n, 0.0);
  double fundamental = 0;
  for (size_t i = 0; i < n; ++i) {
    const std::complex<double> turn = std::polar(1.0, fundamental);
    std::complex<double> harmonic = 1;
    for (int k = 1; k <= harmonics && k * pitch[i] < 3400; ++k) {
      harmonic *= turn;
      x[i] +=
          envelope[i] * gain(k * pitch[i]) * (harmonic * offsets[static_cast<size_t>(k)]).real();
    }
    fundamental = std::fmod(fundamental + 2 * std::numbers::pi * pitch[i] / kAudioRateHz,
                            2 * std::numbers::pi);
  }
  if (highPassed) x = highPass300(std::move(x));
  double peak = 0;
  for (double v : x) peak = std::max(peak, std::abs(v));
  for (double& v : x) v *= kSpeechPeakDevHz / peak;
  return x;
}

std::vector<double> tone(size_t n, int index, double devHz = kToneDevHz, double phase = 0) {
  return ts::Tone(n, kAudioRateHz, alghorithms::CTCSS[static_cast<size_t>(index)], devHz, phase);
}

std::vector<double> mix(std::vector<double> a, const std::vector<double>& b) {
  for (size_t k = 0; k < a.size(); ++k) a[k] += b[k];
  return a;
}

ts::Block air(const std::vector<double>& audio, uint32_t seed) {
  return onAir(audio, kAudioRateHz, seed);
}

// What the detector of mode 6 at the index made of the signal: when it first opened (s, or -1)
// and how many decisions were open.
struct Decisions {
  double openedS = -1;
  int open = 0;
};
Decisions decide(const ts::Block& iq, int index) {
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
      const auto& detector = dynamic_cast<const demodulators::DemodulatorNFM&>(base).Detector();
      if (detector.Share() == lastShare) return;  // no decision in this block
      lastShare = detector.Share();
      if (!detector.Mute()) {
        ++d.open;
        if (d.openedS < 0) d.openedS = t;
      }
    });
  }
  return d;
}

// A low voice and a high one, each through a transmitter's gentle 300 Hz high-pass and through
// none, two seconds of a sentence: no tone of the table opens.
TEST(NfmCtcss, SpeechAloneOpensNoTone) {
  const auto n = static_cast<size_t>(2 * kAudioRateHz);
  for (const double voiceHz : {kLowVoiceHz, kHighVoiceHz}) {
    for (const bool highPassed : {true, false}) {
      SCOPED_TRACE(testing::Message()
                   << "voice about " << voiceHz << " Hz" << (highPassed ? ", high-passed" : ""));
      const ts::Block iq = air(talker(n, voiceHz, 1000, highPassed), 0);
      for (int index = 0; index < 42; ++index) {
        EXPECT_EQ(decide(iq, index).open, 0) << "opens index " << index;
      }
    }
  }
}

// Every tone at 300 Hz deviation opens within 300 ms, alone and while the low or the high voice
// talks through the transmitter's high-pass.
TEST(NfmCtcss, AToneOpensInTimeAloneAndUnderSpeech) {
  // Up to the decision at 300 ms, from a sentence of 0.6 s.
  const auto n = static_cast<size_t>(kOpenWithinS * kAudioRateHz) + kBlock;
  const auto sentence = static_cast<size_t>(0.6 * kAudioRateHz);
  for (int index = 0; index < 42; ++index) {
    SCOPED_TRACE(testing::Message() << "tone " << index);
    for (const double voiceHz : {0.0, kLowVoiceHz, kHighVoiceHz}) {
      SCOPED_TRACE(testing::Message() << "voice about " << voiceHz << " Hz");
      const auto seed = static_cast<uint32_t>(791 + index);
      std::vector<double> audio = tone(n, index);
      if (voiceHz > 0) audio = mix(std::move(audio), talker(sentence, voiceHz, seed, true));
      const Decisions d = decide(air(audio, static_cast<uint32_t>(21 + index)), index);
      EXPECT_GE(d.openedS, 0);
      EXPECT_LE(d.openedS, kOpenWithinS);
    }
  }
}

// A transmitter keying up on a neighbour of the selected tone at a strong deviation, from 16
// starting phases of its tone, on a clean carrier through the receive filter: the selected tone
// never opens, not even at the first decisions, which see only the start of the tone.
TEST(NfmCtcss, ANeighbourKeyingUpNeverOpens) {
  constexpr double kDevHz = 750;
  const auto n = static_cast<size_t>(0.3 * kAudioRateHz) + kBlock;  // up to the opening decision
  const auto fir = channelFilter(kAudioRateHz);
  for (int keyed = 0; keyed < 42; ++keyed) {
    for (int p = 0; p < 16; ++p) {
      const double phase = 2 * std::numbers::pi * p / 16;
      const ts::Block iq =
          filtered(ts::FmModulate(tone(n, keyed, kDevHz, phase), kAudioRateHz, 1.0), *fir);
      for (const int index : {keyed - 1, keyed + 1}) {
        if (index < 0 || index > 41) continue;
        EXPECT_EQ(decide(iq, index).open, 0)
            << "index " << index << " opens on " << keyed << ", phase " << p << "/16";
      }
    }
  }
}

}  // namespace
}  // namespace vesk::device::streams
