/*
 * Builds signals sample by sample from closed formulas and measures tones by correlating with a
 * Hann-windowed phasor. For wide FM, StationGroups makes groups, EncodeGroups turns them into bits
 * for Multiplex::rdsBits, MakeMultiplex adds audio, pilot and RDS into one real signal, and WideFm
 * passes that to FmModulate. On the measuring side, MeasureTone, ToneAmplitude and ThdDb rest on
 * the same real-signal DTFT, so their amplitudes compare directly. No state is kept between calls.
 */
#include "vesk/internal/dsp/testsignals/signals.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vesk::dsp::testsignals {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kTwoPi = 2 * kPi;
constexpr double kBitRate = 1187.5;

// The RDS checkword, computed here by polynomial long division on its own.
uint16_t checkword(uint16_t info, uint16_t offset) {
  // The 16 information bits move up by ten, leaving room for the ten-bit remainder.
  uint32_t reg = static_cast<uint32_t>(info) << 10;
  for (int bit = 25; bit >= 10; --bit) {
    // The divisor's top bit is bit 10, so this shift lines it up with the bit under test and the
    // XOR clears it. After the last round only the low ten bits can be set.
    if (reg & (1u << bit)) reg ^= 0x5B9u << (bit - 10);
  }
  return static_cast<uint16_t>((reg & 0x3FF) ^ offset);
}

// Reads past the end give spaces, so short names and texts fill their segments without a bounds
// check in the callers.
uint8_t byteAt(const std::string& s, size_t i) {
  return i < s.size() ? static_cast<uint8_t>(s[i]) : static_cast<uint8_t>(' ');
}

// Zero at both ends, k = 0 and k = n - 1; n must be at least 2.
double hann(size_t k, size_t n) { return 0.5 - 0.5 * std::cos(kTwoPi * k / (n - 1)); }

double dtftMag(std::span<const double> x, double rateHz, double f) {
  // The phasor advances by a rotation per sample (renormalised now and then) instead of a
  // sine and cosine per sample.
  const double w = kTwoPi * f / rateHz;
  const std::complex<double> rot = std::polar(1.0, -w);
  std::complex<double> ph = 1;
  std::complex<double> acc = 0;
  double sw = 0;
  const size_t n = x.size();
  const double step = kTwoPi / static_cast<double>(n - 1);
  for (size_t k = 0; k < n; ++k) {
    const double h = 0.5 - 0.5 * std::cos(step * static_cast<double>(k));
    acc += (h * x[k]) * ph;
    sw += h;
    ph *= rot;
    // Recomputed from the sample index every 1024 samples, so rounding in the repeated products
    // cannot build up. At k = 1023 it sets the phasor for sample 1024.
    if ((k & 1023) == 1023) ph = std::polar(1.0, -w * static_cast<double>(k + 1));
  }
  // A real tone puts half its amplitude at +f and half at -f, hence the 2; dividing by the
  // window's sum removes the window's gain.
  return 2 * std::abs(acc) / sw;
}

}  // namespace

std::vector<double> Tone(size_t n, double rateHz, double freqHz, double amp, double phase) {
  std::vector<double> out(n);
  for (size_t k = 0; k < n; ++k) out[k] = amp * std::cos(kTwoPi * freqHz * k / rateHz + phase);
  return out;
}

Block ComplexTone(size_t n, double rateHz, double freqHz, double amp, double phase) {
  Block out(n);
  for (size_t k = 0; k < n; ++k) out[k] = std::polar(amp, kTwoPi * freqHz * k / rateHz + phase);
  return out;
}

Block Am(size_t n, double rateHz, double toneHz, double depth, double amp, double carrierOffsetHz) {
  Block out(n);
  for (size_t k = 0; k < n; ++k) {
    const double t = k / rateHz;
    const double env = amp * (1 + depth * std::cos(kTwoPi * toneHz * t));
    out[k] = std::polar(env, kTwoPi * carrierOffsetHz * t);
  }
  return out;
}

Block Ssb(size_t n, double rateHz, double toneHz, double amp, bool upper) {
  return ComplexTone(n, rateHz, upper ? toneHz : -toneHz, amp);
}

