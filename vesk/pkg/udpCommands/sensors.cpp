/*
 * Turns telemetry and button frames into records, and telemetry records into JSON. The telemetry
 * decoders check the size, fill a local record in wire order and check its floats, and only then
 * overwrite the live record, so a refusal at any stage keeps the previous readings. The JSON side
 * checks the floats again, because the fields are public and can be set without a decoder.
 */
#include <cmath>

#include "common/format.hpp"
#include "common/little_endian.hpp"
#include "vesk/pkg/logs/logger.hpp"
#include "vesk/pkg/udpCommands/buttons_header.hpp"
#include "vesk/pkg/udpCommands/fw93_sensors_header.hpp"
#include "vesk/pkg/udpCommands/okt_sensors_header.hpp"
#include "vesk/pkg/udpCommands/sensors_header.hpp"

namespace vesk::udpCommands {

float MaxPower(float rms, float peak) {
  // Comparisons with NaN are false, so without this test an RMS of NaN and a peak of 12 would give
  // 12 and hide the bad reading.
  if (std::isnan(rms) || std::isnan(peak)) return NAN;
  return rms > peak ? rms : peak;
}

common::Result<std::string> JsonFloat32(float v) {
  // JSON has no spelling for NaN or infinity.
  if (!std::isfinite(v)) {
    return common::Fail(common::Sprintf("json: unsupported value: %v", v));
  }
  return common::FormatFloat32(v);
}

namespace {

// Appends "key":value for each float, failing on the first that is not finite.
common::Status AppendFloats(std::string& out,
                            std::initializer_list<std::pair<const char*, float>> members) {
  // Each member starts with a comma, so out must already hold one. On a failure out keeps the
  // members added so far, and the callers drop it.
  for (const auto& [key, v] : members) {
    auto text = JsonFloat32(v);
    if (!text) return common::Fail(text.error());
    out += common::Sprintf(",\"%s\":%s", key, *text);
  }
  return common::Ok();
}

// A reading that is no number is no reading: the tuner would compare it with its thresholds and
// the user's event could not carry it, so the frame is refused and the record kept.
common::Status CheckReadings(std::initializer_list<float> readings) {
  for (float v : readings) {
    if (!std::isfinite(v)) {
      return common::Fail(common::Sprintf("sensors frame: reading %v is not finite", v));
    }
  }
  return common::Ok();
}

}  // namespace

common::Status Sensors::SetBytes(std::span<const uint8_t> frame) {
  if (frame.size() != kSize) return common::Fail("invalid bytes");
  common::LittleEndianReader r(frame);
  Sensors s;
  // The list order is the wire order: nine 16-bit values fill bytes 0 to 17, and the four floats
  // start at 18, 22, 26 and 30.
  for (uint16_t* f :
       {&s.Device, &s.CmdId, &s.Version, &s.HFFwd, &s.HFRev, &s.VHFFwd, &s.ALC, &s.Ipit, &s.Upit}) {
    *f = r.U16();
  }
  for (float* f : {&s.TemperatureD, &s.RmsPower, &s.HFSwr, &s.PeakPower}) *f = r.F32();
  if (auto ok = CheckReadings({s.TemperatureD, s.RmsPower, s.HFSwr, s.PeakPower}); !ok) return ok;
  *this = s;
  return common::Ok();
}

common::Result<std::string> Sensors::JsonMembers() const {
  std::string out = common::Sprintf(
      R"("device":%d,"cmdId":%d,"version":%d,"HFFwd":%d,"HFRev":%d,"VHFFwd":%d,"ALC":%d,)"
      R"("Ipit":%d,"Upit":%d)",
      Device, CmdId, Version, HFFwd, HFRev, VHFFwd, ALC, Ipit, Upit);
  if (auto s = AppendFloats(out, {{"TemperatureD", TemperatureD},
                                  {"RmsPower", RmsPower},
                                  {"HFSwr", HFSwr},
                                  {"PeakPower", PeakPower}});
      !s) {
    return common::Fail(s.error());
  }
  return out;
}

common::Result<std::string> Sensors::Json() const {
  auto members = JsonMembers();
  if (!members) return members;
  return "{" + *members + "}";
}

common::Status OktSensors::SetBytes(std::span<const uint8_t> frame) {
  if (frame.size() != kSize) return common::Fail("invalid bytes");
  common::LittleEndianReader r(frame);
  OktSensors s;
  s.Device = r.U16();
  s.Cmd = r.U16();
  s.Version = r.U16();
  s.Crc = r.U32();
  // Bytes 10 to 12 are not decoded. Skipping them puts the current at 13, the voltage at 14 and
  // the first float at 15; five floats then end the frame at 35.
  r.Skip(3);
  s.CurrentConsumption = r.U8();
  s.SupplyVoltage = r.U8();
  for (float* f : {&s.TemperatureD, &s.TemperaturePa, &s.RmsPower, &s.PeakPower, &s.Swr}) {
    *f = r.F32();
  }
  if (auto ok = CheckReadings({s.TemperatureD, s.TemperaturePa, s.RmsPower, s.PeakPower, s.Swr});
      !ok) {
    return ok;
  }
  *this = s;
  return common::Ok();
}

common::Result<std::string> OktSensors::Json() const {
  std::string out =
      common::Sprintf(R"({"device":%d,"cmd":%d,"version":%d,"crc":%d,"Ipit":%d,"Upit":%d)", Device,
                      Cmd, Version, Crc, CurrentConsumption, SupplyVoltage);
  if (auto s = AppendFloats(out, {{"TemperatureD", TemperatureD},
                                  {"TemperaturePa", TemperaturePa},
                                  {"RmsPower", RmsPower},
                                  {"PeakPower", PeakPower},
                                  {"HFSwr", Swr}});
      !s) {
    return common::Fail(s.error());
  }
  return out + "}";
}

common::Status Fw93Sensors::SetBytes(std::span<const uint8_t> frame) {
  if (frame.size() != kSize) {
    logs::Errorf("Fw93Sensors:SetBytes:frame of %d bytes, want %d", frame.size(), kSize);
    return common::Fail("invalid bytes");
  }
  common::LittleEndianReader r(frame);
  // Version and VHFFwd are never read from this frame and stay 0 in the record.
  Sensors s;
  s.Device = r.U16();
  // Passes the rest of the 18-byte device header; the readings begin at byte 18.
  r.Skip(16);
  // The record carries the generic command id 7936 in place of the frame's own, so its JSON has
  // the same cmdId as a generic frame.
  s.CmdId = kSensorsCmdId;
  s.HFFwd = r.U16();
  s.HFRev = r.U16();
  s.ALC = r.U16();
  // Upit comes before Ipit here, the reverse of the generic frame.
  s.Upit = r.U16();
  s.Ipit = r.U16();
  // Five 16-bit readings end at byte 28; these two undecoded bytes bring the floats to 30, and 30
  // + 16 = 46.
  r.Skip(2);
  s.TemperatureD = r.F32();
  s.RmsPower = r.F32();
  s.HFSwr = r.F32();
  // The correction runs before the check, so a correction that yields NaN or infinity also refuses
  // the frame.
  if (adjustSwr_) s.HFSwr = adjustSwr_(s.HFSwr);
  s.PeakPower = r.F32();
  if (auto ok = CheckReadings({s.TemperatureD, s.RmsPower, s.HFSwr, s.PeakPower}); !ok) return ok;
  // Record and bytes change together, after the last check. The bytes stay as received: with a
  // doubling correction the record says 2.5 where the frame still holds 1.25.
  record_ = s;
  frame_.assign(frame.begin(), frame.end());
  return common::Ok();
}

std::span<const uint8_t> Buttons::Bytes() {
  // The buffer is rewritten from the fields on each call, so a changed field shows up in the next
  // result: 18 header bytes and 4 of Data.
  common::LittleEndianWriter(buf_).U16(Device).U16(Cmd).U16(Len).U32(Addr).U32(Status).U32(Crc).U32(
      Data);
  return buf_;
}

common::Status Buttons::SetBytes(std::span<const uint8_t> frame) {
  if (frame.size() != kSize) return common::Fail("invalid bytes");
  common::LittleEndianReader r(frame);
  // The fields are assigned directly because nothing after the size check can refuse the frame.
  Device = r.U16();
  Cmd = r.U16();
  Len = r.U16();
  Addr = r.U32();
  Status = r.U32();
  Crc = r.U32();
  Data = r.U32();
  std::copy(frame.begin(), frame.end(), buf_.begin());
  return common::Ok();
}

}  // namespace vesk::udpCommands
