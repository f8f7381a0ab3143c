/*
 * Maps three start-parameter payloads to and from little-endian bytes. Each SetBytes checks the
 * exact length before it changes a member, then reads in wire order. Put writes that same order,
 * so the two must change together, and kSize with them.
 */
#include "vesk/internal/device/commands/fields/start_params.hpp"

#include "common/little_endian.hpp"

namespace vesk::device::commands::fields {

using Reader = common::LittleEndianReader;
using Writer = common::LittleEndianWriter;

common::Status StartParams::SetBytes(std::span<const uint8_t> data) {
  if (auto s = CheckSize("StartParams", data, kSize); !s) return s;
  Reader r(data);
  // TimeOuts take bytes 0 to 31, AudioCodec 32 to 35, Receivers 36 and 37, RxDecimation 38 to 45
  // and RxGain 46 to 49, which makes the 50 of kSize.
  for (auto& t : TimeOuts) t = r.U32();
  AudioCodec = r.U32();
  Receivers = r.U16();
  for (auto& d : RxDecimation) d = r.U16();
  for (auto& g : RxGain) g = r.U8();
  return common::Ok();
}

void StartParams::Put(std::span<uint8_t> out) const {
  Writer w(out);
  for (uint32_t t : TimeOuts) w.U32(t);
  w.U32(AudioCodec).U16(Receivers);
  for (uint16_t d : RxDecimation) w.U16(d);
  for (uint8_t g : RxGain) w.U8(g);
}

common::Status StartParamsTavr2::SetBytes(std::span<const uint8_t> data) {
  if (auto s = CheckSize("StartParamsTavr2", data, kSize); !s) return s;
  Reader r(data);
  RxPort = r.U16();
  TxPort = r.U16();
  AuPort = r.U16();
  Channels = r.U8();
  SampleRate = r.U8();
  // A bool cannot hold every byte value, so a decoded payload need not encode back to the same
  // bytes.
  Duplex = r.Bool();
  Enable = r.Bool();
  return common::Ok();
}

void StartParamsTavr2::Put(std::span<uint8_t> out) const {
  Writer(out)
      .U16(RxPort)
      .U16(TxPort)
      .U16(AuPort)
      .U8(Channels)
      .U8(SampleRate)
      .Bool(Duplex)
      .Bool(Enable);
}

common::Status OktStartParams::SetBytes(std::span<const uint8_t> data) {
  if (auto s = CheckSize("OktStartParams", data, kSize); !s) return s;
  Reader r(data);
  Receivers = r.U8();
  SampleRate = r.U8();
  SampleBits = r.U8();
  // Kept as received, so Put can write the same byte back.
  Reserve = r.U8();
  for (auto& t : TimeOuts) t = r.U8();
  return common::Ok();
}

void OktStartParams::Put(std::span<uint8_t> out) const {
  Writer w(out);
  w.U8(Receivers).U8(SampleRate).U8(SampleBits).U8(Reserve);
  for (uint8_t t : TimeOuts) w.U8(t);
}

}  // namespace vesk::device::commands::fields
