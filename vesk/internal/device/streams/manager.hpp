#pragma once
// The stream storage of one radio: the one object through which the server reaches the radio's
// sample streams (its receiver channels with their main and sub-receivers, the transmitter, the
// RX/TX switcher, the receive-packet acknowledger and the bandscope), and the interfaces those
// stream objects implement. The driver builds the objects and hands them over; the storage owns
// none of their tasks and only keeps which receivers are enabled. The user's commands reach a
// receiver channel's blocks only through its control (ChannelControl), the transmitter through
// its setters (Transmitter) and the switcher only through its requests (SwitchControl), which
// give setters and no block a task runs; the storage lends each of them, and the receiver
// channels and the bandscope, by plain pointer and keeps them for as long as it lives.
// Thread-safety: all public methods thread-safe, but for the enabled flags: they are the user
// command task's, whose receiver and rate commands alone read and change them (Channels,
// Enabled, SetEnabled); nothing else changes after construction.

#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/chan.hpp"
#include "common/context.hpp"
#include "vesk/internal/device/extractors/extractor.hpp"
#include "vesk/internal/dsp/agc.hpp"
#include "vesk/internal/dsp/audioformat/format.hpp"
#include "vesk/internal/dsp/filters/filters.hpp"
#include "vesk/internal/dsp/modem/modems.hpp"

namespace vesk::device::streams {

namespace receive {
struct Audio;  // one coded audio frame
}
namespace transmit {
class TxInput;
}
class Switcher;
class SwitchControl;
class RxAcknowledger;

// The receivers' IQ blocks, in the single precision of their front end.
using IqBlock = extractors::FloatBlock;
using IqQueue = extractors::FloatBlockQueue;
using Bytes = std::vector<uint8_t>;
using ByteQueue = common::Chan<Bytes>;
using AudioQueue = common::Chan<receive::Audio>;

// What the main receiver and the sub-receiver of a channel share: their audio and events, and
// the audio format, which a session's end puts back to the default. The user's commands set the
// rest through the channel's control.
class AudioReceiver {
 public:
  virtual ~AudioReceiver() = default;
  virtual AudioQueue& AudioChannel() = 0;
  virtual dsp::audioformat::Format AudioFormat() = 0;
  virtual ByteQueue& JsonChannel() = 0;
  virtual void SetAudioFormat(const dsp::audioformat::Format& format) = 0;
  // The S-meter's level goes out on JsonChannel with the next audio processed, moved or not: for
  // a user who has just come. Each start of the receiver does the same.
  virtual void ReportLevel() = 0;
};

// The main receiver of a channel: audio, spectrum lines, JSON events and compressed IQ.
class Receiver : public virtual AudioReceiver {
 public:
  virtual double CurrentSampleRate() = 0;
  virtual ByteQueue& IqChannel() = 0;
  virtual void SetIq(const common::Context& ctx, bool on) = 0;
  virtual void SetPreampCoeff(double db) = 0;
  virtual void SetSampleRate(double hz) = 0;
  virtual void SetSpectrumFps(uint32_t fps) = 0;
  virtual void SetSpectrumWidth(uint32_t bins) = 0;
  virtual ByteQueue& SpectrumChannel() = 0;
  virtual void Start(const common::Context& ctx) = 0;
  virtual void Stop() = 0;
};

// The second demodulator of a channel (the user's channel 1).
class SubReceiver : public virtual AudioReceiver {
 public:
  // Records the rate and restarts a running sub-receiver with ctx.
  virtual void SetSampleRate(const common::Context& ctx, double hz) = 0;
  virtual void Start(const common::Context& ctx) = 0;
  virtual void Stop() = 0;
};

// What the user's commands hold of a receiver channel: the command side of its filter bank and,
// for each of its channels (0 the main receiver, 1 the sub-receiver), the modem's and the gain
// control's setters and the audio setters; the main receiver's preamp, spectrum and IQ setters;
// the sub-receiver's start and stop. No block that a receive task runs is reachable from
// here: the setters post into the tasks' inboxes or change what the tasks read at their next
// chunk.
// Thread-safety: the filter bank's side is the user command task's (FilterControl); the rest
// may be called from any task, each as the object it reaches says.
class ChannelControl {
 public:
  virtual ~ChannelControl() = default;
  virtual dsp::filters::FilterControl& Filters() = 0;
  // A ch other than 0 is the sub-receiver's, as the user's channel numbers are read.
  virtual dsp::modem::ModemControl& Modem(int ch) = 0;
  virtual dsp::GainControl& Gain(int ch) = 0;
  virtual dsp::audioformat::Format AudioFormat(int ch) = 0;
  virtual void SetAudioBitRate(int ch, int bitsPerSecond) = 0;
  virtual void SetAudioFormat(int ch, const dsp::audioformat::Format& format) = 0;
  // The signal at +hz from the channel's centre is moved to 0 Hz.
  virtual void SetHeterodyne(int ch, double hz) = 0;
  // The main receiver's: the radio's preamp gain, its spectrum lines and its IQ stream.
  virtual void SetPreampCoeff(double db) = 0;
  virtual void SetSpectrumFps(uint32_t fps) = 0;
  virtual void SetSpectrumWidth(uint32_t bins) = 0;
  virtual void SetIq(const common::Context& ctx, bool on) = 0;
  // Starts the sub-receiver with ctx, or stops it.
  virtual void SetSubEnabled(const common::Context& ctx, bool on) = 0;
  // The S-meter's level goes out with the channel's next audio (AudioReceiver::ReportLevel).
  virtual void ReportLevel(int ch) = 0;
};

// One receiver channel.
class ReceiverStreams {
 public:
  virtual ~ReceiverStreams() = default;
  // The channel's setters, for as long as the channel lives.
  virtual ChannelControl& Control() = 0;
  virtual std::shared_ptr<Receiver> Rx() = 0;
  // Subscribes to the radio's stream and starts the main receiver and the routing task.
  virtual void Start(const common::Context& ctx) = 0;
  // Ends what Start started; the sub-receiver keeps running.
  virtual void Stop() = 0;
  virtual std::shared_ptr<SubReceiver> SubRX() = 0;
};

// The transmit path: user frames in, the radio's transmit packets out. Its setters are all the
// user's commands reach of it; its tasks serve the radio's requests.
class Transmitter {
 public:
  virtual ~Transmitter() = default;
  virtual dsp::audioformat::Format AudioFormat() = 0;
  virtual void Clear() = 0;
  // The user frames of transmit audio.
  virtual transmit::TxInput& Input() = 0;
  virtual void ResetAudioFormat() = 0;
  virtual void SetAudioFormat(const dsp::audioformat::Format& format) = 0;
  virtual void SetBuffering(double ms) = 0;
  virtual void SetTxPowerCoeff(double coeff) = 0;
  virtual void Start(const common::Context& ctx) = 0;
  virtual void Stop() = 0;
};

// What the bandscope shows: a view spans Bandwidth / 2^Decimate around Frequency.
struct BandscopeView {
  bool Enabled = false;
  double Frequency = 0;  // Hz, centre
  uint8_t Decimate = 0;  // 0..7

