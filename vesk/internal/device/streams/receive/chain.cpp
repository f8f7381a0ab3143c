#include "vesk/internal/device/streams/receive/chain.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include "common/defer.hpp"
#include "vesk/internal/device/streams/audio.hpp"
#include "vesk/internal/device/streams/switcher.hpp"
#include "vesk/internal/dsp/alghorithms/decimator.hpp"
#include "vesk/internal/utils/math.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::device::streams::receive {

double WfmSampleRateFor(double rateHz) {
  while (rateHz > kWfmMaxRate) rateHz /= 2;
  return rateHz;
}

int64_t decimationTaps(int64_t d) { return std::max<int64_t>(32 * d + 1, 255); }

std::shared_ptr<dsp::filters::FastFIR> NewDecimator(int64_t d) {
  // Single precision: its error, about 1e-7 of full scale, is far below the radio's own noise.
  return std::make_shared<dsp::filters::FastFIR>(kChunk * d, decimationTaps(d),
                                                 dsp::alghorithms::WindowType::BlackmanNuttall, 0,
                                                 0, d, dsp::filters::Precision::Single);
}

namespace {

// The settings of the chain's own inbox.
enum : common::Inbox::Setting {
  kHeterodyneRateSetting = 1,
  kHeterodyneSetting,
  kFormatSetting,
  kBitrateSetting,
  kLevelSetting,
};

}  // namespace

audioChain::audioChain(const chainSpec& spec,
                       std::shared_ptr<dsp::filters::FilterParts> chainFilters,
                       std::shared_ptr<ChainGain> chainAgc,
                       std::shared_ptr<ModemsManager> chainModem,
                       std::shared_ptr<Switcher> switcher, double rateHz)
    : agc(std::move(chainAgc)),
      modem(std::move(chainModem)),
      filters(std::move(chainFilters)),
      spec_(spec),
      switcher_(std::move(switcher)),
      rates_{rateHz, rateHz, WfmSampleRateFor(rateHz)},
      resampled_(resampler_.MaxOutput(kChunk)) {}

void audioChain::setRate(double rateHz) {
  rates_.current = rateHz;
  rates_.wfm = WfmSampleRateFor(rateHz);
  modem->SetWfmSampleRate(rates_.wfm);
  filters->SetChannelRate(static_cast<dsp::filters::Part>(spec_.channel), rateHz);
  tuneRateHz_ = rateHz;
  retune();
}

void audioChain::retune() {
  // The oscillator limits its frequency to the rate it has: a shift given while it ran at a
  // lower rate (before the first start, or before a rate change) is asked for again.
  const double f = utils::Clamp(-shiftHz_, -tuneRateHz_ / 2, tuneRateHz_ / 2);
  if (!utils::FuzzyCompare(f, freqHz_)) freqHz_ = f;
  commands_.Post(kHeterodyneSetting, [this, f = freqHz_] { heterodyne_.SetFrequency(-f); });
}

void audioChain::prepare() {
  const int64_t d = std::llround(rates_.current / rates_.lowest);
  decimate_ = NewDecimator(d);
  const double half = 0.5 * rates_.lowest / rates_.current;
  decimate_->SetBandwidth(-half, half);
  // Through the inbox, like every change to the oscillator, so that none meets a setter's.
  commands_.Post(kHeterodyneRateSetting,
                 [this, rate = rates_.current] { heterodyne_.SetSampleRate(rate); });
  tuneRateHz_ = rates_.current;
  retune();
  modem->SetMinSampleRate(rates_.lowest);
  resampler_.Design(rates_.lowest, kAudioRate);
  agc->SetSampleRate(rates_.lowest);
}

void audioChain::setHeterodyne(double hz) {
  if (!std::isfinite(hz)) {
    logs::Errorf("Heterodyne:SetFrequency:frequency %v is not finite, keeping %v", hz, -freqHz_);
    return;
  }
  shiftHz_ = hz;
  retune();
}

void audioChain::setAudioFormat(const dsp::audioformat::Format& format) {
  format_ = format;
  commands_.Post(kFormatSetting, [this, format] { encoder_.SetFormat(format); });
}

dsp::audioformat::Format audioChain::audioFormat() { return format_; }

void audioChain::setAudioBitRate(int bitsPerSecond) {
  bitrate_ = bitsPerSecond;
  commands_.Post(kBitrateSetting, [this, bitsPerSecond] { encoder_.SetBitrate(bitsPerSecond); });
}

int audioChain::audioBitRate() { return bitrate_; }

void audioChain::reportLevel() {
  commands_.Post(kLevelSetting, [this] { meter.Refresh(); });
}

