// The CTCSS squelch as a receiver runs it: narrow FM at 30 dB carrier-to-noise ratio through the
// receive filter bank and the modem manager in mode 6, with tones of the table at 100 to 600 Hz
// deviation, with and without voice. Only the sent tone's index may open; synthetic talkers and
// espeak-ng's voices (their rows run where it is installed), through a transmitter's voice
// high-pass or none, open none; every tone opens within 300 ms, also under speech, at every
// starting phase and after noise, and stays open under speech and in weak signals; a tone or
// carrier that goes mutes within 300 ms; and a transmitter keying up on a neighbour's tone never
// opens it. The tables run representative rows; with VESK_CTCSS_FULL_SCAN set in the environment
// they run every tone, phase and moment (some minutes in a release build), which the figures in the
// detector's header come from.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <numbers>
#include <random>
#include <string>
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

// Speech as a transmitter sends it: through its high-pass or none, at 3 kHz peak deviation.
std::vector<double> sentAs(std::vector<double> x, bool highPassed) {
  if (highPassed) x = highPass300(std::move(x));
  double peak = 0;
  for (double v : x) peak = std::max(peak, std::abs(v));
  for (double& v : x) v *= kSpeechPeakDevHz / peak;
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
  return sentAs(std::move(x), highPassed);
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

// ---- transmissions as received, heard block by block ----

const bool kFullScan = std::getenv("VESK_CTCSS_FULL_SCAN") != nullptr;

// The tones a table runs: every one in the full scan, else the lowest ones, where the band's
// high-pass and the neighbours' spacing bite, a middle one and the highest ones.
std::vector<int> scannedTones() {
  if (!kFullScan) return {0, 1, 13, 20, 36, 41};
  std::vector<int> all(42);
  for (int i = 0; i < 42; ++i) all[static_cast<size_t>(i)] = i;
  return all;
}

// Unit complex noise, one realisation that every row shares (drawing it is most of a row's cost).
const std::vector<Complex>& unitNoise() {
  static const std::vector<Complex> noise = [] {
    std::mt19937 rng(4242);
    std::normal_distribution<double> g(0, std::sqrt(0.5));
    std::vector<Complex> v(static_cast<size_t>(4.5 * kAudioRateHz));
    for (auto& x : v) x = {g(rng), g(rng)};
    return v;
  }();
  return noise;
}

constexpr double kClean = INFINITY;  // no noise

// In the full scan, what a table row measured: the count, median and largest of the values, or
// the one value (a total).
void report(const std::string& what, std::vector<double> values) {
  if (!kFullScan || values.empty()) return;
  if (values.size() == 1) {
    std::printf("%s: %.3f\n", what.c_str(), values[0]);
    return;
  }
  std::sort(values.begin(), values.end());
  std::printf("%s: %zu, median %.3f, largest %.3f\n", what.c_str(), values.size(),
              values[values.size() / 2], values.back());
}

// The audio sent as FM with the carrier on over [on, off) samples, with complex noise at cnrDb
// to the carrier over the whole 48 kHz input band, through the receive filter.
ts::Block transmitted(const std::vector<double>& audio, size_t on, size_t off, double cnrDb) {
  ts::Block iq = ts::FmModulate(audio, kAudioRateHz, 1.0);
  for (size_t k = 0; k < iq.size(); ++k) {
    if (k < on || k >= off) iq[k] = 0;
  }
  if (std::isfinite(cnrDb)) {
    const double sigma = std::pow(10, -cnrDb / 20);
    const auto& noise = unitNoise();
    for (size_t k = 0; k < iq.size(); ++k) iq[k] += sigma * noise[k % noise.size()];
  }
  return filtered(std::move(iq), *channelFilter(kAudioRateHz));
}

// Whether the detector of mode 6 at the index was muted after each block.
struct Muting {
  std::vector<bool> muted;
  static double at(size_t b) { return static_cast<double>((b + 1) * kBlock) / kAudioRateHz; }
  // The first time after fromS that it was open, less fromS, or -1.
  double openedAfter(double fromS) const {
    for (size_t b = 0; b < muted.size(); ++b) {
      if (at(b) > fromS && !muted[b]) return at(b) - fromS;
    }
    return -1;
  }
  // The first time after fromS that it was muted, less fromS, or -1.
  double mutedAfter(double fromS) const {
    for (size_t b = 0; b < muted.size(); ++b) {
      if (at(b) > fromS && muted[b]) return at(b) - fromS;
    }
    return -1;
  }
  // How often it was muted again after it had opened.
  int dropOuts() const {
    int n = 0;
    for (size_t b = 1; b < muted.size(); ++b) n += muted[b] && !muted[b - 1] ? 1 : 0;
    return n;
  }
  // Seconds muted after fromS.
  double mutedS(double fromS) const {
    double s = 0;
    for (size_t b = 0; b < muted.size(); ++b) {
      if (at(b) > fromS && muted[b]) s += kBlock / kAudioRateHz;
    }
    return s;
  }
};
Muting heard(const ts::Block& iq, int index, double squelchDb = -40) {
  ModemsManager m(kAudioRateHz, kAudioRateHz, 192000);
  m.SetModulation(6);
  m.SetCTCSSEnabled(true);
  m.SetCTCSSIndex(index);
  m.SetSquelchThreshold(squelchDb);
  Muting h;
  for (size_t i = 0; i + kBlock <= iq.size(); i += kBlock) {
    Signal b(iq.begin() + static_cast<ptrdiff_t>(i),
             iq.begin() + static_cast<ptrdiff_t>(i + kBlock));
    m.Demodulate(&b);
    ModemsProbe::WithDemodulator(m, [&](const demodulators::Demodulator& base) {
      h.muted.push_back(dynamic_cast<const demodulators::DemodulatorNFM&>(base).Detector().Mute());
    });
  }
  return h;
}

// A voiced talker at f0: glottal pulses (a Rosenberg pulse, differentiated for the lips'
// radiation) at a pitch that starts each syllable of 120 to 280 ms within 3 semitones of a phrase
// falling by 4 semitones and glides 1 to 4 semitones, 1 % jitter from one period to the next,
// through three formant resonators that move from vowel to vowel (a tract a sixth shorter above
// 180 Hz); gaps of 40 to 100 ms; through a transmitter's high-pass or none; 3 kHz peak deviation.
std::vector<double> voicedSpeech(size_t n, double f0, uint32_t seed, bool highPassed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  constexpr std::array<std::array<double, 3>, 6> kVowels = {{{730, 1090, 2440},
                                                             {270, 2290, 3010},
                                                             {300, 870, 2240},
                                                             {530, 1840, 2480},
                                                             {570, 840, 2410},
                                                             {660, 1720, 2410}}};
  const double tract = f0 > 180 ? 1.17 : 1.0;
  std::vector<double> pitch(n, f0), envelope(n, 0);
  std::array<std::vector<double>, 3> formants{std::vector<double>(n), std::vector<double>(n),
                                              std::vector<double>(n)};
  const auto edge = static_cast<size_t>(0.025 * kAudioRateHz);
  for (size_t at = 0; at < n;) {
    const auto len = static_cast<size_t>((0.12 + 0.16 * unit(rng)) * kAudioRateHz);
    const double phrase = 2 - 4 * static_cast<double>(at) / static_cast<double>(n);
    const double start = f0 * std::exp2((phrase + 3 * (2 * unit(rng) - 1)) / 12);
    const double glide = (1 + 3 * unit(rng)) * (unit(rng) < 0.5 ? -1 : 1);
    const auto& vowel = kVowels[rng() % kVowels.size()];
    const double loudness = 0.6 + 0.4 * unit(rng);
    for (size_t k = 0; k < len && at + k < n; ++k) {
      const double u = static_cast<double>(k) / static_cast<double>(len);
      pitch[at + k] = start * std::exp2(glide * u / 12);
      const size_t fromEdge = std::min(k, len - 1 - k);
      envelope[at + k] =
          loudness * (fromEdge >= edge
                          ? 1
                          : 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(fromEdge) /
                                                 static_cast<double>(edge)));
      for (size_t f = 0; f < 3; ++f) formants[f][at + k] = vowel[f] * tract;
    }
    at += len;
    const auto gap = static_cast<size_t>((0.04 + 0.06 * unit(rng)) * kAudioRateHz);
    for (size_t k = 0; k < gap && at + k < n; ++k) {
      pitch[at + k] = pitch[at - 1];
      for (auto& f : formants) f[at + k] = f[at - 1];
    }
    at += gap;
  }
  std::normal_distribution<double> jitter(0, 0.01);
  std::vector<double> x(n);
  double cycle = 0, factor = 1, last = 0;
  for (size_t i = 0; i < n; ++i) {
    cycle += pitch[i] * factor / kAudioRateHz;
    if (cycle >= 1) {
      cycle -= 1;
      factor = 1 + jitter(rng);
    }
    constexpr double kOpening = 0.4, kClosing = 0.16;  // of a period
    const double g = cycle < kOpening ? 0.5 - 0.5 * std::cos(std::numbers::pi * cycle / kOpening)
                     : cycle < kOpening + kClosing
                         ? std::cos(std::numbers::pi * (cycle - kOpening) / (2 * kClosing))
                         : 0.0;
    x[i] = (g - last) * envelope[i];
    last = g;
  }
  // Each resonator with unit gain at 0 Hz, its frequency gliding over 30 ms to the next vowel's.
  const double smooth = std::exp(-1 / (0.03 * kAudioRateHz));
  constexpr std::array<double, 3> kBandwidthsHz = {80, 100, 140};
  for (size_t f = 0; f < 3; ++f) {
    const double r = std::exp(-std::numbers::pi * kBandwidthsHz[f] / kAudioRateHz);
    double hz = formants[f][0], y1 = 0, y2 = 0;
    for (size_t i = 0; i < n; ++i) {
      hz = smooth * hz + (1 - smooth) * formants[f][i];
      const double a1 = 2 * r * std::cos(2 * std::numbers::pi * hz / kAudioRateHz), a2 = -r * r;
      const double y = (1 - a1 - a2) * x[i] + a1 * y1 + a2 * y2;
      y2 = y1;
      y1 = y;
      x[i] = y;
    }
  }
  return sentAs(std::move(x), highPassed);
}

