#pragma once
// The radios' calibration pages, read from their memory: packed little-endian records led by
// the CRC-32 of every byte after it. The page readers check size and CRC before decoding and
// leave the caller's record untouched on any error, so a blank or torn page never replaces a
// good one. Doubles are IEEE binary64 and floats binary32.
// Thread-safety: plain values owned by one task.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "vesk/internal/device/commands/fields/record.hpp"

namespace vesk::device::commands::fields {

inline const common::Error ErrCalibrationCrc{"calibration page crc mismatch"};

// The transceiver page.
struct CalibrationCoeff final : udpCommands::Field {
  VESK_FIXED_FIELD(468)
  uint32_t Crc = 0;
  std::array<double, 30> Preamp{};
  std::array<double, 2> Frequency{};
  std::array<float, 6> PwrMeterCoeff{};
  std::array<float, 20> PowerMeter{};
  std::array<float, 20> Power{};
  float Upit = 0;
  float Ipit = 0;
  std::array<uint32_t, 4> HFOffset{};
};

// The receiver page. Read only: Put is a programming error ("not implemented").
struct CalibrationCoeffDDC final : udpCommands::Field {
  VESK_FIXED_FIELD(76)
  uint32_t Crc = 0;
  std::array<double, 8> Preamp{};
  double Frequency = 0;
};

// The Okt page, decoded by its driver with no CRC check.
struct OktCalibrationCoeff final : udpCommands::Field {
  VESK_FIXED_FIELD(320)
  uint32_t Crc = 0;
  std::array<double, 24> Preamp{};
  std::array<double, 2> Frequency{};
  std::array<float, 12> PwrMeterCoeff{};
  std::array<float, 12> PowerMeter{};
  float Upit = 0;
  float Ipit = 0;
  std::array<uint8_t, 4> Offset{};
};

// The largest gain correction, in dB, that a driver takes from a page: no front end is off by
// more, and a NaN, an infinity or a larger value would reach every level and gain made from it.
inline constexpr double kMaxCorrectionDb = 100;
// Fails "calibration <name>[i] = <v> dB is no gain correction" for the first value that is not
// finite or is beyond kMaxCorrectionDb.
common::Status CheckCorrectionsDb(std::span<const double> values, std::string_view name);

// Checks the page's size and CRC, then decodes it into out; on any error out is unchanged.
common::Status CalibrationPageFw93(std::span<const uint8_t> page, CalibrationCoeff* out);
common::Status CalibrationPageDDC30(std::span<const uint8_t> page, CalibrationCoeffDDC* out);

}  // namespace vesk::device::commands::fields
