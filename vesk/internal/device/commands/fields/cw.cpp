/*
 * Packs and unpacks CW keyer payloads as little-endian bytes and turns the user's 32-bit records
 * into the narrower Fw93 ones. SetBytes checks the length before it changes a field, so a payload
 * of the wrong size leaves the record as it was. Put writes fields in the order SetBytes reads
 * them, so the two lists must change together. The conversion functions read one record and return
 * a new one, capping numbers that do not fit.
 */
#include "vesk/internal/device/commands/fields/cw.hpp"

#include <algorithm>

#include "common/format.hpp"
#include "common/little_endian.hpp"
#include "vesk/internal/device/commands/fields/saturate.hpp"

namespace vesk::device::commands::fields {

using Reader = common::LittleEndianReader;
using Writer = common::LittleEndianWriter;

common::Status SdrContinuosWave::SetBytes(std::span<const uint8_t> data) {
  if (auto s = CheckSize("SdrContinuosWave", data, kSize); !s) return s;
  Reader r(data);
  // The list order is the wire order: 13 fields of 4 bytes fill the 52-byte payload, with Enable
  // at byte 0 and Pause at byte 48.
  for (uint32_t* f : {&Enable, &Iambic, &RevPaddle, &BreakInEna, &BreakInterv, &PttDelay, &Type,
                      &Wpm, &Freq, &Tau, &Dot, &Dash, &Pause}) {
    *f = r.U32();
  }
  return common::Ok();
}

void SdrContinuosWave::Put(std::span<uint8_t> out) const {
  Writer w(out);
  for (uint32_t f : {Enable, Iambic, RevPaddle, BreakInEna, BreakInterv, PttDelay, Type, Wpm, Freq,
                     Tau, Dot, Dash, Pause}) {
    w.U32(f);
  }
}

common::Status CwParamFw93::SetBytes(std::span<const uint8_t> data) {
  if (auto s = CheckSize("CwParamFw93", data, kSize); !s) return s;
  Reader r(data);
  // Six single bytes come first, then seven u16 from byte 6, which makes 6 + 14 = 20 bytes.
  for (uint8_t* f : {&Enable, &Iambic, &RevPaddle, &BreakIn, &BreakInterval, &Tau}) *f = r.U8();
  for (uint16_t* f : {&Freq, &Wpm, &Dot, &Dash, &Pause, &DashDeadZone, &PttDelay}) *f = r.U16();
  return common::Ok();
}

void CwParamFw93::Put(std::span<uint8_t> out) const {
  Writer w(out);
  for (uint8_t f : {Enable, Iambic, RevPaddle, BreakIn, BreakInterval, Tau}) w.U8(f);
  for (uint16_t f : {Freq, Wpm, Dot, Dash, Pause, DashDeadZone, PttDelay}) w.U16(f);
}

common::Status CwExt::SetBytes(std::span<const uint8_t> data) {
  if (auto s = CheckSize("CwExt", data, kSize); !s) return s;
  Reader r(data);
  Pressed = r.U32();
  Ms = r.U32();
  return common::Ok();
}

void CwExt::Put(std::span<uint8_t> out) const { Writer(out).U32(Pressed).U32(Ms); }

common::Status CwExtKeyFw93::SetBytes(std::span<const uint8_t> data) {
  if (auto s = CheckSize("CwExtKeyFw93", data, kSize); !s) return s;
  Reader r(data);
  Pressed = r.Bool();
  // Byte 1 is padding; without the skip Ms would come from bytes 1-2 instead of 2-3.
  r.Skip(1);
  Ms = r.U16();
  return common::Ok();
}

void CwExtKeyFw93::Put(std::span<uint8_t> out) const { Writer(out).Bool(Pressed).Zero(1).U16(Ms); }

common::Status CwSign::SetBytes(std::span<const uint8_t> data) {
  if (auto s = CheckSize("CwSign", data, kSize); !s) return s;
  Reader r(data);
  State = r.U8();
  Type = r.U8();
  Time = r.U16();
  return common::Ok();
}

void CwSign::Put(std::span<uint8_t> out) const { Writer(out).U8(State).U8(Type).U16(Time); }

// A Length of 7 gives 1 and a Length of 200 gives 20, not 50, which keeps Put and NewCwSignsFw93
// inside the array.
size_t CwSigns::Count() const { return std::min<size_t>(Length / 4, kMaxSigns); }

common::Status CwSigns::SetBytes(std::span<const uint8_t> data) {
  if (data.size() % 4 != 0 || data.size() > 4 * kMaxSigns) {
    return common::Fail(common::Sprintf("CwSigns: %d bytes is not up to %d signs of 4 bytes",
                                        data.size(), kMaxSigns));
  }
  // Decoding into a local array keeps the held signs if one fails, and puts the slots past the new
  // payload back to their defaults.
  std::array<CwSign, kMaxSigns> signs{};
  for (size_t i = 0; i < data.size() / 4; ++i) {
    if (auto s = signs[i].SetBytes(data.subspan(4 * i, 4)); !s) return s;
  }
  Signs = signs;
  Length = static_cast<uint16_t>(data.size());
  return common::Ok();
}

void CwSigns::Put(std::span<uint8_t> out) const {
  for (size_t i = 0; i < Count(); ++i) Signs[i].Put(out.subspan(4 * i, 4));
}

common::Status CwSignsFw93::SetBytes(std::span<const uint8_t> data) {
  if (data.size() % 4 != 0) {
    return common::Fail(common::Sprintf("CwSignsFw93: %d bytes is not whole words", data.size()));
  }
  Reader r(data);
  std::vector<uint32_t> words(data.size() / 4);
  for (auto& w : words) w = r.U32();
  Words = std::move(words);
  return common::Ok();
}

void CwSignsFw93::Put(std::span<uint8_t> out) const {
  Writer w(out);
  for (uint32_t word : Words) w.U32(word);
}

CwParamFw93 NewCwParamFw93(const SdrContinuosWave& cw) {
  CwParamFw93 p;
  // Capping matters for flags too: 256 becomes 255 and stays nonzero, where its low byte alone
  // would be 0.
  p.Enable = SaturateUint<uint8_t>(cw.Enable);
  p.RevPaddle = SaturateUint<uint8_t>(cw.RevPaddle);
  p.BreakIn = SaturateUint<uint8_t>(cw.BreakInEna);
  // Iambic 0 wins whatever Type holds. Otherwise Type 1 gives mode 2 without a dead zone, and
  // other types give mode 1 with a dead zone of 50.
  if (cw.Iambic == 0) {
    p.Iambic = 0;
    p.DashDeadZone = 0;
  } else if (cw.Type == 1) {
    p.Iambic = 2;
    p.DashDeadZone = 0;
  } else {
    p.Iambic = 1;
    p.DashDeadZone = 50;
  }
  p.BreakInterval = SaturateUint<uint8_t>(cw.BreakInterv);
  p.Tau = SaturateUint<uint8_t>(cw.Tau);
  p.Freq = SaturateUint<uint16_t>(cw.Freq);
  p.Wpm = SaturateUint<uint16_t>(cw.Wpm);
  p.Dot = SaturateUint<uint16_t>(cw.Dot);
  p.Dash = SaturateUint<uint16_t>(cw.Dash);
  p.Pause = SaturateUint<uint16_t>(cw.Pause);
  p.PttDelay = SaturateUint<uint16_t>(cw.PttDelay);
  return p;
}

CwExtKeyFw93 NewCwExtKeyFw93(const CwExt& ext) {
  CwExtKeyFw93 k;
  k.Pressed = ext.Pressed != 0;
  k.Ms = SaturateUint<uint16_t>(ext.Ms);
  return k;
}

CwSignsFw93 NewCwSignsFw93(const CwSigns& signs) {
  CwSignsFw93 out;
  for (size_t i = 0; i < signs.Count(); ++i) {
    const CwSign& s = signs.Signs[i];
    // The casts come before the shifts because a u16 promotes to signed int, which a shift by 16
    // could overflow. Written little-endian, the word has the same four bytes as CwSign::Put.
    const uint32_t word = static_cast<uint32_t>(s.State) | static_cast<uint32_t>(s.Type) << 8 |
                          static_cast<uint32_t>(s.Time) << 16;
    if (word >= 16) out.Words.push_back(word);
  }
  return out;
}

}  // namespace vesk::device::commands::fields
