#pragma once
// The CTCSS tone table and the tone detector of the narrow-FM chain. The detector is fed the
// demodulated audio (proportional to the frequency deviation) and looks only at the sub-audible
// band: an 8th-order Butterworth low-pass at 280 Hz, just above the highest tone's neighbour, at
// the input rate, every n-th sample kept (about 1 kHz), and the same low-pass again there, which
// takes voice at 400 Hz down by 50 dB, then a 2nd-order high-pass at 45 Hz there, which keeps
// the slow swing of a key-up (the de-emphasis settling on the new carrier for some 40 ms) out
// of the band's power. Decisions fall every 0.05 s of input once the band holds 0.2 s, and weigh
// up to its last 0.4 s through a Hann window. A reset (the narrow-FM chain resets at every key-up:
// its carrier squelch opens, or the carrier rises tenfold while muted) empties the window and
// leaves out the band's first 0.02 s: the de-emphasis settling on the new carrier and the band's
// filters ringing on it would make the tone look unsteady at its first decisions.
// Opening, while muted: the tone counts as present when its amplitude reaches the floor, it is
// stronger than both table neighbours (within 10 %), its line lies within 1.5 Hz of it (see
// steadiness), and it is steady: steadiness 0.9 with `level` of the band's power, or 0.98 with a
// third of it (a low voice through a gentle high-pass fills the band, but not the tone's line).
// Two decisions in a row with the tone present open the audio.
// Holding, while open: each decision weighs only the newest 0.17 s, so that a tone taken away
// shows soon. The line is gone when its amplitude falls below half the floor, or when the carrier
// has fallen tenfold below its key-up power (the chain says so) and the tone no longer passes
// the opening test: either closes at once. The line is in doubt when a neighbour is stronger or
// the line lies more than 1.5 Hz off the tone; three such decisions in a row close. A voice that
// swamps the band, or makes the line unsteady for a while, closes nothing while the line is there.
// Measured through the narrow-FM chain (the modem's chain tests with VESK_CTCSS_FULL_SCAN set:
// receive filter, 30 dB carrier-to-noise over the 48 kHz input band unless said, all 42 tones):
// 4032 key-ups (16 starting phases, 300 and 500 Hz deviation, 30 dB, a clean carrier, and after
// 1 s of noise that the carrier squelch at -30 dB held shut) all opened 0.275 s after the key-up
// and none was muted again in 3 s (the design before: 0.3 to 0.6 s, some muted again). Muted
// after the event, 16 moments of it, median / longest at 300 and at 500 Hz: the tone taken away
// 0.17 / 0.19 s and 0.18 / 0.20 s; the carrier dropped 0.08 / 0.14 s and 0.08 / 0.18 s (before,
// longest 0.25 s); a switch to a neighbour's tone 0.19 / 0.29 s. Speech alone opened no tone in
// 2016 runs (glottal-pulse talkers at f0 90, 120, 232, 248, 283 and 311 Hz and two harmonic
// ones, 3 kHz peak deviation, with and without a 4th-order 300 Hz high-pass, 3 sentences of 3 s
// on every tone), nor did a neighbour keying up (16 phases, 300, 500 and 750 Hz). Under the 90,
// 232 and 311 Hz talkers high-passed a 300 or 500 Hz tone opened at 0.275 s and never dropped
// out; under the 232 Hz talker unfiltered it was muted 0.7 s of 42 x 3 s at 300 Hz, none at
// 500 Hz. At -3 dB, 300 Hz: muted 1.8 s of 42 x 3 s alone and 7.4 s under that talker (before,
// in like runs: 13.0 and 47.2 s). The limit: a low talker unfiltered (90 Hz), whose harmonics
// fill the band, still mutes a 300 Hz tone a quarter of the time (before: half).
// espeak-ng's voices (the same tests, f0 90, 232, 248, 283 and 311 Hz) are harder for it: the 248
// Hz voice, one of its sentences, opens tone 38 (233.6 Hz) for 0.15 s with the high-pass and
// without; under the 232 Hz voice high-passed a 300 Hz tone opens late on tones 40 and 41 (0.325
// and 0.775 s; the other voices high-passed: 0.275 s, no drop-out); unfiltered that voice
// mutes 10.6 s of 42 x 3 s at 300 Hz and 1.4 s at 500 Hz, all on tones 32 to 41 near its pitch; at
// -3 dB under it 22.8 s. The floor (set by the narrow-FM chain as a deviation, 60 Hz): a vowel held
// steady on an upper tone's pitch through a steep voice high-pass (35 dB down at 254 Hz) leaves at
// most 15 Hz there, a line that neither the steadiness nor the hold-off can tell from a tone
// (without the floor it opened tones 36 to 41), while a tone at 100 Hz of deviation, well below
// what senders use, still reads 85 Hz at 254.1 Hz, the band's edge. A fixed share of the band
// cannot serve as the floor: the tone's deviation is the sender's choice. A vowel held on a tone's
// pitch through a gentle high-pass is a tone to any detector. The audio volume glides (20 ms time
// constant) toward open or muted; until the opening decision the audio stays muted. Thread-safety:
// none; owned by its demodulator and used by the task that demodulates.

