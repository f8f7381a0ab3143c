#pragma once
// The demodulators' parameter record: copied by value into every demodulator constructor.
// Rates in Hz, thresholds in dB, offsets and pitch in Hz.

#include <cstdint>

namespace vesk::dsp::modem::demodulators {

struct Params {
  double SampleRate = 0;        // the channel's input rate (the digital modes' heterodyne)
  double LowestSampleRate = 0;  // the audio processing rate of the other modes
  double LowestWfmSample = 0;   // the wide-FM input rate
  double SquelchThreshold = 0;
  bool SquelchEnabled = false;
  int64_t CtcssIndex = 0;
  bool CtcssEnabled = false;
  double DiglOffset = 0;
  double DiguOffset = 0;
  double CwPitch = 700;
  bool Stereo = false;
};

}  // namespace vesk::dsp::modem::demodulators
