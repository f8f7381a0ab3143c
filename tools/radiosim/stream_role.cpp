/*
 * Turns a signal function into numbered stream datagrams and sends them through the radio from one
 * background thread. Start hands run to the sender task; run works out how many datagrams are due,
 * emit applies the loss, swap and repeat faults, and Datagram builds the bytes. Wrong payload
 * sizes are applied in Datagram itself, so its result shows that fault too. Each run counts from
 * datagram 0 again.
 */
#include "tools/radiosim/stream_role.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <optional>

namespace tools::radiosim {

SignalFn ToneSignal(double rateHz, double offsetHz, double amp) {
  return [=](uint8_t, uint64_t k) {
    // The phase is taken modulo one turn in integers first, so it stays exact for long runs.
    const double turns = std::fmod(offsetHz * static_cast<double>(k) / rateHz, 1.0);
    return std::polar(amp, 2 * std::numbers::pi * turns);
  };
}

void Put24(Bytes& b, double value) {
  const double r = std::clamp(std::round(value * kFullScale24), -kFullScale24, kFullScale24);
  // std::clamp passes NaN through, so it becomes 0 here. The cast goes through int32_t because
  // converting a negative double straight to an unsigned type is undefined; -1.0 gives -8388607,
  // stored as 01 00 80.
  const auto v = static_cast<uint32_t>(static_cast<int32_t>(std::isnan(r) ? 0 : r));
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v >> 16));
}

Bytes EncodePairs(std::span<const std::complex<double>> pairs, void (*put)(Bytes&, double)) {
  Bytes b;
  b.reserve(pairs.size() * 6);
  for (const auto& s : pairs) {
    put(b, s.real());
    put(b, s.imag());
  }
  return b;
}

Bytes EncodeIq24(std::span<const std::complex<double>> pairs) { return EncodePairs(pairs, Put24); }

StreamRole::StreamRole(Radio& radio, int port, StreamConfig config, SignalFn signal)
    : radio_(radio), port_(port), config_(std::move(config)), signal_(std::move(signal)) {}

void SenderTask::Start(std::function<void(const std::atomic<bool>& stop)> body) {
  // Assigning to a thread that is still joinable ends the program, so the earlier run is joined
  // first. The flag is cleared only after that, or the earlier run could miss its stop request.
  Stop();
  stop_ = false;
  thread_ = std::thread([this, body = std::move(body)] { body(stop_); });
}

void SenderTask::Wait() {
  if (thread_.joinable()) thread_.join();
}

void SenderTask::Stop() {
  stop_ = true;
  Wait();
}

void StreamRole::Start(uint64_t perChannel) {
  sender_.Start([this, perChannel](const std::atomic<bool>& stop) { run(perChannel, stop); });
}

void StreamRole::Send(uint64_t perChannel) {
  Start(perChannel);
  Wait();
}

Bytes StreamRole::Datagram(uint64_t n) const {
  const auto channels = static_cast<uint64_t>(std::max(config_.channels, 1));
  const auto channel = static_cast<uint8_t>(n % channels);
  // Numbers go round the channels: with 2 channels, number 5 is channel 1's third block and starts
  // at its sample 5 / 2 * 200 = 400.
  const uint64_t first = n / channels * kStreamPairs;
  std::vector<std::complex<double>> pairs(kStreamPairs);
  for (size_t k = 0; k < kStreamPairs; ++k) pairs[k] = signal_(channel, first + k);
  Bytes payload = EncodeIq24(pairs);
  if (auto it = config_.faults.payload.find(n); it != config_.faults.payload.end()) {
    payload.resize(it->second, 0xA5);
  }
  const auto channelsByte =
      static_cast<uint8_t>((config_.generation & 0x0F) << 4 | (channels & 0x0F));
  return EncodeStream(radio_.Product(), config_.cmd, static_cast<uint16_t>(config_.firstCount + n),
                      channelsByte, channel, payload);
}

void StreamRole::emit(uint64_t n, std::optional<Bytes>& held) {
  const StreamFaults& f = config_.faults;
  if (f.lose.contains(n)) return;
  Bytes d = Datagram(n);
  // Only one datagram is held at a time: a second swap that comes up meanwhile is sent normally
  // and releases the first. A lost datagram returns above, so it does not release the held one.
  if (f.swap.contains(n) && !held) {
    held = std::move(d);
    return;
  }
  const int copies = f.duplicate.contains(n) ? 2 : 1;
  for (int i = 0; i < copies; ++i) radio_.SendStream(d, port_);
  if (held) {
    radio_.SendStream(*held, port_);
    held.reset();
  }
}

void StreamRole::run(uint64_t perChannel, const std::atomic<bool>& stop) {
  const auto channels = static_cast<uint64_t>(std::max(config_.channels, 1));
  const uint64_t total = perChannel * channels;  // 0: no end
  const double perSecond = config_.rateHz / kStreamPairs * static_cast<double>(channels);
  const auto start = std::chrono::steady_clock::now();
  std::optional<Bytes> held;
  uint64_t n = 0;
  while (!stop && (total == 0 || n < total)) {
    uint64_t due = total == 0 ? n + 64 : total;
    if (config_.paced) {
      // What is due by now goes out in one burst, then a short sleep: the rate stays exact
      // without a system call per datagram for the timing.
      const double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // The + 1 makes datagram 0 due at once; at 480 per second, number 119 is due after 119 / 480
      // s.
      due = static_cast<uint64_t>(elapsed * perSecond) + 1;
      if (total != 0) due = std::min(due, total);
    }
    for (; n < due && !stop; ++n) {
      emit(n, held);
      made_ = n + 1;
    }
    if (config_.paced && n == due) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  // A swapped datagram at the very end, or just before a stop, has no follower to release it, so
  // it goes out here.
  if (held) radio_.SendStream(*held, port_);
}

std::vector<StreamAck> StreamRole::Acks() const {
  std::vector<StreamAck> out;
  for (const Bytes& d : radio_.StreamReplies()) {
    StreamAck a;
    a.size = d.size();
    // A reply shorter than the 10-byte header keeps its size and leaves the other fields at 0.
    if (d.size() >= 10) {
      a.product = Get16(d, 0);
      a.cmd = Get16(d, 2);
      a.length = Get16(d, 4);
      a.count = Get16(d, 6);
      a.channels = d[8];
      a.channel = d[9];
    }
    out.push_back(a);
  }
  return out;
}

}  // namespace tools::radiosim