#include <array>
#include <complex>
#include <cstdint>
#include <span>
#include <utility>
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

inline constexpr double kCtcssBandHz = 280;        // low-pass corner of the tone band
inline constexpr double kCtcssBandLowHz = 45;      // high-pass corner of the tone band
inline constexpr double kCtcssBandRateHz = 1000;   // about the rate the band is kept at
inline constexpr double kCtcssWindowS = 0.4;       // span of samples weighed per decision
inline constexpr double kCtcssPartS = 1.0 / 15;    // span of one part of the steadiness test
inline constexpr double kCtcssDecisionS = 0.05;    // input time between decisions
inline constexpr double kCtcssMinWindowS = 0.2;    // the shortest span a decision weighs
inline constexpr double kCtcssHoldWindowS = 0.17;  // the newest span weighed while open
inline constexpr double kCtcssSettleS = 0.02;      // band left out after a reset (a key-up)
inline constexpr int kCtcssOpenDecisions = 2;      // decisions in a row with the tone that open
inline constexpr int kCtcssCloseDecisions = 3;     // decisions in a row without the line that close
inline constexpr double kCtcssSteadiness = 0.9;    // the least steadiness of a tone (0..1)
inline constexpr double kCtcssFirmSteadiness = 0.98;  // a steadiness that opens on less share:
inline constexpr double kCtcssFirmLevel = 1.0 / 3;    // this part of the detection level
inline constexpr double kCtcssHoldFloor = 0.5;  // share of the floor below which the line is gone
inline constexpr double kCtcssOffsetHz = 1.5;   // the farthest a line may lie from the tone
inline constexpr double kCtcssNeighbourMargin = 1.1;  // how far a neighbour may pass it to open

class DetectorCTCSS {
 public:
  // Muted, target volume 1e-7, volume 0; not designed (call Design).
  DetectorCTCSS();

  // Tone index 0..41 (others logged at ERROR, nothing changes), the input rate, the detection
  // level: the share of the tone band's power (0..1) the tone must carry, and the floor: the
  // amplitude (in the input's units) below which the tone counts as absent however clean it is.
  // Keeps the mute state and the volumes, and the band's history while the rate stays.
  void Design(int toneIndex, double sampleRateHz, double level, double floor);
  // Whether the carrier may be gone (it fell far below its key-up power): an open tone must then
  // pass the opening test at every decision.
  void SetCarrierDoubtful(bool doubtful) { carrierDoubtful_ = doubtful; }
  // Feeds the real parts and scales both parts of every sample by the current volume.
  void Process(std::span<std::complex<double>> block);
  // Muted, target 1e-7, volume 0, the band's window emptied: what follows (a key-up) is weighed
  // afresh once the band has settled.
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

  // What a decision weighs: the neighbours' and the tone's magnitudes, the tone's share of the
  // band's power, its amplitude and its steadiness.
  struct Evidence {
    double l = 0, c = 0, r = 0;
    double share = 0, level = 0, steadiness = 0;
    double offset = 0;  // Hz, of the line from the tone
  };

  void decide();
  // Over the newest count samples of the band.
  Evidence measure(size_t count);
  bool isPresent(const Evidence& e) const;
  enum class Hold { Held, Doubtful, Gone };
  Hold hold(const Evidence& e) const;
  std::pair<double, double> steadiness(size_t first, size_t count) const;
  void restart();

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
  size_t minFilled_ = 0;          // band samples of the shortest window
  size_t holdLen_ = 0;            // band samples weighed while open
  size_t settleLen_ = 0;          // band samples left out after a reset
  size_t settling_ = 0;           // band samples still to leave out
  size_t partLen_ = 1;            // band samples of one part of the steadiness test
  int present_ = 0;               // decisions in a row that found the tone, while muted
  int missing_ = 0;               // decisions in a row that lost it, while open
  bool carrierDoubtful_ = false;  // see SetCarrierDoubtful
  double share_ = 0;
  double toneLevel_ = 0;
  double steadiness_ = 0;
};

}  // namespace vesk::dsp::alghorithms
