#pragma once
// The radios' device-information answers (a record apart from the start arguments' device
// record): the generic 32-byte form sent to the user as JSON, the two firmware forms that are
// converted or checked first, and the Okt form.
// Thread-safety: plain values owned by one task.

#include <array>
#include <cstdint>
#include <string>

#include "vesk/internal/device/commands/fields/record.hpp"

namespace vesk::device::commands::fields {

struct DeviceInfo final : udpCommands::Field {
  VESK_FIXED_FIELD(32)
  // {"vendor":..,"device":..,"mcu_version":..,...,"pcb":..}
  std::string Json() const;
  bool operator==(const DeviceInfo& o) const;

  uint16_t Vendor = 0;
  uint16_t Device = 0;  // the radio's product id
  uint16_t McuVersion = 0;
  uint16_t FpgaVersion = 0;
  uint32_t McuFwDate = 0;
  uint32_t FpgaFwDate = 0;
  uint32_t CpuId = 0;
  uint32_t Serial = 0;
  uint32_t Pll = 0;
  uint32_t Pcb = 0;
};

struct DeviceInfoDDC30 final : udpCommands::Field {
  VESK_FIXED_FIELD(36)
  // The generic form: the u32 at byte 24 is dropped, those at 28 and 32 become Pll and Pcb.
  fields::DeviceInfo DeviceInfo() const;

  std::array<uint16_t, 4> Words16{};  // vendor, device, MCU version, FPGA version
  std::array<uint32_t, 7> Words32{};  // bytes 8-35
};

// The Fw93 passport: only the first four u16 are kept (vendor, device = product id, MCU
// firmware version, FPGA version); bytes 8-43 are ignored and written as zero.
struct PassportFw93 final : udpCommands::Field {
  VESK_FIXED_FIELD(44)
  uint16_t Vendor = 0;
  uint16_t Device = 0;
  uint16_t McuVersion = 0;
  uint16_t FpgaVersion = 0;
};

// Read only: Put is a programming error ("implement me").
struct OktDeviceInfo final : udpCommands::Field {
  VESK_FIXED_FIELD(20)
  // {"vendor":..,"device":..,"mcuVersion":..,...,"pcb":..}
  std::string Json() const;

  uint16_t Vendor = 0;
  uint16_t Device = 0;
  uint16_t McuVersion = 0;
  uint16_t FpgaVersion = 0;
  uint16_t McuFwDate = 0;
  uint16_t FpgaFwDate = 0;
  uint16_t CpuId = 0;
  uint16_t Serial = 0;
  uint8_t Pll = 0;
  uint8_t ExtRef = 0;
  uint16_t Pcb = 0;
};

}  // namespace vesk::device::commands::fields
