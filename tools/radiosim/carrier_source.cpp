/*
 * Computes a simulated carrier as complex samples and streams it to a host in the packet layouts
 * of several radio models. CarrierModelOf picks the layout for a product, and a CarrierLink hides
 * which kind of radio the commands and datagrams pass through. CarrierStream's task reads the
 * recorded commands, lets CarrierSource note the tunings, switches the streams and sends as many
 * packets as the elapsed time calls for. CarrierSource derives the samples from the carrier's
 * distance to the tuning; its mutex guards the carrier and the tunings, which other tasks may
 * change meanwhile.
 */
#include "tools/radiosim/carrier_source.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

#include "tools/radiosim/bandscope_role.hpp"
#include "tools/radiosim/plain_radio.hpp"

namespace tools::radiosim {

namespace {

constexpr uint16_t kFw93Receive = 64;
constexpr uint16_t kFw93Bandscope = 67;
constexpr uint16_t kPlainReceive = 0xFFFE;
constexpr uint16_t kPlainBandscope = 0xFFFC;

// The fraction of a turn of frequency hz after t seconds, taken modulo one turn before the
// multiplication by 2 pi so that long runs keep their precision.
double Turns(double hz, double t) { return std::fmod(hz * t, 1.0); }

// The low half comes first. The high half is widened before the shift, because shifting a 32-bit
// value by 32 is undefined.
uint64_t Get64(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint64_t>(Get32(b, at)) | static_cast<uint64_t>(Get32(b, at + 4)) << 32;
}

// CarrierModelOf starts from this model, so a change here also reaches the products it does not
// name, and DDC30 in the fields not overridden there. The start payload has 10 bytes, of which the
// last, at 9, switches the stream on or off.
CarrierModel Fw93Model(uint16_t product) {
  return CarrierModel{.product = product,
                      .frequencyCmd = 5,
                      .receiveCmd = kFw93Receive,
                      .startSize = 10,
                      .channelsAt = 6,
                      .rateAt = 7,
                      .enableAt = 9,
                      .scopeCmd = 9,
                      .scopeFrequencyAt = 3,
                      .scopeStreamCmd = kFw93Bandscope,
                      .scopeHz = 80e6,
                      .scopeSwapIQ = true};
}

// Unlike Fw93Model this sets a stop command and no enable byte. The start command's size and field
// positions differ by product, so CarrierModelOf fills them in.
CarrierModel PlainModel(uint16_t product) {
  return CarrierModel{.product = product,
                      .receiveCmd = kPlainReceive,
                      .stopCmd = 2,
                      .scopeFrequencyAt = 4,
                      .scopeStreamCmd = kPlainBandscope,
                      .scopeSwapIQ = true};
}

CarrierLink Fw93Link(Fw93Radio& radio) {
  return CarrierLink{.commands = [&radio] { return radio.Commands(); },
                     .send =
                         [&radio](const Bytes& d) {
                           // Read once, so that the check, the send and the result agree on one
                           // port. Port 0 sends nothing and returns false, which makes the stream
                           // try the same packet again later.
                           const int port = radio.RxPort();
                           if (port != 0) radio.Session().SendTo(d, port);
                           return port != 0;
                         }};
}

// Bundles source and stream into one object behind a shared_ptr<void>, which still destroys it as
// its real type. The radio is held by reference and must outlive the returned pointer.
template <typename R>
std::shared_ptr<void> Stream(R& radio, CarrierConfig config) {
  struct running {
    running(R& radio, const CarrierConfig& config) : source(config), stream(radio, source) {
      stream.Start();
    }
    // Declared before the stream, which refers to it: members are destroyed in reverse order, so
    // the stream goes first.
    CarrierSource source;
    CarrierStream stream;
  };
  const CarrierModel model = CarrierModelOf(radio.Product());
  // The caller's frequency command is replaced by the product's own, as Observe would otherwise
  // miss the tunings.
  config.frequencyCmd = model.frequencyCmd;
  return std::make_shared<running>(radio, config);
}

}  // namespace

CarrierLink PlainLink(Radio& radio) {
  return CarrierLink{.commands =
                         [&radio] {
                           std::vector<Frame> out;
                           for (PlainRequest& r : PlainRequests(radio)) {
                             out.push_back(std::move(r.frame));
                           }
                           return out;
                         },
                     .send =
                         [&radio](const Bytes& d) {
                           const int peer = radio.PeerPort();
                           // Stream datagrams go to the port one above the peer's: 50000 gives
                           // 50001.
                           if (peer != 0) radio.SendStream(d, peer + 1);
                           return peer != 0;
                         }};
}

// A product not named below keeps the Fw93 layout unchanged. The two plain products replace that
// layout as a whole before setting their own fields.
CarrierModel CarrierModelOf(uint16_t product) {
  CarrierModel m = Fw93Model(product);
  if (product == kProductDDC30) {
    m.frequencyCmd = 2;
    m.scopeCmd = 5;
    m.scopeHz = 62.5e6;
    m.scopeSwapIQ = false;
  } else if (product == kProductOkt) {
    m = PlainModel(product);
    m.frequencyCmd = 7;
    m.startSize = 12;
    m.channelsAt = 0;
    m.rateAt = 1;
    m.scopeCmd = 24;
    m.scopeHz = 62.5e6;
  } else if (product == kProductDIZ2023) {
    m = PlainModel(product);
    m.rateHz = 39062.5;
    m.frequencyCmd = 8;
    m.startSize = 50;
    m.channelsAt = 36;
    m.rateAt = 38;  // the first receiver's entry of the four
    // Channel count and rate code are read as 16-bit values, at bytes 36-37 and 38-39 of the start
    // payload.
    m.wide = true;
    m.rateCodes = kRateCodes39;
    m.scopeCmd = 34;
    m.scopeHz = 80e6;
  }
  return m;
}

CarrierSource::CarrierSource(CarrierConfig config)
    : config_(config), carrierHz_(config.carrierHz), modulation_(config.modulation) {
  // Until a frequency command or Tune arrives, the receivers count as tuned to startHz.
  tunedHz_.fill(config.startHz);
}

// Also forgets the airing time, so AiredAt stays empty until samples of the new carrier are asked
// for.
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

// The frequency is in tenths of a hertz: 19000000 tunes the addressed receiver to 1.9 MHz. Other
// commands and payloads under 8 bytes are passed over.
void CarrierSource::Observe(const Frame& f) {
  if (f.cmd != config_.frequencyCmd || f.payload.size() < 8) return;
  Tune(f.address, static_cast<double>(Get64(f.payload, 0)) / 10);
}

void CarrierSource::Tune(int receiver, double hz) {
  // A receiver out of range is ignored here, while the reading methods limit the index to 0-3
  // instead.
  if (receiver < 0 || receiver >= static_cast<int>(tunedHz_.size())) return;
  {
    std::lock_guard l(mu_);
    tunedHz_[static_cast<size_t>(receiver)] = hz;
  }
  // Notified after the lock is released, so that a woken waiter does not at once block on it.
  tuned_.notify_all();
}

// Returns at once if the receiver is already there, and false when the limit runs out. The
// comparison is exact, so hz must be the very value that Tune stored.
bool CarrierSource::AwaitTuned(int receiver, double hz, std::chrono::milliseconds limit) const {
  std::unique_lock l(mu_);
  return tuned_.wait_for(
      l, limit, [&] { return tunedHz_[static_cast<size_t>(std::clamp(receiver, 0, 3))] == hz; });
}

double CarrierSource::TunedHz(int receiver) const {
  std::lock_guard l(mu_);
  return tunedHz_[static_cast<size_t>(std::clamp(receiver, 0, 3))];
}

// Positive when the carrier lies above the tuning: 1901000 Hz against 1900000 Hz gives 1000.
double CarrierSource::OffsetHz(int receiver) const {
  std::lock_guard l(mu_);
  return carrierHz_ - tunedHz_[static_cast<size_t>(std::clamp(receiver, 0, 3))];
}

// The caller must hold mu_. Offset and modulation are taken together, so that a SetCarrier in
// between cannot mix an old one with a new one. The first call after a change also stamps the
// airing time.
std::pair<double, CarrierModulation> CarrierSource::airingLocked(double centreHz) const {
  if (!aired_) {
    aired_ = true;
    airedAt_ = std::chrono::system_clock::now();
  }
  return {carrierHz_ - centreHz, modulation_};
}

// Works the phase out from t alone and keeps no state, so samples may be asked for in any order.
std::complex<double> CarrierSource::at(double offsetHz, CarrierModulation modulation,
                                       double t) const {
  if (modulation == CarrierModulation::Off) return {};
  const double tone = 2 * std::numbers::pi * Turns(config_.toneHz, t);
  double amp = config_.amplitude;
  double phaseRad = 2 * std::numbers::pi * Turns(offsetHz, t);
  if (modulation == CarrierModulation::Am) {
    // With amplitude 0.2 and depth 0.5 the level swings between 0.1 and 0.3.
    amp *= 1 + config_.amDepth * std::cos(tone);
  } else if (modulation == CarrierModulation::Fm) {
    // The phase of a carrier whose frequency swings by the deviation at the tone's rate.
    phaseRad += config_.fmDeviationHz / config_.toneHz * std::sin(tone);
  }
  return std::polar(amp, phaseRad);
}

// Sample k is timed at the configured rate, not at the one a start command chose; Fill is given
// its rate by the caller.
std::complex<double> CarrierSource::Sample(uint8_t receiver, uint64_t k) const {
  return SampleAt(receiver, static_cast<double>(k) / config_.rateHz);
}

std::complex<double> CarrierSource::SampleAt(uint8_t receiver, double t) const {
  std::unique_lock l(mu_);
  const auto [offsetHz, modulation] = airingLocked(tunedHz_[std::min<size_t>(receiver, 3)]);
  // The trigonometry runs without the lock, so it does not hold up a task that tunes.
  l.unlock();
  return at(offsetHz, modulation, t);
}

namespace {

// Phasors turned by one sample's step each: they start at their exact phases, and over a block
// of a few thousand samples their products drift by some 1e-13, far below the 24-bit samples'
// step. The products are written out: std::complex's would check each result for infinities.
struct Phasor {
  Phasor(double turnsNow, double turnsPerSample)
      : re(std::cos(2 * std::numbers::pi * turnsNow)),
        im(std::sin(2 * std::numbers::pi * turnsNow)),
        stepRe(std::cos(2 * std::numbers::pi * turnsPerSample)),
        stepIm(std::sin(2 * std::numbers::pi * turnsPerSample)) {}
  // Multiplies by the step as complex numbers. The new real part waits in next because the
  // imaginary part still needs the old one.
  void Turn() {
    const double next = re * stepRe - im * stepIm;
    im = re * stepIm + im * stepRe;
    re = next;
  }
  double re, im;
  const double stepRe, stepIm;
};

// The modulation is a template argument, so its branch is settled at compile time and not for each
// sample. The phasors come by value, since the loop turns its own copies.
template <CarrierModulation M>
void fillWith(Phasor carrier, Phasor tone, double amplitude, double amDepth, double fmIndex,
              std::span<std::complex<double>> out) {
  for (auto& s : out) {
    if constexpr (M == CarrierModulation::Am) {
      const double amp = amplitude * (1 + amDepth * tone.re);
      s = {amp * carrier.re, amp * carrier.im};
    } else if constexpr (M == CarrierModulation::Fm) {
      // Turns the carrier by fmIndex times the sine of the tone, the same phase swing that at()
      // adds to the angle directly.
      const double swingRe = std::cos(fmIndex * tone.im), swingIm = std::sin(fmIndex * tone.im);
      s = {amplitude * (carrier.re * swingRe - carrier.im * swingIm),
           amplitude * (carrier.re * swingIm + carrier.im * swingRe)};
    } else {
      s = {amplitude * carrier.re, amplitude * carrier.im};
    }
    carrier.Turn();
    if constexpr (M != CarrierModulation::None) tone.Turn();
  }
}

}  // namespace

// Gives what SampleAt would for the times t, t + 1/rateHz and so on, but with one pair of sines
// and cosines per phasor and step instead of fresh ones per sample, and with silence outside the
// band.
void CarrierSource::Fill(uint8_t receiver, double t, double rateHz,
                         std::span<std::complex<double>> out) const {
  std::unique_lock l(mu_);
  const auto [offsetHz, modulation] = airingLocked(tunedHz_[std::min<size_t>(receiver, 3)]);
  l.unlock();
  // The radio's decimating filter passes only the band of its rate: sampled as it is, a carrier
  // further away would fold into the band, a signal no radio gives.
  if (std::abs(offsetHz) >= rateHz / 2) {
    // The limit itself is outside: at 48000 Hz an offset of 24000 Hz gives zeros. One of 30000 Hz
    // would otherwise show up at -18000 Hz.
    std::ranges::fill(out, std::complex<double>{});
    return;
  }
  // The starting phases are computed afresh from t, so the products' drift ends with the block and
  // successive blocks join without a jump.
  const Phasor carrier(Turns(offsetHz, t), offsetHz / rateHz);
  const Phasor tone(Turns(config_.toneHz, t), config_.toneHz / rateHz);
  const double fmIndex = config_.fmDeviationHz / config_.toneHz;
  const double amp = config_.amplitude, depth = config_.amDepth;
  switch (modulation) {
    case CarrierModulation::Off:
      std::ranges::fill(out, std::complex<double>{});
      break;
    case CarrierModulation::None:
      fillWith<CarrierModulation::None>(carrier, tone, amp, depth, fmIndex, out);
      break;
    case CarrierModulation::Am:
      fillWith<CarrierModulation::Am>(carrier, tone, amp, depth, fmIndex, out);
      break;
    case CarrierModulation::Fm:
      fillWith<CarrierModulation::Fm>(carrier, tone, amp, depth, fmIndex, out);
      break;
  }
}

// Takes its centre from the caller and ignores the receivers' tunings, since the bandscope's view
// moves independently of them.
std::complex<double> CarrierSource::ViewSample(double centreHz, double rateHz, uint64_t k) const {
  std::unique_lock l(mu_);
  const auto [offsetHz, modulation] = airingLocked(centreHz);
  l.unlock();
  // The radio's decimating filter passes only its view.
  if (std::abs(offsetHz) >= rateHz / 2) return {};
  return at(offsetHz, modulation, static_cast<double>(k) / rateHz);
}

// The returned function keeps a pointer to this source, which must outlive it.
SignalFn CarrierSource::Signal() const {
  return [this](uint8_t channel, uint64_t k) { return Sample(channel, k); };
}

CarrierStream::CarrierStream(Fw93Radio& radio, CarrierSource& source)
    : CarrierStream(Fw93Link(radio), CarrierModelOf(radio.Product()), source) {}

CarrierStream::CarrierStream(Radio& radio, CarrierSource& source)
    : CarrierStream(PlainLink(radio), CarrierModelOf(radio.Product()), source) {}

// The source is kept by reference and must outlive the stream. Nothing is sent until Start.
CarrierStream::CarrierStream(CarrierLink link, const CarrierModel& model, CarrierSource& source)
    : link_(std::move(link)), model_(model), source_(source), rateHz_(model.rateHz) {}

void CarrierStream::Start() {
  sender_.Start([this](const std::atomic<bool>& stop) { run(stop); });
}

// Returns a copy made under the lock, because the sending task replaces the view when a bandscope
// command comes.
ScopeView CarrierStream::View() const {
  std::lock_guard l(mu_);
  return view_;
}

// Returns false at the first packet the link refuses. With scopeHz at 80 MHz and decimate 3 the
// samples come at 160/8 = 20 MHz for a view 10 MHz wide. The counter belongs to the caller and
// runs on from series to series.
bool CarrierStream::sendSeries(const ScopeView& view, uint64_t first, uint16_t& count) {
  // The view spans the zone divided by 2^decimate and is sampled at twice that, so that the
  // middle half of a series' spectrum shows it.
  const double rateHz = 2 * model_.scopeHz / std::ldexp(1.0, view.decimate);
  const bool swap = model_.scopeSwapIQ &&
                    static_cast<uint64_t>(std::abs(view.centreHz) / model_.scopeHz) % 2 == 1;
  std::vector<std::complex<double>> pairs(kBandscopePairs);
  for (size_t p = 0; p < kBandscopeSeries; ++p) {
    for (size_t i = 0; i < pairs.size(); ++i) {
      const auto s = source_.ViewSample(view.centreHz, rateHz, first + p * kBandscopePairs + i);
      pairs[i] = swap ? std::complex<double>(s.imag(), s.real()) : s;
    }
    if (!link_.send(
            EncodeStream(model_.product, model_.scopeStreamCmd, count, 1, 0, EncodeIq16(pairs)))) {
      return false;
    }
    ++count;
    ++scopeSent_;
  }
  return true;
}

// The body of the sending task. Each tick first applies new commands and then sends what has
// fallen due, so a new tuning or rate holds for the packets made after it. Its locals belong to
// this task alone; what other tasks read goes through view_, rateHz_ and the sent counters.
void CarrierStream::run(const std::atomic<bool>& stop) {
  using clock = std::chrono::steady_clock;
  size_t seen = 0;
  bool streaming = false;
  int channels = 1;
  double rateHz = model_.rateHz;
  uint16_t count = 0, scopeCount = 0;
  uint64_t n = 0, series = 0;  // datagrams of this streaming run, series of this view
  auto begun = clock::now(), scopeBegun = clock::now();
  std::vector<std::complex<double>> pairs(kStreamPairs);
  for (int tick = 0; !stop; ++tick) {
    // The command record is copied whole, so it is looked at every 10th tick only.
    const std::vector<Frame> commands = tick % 10 == 0 ? link_.commands() : std::vector<Frame>{};
    // seen keeps its place in the record from one look to the next, so each command is handled
    // once. On the ticks between, the list is empty and the loop does nothing.
    for (; seen < commands.size(); ++seen) {
      const Frame& f = commands[seen];
      source_.Observe(f);
      if (f.cmd == model_.startCmd && f.payload.size() == model_.startSize) {
        // A model with an enable byte uses the same command to start and to stop; without one,
        // this command starts the stream whatever it carries.
        streaming = !model_.enableAt || f.payload[*model_.enableAt] != 0;
        auto field = [&](size_t at) -> size_t {
          return model_.wide ? Get16(f.payload, at) : f.payload[at];
        };
        // The lower limit of 1 matters beyond the layout: the count is a divisor below, and a
        // payload may say 0.
        channels = std::clamp(static_cast<int>(field(model_.channelsAt)), 1,
                              source_.Config().maxReceivers);
        // A code the model has no rate for leaves the rate as it was.
        const size_t code = field(model_.rateAt);
        if (code < model_.rateCodes.size() && model_.rateCodes[code] > 0) {
          rateHz = model_.rateCodes[code];
          rateHz_ = rateHz;
        }
        // Packet numbers and clocks restart together, as the amount due is reckoned from begun.
        // The datagram counters run on across a restart.
        n = series = 0;
        begun = scopeBegun = clock::now();
      } else if (model_.stopCmd && f.cmd == *model_.stopCmd) {
        streaming = false;
      } else if (model_.scopeHz > 0 && f.cmd == model_.scopeCmd &&
                 f.payload.size() >= model_.scopeFrequencyAt + 8) {
        std::lock_guard l(mu_);
        // Only switching the view on restarts its series and clock; moving or zooming a view
        // already on keeps the pace.
        if (f.payload[0] != 0 && !view_.enabled) {
          series = 0;
          scopeBegun = clock::now();
        }
        // Byte 0 switches the view, byte 1 is the decimation, and the centre is in tenths of a
        // hertz.
        view_ = ScopeView{f.payload[0] != 0,
                          static_cast<double>(Get64(f.payload, model_.scopeFrequencyAt)) / 10,
                          f.payload[1]};
      }
    }
    if (streaming) {
      const double perSecond = rateHz / kStreamPairs * channels;
      const double elapsed = std::chrono::duration<double>(clock::now() - begun).count();
      // Counted from the start and not from the last tick, so a late tick is made up and rounding
      // does not add up. The 1 sends the first packet at once: at 200 packets a second, 12 ms give
      // 2.4, cut to 2, so 3 are due.
      const auto due = static_cast<uint64_t>(elapsed * perSecond) + 1;
      for (; n < due && !stop; ++n) {
        // Channels take turns and share a time base: with two channels, packet 5 is channel 1's
        // third block and starts at sample 2 * kStreamPairs, as packet 4 did for channel 0.
        const auto channel = static_cast<uint8_t>(n % static_cast<uint64_t>(channels));
        const uint64_t first = n / static_cast<uint64_t>(channels) * kStreamPairs;
        source_.Fill(channel, static_cast<double>(first) / rateHz, rateHz, pairs);
        if (!link_.send(EncodeStream(model_.product, model_.receiveCmd, count, channels, channel,
                                     EncodeIq24(pairs)))) {
          // Leaves before n rises, so the same block is tried again at the next tick.
          break;
        }
        ++count;
        ++sent_;
      }
      // The bandscope is sent only while the receive stream runs. One copy serves the whole tick,
      // so a series does not change its view half way.
      const ScopeView view = View();
      if (view.enabled) {
        const double elapsedScope =
            std::chrono::duration<double>(clock::now() - scopeBegun).count();
        const auto dueSeries = static_cast<uint64_t>(elapsedScope * model_.scopeSeriesHz) + 1;
        for (; series < dueSeries && !stop; ++series) {
          if (!sendSeries(view, series * kBandscopeSeries * kBandscopePairs, scopeCount)) break;
        }
      }
    }
    // At 2 ms or more a tick, the look at every 10th tick notices a command after some 20 ms or
    // later.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::shared_ptr<void> StreamCarrier(Fw93Radio& radio, const CarrierConfig& config) {
  return Stream(radio, config);
}

std::shared_ptr<void> StreamCarrier(Radio& radio, const CarrierConfig& config) {
  return Stream(radio, config);
}

}  // namespace tools::radiosim