void audioChain::run(const common::Context& ctx, const std::function<void()>& afterMeter) {
  // While the task runs, its own settings, the gain, its channel's filters and the modem's
  // demodulator take their commands between its chunks.
  common::Inbox& gainCommands = agc->Commands();
  const auto part = static_cast<dsp::filters::Part>(spec_.channel);
  common::Inbox& filterCommands = filters->Commands(part);
  dsp::filters::ChannelFilters& channelFilters = filters->Channel(part);
  common::Inbox& modemCommands = modem->DemodulatorCommands();
  commands_.Serve();
  gainCommands.Serve();
  filterCommands.Serve();
  modemCommands.Serve();
  const common::Defer leave([&] {
    modemCommands.Leave();
    filterCommands.Leave();
    gainCommands.Leave();
    commands_.Leave();
  });
  // A run reports the level with its first chunk, moved or not: the user who started it sees
  // the meter at once, however steady the signal.
  meter.Refresh();
  const sampleRates r = rates_;
  const bool decimating = r.current > r.lowest;
  bool refused = false;
  for (;;) {
    // A queue that still holds blocks answers even after ctx ended: a stopping task leaves them.
    auto block = audioInput.Recv(ctx);
    if (!block || ctx.Done()) return;
    bool dropped = false;
    bool going = true;
    // The chunks are cut from what the ring holds and then straight from the block, so each
    // sample is copied once on its way into a chunk; a block that is exactly one chunk with
    // nothing held (the router's batches at the high rates) becomes the chunk. Only the
    // remainder waits in the ring.
    std::span<const std::complex<float>> rest(*block);
    while (going) {
      // Every change waiting for the chain, in one step between two chunks; the chunk's path is
      // then the demodulator's it left, never a mode whose demodulator has not come yet.
      commands_.Apply();
      gainCommands.Apply();
      filterCommands.Apply();
      modemCommands.Apply();
      const bool wide = modem->Demodulator().WideFm() != nullptr;
      const auto h = static_cast<int64_t>(r.current / (wide ? r.wfm : r.lowest));
      if (wide && (h < 1 || r.wfm < kWfmMinRate)) {
        if (!refused) logs::Warnf(spec_.tooLowForWfm, r.current);
        refused = true;
        dropped = true;
        rest = {};
        break;
      }
      const auto length = static_cast<size_t>(kChunk * h);
      if (audioBuffer_.SizeForRead() + rest.size() < length) break;
      const size_t held = std::min<size_t>(audioBuffer_.SizeForRead(), length);
      if (held == 0 && rest.size() == length && block->size() == length) {
        chunk_.swap(*block);
        rest = {};
      } else {
        chunk_.resize(length);
        if (!audioBuffer_.Read(std::span(chunk_).first(held))) break;
        std::copy_n(rest.begin(), length - held, chunk_.begin() + static_cast<ptrdiff_t>(held));
        rest = rest.subspan(length - held);
      }
      going = wide ? wideFm(channelFilters, h, afterMeter)
                   : narrowBand(channelFilters, h, decimating, afterMeter);
    }
    if (!audioBuffer_.Write(rest)) logs::Errorf(spec_.bufferFull, rest.size());
    if (!dropped) refused = false;
  }
}

bool audioChain::wideFm(dsp::filters::ChannelFilters& channelFilters, int64_t h,
                        const std::function<void()>& afterMeter) {
  work_.assign(chunk_.begin(), chunk_.end());
  heterodyne_.Process(work_);
  channelFilters.Wfm().Process(work_);
  auto n = dsp::alghorithms::Decimate(work_, h);
  if (!n) {
    logs::Errorf(spec_.decimateWfm, n.error());
    return true;
  }
  work_.resize(*n);
  meter.Process(work_);
  afterMeter();
  modem->Demodulate(&work_);
  broadcast_.poll(*modem->Demodulator().WideFm(), receiver, spec_.channel, jsonChannel);
  sendAudio(work_);
  return true;
}

bool audioChain::narrowBand(dsp::filters::ChannelFilters& channelFilters, int64_t h,
                            bool decimating, const std::function<void()>& afterMeter) {
  if (decimating) {
    // Only the kept outputs are computed: a chunk is 200 h samples, so h divides it. The
    // heterodyne writes straight into the low-pass's transform.
    work_.resize(chunk_.size() / static_cast<size_t>(h));
    work_.resize(decimate_->ProcessDecimated(chunk_, heterodyne_, work_));
  } else {
    work_.assign(chunk_.begin(), chunk_.end());
    heterodyne_.Process(work_);
  }
  channelFilters.Gate().Input(work_);
  channelFilters.Band().Process(work_);
  meter.Process(work_);
  afterMeter();
  // The meter reads the band as it is; the gain control after the demodulator would raise what
  // the band filter leaks of a carrier outside it into a whistle.
  channelFilters.Gate().Process(work_);
  modem->Demodulate(&work_);
  agc->Block().Process(work_);
  if (resampled_.size() < resampler_.MaxOutput(work_.size())) {
    resampled_.resize(resampler_.MaxOutput(work_.size()));
  }
  auto n = resampler_.Process(work_, resampled_);
  if (!n) {
    logs::Errorf(spec_.resample, n.error());
    return !spec_.stopOnResampleError;
  }
  std::span<std::complex<double>> out(resampled_.data(), *n);
  if (switcher_) switcher_->Process(out);
  sendAudio(out);
  return true;
}

void audioChain::sendAudio(std::span<const std::complex<double>> block) {
  for (auto& record : encoder_.Encode(block, audioChannels(modem->Demodulator()))) {
    const uint32_t counter = record.Counter;
    if (!audioOutput.TrySend(std::move(record))) logs::Errorf(spec_.queueFull, counter);
  }
}

}  // namespace vesk::device::streams::receive
