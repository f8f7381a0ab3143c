#include "vesk/internal/device/extractors/udp.hpp"

#include <utility>

#include "vesk/pkg/logs/logger.hpp"

namespace vesk::device::extractors {

Udp::Udp(std::shared_ptr<dsp::filters::Filters> filters, std::shared_ptr<dsp::GainControl> gain,
         common::Clock& clock)
    : filters_(std::move(filters)),
      gain_(std::move(gain)),
      audioFullLog_("Udp:Extract:audio buffer is full", clock),
      spectrumFullLog_("Udp:Extract:spectrum buffer is full", clock),
      lengthLog_("Udp:Extract:invalid frame length", clock) {}

std::shared_ptr<Udp> NewUdp(std::shared_ptr<dsp::filters::Filters> filters,
                            std::shared_ptr<dsp::GainControl> gain) {
  return std::make_shared<Udp>(std::move(filters), std::move(gain));
}

void Udp::Extract(BlockQueue* audio, BlockQueue* spectrum, const udpCommands::Stream& header,
                  std::span<const uint8_t> data) {
  Block block;
  Append(block, header, data);
  const detail::Refused refused = detail::Offer(std::move(block), audio, spectrum);
  if (refused.audio) audioFullLog_.Warnf("audio buffer is full");
  if (refused.spectrum) spectrumFullLog_.Warnf("spectrum buffer is full");
}

void Udp::Append(Block& out, const udpCommands::Stream&, std::span<const uint8_t> data) {
  const auto payloadSize =
      static_cast<int64_t>(data.size()) - static_cast<int64_t>(udpCommands::kStreamHeaderSize);
  if (payloadSize != static_cast<int64_t>(kUdpPayloadSize)) {
    lengthLog_.Errorf("Udp:Extract:invalid frame length %d", payloadSize);
    return;
  }
  const uint8_t* p = data.data() + udpCommands::kStreamHeaderSize;
  const double scale = preamp_.load(std::memory_order_relaxed) * kScale24;
  // Locals: the loop's stores into the block cannot make the compiler reload them.
  dsp::GainControl& gain = *gain_;
  // Each pair is decoded as it is appended, rather than into zeros written first.
  for (size_t k = 0; k < kUdpPairs; ++k, p += 6) {
    // The receive gain is read per pair: a user's change lands at once, mid-datagram.
    const double factor = scale * gain.RxGain();
    out.emplace_back(Widen24(p) * factor, Widen24(p + 3) * factor);
  }
  const std::span block(out.end() - kUdpPairs, out.end());
  filters_->Commands(dsp::filters::Part::Input).Apply();
  filters_->NoiseBlanker().Process(block);
  filters_->NotchFilters().Process(block);
}

void Udp::SetPreampCoeff(double db) {
  if (auto factor = detail::PreampFactor("Udp:SetPreampCoeff", db, PreampFactor())) {
    preamp_.store(*factor, std::memory_order_relaxed);
  }
}

void Udp::SetSampleRate(double) {}

double Udp::PreampFactor() { return preamp_.load(std::memory_order_relaxed); }

}  // namespace vesk::device::extractors
