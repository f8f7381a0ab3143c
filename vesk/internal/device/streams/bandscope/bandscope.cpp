/*
 * Turns stream packets into spectrum lines and keeps the view they show within bounds. The
 * listener fills input_, process takes packets from it, and handle feeds them to series_ until a
 * whole frame is ready for spectrum, which puts lines into output_. Settings such as the gain
 * exist twice: the copy under mu_ answers callers, and the task's copy changes through closures
 * posted to commands_. Start subscribes before it launches the task.
 */
#include "vesk/internal/device/streams/bandscope/bandscope.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "common/defer.hpp"
#include "vesk/internal/device/streams/acknowledger.hpp"
#include "vesk/internal/utils/bin_lines.hpp"
#include "vesk/internal/utils/math.hpp"
#include "vesk/pkg/logs/logger.hpp"
#include "vesk/pkg/udpCommands/cmd.hpp"

namespace vesk::device::streams::bandscope {
namespace {

// Added to each averaged power so that silence gives a finite -150 dB rather than the logarithm of
// zero.
constexpr double kPowerFloor = 1e-15;

// The settings of the task's inbox.
enum : common::Inbox::Setting {
  kViewSetting = 1,
  kFreshSetting,
  kWidthSetting,
  kFpsSetting,
  kGainSetting,
};

class listenerView final : public BandscopeListener {
 public:
  explicit listenerView(std::shared_ptr<communication::Listener> l) : l_(std::move(l)) {}
  void ReceiveWithCondition(communication::AnswerCondition condition, udpCommands::CommandPtr key,
                            communication::QueuePtr queue) override {
    l_->ReceiveWithCondition(std::move(condition), std::move(key), std::move(queue));
  }
  void StopReceiving(udpCommands::CommandPtr key, const communication::QueuePtr& queue) override {
    l_->StopReceiving(std::move(key), queue);
  }

