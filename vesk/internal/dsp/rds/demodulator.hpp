#pragma once
// The RDS demodulator: recovers the data bits of the 57 kHz subcarrier from the FM-demodulated
// multiplex baseband and keeps the station information the group parser decodes.
// Chain per input sample: 57 kHz mix-down, two decimating low-pass stages to about 16 kHz, a
// Costas loop on the suppressed carrier, the biphase matched filter, the 1187.5 Hz bit clock,
// differential decoding, the parser.
// Owned by one chain: no method may run beside another. Version is one word, so a caller that
// checks it after every block copies the station information only when it changed.

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "vesk/internal/dsp/rds/parser.hpp"

namespace vesk::dsp::rds {

class Demodulator {
 public:
  // inputRateHz: the rate of the baseband handed to Process (125 kHz and more in the system).
  explicit Demodulator(double inputRateHz);
  Demodulator(const Demodulator&) = delete;
  Demodulator& operator=(const Demodulator&) = delete;

  // Runs the chain over one block of multiplex baseband.
  void Process(std::span<const double> samples);
  // Returns the tracking state and the parser to their start.
  void Reset();

  // The station information and the parser's change counter.
  std::pair<rds::Info, uint64_t> Info() const { return {parser_.GetInfo(), parser_.Version()}; }
  // The change counter alone.
  uint64_t Version() const { return parser_.Version(); }

  // Design values, for inspection.
  int FirstFactor() const { return firstFactor_; }
  size_t FirstTaps() const { return firstTaps_.size(); }
  size_t SymbolTaps() const { return symbolTaps_.size(); }
  double Rate() const { return rate_; }
  double ClockStep() const { return clockStep_; }
  double FrequencyLimit() const { return frequencyLimit_; }
  const std::vector<double>& SecondTapValues() const { return secondTaps_; }

 private:
  void secondStage(double i1, double q1);
  void carrierStep(double i2, double q2);
  void symbolStep(double y);

  Parser parser_;
  double ncoRe_ = 1, ncoIm_ = 0;
  double stepRe_, stepIm_;
  int ncoCount_ = 0;
  int firstFactor_;
  std::vector<double> firstTaps_;
  std::vector<double> firstRe_, firstIm_;  // doubled delay lines
  size_t firstPos_ = 0;
  int firstPhase_ = 0;
  std::vector<double> secondTaps_;
  std::vector<double> secondRe_, secondIm_;
  size_t secondPos_ = 0;
  int secondPhase_ = 0;
  double rate_;  // symbol-processing rate, Hz
  double power_ = 0;
  double powerRate_;
  double phase_ = 0;      // rad
  double frequency_ = 0;  // rad per sample
  double loopProportional_, loopIntegral_;
  double frequencyLimit_;
  std::vector<double> symbolTaps_;
  std::vector<double> symbolLine_;
  size_t symbolPos_ = 0;
  double clock_ = 0;  // bit periods
  double clockStep_;
  bool strobed_ = false;
  double previous_ = 0;
  std::array<double, 16> energy_{};
  bool lastSymbol_ = false;
};

}  // namespace vesk::dsp::rds
