/*
 * Answers each request for transmit samples with one packet built from the user's audio. Two tasks
 * share the work: takeFrames passes queued frames to Receive, which stores them in audioBuffer_ or
 * frames_, and serveRequests runs Serve, which draws from the same store, resamples into
 * ringBuffer_, then modulates, levels, switches and encodes the block. mu_ guards what both sides
 * touch, namely the format, the stores, the buffering and the power coefficient, while runMu_
 * orders Start, Stop and the destructor. When no request task runs, idle answers from the same
 * request queue with silence.
 */
#include "vesk/internal/device/streams/transmit/tx.hpp"

#include <algorithm>
#include <cmath>

#include "common/defer.hpp"
#include "common/format.hpp"
#include "common/little_endian.hpp"
#include "vesk/internal/device/commands/headers/client.hpp"
#include "vesk/internal/utils/math.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::device::streams::transmit {
namespace {

using C = std::complex<double>;
using dsp::audioformat::Codec;

constexpr double kScale16 = 32767;
// The low 8 bits are zero at full scale, so upper24 turns 1.0 into exactly 8388607. The shift
// rounds down: 0.5 gives 4194303 and -0.5 gives -4194304.
constexpr double kScale24 = 2147483392;  // 8388607 x 256

// x x scale limited to +-scale and truncated toward zero; NaN gives 0.
int64_t quantise(double x, double scale) {
  // Clamping lets NaN through, and converting it to an integer is undefined. Infinities need no
  // such test, as the clamp brings them to the scale.
  if (std::isnan(x)) return 0;
  return static_cast<int64_t>(std::clamp(x * scale, -scale, scale));
}

// The upper 24 bits of a 32-bit value, sign kept.
uint32_t upper24(int64_t v) { return static_cast<uint32_t>(static_cast<int32_t>(v) >> 8); }

}  // namespace

// The header repeats the request's ids, count and channel fields; the length is the request's own
// for 24-bit samples and a fixed one for 16-bit. Samples beyond kTxPacketSamples are left out, and
// places without a sample stay zero because the packet starts out zeroed.
std::array<uint8_t, kTxPacketSize> encodeTxPacket(TxPacketFormat format,
                                                  const udpCommands::Stream& request,
                                                  std::span<const C> samples, double coeff) {
  std::array<uint8_t, kTxPacketSize> p{};
  const bool sixteen = format == TxPacketFormat::Samples16;
  udpCommands::StreamHeader(request.ProductId, request.CmdId,
                            sixteen ? uint16_t{1200} : request.Length, request.Count,
                            request.Channels, request.Channel)
      .Put(p);
  const size_t n = std::min(samples.size(), kTxPacketSamples);
  // Samples start behind the 10 header bytes, real part before imaginary, 4 bytes a pair in 16-bit
  // form and 6 in 24-bit.
  common::LittleEndianWriter out(std::span<uint8_t>(p).subspan(10));
  for (size_t k = 0; k < n; ++k) {
    if (sixteen) {
      // A sample of 1.0 with a coefficient of 0.5 is 16383.5 at this scale and goes out as 16383.
      out.I16(static_cast<int16_t>(quantise(samples[k].real() * coeff, kScale16)));
      out.I16(static_cast<int16_t>(quantise(samples[k].imag() * coeff, kScale16)));
    } else {
      out.U24(upper24(quantise(samples[k].real() * coeff, kScale24)));
      out.U24(upper24(quantise(samples[k].imag() * coeff, kScale24)));
    }
  }
  return p;
}

bool TxInput::TrySend(std::span<const uint8_t> frame) {
  // Before the copy: a user's frame of megabytes costs nothing but its refusal.
  if (frame.size() > kMaxTxFrameBytes) {
    refuse_(frame.size());
    return false;
  }
  return queue_.TrySend(Bytes(frame.begin(), frame.end()));
}

TxOption WithPacketFormat(TxPacketFormat format) {
  return [format](Tx& tx) { tx.format_ = format; };
}

// The silent answers of the requests no task serves: once the request task has ended (Stop, or
// the end of its context) and until the next Start, the answer queue asks it for each request
// that waits. Its only state is set before the queue can call it.
struct Tx::idle {
  communication::QueuePtr requests;
  TxPacketFormat format = TxPacketFormat::Samples24;

