// The transmit path.
// BM_TxServe: the CPU time of one transmit request, from the user's frames (legacy 10 ms Opus
// packets or numbered 50 ms FLAC frames, fed at the pace the requests use them) through the
// jitter buffer, the resampler to the radio's rate, USB modulation, the transmit AGC, the keyed
// switcher and the packet coding, to the packet taken from the answer queue.
// BM_TxRequestToAnswer: transmit requests on loopback at the 48 kHz pace of 240 per second, sent
// from BENCH_PEER_CPU to the stream listener and the started transmitter on BENCH_CPU, with
// numbered FLAC frames fed alongside; the time from each request's send to its answer's arrival.
// Target: median under 500 us and p99 under 2000 us, half the 4.17 ms between two requests, as a
// shared listener holds the receive streams meanwhile.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <opus/opus.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#include "bench/fail.hpp"
#include "vesk/internal/device/commands/headers/client.hpp"
#include "vesk/internal/device/communication/data_listener.hpp"
#include "vesk/internal/device/streams/bench_support.hpp"
#include "vesk/internal/device/streams/modem.hpp"
#include "vesk/internal/device/streams/switcher.hpp"
#include "vesk/internal/device/streams/transmit/tx.hpp"
#include "vesk/internal/dsp/flac/libflac_peer.hpp"
#include "vesk/pkg/udpCommands/udpClient/udp_client.hpp"

namespace {

using namespace vesk::device;
using Bytes = std::vector<uint8_t>;
using streams::bench::PinTo;

constexpr uint16_t kProduct = 0xFF12;
constexpr uint16_t kTxCmd = 0xFFFD;

class nullListener final : public communication::Listener {
 public:
  void Bind() override {}
  void Close() override {}
  void Process(const common::Context&) override {}
  void Receive(vesk::udpCommands::CommandPtr, communication::QueuePtr) override {}
  void ReceiveWithCondition(communication::AnswerCondition, vesk::udpCommands::CommandPtr,
                            communication::QueuePtr) override {}
  void StopReceiving(vesk::udpCommands::CommandPtr, const communication::QueuePtr&) override {}
};

class nullKeyer final : public streams::TxSwitcher {
 public:
  void SetTxEnable(bool) override {}
};

// One user frame: the 18-byte header and the payload.
Bytes userFrame(vesk::dsp::audioformat::Codec codec, uint32_t counter, const Bytes& payload) {
  vesk::device::commands::headers::Client h;
  h.Codec = static_cast<uint8_t>(codec);
  h.AudioChannels = 1;
  h.SampleRate = 48000;
  h.PacketCounter = counter;
  h.Length = static_cast<uint16_t>(payload.size());
  Bytes f(18);
  h.Put(f);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// Ten seconds of a 1 kHz tone at 48 kHz mono as payloads: 10 ms Opus packets from libopus or
// 50 ms FLAC frames from libFLAC. The tone has whole cycles, so the payloads may be looped.
std::pair<std::vector<Bytes>, size_t> tonePayloads(bool flac) {
  std::vector<int16_t> pcm(480000);
  for (size_t t = 0; t < pcm.size(); ++t) {
    pcm[t] = static_cast<int16_t>(
        12000 * std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(t) / 48000));
  }
  if (flac) {
    vesk::dsp::flac::peer::PeerEncoder enc({48000, 1, 5, 2400, false});
    return {enc.Encode(pcm).value_or(std::vector<Bytes>{}), 2400};
  }
  std::vector<Bytes> out;
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &err);
  for (size_t at = 0; at + 480 <= pcm.size(); at += 480) {
    Bytes p(1500);
    const int n = opus_encode(enc, &pcm[at], 480, p.data(), 1500);
    p.resize(static_cast<size_t>(std::max(n, 0)));
    out.push_back(std::move(p));
  }
  opus_encoder_destroy(enc);
  return {std::move(out), 480};
}

// Feeds the transmitter's user frames 100 ms ahead of what the requests have used.
class feeder {
 public:
  explicit feeder(bool flac) : flac_(flac) {
    std::tie(payloads_, frameSamples_) = tonePayloads(flac);
  }
  // Frames due before the next request of a radio at rateHz; give passes each one on.
  template <typename Give>
  void Before(double rateHz, Give&& give) {
    while (static_cast<double>(fed_ * frameSamples_) < used48_ + 4800) {
      give(userFrame(
          flac_ ? vesk::dsp::audioformat::Codec::Flac : vesk::dsp::audioformat::Codec::Opus,
          static_cast<uint32_t>(fed_), payloads_[fed_ % payloads_.size()]));
      ++fed_;
    }
    used48_ += 200 * 48000 / rateHz;
  }

 private:
  const bool flac_;
  std::vector<Bytes> payloads_;
  size_t frameSamples_ = 0;
  size_t fed_ = 0;
  double used48_ = 0;  // samples at 48 kHz the requests have used
};

