#pragma once
// The CTCSS tone table and the tone detector of the narrow-FM chain. The detector is fed the
// demodulated audio (proportional to the frequency deviation) and looks only at the sub-audible
// band: an 8th-order Butterworth low-pass at 280 Hz, just above the highest tone's neighbour, at
// the input rate, every n-th sample kept (about 1 kHz), and the same low-pass again there, which
// takes voice at 400 Hz down by 50 dB, then a 2nd-order high-pass at 45 Hz there, which keeps
// the slow swing of a key-up (the de-emphasis settling on the new carrier for some 40 ms) out
// of the band's power. Every 0.1 s of input, once the band holds 0.2 s (since the start or a new
// rate), it weighs up to the last 0.4 s of it through a Hann window: the tone counts as present
// when its Goertzel power carries at least `level` of the band's power, it is stronger than both
// table neighbours, its amplitude reaches the floor, and it is steady (see steadiness: its phase
// advances by one step from one 1/15 s part of the window to the next). Two decisions in a row with
// the tone open the audio; one without it mutes. The shortest window: 0.1 s cannot tell 97.4 from
// 100 Hz. Deciding on it, a transmitter keying up on a neighbour's tone (every tone, both
// neighbours, 16 starting phases, 500 and 750 Hz of deviation, a clean carrier through the receive
// filter) opened the first decision in 242 of 2624 key-ups; from 0.2 s on, none. The hold-off and
// the steadiness: a voice through a transmitter's gentle 300 Hz high-pass (4th order, only 6.8 dB
// down at 254 Hz) puts its fundamental or second harmonic on an upper tone at 70 to 110 Hz of
// deviation, and without a high-pass at several hundred: no floor a weak tone leaves room for stops
// it. What tells it from a tone is that a voice's pitch does not hold. Measured on synthetic
// talkers, 24 two-second sentences each, against all 42 tones (1008 runs each), the runs that
// opened, deciding as before / with the window and the hold-off / with the steadiness as well: a
// low voice (about 120 Hz) high-passed 28 / 1 / 0, unfiltered 171 / 52 / 2; a high voice (about 230
// Hz) high-passed 58 / 9 / 0, unfiltered 80 / 14 / 0. 132 talkers whose fundamental or second
// harmonic moves within 2 semitones of a tone, tried on it and its neighbours: 164 / 35 / 0 open
// decisions. The price: a tone opens 0.3 s after it starts (before: 0.1 to 0.2 s), and in 3 of 336
// cases under a high-passed talker, whose own lines in the band spoil one of the first decisions,
// 0.4 s. A line that glides by some 30 Hz a second or more (at 130 Hz, 0.4 semitone in 0.1 s) is
// not steady; a steady one off the table's frequency is. The floor (set by the narrow-FM chain as a
// deviation, 60 Hz): a vowel held steady on an upper tone's pitch through a steep voice high-pass
// (35 dB down at 254 Hz) leaves at most 15 Hz there, a line that neither the steadiness nor the
// hold-off can tell from a tone (without the floor it opened tones 36 to 41), while a tone at 100
// Hz of deviation, well below what senders use, still reads 85 Hz at 254.1 Hz, the band's edge. A
// fixed share of the band cannot serve as the floor: the tone's deviation is the sender's choice. A
// vowel held on a tone's pitch through a gentle high-pass is a tone to any detector. The audio
// volume glides (20 ms time constant) toward open or muted; until the opening decision the audio
// stays muted. Thread-safety: none; owned by its demodulator and used by the task that demodulates.

#include <array>
#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "vesk/internal/dsp/alghorithms/biquad/biquad.hpp"
#include "vesk/internal/dsp/alghorithms/goertzel.hpp"

