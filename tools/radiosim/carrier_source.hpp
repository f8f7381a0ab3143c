#pragma once
// The simulated radio's air: one carrier at a fixed radio frequency, plain or modulated by a
// tone (AM or FM), as each receiver of the radio sees it, at the carrier's offset from the
// frequency the host last tuned that receiver to. The tuning is read from the host's frequency
// commands (a 64-bit count of tenths of Hz, addressed to the receiver), so a host that retunes
// by 200 Hz hears the tone move by as much. CarrierStream sends it in the model's receive
// datagrams (24-bit pairs, 200 per datagram, the receivers interleaved), sampled and paced at
// the rate the host's last start command named, while that command asked for streams, and,
// while the host has the bandscope on, as the bandscope sees it around the centre of its view:
// series of 16 packets of 16-bit pairs. Every model shares this code; what differs (the command
// ids, the layout of the start and bandscope commands, the rate codes, the stream commands,
// where the datagrams go) is the model's CarrierModel and the link to its radio.
// Threads: CarrierSource's public methods are thread-safe; CarrierStream runs one sender task
// that Stop (or destruction) joins.

#include <array>
#include <atomic>
#include <chrono>
#include <complex>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tools/radiosim/fw93_radio.hpp"
#include "tools/radiosim/radio.hpp"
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
  double rateHz = 48000;        // of Sample and Signal (a CarrierStream takes the host's)
  double startHz = 1'900'000;   // a receiver's tuning before any frequency command
  uint16_t frequencyCmd = 5;    // the model's frequency command id
  int maxReceivers = 4;
};

// The rates of the radios' rate codes, by code: the 48 kHz family's (code 7 names none) and the
// 39062.5 Hz family's.
inline const std::vector<double> kRateCodes48 = {48000,   96000,   192000, 384000, 768000,
                                                 1536000, 1920000, 0,      3072000};
inline const std::vector<double> kRateCodes39 = {39062.5, 78125, 156250, 312500};

// What the carrier stream needs to know of a model: its commands as the host sends them and
// the shape of its streams.
struct CarrierModel {
  uint16_t product = 0;
  double rateHz = 48000;      // of the receive stream at the model's first rate
  uint16_t frequencyCmd = 0;  // address: the receiver; payload: u64 tenths of Hz
  uint16_t receiveCmd = 0;    // stream command of the receive datagrams
  // The start command of startSize bytes carries the channel count at channelsAt and the rate
  // code at rateAt (u8 each, or u16 when wide); with enableAt, its byte there off stops the
  // streams, with stopCmd that command does.
  uint16_t startCmd = 1;
  size_t startSize = 0;
  size_t channelsAt = 0;
  size_t rateAt = 0;
  bool wide = false;
  std::vector<double> rateCodes = kRateCodes48;  // Hz by rate code; 0: no rate
  std::optional<size_t> enableAt{};
  std::optional<uint16_t> stopCmd{};
  // The bandscope's settings command: enable at byte 0, decimation at 1, the centre (u64 tenths
  // of Hz) at scopeFrequencyAt; its packets go on scopeStreamCmd. scopeHz 0: no bandscope.
  uint16_t scopeCmd = 0;
  size_t scopeFrequencyAt = 0;
  uint16_t scopeStreamCmd = 0;
  double scopeHz = 0;         // one Nyquist zone, the undecimated view's sample rate
  bool scopeSwapIQ = false;   // the radio hands odd zones over with I and Q exchanged
  double scopeSeriesHz = 30;  // series sent per second while the bandscope is on
};

// The model of product: the Fw93 family, PirelDDC30, Okt, DIZ2023; any other product is
// driven as a Fw93 transceiver, as vesk drives a radio it does not recognise.
CarrierModel CarrierModelOf(uint16_t product);

