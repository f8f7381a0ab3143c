#pragma once
// The USB receiver's automatic preamp: it watches the ADC status word that comes with the
// receive samples (bit 15 overload, bits 0..13 peak magnitude) and turns it, once per 100 ms
// tick, into gain steps in whole dB for the driver: quickly down while the ADC overloads (one
// window of 21 readings with 8 or more overloads gives -2, with 1 to 7 gives -1), slowly up after
// 16 quiet windows, aiming their highest peak at -10 dB of full scale (raises of 3 dB or less
// are not made). A tick without a new word is not a reading.
// Threads: SetAdcValue runs on the FTDI read path, one task at a time, which keeps the last word
// and hands a new one to the loop's task through a feed (an unread word is replaced, so a tick
// reads the newest); the counters are the loop's own. Neither the loop nor the read path waits
// for the driver; a hand-over waits for room in DeltaAtt only until the loop's context ends or
// Stop. Start and Stop from one task at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <variant>

#include "common/chan.hpp"
#include "common/clock.hpp"
#include "common/context.hpp"
#include "vesk/internal/device/extractors/ftdi.hpp"

namespace vesk::device::drivers::pirelZimi {

inline constexpr common::Duration kPreampTick = std::chrono::milliseconds(100);
inline constexpr int kWindowReadings = 21;
inline constexpr int kQuietWindows = 16;
inline constexpr double kPeakReset = -100;  // dB of full scale
inline constexpr double kPeakTarget = -10;  // dB of full scale

// The peak of a status word in dB of full scale: 0x3FFF is 0 dB, a peak of 0 minus infinity.
double PeakDb(uint16_t word);

class AutoPreamp final : public extractors::AutoPreamp {
 public:
  explicit AutoPreamp(common::Clock& clock = common::SystemClock());
  ~AutoPreamp() override;
  AutoPreamp(const AutoPreamp&) = delete;
  AutoPreamp& operator=(const AutoPreamp&) = delete;

  // Starts the loop on a child of ctx; nothing when it runs already.
  void Start(const common::Context& ctx);
  // Ends the loop and joins it; nothing when it does not run.
  void Stop();
  // A word that differs from the last one is kept for the next tick.
  void SetAdcValue(uint16_t word) override;
  // The gain steps in dB (negative: less gain), one place.
  common::Chan<int>& DeltaAtt() { return deltaAtt_; }

 private:
  void loop(const common::Context& ctx);
  // One tick's reading; the step it gives, if any.
  std::optional<int> reading();
  void arm();

  common::Clock& clock_;
  common::Chan<int> deltaAtt_{1};
  common::Chan<std::monostate> ticks_{1};

  uint16_t lastWord_ = 0;           // the read path's own
  common::Feed<uint16_t> newWord_;  // from the read path to the loop
  // The loop's own.
  int cnt_ = 0;
  int cntAmp_ = 0;
  int cntOverload_ = 0;
  double maxValue_ = kPeakReset;

  // Armed by Start before the loop starts, then by the loop, and dropped by Stop after the loop
  // is joined: one task at a time. Its callback only posts a tick.
  std::unique_ptr<common::Timer> timer_;

  std::optional<common::CancelFunc> cancel_;  // Start and Stop only
  std::jthread task_;
};

std::shared_ptr<AutoPreamp> NewAutoPreamp(common::Clock& clock = common::SystemClock());

}  // namespace vesk::device::drivers::pirelZimi