// ---- espeak-ng's voices ----

// A voice of espeak-ng: its variant and pitch setting, which put the median f0 of its sentences
// at f0.
struct EspeakVoice {
  double f0;
  const char* variant;
  int pitch;
};
constexpr std::array<EspeakVoice, 5> kEspeakVoices = {{{90, "en", 32},
                                                       {232, "en+f2", 67},
                                                       {248, "en+f2", 73},
                                                       {283, "en+f3", 81},
                                                       {311, "en+f4", 99}}};
constexpr std::array<const char*, 4> kSentences = {
    "Please call me back on channel two when you hear this, over.",
    "The repeater on the hill is open again tonight, I copy you five by nine.",
    "Going mobile now, we meet at the north gate at seven thirty.",
    "Say again your last, the signal faded while you were talking."};

const bool kEspeak = std::system("espeak-ng --version >/dev/null 2>&1") == 0;

// Upsampled to the chain's rate by a Hann-windowed sinc of 32 taps.
std::vector<double> toChainRate(const std::vector<double>& x, double fromHz) {
  constexpr ptrdiff_t kHalf = 16;
  const double step = fromHz / kAudioRateHz;
  std::vector<double> y(static_cast<size_t>(static_cast<double>(x.size()) / step));
  for (size_t k = 0; k < y.size(); ++k) {
    const double u = static_cast<double>(k) * step;
    const auto centre = static_cast<ptrdiff_t>(u);
    for (ptrdiff_t j = std::max<ptrdiff_t>(0, centre - kHalf + 1);
         j <= std::min(centre + kHalf, static_cast<ptrdiff_t>(x.size()) - 1); ++j) {
      const double d = std::numbers::pi * (u - static_cast<double>(j));
      const double sinc = d == 0 ? 1 : std::sin(d) / d;
      y[k] += x[static_cast<size_t>(j)] * sinc * (0.5 + 0.5 * std::cos(d / kHalf));
    }
  }
  return y;
}

