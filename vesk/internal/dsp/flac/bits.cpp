/*
 * Packs bit fields into bytes and reads them back, most significant bit first. The writer shifts
 * new bits in at the low end of acc_ and takes finished bytes from the top, with fewer than 32
 * bits pending between calls. The reader works from a 64-bit window that peek64 builds anew at
 * pos_ for each read.
 */
#include "vesk/internal/dsp/flac/bits.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vesk::dsp::flac {

void BitWriter::WriteZeros(uint64_t count) {
  while (count >= 32) {
    Write(0, 32);
    count -= 32;
  }
  Write(0, static_cast<int>(count));
}

void BitWriter::WriteRiceFolded(std::span<const int32_t> values, int k) {
  // Locals instead of the members: a store through the byte buffer may alias a member, which
  // the compiler would then reload and store again around every byte.
  uint64_t acc = acc_;
  int nacc = nacc_;
  size_t len = len_;
  uint8_t* buf = buf_.data();
  size_t cap = buf_.size();
  const uint32_t low = maskOf(k);
  const uint32_t stop = 1u << k;
  for (const int32_t v : values) {
    // Folding puts the sign in the lowest bit, so small magnitudes stay small: -3 becomes 5 and 3
    // becomes 6.
    const uint32_t u = (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31);
    const uint32_t q = u >> k;
    // A code above 32 bits could overflow acc, so WriteRice splits it. The members must be current
    // before that call, and the locals reloaded after it, as it may also grow the buffer.
    if (q + 1 + static_cast<uint32_t>(k) > 32) {
      acc_ = acc;
      nacc_ = nacc;
      len_ = len;
      WriteRice(u, k);
      acc = acc_;
      nacc = nacc_;
      len = len_;
      buf = buf_.data();
      cap = buf_.size();
      continue;
    }
    const int bits = static_cast<int>(q) + 1 + k;
    // The shift itself supplies the q leading zeros. With k = 2 and u = 5, q is 1 and the four
    // bits are 0101.
    acc = (acc << bits) | stop | (u & low);
    nacc += bits;
    if (nacc >= 32) {
      nacc -= 32;
      if (len + 4 > cap) {
        len_ = len;
        grow();
        buf = buf_.data();
        cap = buf_.size();
      }
      const uint32_t out = __builtin_bswap32(static_cast<uint32_t>(acc >> nacc));
      std::memcpy(buf + len, &out, sizeof out);
      len += 4;
    }
  }
  acc_ = acc;
  nacc_ = nacc;
  len_ = len;
}

void BitWriter::grow() { buf_.resize(std::max<size_t>(256, buf_.size() * 2)); }

void BitWriter::AlignAndFlush() {
  int pad = (8 - nacc_ % 8) % 8;
  Write(0, pad);
  while (nacc_ >= 8) {
    nacc_ -= 8;
    if (len_ + 1 > buf_.size()) grow();
    buf_[len_++] = static_cast<uint8_t>(acc_ >> nacc_);
  }
}

uint64_t BitReader::peek64() const {
  size_t byte = static_cast<size_t>(pos_ >> 3);
  uint64_t v = 0;
  size_t avail = byte < data_.size() ? data_.size() - byte : 0;
  if (avail >= 8) {
    for (int i = 0; i < 8; ++i) v = (v << 8) | data_[byte + i];
  } else {
    for (size_t i = 0; i < 8; ++i) v = (v << 8) | (i < avail ? data_[byte + i] : 0);
  }
  return v << (pos_ & 7);
}

bool BitReader::Read(int bits, uint32_t& value) {
  if (bits == 0) {
    value = 0;
    return true;
  }
  if (static_cast<uint64_t>(bits) > end_ - pos_) return false;
  // peek64 holds at least 57 valid bits after the in-byte offset, enough for 32.
  value = static_cast<uint32_t>(peek64() >> (64 - bits));
  pos_ += static_cast<uint64_t>(bits);
  return true;
}

bool BitReader::ReadSigned(int bits, int32_t& value) {
  uint32_t u;
  if (!Read(bits, u)) return false;
  if (bits == 0) {
    value = 0;
  } else if (bits == 32) {
    value = static_cast<int32_t>(u);
  } else {
    uint32_t sign = 1u << (bits - 1);
    // Sign extension without a branch: for 4 bits, 14 ^ 8 = 6 and 6 - 8 = -2.
    value = static_cast<int32_t>((u ^ sign) - sign);
  }
  return true;
}

bool BitReader::ReadUnary(uint64_t& zeros) {
  uint64_t start = pos_;
  uint64_t count = 0;
  while (pos_ < end_) {
    uint64_t left = end_ - pos_;
    // Up to 7 bits of the window are lost to the offset within the byte, leaving 57 that are
    // certain to be real.
    int window = left < 57 ? static_cast<int>(left) : 57;
    uint64_t bits = peek64() >> (64 - window);  // the next `window` bits
    if (bits != 0) {
      int lead = std::countl_zero(bits) - (64 - window);
      count += static_cast<uint64_t>(lead);
      pos_ += static_cast<uint64_t>(lead) + 1;
      zeros = count;
      return true;
    }
    count += static_cast<uint64_t>(window);
    pos_ += static_cast<uint64_t>(window);
  }
  // A run without a closing one bit restores the position, as the header promises for a failed
  // read.
  pos_ = start;
  return false;
}

}  // namespace vesk::dsp::flac
