/*
 * Packs and unpacks the small control records, each SetBytes refusing any size but its own. Both
 * bandscope records share one conversion from hertz on writing and divide by 10 on reading, so
 * they differ only in padding. The thermostat constructor fits its limits into a byte and keeps
 * them in order; SetBytes applies no such rule and takes the limits as received.
 */
#include "vesk/internal/device/commands/fields/control.hpp"

#include <algorithm>

#include "common/little_endian.hpp"
#include "vesk/internal/device/commands/fields/saturate.hpp"

namespace vesk::device::commands::fields {

using Reader = common::LittleEndianReader;
using Writer = common::LittleEndianWriter;

// For example 7100000.5 Hz becomes 71000005; detail finer than 0.1 Hz does not survive a round
// trip.
uint64_t BandscopeTenthsOfHz(double hz) { return SaturateFloat<uint64_t>(hz * 10); }

common::Status BsCtrl::SetBytes(std::span<const uint8_t> data) {
  if (auto s = CheckSize("BsCtrl", data, kSize); !s) return s;
  Reader r(data);
  Enable = r.Bool();
  Decimate = r.U8();
  r.Skip(1);
  Frequency = static_cast<double>(r.U64()) / 10;
  return common::Ok();
}

void BsCtrl::Put(std::span<uint8_t> out) const {
  Writer(out).Bool(Enable).U8(Decimate).Zero(1).U64(BandscopeTenthsOfHz(Frequency));
}

common::Status BandscopeLegacy::SetBytes(std::span<const uint8_t> data) {
  if (auto s = CheckSize("BandscopeLegacy", data, kSize); !s) return s;
  Reader r(data);
  Enable = r.Bool();
  Decimate = r.U8();
  // Must match the Zero(2) in Put; skipping one byte, as BsCtrl does, would read the frequency
  // shifted by a byte.
  r.Skip(2);
  Frequency = static_cast<double>(r.U64()) / 10;
  return common::Ok();
}

void BandscopeLegacy::Put(std::span<uint8_t> out) const {
  Writer(out).Bool(Enable).U8(Decimate).Zero(2).U64(BandscopeTenthsOfHz(Frequency));
}

common::Status AntDataFw93::SetBytes(std::span<const uint8_t> data) {
  if (auto s = CheckSize("AntDataFw93", data, kSize); !s) return s;
  Reader r(data);
  Rx = r.U8();
  Tx = r.U8();
  return common::Ok();
}

void AntDataFw93::Put(std::span<uint8_t> out) const { Writer(out).U8(Rx).U8(Tx); }

common::Status ExtCtrlData::SetBytes(std::span<const uint8_t> data) {
  if (auto s = CheckSize("ExtCtrlData", data, kSize); !s) return s;
  std::copy(data.begin(), data.end(), Data.begin());
  return common::Ok();
}

void ExtCtrlData::Put(std::span<uint8_t> out) const { Writer(out).Raw(Data); }

common::Status ExtCtrlTavr2::SetBytes(std::span<const uint8_t> data) {
  if (auto s = CheckSize("ExtCtrlTavr2", data, kSize); !s) return s;
  Reader r(data);
  Rx = r.U16();
  Tx = r.U16();
  return common::Ok();
}

void ExtCtrlTavr2::Put(std::span<uint8_t> out) const { Writer(out).U16(Rx).U16(Tx); }

common::Status ThermostatFw93::SetBytes(std::span<const uint8_t> data) {
  if (auto s = CheckSize("ThermostatFw93", data, kSize); !s) return s;
  Reader r(data);
  Enabled = r.Bool();
  Low = r.U8();
  High = r.U8();
  return common::Ok();
}

void ThermostatFw93::Put(std::span<uint8_t> out) const {
  Writer(out).Bool(Enabled).U8(Low).U8(High);
}

ThermostatFw93 NewThermostatFw93(bool enabled, uint16_t low, uint16_t high) {
  ThermostatFw93 t;
  t.Enabled = enabled;
  t.High = SaturateUint<uint8_t>(high);
  // Both limits are clamped before they are compared, so 300 and 400 both become 255 and Low ends
  // as 254.
  const uint8_t l = SaturateUint<uint8_t>(low);
  // With High at 0 there is no lower value, and High - 1 would turn into 255 as a byte.
  if (t.High == 0) {
    t.Low = 0;
  } else {
    // Limits that are equal or reversed are pulled apart: low 90 with high 80 gives 79 and 80.
    t.Low = l < t.High ? l : static_cast<uint8_t>(t.High - 1);
  }
  return t;
}

}  // namespace vesk::device::commands::fields
