#include "vesk/internal/device/streams/receive/chain.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include "common/defer.hpp"
#include "vesk/internal/device/streams/audio.hpp"
#include "vesk/internal/device/streams/switcher.hpp"
#include "vesk/internal/dsp/alghorithms/decimator.hpp"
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

// The name of a limited site's count line: its text up to its first value or comma
// ("Rx:sendAudio:audio queue is full").
std::string siteName(std::string_view format) {
  std::string_view name = format.substr(0, format.find_first_of("%,"));
  while (!name.empty() && (name.back() == ' ' || name.back() == ':')) name.remove_suffix(1);
  return std::string(name);
}

}  // namespace

audioChain::audioChain(const chainSpec& spec, std::shared_ptr<dsp::filters::Filters> chainFilters,
                       std::shared_ptr<ChainGain> chainAgc,
                       std::shared_ptr<dsp::modem::Modem> chainModem,
                       std::shared_ptr<Switcher> switcher, double rateHz, common::Clock& clock)
    : encoder(std::make_unique<audioEncoder>()),
      agc(std::move(chainAgc)),
      modem(std::move(chainModem)),
      filters(std::move(chainFilters)),
      spec_(spec),
      switcher_(std::move(switcher)),
      rates_{rateHz, rateHz, WfmSampleRateFor(rateHz)},
      bufferFullLog_(siteName(spec.bufferFull), clock),
      decimateLog_(siteName(spec.decimateWfm), clock),
      resampleLog_(siteName(spec.resample), clock),
      queueFullLog_(siteName(spec.queueFull), clock) {}

void audioChain::setRate(double rateHz) {
  rates_.current = rateHz;
  rates_.wfm = WfmSampleRateFor(rateHz);
  modem->SetWfmSampleRate(rates_.wfm);
  std::lock_guard lock(tuneMu_);
  retune(tuned_, rateHz);
  publishTuning();
}

void audioChain::retune(dsp::Heterodyne& h, double rateHz) {
  // The oscillator limits its frequency to the rate it has: a shift given while it ran at a
  // lower rate (before the first start, or before a rate change) is asked for again.
  h.SetSampleRate(rateHz);
  h.SetFrequency(shiftHz_);
}

void audioChain::publishTuning() {
  tunedFreq_.store(tuned_.Frequency(), std::memory_order_relaxed);
}

void audioChain::prepare() {
  const int64_t d = std::llround(rates_.current / rates_.lowest);
  decimate_ = NewDecimator(d);
  const double half = 0.5 * rates_.lowest / rates_.current;
  decimate_->SetBandwidth(-half, half);
  {
    std::lock_guard lock(tuneMu_);
    retune(tuned_, rates_.current);
    retune(heterodyne_, rates_.current);
    publishTuning();
  }
  modem->SetMinSampleRate(rates_.lowest);
  resampler_.Design(rates_.lowest, kAudioRate);
  agc->SetSampleRate(rates_.lowest);
}

void audioChain::setHeterodyne(double hz) {
  std::lock_guard lock(tuneMu_);
  // The setters' oscillator refuses and limits exactly as the task's would; the task takes up
  // the frequency it settles on at its next chunk.
  tuned_.SetFrequency(hz);
  if (std::isfinite(hz)) shiftHz_ = hz;
  publishTuning();
}

