#include "tools/radiosim/carrier_source.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

namespace tools::radiosim {

namespace {

constexpr uint16_t kStartCmd = 1;
constexpr size_t kStartPayload = 10;
constexpr size_t kStartChannelsAt = 6;
constexpr size_t kStartEnableAt = 9;

// The fraction of a turn of frequency hz after t seconds, taken modulo one turn before the
// multiplication by 2 pi so that long runs keep their precision.
double Turns(double hz, double t) { return std::fmod(hz * t, 1.0); }

}  // namespace

CarrierSource::CarrierSource(CarrierConfig config)
    : config_(config), carrierHz_(config.carrierHz), modulation_(config.modulation) {
  tunedHz_.fill(config.startHz);
}

void CarrierSource::SetCarrier(double carrierHz, CarrierModulation modulation) {
  std::lock_guard l(mu_);
  carrierHz_ = carrierHz;
  modulation_ = modulation;
  aired_ = false;
  airedAt_.reset();
}

std::optional<std::chrono::system_clock::time_point> CarrierSource::AiredAt() const {
  std::lock_guard l(mu_);
  return airedAt_;
}

void CarrierSource::Observe(const Frame& f) {
  if (f.cmd != config_.frequencyCmd || f.payload.size() < 8) return;
  if (f.address >= tunedHz_.size()) return;
  const uint64_t tenths =
      static_cast<uint64_t>(Get32(f.payload, 0)) | static_cast<uint64_t>(Get32(f.payload, 4)) << 32;
  Tune(f.address, static_cast<double>(tenths) / 10);
}

void CarrierSource::Tune(int receiver, double hz) {
  if (receiver < 0 || receiver >= static_cast<int>(tunedHz_.size())) return;
  std::lock_guard l(mu_);
  tunedHz_[static_cast<size_t>(receiver)] = hz;
}

double CarrierSource::TunedHz(int receiver) const {
  std::lock_guard l(mu_);
  return tunedHz_[static_cast<size_t>(std::clamp(receiver, 0, 3))];
}

double CarrierSource::OffsetHz(int receiver) const {
  std::lock_guard l(mu_);
  return carrierHz_ - tunedHz_[static_cast<size_t>(std::clamp(receiver, 0, 3))];
}

std::complex<double> CarrierSource::Sample(uint8_t receiver, uint64_t k) const {
  return SampleAt(receiver, static_cast<double>(k) / config_.rateHz);
}

std::complex<double> CarrierSource::SampleAt(uint8_t receiver, double t) const {
  double offsetHz;
  CarrierModulation modulation;
  {
    std::lock_guard l(mu_);
    offsetHz = carrierHz_ - tunedHz_[std::min<size_t>(receiver, 3)];
    modulation = modulation_;
    if (!aired_) {
      aired_ = true;
      airedAt_ = std::chrono::system_clock::now();
    }
  }
  if (modulation == CarrierModulation::Off) return {};
  const double tone = 2 * std::numbers::pi * Turns(config_.toneHz, t);
  double amp = config_.amplitude;
  double phaseRad = 2 * std::numbers::pi * Turns(offsetHz, t);
  if (modulation == CarrierModulation::Am) {
    amp *= 1 + config_.amDepth * std::cos(tone);
  } else if (modulation == CarrierModulation::Fm) {
    // The phase of a carrier whose frequency swings by the deviation at the tone's rate.
    phaseRad += config_.fmDeviationHz / config_.toneHz * std::sin(tone);
  }
  return std::polar(amp, phaseRad);
}

SignalFn CarrierSource::Signal() const {
  return [this](uint8_t channel, uint64_t k) { return Sample(channel, k); };
}

CarrierStream::CarrierStream(Fw93Radio& radio, CarrierSource& source)
    : radio_(radio), source_(source) {}

void CarrierStream::Start() {
  sender_.Start([this](const std::atomic<bool>& stop) { run(stop); });
}

void CarrierStream::run(const std::atomic<bool>& stop) {
  size_t seen = 0;
  bool streaming = false;
  int channels = 1;
  uint16_t count = 0;
  uint64_t n = 0;  // datagrams of this streaming run
  auto begun = std::chrono::steady_clock::now();
  std::vector<std::complex<double>> pairs(kStreamPairs);
  for (int tick = 0; !stop; ++tick) {
    // The command record is copied whole, so it is looked at every 10th tick only.
    const std::vector<Frame> commands = tick % 10 == 0 ? radio_.Commands() : std::vector<Frame>{};
    for (; seen < commands.size(); ++seen) {
      const Frame& f = commands[seen];
      source_.Observe(f);
      if (f.cmd != kStartCmd || f.payload.size() != kStartPayload) continue;
      streaming = f.payload[kStartEnableAt] != 0;
      channels = std::clamp<int>(f.payload[kStartChannelsAt], 1, source_.Config().maxReceivers);
      n = 0;
      begun = std::chrono::steady_clock::now();
    }
    const int port = radio_.RxPort();
    if (streaming && port != 0) {
      const double perSecond =
          source_.Config().rateHz / kStreamPairs * static_cast<double>(channels);
      const double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
      const auto due = static_cast<uint64_t>(elapsed * perSecond) + 1;
      for (; n < due && !stop; ++n) {
        const auto channel = static_cast<uint8_t>(n % static_cast<uint64_t>(channels));
        const uint64_t first = n / static_cast<uint64_t>(channels) * kStreamPairs;
        for (size_t k = 0; k < kStreamPairs; ++k) pairs[k] = source_.Sample(channel, first + k);
        radio_.SendReceive(channel, count++, EncodeIq24(pairs), static_cast<uint8_t>(channels));
        ++sent_;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::shared_ptr<void> StreamCarrier(Fw93Radio& radio, const CarrierConfig& config) {
  struct running {
    running(Fw93Radio& radio, const CarrierConfig& config) : source(config), stream(radio, source) {
      stream.Start();
    }
    CarrierSource source;
    CarrierStream stream;
  };
  return std::make_shared<running>(radio, config);
}

}  // namespace tools::radiosim
