#pragma once
// What a receiver channel's router and main receiver see of a sample extractor: it turns the raw
// receive data of one channel (a UDP datagram or an FTDI chunk, stream header included) into
// blocks of complex IQ samples at full scale 1.0 and offers them, without waiting, to the
// channel's audio and spectrum queues; or appends them, in the single precision the receivers
// work in, to the batch its router gathers. The concrete kinds are Udp and Ftdi.
// Thread-safety: Extract and Append run on the channel's router task; SetSampleRate may be called
// from any task, SetPreampCoeff from one task at a time (the receiver's lock serialises its
// callers), and each implementation says how their values reach the router.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/chan.hpp"
#include "common/inbox.hpp"
#include "vesk/pkg/udpCommands/stream_header.hpp"

namespace vesk::device::extractors {

// A list of complex samples; full scale is 1.0.
using Block = std::vector<std::complex<double>>;
// The bounded queues the extractor offers blocks to; a full queue loses the block.
using BlockQueue = common::Chan<Block>;
// The samples of Block rounded to single precision, as the receivers take them: their front end
// transforms in float, and a sample of the radio's 24 bits is exact in a float's.
using FloatBlock = std::vector<std::complex<float>>;
using FloatBlockQueue = common::Chan<FloatBlock>;

class Extractor {
 public:
  virtual ~Extractor() = default;
  // Either queue may be null: nothing is then offered to it. data is the whole datagram or
  // chunk, its 10 header bytes included; header is those bytes decoded. Failures are logged and
  // the data dropped.
  virtual void Extract(BlockQueue* audio, BlockQueue* spectrum, const udpCommands::Stream& header,
                       std::span<const uint8_t> data) = 0;
  // What Extract offers, rounded to float and appended to out instead: the channel's router
  // gathers its batches there, with no block of its own per datagram. Nothing is appended where
  // Extract would offer nothing.
  virtual void Append(FloatBlock& out, const udpCommands::Stream& header,
                      std::span<const uint8_t> data) = 0;
  // The linear scale factor becomes 10^(dB / 20); it applies from the next datagram or chunk.
  virtual void SetPreampCoeff(double db) = 0;
  virtual void SetSampleRate(double rateHz) = 0;
};

// The double nearest to 1/2147483392 = 1/(8388607 x 256): a widened 24-bit word to full scale.
inline constexpr double kScale24 = 4.656613428188971e-10;

// The signed 32-bit word of one little-endian 24-bit sample: the value times 256.
constexpr int32_t Widen24(const uint8_t* b) {
  return static_cast<int32_t>(static_cast<uint32_t>(b[0]) << 8 | static_cast<uint32_t>(b[1]) << 16 |
                              static_cast<uint32_t>(b[2]) << 24);
}

// The signed 32-bit word of one little-endian 16-bit sample: the value times 65536.
constexpr int32_t Widen16(const uint8_t* b) {
  return static_cast<int32_t>((static_cast<uint32_t>(b[1]) << 8 | b[0]) << 16);
}

namespace detail {
// The linear factor of db, or none when it is not finite (logged at ERROR as op's refusal,
// naming the kept factor).
std::optional<double> PreampFactor(const char* op, double db, double keptFactor);

// An extractor's preamp factor (linear), owned by the extracting task, which takes a new one
// through the Input inbox of its filter bank: it is read once per datagram or chunk, right after
// that inbox was applied, so the samples never wait for a setter. The setters keep their own copy,
// which the refusal names and which shows a new factor at once on their side.
// Thread-safety: Set and Factor one task at a time (the setters'); Applied on the extracting
// task only.
class Preamp {
 public:
  // A value whose factor is not finite is refused (logged as op's, naming the kept factor).
  void Set(const char* op, double db, common::Inbox& inputCommands);
  // The factor last set.
  double Factor() const { return set_; }
  // The factor the extracting task has taken.
  double Applied() const { return applied_; }

 private:
  double set_ = 1;
  double applied_ = 1;
};

// Which of the queues there were refused the block.
struct Refused {
  bool audio = false;
  bool spectrum = false;
};
// What Extract does with an appended block: nothing when it is empty, else the block to each
// queue there is, copied only when both take it (the two receivers run on different tasks).
Refused Offer(Block block, BlockQueue* audio, BlockQueue* spectrum);
}  // namespace detail

}  // namespace vesk::device::extractors
