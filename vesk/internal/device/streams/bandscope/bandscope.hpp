#pragma once
// The bandscope stream of the network radios: the radio's wideband receiver streams 16-bit IQ of
// a whole Nyquist zone, or of a decimated part of one, on a stream command of its own. Sixteen
// consecutive packets make a 4096-sample frame; the frame is windowed and transformed, the power
// of the last 25 frames averaged, the CIC droop of decimated views corrected where the radio
// needs it, and the middle 2048 bins sent as signed dB bytes resized to the user's width, at most
// fps lines per second. The bandscope also keeps the view inside receiver 0's Nyquist zone.
// Threads: all public methods are thread-safe: the setters, Start and Stop share one lock, which
// the processing task never takes, so Stop may hold it while it joins the task. Start runs that
// task, which owns the series, the averaging and the line's width, rate and view; the setters
// post their finished values into its inbox, which it applies before each packet. The
// listener's task only offers packets to the input queue.

#include <complex>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/inbox.hpp"
#include "vesk/internal/device/communication/listener.hpp"
#include "vesk/internal/device/streams/bandscope/bandscope_series.hpp"
#include "vesk/internal/device/streams/manager.hpp"
#include "vesk/internal/dsp/alghorithms/fft/fft.hpp"
#include "vesk/internal/dsp/alghorithms/window.hpp"
#include "vesk/pkg/logs/logger.hpp"
#include "vesk/pkg/udpCommands/stream_header.hpp"

namespace vesk::device::streams::bandscope {

inline constexpr size_t kBandscopeInput = 1024;
inline constexpr size_t kBandscopeOutput = 64;
inline constexpr size_t kBandscopeHistory = 25;
inline constexpr uint32_t kDefaultBandscopeWidth = 1024;
inline constexpr uint32_t kDefaultBandscopeFps = 30;
inline constexpr uint8_t kMaxBandscopeDecimate = 7;

// The radio's bandscope abilities.
struct BandscopeAbilities {
  double Bandwidth = 0;  // Hz, the width of one Nyquist zone
  bool SwapIQ = false;   // I and Q come exchanged in odd zones
  bool CICCompensation = false;
};

// The narrow view of a stream listener that the bandscope needs.
class BandscopeListener {
 public:
  virtual ~BandscopeListener() = default;
  virtual void ReceiveWithCondition(communication::AnswerCondition condition,
                                    udpCommands::CommandPtr key, communication::QueuePtr queue) = 0;
  virtual void StopReceiving(udpCommands::CommandPtr key, const communication::QueuePtr& queue) = 0;
};

// The BandscopeListener of a stream listener.
std::shared_ptr<BandscopeListener> BandscopeListenerOf(
    std::shared_ptr<communication::Listener> listener);

// Entry i of 4096: 40 x (1 - cos(2i / 4096 - 1)) dB.
std::vector<double> cicCompensation();

class Bandscope final : public BandscopeStreams {
 public:
  // Stopped, the view at the centre of zone 0, full width, not enabled.
  Bandscope(std::shared_ptr<BandscopeListener> listener, udpCommands::StreamHeader header,
            BandscopeAbilities scope, common::Clock& clock = common::SystemClock());
  ~Bandscope() override;
  Bandscope(const Bandscope&) = delete;
  Bandscope& operator=(const Bandscope&) = delete;

  // A frequency that is not finite is refused (ERROR line), the view kept.
  std::pair<BandscopeView, bool> FollowReceiver(double hz) override;
  std::pair<double, double> Limits() override;
  // 0 is ignored.
  void SetFps(uint32_t fps) override;
  // A factor that is not finite is refused (ERROR line).
  void SetPreampCoeff(double db) override;
  // A frequency that is not finite is refused (ERROR line), the view kept.
  BandscopeView SetView(const BandscopeView& view) override;
  // 0 is ignored.
  void SetWidth(uint32_t bins) override;
  ByteQueue& SpectrumChannel() override { return output_; }
  // Subscribes (never acknowledged) and starts the task; nothing when running.
  void Start(const common::Context& ctx) override;
  // Unsubscribes, ends and joins the task; nothing when stopped.
  void Stop() override;
  BandscopeView View() override;

  // For tests.
  bool SwapIQ();
  double Gain();
  const communication::QueuePtr& Input() const { return input_; }
  // One packet as the task handles it (tests and fuzzing).
  void handle(std::span<const uint8_t> packet);

 private:
  void process(const common::Context& ctx);
  void spectrum(std::span<const std::complex<double>> frame);
  // Hands the task what a new view changes.
  void postView();  // needs mu_
  // The zone of f; 0 without a bandwidth.
  double zone(double hz) const;
  BandscopeView clamp(BandscopeView view) const;  // needs mu_

  const std::shared_ptr<BandscopeListener> listener_;
  const udpCommands::CommandPtr cmd_;
  const communication::QueuePtr input_;
  ByteQueue output_{kBandscopeOutput};
  const BandscopeAbilities scope_;
  common::Clock& clock_;

  // Used by the task only (handle for tests and fuzzing, never both at once), and set through
  // its inbox.
  common::Inbox commands_;
  bandscopeSeries series_;
  uint32_t lineWidth_ = kDefaultBandscopeWidth;
  uint32_t lineFps_ = kDefaultBandscopeFps;
  uint8_t decimate_ = 0;
  bool fresh_ = true;  // the history is to be cleared before the next frame
  const dsp::alghorithms::Window win_;
  const dsp::alghorithms::fft::Fft fft_;
  dsp::alghorithms::fft::Buffer work_;
  std::vector<double> power_;
  std::vector<double> mean_;
  std::vector<std::vector<double>> recent_;
  size_t next_ = 0;
  const std::vector<double> cic_;  // empty without CIC correction
  std::vector<double> db_;
  std::vector<int8_t> bytes_;
  std::optional<common::TimePoint> sentAt_;  // none before the first line

  std::mutex mu_;  // guards: every field below; the setters' tasks and Start and Stop meet there
  BandscopeView view_;
  double rx0_ = 0;
  bool swapIQ_ = false;  // as last handed to the series
  double gain_ = 1;      // factor, as last handed to the series
  std::optional<common::CancelFunc> cancel_;
  std::jthread task_;
};

std::shared_ptr<Bandscope> NewBandscope(std::shared_ptr<BandscopeListener> listener,
                                        udpCommands::StreamHeader header, BandscopeAbilities scope,
                                        common::Clock& clock = common::SystemClock());

}  // namespace vesk::device::streams::bandscope
