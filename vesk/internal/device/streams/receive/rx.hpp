#pragma once
// The main receiver of one receiver channel. From the IQ blocks its channel's router hands it,
// it makes the user's encoded audio (the shared audio chain), a spectrum line of signed dB bytes
// at a paced frame rate with an S-meter event after it, the wide-FM stereo and RDS events and,
// when switched on, the compressed IQ stream. N, the spectrum size, is (rate code + 1) x 4096.
// Start builds what depends on the current rate and starts a spectrum task and an audio task;
// Stop ends and joins both, so the next Start never rebuilds what a task still uses.
// Thread-safety: all public methods thread-safe. The setters, Start and Stop are serialised by
// the receiver's one lock (chainReceiver's), held while the tasks are joined; no task takes it.
// FilterControl, the command side of the channel's bank, is the user command task's, as the
// bank's setters are (dsp/filters/filters.hpp); Start posts the input rate through it too.
// The spectrum task owns its line's width and rate and the IQ hand-off, which reach it through
// its own inbox; the audio task hands it the meter's level through a feed. The router owns when
// the next line is due and whether the IQ stream runs, which the spectrum task and the setters
// post into the router's inbox; the router applies it before each buffer.

#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/chan.hpp"
#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/inbox.hpp"
#include "vesk/internal/device/extractors/extractor.hpp"
#include "vesk/internal/device/streams/manager.hpp"
#include "vesk/internal/device/streams/receive/chain.hpp"
#include "vesk/internal/device/streams/receive/iq_stream.hpp"
#include "vesk/internal/dsp/alghorithms/fft/fft.hpp"
#include "vesk/internal/dsp/alghorithms/window.hpp"
#include "vesk/internal/dsp/buffers/block_history.hpp"
#include "vesk/internal/utils/bin_lines.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::device::streams::receive {

inline constexpr uint32_t kDefaultSpectrumWidth = 1024;  // bins
inline constexpr uint32_t kDefaultSpectrumFps = 70;      // lines per second

class Rx final : public chainReceiver<Receiver> {
 public:
  // Stopped, at rate as current and lowest rate, in mode 0 (AM). filters: the channel's bank, whose
  // parts the chains and the router run and whose control the channel's commands reach through
  // FilterControl. switcher is receiver 0's, null on the others. clock paces the spectrum lines.
  Rx(std::shared_ptr<dsp::filters::DefaultFilters> filters, std::shared_ptr<ChainGain> agc,
     std::shared_ptr<Switcher> switcher, std::shared_ptr<extractors::Extractor> extractor,
     double rateHz, common::Clock& clock = common::SystemClock());
  ~Rx() override;
  Rx(const Rx&) = delete;
  Rx& operator=(const Rx&) = delete;

  // A second Start logs "Rx already started" at ERROR; a rate in no table stops the process.
  void Start(const common::Context& ctx) override;
  // Ends and joins both tasks; when stopped, logs "Rx already stopped" at ERROR.
  void Stop() override;

  double CurrentSampleRate() override;
  ByteQueue& IqChannel() override { return iqStream_.Output(); }
  // Starts or stops the IQ compressor; an unchanged value does nothing.
  void SetIq(const common::Context& ctx, bool on) override;
  // The channel's extractor's scale.
  void SetPreampCoeff(double db) override;
  // Records the rate; the rate-dependent parts are rebuilt by the next Start (the caller stops
  // the receiver first).
  void SetSampleRate(double hz) override;
  // 0 is ignored.
  void SetSpectrumFps(uint32_t fps) override;
  void SetSpectrumWidth(uint32_t bins) override;
  ByteQueue& SpectrumChannel() override { return spectrumOutput_; }

  // The command side of the channel's bank, for the channel's control.
  dsp::filters::FilterControl& FilterControl() { return *filterControl_; }