std::shared_ptr<streams::transmit::Tx> newTx(std::shared_ptr<communication::Listener> listener,
                                             bool flac, double rateHz,
                                             const std::shared_ptr<streams::Switcher>& sw) {
  auto modem = std::make_shared<vesk::device::streams::ModemsManager>(rateHz, rateHz, rateHz);
  modem->SetModulation(4);
  auto tx = streams::transmit::NewTx(std::move(listener), modem, sw, kProduct, kTxCmd, rateHz);
  if (flac) tx->SetAudioFormat({vesk::dsp::audioformat::Codec::Flac, 48000, 1, 50, 5});
  tx->SetBuffering(20);
  return tx;
}

Bytes request(uint16_t count) {
  Bytes r(10, 0);
  const uint16_t fields[] = {kProduct, kTxCmd, 1200, count};
  for (size_t i = 0; i < 4; ++i) {
    r[2 * i] = static_cast<uint8_t>(fields[i]);
    r[2 * i + 1] = static_cast<uint8_t>(fields[i] >> 8);
  }
  r[8] = 1;
  return r;
}

void BM_TxServe(benchmark::State& state) {
  const bool flac = state.range(0) != 0;
  const double rate = state.range(1) == 39062 ? 39062.5 : static_cast<double>(state.range(1));
  PinTo("BENCH_CPU");
  nullKeyer keyer;
  auto sw = streams::NewRxToTxSwitcher(&keyer, nullptr);
  sw->SetRxToTxDelay(10);
  sw->TX();
  auto tx = newTx(std::make_shared<nullListener>(), flac, rate, sw);
  feeder feed(flac);
  uint16_t count = 0;
  const auto one = [&] {
    feed.Before(rate, [&](const Bytes& f) { tx->Receive(f); });
    tx->Serve(request(count++));
    benchmark::DoNotOptimize(tx->Command()->Field().Bytes());
  };
  for (int i = 0; i < 100; ++i) one();  // past the switch to transmit
  for (auto _ : state) one();
  state.SetItemsProcessed(state.iterations());
  state.counters["realtime"] = benchmark::Counter(
      200 / rate, benchmark::Counter::kIsIterationInvariantRate);  // signal seconds per CPU second
}

BENCHMARK(BM_TxServe)
    ->ArgNames({"flac", "rate"})
    ->Args({0, 48000})
    ->Args({1, 48000})
    ->Args({1, 39062})
    ->Unit(benchmark::kMicrosecond);

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void BM_TxRequestToAnswer(benchmark::State& state) {
  const char* s = std::getenv("BENCH_TX_SECONDS");
  const double seconds = s && *s ? std::atof(s) : 5;
  const size_t count = static_cast<size_t>(240 * seconds);
  PinTo("BENCH_CPU");  // the listener's and the transmitter's threads start from here

  // The radio's side: a plain socket, so that nothing of the stream code measures itself.
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in radio{};
  radio.sin_family = AF_INET;
  radio.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof radio;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&radio), sizeof radio) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&radio), &len) != 0) {
    bench::Fail(state, "radio socket");
    return;
  }
  timeval limit{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  auto udp = vesk::udpCommands::udpClient::UdpClient::NewUdpClient(
      0, "127.0.0.1:" + std::to_string(ntohs(radio.sin_port)), true, 1 << 20, "127.0.0.1");
  if (!udp) {
    bench::Fail(state, "udp client");
    return;
  }
  auto listener = std::make_shared<communication::DataListener>(std::move(*udp));
  listener->Bind();
  sockaddr_in vesk{};
  vesk.sin_family = AF_INET;
  vesk.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  vesk.sin_port = htons(static_cast<uint16_t>(listener->Udp().LocalPort()));
  auto [ctx, cancel] = common::WithCancel(common::Context::Background());
  std::jthread loop([&, c = ctx] { listener->Process(c); });
  nullKeyer keyer;
  auto sw = streams::NewRxToTxSwitcher(&keyer, nullptr);
  sw->SetRxToTxDelay(10);
  sw->TX();
  auto tx = newTx(listener, true, 48000, sw);
  tx->Start(ctx);
  PinTo("BENCH_PEER_CPU");  // the radio and the user

  feeder feed(true);
  std::vector<double> us;
  size_t unanswered = 0;
  uint16_t next = 0;
  Bytes answer(2048);
  for (auto _ : state) {
    const auto period = std::chrono::nanoseconds(1000000000 / 240);
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < count; ++i) {
      feed.Before(48000, [&](Bytes f) { (void)tx->Input().TrySend(std::move(f)); });
      std::this_thread::sleep_until(start + period * static_cast<int64_t>(i));
      const Bytes r = request(next++);
      const auto t0 = std::chrono::steady_clock::now();
      sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&vesk), sizeof vesk);
      const ssize_t n = recv(fd, answer.data(), answer.size(), 0);
      const auto t1 = std::chrono::steady_clock::now();
      if (n != 1210) {
        ++unanswered;
        continue;
      }
      us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  tx->Stop();
  cancel();
  listener->Close();
  loop = {};
  close(fd);
  state.counters["median_us"] = percentile(us, 0.5);
  state.counters["p99_us"] = percentile(us, 0.99);
  state.counters["max_us"] = percentile(us, 1);
  state.counters["unanswered"] = static_cast<double>(unanswered);
}

BENCHMARK(BM_TxRequestToAnswer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
