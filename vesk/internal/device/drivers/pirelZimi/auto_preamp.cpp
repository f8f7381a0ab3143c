#include "vesk/internal/device/drivers/pirelZimi/auto_preamp.hpp"

#include <cmath>
#include <limits>

namespace vesk::device::drivers::pirelZimi {
namespace {

constexpr uint16_t kOverload = 0x8000;
constexpr uint16_t kPeakMask = 0x3FFF;
constexpr float kFullScale = 65532;  // the peak field's full scale, times 4
constexpr int kManyOverloads = 8;
constexpr int kSmallestRaise = 4;  // dB: a raise of 3 dB or less is not made

}  // namespace

double PeakDb(uint16_t word) {
  // The ratio in single precision, as the device's own tools compute it.
  const float ratio = static_cast<float>((word & kPeakMask) * 4) / kFullScale;
  if (ratio == 0) return -std::numeric_limits<double>::infinity();
  return 20 * std::log10(static_cast<double>(ratio));
}

AutoPreamp::AutoPreamp(common::Clock& clock) : clock_(clock) {}

AutoPreamp::~AutoPreamp() { Stop(); }

std::shared_ptr<AutoPreamp> NewAutoPreamp(common::Clock& clock) {
  return std::make_shared<AutoPreamp>(clock);
}

void AutoPreamp::Start(const common::Context& ctx) {
  if (cancel_) return;
  auto [child, cancel] = common::WithCancel(ctx);
  cancel_ = std::move(cancel);
  arm();
  task_ = std::jthread([this, child] { loop(child); });
}

void AutoPreamp::Stop() {
  if (!cancel_) return;
  (*cancel_)();
  task_ = {};
  cancel_.reset();
  timer_.reset();
}

void AutoPreamp::SetAdcValue(uint16_t word) {
  if (word == lastWord_) return;
  lastWord_ = word;
  newWord_.Publish(word);
}

void AutoPreamp::arm() {
  timer_ = clock_.AfterFunc(kPreampTick, [this] { ticks_.TrySend({}); });
}

void AutoPreamp::loop(const common::Context& ctx) {
  while (ticks_.Recv(ctx)) {
    const std::optional<int> step = reading();
    // The next tick is armed once this one is handled: ticks never queue up behind a slow
    // hand-over, and a test's clock sees the timer again only when the reading is done.
    if (step && !deltaAtt_.Send(ctx, *step)) return;
    arm();
  }
}

std::optional<int> AutoPreamp::reading() {
  const std::optional<uint16_t> word = newWord_.TryRecv();
  if (!word) return std::nullopt;
  if (*word & kOverload) ++cntOverload_;
  maxValue_ = std::max(maxValue_, PeakDb(*word));
  std::optional<int> step;
  if (++cnt_ >= kWindowReadings) {
    if (cntOverload_ == 0) {
      ++cntAmp_;
    } else {
      cntAmp_ = 0;
      maxValue_ = kPeakReset;
    }
    if (cntOverload_ >= kManyOverloads) {
      step = -2;
    } else if (cntOverload_ > 0) {
      step = -1;
    }
    cntOverload_ = 0;
    cnt_ = 0;
  }
  if (cntAmp_ >= kQuietWindows) {
    const int raise = static_cast<int>(std::ceil(kPeakTarget - maxValue_));
    if (raise >= kSmallestRaise) step = raise;
    maxValue_ = kPeakReset;
    cntAmp_ = 0;
  }
  return step;
}

}  // namespace vesk::device::drivers::pirelZimi
