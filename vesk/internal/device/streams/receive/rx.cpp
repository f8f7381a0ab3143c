#include "vesk/internal/device/streams/receive/rx.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "common/defer.hpp"
#include "vesk/internal/device/commands/functions.hpp"
#include "vesk/internal/dsp/alghorithms/fft/powers.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::device::streams::receive {
namespace {

constexpr chainSpec kMainChain{
    0,
    true,
    "Rx:processAudio:%v Hz is too low for WFM, no audio",
    "Rx:processAudio:audio buffer is full, dropping %d samples",
    "Rx:processAudio:decimate WFM: %v",
    "failed to process audio frame: %v",
    "Rx:sendAudio:audio queue is full, frame %d dropped",
};

constexpr double kPowerFloor = 1e-15;

// The settings of the spectrum task's inbox.
enum : common::Inbox::Setting {
  kWidthSetting = 1,
  kFpsSetting,
  kIqSetting,
};

// The settings of the router's inbox.
enum : common::Inbox::Setting {
  kNextLineSetting = 1,
  kIqOnSetting,
};

}  // namespace

Rx::Rx(std::shared_ptr<dsp::filters::DefaultFilters> filters, std::shared_ptr<ChainGain> agc,
       std::shared_ptr<Switcher> switcher, std::shared_ptr<extractors::Extractor> extractor,
       double rateHz, common::Clock& clock)
    : chainReceiver(kMainChain, filters, std::move(agc), std::move(switcher), rateHz),
      filterControl_(std::move(filters)),
      clock_(clock),
      extractor_(std::move(extractor)),
      spectrumFrame_(4096),
      time_(clock.Now()) {
  routerCommands_.Serve();
  chain_.modem->SetModulation(0);
}

Rx::~Rx() {
  std::lock_guard lock(mu_);
  if (cancel_) (*cancel_)();
}

std::shared_ptr<Rx> NewRx(std::shared_ptr<dsp::filters::DefaultFilters> filters,
                          std::shared_ptr<ChainGain> agc, std::shared_ptr<Switcher> switcher,
                          std::shared_ptr<extractors::Extractor> extractor, double rateHz,
                          common::Clock& clock) {
  return std::make_shared<Rx>(std::move(filters), std::move(agc), std::move(switcher),
                              std::move(extractor), rateHz, clock);
}

void Rx::Start(const common::Context& ctx) {
  std::lock_guard lock(mu_);
  if (cancel_) {
    logs::Errorf("Rx already started");
    return;
  }
  const double current = chain_.rates().current;
  const size_t n = (static_cast<size_t>(commands::SampleRateToId(current)) + 1) * 4096;
  spectrumBlocks_ = dsp::buffers::BlockHistory<std::complex<float>>(n);
  spectrumFrame_.assign(n, {});
  win_ = std::make_unique<dsp::alghorithms::Window>(dsp::alghorithms::WindowType::BlackmanNuttall,
                                                    static_cast<int64_t>(n));
  fft_ = std::make_unique<dsp::alghorithms::fft::FloatFft>(static_cast<int64_t>(n));
  chain_.prepare();
  filterControl_->SetInputSampleRate(current);
  extractor_->SetSampleRate(current);
  auto [child, cancel] = common::WithCancel(ctx);
  cancel_ = std::move(cancel);
  spectrumTask_ = std::jthread([this, child, n] { processSpectrum(child, n); });
  audioTask_ = std::jthread([this, child] {
    chain_.run(child, [this] {
      const auto level = chain_.meter.Dbm();
      if (level.New) meterLevel_.Publish(level.Dbm);
    });
  });
}

void Rx::Stop() {
  std::lock_guard lock(mu_);
  if (!cancel_) {
    logs::Errorf("Rx already stopped");
    return;
  }
  (*cancel_)();
  cancel_.reset();
  spectrumTask_ = {};
  audioTask_ = {};
}

bool Rx::Running() {
  std::lock_guard lock(mu_);
  return cancel_.has_value();
}

double Rx::CurrentSampleRate() {
  std::lock_guard lock(mu_);
  return chain_.rates().current;
}

size_t Rx::ChunkSamples() {
  std::lock_guard lock(mu_);
  const auto& r = chain_.rates();
  return static_cast<size_t>(kChunk *
                             std::max<int64_t>(1, static_cast<int64_t>(r.current / r.lowest)));
}

void Rx::SetIq(const common::Context& ctx, bool on) {
  std::lock_guard lock(mu_);
  if (on == iqEnabled_) return;
  iqEnabled_ = on;
  routerCommands_.Post(kIqOnSetting, [this, on] { iqOn_ = on; });
  // The stream runs before the spectrum task feeds it; once the task no longer does, a block it
  // was handing on as the command came waits in the stopped stream's queue like any other.
  if (on) iqStream_.Start(ctx);
  spectrumCommands_.Post(kIqSetting, [this, on] { feedingIq_ = on; });
  if (!on) iqStream_.Stop();
}

