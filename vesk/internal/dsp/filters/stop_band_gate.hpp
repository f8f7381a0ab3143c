#pragma once
// StopBandGate: silences a pass-band filter's output that holds nothing but what the filter
// leaks of signals beyond its band. Past its transition a filter lets through at most its stop
// band (in dB) below the pass band; an output whose peak is no higher than that below the
// strongest input the filter still remembers is that leakage alone. Left in, a gain control
// downstream, which raises a channel with nothing in it by up to 120 dB, makes a carrier far
// outside the band heard at its offset (a whistle, on air without noise such as a simulated
// radio's). A signal in the band, or noise, stands above that level and passes untouched.
// Peaks are the largest real or imaginary part of a block.
// Owned by one chain: Input and Process run on its task, one pair per block.

#include <complex>
#include <cstddef>
#include <span>
#include <vector>

namespace vesk::dsp::filters {

class StopBandGate {
 public:
  // stopBandDb: the filter's stop band below its pass band; spanBlocks: how many blocks its
  // memory reaches back, the current one included.
  StopBandGate(double stopBandDb, size_t spanBlocks);

  // The block the filter is about to take.
  void Input(std::span<const std::complex<double>> block);
  // The filter's output of that block, zeroed when it is leakage alone.
  void Process(std::span<std::complex<double>> block);
  // Nothing remembered, as built.
  void Reset();

 private:
  double leak_;                // the stop band as a factor of amplitude
  std::vector<double> peaks_;  // of the last inputs, a ring of spanBlocks
  size_t next_ = 0;
};

}  // namespace vesk::dsp::filters
