#pragma once
// For the stream tests: a channel listener that records subscriptions and lets the test deliver
// buffers, the radio's datagram and USB block coding of a complex signal (written from the wire
// tables, independently of the extractors), and waits on queues with a deadline.

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/chan.hpp"
#include "common/testing.hpp"
#include "tools/radiosim/frames.hpp"
#include "tools/radiosim/radio.hpp"
#include "vesk/internal/device/communication/data_listener.hpp"
#include "vesk/internal/device/streams/receive/audio_encoder.hpp"
#include "vesk/internal/device/streams/receive/ddc.hpp"
#include "vesk/internal/dsp/flac/libflac_peer.hpp"
#include "vesk/pkg/udpCommands/udpClient/udp_client.hpp"

namespace vesk::device::streams::receive::testing {

using namespace std::chrono_literals;
using Complex = std::complex<double>;

// Records ReceiveChannel and StopReceiving; Deliver offers a buffer to every subscriber of the
// channel, as the stream listener does. Process counts its runs and waits for the context.
class FakeListener final : public ChannelListener {
 public:
  void Process(const common::Context& ctx) override {
    {
      std::lock_guard lock(mu_);
      ++running_;
      ++runs_;
      maxRunning_ = std::max(maxRunning_, running_);
    }
    runningChanged_.notify_all();
    ctx.Wait();
    {
      std::lock_guard lock(mu_);
      --running_;
    }
    runningChanged_.notify_all();
  }
  void ReceiveChannel(udpCommands::CommandPtr key, uint8_t channel,
                      communication::QueuePtr queue) override {
    std::lock_guard lock(mu_);
    subs_.push_back({std::move(key), channel, std::move(queue)});
    ++subscriptions_;
  }
  void StopReceiving(udpCommands::CommandPtr, const communication::QueuePtr& queue) override {
    std::lock_guard lock(mu_);
    std::erase_if(subs_, [&](const sub& s) { return s.queue == queue; });
  }
  // Offers the buffer to the subscribers of channel; how many took it.
  int Deliver(uint8_t channel, const communication::Datagram& buffer) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& s : subs_) {
      if (s.channel == channel && s.queue->TrySend(buffer)) ++n;
    }
    return n;
  }
  size_t Subscribed() {
    std::lock_guard lock(mu_);
    return subs_.size();
  }
  int Subscriptions() {
    std::lock_guard lock(mu_);
    return subscriptions_;
  }
  int Running() {
    std::lock_guard lock(mu_);
    return running_;
  }
  // Waits until n Process runs are under way.
  [[nodiscard]] bool AwaitRunning(int n) {
    std::unique_lock lock(mu_);
    return runningChanged_.wait_for(lock, common::testing::kDeadline,
                                    [&] { return running_ == n; });
  }
  int MaxRunning() {
    std::lock_guard lock(mu_);
    return maxRunning_;
  }
  std::vector<uint16_t> KeyCommands() {
    std::lock_guard lock(mu_);
    std::vector<uint16_t> out;
    for (auto& s : subs_) out.push_back(s.key->Header().CmdID());
    return out;
  }

 private:
  struct sub {
    udpCommands::CommandPtr key;
    uint8_t channel;
    communication::QueuePtr queue;
  };
  std::mutex mu_;  // guards: every field below
  std::vector<sub> subs_;
  int subscriptions_ = 0;
  int running_ = 0;
  std::condition_variable runningChanged_;
  int runs_ = 0;
  int maxRunning_ = 0;
};

// The simulated radio and a real stream listener of its stream socket on loopback, whose Process
// task runs with ctx until the rig goes.
struct LoopbackRig {
  explicit LoopbackRig(tools::radiosim::RadioConfig config = {}) : radio(std::move(config)) {
    EXPECT_TRUE(radio.Start());
    auto udp = udpCommands::udpClient::UdpClient::NewUdpClient(
        0, "127.0.0.1:" + std::to_string(radio.StreamPort()), true, 1 << 20, "127.0.0.1");
    EXPECT_TRUE(udp);
    listener = std::make_shared<communication::DataListener>(std::move(udp.value()));
    listener->Bind();
    std::tie(ctx, cancel) = common::WithCancel(common::Context::Background());
    loop = std::jthread([this] { listener->Process(ctx); });
  }
  ~LoopbackRig() {
    cancel();
    listener->Close();
    loop = {};
    radio.Stop();
  }
  // The listener's port, where the radio sends its stream.
  int Port() { return listener->Udp().LocalPort(); }

  tools::radiosim::Radio radio;
  std::shared_ptr<communication::DataListener> listener;
  common::Context ctx;
  common::CancelFunc cancel;
  std::jthread loop;
};

// Full scale of the radio's 24-bit samples.
// The stream header the tests' datagrams carry.
inline const udpCommands::StreamHeader kHeader(0xFF32, 0x0040, 0, 0, 0, 0);

inline constexpr double kFull24 = 8388607;

inline void put24(tools::radiosim::Bytes& b, double v) {
  const auto s = static_cast<int32_t>(std::lround(std::clamp(v, -1.0, 1.0) * kFull24));
  const auto u = static_cast<uint32_t>(s);
  b.push_back(static_cast<uint8_t>(u));
  b.push_back(static_cast<uint8_t>(u >> 8));
  b.push_back(static_cast<uint8_t>(u >> 16));
}