void Rx::SetPreampCoeff(double db) {
  std::lock_guard lock(mu_);
  extractor_->SetPreampCoeff(db);
}

void Rx::SetSampleRate(double hz) {
  std::lock_guard lock(mu_);
  chain_.setRate(hz);
  extractor_->SetSampleRate(hz);
}

void Rx::SetSpectrumFps(uint32_t fps) {
  std::lock_guard lock(mu_);
  if (fps == 0) return;
  spectrumFps_ = fps;
  spectrumCommands_.Post(kFpsSetting, [this, fps] {
    lineFps_ = fps;
    postedLine_ = common::TimePoint::min();  // as the router has it after the post below
  });
  // The router hands on its next blocks at once, and with them the task takes the new rate.
  routerCommands_.Post(kNextLineSetting, [this] { nextLine_ = common::TimePoint::min(); });
}

void Rx::lineDueAt(common::TimePoint t) {
  // Posted only when it changed: after a line or a new rate, never for each block between.
  if (t == postedLine_) return;
  postedLine_ = t;
  routerCommands_.Post(kNextLineSetting, [this, t] { nextLine_ = t; });
}

void Rx::SetSpectrumWidth(uint32_t bins) {
  std::lock_guard lock(mu_);
  if (bins == 0) return;
  spectrumWidth_ = bins;
  spectrumCommands_.Post(kWidthSetting, [this, bins] { lineWidth_ = bins; });
}

uint32_t Rx::SpectrumWidth() {
  std::lock_guard lock(mu_);
  return spectrumWidth_;
}

uint32_t Rx::SpectrumFps() {
  std::lock_guard lock(mu_);
  return spectrumFps_;
}

void Rx::processSpectrum(const common::Context& ctx, size_t n) {
  std::vector<double> power(n);
  std::vector<double> db(n);  // the line at its width, which is at most n
  std::vector<int8_t> bytes(n);
  spectrumCommands_.Serve();
  const common::Defer leave([this] { spectrumCommands_.Leave(); });
  for (;;) {
    // A queue that still holds blocks answers even after ctx ended: a stopping task leaves them.
    auto block = spectrumInput_.Recv(ctx);
    if (!block || ctx.Done()) return;
    spectrumCommands_.Apply();
    // The compressor takes double blocks, as the Opus wrapper does.
    if (feedingIq_ &&
        !iqStream_.Input().TrySend(dsp::iqcompressor::IqBlock(block->begin(), block->end()))) {
      logs::Errorf("iq compressor is full");
    }
    spectrumBlocks_.Push(std::move(*block));
    const auto interval = std::chrono::milliseconds(1000 / lineFps_);
    if (clock_.Now() - time_ < interval) {
      lineDueAt(time_ + interval);
      continue;
    }

    // Windowed on the way out of the blocks: one pass over the line, and no copy to keep them.
    const size_t silent =
        spectrumBlocks_.ForNewest([this](std::span<const std::complex<float>> run, size_t at) {
          win_->ProcessInto(run, at, spectrumFrame_);
        });
    std::fill_n(spectrumFrame_.begin(), silent, std::complex<float>{});
    fft_->Process(spectrumFrame_, dsp::alghorithms::fft::Kind::Forward);
    // The transform's 1/N scaling is applied in the one pass that takes the bins' powers,
    // exactly as the transform would apply it, rather than in a pass of its own.
    dsp::alghorithms::fft::CentredPowers(spectrumFrame_, 1.0 / static_cast<double>(n), kPowerFloor,
                                         power);
    // Thinned to the display's width first, so that only its bins (a thirty-sixth of them at
    // the widest spectrum) are converted, smoothed and compressed.
    auto line = utils::SpectrumResizePowers(power, lineWidth_, db);
    utils::PowersToDb(line);
    smoother_.Smooth(line);
    auto compressed = utils::SpectrumCompress(line, bytes);
    // The line's time and the next one's are posted before the line can be read, so that no
    // reader of the line sees the router still waiting for it. A line that found the queue full
    // is tried again with the next block, and the router, told once, hands on every block until
    // one is taken; its next time is posted only then.
    const common::TimePoint now = clock_.Now();
    if (!retryingLine_) lineDueAt(now + interval);
    if (!spectrumOutput_.TrySend(Bytes(compressed.begin(), compressed.end()))) {
      logs::Warnf("Spectrum output buffer is full");
      lineDueAt(time_ + interval);  // again with the next block
      retryingLine_ = true;
    } else {
      time_ = now;
      if (retryingLine_) lineDueAt(now + interval);
      retryingLine_ = false;
    }

    if (const auto level = meterLevel_.TryRecv()) {
      auto text = event("smeter", SmeterData{chain_.receiver, 0, *level});
      if (!text.empty() && !chain_.jsonChannel.TrySend(Bytes(text.begin(), text.end()))) {
        logs::Errorf("json channel is full");
      }
    }
  }
}

}  // namespace vesk::device::streams::receive
