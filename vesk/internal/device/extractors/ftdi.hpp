#pragma once
// The sample extractor of the USB receiver. Its stream arrives as raw byte chunks of
// 512-byte blocks, each a 5-byte marker 55 55 55 55 01, three bytes without samples (bytes 6
// and 7 are the receiver's ADC status word) and 504 bytes of little-endian IQ pairs: 84 pairs
// of 24-bit samples, or 126 pairs of 16-bit samples at the rates above 768 kHz. Samples are
// scaled to full scale 1.0, by the preamp factor and by the receive gain, and collected until
// at least 200 are there; that block goes through the notch filters and then the noise blanker
// and is offered to both queues. After every chunk the automatic preamplifier gets the ADC word
// of the last block read.
// A block cut off by the end of its chunk is lost: the stream is read in whole transfers, and
// a cut block is rare enough that resynchronising on the next marker is the simpler recovery.
// Thread-safety: Extract, Append and Collected run on one task at a time (the router's, which
// serves the bank's Input inbox); the setters come from the command task and from the
// automatic preamplifier's task, SetPreampCoeff one at a time (the receiver's lock serialises
// them). The sample width and the preamp factor are the extracting task's, handed over through
// that inbox with the notches and the blanker (the Input part of the bank), which Extract
// applies before each chunk, so a new width or factor applies from the next chunk on; the
// setters' side keeps the factor it set, so that a step is seen at once there too. The receive
// gain is read per block.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "vesk/internal/device/extractors/extractor.hpp"
#include "vesk/internal/dsp/agc.hpp"
#include "vesk/internal/dsp/filters/filters.hpp"

namespace vesk::device::extractors {

// What the extractor needs of the USB receiver's automatic preamplifier.
class AutoPreamp {
 public:
  virtual ~AutoPreamp() = default;
  // The unsigned 16-bit ADC status word (bit 15 overload, bits 0..13 peak level).
  virtual void SetAdcValue(uint16_t word) = 0;
};

inline constexpr std::array<uint8_t, 5> kFtdiMarker{0x55, 0x55, 0x55, 0x55, 0x01};
inline constexpr size_t kFtdiBlockSize = 512;
inline constexpr size_t kFtdiSamplesOffset = 8;  // marker and three bytes without samples
inline constexpr size_t kFtdiCapacity = 10240;   // samples kept between chunks at most
inline constexpr size_t kFtdiMinBlock = 200;     // samples that make an emission
// The double nearest to 1/(32767 x 65536): a widened 16-bit word to full scale.
inline constexpr double kScale16 = 4.656754985961486e-10;

class Ftdi final : public Extractor {
 public:
  // Preamp factor 1, 24-bit samples, nothing collected. gain: the receiver's gain control (only
  // RxGain is used); filters: its bank (blanker and notches); autoPreamp may be null.
  Ftdi(std::shared_ptr<dsp::GainControl> gain, std::shared_ptr<dsp::filters::FilterParts> filters,
       std::shared_ptr<AutoPreamp> autoPreamp);

  // The stream header is not used. Blocks shorter than 511 bytes are skipped with an INFO line.
  // Fewer than 200 collected samples wait for the next chunk; a full queue loses the block for
  // that queue with an ERROR line.
  void Extract(BlockQueue* audio, BlockQueue* spectrum, const udpCommands::Stream& header,
               std::span<const uint8_t> data) override;
  void Append(FloatBlock& out, const udpCommands::Stream& header,
              std::span<const uint8_t> data) override;
  // A value whose factor is not finite is refused (ERROR) and the old factor stays.
  void SetPreampCoeff(double db) override;
  // rateHz must be in the rate tables (else the process stops with "invalid sample rate"); rate
  // codes above 4 (1536000 Hz and up) carry 16-bit samples.
  void SetSampleRate(double rateHz) override;

  // The factor last set, on the setters' side.
  double PreampFactor() const { return preamp_.Factor(); }
  // The extracting task's: for tests, while no task extracts.
  bool Mode16Bit() const { return mode16bit_; }
  size_t Collected() const { return curIndex_; }

 private:
  // Reads one block's pairs into the collected samples, into.
  template <typename T>
  void readBlock(std::span<const uint8_t> block, double factor, bool mode16bit,
                 std::vector<std::complex<T>>& into);
  // Applies the Input part's commands; whether the blanker or the notches run.
  bool cleaning();
  // The samples are collected in single precision (curFloat_) or double (curVector_) from now.
  void collectIn(bool single);
  // Extract's block (double) or Append's (float): the samples are collected between chunks in
  // double while the blanker or the notches run, which work in it, and otherwise in the
  // block's precision.
  template <typename T>
  void appendAs(std::vector<std::complex<T>>& out, std::span<const uint8_t> data);

  std::shared_ptr<dsp::GainControl> gain_;
  detail::Preamp preamp_;
  // The header bytes of the last block read; bytes 6 and 7 are the ADC word.
  std::array<uint8_t, kFtdiBlockSize> frame_{};
  std::vector<std::complex<double>> curVector_;
  std::vector<std::complex<float>> curFloat_;
  bool single_ = false;  // which of the two holds the collected samples
  bool mode16bit_ = false;
  std::shared_ptr<AutoPreamp> autoPreamp_;
  size_t curIndex_ = 0;
  std::vector<size_t> starts_;  // block starts of the chunk at hand, reused
  std::shared_ptr<dsp::filters::FilterParts> filters_;
};

std::shared_ptr<Ftdi> NewFtdi(std::shared_ptr<dsp::GainControl> gain,
                              std::shared_ptr<dsp::filters::FilterParts> filters,
                              std::shared_ptr<AutoPreamp> autoPreamp);

}  // namespace vesk::device::extractors
