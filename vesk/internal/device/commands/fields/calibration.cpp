/*
 * Moves calibration records between packed bytes and fields, with two helpers that pick the width
 * of an array's elements from their type; changing a type in a struct therefore changes its wire
 * layout. Both page functions go through one template, which decodes into a temporary and copies
 * it out only on success. SetBytes on its own checks the size alone and stores Crc without
 * comparing it. Whether the corrections are plausible is a separate check, which the page
 * functions do not make.
 */
#include "vesk/internal/device/commands/fields/calibration.hpp"

#include <cmath>

#include "common/error.hpp"
#include "common/format.hpp"
#include "common/little_endian.hpp"
#include "vesk/internal/utils/crc32.hpp"

namespace vesk::device::commands::fields {

using Reader = common::LittleEndianReader;
using Writer = common::LittleEndianWriter;

namespace {

// Elements must be double, float, a 4-byte integer or a single byte. The float test has to come
// before the size test, or a float's bits would be read as an integer.
template <typename A>
void ReadAll(Reader& r, A& values) {
  for (auto& v : values) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(v)>, double>) {
      v = r.F64();
    } else if constexpr (std::is_same_v<std::remove_cvref_t<decltype(v)>, float>) {
      v = r.F32();
    } else if constexpr (sizeof(v) == 4) {
      v = r.U32();
    } else {
      v = r.U8();
    }
  }
}

template <typename A>
void WriteAll(Writer& w, const A& values) {
  // v is a copy, so decltype gives the bare type and needs no stripping as in ReadAll.
  for (auto v : values) {
    if constexpr (std::is_same_v<decltype(v), double>) {
      w.F64(v);
    } else if constexpr (std::is_same_v<decltype(v), float>) {
      w.F32(v);
    } else if constexpr (sizeof(v) == 4) {
      w.U32(v);
    } else {
      w.U8(v);
    }
  }
}

template <typename Page>
common::Status ReadPage(std::span<const uint8_t> page, Page* out) {
  if (page.size() != Page::kSize) {
    return common::Fail(
        common::Sprintf("calibration page of %d bytes, want %d", page.size(), Page::kSize));
  }
  Reader r(page);
  // The first 4 bytes are the CRC itself, so it covers the other 464 of the transceiver page's 468
  // bytes, or 72 of the receiver page's 76.
  if (r.U32() != utils::CRC32(page.subspan(4))) return common::Fail(ErrCalibrationCrc);
  Page decoded;
  if (auto s = decoded.SetBytes(page); !s) {
    return common::Fail(common::Errorf("calibration page: %w", s.error()));
  }
  *out = decoded;
  return common::Ok();
}

}  // namespace

// The fields add up to the record size: 4 + 240 + 16 + 24 + 80 + 80 + 4 + 4 + 16 = 468.
common::Status CalibrationCoeff::SetBytes(std::span<const uint8_t> data) {
  if (auto s = CheckSize("CalibrationCoeff", data, kSize); !s) return s;
  Reader r(data);
  Crc = r.U32();
  ReadAll(r, Preamp);
  ReadAll(r, Frequency);
  ReadAll(r, PwrMeterCoeff);
  ReadAll(r, PowerMeter);
  ReadAll(r, Power);
  Upit = r.F32();
  Ipit = r.F32();
  ReadAll(r, HFOffset);
  return common::Ok();
}

void CalibrationCoeff::Put(std::span<uint8_t> out) const {
  Writer w(out);
  // Written as it stands, not recomputed: after a field changes, Crc must be renewed before the
  // page reader accepts these bytes.
  w.U32(Crc);
  WriteAll(w, Preamp);
  WriteAll(w, Frequency);
  WriteAll(w, PwrMeterCoeff);
  WriteAll(w, PowerMeter);
  WriteAll(w, Power);
  w.F32(Upit).F32(Ipit);
  WriteAll(w, HFOffset);
}

common::Status CalibrationCoeffDDC::SetBytes(std::span<const uint8_t> data) {
  if (auto s = CheckSize("CalibrationCoeffDDC", data, kSize); !s) return s;
  Reader r(data);
  Crc = r.U32();
  ReadAll(r, Preamp);
  Frequency = r.F64();
  return common::Ok();
}

void CalibrationCoeffDDC::Put(std::span<uint8_t>) const { common::Fatal("not implemented"); }

common::Status OktCalibrationCoeff::SetBytes(std::span<const uint8_t> data) {
  if (auto s = CheckSize("OktCalibrationCoeff", data, kSize); !s) return s;
  Reader r(data);
  Crc = r.U32();
  ReadAll(r, Preamp);
  ReadAll(r, Frequency);
  ReadAll(r, PwrMeterCoeff);
  ReadAll(r, PowerMeter);
  Upit = r.F32();
  Ipit = r.F32();
  // Single bytes here, where the transceiver page has four u32 values.
  ReadAll(r, Offset);
  return common::Ok();
}

void OktCalibrationCoeff::Put(std::span<uint8_t> out) const {
  Writer w(out);
  w.U32(Crc);
  WriteAll(w, Preamp);
  WriteAll(w, Frequency);
  WriteAll(w, PwrMeterCoeff);
  WriteAll(w, PowerMeter);
  w.F32(Upit).F32(Ipit);
  WriteAll(w, Offset);
}

common::Status CheckCorrectionsDb(std::span<const double> values, std::string_view name) {
  for (size_t i = 0; i < values.size(); ++i) {
    // The finite test is needed because a comparison with NaN is false, so the magnitude test
    // alone would let NaN pass. Exactly 100 and -100 are accepted.
    if (!std::isfinite(values[i]) || std::fabs(values[i]) > kMaxCorrectionDb) {
      return common::Fail(
          common::Sprintf("calibration %s[%d] = %v dB is no gain correction", name, i, values[i]));
    }
  }
  return common::Ok();
}

common::Status CalibrationPageFw93(std::span<const uint8_t> page, CalibrationCoeff* out) {
  return ReadPage(page, out);
}

common::Status CalibrationPageDDC30(std::span<const uint8_t> page, CalibrationCoeffDDC* out) {
  return ReadPage(page, out);
}

}  // namespace vesk::device::commands::fields