void audioChain::run(const common::Context& ctx, const std::function<void()>& afterMeter) {
  // While the task runs, the gain, its channel's filters and the modem's demodulator take their
  // commands between its chunks.
  common::Inbox& gainCommands = agc->Commands();
  common::Inbox& filterCommands = filters->Commands(static_cast<dsp::filters::Part>(spec_.channel));
  common::Inbox& modemCommands = modem->DemodulatorCommands();
  gainCommands.Serve();
  filterCommands.Serve();
  modemCommands.Serve();
  const common::Defer leave([&] {
    modemCommands.Leave();
    filterCommands.Leave();
    gainCommands.Leave();
  });
  const sampleRates r = rates_;
  const bool decimating = r.current > r.lowest;
  // A chunk as the router's blocks carry it (single precision), then in work at the processing
  // rate (double): the decimating front end reads the chunk and writes its kept outputs there,
  // the other paths widen the chunk into it.
  IqBlock chunk;
  dsp::modem::Signal work;
  std::vector<std::complex<double>> resampled(resampler_.MaxOutput(kChunk));
  // One chunk through the chain; false when the chunk loop is to end.
  const auto process = [&](dsp::modem::ModulationType m, int64_t h) {
    gainCommands.Apply();
    filterCommands.Apply();
    if (const double f = tunedFreq_.load(std::memory_order_relaxed); f != heterodyne_.Frequency()) {
      heterodyne_.SetFrequency(-f);
    }
    if (m == 7) {
      work.assign(chunk.begin(), chunk.end());
      heterodyne_.Process(work);
      (spec_.channel == 0 ? filters->WfmFIR() : filters->SubWfmFIR())->Process(work);
      auto n = dsp::alghorithms::Decimate(work, h);
      if (!n) {
        decimateLog_.Errorf(spec_.decimateWfm, n.error());
        return true;
      }
      work.resize(*n);
      meter.Process(work);
      afterMeter();
      modem->Demodulate(&work);
      broadcast_.poll(*modem, receiver.load(), spec_.channel, jsonChannel);
      sendAudio(work);
      return true;
    }
    if (decimating) {
      // Only the kept outputs are computed: a chunk is 200 h samples, so h divides it. The
      // heterodyne writes straight into the low-pass's transform.
      work.resize(chunk.size() / static_cast<size_t>(h));
      work.resize(decimate_->ProcessDecimated(chunk, heterodyne_, work));
    } else {
      work.assign(chunk.begin(), chunk.end());
      heterodyne_.Process(work);
    }
    (spec_.channel == 0 ? filters->MainFIR() : filters->SubMainFIR())->Process(work);
    meter.Process(work);
    afterMeter();
    modem->Demodulate(&work);
    agc->Block().Process(work);
    if (resampled.size() < resampler_.MaxOutput(work.size())) {
      resampled.resize(resampler_.MaxOutput(work.size()));
    }
    auto n = resampler_.Process(work, resampled);
    if (!n) {
      resampleLog_.Errorf(spec_.resample, n.error());
      return !spec_.stopOnResampleError;
    }
    std::span<std::complex<double>> out(resampled.data(), *n);
    if (switcher_) switcher_->Process(out);
    sendAudio(out);
    return true;
  };
  bool refused = false;
  for (;;) {
    // A queue that still holds blocks answers even after ctx ended: a stopping task leaves them.
    auto block = audioInput.Recv(ctx);
    if (!block || ctx.Done()) return;
    const auto m = modem->Modulation();
    const auto h = static_cast<int64_t>(r.current / (m == 7 ? r.wfm : r.lowest));
    if (m == 7 && (h < 1 || r.wfm < kWfmMinRate)) {
      if (!refused) logs::Warnf(spec_.tooLowForWfm, r.current);
      refused = true;
      continue;
    }
    const auto length = static_cast<size_t>(kChunk * h);
    bool going = true;
    // The chunks are cut from what the ring holds and then straight from the block, so each
    // sample is copied once on its way into a chunk; a block that is exactly one chunk with
    // nothing held (the router's batches at the high rates) becomes the chunk. Only the
    // remainder waits in the ring.
    std::span<const std::complex<float>> rest(*block);
    while (going && audioBuffer_.SizeForRead() + rest.size() >= length) {
      const size_t held = std::min<size_t>(audioBuffer_.SizeForRead(), length);
      if (held == 0 && rest.size() == length && block->size() == length) {
        chunk.swap(*block);
        rest = {};
      } else {
        chunk.resize(length);
        if (!audioBuffer_.Read(std::span(chunk).first(held))) break;
        std::copy_n(rest.begin(), length - held, chunk.begin() + static_cast<ptrdiff_t>(held));
        rest = rest.subspan(length - held);
      }
      going = process(m, h);
    }
    if (!audioBuffer_.Write(rest)) bufferFullLog_.Errorf(spec_.bufferFull, rest.size());
    refused = false;
  }
}

void audioChain::sendAudio(std::span<const std::complex<double>> block) {
  for (auto& record : encoder->Encode(block, audioChannels(*modem))) {
    const uint32_t counter = record.Counter;
    if (!audioOutput.TrySend(std::move(record))) queueFullLog_.Errorf(spec_.queueFull, counter);
  }
}

}  // namespace vesk::device::streams::receive
