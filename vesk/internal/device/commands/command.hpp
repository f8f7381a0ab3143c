#pragma once
// Building device command frames: the request constructors that fill the 18-byte header from a
// payload, and the CRC-32 that protects a whole frame (computed with the crc field zero).
// Thread-safety: pure functions over a command owned by the caller.

#include <cstdint>
#include <span>
#include <utility>

#include "vesk/pkg/udpCommands/cmd.hpp"
#include "vesk/pkg/udpCommands/header.hpp"

namespace vesk::device::commands {

template <typename F>
using DeviceCmd = udpCommands::Cmd<udpCommands::DevicesHeader, F>;

namespace detail {
[[noreturn]] void NilCommand();
uint32_t Crc(std::span<const uint8_t> frame);
}  // namespace detail

// A request: status 0, crc 0, length the payload's size.
template <typename F>
DeviceCmd<F> NewRequestTavr2(uint16_t cmdId, uint16_t productId, uint32_t address, F payload) {
  DeviceCmd<F> c({}, std::move(payload));
  c.Head = udpCommands::DevicesHeader(productId, cmdId, udpCommands::LengthOf(c.FieldSize()),
                                      address, 0, 0);
  return c;
}

// A command: the same as a request with status 1.
template <typename F>
DeviceCmd<F> NewCommandAt(uint16_t cmdId, uint16_t productId, uint32_t address, F payload) {
  DeviceCmd<F> c = NewRequestTavr2(cmdId, productId, address, std::move(payload));
  c.Head.SetStatus(1);
  return c;
}

template <typename F>
DeviceCmd<F> NewCommand(uint16_t cmdId, uint16_t productId, F payload) {
  return NewCommandAt(cmdId, productId, 0, std::move(payload));
}

// Sets the header's crc to the CRC-32 of the frame serialised with the crc field zero, so
// running it twice gives the same value.
template <typename F>
void CalcCrc(DeviceCmd<F>* cmd) {
  if (cmd == nullptr) detail::NilCommand();
  cmd->Head.SetCrc32(0);
  cmd->Head.SetCrc32(detail::Crc(cmd->Bytes()));
}

template <typename F>
DeviceCmd<F>* WithCalcCrc(DeviceCmd<F>* cmd) {
  CalcCrc(cmd);
  return cmd;
}

// The finished frame with its CRC; valid until the command is serialised again.
template <typename F>
std::span<const uint8_t> CalcCrcBytes(DeviceCmd<F>* cmd) {
  CalcCrc(cmd);
  return cmd->Bytes();
}

}  // namespace vesk::device::commands
