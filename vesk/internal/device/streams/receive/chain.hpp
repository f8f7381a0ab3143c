#pragma once
// The audio chain shared by a channel's main receiver and its sub-receiver: IQ blocks from the
// router are buffered, cut into chunks of 200 x h samples, shifted by the heterodyne and either
// (wide FM) channel-filtered, decimated to the wide-FM rate, metered and demodulated to 48 kHz
// stereo, or (other modes) low-passed and decimated to the lowest rate, band-filtered, metered,
// demodulated, gain-controlled and resampled to 48 kHz (and, on receiver 0's main receiver,
// passed through the RX/TX switcher); then encoded for the user. Every chunk decimates to
// exactly 200 samples at the processing rate.
// Rates: the current rate is the radio's; the lowest is the one the receiver was built with
// (never changes); the wide-FM rate is the current one halved until at most 384 kHz.
// Thread-safety: the audio task (run) owns the chain's blocks, which take no locks: the meter,
// the audio ring, the low-pass, the heterodyne, the resampler, the encoder, the AGC block, its
// channel's part of the filter bank and the modem's demodulator. Every other task changes a
// block by posting into an inbox (common/inbox.hpp) that the task serves while it runs and
// applies, all of them in one step, before each chunk and before it chooses the chunk's path
// from the demodulator that step left; while it does not run, a command runs at once on the
// task that posts it. The chain's own inbox takes the heterodyne's frequency and the encoder's
// format and bit rate: the setters check, log and limit on the caller and post the finished
// value, which the task only swaps in. The gain, the filter bank and the modem have inboxes of
// their own; of the bank the chain holds only the parts (FilterParts), whose setters the
// commands reach through the channel's control. The chain takes no lock of its own; of the
// modem's one short lock a wide-FM chunk takes it once, to publish its state, a narrow-band
// chunk not at all.
// Its owner (chainReceiver) calls the setters, prepare and setRate under the receiver's one
// lock, prepare and setRate only while no task runs.

#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "common/context.hpp"
#include "common/inbox.hpp"
#include "vesk/internal/device/streams/manager.hpp"
#include "vesk/internal/device/streams/modem.hpp"
#include "vesk/internal/device/streams/receive/audio_encoder.hpp"
#include "vesk/internal/device/streams/receive/broadcast.hpp"
#include "vesk/internal/device/streams/receive/chain_gain.hpp"
#include "vesk/internal/dsp/alghorithms/polyphase.hpp"
#include "vesk/internal/dsp/buffers/ring.hpp"
#include "vesk/internal/dsp/filters/fast_fir_with_window.hpp"
#include "vesk/internal/dsp/heterodyne.hpp"
#include "vesk/internal/dsp/meter.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::device::streams::receive {

inline constexpr size_t kQueueSize = 1024;           // every input and output queue
inline constexpr uint32_t kAudioBufferSize = 32768;  // samples
inline constexpr double kAudioRate = 48000;          // Hz
inline constexpr double kWfmMaxRate = 384000;        // Hz
inline constexpr double kWfmMinRate = 96000;         // Hz: below it wide FM gives no audio
inline constexpr int64_t kChunk = 200;               // samples per chunk at the processing rate

// The current rate halved until it is 384000 Hz or less.
double WfmSampleRateFor(double rateHz);
// The decimation low-pass for factor d: 32 d + 1 taps, at least 255.
int64_t decimationTaps(int64_t d);
// The receivers' decimating front end for factor d: chunks of kChunk d samples through that
// low-pass, in single precision, its band set by the chain.
std::shared_ptr<dsp::filters::FastFIR> NewDecimator(int64_t d);

struct sampleRates {
  double current = 0;  // Hz
  double lowest = 0;   // Hz
  double wfm = 0;      // Hz
};

// The texts and the behaviours in which the two receivers differ.
struct chainSpec {
  int64_t channel;           // 0 main receiver, 1 sub-receiver
  bool stopOnResampleError;  // the main receiver leaves the chunk loop, the sub-receiver goes on
  const char* tooLowForWfm;
  const char* bufferFull;
  const char* decimateWfm;
  const char* resample;
  const char* queueFull;
};

class audioChain {
 public:
  // Built for rate as current and lowest rate; heterodyne at 48000 Hz, frequency 0; resampler
  // 48000 -> 48000; default audio format. switcher may be null.
  audioChain(const chainSpec& spec, std::shared_ptr<dsp::filters::FilterParts> filters,
             std::shared_ptr<ChainGain> agc, std::shared_ptr<ModemsManager> modem,
             std::shared_ptr<Switcher> switcher, double rateHz);

  // Records a new current rate (and its wide-FM rate) in the modem, the heterodyne's setter and
  // the channel's wide-FM filter, which so changes with the rates the task runs at. No task may
  // run.
  void setRate(double rateHz);
  // Rebuilds what depends on the rates: the decimation low-pass, the heterodyne's and the
  // modem's rates, the resampler and the gain control's rate. No task may run.
  void prepare();
  // The audio task until ctx ends. afterMeter runs after each chunk is metered.
  void run(const common::Context& ctx, const std::function<void()>& afterMeter);