  std::optional<std::array<uint8_t, kTxPacketSize>> answer() const {
    // One call answers one request. Unreadable ones are used up on the way: with a bad request
    // ahead of a good one, the first call answers the good one and the next finds the queue empty.
    while (auto r = requests->TryRecv()) {
      auto head = udpCommands::ParseStream(*r);
      if (!head) continue;
      const TxSamples silence{};
      return encodeTxPacket(format, *head, silence, 0);
    }
    return std::nullopt;
  }
};

Tx::Tx(std::shared_ptr<communication::Listener> listener,
       std::shared_ptr<dsp::modem::ModemParts> modem, std::shared_ptr<Switcher> switcher,
       uint16_t productId, uint16_t cmdId, double rateHz, const std::vector<TxOption>& options)
    : listener_(std::move(listener)),
      deviceInput_(std::make_shared<communication::Queue>(kTxRequestQueue)),
      cmd_(NewUserAudio(productId, cmdId, NewQueueField())),
      modem_(std::move(modem)),
      switcher_(std::move(switcher)),
      rateHz_(rateHz),
      agc_(rateHz),
      userInput_(
          kTxUserQueue,
          [this](size_t n) {
            // TrySend runs on its caller's thread outside the lock, while reject needs mu_ held
            // for its counter.
            std::lock_guard lock(mu_);
            reject(common::Sprintf("Tx:Input:frame of %d bytes is over %d", n, kMaxTxFrameBytes));
          }),
      audioBuffer_(dsp::opus::NewSmartBuffer(5000, 20, false)),
      frames_(newTxFrames()),
      idle_(std::make_shared<idle>()) {
  // Options go first, since idle_ copies format_ below and must answer in the same format as
  // Serve.
  for (const auto& o : options) o(*this);
  audioResampler_.Design(48000, rateHz_);
  idle_->requests = deviceInput_;
  idle_->format = format_;
  // The weak pointer keeps the callback from extending the life of idle_ or reaching into this
  // object; once idle_ is gone there is simply no answer.
  cmd_->Field().SetIdle(
      [weak = std::weak_ptr<idle>(idle_)]() -> std::optional<std::array<uint8_t, kTxPacketSize>> {
        if (auto i = weak.lock()) return i->answer();
        return std::nullopt;
      });
  // Requests can arrive from here on, so the silent answer has to be in place already.
  listener_->Receive(cmd_, deviceInput_);
  SetBuffering(kDefaultTxBufferingMs);
  agc_.SetHangTime(1);
  agc_.SetAttack(0.5);
  agc_.SetDecay(40);
  agc_.SetMinGain(-40);
  agc_.SetMaxGain(0);
  agc_.SetMaxAmplitude(-0.01);
  agc_.SetEnabled(true);
}

Tx::~Tx() {
  {
    std::lock_guard lock(runMu_);
    // Assigning an empty jthread requests a stop and joins the old one, so neither task can use
    // this object beyond this block.
    requestTask_ = {};
    userTask_ = {};
  }
  listener_->StopReceiving(cmd_, deviceInput_);
  // A listener still waiting for an answer gets none and goes on.
  cmd_->Close();
}

std::shared_ptr<Tx> NewTx(std::shared_ptr<communication::Listener> listener,
                          std::shared_ptr<dsp::modem::ModemParts> modem,
                          std::shared_ptr<Switcher> switcher, uint16_t productId, uint16_t cmdId,
                          double rateHz, const std::vector<TxOption>& options) {
  return std::make_shared<Tx>(std::move(listener), std::move(modem), std::move(switcher), productId,
                              cmdId, rateHz, options);
}

// When ctx ends, both tasks finish but started_ stays set, so Stop is still needed before another
// Start.
void Tx::Start(const common::Context& ctx) {
  std::lock_guard lock(runMu_);
  if (started_) {
    logs::Errorf("tx already started");
    return;
  }
  started_ = true;
  // Set before the task exists. Set afterwards, it could overwrite the false of a task that ended
  // at once, and idle would never take over.
  cmd_->Field().SetServed(true);
  // jthreads stop through their stop token; each task also ends with the parent context. The
  // request task may thus end long before Stop: its last step hands the answering back.
  requestTask_ = std::jthread([this, ctx](std::stop_token stop) {
    auto [child, cancel] = common::WithCancel(ctx);
    // The task waits on the context and not on the stop token, so a stop has to become a cancel.
    // If the stop came first, the callback runs right here.
    std::stop_callback onStop(stop, [&cancel] { cancel(); });
    serveRequests(child);
    cmd_->Field().SetServed(false);
  });
  userTask_ = std::jthread([this, ctx](std::stop_token stop) {
    auto [child, cancel] = common::WithCancel(ctx);
    std::stop_callback onStop(stop, [&cancel] { cancel(); });
    takeFrames(child);
  });
}

