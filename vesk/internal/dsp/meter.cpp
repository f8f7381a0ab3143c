/*
 * Averages power linearly within a block, then smooths the blocks' levels in dB.
 */
#include "vesk/internal/dsp/meter.hpp"

#include <cmath>

namespace vesk::dsp {

namespace {
constexpr double kFloorDb = -140;
constexpr double kMoveDb = 0.01;
}  // namespace

Meter::Meter() : dbm_(kFloorDb), alpha_(0.03) {}

void Meter::Process(std::span<const std::complex<double>> block) {
  if (block.empty()) return;
  double sum = 0;
  for (const auto& x : block) sum += x.real() * x.real() + x.imag() * x.imag();
  const double power = sum / static_cast<double>(block.size());
  // The 1e-21 keeps the logarithm finite: an all-zero block reads as -210 dB.
  double level = 10 * std::log10(1e-21 + power);
  // A NaN or infinity let into the average would never leave it.
  if (!std::isfinite(level)) level = kFloorDb;
  const double old = dbm_;
  dbm_ = alpha_ * level + (1 - alpha_) * old;
  if (std::abs(old - dbm_) > kMoveDb) new_ = true;
}

MeterReading Meter::Dbm() {
  MeterReading r{new_, dbm_};
  new_ = false;
  return r;
}

void Meter::Reset() { dbm_ = kFloorDb; }

}  // namespace vesk::dsp
