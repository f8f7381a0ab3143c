#pragma once
// The sample extractor of the network radios: each receive datagram carries exactly 200 IQ
// pairs of little-endian 24-bit samples (I then Q) after its 10-byte stream header. The samples
// are scaled to full scale 1.0 (24-bit 8388607 gives 1.0), by the preamp factor and by the
// receiver's receive gain, run through the channel's noise blanker and then its notch filters,
// and each of the two queues gets its own copy of the block.
// Append, the receivers' path, unpacks each pair straight into single precision, each value the
// double one rounded; while the blanker or a notch runs, the datagram is unpacked and cleaned in
// double first, as they work in double.
// Thread-safety: Extract and Append run on one task at a time (the router's); the setter and
// getter come from one task at a time (the receiver's lock serialises them). The preamp factor
// is the router's, handed over through the Input inbox of the bank with the blanker and the
// notches, which Extract and Append apply first: a new factor applies from the next datagram on.
// The gain control's receive gain is a single atomic word, read without a lock: a new one
// applies from the next pair in Extract and from the next datagram in Append, which reads it
// once per datagram (200 pairs, 65 us at 3.072 MS/s) so that its loop is plain arithmetic.

#include <cstddef>
#include <memory>

#include "vesk/internal/device/extractors/extractor.hpp"
#include "vesk/internal/dsp/agc.hpp"
#include "vesk/internal/dsp/filters/filters.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::device::extractors {

inline constexpr size_t kUdpPairs = 200;
inline constexpr size_t kUdpPayloadSize = kUdpPairs * 6;  // bytes after the header

class Udp final : public Extractor {
 public:
  // Preamp factor 1. filters: the channel's bank (only its blanker and notches are used); gain:
  // the main receiver's gain control (only RxGain is used).
  Udp(std::shared_ptr<dsp::filters::FilterParts> filters, std::shared_ptr<dsp::GainControl> gain);

  // A payload of any size but 1200 bytes is logged at ERROR and dropped. The header's fields are
  // not checked: the listener has matched command and channel already. A full queue loses the
  // block for that queue only, with a WARN line.
  void Extract(BlockQueue* audio, BlockQueue* spectrum, const udpCommands::Stream& header,
               std::span<const uint8_t> data) override;
  void Append(FloatBlock& out, const udpCommands::Stream& header,
              std::span<const uint8_t> data) override;
  // A value whose factor is not finite is refused (ERROR) and the old factor stays.
  void SetPreampCoeff(double db) override;
  // Nothing: the datagram format does not depend on the rate.
  void SetSampleRate(double rateHz) override;

  // The factor last set, on the setters' side.
  double PreampFactor() const { return preamp_.Factor(); }

 private:
  // Applies the Input part's commands; whether the blanker or a notch runs.
  bool cleaning();
  // The datagram's pairs in double, cleaned, appended to out; gain() gives the receive gain
  // of each pair.
  template <typename Gain>
  void appendDouble(Block& out, const uint8_t* payload, Gain gain);

  std::shared_ptr<dsp::filters::FilterParts> filters_;
  std::shared_ptr<dsp::GainControl> gain_;
  detail::Preamp preamp_;
  Block cleaned_;  // Append's datagram while the blanker or a notch runs
};

std::shared_ptr<Udp> NewUdp(std::shared_ptr<dsp::filters::FilterParts> filters,
                            std::shared_ptr<dsp::GainControl> gain);

}  // namespace vesk::device::extractors