// The bandscope's view as the host last set it.
struct ScopeView {
  bool enabled = false;
  double centreHz = 0;
  uint8_t decimate = 0;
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
  // Waits in real time until the receiver is tuned to hz; false when limit passes first.
  bool AwaitTuned(int receiver, double hz,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Where the carrier falls in the receiver's baseband: carrier minus tuning.
  double OffsetHz(int receiver) const;
  const CarrierConfig& Config() const { return config_; }

  // Sample k of the receiver's stream at the stream's rate, full scale 1.0.
  std::complex<double> Sample(uint8_t receiver, uint64_t k) const;
  // Sample k of a view centred at centreHz sampled at rateHz: the carrier at its offset from
  // the centre, nothing when that lies outside the view.
  std::complex<double> ViewSample(double centreHz, double rateHz, uint64_t k) const;
  // The receiver's baseband after t seconds, for a stream whose rate changes.
  std::complex<double> SampleAt(uint8_t receiver, double t) const;
  // out.size() samples of the receiver's baseband at rateHz from t seconds on: SampleAt's, for a
  // fraction of its cost, which at the USB receiver's 3.072 MS/s would take a third of a core.
  void Fill(uint8_t receiver, double t, double rateHz, std::span<std::complex<double>> out) const;
  SignalFn Signal() const;

 private:
  // The carrier's offset from centreHz and its modulation, with mu_ held (one lock per sample);
  // the first call after a change marks when the change went on the air.
  std::pair<double, CarrierModulation> airingLocked(double centreHz) const;
  std::complex<double> at(double offsetHz, CarrierModulation modulation, double t) const;

  CarrierConfig config_;
  mutable std::mutex mu_;  // guards: carrierHz_, modulation_, tunedHz_, airedAt_, aired_
  mutable std::condition_variable tuned_;  // a receiver's tuning changed
  double carrierHz_;
  CarrierModulation modulation_;
  std::array<double, 4> tunedHz_;
  mutable std::optional<std::chrono::system_clock::time_point> airedAt_;  // guarded by mu_
  mutable bool aired_ = true;                                             // guarded by mu_
};

// Where a carrier stream meets its radio: the commands the radio understood, in order, and the
// send of one datagram to the host's receive port, false while that port is not known.
struct CarrierLink {
  std::function<std::vector<Frame>()> commands;
  std::function<bool(const Bytes&)> send;
};

// A plain-link radio's: its requests, and datagrams from its stream socket to the port after
// the one the host's commands come from.
CarrierLink PlainLink(Radio& radio);

class CarrierStream {
 public:
  // radio and source must outlive the stream. A Fw93-family radio streams to the receive port
  // of the host's last start; a plain-link radio (Okt, DIZ2023) to the port after the one its
  // commands come from.
  CarrierStream(Fw93Radio& radio, CarrierSource& source);
  CarrierStream(Radio& radio, CarrierSource& source);
  CarrierStream(CarrierLink link, const CarrierModel& model, CarrierSource& source);
  ~CarrierStream() { Stop(); }
  CarrierStream(const CarrierStream&) = delete;
  CarrierStream& operator=(const CarrierStream&) = delete;

  void Start();
  void Stop() { sender_.Stop(); }
  // Receive datagrams sent so far, over all streaming runs.
  uint64_t Sent() const { return sent_.load(); }
  // The receive streams' rate, as the host's last start named it; the model's first rate before.
  double RateHz() const { return rateHz_.load(); }
  // Bandscope packets sent so far.
  uint64_t ScopeSent() const { return scopeSent_.load(); }
  // The bandscope's view as the stream last read it from the host's commands.
  ScopeView View() const;

 private:
  void run(const std::atomic<bool>& stop);
  // The series' 16 packets of the view from sample first on; false when the link had no port.
  bool sendSeries(const ScopeView& view, uint64_t first, uint16_t& count);

  const CarrierLink link_;
  const CarrierModel model_;
  CarrierSource& source_;
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> scopeSent_{0};
  std::atomic<double> rateHz_;
  mutable std::mutex mu_;  // guards: view_
  ScopeView view_;
  SenderTask sender_;
};

// A carrier source and its stream on radio, started, with the model's frequency command; the
// stream stops when the result goes.
std::shared_ptr<void> StreamCarrier(Fw93Radio& radio, const CarrierConfig& config);
std::shared_ptr<void> StreamCarrier(Radio& radio, const CarrierConfig& config);

}  // namespace tools::radiosim