namespace vesk::dsp::alghorithms {

// The 42 tones in Hz, index 0..41.
inline constexpr std::array<float, 42> CTCSS = {
    67.0f,  69.3f,  71.9f,  74.4f,  77.0f,  79.7f,  82.5f,  85.4f,  88.5f,  91.5f,  94.8f,
    97.4f,  100.0f, 103.5f, 107.2f, 110.9f, 114.8f, 118.8f, 123.0f, 127.3f, 131.8f, 136.5f,
    141.3f, 146.2f, 151.4f, 156.7f, 162.2f, 167.9f, 173.8f, 179.9f, 186.2f, 192.8f, 203.5f,
    206.5f, 210.7f, 218.1f, 225.7f, 229.1f, 233.6f, 241.8f, 250.3f, 254.1f};

inline constexpr double kCtcssBandHz = 280;       // low-pass corner of the tone band
inline constexpr double kCtcssBandLowHz = 45;     // high-pass corner of the tone band
inline constexpr double kCtcssBandRateHz = 1000;  // about the rate the band is kept at
inline constexpr double kCtcssWindowS = 0.4;      // span of samples weighed per decision
inline constexpr double kCtcssDecisionS = 0.1;    // input time between decisions
inline constexpr double kCtcssMinWindowS = 0.2;   // the shortest span a decision weighs
inline constexpr int kCtcssOpenDecisions = 2;     // decisions in a row with the tone that open
inline constexpr double kCtcssPartS = 1.0 / 15;   // span of one part of the steadiness test
inline constexpr double kCtcssSteadiness = 0.9;   // the least steadiness of a tone (0..1)

class DetectorCTCSS {
 public:
  // Muted, target volume 1e-7, volume 0; not designed (call Design).
  DetectorCTCSS();

  // Tone index 0..41 (others logged at ERROR, nothing changes), the input rate, the detection
  // level: the share of the tone band's power (0..1) the tone must carry, and the floor: the
  // amplitude (in the input's units) below which the tone counts as absent however clean it is.
  // Keeps the mute state and the volumes, and the band's history while the rate stays.
  void Design(int toneIndex, double sampleRateHz, double level, double floor);
  // Feeds the real parts and scales both parts of every sample by the current volume.
  void Process(std::span<std::complex<double>> block);
  // Muted, target 1e-7, volume 0.
  void Reset();

  bool Mute() const { return mute_; }
  double CurrentVolume() const { return currentVolume_; }
  float Frequency() const { return frequency_; }
  int64_t BlockSize() const { return blockSize_; }
  float LowerNeighbour() const { return static_cast<float>(l_.Frequency()); }
  float UpperNeighbour() const { return static_cast<float>(r_.Frequency()); }
  // The tone's share of the band's power, its amplitude and its steadiness at the last decision.
  double Share() const { return share_; }
  double ToneLevel() const { return toneLevel_; }
  double Steadiness() const { return steadiness_; }

 private:
  static constexpr size_t kChunk = 256;  // samples low-passed per step of the band filter

  void decide();
  double steadiness(size_t first, size_t count) const;

  double sampleRate_ = 0;
  float frequency_ = 0;  // Hz
  double level_ = 0;
  double floor_ = 0;
  double targetVolume_ = 1e-7;
  double currentVolume_ = 0;
  double alpha_ = 0;
  bool mute_ = true;
  int64_t blockSize_ = 0;  // input samples per decision
  Herzl l_, c_, r_;        // lower neighbour, tone, upper neighbour
  // The tone band: low-pass sections at the input rate, every factor_-th sample kept, and the
  // sections again at the band's rate.
  std::array<biquad::Biquad, 4> lowpass_;
  std::array<biquad::Biquad, 4> bandpass_;
  biquad::Biquad highpass_;  // at the band's rate
  std::array<std::complex<double>, kChunk> chunk_{};
  int64_t factor_ = 1;
  int64_t phase_ = 0;          // input samples until the next one is kept
  int64_t sinceDecision_ = 0;  // input samples
  std::vector<double> ring_;   // the last window of the band, oldest at head_ once full
  size_t head_ = 0;
  size_t filled_ = 0;
  size_t minFilled_ = 0;  // band samples of the shortest window
  size_t partLen_ = 1;    // band samples of one part of the steadiness test
  int present_ = 0;       // decisions in a row that found the tone
  double share_ = 0;
  double toneLevel_ = 0;
  double steadiness_ = 0;
};

}  // namespace vesk::dsp::alghorithms
