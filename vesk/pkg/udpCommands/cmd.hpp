#pragma once
// A frame as one header and one payload. Cmd<H, F> serialises both into its own reused buffer;
// CommandOf<H> is the view the senders and listeners hold (the stream `Command` is
// CommandOf<StreamHeader>). F is a concrete payload record or a pointer to a Field held through
// the interface (std::shared_ptr<Field>), as the session drivers build their commands.
// Thread-safety: owned by one task at a time; Bytes mutates the command's buffer.

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "vesk/pkg/udpCommands/field.hpp"
#include "vesk/pkg/udpCommands/header.hpp"
#include "vesk/pkg/udpCommands/stream_header.hpp"

namespace vesk::udpCommands {

template <typename H>
class CommandOf {
 public:
  virtual ~CommandOf() = default;
  // The whole frame, exactly header plus payload size; valid until the next call.
  virtual std::span<const uint8_t> Bytes() = 0;
  virtual const udpCommands::Field& Field() const = 0;
  virtual uint32_t FieldSize() const = 0;
  virtual const H& Header() const = 0;
  virtual uint32_t HeaderSize() const = 0;
};

using Command = CommandOf<StreamHeader>;
using CommandPtr = std::shared_ptr<Command>;

namespace detail {
template <typename F>
const Field& AsField(const F& f) {
  if constexpr (std::derived_from<F, Field>) {
    return f;
  } else {
    return *f;
  }
}
}  // namespace detail

// The payload size as the header's 16-bit length; records are far below the limit, and a
// larger one is capped rather than wrapped to a small, wrong length.
inline uint16_t LengthOf(uint32_t size) {
  return static_cast<uint16_t>(std::min<uint32_t>(size, std::numeric_limits<uint16_t>::max()));
}

template <typename H, typename F>
class Cmd final : public CommandOf<H> {
 public:
  Cmd() = default;
  Cmd(H head, F data) : Head(std::move(head)), Data(std::move(data)) {}

  // Header then payload. A payload that shrank since the last call leaves no stale bytes: the
  // result is exactly the new frame and the payload's slot is rewritten whole.
  std::span<const uint8_t> Bytes() override {
    const udpCommands::Field& f = detail::AsField(Data);
    const size_t hs = Head.Size();
    const size_t ps = f.Size();
    const size_t total = hs + ps;
    if (buf_.size() < total) buf_.assign(total, 0);
    std::span<uint8_t> frame(buf_.data(), total);
    Head.Put(frame.first(hs));
    std::span<uint8_t> slot = frame.subspan(hs);
    std::fill(slot.begin(), slot.end(), uint8_t{0});
    f.Put(slot);
    return frame;
  }
  const udpCommands::Field& Field() const override { return detail::AsField(Data); }
  uint32_t FieldSize() const override { return detail::AsField(Data).Size(); }
  const H& Header() const override { return Head; }
  uint32_t HeaderSize() const override { return Head.Size(); }

  H Head;
  F Data;

 private:
  std::vector<uint8_t> buf_;
};

template <typename F>
Cmd<StreamHeader, F> NewCmd(StreamHeader head, F data) {
  return Cmd<StreamHeader, F>(std::move(head), std::move(data));
}

// A shared subscription key or answer: a stream header with only the command id set and no
// payload, which written out is a 10-byte frame with that id and every other field 0.
inline CommandPtr NewStreamKey(uint16_t cmdId) {
  return std::make_shared<Cmd<StreamHeader, EmptyField>>(StreamHeader::ForCmd(cmdId), EmptyField{});
}

}  // namespace vesk::udpCommands