// The sentence as espeak-ng speaks it in the voice (16-bit samples at 22050 Hz after a 44-byte
// header), at the chain's rate; each is made once.
const std::vector<double>& spoken(const EspeakVoice& v, size_t sentence) {
  static std::map<std::pair<double, size_t>, std::vector<double>> made;
  auto& audio = made[{v.f0, sentence}];
  if (!audio.empty()) return audio;
  const std::string command = std::string("espeak-ng --stdout -s 160 -v ") + v.variant + " -p " +
                              std::to_string(v.pitch) + " '" + kSentences[sentence] + "'";
  FILE* pipe = popen(command.c_str(), "r");
  std::vector<unsigned char> wav;
  std::array<unsigned char, 4096> chunk{};
  for (size_t got; (got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;) {
    wav.insert(wav.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(got));
  }
  pclose(pipe);
  constexpr size_t kWavHeaderBytes = 44;
  std::vector<double> samples;
  for (size_t k = kWavHeaderBytes; k + 1 < wav.size(); k += 2) {
    samples.push_back(static_cast<int16_t>(wav[k] | wav[k + 1] << 8));
  }
  audio = toChainRate(samples, 22050);
  return audio;
}

// The espeak-ng voice at f0 speaking sentences from the seed's on, n samples of them.
std::vector<double> espeakSpeech(size_t n, double f0, uint32_t seed, bool highPassed) {
  const auto& voice = *std::find_if(kEspeakVoices.begin(), kEspeakVoices.end(),
                                    [&](const EspeakVoice& v) { return v.f0 == f0; });
  std::vector<double> x;
  for (size_t s = seed; x.size() < n; ++s) {
    const auto& sentence = spoken(voice, s % kSentences.size());
    x.insert(x.end(), sentence.begin(), sentence.end());
  }
  x.resize(n);
  return sentAs(std::move(x), highPassed);
}

// A talker of the tables: one of harmonics, a voiced one of glottal pulses, or espeak-ng's voice
// at f0 (whose rows run where espeak-ng is installed).
enum class Voice { Harmonics, Glottal, Espeak };
struct Talker {
  Voice voice;
  double f0;
  bool highPassed;
};
std::string named(const Talker& t) {
  const char* kinds[] = {"voice of harmonics", "glottal talker", "espeak-ng"};
  return std::string(kinds[static_cast<int>(t.voice)]) + " at " +
         std::to_string(static_cast<int>(t.f0)) + " Hz" + (t.highPassed ? " high-passed" : "");
}
std::vector<double> speech(const Talker& t, size_t n, uint32_t seed) {
  switch (t.voice) {
    case Voice::Harmonics:
      return talker(n, t.f0, seed, t.highPassed);
    case Voice::Glottal:
      return voicedSpeech(n, t.f0, seed, t.highPassed);
    case Voice::Espeak:
      return espeakSpeech(n, t.f0, seed, t.highPassed);
  }
  return {};
}

// The talkers of a table that can speak here: espeak-ng's only where it is installed.
std::vector<Talker> speaking(std::vector<Talker> talkers) {
  if (kEspeak) return talkers;
  std::printf("espeak-ng is not installed: its voices' rows do not run\n");
  std::erase_if(talkers, [](const Talker& t) { return t.voice == Voice::Espeak; });
  return talkers;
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

// Talkers each through a transmitter's gentle 300 Hz high-pass and through none: a low and a high
// one of harmonics, voiced talkers of glottal pulses from 90 to 311 Hz and espeak-ng's voices
// (248 and 311 Hz in the representative rows, 90 to 311 Hz in the full scan); a sentence of two
// seconds (three of three seconds in the full scan): no tone of the table opens.
TEST(NfmCtcss, SpeechAloneOpensNoTone) {
  const auto n = static_cast<size_t>((kFullScan ? 3 : 2) * kAudioRateHz);
  std::vector<Talker> talkers;
  for (const bool highPassed : {true, false}) {
    for (const double f0 : {kLowVoiceHz, kHighVoiceHz}) {
      talkers.push_back({Voice::Harmonics, f0, highPassed});
    }
    for (const double f0 : kFullScan ? std::vector<double>{90, 120, 232, 248, 283, 311}
                                     : std::vector<double>{90, 248, 311}) {
      talkers.push_back({Voice::Glottal, f0, highPassed});
    }
    for (const double f0 :
         kFullScan ? std::vector<double>{90, 232, 248, 283, 311} : std::vector<double>{248, 311}) {
      talkers.push_back({Voice::Espeak, f0, highPassed});
    }
  }
  const int sentences = kFullScan ? 3 : 1;
  for (const Talker& t : speaking(talkers)) {
    int opened = 0;
    for (int sentence = 0; sentence < sentences; ++sentence) {
      SCOPED_TRACE(testing::Message() << named(t) << ", sentence " << sentence);
      const ts::Block iq = air(speech(t, n, static_cast<uint32_t>(1000 + sentence)),
                               static_cast<uint32_t>(sentence));
      for (int index = 0; index < 42; ++index) {
        const int open = decide(iq, index).open;
        EXPECT_EQ(open, 0) << "opens index " << index;
        opened += open;
      }
    }
    report("open decisions, speech alone, " + named(t), {static_cast<double>(opened)});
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

// A transmitter keying up on a neighbour of the selected tone at 750, 500 and 300 Hz deviation,
// from 16 starting phases of its tone (4 at the weaker deviations in the representative rows), on
// a clean carrier through the receive filter: the selected tone never opens, not even at the
// first decisions, which see only the start of the tone.
TEST(NfmCtcss, ANeighbourKeyingUpNeverOpens) {
  const auto n = static_cast<size_t>(0.3 * kAudioRateHz) + kBlock;  // up to the opening decision
  const auto fir = channelFilter(kAudioRateHz);
  for (const double dev : {750.0, 500.0, 300.0}) {
    const int phases = kFullScan || dev == 750 ? 16 : 4;
    for (int keyed = 0; keyed < 42; ++keyed) {
      for (int p = 0; p < phases; ++p) {
        const double phase = 2 * std::numbers::pi * p / phases;
        const ts::Block iq =
            filtered(ts::FmModulate(tone(n, keyed, dev, phase), kAudioRateHz, 1.0), *fir);
        for (const int index : {keyed - 1, keyed + 1}) {
          if (index < 0 || index > 41) continue;
          EXPECT_EQ(decide(iq, index).open, 0)
              << "index " << index << " opens on " << keyed << " at " << dev << " Hz, phase " << p
              << "/" << phases;
        }
      }
    }
  }
}

// Every tone keyed up at 16 starting phases (in the representative rows 16 on tones 0 and 13,
// 4 on the others), 300 and 500 Hz deviation, on a 30 dB and a clean carrier, and after 1 s of
// receiver noise that the carrier squelch at -30 dB holds shut: each opens within 300 ms of the
// key-up and is not muted again while the tone lasts.
TEST(NfmCtcss, EveryKeyUpOpensInTimeAndStaysOpen) {
  struct Condition {
    const char* name;
    double cnrDb, leadS, squelchDb;
  };
  const double toneS = kFullScan ? 3 : 0.6;
  for (const Condition& c : {Condition{"30 dB", 30, 0, -40}, Condition{"clean", kClean, 0, -40},
                             Condition{"after noise", 30, 1, -30}}) {
    for (const double dev : {300.0, 500.0}) {
      std::vector<double> openings;
      for (const int index : scannedTones()) {
        const int phases = kFullScan || index == 0 || index == 13 ? 16 : 4;
        for (int p = 0; p < phases; ++p) {
          SCOPED_TRACE(testing::Message() << c.name << ", " << dev << " Hz, tone " << index
                                          << ", phase " << p << "/" << phases);
          const auto lead = static_cast<size_t>(c.leadS * kAudioRateHz);
          const auto n = static_cast<size_t>(toneS * kAudioRateHz);
          std::vector<double> audio(lead, 0.0);
          const auto t = tone(n, index, dev, 2 * std::numbers::pi * p / phases);
          audio.insert(audio.end(), t.begin(), t.end());
          const Muting h = heard(transmitted(audio, lead, lead + n, c.cnrDb), index, c.squelchDb);
          const double opened = h.openedAfter(c.leadS);
          EXPECT_GE(opened, 0);
          EXPECT_LE(opened, kOpenWithinS);
          EXPECT_LT(h.mutedAfter(c.leadS + opened), 0) << "muted again";
          openings.push_back(opened);
        }
      }
      report(
          std::string("opened, ") + c.name + ", " + std::to_string(static_cast<int>(dev)) + " Hz",
          openings);
    }
  }
}

// The sent tone at 300 and 500 Hz under a low talker and high ones (glottal talkers and
// espeak-ng's voices), through a transmitter's 300 Hz high-pass: open within 300 ms and no
// drop-out after. Under the 232 Hz talkers without the high-pass: muted after the first 300 ms at
// most 17.7 s (300 Hz) and 0.9 s (500 Hz) of 42 x 3 s, in proportion for the representative rows.
// espeak-ng's 232 Hz voice, which the detector falls short on (see its header), runs in the full
// scan only.
TEST(NfmCtcss, AToneUnderSpeechStaysOpen) {
  const double lengthS = kFullScan ? 3 : 2;
  const auto n = static_cast<size_t>(lengthS * kAudioRateHz);
  const std::vector<int> tones = scannedTones();
  const double share = static_cast<double>(tones.size()) * lengthS / (42 * 3);
  std::vector<Talker> talkers = {{Voice::Glottal, 90, true},
                                 {Voice::Glottal, 232, true},
                                 {Voice::Glottal, 311, true},
                                 {Voice::Glottal, 232, false}};
  for (const double f0 :
       kFullScan ? std::vector<double>{90, 232, 248, 283, 311} : std::vector<double>{311}) {
    talkers.push_back({Voice::Espeak, f0, true});
  }
  if (kFullScan) talkers.push_back({Voice::Espeak, 232, false});
  for (const Talker& t : speaking(talkers)) {
    const std::vector<double> voice = speech(t, n, 1000);
    for (const double dev : {300.0, 500.0}) {
      SCOPED_TRACE(testing::Message() << named(t) << ", " << dev << " Hz");
      double muted = 0;
      int dropOuts = 0;
      std::vector<double> openings;
      for (const int index : tones) {
        SCOPED_TRACE(testing::Message() << "tone " << index);
        const Muting h = heard(transmitted(mix(tone(n, index, dev), voice), 0, n, 30), index);
        muted += h.mutedS(kOpenWithinS);
        dropOuts += h.dropOuts();
        const double opened = h.openedAfter(0);
        openings.push_back(opened);
        if (t.highPassed) {
          EXPECT_GE(opened, 0);
          EXPECT_LE(opened, kOpenWithinS);
          EXPECT_LT(h.mutedAfter(opened), 0) << "a drop-out";
        }
      }
      if (!t.highPassed) {
        EXPECT_LE(muted, (dev == 300 ? 17.7 : 0.9) * share);
      }
      const std::string row = named(t) + ", " + std::to_string(static_cast<int>(dev)) + " Hz";
      report("opened under " + row, openings);
      report("muted after 0.3 s, " + row, {muted});
      report("drop-outs, " + row, {static_cast<double>(dropOuts)});
    }
  }
}

// A transmission that loses its tone (the carrier kept), its carrier, or switches to a
// neighbour's tone, at 16 moments over 0.1 s (2 in the representative rows): muted within
// 300 ms, and the noise after the carrier within 250 ms.
TEST(NfmCtcss, AToneOrCarrierGoneMutesInTime) {
  enum class Event { ToneRemoved, CarrierDropped, NeighbourTone };
  const int moments = kFullScan ? 16 : 2;
  const auto n = static_cast<size_t>(1.1 * kAudioRateHz);
  for (const Event e : {Event::ToneRemoved, Event::CarrierDropped, Event::NeighbourTone}) {
    for (const double dev : {300.0, 500.0}) {
      std::vector<double> closings;
      for (const int index : scannedTones()) {
        for (int m = 0; m < moments; ++m) {
          SCOPED_TRACE(testing::Message() << "event " << static_cast<int>(e) << ", " << dev
                                          << " Hz, tone " << index << ", moment " << m);
          const double atS = 0.6 + 0.1 * m / moments;
          const auto at = static_cast<ptrdiff_t>(atS * kAudioRateHz);
          std::vector<double> audio = tone(n, index, dev);
          if (e == Event::ToneRemoved) std::fill(audio.begin() + at, audio.end(), 0.0);
          if (e == Event::NeighbourTone) {
            const auto other = tone(n, index == 41 ? 40 : index + 1, dev);
            std::copy(other.begin() + at, other.end(), audio.begin() + at);
          }
          const size_t off = e == Event::CarrierDropped ? static_cast<size_t>(at) : n;
          const Muting h = heard(transmitted(audio, 0, off, 30), index);
          ASSERT_GE(h.openedAfter(0), 0);
          const double closed = h.mutedAfter(atS);
          EXPECT_GE(closed, 0);
          EXPECT_LE(closed, e == Event::CarrierDropped ? 0.25 : 0.3);
          closings.push_back(closed);
        }
      }
      report("muted after event " + std::to_string(static_cast<int>(e)) + ", " +
                 std::to_string(static_cast<int>(dev)) + " Hz",
             closings);
    }
  }
}

// At -3 dB carrier-to-noise, 300 Hz deviation: muted after the first 300 ms at most 7.5 s of
// 42 x 3 s with the tone alone and 16.5 s under the 232 Hz talkers (glottal and espeak-ng's, which
// the detector falls short on and which runs in the full scan only), in proportion for the
// representative rows.
TEST(NfmCtcss, AWeakToneStaysOpen) {
  const auto n = static_cast<size_t>(3 * kAudioRateHz);
  const std::vector<int> tones = scannedTones();
  const double share = static_cast<double>(tones.size()) / 42;
  std::vector<std::vector<double>> voices = {std::vector<double>(n, 0.0)};
  std::vector<std::string> names = {"alone"};
  std::vector<Talker> talkers = {{Voice::Glottal, 232, false}};
  if (kFullScan) talkers.push_back({Voice::Espeak, 232, false});
  for (const Talker& t : speaking(talkers)) {
    voices.push_back(speech(t, n, 1000));
    names.push_back("under the " + named(t));
  }
  for (size_t v = 0; v < voices.size(); ++v) {
    SCOPED_TRACE(names[v]);
    double muted = 0;
    for (const int index : tones) {
      const Muting h =
          heard(transmitted(mix(tone(n, index, kToneDevHz), voices[v]), 0, n, -3), index);
      muted += h.mutedS(kOpenWithinS);
    }
    EXPECT_LE(muted, (v == 0 ? 7.5 : 16.5) * share);
    report("muted after 0.3 s at -3 dB, " + names[v], {muted});
  }
}

}  // namespace
}  // namespace vesk::device::streams