Block FmModulate(std::span<const double> audio, double rateHz, double deviationHz, double amp,
                 double carrierOffsetHz) {
  Block out(audio.size());
  double phase = 0;
  for (size_t k = 0; k < audio.size(); ++k) {
    // Written before the phase advances: the first sample has phase 0, and audio[k] first shows in
    // sample k + 1.
    out[k] = std::polar(amp, phase);
    phase += kTwoPi * (carrierOffsetHz + deviationHz * audio[k]) / rateHz;
    // Keeping the phase within one turn holds its precision over long signals.
    phase = std::fmod(phase, kTwoPi);
  }
  return out;
}

Block Nfm(size_t n, double rateHz, double toneHz, double toneDevHz, double ctcssHz,
          double ctcssDevHz, double amp) {
  std::vector<double> audio(n);
  for (size_t k = 0; k < n; ++k) {
    const double t = k / rateHz;
    // The samples are already deviations in Hz, so FmModulate is given a deviation of 1.
    audio[k] = toneDevHz * std::cos(kTwoPi * toneHz * t);
    if (ctcssHz > 0) audio[k] += ctcssDevHz * std::cos(kTwoPi * ctcssHz * t);
  }
  return FmModulate(audio, rateHz, 1.0, amp);
}

Group Group0A(uint16_t pi, int segment, const std::string& name8) {
  Group g;
  g.A = pi;
  // The type sits in the top four bits, the version in bit 11 and the segment in the low bits.
  // Segment 1 takes name bytes 2 and 3.
  g.B = static_cast<uint16_t>((0 << 12) | (0 << 11) | (segment & 3));
  g.C = 0xE0CD;  // alternative frequencies: filler
  g.D = static_cast<uint16_t>((byteAt(name8, 2 * segment) << 8) | byteAt(name8, 2 * segment + 1));
  return g;
}

Group Group2A(uint16_t pi, bool abFlag, int segment, const std::string& text) {
  Group g;
  g.A = pi;
  // With the flag set, segment 3 gives 0x2000 | 0x10 | 3 = 0x2013.
  g.B = static_cast<uint16_t>((2 << 12) | (0 << 11) | ((abFlag ? 1 : 0) << 4) | (segment & 15));
  const size_t base = static_cast<size_t>(4 * segment);
  g.C = static_cast<uint16_t>((byteAt(text, base) << 8) | byteAt(text, base + 1));
  g.D = static_cast<uint16_t>((byteAt(text, base + 2) << 8) | byteAt(text, base + 3));
  return g;
}

Group Group2B(uint16_t pi, bool abFlag, int segment, const std::string& text) {
  Group g;
  g.A = pi;
  g.B = static_cast<uint16_t>((2 << 12) | (1 << 11) | ((abFlag ? 1 : 0) << 4) | (segment & 15));
  // Version B repeats the PI code in block C, and cPrime makes EncodeGroups use that block's other
  // offset. This leaves two text bytes per group, so 16 segments hold 32 characters.
  g.C = pi;
  g.cPrime = true;
  const size_t base = static_cast<size_t>(2 * segment);
  g.D = static_cast<uint16_t>((byteAt(text, base) << 8) | byteAt(text, base + 1));
  return g;
}

std::vector<bool> EncodeGroups(std::span<const Group> groups) {
  std::vector<bool> bits;
  bits.reserve(groups.size() * 104);
  auto put = [&bits](uint16_t info, uint16_t offset) {
    const uint32_t word = (static_cast<uint32_t>(info) << 10) | checkword(info, offset);
    for (int i = 25; i >= 0; --i) bits.push_back(((word >> i) & 1) != 0);
  };
  for (const Group& g : groups) {
    // A different offset on each block's checkword lets a receiver tell the blocks apart and find
    // where a group starts.
    put(g.A, 0x0FC);
    put(g.B, 0x198);
    put(g.C, g.cPrime ? 0x350 : 0x168);
    put(g.D, 0x1B4);
  }
  return bits;
}

std::vector<Group> StationGroups(uint16_t pi, const std::string& name, const std::string& text) {
  std::vector<Group> out;
  for (int s = 0; s < 4; ++s) out.push_back(Group0A(pi, s, name));
  std::string padded = text;
  // The carriage return marks the end of a short text; a text of 64 or more gets none and is cut
  // to 16 segments below.
  if (padded.size() < 64) padded.push_back('\r');
  // Rounds up: "HELLO" and its carriage return are 6 bytes, (6 + 3) / 4 = 2 segments, the last
  // filled with spaces by byteAt.
  const int segments = static_cast<int>((padded.size() + 3) / 4);
  for (int s = 0; s < std::min(segments, 16); ++s) out.push_back(Group2A(pi, false, s, padded));
  return out;
}

