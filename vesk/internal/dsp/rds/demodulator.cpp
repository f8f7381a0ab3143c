/*
 * Turns real multiplex samples into RDS bits for parser_. The constructor derives filter taps and
 * loop constants from the input rate. Process mixes and filters at that rate, then calls
 * secondStage, carrierStep and symbolStep in a chain as the decimation counters run out.
 * Unfinished state stays in the members, so a stream may be cut into blocks at any sample.
 */
#include "vesk/internal/dsp/rds/demodulator.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vesk::dsp::rds {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kBitRateHz = 1187.5;
constexpr int kSecondTaps = 121;
constexpr int kNormaliseEvery = 4096;

double shapedPulse(double t) {
  const double a = 0.6168502750680849 - (2 * kPi * t) * (2 * kPi * t);
  // At t = 1/8 or -1/8 the cosine and a both reach zero; the constant is the limit there, pi/4,
  // and avoids 0/0.
  if (std::abs(a) < 1e-9) return 0.7853981633974483;
  return std::cos(4 * kPi * t) * (kPi / 2) * (kPi / 8) / a;
}

// Stores v at pos and pos + n of a doubled line of 2n values, so the newest n values always lie
// in one piece starting at the next position; gives the dot product with taps, oldest first.
double pushAndFilter(std::vector<double>& line, size_t& pos, const std::vector<double>& taps,
                     double v) {
  const size_t n = taps.size();
  line[pos] = v;
  line[pos + n] = v;
  pos = (pos + 1) % n;
  const double* x = line.data() + pos;
  double acc = 0;
  for (size_t j = 0; j < n; ++j) acc += taps[j] * x[j];
  return acc;
}

void store(std::vector<double>& line, size_t pos, size_t n, double v) {
  line[pos] = v;
  line[pos + n] = v;
}

// pos must already have moved past the newest value, so that it names the oldest and taps[0] meets
// it.
double dot(const std::vector<double>& line, size_t pos, const std::vector<double>& taps) {
  const double* x = line.data() + pos;
  double acc = 0;
  for (size_t j = 0; j < taps.size(); ++j) acc += taps[j] * x[j];
  return acc;
}

}  // namespace

Demodulator::Demodulator(double inputRateHz) {
  const double x = inputRateHz;
  // This is -2 pi * 57000 / x, the oscillator's turn per sample: about -1.865 rad at 192 kHz.
  const double angle = -358141.56250923645 / x;
  stepRe_ = std::cos(angle);
  stepIm_ = std::sin(angle);

  // 192000 / 45000 truncates to 4, leaving 48 kHz. Rates below 90 kHz get factor 1, whose single
  // tap of 1 passes samples unchanged.
  firstFactor_ = static_cast<int>(x / 45000);
  if (firstFactor_ < 2) firstFactor_ = 1;
  const int f = firstFactor_;
  // A box of F taps convolved twice more with itself: 3F - 2 taps summing to 1.
  std::vector<double> box(static_cast<size_t>(f), 1.0 / f);
  std::vector<double> taps = box;
  for (int round = 0; round < 2; ++round) {
    std::vector<double> next(taps.size() + box.size() - 1, 0.0);
    for (size_t i = 0; i < taps.size(); ++i) {
      for (size_t j = 0; j < box.size(); ++j) next[i + j] += taps[i] * box[j];
    }
    taps = std::move(next);
  }
  firstTaps_ = std::move(taps);
  firstRe_.assign(2 * firstTaps_.size(), 0.0);
  firstIm_.assign(2 * firstTaps_.size(), 0.0);

  // Cutoff as a fraction of the decimated rate, 2800 / 48000 = 0.058 for a 192 kHz input; the loop
  // builds a Blackman-windowed sinc centred on tap 60.
  const double fc = 2800 / (x / f);
  secondTaps_.resize(kSecondTaps);
  double sum = 0;
  for (int i = 0; i < kSecondTaps; ++i) {
    const int d = i - 60;
    double h = d == 0 ? 2 * fc : std::sin(2 * kPi * fc * d) / (kPi * d);
    h *= 0.42 - 0.5 * std::cos(2 * kPi * i / 120.0) + 0.08 * std::cos(4 * kPi * i / 120.0);
    secondTaps_[static_cast<size_t>(i)] = h;
    sum += h;
  }
  for (double& t : secondTaps_) t /= sum;
  secondRe_.assign(2 * kSecondTaps, 0.0);
  secondIm_.assign(2 * kSecondTaps, 0.0);

  rate_ = x / f / 3;
  powerRate_ = 1 / (0.2 * rate_);
  // The constants are 2 pi * 10 here and 2 pi * 50 in the limit, so the loop can follow a carrier
  // offset of at most 50 Hz.
  const double loop = 62.83185307179586 / rate_;
  loopProportional_ = 1.414 * loop;
  loopIntegral_ = loop * loop;
  frequencyLimit_ = 314.1592653589793 / rate_;

  const double g = rate_ / kBitRateHz;
  // The matched filter spans two bits: at 16 kHz g is 13.47, which gives 27 taps.
  const int m = static_cast<int>(std::lround(2 * g));
  symbolTaps_.resize(static_cast<size_t>(m));
  for (int j = 0; j < m; ++j) {
    const double t = (j - (m - 1) * 0.5) / g;
    // Two pulses of opposite sign half a bit apart form the biphase shape, with t counted in bits
    // from the filter's middle.
    symbolTaps_[static_cast<size_t>(j)] = shapedPulse(t + 0.25) - shapedPulse(t - 0.25);
  }
  symbolLine_.assign(2 * symbolTaps_.size(), 0.0);
  clockStep_ = 1 / g;
}