inline void put16(tools::radiosim::Bytes& b, double v) {
  const auto s = static_cast<int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 32767));
  const auto u = static_cast<uint16_t>(s);
  b.push_back(static_cast<uint8_t>(u));
  b.push_back(static_cast<uint8_t>(u >> 8));
}

// One receive datagram: 200 pairs of 24-bit I, Q from signal[at..at+200) after the header.
inline tools::radiosim::Bytes Datagram(std::span<const Complex> signal, size_t at, uint16_t product,
                                       uint16_t cmd, uint8_t channel, uint16_t count,
                                       uint8_t channels = 1) {
  tools::radiosim::Bytes payload;
  payload.reserve(1200);
  for (size_t k = at; k < at + 200; ++k) {
    put24(payload, signal[k].real());
    put24(payload, signal[k].imag());
  }
  return tools::radiosim::EncodeStream(product, cmd, count, channels, channel, payload);
}

// The receive datagrams of a signal, numbered from firstCount.
inline std::vector<tools::radiosim::Bytes> Datagrams(std::span<const Complex> signal,
                                                     uint16_t product, uint16_t cmd,
                                                     uint8_t channel, uint16_t firstCount = 0) {
  std::vector<tools::radiosim::Bytes> out;
  uint16_t count = firstCount;
  for (size_t at = 0; at + 200 <= signal.size(); at += 200) {
    out.push_back(Datagram(signal, at, product, cmd, channel, count++));
  }
  return out;
}

// The USB receiver's 512-byte blocks of a signal: marker 55 55 55 55 01, three bytes (ADC word
// at 6..7), then 84 pairs of 24-bit or 126 pairs of 16-bit samples.
inline tools::radiosim::Bytes UsbBlocks(std::span<const Complex> signal, bool sixteen) {
  tools::radiosim::Bytes out;
  const size_t pairs = sixteen ? 126 : 84;
  for (size_t at = 0; at + pairs <= signal.size(); at += pairs) {
    for (uint8_t b : {0x55, 0x55, 0x55, 0x55, 0x01, 0x00, 0x00, 0x00}) out.push_back(b);
    for (size_t k = at; k < at + pairs; ++k) {
      if (sixteen) {
        put16(out, signal[k].real());
        put16(out, signal[k].imag());
      } else {
        put24(out, signal[k].real());
        put24(out, signal[k].imag());
      }
    }
  }
  return out;
}

// Decodes the records of one stream (mono) in order.
class AudioSink {
 public:
  ~AudioSink() {
    if (opus_) opus_decoder_destroy(opus_);
  }
  void Add(const Audio& a) {
    if (last_) {
      EXPECT_EQ(a.Counter, *last_ + 1) << "counters consecutive";
    }
    last_ = a.Counter;
    rate_ = a.SampleRate;
    ASSERT_TRUE(a.Channels == 1 || a.Channels == 2);
    const int ch = a.Channels;
    std::vector<double> frame;  // interleaved
    switch (a.Codec) {
      case dsp::audioformat::Codec::Opus: {
        int err = 0;
        if (!opus_) opus_ = opus_decoder_create(static_cast<opus_int32>(a.SampleRate), ch, &err);
        ASSERT_EQ(err, 0);
        std::vector<float> pcm(5760 * 2);
        const int n =
            opus_decode_float(opus_, a.Payload.data(), static_cast<opus_int32>(a.Payload.size()),
                              pcm.data(), 5760, 0);
        ASSERT_GT(n, 0);
        frame.assign(pcm.begin(), pcm.begin() + n * ch);
        break;
      }
      case dsp::audioformat::Codec::Flac: {
        const unsigned block = a.SampleRate / 20;  // 50 ms
        auto d = dsp::flac::peer::DecodeBareFrame(a.Payload, block, a.SampleRate,
                                                  static_cast<unsigned>(ch));
        ASSERT_EQ(d.error, "");
        for (int16_t s : d.samples) frame.push_back(s / 32767.0);
        break;
      }
      case dsp::audioformat::Codec::Pcm:
        for (size_t i = 0; i + 1 < a.Payload.size(); i += 2) {
          const auto s = static_cast<int16_t>(a.Payload[i] | a.Payload[i + 1] << 8);
          frame.push_back(s / 32767.0);
        }
        break;
    }
    for (size_t i = 0; i < frame.size(); i += static_cast<size_t>(ch)) {
      samples.push_back(frame[i]);
      if (ch == 2) right.push_back(frame[i + 1]);
    }
  }
  double Seconds() const { return rate_ ? static_cast<double>(samples.size()) / rate_ : 0; }
  uint32_t Rate() const { return rate_; }

  std::vector<double> samples;  // mono, or the left channel
  std::vector<double> right;

 private:
  OpusDecoder* opus_ = nullptr;
  std::optional<uint32_t> last_;
  uint32_t rate_ = 0;
};

// Waits (real time, bounded) for the next item of a queue.
template <typename T>
std::optional<T> Next(common::Chan<T>& q, std::chrono::milliseconds limit = 10s) {
  auto v = q.RecvFor(limit);
  if (!v) return std::nullopt;
  return std::move(*v);
}

using common::testing::AwaitDrained;

}  // namespace vesk::device::streams::receive::testing
