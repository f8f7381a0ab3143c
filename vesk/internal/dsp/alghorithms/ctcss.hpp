#pragma once
// The CTCSS tone table and the tone detector of the narrow-FM chain. The detector compares
// Goertzel magnitudes of the selected tone and its two table neighbours every 0.1 s of samples
// and glides the audio volume (20 ms time constant) toward open or muted; until the first block
// with the tone present the audio stays muted.
// Thread-safety: none; owned by its demodulator and used under the modem manager's lock.

#include <array>
#include <complex>
#include <cstdint>
#include <span>

#include "vesk/internal/dsp/alghorithms/goertzel.hpp"

namespace vesk::dsp::alghorithms {

// The 42 tones in Hz, index 0..41.
inline constexpr std::array<float, 42> CTCSS = {
    67.0f,  69.3f,  71.9f,  74.4f,  77.0f,  79.7f,  82.5f,  85.4f,  88.5f,  91.5f,  94.8f,
    97.4f,  100.0f, 103.5f, 107.2f, 110.9f, 114.8f, 118.8f, 123.0f, 127.3f, 131.8f, 136.5f,
    141.3f, 146.2f, 151.4f, 156.7f, 162.2f, 167.9f, 173.8f, 179.9f, 186.2f, 192.8f, 203.5f,
    206.5f, 210.7f, 218.1f, 225.7f, 229.1f, 233.6f, 241.8f, 250.3f, 254.1f};

class DetectorCTCSS {
 public:
  // Muted, target volume 1e-7, volume 0; not designed (call Design).
  DetectorCTCSS() = default;

  // Tone index 0..41 (others logged at ERROR, nothing changes), the rate and the detection level
  // (Goertzel magnitude). Keeps the mute state and the volumes.
  void Design(int toneIndex, double sampleRateHz, double level);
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

 private:
  double sampleRate_ = 48000;
  float frequency_ = 0;  // Hz
  double level_ = 0;
  double targetVolume_ = 1e-7;
  double currentVolume_ = 0;
  double alpha_ = 0;
  bool mute_ = true;
  int64_t blockSize_ = 0;
  Herzl l_, c_, r_;  // lower neighbour, tone, upper neighbour
};

}  // namespace vesk::dsp::alghorithms