  bool operator==(const BandscopeView&) const = default;
};

// The wideband bandscope stream of the network radios.
class BandscopeStreams {
 public:
  virtual ~BandscopeStreams() = default;
  // The view after receiver 0 moved to hz, and whether its zone changed.
  virtual std::pair<BandscopeView, bool> FollowReceiver(double hz) = 0;
  // The limits of receiver 0's zone, Hz.
  virtual std::pair<double, double> Limits() = 0;
  virtual void SetFps(uint32_t fps) = 0;
  virtual void SetPreampCoeff(double db) = 0;
  // The view as stored after clamping.
  virtual BandscopeView SetView(const BandscopeView& view) = 0;
  virtual void SetWidth(uint32_t bins) = 0;
  virtual ByteQueue& SpectrumChannel() = 0;
  virtual void Start(const common::Context& ctx) = 0;
  virtual void Stop() = 0;
  virtual BandscopeView View() = 0;
};

class Storage {
 public:
  virtual ~Storage() = default;
  // None when the radio has no bandscope.
  virtual BandscopeStreams* Bandscope() = 0;
  // 1 + the highest enabled receiver index; 0 when none is enabled.
  virtual int Channels() = 0;
  virtual bool Enabled(int i) = 0;
  // None when i is out of range.
  virtual ReceiverStreams* Receiver(int i) = 0;
  virtual int Receivers() = 0;
  virtual void SetChannels(int n) = 0;
  virtual void SetEnabled(int i, bool on) = 0;
  virtual void SetSampleRate(const common::Context& ctx, double hz) = 0;
  // The RX/TX switcher's requests and delays, for as long as the storage lives; none when the
  // storage was built without a switcher.
  virtual SwitchControl* RxTx() = 0;
  // None when the storage was built without a transmitter.
  virtual Transmitter* Tx() = 0;
};

class DefaultStreamsManager final : public Storage {
 public:
  // Receiver 0 is enabled, every other one disabled. ack and bandscope may be null (the USB
  // receiver has neither).
  DefaultStreamsManager(std::vector<std::shared_ptr<ReceiverStreams>> receivers,
                        std::shared_ptr<Transmitter> tx,
                        std::shared_ptr<streams::Switcher> switcher,
                        std::shared_ptr<RxAcknowledger> ack,
                        std::shared_ptr<BandscopeStreams> bandscope);

  BandscopeStreams* Bandscope() override { return bandscope_.get(); }
  int Channels() override;
  bool Enabled(int i) override;
  ReceiverStreams* Receiver(int i) override;
  int Receivers() override { return static_cast<int>(receivers_.size()); }
  // To the acknowledger; nothing without one.
  void SetChannels(int n) override;
  // Only 0 < i < Receivers(); receiver 0 stays enabled.
  void SetEnabled(int i, bool on) override;
  // Every receiver's Rx, then its SubRX, in index order; then the acknowledger.
  void SetSampleRate(const common::Context& ctx, double hz) override;
  SwitchControl* RxTx() override;
  Transmitter* Tx() override { return tx_.get(); }

 private:
  const std::vector<std::shared_ptr<ReceiverStreams>> receivers_;
  const std::shared_ptr<Transmitter> tx_;
  const std::shared_ptr<streams::Switcher> switcher_;
  const std::shared_ptr<RxAcknowledger> ack_;
  const std::shared_ptr<BandscopeStreams> bandscope_;
  std::vector<bool> enabled_;  // the command task's
};

std::shared_ptr<DefaultStreamsManager> NewDefaultStreamsManager(
    std::vector<std::shared_ptr<ReceiverStreams>> receivers, std::shared_ptr<Transmitter> tx,
    std::shared_ptr<Switcher> switcher, std::shared_ptr<RxAcknowledger> ack,
    std::shared_ptr<BandscopeStreams> bandscope);

}  // namespace vesk::device::streams