 private:
  std::shared_ptr<communication::Listener> l_;
};

}  // namespace

std::shared_ptr<BandscopeListener> BandscopeListenerOf(
    std::shared_ptr<communication::Listener> listener) {
  return std::make_shared<listenerView>(std::move(listener));
}

std::vector<double> cicCompensation() {
  std::vector<double> t(kBandscopeFrame);
  for (size_t i = 0; i < t.size(); ++i) {
    t[i] = 40 * (1 - std::cos(2.0 * static_cast<double>(i) / kBandscopeFrame - 1));
  }
  return t;
}

Bandscope::Bandscope(std::shared_ptr<BandscopeListener> listener, udpCommands::StreamHeader header,
                     BandscopeAbilities scope, common::Clock& clock)
    : listener_(std::move(listener)),
      cmd_(std::make_shared<udpCommands::Cmd<udpCommands::StreamHeader, udpCommands::EmptyField>>(
          header, udpCommands::EmptyField{})),
      input_(std::make_shared<communication::Queue>(kBandscopeInput)),
      scope_(scope),
      clock_(clock),
      win_(dsp::alghorithms::WindowType::BlackmanNuttall, kBandscopeFrame),
      fft_(kBandscopeFrame),
      work_(kBandscopeFrame),
      mean_(kBandscopeFrame),
      cic_(scope.CICCompensation ? cicCompensation() : std::vector<double>{}),
      db_(kBandscopeFrame / 2),
      bytes_(kBandscopeFrame / 2) {
  recent_.reserve(kBandscopeHistory);
  std::lock_guard lock(mu_);
  swapIQ_ = series_.SwapIQ();
  gain_ = series_.Gain();
  view_ = clamp({false, scope_.Bandwidth / 2, 0});
  postView();
}

Bandscope::~Bandscope() { Stop(); }

std::shared_ptr<Bandscope> NewBandscope(std::shared_ptr<BandscopeListener> listener,
                                        udpCommands::StreamHeader header, BandscopeAbilities scope,
                                        common::Clock& clock) {
  return std::make_shared<Bandscope>(std::move(listener), header, scope, clock);
}

// The absolute value folds negative frequencies onto positive ones. With a bandwidth of 80 MHz,
// 100 MHz lies in zone 1.
double Bandscope::zone(double hz) const {
  if (!(scope_.Bandwidth > 0)) return 0;
  return std::floor(std::fabs(hz) / scope_.Bandwidth);
}

// Keeps the whole view, not just its centre, inside the receiver's zone. With 80 MHz of bandwidth,
// the receiver in zone 1 and Decimate 2, half is 10 MHz and the centre may lie from 90 to 150 MHz.
// Decimate 0 leaves only the middle of the zone.
BandscopeView Bandscope::clamp(BandscopeView view) const {
  view.Decimate = std::min(view.Decimate, kMaxBandscopeDecimate);
  const double b = scope_.Bandwidth;
  const double low = zone(rx0_) * b;
  const double half = b / static_cast<double>(1u << view.Decimate) / 2;
  view.Frequency = std::max(low + half, std::min(low + b - half, view.Frequency));
  return view;
}

void Bandscope::postView() {
  if (scope_.SwapIQ) swapIQ_ = std::fmod(zone(view_.Frequency), 2) == 1;
  // The closure carries values, so the task never reads view_, which belongs to mu_. Setting
  // fresh_ keeps spectra of the old view out of the new average.
  commands_.Post(kViewSetting, [this, swap = swapIQ_, decimate = view_.Decimate] {
    series_.SetSwapIQ(swap);
    decimate_ = decimate;
    fresh_ = true;
  });
}

BandscopeView Bandscope::SetView(const BandscopeView& view) {
  std::lock_guard lock(mu_);
  // clamp would turn a NaN into the highest allowed centre instead of refusing it.
  if (!std::isfinite(view.Frequency)) {
    logs::Errorf("Bandscope:SetView:frequency %v is not finite, keeping %v", view.Frequency,
                 view_.Frequency);
    return view_;
  }
  view_ = clamp(view);
  postView();
  return view_;
}

std::pair<BandscopeView, bool> Bandscope::FollowReceiver(double hz) {
  std::lock_guard lock(mu_);
  if (!std::isfinite(hz)) {
    logs::Errorf("Bandscope:FollowReceiver:frequency %v is not finite, keeping %v", hz, rx0_);
    return {view_, false};
  }
  // Read before rx0_ is overwritten, while clamp below relies on the new value. With 80 MHz of
  // bandwidth, a move from 70 to 90 MHz recentres the view at 120 MHz, undecimated.
  const double old = zone(rx0_);
  rx0_ = hz;
  if (zone(hz) == old) return {view_, false};
  view_ = clamp({view_.Enabled, hz, 0});
  postView();
  return {view_, true};
}

std::pair<double, double> Bandscope::Limits() {
  std::lock_guard lock(mu_);
  const double low = zone(rx0_) * scope_.Bandwidth;
  return {low, low + scope_.Bandwidth};
}

BandscopeView Bandscope::View() {
  std::lock_guard lock(mu_);
  return view_;
}

void Bandscope::SetFps(uint32_t fps) {
  std::lock_guard lock(mu_);
  // spectrum divides by the rate, so zero must not reach the task.
  if (fps == 0) return;
  commands_.Post(kFpsSetting, [this, fps] { lineFps_ = fps; });
}

void Bandscope::SetWidth(uint32_t bins) {
  std::lock_guard lock(mu_);
  if (bins == 0) return;
  commands_.Post(kWidthSetting, [this, bins] { lineWidth_ = bins; });
}

void Bandscope::SetPreampCoeff(double db) {
  std::lock_guard lock(mu_);
  if (!std::isfinite(db)) {
    logs::Errorf("Bandscope:SetPreampCoeff:gain %v dB is not finite, keeping %v", db, gain_);
    return;
  }
  gain_ = utils::FromDB(db);
  commands_.Post(kGainSetting, [this, gain = gain_] { series_.SetGain(gain); });
}

bool Bandscope::SwapIQ() {
  std::lock_guard lock(mu_);
  return swapIQ_;
}

double Bandscope::Gain() {
  std::lock_guard lock(mu_);
  return gain_;
}

void Bandscope::Start(const common::Context& ctx) {
  std::lock_guard lock(mu_);
  if (cancel_) return;
  // Spectra from before an earlier Stop must not enter the first average.
  commands_.Post(kFreshSetting, [this] { fresh_ = true; });
  auto [child, cancel] = common::WithCancel(ctx);
  cancel_ = std::move(cancel);
  listener_->ReceiveWithCondition(neverAck, cmd_, input_);
  task_ = std::jthread([this, child] { process(child); });
}

void Bandscope::Stop() {
  std::lock_guard lock(mu_);
  if (!cancel_) return;
  // The order matters: assigning an empty jthread joins the old task, and process may wait in Recv
  // for ever unless its context is cancelled first.
  listener_->StopReceiving(cmd_, input_);
  (*cancel_)();
  cancel_.reset();
  task_ = {};
}

void Bandscope::process(const common::Context& ctx) {
  commands_.Serve();
  const common::Defer leave([this] { commands_.Leave(); });
  for (;;) {
    auto packet = input_->Recv(ctx);
    if (!packet || ctx.Done()) return;
    handle(*packet);
  }
}

void Bandscope::handle(std::span<const uint8_t> packet) {
  commands_.Apply();
  auto frame = series_.push(packet);
  if (!frame) return;
  // length also counts samples that did not fit the buffer, so overlong series are refused as well
  // as short ones; 16 packets of 256 samples fit exactly.
  if (frame->length != kBandscopeFrame) {
    logs::Warnf("Bandscope:process:frame of %d samples, want %d", frame->length, kBandscopeFrame);
    return;
  }
  spectrum(frame->samples);
}

void Bandscope::spectrum(std::span<const std::complex<double>> frame) {
  constexpr size_t n = kBandscopeFrame;
  std::copy(frame.begin(), frame.end(), work_.begin());
  win_.Process(work_);
  fft_.Process(work_, dsp::alghorithms::fft::Kind::ForwardScaled);
  power_.resize(n);
  // Moves frequency zero to the middle: bin 0 lands at 2048 and bin 4095 at 2047.
  for (size_t k = 0; k < n; ++k) power_[(n / 2 + k) % n] = std::norm(work_[k]);

  if (fresh_) {
    recent_.clear();
    next_ = 0;
    fresh_ = false;
  }
  if (recent_.size() < kBandscopeHistory) {
    recent_.push_back(power_);
  } else {
    // next_ marks the oldest spectrum; swapping hands its storage to power_ for the next frame
    // without an allocation.
    std::swap(recent_[next_], power_);
    next_ = (next_ + 1) % kBandscopeHistory;
  }
  const auto now = clock_.Now();
  // Frames that come too early for a line have still entered the history above. At 30 fps the gap
  // is 33333333 ns.
  if (sentAt_ && now - *sentAt_ < std::chrono::nanoseconds(1000000000 / lineFps_)) return;

  std::fill(mean_.begin(), mean_.end(), 0.0);
  for (const auto& p : recent_) {
    for (size_t i = 0; i < n; ++i) mean_[i] += p[i];
  }
  const double count = static_cast<double>(recent_.size());
  // Takes entries 1024 to 3071 and divides by the actual count, which is below 25 until the
  // history fills.
  for (size_t i = 0; i < n / 2; ++i) db_[i] = mean_[n / 4 + i] / count + kPowerFloor;
  utils::PowersToDb(std::span(db_).first(n / 2));
  if (!cic_.empty() && decimate_ > 0) {
    for (size_t i = 0; i < n / 2; ++i) db_[i] += cic_[n / 4 + i];
  }
  auto compressed = utils::SpectrumCompress(db_, bytes_);
  auto line = utils::SpectrumResize(compressed, lineWidth_);
  if (!output_.TrySend(Bytes(line.begin(), line.end()))) {
    logs::Warnf("Bandscope:spectrum:output is full");
    return;
  }
  // Set only after a successful send, so a full output is tried again with the next frame.
  sentAt_ = now;
}

}  // namespace vesk::device::streams::bandscope
