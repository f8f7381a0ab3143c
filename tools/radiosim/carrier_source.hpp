#pragma once
// The simulated radio's air: one carrier at a fixed radio frequency, plain or modulated by a
// tone (AM or FM), as each receiver of the radio sees it, at the carrier's offset from the
// frequency the host last tuned that receiver to. The tuning is read from the host's frequency
// commands (a 64-bit count of tenths of Hz, addressed to the receiver), so a host that retunes
// by 200 Hz hears the tone move by as much. CarrierStream sends it as a Fw93 radio's receive
// datagrams (24-bit pairs, 200 per datagram, the receivers interleaved), paced at the stream's
// rate while the host's last start command asked for streams.
// Threads: CarrierSource's public methods are thread-safe; CarrierStream runs one sender task
// that Stop (or destruction) joins.

#include <array>
#include <atomic>
#include <chrono>
#include <complex>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "tools/radiosim/fw93_radio.hpp"
#include "tools/radiosim/stream_role.hpp"

namespace tools::radiosim {

// Off: no carrier at all, the air silent.
enum class CarrierModulation { None, Am, Fm, Off };

struct CarrierConfig {
  double carrierHz = 1'901'000;
  CarrierModulation modulation = CarrierModulation::None;
  double toneHz = 1000;         // of the modulation
  double amDepth = 0.5;         // 0..1
  double fmDeviationHz = 2500;  // peak
  double amplitude = 0.1;       // of the carrier, full scale 1.0
  double rateHz = 48000;        // of the receive stream
  double startHz = 1'900'000;   // a receiver's tuning before any frequency command
  uint16_t frequencyCmd = 5;    // the model's frequency command id
  int maxReceivers = 4;
};

class CarrierSource {
 public:
  explicit CarrierSource(CarrierConfig config = {});

  void SetCarrier(double carrierHz, CarrierModulation modulation);
  // The wall-clock time the stream took its first sample after the last SetCarrier, at once
  // before it went out; none until it did.
  std::optional<std::chrono::system_clock::time_point> AiredAt() const;
  // Takes the tuning from a frequency command of the model; other frames change nothing.
  void Observe(const Frame& f);
  // The tuning of a receiver (0..3) as a radio without frequency commands takes it.
  void Tune(int receiver, double hz);
  double TunedHz(int receiver) const;
  // Where the carrier falls in the receiver's baseband: carrier minus tuning.
  double OffsetHz(int receiver) const;
  const CarrierConfig& Config() const { return config_; }

  // Sample k of the receiver's stream at the stream's rate, full scale 1.0.
  std::complex<double> Sample(uint8_t receiver, uint64_t k) const;
  // The receiver's baseband after t seconds, for a stream whose rate changes.
  std::complex<double> SampleAt(uint8_t receiver, double t) const;
  SignalFn Signal() const;

 private:
  CarrierConfig config_;
  mutable std::mutex mu_;  // guards: carrierHz_, modulation_, tunedHz_, airedAt_, aired_
  double carrierHz_;
  CarrierModulation modulation_;
  std::array<double, 4> tunedHz_;
  mutable std::optional<std::chrono::system_clock::time_point> airedAt_;  // guarded by mu_
  mutable bool aired_ = true;                                             // guarded by mu_
};

class CarrierStream {
 public:
  // radio and source must outlive the stream.
  CarrierStream(Fw93Radio& radio, CarrierSource& source);
  ~CarrierStream() { Stop(); }
  CarrierStream(const CarrierStream&) = delete;
  CarrierStream& operator=(const CarrierStream&) = delete;

  void Start();
  void Stop() { sender_.Stop(); }
  // Receive datagrams sent so far, over all streaming runs.
  uint64_t Sent() const { return sent_.load(); }

 private:
  void run(const std::atomic<bool>& stop);

  Fw93Radio& radio_;
  CarrierSource& source_;
  std::atomic<uint64_t> sent_{0};
  SenderTask sender_;
};

// A carrier source and its stream on radio, started; the stream stops when the result goes.
std::shared_ptr<void> StreamCarrier(Fw93Radio& radio, const CarrierConfig& config);

}  // namespace tools::radiosim
