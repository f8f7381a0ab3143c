#pragma once
// Bit-level writing and reading of FLAC frames, most significant bit first. The writer keeps
// up to 63 pending bits and moves them to its byte buffer four bytes at a time; the reader
// reads between a start and an end bit and reports any read past the end, so a frame from the
// outside is never read out of bounds. Owned by one encoder or decoder; not thread-safe.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vesk::dsp::flac {

class BitWriter {
 public:
  void Reset() {
    len_ = 0;
    acc_ = 0;
    nacc_ = 0;
  }
  // value masked to its low `bits` bits, 0 <= bits <= 32.
  void Write(uint32_t value, int bits) {
    if (bits == 0) return;
    acc_ = (acc_ << bits) | (value & maskOf(bits));
    nacc_ += bits;
    if (nacc_ >= 32) drain32();
  }
  void WriteSigned(int32_t value, int bits) { Write(static_cast<uint32_t>(value), bits); }
  // A run of zero bits of any length, 32 at a time.
  void WriteZeros(uint64_t count);
  // One Rice-coded folded value: (u >> k) zero bits, a one bit, the low k bits of u.
  void WriteRice(uint32_t u, int k) {
    uint32_t q = u >> k;
    if (q + 1 + static_cast<uint32_t>(k) <= 32) {
      Write((1u << k) | (u & maskOf(k)), static_cast<int>(q) + 1 + k);
      return;
    }
    WriteZeros(q);
    Write(1, 1);
    Write(u, k);
  }
  // Each value folded (2v for v >= 0, -2v - 1 below) and Rice coded with parameter k <= 30:
  // the residual partition loop, with the writer's state held in registers throughout.
  void WriteRiceFolded(std::span<const int32_t> values, int k);
  // Zero bits up to the next byte boundary, and every pending byte moved to the buffer.
  void AlignAndFlush();
  // The bytes moved so far: all of them after AlignAndFlush.
  std::span<const uint8_t> Bytes() const { return {buf_.data(), len_}; }
  uint64_t BitCount() const { return len_ * 8 + static_cast<uint64_t>(nacc_); }

 private:
  static uint32_t maskOf(int bits) { return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1; }
  void drain32() {
    nacc_ -= 32;
    const uint32_t out = static_cast<uint32_t>(acc_ >> nacc_);
    if (len_ + 4 > buf_.size()) grow();
    uint8_t* p = buf_.data() + len_;
    p[0] = static_cast<uint8_t>(out >> 24);
    p[1] = static_cast<uint8_t>(out >> 16);
    p[2] = static_cast<uint8_t>(out >> 8);
    p[3] = static_cast<uint8_t>(out);
    len_ += 4;
  }
  void grow();

  std::vector<uint8_t> buf_;  // storage; the first len_ bytes are written
  size_t len_ = 0;
  uint64_t acc_ = 0;  // pending bits in the low nacc_ bits
  int nacc_ = 0;
};

class BitReader {
 public:
  BitReader(std::span<const uint8_t> data, uint64_t startBit, uint64_t endBit)
      : data_(data), pos_(startBit), end_(endBit) {}

  // Each gives false, with the position unchanged, when the bits run past the end.
  [[nodiscard]] bool Read(int bits, uint32_t& value);  // 0 <= bits <= 32
  [[nodiscard]] bool ReadSigned(int bits, int32_t& value);
  // Zero bits up to and including the next one bit; `zeros` is their number.
  [[nodiscard]] bool ReadUnary(uint64_t& zeros);

  uint64_t Pos() const { return pos_; }
  uint64_t End() const { return end_; }
  uint64_t Left() const { return end_ - pos_; }

 private:
  // Up to 64 bits starting at pos_, left-aligned; bytes beyond the data read as zero.
  uint64_t peek64() const;

  std::span<const uint8_t> data_;
  uint64_t pos_;
  uint64_t end_;
};

}  // namespace vesk::dsp::flac