void Demodulator::Process(std::span<const double> samples) {
  const size_t n1 = firstTaps_.size();
  for (double s : samples) {
    const double i = ncoRe_ * s;
    const double q = ncoIm_ * s;
    // Held in a local because the next line still needs the old ncoRe_.
    const double re = ncoRe_ * stepRe_ - ncoIm_ * stepIm_;
    ncoIm_ = ncoRe_ * stepIm_ + ncoIm_ * stepRe_;
    ncoRe_ = re;
    // Rounding in the repeated rotation slowly changes the oscillator's length, so it is scaled
    // back to 1.
    if (++ncoCount_ >= kNormaliseEvery) {
      ncoCount_ = 0;
      const double mag = std::hypot(ncoRe_, ncoIm_);
      ncoRe_ /= mag;
      ncoIm_ /= mag;
    }
    store(firstRe_, firstPos_, n1, i);
    store(firstIm_, firstPos_, n1, q);
    firstPos_ = (firstPos_ + 1) % n1;
    if (++firstPhase_ >= firstFactor_) {
      firstPhase_ = 0;
      secondStage(dot(firstRe_, firstPos_, firstTaps_), dot(firstIm_, firstPos_, firstTaps_));
    }
  }
}

void Demodulator::secondStage(double i1, double q1) {
  const size_t n2 = secondTaps_.size();
  store(secondRe_, secondPos_, n2, i1);
  store(secondIm_, secondPos_, n2, q1);
  secondPos_ = (secondPos_ + 1) % n2;
  if (++secondPhase_ < 3) return;
  secondPhase_ = 0;
  carrierStep(dot(secondRe_, secondPos_, secondTaps_), dot(secondIm_, secondPos_, secondTaps_));
}

void Demodulator::carrierStep(double i2, double q2) {
  power_ += (i2 * i2 + q2 * q2 - power_) * powerRate_;
  // In silence the loop, the bit clock and the parser stand still, and the division by norm never
  // meets zero.
  if (power_ < 1e-20) return;
  const double norm = std::sqrt(power_);
  const double in = i2 / norm;
  const double qn = q2 / norm;
  const double c = std::cos(phase_);
  const double s = std::sin(phase_);
  const double i = in * c + qn * s;
  const double q = qn * c - in * s;
  // The product is the same when i and q both change sign, so data bits don't disturb the loop. It
  // may therefore lock half a turn off, which symbolStep's comparison of neighbouring symbols
  // cancels.
  const double e = std::clamp(q * i, -1.0, 1.0);
  frequency_ = std::clamp(frequency_ + loopIntegral_ * e, -frequencyLimit_, frequencyLimit_);
  phase_ += loopProportional_ * e + frequency_;
  if (phase_ > kPi) {
    phase_ -= 2 * kPi;
  } else if (phase_ < -kPi) {
    phase_ += 2 * kPi;
  }
  symbolStep(pushAndFilter(symbolLine_, symbolPos_, symbolTaps_, i));
}

void Demodulator::symbolStep(double y) {
  const double c0 = clock_;
  clock_ = c0 + clockStep_;
  const int b = std::min(15, static_cast<int>(16 * std::fmod(clock_, 1.0)));
  energy_[static_cast<size_t>(b)] += (y * y - energy_[static_cast<size_t>(b)]) * 0.05;
  // strobed_ allows one decision per clock period, even if the correction below moves clock_ back
  // under 0.5.
  if (!strobed_ && clock_ >= 0.5) {
    strobed_ = true;
    // Interpolates the output at exactly 0.5: with c0 = 0.46 and a step of 0.0742, u is about
    // 0.54.
    const double u = std::clamp((0.5 - c0) / clockStep_, 0.0, 1.0);
    const double v = previous_ + (y - previous_) * u;
    const bool symbol = v > 0;
    parser_.Push(symbol != lastSymbol_);
    lastSymbol_ = symbol;
    const auto k = std::max_element(energy_.begin(), energy_.end()) - energy_.begin();
    // Bin 8 starts at the strobe point. If the energy peaks in bin 10, the clock goes back 2 *
    // 0.01 / 16 = 0.00125 bit, a small step that averages out noise.
    clock_ -= static_cast<double>(k - 8) * 0.01 * 0.0625;
  }
  if (clock_ >= 1) {
    clock_ -= 1;
    strobed_ = false;
  }
  previous_ = y;
}

// Oscillator, ring positions and decimation counters run on: with the lines zeroed their values
// don't matter to the filters. The parser's version isn't set back either.
void Demodulator::Reset() {
  parser_.Reset();
  power_ = phase_ = frequency_ = clock_ = previous_ = 0;
  strobed_ = false;
  lastSymbol_ = false;
  energy_.fill(0);
  std::fill(firstRe_.begin(), firstRe_.end(), 0.0);
  std::fill(firstIm_.begin(), firstIm_.end(), 0.0);
  std::fill(secondRe_.begin(), secondRe_.end(), 0.0);
  std::fill(secondIm_.begin(), secondIm_.end(), 0.0);
  std::fill(symbolLine_.begin(), symbolLine_.end(), 0.0);
}

}  // namespace vesk::dsp::rds
