#pragma once
// The transmitter: turns the user's transmit audio into the radio's transmit packets. The radio
// paces transmission with transmit requests on its transmit stream command; the stream listener
// delivers each one here and waits for its answer. For each request the transmitter takes 200
// samples at the radio's rate from its prepared audio, modulates them with receiver 0's modem,
// levels them with the transmit AGC, passes them through the RX/TX switcher, scales them by the
// power coefficient and codes one 1210-byte packet that echoes the request's header.
// User audio arrives as user frames on Input: in the legacy way bare Opus packets go to the
// jitter buffer whatever their header says; once the user sets a format other than the default,
// numbered frames in that format go to the frame jitter buffer.
// Every delivered request is answered exactly once and in order, also while the transmitter is
// stopped or was never started (silence then), so a listener shared with the receive streams
// never waits for an answer nobody makes.
// Threads: all public methods are thread-safe. While started, one task serves the requests and
// one takes the user frames; the lock guards the audio buffers and settings. The request task
// owns the modem's modulator while it runs (it serves the modem's modulator inbox). Once the
// request task has ended (Stop, or the end of the context it was started with), the listener's task
// answers the requests itself, with silence.

#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "common/chan.hpp"
#include "common/context.hpp"
#include "vesk/internal/device/communication/listener.hpp"
#include "vesk/internal/device/streams/manager.hpp"
#include "vesk/internal/device/streams/switcher.hpp"
#include "vesk/internal/device/streams/transmit/tx_answer.hpp"
#include "vesk/internal/device/streams/transmit/tx_frames.hpp"
#include "vesk/internal/dsp/agc.hpp"
#include "vesk/internal/dsp/alghorithms/polyphase.hpp"
#include "vesk/internal/dsp/audioformat/format.hpp"
#include "vesk/internal/dsp/buffers/ring.hpp"
#include "vesk/internal/dsp/modem/modems.hpp"
#include "vesk/internal/dsp/opus/opus_smart_buffer.hpp"
#include "vesk/pkg/logs/logger.hpp"
#include "vesk/pkg/udpCommands/stream_header.hpp"

namespace vesk::device::streams::transmit {

// How the packet's samples are coded.
enum class TxPacketFormat : int {
  Samples24 = 0,  // 200 pairs of 24-bit I, Q
  Samples16 = 1,  // 200 pairs of 16-bit I, Q, then 400 zero bytes; LengthData 1200
};

inline constexpr size_t kTxPacketSamples = 200;
inline constexpr size_t kTxRequestQueue = 12;
inline constexpr size_t kTxUserQueue = 1024;
// The largest user frame taken (a 200 ms stereo FLAC frame at 48 kHz stays under 40 KB).
inline constexpr size_t kMaxTxFrameBytes = 64 * 1024;
inline constexpr double kDefaultTxBufferingMs = 150;
// The legacy buffer's length, and so the most buffering that means anything.
inline constexpr double kMaxTxBufferingMs = 5000;

using TxSamples = std::array<std::complex<double>, kTxPacketSamples>;

// Codes one packet: the request's header (LengthData 1200 in 16-bit format) and the samples
// scaled by coeff. Components are limited to full scale and truncated toward zero; NaN gives 0.
std::array<uint8_t, kTxPacketSize> encodeTxPacket(TxPacketFormat format,
                                                  const udpCommands::Stream& request,
                                                  std::span<const std::complex<double>> samples,
                                                  double coeff);

// The user session's side of the transmitter's user-frame queue. A frame over 64 KiB is refused
// (counted and logged by the transmitter) before it takes a place.
class TxInput {
 public:
  TxInput(size_t capacity, std::function<void(size_t)> refuse)
      : queue_(capacity), refuse_(std::move(refuse)) {}
  // False when the frame is refused or the queue is full.
  bool TrySend(std::span<const uint8_t> frame);
  ByteQueue& Queue() { return queue_; }

