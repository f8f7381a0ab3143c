/*
 * Turns one complete FLAC frame of 16-bit mono or stereo into interleaved samples. Decode parses
 * the header, checks the CRC-16 over the whole frame, and only then unpacks subframes into ch_,
 * one buffer per channel. Each subframe is rebuilt in place: warm-up samples, then residuals, then
 * the predictor that turns the residuals into samples. Stereo decorrelation and the 16-bit range
 * check come last. The buffers in ch_ are scratch that grows and is reused between calls, so one
 * Decoder must not run two calls at once.
 */
#include "vesk/internal/dsp/flac/decoder.hpp"

#include <bit>

#include "common/format.hpp"
#include "vesk/internal/dsp/flac/bits.hpp"
#include "vesk/internal/dsp/flac/flac.hpp"

namespace vesk::dsp::flac {
namespace {

using common::Errorf;
using common::Fail;

// Filled by parseHeader, which returns it only after the CRC-8 has matched. length is also the
// byte offset at which the first subframe starts.
struct Header {
  int blockSize = 0;
  int sampleRate = 0;
  int assignment = 0;
  int channels = 0;
  size_t length = 0;  // bytes, CRC-8 included
};

// For input that breaks the format. Valid but unsupported settings, such as another sample size or
// more than two channels, get a plain error without ErrCorrupt.
common::Error corrupt(std::string_view what) { return Errorf("%w: %s", ErrCorrupt, what); }

// The smallest value that needs a coded number of each length (index = length in bytes).
constexpr std::array<uint64_t, 8> minCoded = {0,     0,       128,      2048,
                                              65536, 2097152, 67108864, 2147483648ull};

// Skips the coded frame number at pos; gives the position after it.
common::Result<size_t> skipCodedNumber(std::span<const uint8_t> f, size_t pos, bool variable) {
  if (pos >= f.size()) return Fail(ErrTruncated);
  const uint8_t b0 = f[pos];
  int len;
  uint64_t value;
  if ((b0 & 0x80) == 0) {
    len = 1;
    value = b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    value = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    value = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    value = b0 & 0x07;
  } else if ((b0 & 0xFC) == 0xF8) {
    len = 5;
    value = b0 & 0x03;
  } else if ((b0 & 0xFE) == 0xFC) {
    len = 6;
    value = b0 & 0x01;
  } else if (b0 == 0xFE) {
    len = 7;
    value = 0;
  } else {
    return Fail(corrupt("bad coded number"));
  }
  // Equality is refused too, so at least one byte follows the number; the CRC-8 read in
  // parseHeader relies on this.
  if (static_cast<size_t>(len) >= f.size() - pos) return Fail(ErrTruncated);
  for (int i = 1; i < len; ++i) {
    const uint8_t b = f[pos + static_cast<size_t>(i)];
    if ((b & 0xC0) != 0x80) return Fail(corrupt("bad coded number"));
    value = (value << 6) | (b & 0x3F);
  }
  // Each value has one accepted encoding, the shortest: 127 in two bytes is refused because that
  // length starts at 128.
  if (value < minCoded[static_cast<size_t>(len)]) return Fail(corrupt("overlong coded number"));
  // Seven bytes carry up to 36 bits, which only a variable block size stream may use, for its
  // sample number; a frame number stays within 31 bits.
  if (len == 7 && !variable) return Fail(corrupt("frame number too large"));
  return pos + static_cast<size_t>(len);
}

common::Result<Header> parseHeader(std::span<const uint8_t> f) {
  if (f.size() < 6) return Fail(ErrTruncated);
  if (f[0] != 0xFF || (f[1] != 0xF8 && f[1] != 0xF9)) return Fail(corrupt("bad sync code"));
  const bool variable = (f[1] & 1) != 0;
  if (f[3] & 1) return Fail(corrupt("reserved bit is set"));
  const int sizeCode = (f[3] >> 1) & 7;
  if (sizeCode != kSampleSizeCode16) {
    return Fail(Errorf("unsupported sample size code %d, only 16 bit is accepted", sizeCode));
  }
  auto after = skipCodedNumber(f, 4, variable);
  if (!after) return Fail(after.error());
  size_t pos = *after;

  Header h;
  const int blockCode = f[2] >> 4;
  if (blockCode == 0) return Fail(corrupt("reserved block size code"));
  if (blockCode == 6 || blockCode == 7) {
    const size_t nb = blockCode == 6 ? 1 : 2;
    if (nb >= f.size() - pos) return Fail(ErrTruncated);
    // The field stores the size less one, so 0x0F 0xFF under code 7 means 4096 samples.
    h.blockSize = (blockCode == 6 ? f[pos] : (f[pos] << 8) | f[pos + 1]) + 1;
    pos += nb;
  } else {
    h.blockSize = BlockSizeOfCode(blockCode);
  }
  if (h.blockSize > kMaxDecodeBlockSize) {
    return Fail(Errorf("block size %d exceeds %d", h.blockSize, kMaxDecodeBlockSize));
  }

  const int rateCode = f[2] & 0x0F;
  if (rateCode == 0) {
    return Fail(
        common::Error("sample rate is left to STREAMINFO, which a bare frame does not have"));
  }
  if (rateCode == 15) return Fail(corrupt("invalid sample rate code"));
  if (rateCode <= 11) {
    h.sampleRate = kRateCodes[static_cast<size_t>(rateCode)];
  } else {
    const size_t nb = rateCode == 12 ? 1 : 2;
    if (nb >= f.size() - pos) return Fail(ErrTruncated);
    const int v = rateCode == 12 ? f[pos] : (f[pos] << 8) | f[pos + 1];
    // Code 12 counts in kHz, 13 in Hz and 14 in tens of Hz, so 4410 under code 14 is 44100 Hz.
    h.sampleRate = rateCode == 12 ? v * 1000 : rateCode == 13 ? v : v * 10;
    pos += nb;
  }
  if (h.sampleRate == 0) return Fail(corrupt("zero sample rate"));

  // pos < f.size(): every field above left at least one byte after it.
  if (Crc8(f.subspan(0, pos)) != f[pos]) return Fail(corrupt("header crc mismatch"));

  h.assignment = f[3] >> 4;
  if (h.assignment == kAssignMono) {
    h.channels = 1;
  } else if (h.assignment == kAssignLeftRight || h.assignment == kAssignLeftSide ||
             h.assignment == kAssignSideRight || h.assignment == kAssignMidSide) {
    h.channels = 2;
  } else if (h.assignment <= 7) {
    return Fail(Errorf("unsupported channel count %d", h.assignment + 1));
  } else {
    return Fail(corrupt("reserved channel assignment"));
  }
  h.length = pos + 1;
  return h;
}

common::Status readWarmup(BitReader& br, int32_t* out, int order, int n, int w) {
  // Must come before the loop: out has room for n samples, and a larger order would write beyond
  // the block.
  if (order > n) return Fail(corrupt("predictor order above block size"));
  for (int i = 0; i < order; ++i) {
    if (!br.ReadSigned(w, out[i])) return Fail(ErrTruncated);
  }
  return common::Ok();
}

// Writes residuals to out[order] up to out[n - 1], leaving the warm-up samples before them alone.
// The block is cut into 2^p equal partitions, each with its own Rice parameter.
common::Status readResidual(BitReader& br, int32_t* out, int order, int n) {
  uint32_t method;
  if (!br.Read(2, method)) return Fail(ErrTruncated);
  if (method > 1) return Fail(corrupt("reserved residual coding method"));
  const int paramBits = method == 0 ? 4 : 5;
  const uint32_t escape = method == 0 ? 15 : 31;
  uint32_t p;
  if (!br.Read(4, p)) return Fail(ErrTruncated);
  const int parts = 1 << p;
  // Partitions must divide the block evenly, and the first must hold at least the warm-up samples,
  // or its count would go negative. With n = 4096, p = 3 and order 2, the first holds 510
  // residuals and the other seven 512 each.
  if (n % parts != 0 || (n >> p) < order) return Fail(corrupt("inconsistent residual partitions"));
  const int len = n >> p;
  int idx = order;
  for (int part = 0; part < parts; ++part) {
    const int count = part == 0 ? len - order : len;
    uint32_t k;
    if (!br.Read(paramBits, k)) return Fail(ErrTruncated);
    // The escape parameter means plain signed values of e bits instead of Rice codes; e = 0
    // consumes nothing and yields zeros.
    if (k == escape) {
      uint32_t e;
      if (!br.Read(5, e)) return Fail(ErrTruncated);
      for (int i = 0; i < count; ++i) {
        if (!br.ReadSigned(static_cast<int>(e), out[idx + i])) return Fail(ErrTruncated);
      }
    } else {
      // The largest quotient that still fits 32 bits once shifted left by k. Without this bound a
      // long zero run would silently lose its high bits.
      const uint64_t limit = 0xFFFFFFFFull >> k;
      for (int i = 0; i < count; ++i) {
        uint64_t q;
        if (!br.ReadUnary(q)) return Fail(ErrTruncated);
        if (q > limit) return Fail(corrupt("residual out of range"));
        uint32_t r;
        if (!br.Read(static_cast<int>(k), r)) return Fail(ErrTruncated);
        const uint32_t u = (static_cast<uint32_t>(q) << k) | r;
        // Undoes the sign folding: an odd u is negative, so 5 gives 2 ^ 0xFFFFFFFF = -3, and 6
        // gives 3.
        out[idx + i] = static_cast<int32_t>((u >> 1) ^ (0u - (u & 1)));
      }
    }
    idx += count;
  }
  return common::Ok();
}

// sample[i] = ((sum of c_j * sample[i - j]) >> shift) + residual[i], within w bits.
common::Status rebuild(int32_t* s, int n, const int32_t* coefs, int order, int shift, int w) {
  const int64_t lo = -(int64_t{1} << (w - 1));
  const int64_t hi = (int64_t{1} << (w - 1)) - 1;
  // Runs upwards because s[i] enters as a residual and leaves as a sample that the next
  // predictions read. The 64-bit sum cannot overflow with at most 32 coefficients of 15 bits and
  // samples of 17.
  for (int i = order; i < n; ++i) {
    int64_t sum = 0;
    for (int j = 0; j < order; ++j) sum += int64_t{coefs[j]} * s[i - j - 1];
    const int64_t v = (sum >> shift) + s[i];
    if (v < lo || v > hi) return Fail(corrupt("sample out of range"));
    s[i] = static_cast<int32_t>(v);
  }
  return common::Ok();
}

// Decodes one channel's n samples into out. width is the nominal sample size; everything is coded
// in w = width - k bits, and the k wasted low bits are put back as zeros at the end.
common::Status readSubframe(BitReader& br, int32_t* out, int n, int width) {
  uint32_t head;
  if (!br.Read(8, head)) return Fail(ErrTruncated);
  if (head & 0x80) return Fail(corrupt("subframe padding bit is set"));
  int k = 0;
  if (head & 1) {
    uint64_t zeros;
    if (!br.ReadUnary(zeros)) return Fail(ErrTruncated);
    // At least one bit must remain per sample: at width 16, 15 wasted bits pass and 16 are
    // refused.
    if (zeros + 1 >= static_cast<uint64_t>(width)) {
      return Fail(Errorf("%w: wasted bits %d", ErrCorrupt, zeros + 1));
    }
    k = static_cast<int>(zeros) + 1;
  }
  const int w = width - k;
  const int type = static_cast<int>((head >> 1) & 0x3F);
  if (type == 0) {
    int32_t v;
    if (!br.ReadSigned(w, v)) return Fail(ErrTruncated);
    for (int i = 0; i < n; ++i) out[i] = v;
  } else if (type == 1) {
    for (int i = 0; i < n; ++i) {
      if (!br.ReadSigned(w, out[i])) return Fail(ErrTruncated);
    }
  } else if (type >= 8 && type <= 12) {
    // Order 0 to 4 picks a row of kFixedCoefs. At order 0 there is no warm-up and the residuals
    // are the samples.
    const int order = type - 8;
    if (auto st = readWarmup(br, out, order, n, w); !st) return st;
    if (auto st = readResidual(br, out, order, n); !st) return st;
    std::array<int32_t, 4> c{};
    for (int j = 0; j < order; ++j)
      c[static_cast<size_t>(j)] = kFixedCoefs[static_cast<size_t>(order)][static_cast<size_t>(j)];
    if (auto st = rebuild(out, n, c.data(), order, 0, w); !st) return st;
  } else if (type >= 32) {
    const int order = type - 32 + 1;
    if (auto st = readWarmup(br, out, order, n, w); !st) return st;
    uint32_t precField;
    if (!br.Read(4, precField)) return Fail(ErrTruncated);
    if (precField == 15) return Fail(corrupt("invalid coefficient precision"));
    const int prec = static_cast<int>(precField) + 1;
    uint32_t shift;
    if (!br.Read(5, shift)) return Fail(ErrTruncated);
    // The shift is a 5-bit two's complement field, so 16 to 31 stand for negative shifts, which
    // rebuild cannot apply.
    if (shift > 15) return Fail(corrupt("negative coefficient shift"));
    std::array<int32_t, 32> c{};
    for (int j = 0; j < order; ++j) {
      if (!br.ReadSigned(prec, c[static_cast<size_t>(j)])) return Fail(ErrTruncated);
    }
    // Coefficients sit between the warm-up samples and the residuals in the stream, so this order
    // of reads is fixed.
    if (auto st = readResidual(br, out, order, n); !st) return st;
    if (auto st = rebuild(out, n, c.data(), order, static_cast<int>(shift), w); !st) return st;
  } else {
    return Fail(Errorf("%w: reserved subframe type %d", ErrCorrupt, type));
  }
  if (k > 0) {
    // Shifts as unsigned so that negative samples keep their two's complement bits.
    for (int i = 0; i < n; ++i) out[i] = static_cast<int32_t>(static_cast<uint32_t>(out[i]) << k);
  }
  return common::Ok();
}

}  // namespace

common::Result<DecodedFrame> Decoder::Decode(std::span<const uint8_t> frame) {
  auto hdr = parseHeader(frame);
  if (!hdr) return Fail(common::Wrap("frame header", hdr.error()));
  const Header& h = *hdr;
  const size_t len = frame.size();
  // Leaves at least one byte between the header and the CRC-16. parseHeader has already refused
  // frames under 6 bytes, so len - 2 cannot wrap.
  if (h.length >= len - 2) return Fail(common::Wrap("frame header", ErrTruncated));
  const uint16_t want = static_cast<uint16_t>((frame[len - 2] << 8) | frame[len - 1]);
  if (Crc16(frame.subspan(0, len - 2)) != want) return Fail(corrupt("frame crc mismatch"));

  const int n = h.blockSize;
  for (auto& c : ch_) {
    // Old contents need no clearing, as a successful readSubframe writes all of the first n
    // samples.
    if (c.size() < static_cast<size_t>(n)) c.resize(static_cast<size_t>(n));
  }
  // The end bit excludes the two CRC bytes, so a damaged subframe cannot read them as audio.
  BitReader br(frame, h.length * 8, (len - 2) * 8);
  for (int c = 0; c < h.channels; ++c) {
    // A side channel is the difference of two 16-bit samples, from -65535 to 65535, and so needs
    // 17 bits.
    const bool side = (h.assignment == kAssignLeftSide && c == 1) ||
                      (h.assignment == kAssignSideRight && c == 0) ||
                      (h.assignment == kAssignMidSide && c == 1);
    if (auto st = readSubframe(br, ch_[static_cast<size_t>(c)].data(), n, side ? 17 : 16); !st) {
      return Fail(common::Wrap(common::Sprintf("subframe %d", c), st.error()));
    }
  }
  // Subframes end at any bit; the zero padding must then land exactly on the CRC-16, or the frame
  // is refused.
  const uint64_t pad = (8 - br.Pos() % 8) % 8;
  uint32_t padBits = 0;
  if (!br.Read(static_cast<int>(pad), padBits) || padBits != 0 || br.Pos() != br.End()) {
    return Fail(corrupt("data after the last subframe"));
  }

  DecodedFrame out;
  out.sampleRate = h.sampleRate;
  out.channels = h.channels;
  out.samples.resize(static_cast<size_t>(n) * static_cast<size_t>(h.channels));
  const int32_t* a = ch_[0].data();
  if (h.channels == 1) {
    for (int i = 0; i < n; ++i) {
      if (a[i] < -32768 || a[i] > 32767) return Fail(corrupt("sample out of 16 bit range"));
      out.samples[static_cast<size_t>(i)] = static_cast<int16_t>(a[i]);
    }
    return out;
  }
  const int32_t* b = ch_[1].data();
  for (int i = 0; i < n; ++i) {
    int32_t left, right;
    switch (h.assignment) {
      case kAssignLeftSide:
        left = a[i];
        right = a[i] - b[i];
        break;
      case kAssignSideRight:
        left = a[i] + b[i];
        right = b[i];
        break;
      case kAssignMidSide: {
        // Mid has lost the lowest bit of left + right, but side has the same parity and restores
        // it. Left 3 and right 0 are stored as mid 1 and side 3; m becomes 3, giving (3 + 3) >> 1
        // = 3 and (3 - 3) >> 1 = 0.
        const int32_t m = static_cast<int32_t>((static_cast<uint32_t>(a[i]) << 1) | (b[i] & 1));
        left = (m + b[i]) >> 1;
        right = (m - b[i]) >> 1;
        break;
      }
      default:
        left = a[i];
        right = b[i];
        break;
    }
    // Channels that each fit their own width can still combine to more than 16 bits, for example
    // left 32767 with side -1, so the check precedes the narrowing casts.
    if (left < -32768 || left > 32767 || right < -32768 || right > 32767) {
      return Fail(corrupt("sample out of 16 bit range"));
    }
    out.samples[2 * static_cast<size_t>(i)] = static_cast<int16_t>(left);
    out.samples[2 * static_cast<size_t>(i) + 1] = static_cast<int16_t>(right);
  }
  return out;
}

}  // namespace vesk::dsp::flac
