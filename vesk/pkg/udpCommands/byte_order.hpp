#pragma once
// Little-endian, packed reading and writing of the radios' wire records. A Writer fills a span
// field after field and a Reader takes fields from a span in the same order, so a record's
// layout is written down once per direction. Neither checks bounds per field: callers size the
// span to the record's fixed wire size first (the records check the length exactly on reading).
// Thread-safety: plain values, owned by one task.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace vesk::udpCommands {

class Writer {
 public:
  explicit Writer(std::span<uint8_t> out) : out_(out) {}

  Writer& U8(uint8_t v) {
    out_[at_++] = v;
    return *this;
  }
  Writer& Bool(bool v) { return U8(v ? 1 : 0); }
  Writer& U16(uint16_t v) { return Uint(v, 2); }
  Writer& U32(uint32_t v) { return Uint(v, 4); }
  Writer& U64(uint64_t v) { return Uint(v, 8); }
  Writer& I32(int32_t v) { return U32(static_cast<uint32_t>(v)); }
  Writer& I64(int64_t v) { return U64(static_cast<uint64_t>(v)); }
  Writer& F32(float v) { return U32(std::bit_cast<uint32_t>(v)); }
  Writer& F64(double v) { return U64(std::bit_cast<uint64_t>(v)); }
  // Zero bytes: the reserved gaps of a layout.
  Writer& Zero(size_t n) {
    std::memset(out_.data() + at_, 0, n);
    at_ += n;
    return *this;
  }
  Writer& Raw(std::span<const uint8_t> b) {
    std::memcpy(out_.data() + at_, b.data(), b.size());
    at_ += b.size();
    return *this;
  }
  size_t Offset() const { return at_; }

 private:
  Writer& Uint(uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out_[at_++] = static_cast<uint8_t>(v >> (8 * i));
    return *this;
  }
  std::span<uint8_t> out_;
  size_t at_ = 0;
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}

  uint8_t U8() { return in_[at_++]; }
  bool Bool() { return U8() != 0; }
  uint16_t U16() { return static_cast<uint16_t>(Uint(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Uint(4)); }
  uint64_t U64() { return Uint(8); }
  int32_t I32() { return static_cast<int32_t>(U32()); }
  int64_t I64() { return static_cast<int64_t>(U64()); }
  float F32() { return std::bit_cast<float>(U32()); }
  double F64() { return std::bit_cast<double>(U64()); }
  Reader& Skip(size_t n) {
    at_ += n;
    return *this;
  }
  void Raw(std::span<uint8_t> out) {
    std::memcpy(out.data(), in_.data() + at_, out.size());
    at_ += out.size();
  }
  size_t Offset() const { return at_; }

 private:
  uint64_t Uint(int width) {
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) v |= static_cast<uint64_t>(in_[at_++]) << (8 * i);
    return v;
  }
  std::span<const uint8_t> in_;
  size_t at_ = 0;
};

// Stops the process on an error that no input can reach (a bug in the caller).
[[noreturn]] void Panic(const char* message);

}  // namespace vesk::udpCommands