  // The router's side: the task that routes the blocks, or any one task that handles buffers.
  IqQueue& SpectrumInput() { return spectrumInput_; }
  // The bank's parts, whose Input part the router runs.
  dsp::filters::FilterParts& Filters() { return *chain_.filters; }
  // What the router applies before each buffer (served for good: a value posted waits for the
  // next buffer, the first to need it, and never lands while a buffer is handled).
  common::Inbox& RouterCommands() { return routerCommands_; }
  // The receive gain, whose factor the router owns while it serves the gain's RouterCommands.
  ChainGain& Gain() { return *chain_.agc; }
  // Whether the spectrum task's next line is due by the clock, so that it wants the samples
  // gathered since the last hand-off now; until then the router may keep gathering and wake the
  // task once for all of them.
  bool SpectrumLineDue() const { return clock_.Now() >= nextLine_; }
  // Whether the IQ stream runs, which takes every block as it comes.
  bool IqStreaming() const { return iqOn_; }
  // The samples at the current rate that make one chunk of the audio task.
  size_t ChunkSamples();

  // For tests.
  bool Running();
  // As last set.
  uint32_t SpectrumWidth();
  uint32_t SpectrumFps();

 private:
  void processSpectrum(const common::Context& ctx, size_t n);
  // The spectrum task's: tells the router when the next line is due, when that changed.
  void lineDueAt(common::TimePoint t);

  const std::shared_ptr<dsp::filters::FilterControl> filterControl_;
  common::Clock& clock_;
  std::shared_ptr<extractors::Extractor> extractor_;
  IqQueue spectrumInput_{kQueueSize};
  ByteQueue spectrumOutput_{kQueueSize};

  // Rebuilt by Start for the current rate, used by the spectrum task only.
  // In single precision, whose rounding is about 1e-7 of the strongest bin's level at that bin
  // (-155 dB at full scale, the lowest level a line shows) and far less elsewhere: the
  // transform takes half the time.
  dsp::alghorithms::fft::FloatBuffer spectrumFrame_;
  // The router's blocks of the newest N samples, windowed straight from there into the line.
  dsp::buffers::BlockHistory<std::complex<float>> spectrumBlocks_{4096};
  std::unique_ptr<dsp::alghorithms::Window> win_;
  std::unique_ptr<dsp::alghorithms::fft::FloatFft> fft_;
  utils::SpectrumSmoother smoother_;  // survives restarts at the same width
  common::TimePoint time_;            // when the last line was accepted
  // The router's, set through its inbox: when the spectrum task makes its next line, as it read
  // the clock and the frame rate after its last block, or the earliest time point when that is
  // to be checked again (a new frame rate); and iqEnabled_ as the router reads it per buffer, to
  // size its hand-offs.
  common::Inbox routerCommands_;
  common::TimePoint nextLine_ = common::TimePoint::min();
  bool iqOn_ = false;
  // The spectrum task's: its line's width and rate and whether it feeds the IQ stream, set
  // through its inbox between two blocks; the time it last posted to the router, and whether a
  // line waits for room in the output queue (the router then hands on every block).
  common::Inbox spectrumCommands_;
  uint32_t lineWidth_ = kDefaultSpectrumWidth;
  uint32_t lineFps_ = kDefaultSpectrumFps;
  bool feedingIq_ = false;
  common::TimePoint postedLine_ = common::TimePoint::min();
  bool retryingLine_ = false;
  // The audio task's meter level after a chunk that moved it; the spectrum task takes the
  // newest after each line.
  common::Feed<double> meterLevel_;

  // The setters' record, under the receiver's lock.
  uint32_t spectrumWidth_ = kDefaultSpectrumWidth;
  uint32_t spectrumFps_ = kDefaultSpectrumFps;
  bool iqEnabled_ = false;
  IqStream iqStream_;

  std::optional<common::CancelFunc> cancel_;
  std::jthread spectrumTask_;
  std::jthread audioTask_;
};

std::shared_ptr<Rx> NewRx(std::shared_ptr<dsp::filters::DefaultFilters> filters,
                          std::shared_ptr<ChainGain> agc, std::shared_ptr<Switcher> switcher,
                          std::shared_ptr<extractors::Extractor> extractor, double rateHz,
                          common::Clock& clock = common::SystemClock());

}  // namespace vesk::device::streams::receive