  // The setters' side, under the owner's lock.
  // The signal at +hz is moved to 0 Hz, limited to the current rate's band; a shift that is not
  // finite is refused and logged at ERROR.
  void setHeterodyne(double hz);
  // Stored for the encoder's next block.
  void setAudioFormat(const dsp::audioformat::Format& format);
  // The format last asked for.
  dsp::audioformat::Format audioFormat();
  // For the encoder's Opus coder, as audioEncoder::SetBitrate.
  void setAudioBitRate(int bitsPerSecond);
  int audioBitRate();
  // The meter's level goes out after the next chunk whether or not it moved.
  void reportLevel();

  const sampleRates& rates() const { return rates_; }

  IqQueue audioInput{kQueueSize};
  AudioQueue audioOutput{kQueueSize};
  ByteQueue jsonChannel{kQueueSize};
  std::shared_ptr<ChainGain> agc;
  // Both sides: the owner sets the rates through its control, the task runs its parts.
  std::shared_ptr<ModemsManager> modem;
  std::shared_ptr<dsp::filters::FilterParts> filters;
  dsp::Meter meter;  // the audio task's: read only from afterMeter, flagged through the inbox
  // The receiver number of the events, set by the router's owner before any task starts.
  int64_t receiver = 0;

 private:
  // One chunk through each path; false when the chunk loop is to end.
  bool wideFm(dsp::filters::ChannelFilters& channelFilters, int64_t h,
              const std::function<void()>& afterMeter);
  bool narrowBand(dsp::filters::ChannelFilters& channelFilters, int64_t h, bool decimating,
                  const std::function<void()>& afterMeter);
  void sendAudio(std::span<const std::complex<double>> block);
  // Posts the shift last asked for, limited to tuneRateHz_.
  void retune();

  const chainSpec spec_;
  std::shared_ptr<Switcher> switcher_;
  sampleRates rates_;  // changed by the owner under its lock while no task runs
  common::Inbox commands_;

  // The audio task's.
  dsp::buffers::Ring<std::complex<float>> audioBuffer_{kAudioBufferSize};
  dsp::alghorithms::Polyphase resampler_{kAudioRate, kAudioRate};
  std::shared_ptr<dsp::filters::FastFIR> decimate_;
  dsp::Heterodyne heterodyne_{kAudioRate};
  audioEncoder encoder_;
  broadcastWatch broadcast_;
  // A chunk as the router's blocks carry it (single precision), then in work at the processing
  // rate (double): the decimating front end reads the chunk and writes its kept outputs there,
  // the other paths widen the chunk into it.
  IqBlock chunk_;
  dsp::modem::Signal work_;
  std::vector<std::complex<double>> resampled_;

  // The setters' record, for their checks and getters; the owner's lock guards it.
  double shiftHz_ = 0;              // the shift last asked for
  double freqHz_ = 0;               // the oscillator frequency posted for it, Hz
  double tuneRateHz_ = kAudioRate;  // the rate it is limited to, Hz
  dsp::audioformat::Format format_ = dsp::audioformat::Default();
  int bitrate_ = kDefaultAudioBitrate;
};

// The shared operations of a receiver interface over its audio chain, and the receiver's one
// lock: the chain's setters, its rates and the receiver's start and stop meet there, never a
// receive task, so it may be held while the receiver joins its tasks.
template <typename Interface>
class chainReceiver : public Interface {
 public:
  chainReceiver(const chainSpec& spec, std::shared_ptr<dsp::filters::FilterParts> filters,
                std::shared_ptr<ChainGain> agc, std::shared_ptr<Switcher> switcher, double rateHz)
      : chain_(spec, std::move(filters), std::move(agc),
               NewModemsManager(rateHz, kAudioRate, WfmSampleRateFor(rateHz)), std::move(switcher),
               rateHz) {}

  AudioQueue& AudioChannel() override { return chain_.audioOutput; }
  dsp::audioformat::Format AudioFormat() override {
    std::lock_guard lock(mu_);
    return chain_.audioFormat();
  }
  int AudioBitRate() {
    std::lock_guard lock(mu_);
    return chain_.audioBitRate();
  }
  ByteQueue& JsonChannel() override { return chain_.jsonChannel; }
  void SetAudioBitRate(int bitsPerSecond) {
    std::lock_guard lock(mu_);
    chain_.setAudioBitRate(bitsPerSecond);
  }
  void SetAudioFormat(const dsp::audioformat::Format& f) override {
    std::lock_guard lock(mu_);
    chain_.setAudioFormat(f);
  }
  // The signal at +hz from the channel's centre is moved to 0 Hz.
  void SetHeterodyne(double hz) {
    std::lock_guard lock(mu_);
    chain_.setHeterodyne(hz);
  }
  void ReportLevel() override {
    std::lock_guard lock(mu_);
    chain_.reportLevel();
  }

  // For the driver that builds the transmitter, which modulates through the same modem.
  std::shared_ptr<dsp::modem::ModemParts> TransmitModem() { return chain_.modem; }
  // The setters of the chain's modem and gain, for the channel's control (and tests): their
  // blocks stay the audio task's.
  dsp::modem::ModemControl& Modem() { return *chain_.modem; }
  dsp::GainControl& AGC() { return *chain_.agc; }

  // The router's side.
  IqQueue& AudioInput() { return chain_.audioInput; }
  // Before the first Start.
  void SetReceiver(int64_t receiver) { chain_.receiver = receiver; }

 protected:
  audioChain chain_;
  std::mutex mu_;  // guards: chain_'s setters' record and rates, the tasks; for the command tasks
};

}  // namespace vesk::device::streams::receive
