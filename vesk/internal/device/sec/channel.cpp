#include "vesk/internal/device/sec/channel.hpp"

#include <cstring>

#include "vesk/internal/device/commands/crc.hpp"

namespace vesk::device::sec {

namespace {

uint16_t Le16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
uint32_t Le32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
void Put16(std::span<uint8_t> b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::span<uint8_t> b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void WipeKeys(Keys& k) {
  Wipe(k.H2D);
  Wipe(k.D2H);
  Wipe(k.Confirm);
}

}  // namespace

Channel::~Channel() { Stop(); }

void Channel::Start(uint16_t code, const Keys& keys) {
  std::lock_guard lock(mu_);
  keys_ = keys;
  code_ = code;
  txNext_ = 1;
  rxLast_ = 0;
  active_ = true;
}

void Channel::Stop() {
  std::lock_guard lock(mu_);
  WipeKeys(keys_);
  active_ = false;
}

bool Channel::Active() const {
  std::lock_guard lock(mu_);
  return active_;
}

uint16_t Channel::Code() const {
  std::lock_guard lock(mu_);
  return code_;
}

void Channel::SetTxNextForTest(uint32_t next) {
  std::lock_guard lock(mu_);
  txNext_ = next;
}

common::Result<std::vector<uint8_t>> Channel::Wrap(std::span<const uint8_t> frame) {
  if (frame.size() < kHeaderSize || frame.size() > kMaxInner) return common::Fail(ErrTooLong);
  std::vector<uint8_t> inner(frame.begin(), frame.end());
  std::memset(inner.data() + 14, 0, 4);
  std::vector<uint8_t> sealed;
  uint16_t code = 0;
  {
    std::lock_guard lock(mu_);
    if (!active_) {
      Wipe(inner);
      return common::Fail(ErrInactive);
    }
    if (txNext_ == 0) {
      Wipe(inner);
      return common::Fail(ErrCounterExhausted);
    }
    sealed = Seal(kHostToDevice, txNext_, inner, keys_.H2D);
    ++txNext_;  // wraps to 0 after 2^32 - 1, which the check above then refuses
    code = code_;
  }
  std::vector<uint8_t> env(kHeaderSize + sealed.size());
  Put16(env, 0, Le16(inner, 0));
  Put16(env, 2, code);
  Put16(env, 4, static_cast<uint16_t>(sealed.size()));
  Put32(env, 6, kEnvelopeAddress);
  Put32(env, 10, 0);
  std::memcpy(env.data() + kHeaderSize, sealed.data(), sealed.size());
  Put32(env, 14, commands::FrameCrc(env));
  Wipe(inner);
  return env;
}

std::optional<std::vector<uint8_t>> Channel::Unwrap(std::span<const uint8_t> envelope) {
  if (envelope.size() < kHeaderSize) return std::nullopt;
  const size_t length = Le16(envelope, 4);
  if (Le32(envelope, 6) != kEnvelopeAddress || Le32(envelope, 10) != 0 ||
      envelope.size() < kHeaderSize + length) {
    return std::nullopt;
  }
  std::lock_guard lock(mu_);
  if (!active_ || Le16(envelope, 2) != code_) return std::nullopt;
  auto u = Unseal(kDeviceToHost, envelope.subspan(kHeaderSize, length), keys_.D2H);
  if (!u || u->Counter <= rxLast_) return std::nullopt;
  std::vector<uint8_t>& inner = u->Plain;
  // The inner frame gets the checks of a plain frame on the link: a length within the limit
  // that its bytes really hold; what follows is cut off.
  if (inner.size() < kHeaderSize) return std::nullopt;
  // The receivers' 34-byte telemetry record has its version where a frame has its length and
  // no CRC; the seal has proved it authentic, so it passes whole.
  if (inner.size() == kSensorsRecordSize && Le16(inner, 2) == kSensorsRecordCmd) {
    rxLast_ = u->Counter;
    return std::move(inner);
  }
  const size_t innerLength = Le16(inner, 4);
  if (innerLength > kMaxData || inner.size() < kHeaderSize + innerLength) return std::nullopt;
  inner.resize(kHeaderSize + innerLength);
  rxLast_ = u->Counter;
  return std::move(inner);
}

}  // namespace vesk::device::sec
