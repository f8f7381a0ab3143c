/*
 * Decodes the radios' device-information answers from fixed-size little-endian payloads and
 * renders two of them as JSON. SetBytes compares the length with kSize before it reads, so a
 * refused payload changes nothing. An answer in the DDC30 layout is first held as raw words, and
 * its DeviceInfo method then picks out the generic fields, after which the generic Json applies.
 */
#include "vesk/internal/device/commands/fields/device_info.hpp"

#include "common/error.hpp"
#include "common/format.hpp"
#include "common/little_endian.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::device::commands::fields {

using Reader = common::LittleEndianReader;
using Writer = common::LittleEndianWriter;

common::Status DeviceInfo::SetBytes(std::span<const uint8_t> data) {
  if (data.size() != kSize) {
    logs::Errorf("incorrect lenght for device info %d", kSize);
    return common::Fail("invalid length for DeviceInfo");
  }
  Reader r(data);
  // Four u16 and six u32 make 8 + 24 = 32 bytes; Put has to list the fields in the same order.
  for (uint16_t* f : {&Vendor, &Device, &McuVersion, &FpgaVersion}) *f = r.U16();
  for (uint32_t* f : {&McuFwDate, &FpgaFwDate, &CpuId, &Serial, &Pll, &Pcb}) *f = r.U32();
  return common::Ok();
}

void DeviceInfo::Put(std::span<uint8_t> out) const {
  Writer w(out);
  for (uint16_t f : {Vendor, Device, McuVersion, FpgaVersion}) w.U16(f);
  for (uint32_t f : {McuFwDate, FpgaFwDate, CpuId, Serial, Pll, Pcb}) w.U32(f);
}

bool DeviceInfo::operator==(const DeviceInfo& o) const {
  // A field added to the record must be added here too, or records that differ in it would compare
  // equal.
  return Vendor == o.Vendor && Device == o.Device && McuVersion == o.McuVersion &&
         FpgaVersion == o.FpgaVersion && McuFwDate == o.McuFwDate && FpgaFwDate == o.FpgaFwDate &&
         CpuId == o.CpuId && Serial == o.Serial && Pll == o.Pll && Pcb == o.Pcb;
}

std::string DeviceInfo::Json() const {
  // Values are matched to keys by position, so the argument list has to follow the key order.
  return common::Sprintf(
      R"({"vendor":%d,"device":%d,"mcu_version":%d,"fpga_version":%d,"mcu_fw_date":%d,)"
      R"("fpga_fw_date":%d,"cpu_id":%d,"serial":%d,"pll":%d,"pcb":%d})",
      Vendor, Device, McuVersion, FpgaVersion, McuFwDate, FpgaFwDate, CpuId, Serial, Pll, Pcb);
}

common::Status DeviceInfoDDC30::SetBytes(std::span<const uint8_t> data) {
  if (data.size() != kSize) {
    return common::Fail(common::Sprintf("passport of %d bytes, want %d", data.size(), kSize));
  }
  Reader r(data);
  for (auto& w : Words16) w = r.U16();
  for (auto& w : Words32) w = r.U32();
  return common::Ok();
}

void DeviceInfoDDC30::Put(std::span<uint8_t> out) const {
  Writer w(out);
  for (uint16_t v : Words16) w.U16(v);
  for (uint32_t v : Words32) w.U32(v);
}

// The fields:: prefix is needed because inside the class this method hides the type of the same
// name.
fields::DeviceInfo DeviceInfoDDC30::DeviceInfo() const {
  fields::DeviceInfo d;
  d.Vendor = Words16[0];
  d.Device = Words16[1];
  d.McuVersion = Words16[2];
  d.FpgaVersion = Words16[3];
  d.McuFwDate = Words32[0];
  d.FpgaFwDate = Words32[1];
  d.CpuId = Words32[2];
  d.Serial = Words32[3];
  // Index 5 starts at byte 8 + 4 * 5 = 28; index 4 here would put the dropped word into Pll.
  d.Pll = Words32[5];
  d.Pcb = Words32[6];
  return d;
}

common::Status PassportFw93::SetBytes(std::span<const uint8_t> data) {
  if (data.size() != kSize) {
    return common::Fail(common::Sprintf("passport of %d bytes, want %d", data.size(), kSize));
  }
  Reader r(data);
  for (uint16_t* f : {&Vendor, &Device, &McuVersion, &FpgaVersion}) *f = r.U16();
  return common::Ok();
}

void PassportFw93::Put(std::span<uint8_t> out) const {
  // Covers 8 of the 44 bytes, so the zero tail depends on out being zeroed before the call.
  Writer(out).U16(Vendor).U16(Device).U16(McuVersion).U16(FpgaVersion);
}

common::Status OktDeviceInfo::SetBytes(std::span<const uint8_t> data) {
  if (data.size() != kSize) return common::Fail("invalid length");
  Reader r(data);
  // Dates, CpuId and Serial are u16 here, not u32 as in DeviceInfo. With two single bytes and Pcb
  // the size is 16 + 2 + 2 = 20.
  for (uint16_t* f :
       {&Vendor, &Device, &McuVersion, &FpgaVersion, &McuFwDate, &FpgaFwDate, &CpuId, &Serial}) {
    *f = r.U16();
  }
  Pll = r.U8();
  ExtRef = r.U8();
  Pcb = r.U16();
  return common::Ok();
}

// Calling Bytes() on this record ends the process; Json() is the way to inspect one.
void OktDeviceInfo::Put(std::span<uint8_t>) const { common::Fatal("implement me"); }

std::string OktDeviceInfo::Json() const {
  return common::Sprintf(
      R"({"vendor":%d,"device":%d,"mcuVersion":%d,"fpgaVersion":%d,"mcuFwDate":%d,)"
      R"("fpgaFwDate":%d,"cpuId":%d,"serial":%d,"pll":%d,"extRef":%d,"pcb":%d})",
      Vendor, Device, McuVersion, FpgaVersion, McuFwDate, FpgaFwDate, CpuId, Serial, Pll, ExtRef,
      Pcb);
}

}  // namespace vesk::device::commands::fields
