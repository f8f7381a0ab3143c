#include "vesk/internal/device/sec/channel.hpp"

#include <cstring>

#include "common/little_endian.hpp"
#include "vesk/internal/device/commands/crc.hpp"

namespace vesk::device::sec {

namespace {

void WipeKeys(Keys& k) {
  Wipe(k.H2D);
  Wipe(k.D2H);
  Wipe(k.Confirm);
}

}  // namespace

Channel::~Channel() { Stop(); }

void Channel::Start(uint16_t code, const Keys& keys) {
  keys_ = keys;
  code_ = code;
  txNext_ = 1;
  rxLast_ = 0;
  active_ = true;
}

void Channel::Stop() {
  WipeKeys(keys_);
  active_ = false;
}

bool Channel::Active() const { return active_; }

uint16_t Channel::Code() const { return code_; }

void Channel::SetTxNextForTest(uint32_t next) { txNext_ = next; }

common::Result<std::vector<uint8_t>> Channel::Wrap(std::span<const uint8_t> frame) {
  if (frame.size() < kHeaderSize || frame.size() > kMaxInner) return common::Fail(ErrTooLong);
  std::vector<uint8_t> inner(frame.begin(), frame.end());
  std::memset(inner.data() + 14, 0, 4);
  if (!active_) {
    Wipe(inner);
    return common::Fail(ErrInactive);
  }
  if (txNext_ == 0) {
    Wipe(inner);
    return common::Fail(ErrCounterExhausted);
  }
  const std::vector<uint8_t> sealed = Seal(kHostToDevice, txNext_, inner, keys_.H2D);
  ++txNext_;  // wraps to 0 after 2^32 - 1, which the check above then refuses
  const uint16_t code = code_;
  std::vector<uint8_t> env(kHeaderSize + sealed.size());
  common::StoreLittleEndian<uint16_t>(env, 0, common::LoadLittleEndian<uint16_t>(inner, 0));
  common::StoreLittleEndian<uint16_t>(env, 2, code);
  common::StoreLittleEndian<uint16_t>(env, 4, static_cast<uint16_t>(sealed.size()));
  common::StoreLittleEndian<uint32_t>(env, 6, kEnvelopeAddress);
  common::StoreLittleEndian<uint32_t>(env, 10, 0);
  std::memcpy(env.data() + kHeaderSize, sealed.data(), sealed.size());
  common::StoreLittleEndian<uint32_t>(env, 14, commands::FrameCrc(env));
  Wipe(inner);
  return env;
}

std::optional<std::vector<uint8_t>> Channel::Unwrap(std::span<const uint8_t> envelope) {
  if (envelope.size() < kHeaderSize) return std::nullopt;
  const size_t length = common::LoadLittleEndian<uint16_t>(envelope, 4);
  if (common::LoadLittleEndian<uint32_t>(envelope, 6) != kEnvelopeAddress ||
      common::LoadLittleEndian<uint32_t>(envelope, 10) != 0 ||
      envelope.size() < kHeaderSize + length) {
    return std::nullopt;
  }
  if (!active_ || common::LoadLittleEndian<uint16_t>(envelope, 2) != code_) return std::nullopt;
  auto u = Unseal(kDeviceToHost, envelope.subspan(kHeaderSize, length), keys_.D2H);
  if (!u || u->Counter <= rxLast_) return std::nullopt;
  std::vector<uint8_t>& inner = u->Plain;
  // The inner frame gets the checks of a plain frame on the link: a length within the limit
  // that its bytes really hold; what follows is cut off.
  if (inner.size() < kHeaderSize) return std::nullopt;
  // The receivers' 34-byte telemetry record has its version where a frame has its length and
  // no CRC; the seal has proved it authentic, so it passes whole.
  if (inner.size() == kSensorsRecordSize &&
      common::LoadLittleEndian<uint16_t>(inner, 2) == kSensorsRecordCmd) {
    rxLast_ = u->Counter;
    return std::move(inner);
  }
  const size_t innerLength = common::LoadLittleEndian<uint16_t>(inner, 4);
  if (innerLength > kMaxData || inner.size() < kHeaderSize + innerLength) return std::nullopt;
  inner.resize(kHeaderSize + innerLength);
  rxLast_ = u->Counter;
  return std::move(inner);
}

}  // namespace vesk::device::sec