std::vector<double> MakeMultiplex(const Multiplex& m, size_t n, double rateHz) {
  std::vector<double> out(n);
  const double fp = 19000;
  // 50 us pre-emphasis of a tone: gain |1 + i w tau| and its phase.
  auto emph = [&m](double f, double* gain, double* phase) {
    // At 1000 Hz this is about 0.314, a gain of 1.048 and a phase lead of 0.304 rad.
    const double wt = kTwoPi * f * 50e-6;
    *gain = m.preEmphasis ? std::hypot(1.0, wt) : 1.0;
    *phase = m.preEmphasis ? std::atan(wt) : 0.0;
  };
  double gl, pl, gr, pr;
  emph(m.leftHz, &gl, &pl);
  emph(m.rightHz, &gr, &pr);

  // Biphase symbols of the differentially encoded bits, each a single sine cycle over the bit
  // period: smooth at the bit edges, so its spectrum stays within a few kHz of the subcarrier.
  std::vector<double> rds;
  // Without bits or level the vector stays empty, which the mixing loop below takes as no RDS.
  if (!m.rdsBits.empty() && m.rdsLevel > 0) {
    rds.assign(n, 0.0);
    // Need not be whole: 192 at 228 kHz, about 161.7 at 192 kHz. Positions come from k, so the bit
    // clock does not drift.
    const double samplesPerBit = rateHz / kBitRate;
    bool level = false;
    size_t bit = 0;
    for (size_t k = 0; k < n; ++k) {
      const double pos = k / samplesPerBit;
      const size_t idx = static_cast<size_t>(pos);
      // Encodes each bit once as its period begins. The data repeats from its start when it runs
      // out, while the level carries on across the wrap.
      while (bit <= idx) {
        const bool data = m.rdsBits[bit % m.rdsBits.size()];
        // A 1 flips the level and a 0 keeps it: from false, the bits 1, 0, 1 give true, true,
        // false.
        level = level != data;
        ++bit;
      }
      const double frac = pos - static_cast<double>(idx);
      rds[k] = (level ? 1.0 : -1.0) * std::sin(kTwoPi * frac);
    }
  }

  for (size_t k = 0; k < n; ++k) {
    const double t = k / rateHz;
    const double l = m.leftAmp * gl * std::cos(kTwoPi * m.leftHz * t + pl);
    const double r = m.rightAmp * gr * std::cos(kTwoPi * m.rightHz * t + pr);
    // With amplitudes up to 1 and no pre-emphasis, sum and difference together stay within 0.9.
    double v = 0.45 * (l + r);
    // Without the pilot the stereo difference goes too, leaving mono; RDS does not depend on it.
    if (m.pilot) {
      // Twice the pilot's frequency on the same time base, as RDS below is three times, so both
      // subcarriers keep a fixed phase to the pilot.
      v += 0.45 * (l - r) * std::sin(2 * kTwoPi * fp * t);
      v += m.pilotLevel * std::sin(kTwoPi * fp * t);
    }
    if (!rds.empty()) v += m.rdsLevel * rds[k] * std::sin(3 * kTwoPi * fp * t);
    out[k] = v;
  }
  return out;
}

Block WideFm(const Multiplex& m, size_t n, double rateHz) {
  const std::vector<double> mpx = MakeMultiplex(m, n, rateHz);
  return FmModulate(mpx, rateHz, 75000);
}