 private:
  ByteQueue queue_;
  std::function<void(size_t)> refuse_;
};

class Tx;
using TxOption = std::function<void(Tx&)>;
TxOption WithPacketFormat(TxPacketFormat format);

class Tx final : public Transmitter {
 public:
  // Subscribes to the requests on listener; stopped. switcher may be none (no switching).
  Tx(std::shared_ptr<communication::Listener> listener,
     std::shared_ptr<dsp::modem::ModemParts> modem, std::shared_ptr<Switcher> switcher,
     uint16_t productId, uint16_t cmdId, double rateHz, const std::vector<TxOption>& options = {});
  ~Tx() override;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  dsp::audioformat::Format AudioFormat() override;
  // Empties both jitter buffers and silences the packets queued for the listener.
  void Clear() override;
  TxInput& Input() override { return userInput_; }
  void ResetAudioFormat() override;
  void SetAudioFormat(const dsp::audioformat::Format& format) override;
  // ms limited to 0..5000; a value that is not finite is refused.
  void SetBuffering(double ms) override;
  // Limited to 0..1; a value that is not finite is refused.
  void SetTxPowerCoeff(double coeff) override;
  // A second Start logs "tx already started" at ERROR.
  void Start(const common::Context& ctx) override;
  // Ends and joins the tasks; the request task answers what it left with silence. When stopped,
  // logs "tx already stopped" at ERROR.
  void Stop() override;

  // For tests.
  std::shared_ptr<UserAudio> Command() const { return cmd_; }
  TxPacketFormat PacketFormat() const { return format_; }
  double PowerCoeff();
  uint64_t Rejected();
  // Calls fn after every frame refused, under the transmitter's lock, while the listening lives;
  // one listener at a time. fn must not call the transmitter or wait.
  [[nodiscard]] common::WakeListener::Listening OnReject(std::function<void()> fn);
  int64_t BufferingMs();
  bool Legacy();
  const txFrames& Frames() const { return frames_; }
  // One user frame and one request as the tasks handle them (tests and fuzzing).
  void Receive(std::span<const uint8_t> frame);
  void Serve(std::span<const uint8_t> request);

 private:
  friend TxOption WithPacketFormat(TxPacketFormat format);
  struct idle;

  void serveRequests(const common::Context& ctx);
  void takeFrames(const common::Context& ctx);
  void reject(const std::string& message);
  void readAudio(std::span<std::complex<double>> out);
  void applyThreshold();  // needs mu_
  bool legacy() const;    // needs mu_

  const std::shared_ptr<communication::Listener> listener_;
  const communication::QueuePtr deviceInput_;
  const std::shared_ptr<UserAudio> cmd_;
  const std::shared_ptr<dsp::modem::ModemParts> modem_;
  const std::shared_ptr<Switcher> switcher_;
  const double rateHz_;
  TxPacketFormat format_ = TxPacketFormat::Samples24;
  dsp::AGC agc_;
  TxInput userInput_;
  dsp::buffers::Ring<std::complex<double>> ringBuffer_{2048};
  dsp::alghorithms::Polyphase audioResampler_{48000, 48000};

  // The request task, the frame task and the setters meet there.
  std::mutex mu_;                                        // guards: every field below
  std::unique_ptr<dsp::opus::SmartBuffer> audioBuffer_;  // none when no decoder could be made
  txFrames frames_;
  dsp::audioformat::Format audio_ = dsp::audioformat::Default();
  bool configured_ = false;
  int64_t bufferingMs_ = 0;
  double powerCoeff_ = 1;  // of the packets' samples, 0..1
  uint64_t rejected_ = 0;
  common::WakeListener rejectWatch_;

  // Shared with the idle hook of cmd_, which may outlive the transmitter in the listener.
  std::shared_ptr<idle> idle_;
  std::mutex runMu_;  // guards: started_, requestTask_, userTask_; held while they are joined
  bool started_ = false;
  std::jthread requestTask_;
  std::jthread userTask_;
};

std::shared_ptr<Tx> NewTx(std::shared_ptr<communication::Listener> listener,
                          std::shared_ptr<dsp::modem::ModemParts> modem,
                          std::shared_ptr<Switcher> switcher, uint16_t productId, uint16_t cmdId,
                          double rateHz, const std::vector<TxOption>& options = {});

}  // namespace vesk::device::streams::transmit