void Tx::Stop() {
  std::lock_guard lock(runMu_);
  if (!started_) {
    logs::Errorf("tx already stopped");
    return;
  }
  // Joining includes the task's last step, so the silent answers have taken over by the time Stop
  // returns.
  requestTask_ = {};
  userTask_ = {};
  started_ = false;
}

void Tx::serveRequests(const common::Context& ctx) {
  // The modem's modulator is this task's while it serves the requests.
  common::Inbox& modemCommands = modem_->ModulatorCommands();
  modemCommands.Serve();
  const common::Defer leave([&] { modemCommands.Leave(); });
  for (;;) {
    auto r = deviceInput_->Recv(ctx);
    if (!r) return;
    modemCommands.Apply();  // between two requests, never within one's block
    Serve(*r);
  }
}

void Tx::takeFrames(const common::Context& ctx) {
  for (;;) {
    auto f = userInput_.Queue().Recv(ctx);
    if (!f) return;
    Receive(*f);
  }
}

// Called with mu_ held. Logs the 1st, 101st, 201st refusal and so on, so a steady stream of bad
// frames does not flood the log, but counts and notifies for each.
void Tx::reject(const std::string& message) {
  if (rejected_ % 100 == 0) {
    logs::Errorf("%s (%d rejected)", message, rejected_ + 1);
  }
  ++rejected_;
  rejectWatch_.Notify();
}

void Tx::Receive(std::span<const uint8_t> frame) {
  auto parsed = commands::headers::ParseClient(frame);
  if (!parsed || parsed->payload.empty()) return;
  const auto& h = parsed->header;
  std::lock_guard lock(mu_);
  // In legacy mode the codec, rate and channels in the header are not compared; the payload goes
  // to the buffer as it is.
  if (legacy()) {
    if (audioBuffer_) audioBuffer_->WriteToBuf(parsed->payload);
    return;
  }
  // A format with 0 channels is matched as mono.
  const int64_t c = std::max<int64_t>(audio_.Channels, 1);
  if (h.Codec == static_cast<uint8_t>(audio_.Codec) && h.AudioChannels == c &&
      h.SampleRate == audio_.SampleRate) {
    if (auto s = frames_.Write(h.PacketCounter, parsed->payload); !s) {
      reject(common::Sprintf("Tx:receive:frame %d: %v", h.PacketCounter, s.error()));
    }
    return;
  }
  reject(common::Sprintf("Tx:receive:frame %s %d Hz %d channels, format %s %d Hz %d channels",
                         dsp::audioformat::String(static_cast<Codec>(h.Codec)), h.SampleRate,
                         h.AudioChannels, dsp::audioformat::String(audio_.Codec), audio_.SampleRate,
                         c));
}

// Fills out with one block, from the store that Receive writes to in the current mode. out must
// hold at least a TxBlock. In legacy mode each value becomes both the real and the imaginary part,
// and a short or missing read leaves zeros.
void Tx::readAudio(std::span<C> out) {
  std::lock_guard lock(mu_);
  if (legacy()) {
    std::fill(out.begin(), out.end(), C{});
    if (!audioBuffer_) return;
    const auto values = audioBuffer_->ReadFromBuf();
    for (size_t i = 0; i < out.size() && i < values.size(); ++i) out[i] = {values[i], values[i]};
    return;
  }
  const TxBlock b = frames_.Read();
  std::copy(b.begin(), b.end(), out.begin());
}

