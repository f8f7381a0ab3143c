#pragma once
// The RX/TX switcher of a transceiver: moves the radio between receive and transmit in step with
// the audio. A switch to transmit fades the receive audio out, keys the radio as soon as it is
// silent, keeps delayRxToTx of silence and fades the transmit audio in; the way back fades the
// transmit audio out, keeps delayTxToRx of silence, unkeys and fades the receive audio in. The
// switcher has no task: every 48000 Hz audio block of main receiver 0 and of the transmitter
// passes through Process, which advances one state and changes the block in place, so the delays
// are counted over both paths. A switch under way always completes; a request that changed
// meanwhile is taken by the next steady state.
// The state machine's one owner is the device's RxToTxSwitcher, which its driver builds and
// keeps: the two audio paths reach it as Switcher, the user's commands only as SwitchControl,
// which the stream storage gives them without a share of the object.
// Threads: all public methods are thread-safe (one mutex). SetTxEnable and the done signals
// happen on whichever audio task carried the block, with the mutex held.

#include <complex>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <variant>

#include "common/chan.hpp"
#include "common/context.hpp"
#include "vesk/internal/device/sensors/listener.hpp"
#include "vesk/internal/device/streams/muter.hpp"

namespace vesk::device::streams {

inline constexpr double kSwitcherRateHz = 48000;
inline constexpr double kSwitcherFadeMs = 40;
inline constexpr uint32_t kDefaultSwitchDelayMs = 500;
inline constexpr uint32_t kMinSwitchDelayMs = 10;
inline constexpr uint32_t kMaxSwitchDelayMs = 1000;

// Keys (on) or unkeys (off) the radio's transmitter; done when it returns. Every driver is one.
class TxSwitcher {
 public:
  virtual ~TxSwitcher() = default;
  virtual void SetTxEnable(bool on) = 0;
};

// A signal that one switch has reached the radio: room for one, at most one ever sent.
using DoneSignal = std::shared_ptr<common::Chan<std::monostate>>;

// What the user's commands hold of the switcher: the requests, the delays and the waits of the
// session. The state machine is not reachable from here.
class SwitchControl {
 public:
  virtual ~SwitchControl() = default;
  // The signal of the last RX or TX call; none before the first.
  virtual DoneSignal DoneRx() = 0;
  virtual DoneSignal DoneTx() = 0;
  virtual void RX() = 0;
  // ms, limited to 10..1000.
  virtual void SetRxToTxDelay(uint32_t ms) = 0;
  virtual void SetTxToRxDelay(uint32_t ms) = 0;
  virtual void TX() = 0;
  // From TX until the DoneRx of the switch back: the radio may be keyed, or is about to be.
  virtual bool Transmitting() = 0;
  // Back to receive at once, for a session that ends: the audio that would carry the switch
  // back may have ended with it. A keyed radio is unkeyed now, without the fade or the delay,
  // and the DoneRx of the last RX call is signalled; nothing happens while receiving.
  virtual void Unkey() = 0;
  // ms.
  virtual uint32_t TxToRxDelay() = 0;
};

// The switcher as the two audio paths that drive it see it: receiver 0's audio task and the
// transmitter's request task each hand it their blocks.
class Switcher : public SwitchControl {
 public:
  // One block of 48000 Hz audio, changed in place.
  virtual void Process(std::span<std::complex<double>> block) = 0;
};

class RxToTxSwitcher final : public Switcher {
 public:
  // driver must outlive the switcher. sensors may be none (Run then only waits for ctx).
  RxToTxSwitcher(TxSwitcher* driver, std::shared_ptr<sensors::SensorsReader> sensors);

  // Runs the sensor listener's loop until ctx ends; the driver starts it as a task.
  void Run(const common::Context& ctx);

  DoneSignal DoneRx() override;
  DoneSignal DoneTx() override;
  void Process(std::span<std::complex<double>> block) override;
  void RX() override;
  void SetRxToTxDelay(uint32_t ms) override;
  void SetTxToRxDelay(uint32_t ms) override;
  void TX() override;
  bool Transmitting() override;
  void Unkey() override;
  uint32_t TxToRxDelay() override;

 private:
  enum class state { Rx, RxToTx, Tx, TxToRx };

  state stateRx(std::span<std::complex<double>> block);
  state stateRxToTx(std::span<std::complex<double>> block);
  state stateTx(std::span<std::complex<double>> block);
  state stateTxToRx(std::span<std::complex<double>> block);
  static void signal(const DoneSignal& done);

  TxSwitcher* const driver_;
  const std::shared_ptr<sensors::SensorsReader> sensors_;
  std::mutex mu_;  // guards: every field below; the audio tasks and the commands meet there
  Muter muterRx_;
  Muter muterTx_;
  bool rxSilence_ = false;  // keyed in the current receive-to-transmit switch
  uint64_t counterRx_ = 0;  // silent samples of the current switch
  uint64_t counterTx_ = 0;
  uint32_t delayRxToTx_ = kDefaultSwitchDelayMs;
  uint32_t delayTxToRx_ = kDefaultSwitchDelayMs;
  state current_ = state::Rx;
  bool trxRequest_ = false;
  DoneSignal doneTx_;
  DoneSignal doneRx_;
};

std::shared_ptr<RxToTxSwitcher> NewRxToTxSwitcher(TxSwitcher* driver,
                                                  std::shared_ptr<sensors::SensorsReader> sensors);

}  // namespace vesk::device::streams