ToneFit MeasureTone(std::span<const double> x, double rateHz, double loHz, double hiHz) {
  // Coarse search on a 4096-sample piece (its bins are wide, so the grid is short), then a
  // finer one and the golden-section refinement over the whole signal.
  const std::span<const double> piece = x.first(std::min<size_t>(x.size(), 4096));
  const double coarseBin = rateHz / static_cast<double>(piece.size());
  double bestF = loHz, best = -1;
  // Half-bin steps cannot step over a tone, as a Hann window's main lobe is four bins wide.
  for (double f = loHz; f <= hiHz; f += coarseBin / 2) {
    const double v = dtftMag(piece, rateHz, f);
    if (v > best) {
      best = v;
      bestF = f;
    }
  }
  const double bin = rateHz / static_cast<double>(x.size());
  best = -1;
  // Fixed before the loop, which moves bestF as it goes.
  const double lo = bestF - coarseBin, hi = bestF + coarseBin;
  for (double f = lo; f <= hi; f += bin / 2) {
    const double v = dtftMag(x, rateHz, f);
    if (v > best) {
      best = v;
      bestF = f;
    }
  }
  // Golden-section refinement on the main lobe around the coarse maximum.
  double a = bestF - bin / 2, b = bestF + bin / 2;
  // About 0.618, whose square is 1 - g: when one end is cut off, an old inner point falls where a
  // new one is needed, so each round costs one DTFT instead of two.
  const double g = (std::sqrt(5.0) - 1) / 2;
  double c = b - g * (b - a), d = a + g * (b - a);
  double fc = dtftMag(x, rateHz, c), fd = dtftMag(x, rateHz, d);
  // Forty rounds shrink the one-bin bracket by 0.618^40, to about 4e-9 of a bin.
  for (int i = 0; i < 40; ++i) {
    // The maximum lies left of d, so d becomes the right end and c takes its place with its value.
    if (fc > fd) {
      b = d;
      d = c;
      fd = fc;
      c = b - g * (b - a);
      fc = dtftMag(x, rateHz, c);
    } else {
      a = c;
      c = d;
      fc = fd;
      d = a + g * (b - a);
      fd = dtftMag(x, rateHz, d);
    }
  }
  const double f = (a + b) / 2;
  return {f, dtftMag(x, rateHz, f)};
}

double ToneAmplitude(std::span<const double> x, double rateHz, double freqHz) {
  return dtftMag(x, rateHz, freqHz);
}

double ComplexToneAmplitude(std::span<const Complex> x, double rateHz, double freqHz) {
  const double w = kTwoPi * freqHz / rateHz;
  Complex acc = 0;
  double sw = 0;
  const size_t n = x.size();
  for (size_t k = 0; k < n; ++k) {
    const double h = hann(k, n);
    acc += h * x[k] * std::polar(1.0, -w * k);
    sw += h;
  }
  // No factor 2 here: a complex exponential has its whole amplitude at one signed frequency.
  return std::abs(acc) / sw;
}

double ThdDb(std::span<const double> x, double rateHz, double fundamentalHz) {
  double harmonics = 0;
  // At 48 kHz a 5 kHz fundamental counts harmonics 2 to 4, since the fifth is above 24 kHz.
  for (int k = 2; k <= 10 && k * fundamentalHz < rateHz / 2; ++k) {
    const double a = ToneAmplitude(x, rateHz, k * fundamentalHz);
    harmonics += a * a;
  }
  // The sum is already a power, hence 10 against 20 for the amplitude: one harmonic of 0.01
  // against 1 gives -40 dB.
  return 10 * std::log10(harmonics) - 20 * std::log10(ToneAmplitude(x, rateHz, fundamentalHz));
}

double Rms(std::span<const double> x) {
  double s = 0;
  for (double v : x) s += v * v;
  return x.empty() ? 0 : std::sqrt(s / x.size());
}

double Correlation(std::span<const double> a, std::span<const double> b) {
  // Unequal lengths are compared over the shorter one.
  const size_t n = std::min(a.size(), b.size());
  double ma = 0, mb = 0;
  for (size_t k = 0; k < n; ++k) {
    ma += a[k];
    mb += b[k];
  }
  ma /= n;
  mb /= n;
  double sab = 0, saa = 0, sbb = 0;
  for (size_t k = 0; k < n; ++k) {
    sab += (a[k] - ma) * (b[k] - mb);
    saa += (a[k] - ma) * (a[k] - ma);
    sbb += (b[k] - mb) * (b[k] - mb);
  }
  // Means are removed and the scale divided out, so offset and positive gain do not matter: 1 for
  // the same shape, -1 for an inverted one.
  return sab / std::sqrt(saa * sbb);
}

std::vector<double> Real(std::span<const Complex> x, size_t offset) {
  std::vector<double> out;
  // An offset at or past the end gives an empty result.
  for (size_t k = offset; k < x.size(); ++k) out.push_back(x[k].real());
  return out;
}

std::vector<double> Imag(std::span<const Complex> x, size_t offset) {
  std::vector<double> out;
  for (size_t k = offset; k < x.size(); ++k) out.push_back(x[k].imag());
  return out;
}

}  // namespace vesk::dsp::testsignals