void Tx::Serve(std::span<const uint8_t> request) {
  auto head = udpCommands::ParseStream(request);
  if (!head) return;
  TxBlock audio;
  // Reads as many audio blocks as one packet needs at the radio's rate; what is left over stays in
  // the ring for the next request. A failure ends the filling but not the answer.
  while (ringBuffer_.SizeForRead() < kTxPacketSamples) {
    readAudio(audio);
    auto resampled = audioResampler_.Process(audio);
    if (!resampled) {
      logs::Errorf("failed to process audio resample: %v", resampled.error());
      break;
    }
    // Without this the loop could spin on a resampler that yields nothing.
    if (resampled->empty()) break;
    if (!ringBuffer_.Write(*resampled)) {
      logs::Errorf("Tx:process:ring buffer is full, dropping %d samples", resampled->size());
      break;
    }
  }
  // Every request is answered: what the ring lacks is silence.
  TxSamples block{};
  const size_t have = std::min<size_t>(ringBuffer_.SizeForRead(), kTxPacketSamples);
  if (!ringBuffer_.Read(std::span(block).first(have))) block = {};
  modem_->Modulate(block);
  agc_.Process(block);
  // Last of the three stages, so the agc measures the level before the fades and cannot work
  // against them. It runs for each block, in receive too, because blocks are what move the
  // switcher on.
  if (switcher_) switcher_->Process(block);
  double coeff = 0;
  {
    // Held just for the copy, so encoding does not hold up Receive or the setters.
    std::lock_guard lock(mu_);
    coeff = powerCoeff_;
  }
  const auto packet = encodeTxPacket(format_, *head, block, coeff);
  if (auto s = cmd_->Field().SetBytes(packet); !s) {
    logs::Errorf("failed to set field: %v", s.error());
  }
}

// Needs mu_ held; Legacy is the locking form. Setting the default format explicitly counts as
// legacy too.
bool Tx::legacy() const { return !configured_ || audio_.IsDefault(); }

void Tx::applyThreshold() {
  // The threshold never drops below one frame: buffering of 20 with a frame of 40 gives 40. Must
  // run again after a change of audio_ or bufferingMs_.
  frames_.SetThresholdMS(std::max<int64_t>(bufferingMs_, audio_.FrameDuration().count()));
}

dsp::audioformat::Format Tx::AudioFormat() {
  std::lock_guard lock(mu_);
  return audio_;
}

void Tx::Clear() {
  std::lock_guard lock(mu_);
  if (audioBuffer_) audioBuffer_->Clear();
  frames_.Clear();
  cmd_->Clear();
}

void Tx::ResetAudioFormat() {
  std::lock_guard lock(mu_);
  audio_ = dsp::audioformat::Default();
  configured_ = false;
  frames_.SetFormat(audio_);
  applyThreshold();
}

void Tx::SetAudioFormat(const dsp::audioformat::Format& format) {
  std::lock_guard lock(mu_);
  audio_ = format;
  configured_ = true;
  frames_.SetFormat(format);
  applyThreshold();
  // Audio buffered in legacy mode would otherwise play when that mode comes back.
  if (audioBuffer_) audioBuffer_->Clear();
}

void Tx::SetBuffering(double ms) {
  std::lock_guard lock(mu_);
  // Tested before the clamp, which would let NaN through to the integer cast below.
  if (!std::isfinite(ms)) {
    logs::Errorf("Tx:SetBuffering:buffering %v is not finite, keeping %v", ms, bufferingMs_);
    return;
  }
  const double limited = std::clamp(ms, 0.0, kMaxTxBufferingMs);
  if (limited != ms) {
    logs::Errorf("Tx:SetBuffering:buffering %v is out of range %v-%v, clamped to %v", ms, 0,
                 kMaxTxBufferingMs, limited);
  }
  // The fraction is cut, so 20.7 is kept as 20.
  bufferingMs_ = static_cast<int64_t>(limited);
  if (audioBuffer_) audioBuffer_->SetThresholdBufferingMS(static_cast<int>(bufferingMs_));
  applyThreshold();
}

void Tx::SetTxPowerCoeff(double coeff) {
  std::lock_guard lock(mu_);
  if (!std::isfinite(coeff)) {
    logs::Errorf("Tx:SetTxPowerCoeff:coefficient %v is not finite, keeping %v", coeff, powerCoeff_);
    return;
  }
  // Limited without a log line. 0 sends silence and 1 leaves the samples at their level.
  powerCoeff_ = std::clamp(coeff, 0.0, 1.0);
}

double Tx::PowerCoeff() {
  std::lock_guard lock(mu_);
  return powerCoeff_;
}

// Counts oversized frames, frames in another format and those frames_ refused; frames that do not
// parse or have no payload are dropped uncounted.
uint64_t Tx::Rejected() {
  std::lock_guard lock(mu_);
  return rejected_;
}

common::WakeListener::Listening Tx::OnReject(std::function<void()> fn) {
  return rejectWatch_.Listen(std::move(fn));
}

int64_t Tx::BufferingMs() {
  std::lock_guard lock(mu_);
  return bufferingMs_;
}

bool Tx::Legacy() {
  std::lock_guard lock(mu_);
  return legacy();
}

}  // namespace vesk::device::streams::transmit
