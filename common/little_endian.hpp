#pragma once
// Little-endian, packed reading and writing of wire records (the radios' datagrams, the
// discovery packet). A writer fills a span field after field and a reader takes fields from a
// span in the same order, so a record's layout is written down once per direction. Neither
// checks bounds per field: callers size the span to the record's fixed wire size first (the
// records check the length exactly on reading).
// Thread-safety: plain values, owned by one task.

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace common {

// The unsigned value in the bytes of in from at on, lowest byte first.
template <std::unsigned_integral T>
T LoadLittleEndian(std::span<const uint8_t> in, size_t at = 0) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i)
    v = static_cast<T>(v | static_cast<T>(in[at + i]) << (8 * i));
  return v;
}

// Puts v into the bytes of out from at on, lowest byte first.
template <std::unsigned_integral T>
void StoreLittleEndian(std::span<uint8_t> out, size_t at, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

class LittleEndianWriter {
 public:
  explicit LittleEndianWriter(std::span<uint8_t> out) : out_(out) {}

  LittleEndianWriter& U8(uint8_t v) { return put(v); }
  LittleEndianWriter& Bool(bool v) { return U8(v ? 1 : 0); }
  LittleEndianWriter& U16(uint16_t v) { return put(v); }
  // The low three bytes of v.
  LittleEndianWriter& U24(uint32_t v) {
    return U16(static_cast<uint16_t>(v)).U8(static_cast<uint8_t>(v >> 16));
  }
  LittleEndianWriter& U32(uint32_t v) { return put(v); }
  LittleEndianWriter& U64(uint64_t v) { return put(v); }
  LittleEndianWriter& I16(int16_t v) { return U16(static_cast<uint16_t>(v)); }
  LittleEndianWriter& I32(int32_t v) { return U32(static_cast<uint32_t>(v)); }
  LittleEndianWriter& I64(int64_t v) { return U64(static_cast<uint64_t>(v)); }
  LittleEndianWriter& F32(float v) { return U32(std::bit_cast<uint32_t>(v)); }
  LittleEndianWriter& F64(double v) { return U64(std::bit_cast<uint64_t>(v)); }
  // Zero bytes: the reserved gaps of a layout.
  LittleEndianWriter& Zero(size_t n) {
    std::memset(out_.data() + at_, 0, n);
    at_ += n;
    return *this;
  }
  LittleEndianWriter& Raw(std::span<const uint8_t> b) {
    std::memcpy(out_.data() + at_, b.data(), b.size());
    at_ += b.size();
    return *this;
  }
  size_t Offset() const { return at_; }

 private:
  template <typename T>
  LittleEndianWriter& put(T v) {
    StoreLittleEndian(out_, at_, v);
    at_ += sizeof(T);
    return *this;
  }
  std::span<uint8_t> out_;
  size_t at_ = 0;
};

class LittleEndianReader {
 public:
  explicit LittleEndianReader(std::span<const uint8_t> in) : in_(in) {}

  uint8_t U8() { return take<uint8_t>(); }
  bool Bool() { return U8() != 0; }
  uint16_t U16() { return take<uint16_t>(); }
  uint32_t U32() { return take<uint32_t>(); }
  uint64_t U64() { return take<uint64_t>(); }
  int16_t I16() { return static_cast<int16_t>(U16()); }
  int32_t I32() { return static_cast<int32_t>(U32()); }
  int64_t I64() { return static_cast<int64_t>(U64()); }
  float F32() { return std::bit_cast<float>(U32()); }
  double F64() { return std::bit_cast<double>(U64()); }
  LittleEndianReader& Skip(size_t n) {
    at_ += n;
    return *this;
  }
  void Raw(std::span<uint8_t> out) {
    std::memcpy(out.data(), in_.data() + at_, out.size());
    at_ += out.size();
  }
  size_t Offset() const { return at_; }

 private:
  template <typename T>
  T take() {
    const T v = LoadLittleEndian<T>(in_, at_);
    at_ += sizeof(T);
    return v;
  }
  std::span<const uint8_t> in_;
  size_t at_ = 0;
};

}  // namespace common
