/*
 * Makes numbered packets of 16-bit IQ samples from a signal function and sends them through the
 * radio's stream socket in whole series. Packet derives its samples and counter from the packet
 * number alone, so Send just moves the number on and leaves out the packets to be lost. Answers
 * looks at the replies that came after the constructor noted how many there were.
 */
#include "tools/radiosim/bandscope_role.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tools::radiosim {

void PutScope16(Bytes& b, double value) {
  // 1.0 scales to 32768 and is limited to 32767, while -1.0 gives exactly -32768. NaN becomes 0,
  // since converting it to an integer is undefined.
  const double r = std::isnan(value) ? 0 : std::clamp(std::round(value * 32768), -32768.0, 32767.0);
  Put16(b, static_cast<uint16_t>(static_cast<int16_t>(r)));
}

Bytes EncodeIq16(std::span<const std::complex<double>> pairs) {
  return EncodePairs(pairs, PutScope16);
}

BandscopeRole::BandscopeRole(Radio& radio, int port, BandscopeConfig config, SignalFn signal)
    : radio_(radio),
      port_(port),
      config_(std::move(config)),
      signal_(std::move(signal)),
      before_(radio.StreamReplies().size()) {}

Bytes BandscopeRole::Packet(uint64_t n) const {
  std::vector<std::complex<double>> pairs(config_.pairs);
  for (size_t i = 0; i < pairs.size(); ++i) pairs[i] = signal_(0, n * config_.pairs + i);
  Bytes payload = EncodeIq16(pairs);
  // Cuts or pads the finished payload: 256 pairs make 1024 bytes, so a size of 1000 drops the last
  // 24 and one of 1030 adds six bytes of 0x5A.
  if (auto it = config_.payload.find(n); it != config_.payload.end()) {
    payload.resize(it->second, 0x5A);
  }
  return EncodeStream(radio_.Product(), config_.cmd, static_cast<uint16_t>(config_.firstCount + n),
                      1, 0, payload);
}

void BandscopeRole::Send(uint64_t series) {
  const uint64_t end = next_ + series * kBandscopeSeries;
  for (; next_ < end; ++next_) {
    // A lost packet still uses up its number, so the host sees a gap in the counter.
    if (!config_.lose.contains(next_)) radio_.SendStream(Packet(next_), port_);
  }
}

size_t BandscopeRole::Answers() const {
  const auto replies = radio_.StreamReplies();
  return static_cast<size_t>(
      std::count_if(replies.begin() + static_cast<std::ptrdiff_t>(before_), replies.end(),
                    [&](const Bytes& d) { return d.size() >= 4 && Get16(d, 2) == config_.cmd; }));
}

}  // namespace tools::radiosim
