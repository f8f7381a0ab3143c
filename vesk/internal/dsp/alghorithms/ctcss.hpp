#pragma once
// The CTCSS tone table and the tone detector of the narrow-FM chain. The detector is fed the
// demodulated audio (proportional to the frequency deviation) and looks only at the sub-audible
// band: an 8th-order Butterworth low-pass at 280 Hz, just above the highest tone's neighbour, at
// the input rate, every n-th sample kept (about 1 kHz), and the same low-pass again there, which
// takes voice at 400 Hz down by 50 dB, then a 2nd-order high-pass at 45 Hz there, which keeps
// the slow swing of a key-up (the de-emphasis settling on the new carrier for some 40 ms) out
// of the band's power. Every 0.1 s of input it weighs the last 0.4 s of that band through a Hann
// window: the tone counts as present when its Goertzel power carries at least `level` of the
// band's power, it is stronger than both table neighbours, and its amplitude reaches the floor.
// The share alone cannot serve: a voice through a sender's 300 Hz high-pass still leaves its
// harmonic on an upper tone alone in the band, a clean but weak line that carries nearly all of
// the band's power. The floor lies between the two (set by the narrow-FM chain as a deviation):
// a voice at 3 kHz peak deviation whose fundamental or second harmonic sits on a tone leaves at
// most 15 Hz there (254.1 Hz, through a high-pass 35 dB down at 254 Hz; below 2 Hz for tones
// under 220 Hz), while the weakest tone a sender uses has 300 Hz (read as 255 Hz at 254.1 Hz,
// the band's edge): a floor of 60 Hz is 4 times above the one and below the other. No hold-off
// is needed on top: the voice never reaches the floor, and a tone opens at the first decision
// that has it. A fixed share of the band cannot serve as the floor: the tone's deviation is the
// sender's choice. The audio volume glides (20 ms time constant) toward open or muted; until
// the first decision with the tone present the audio stays muted.
// Thread-safety: none; owned by its demodulator and used by the task that demodulates.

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
  // The tone's share of the band's power and its amplitude at the last decision.
  double Share() const { return share_; }
  double ToneLevel() const { return toneLevel_; }

 private:
  static constexpr size_t kChunk = 256;  // samples low-passed per step of the band filter

  void decide();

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
  double share_ = 0;
  double toneLevel_ = 0;
};

}  // namespace vesk::dsp::alghorithms
