/*
 * Converts the tuner's records between packed little-endian bytes and fields, and prints them as
 * JSON. Each SetBytes insists on the exact record size before it reads, so input of another size
 * leaves the fields as they were. Position alone identifies a value, so SetBytes and Put must go
 * through the fields in the same order.
 */
#include "vesk/internal/device/commands/fields/atu.hpp"

#include "common/format.hpp"
#include "common/little_endian.hpp"

namespace vesk::device::commands::fields {

using Reader = common::LittleEndianReader;
using Writer = common::LittleEndianWriter;

common::Status AtuParam::SetBytes(std::span<const uint8_t> data) {
  if (data.size() != kSize) return common::Fail("byte array size mismatch");
  Reader r(data);
  L = r.U16();
  C = r.U16();
  Direct = r.U8();
  return common::Ok();
}

// The fields fill 2 + 2 + 1 = 5 bytes and Zero(1) makes up the sixth. SetBytes does not read that
// byte, so its value is lost in a round trip.
void AtuParam::Put(std::span<uint8_t> out) const { Writer(out).U16(L).U16(C).U8(Direct).Zero(1); }

std::string AtuParam::Json() const {
  return common::Sprintf(R"({"l":%d,"c":%d,"direct":%d})", L, C, Direct);
}

common::Status Vek1AtuParam::SetBytes(std::span<const uint8_t> data) {
  if (data.size() != kSize) return common::Fail("byte array size mismatch");
  Reader r(data);
  for (uint8_t* f : {&L, &C, &RxBypass, &TxBypass, &Direct, &Tx}) *f = r.U8();
  Reserver = r.U16();
  return common::Ok();
}

void Vek1AtuParam::Put(std::span<uint8_t> out) const {
  Writer(out).U8(L).U8(C).U8(RxBypass).U8(TxBypass).U8(Direct).U8(Tx).U16(Reserver);
}

// The keys are capitalised here, unlike those of the other two records.
std::string Vek1AtuParam::Json() const {
  return common::Sprintf(
      R"({"L":%d,"C":%d,"RxBypass":%d,"TxBypass":%d,"Direct":%d,"Tx":%d,"Reserver":%d})", L, C,
      RxBypass, TxBypass, Direct, Tx, Reserver);
}

common::Status AtuInfo::SetBytes(std::span<const uint8_t> data) {
  if (data.size() != kSize) return common::Fail("byte array size is not correct");
  Reader r(data);
  Id = r.U8();
  Boot = r.U8();
  Version = r.U8();
  Revision = r.U8();
  Serial = r.U32();
  Date = r.U16();
  return common::Ok();
}

void AtuInfo::Put(std::span<uint8_t> out) const {
  Writer(out).U8(Id).U8(Boot).U8(Version).U8(Revision).U32(Serial).U16(Date);
}

std::string AtuInfo::Json() const {
  return common::Sprintf(R"({"id":%d,"boot":%d,"version":%d,"revision":%d,"serial":%d,"date":%d})",
                         Id, Boot, Version, Revision, Serial, Date);
}

}  // namespace vesk::device::commands::fields
