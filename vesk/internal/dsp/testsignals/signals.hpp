#pragma once
// Test signals for the demodulators and the FM broadcast chain, and measurements of what comes
// out of them, written independently of the code under test (plain loops, no project filters):
// AM, SSB, NFM with or without a CTCSS tone, and the wide-FM multiplex with pilot, 38 kHz
// stereo and a 57 kHz RDS subcarrier carrying groups with their checkwords.
// Rates in Hz, phases in radians, FM deviations in Hz. Pure functions; thread-safe.

#include <complex>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vesk::dsp::testsignals {

using Complex = std::complex<double>;
using Block = std::vector<Complex>;

// ---- synthesis ----

// amp * cos(2 pi f t + phase), t = k / rate.
std::vector<double> Tone(size_t n, double rateHz, double freqHz, double amp, double phase = 0);
// amp * exp(i (2 pi f t + phase)).
Block ComplexTone(size_t n, double rateHz, double freqHz, double amp, double phase = 0);
// Double-sideband AM with carrier: amp (1 + depth cos(2 pi tone t)) exp(i 2 pi offset t).
Block Am(size_t n, double rateHz, double toneHz, double depth, double amp,
         double carrierOffsetHz = 0);
// One sideband of a tone of amplitude amp: upper at +tone, lower at -tone (a complex tone).
Block Ssb(size_t n, double rateHz, double toneHz, double amp, bool upper);
// Frequency modulation of audio: exp(i phase), phase advancing by 2 pi (offset + dev * a) / rate.
Block FmModulate(std::span<const double> audio, double rateHz, double deviationHz, double amp = 1,
                 double carrierOffsetHz = 0);
// Narrow FM: a tone at toneDevHz deviation, optionally a CTCSS tone at ctcssDevHz.
Block Nfm(size_t n, double rateHz, double toneHz, double toneDevHz, double ctcssHz = 0,
          double ctcssDevHz = 0, double amp = 1);

// ---- RDS ----

struct Group {
  uint16_t A = 0, B = 0, C = 0, D = 0;
  bool cPrime = false;  // block C carries the C' offset (version B groups)
};
// Group 0A (service name segment 0..3 of the 8-byte name).
Group Group0A(uint16_t pi, int segment, const std::string& name8);
// Group 2A (4 text bytes per segment) or 2B (2 bytes), with the text A/B flag.
Group Group2A(uint16_t pi, bool abFlag, int segment, const std::string& text);
Group Group2B(uint16_t pi, bool abFlag, int segment, const std::string& text);
// The 104 bits of each group, checkwords added, most significant bit first.
std::vector<bool> EncodeGroups(std::span<const Group> groups);
// Groups for one station: name, then text as 2A groups padded to 64 with a carriage return.
std::vector<Group> StationGroups(uint16_t pi, const std::string& name, const std::string& text);

// ---- wide-FM multiplex ----

struct Multiplex {
  double leftHz = 1000, leftAmp = 0;    // left audio tone (cos), amplitude in units of
  double rightHz = 1000, rightAmp = 0;  // full deviation before the 0.9 sum/diff weighting
  bool pilot = true;
  double pilotLevel = 0.1;  // share of the deviation
  double rdsLevel = 0.04;
  std::vector<bool> rdsBits;  // data bits, differentially encoded and sent biphase at 1187.5 Hz
  bool preEmphasis = false;   // apply 50 us pre-emphasis to the audio tones (analytically)
};
// The real multiplex: 0.45 (L + R) + 0.45 (L - R) sin(2 wp t) + pilot sin(wp t) + RDS on 57 kHz.
std::vector<double> MakeMultiplex(const Multiplex& m, size_t n, double rateHz);
// The multiplex frequency-modulated with 75 kHz deviation.
Block WideFm(const Multiplex& m, size_t n, double rateHz);

// ---- measurement ----

struct ToneFit {
  double freqHz = 0;
  double amp = 0;
};
// Finds the strongest tone between loHz and hiHz (Hann-windowed DTFT maximum, refined to a
// small fraction of a bin) and its amplitude.
ToneFit MeasureTone(std::span<const double> x, double rateHz, double loHz, double hiHz);
// The amplitude of the component at exactly freqHz (Hann-windowed DTFT).
double ToneAmplitude(std::span<const double> x, double rateHz, double freqHz);
// The amplitude of a complex exponential at freqHz (negative for below the centre).
double ComplexToneAmplitude(std::span<const Complex> x, double rateHz, double freqHz);
// Total harmonic distortion in dB: the harmonics 2..10 of fundamentalHz below the Nyquist
// frequency (root sum of squares) against the fundamental, each measured as ToneAmplitude.
double ThdDb(std::span<const double> x, double rateHz, double fundamentalHz);
// Root mean square.
double Rms(std::span<const double> x);
// Pearson correlation of two equal-length signals.
double Correlation(std::span<const double> a, std::span<const double> b);
// The real or imaginary parts of a block, from offset on.
std::vector<double> Real(std::span<const Complex> x, size_t offset = 0);
std::vector<double> Imag(std::span<const Complex> x, size_t offset = 0);

}  // namespace vesk::dsp::testsignals
