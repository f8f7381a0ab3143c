/*
 * Assembles sixteen consecutive packets into one frame of scaled complex samples. push appends
 * each packet's samples to frame_ while last_ and expect_ track the sequence; a gap drops the
 * partial frame, and a full series moves to finished_.
 */
#include "vesk/internal/device/streams/bandscope/bandscope_series.hpp"

#include <algorithm>

#include "common/little_endian.hpp"
#include "vesk/pkg/udpCommands/stream_header.hpp"

namespace vesk::device::streams::bandscope {

bandscopeSeries::bandscopeSeries() {
  frame_.reserve(kBandscopeFrame);
  finished_.reserve(kBandscopeFrame);
}

bandscopeSeries newBandscopeSeries() { return bandscopeSeries(); }

void bandscopeSeries::reset() {
  frame_.clear();
  length_ = 0;
  expect_ = 0;
}

std::optional<bandscopeFrame> bandscopeSeries::push(std::span<const uint8_t> packet) {
  auto head = udpCommands::ParseStream(packet);
  if (!head) return std::nullopt;
  const uint16_t c = head->Count;
  // A series that has been handed on starts empty; a packet 0 then opens the next one.
  const bool consecutive = length_ > 0 && c == static_cast<uint16_t>(last_ + 1);
  // The low four bits give the place in the series, and the whole counter must continue too: after
  // 0x0012, 0x0023 has the right low bits but is refused.
  if ((c & 0x0F) != expect_ || (expect_ > 0 && !consecutive)) {
    reset();
    if ((c & 0x0F) != 0) return std::nullopt;
  }
  last_ = c;
  const auto payload =
      packet.subspan(udpCommands::kStreamHeaderSize)
          .first(std::min<size_t>(packet.size() - udpCommands::kStreamHeaderSize, head->Length));
  constexpr double kScale = 1.0 / 32768;
  for (size_t at = 0; at + 4 <= payload.size(); at += 4) {
    ++length_;
    // Extra samples are counted but not stored, so length_ reveals an overlong series while frame_
    // stays bounded.
    if (frame_.size() == kBandscopeFrame) continue;
    common::LittleEndianReader sample(payload.subspan(at, 4));
    const int16_t i = sample.I16();
    const int16_t q = sample.I16();
    const double re = i * kScale * gain_;
    const double im = q * kScale * gain_;
    frame_.emplace_back(swapIQ_ ? im : re, swapIQ_ ? re : im);
  }
  if (++expect_ < kBandscopeSeries) return std::nullopt;
  const size_t length = length_;
  // Swapping lets reset clear the collecting buffer without touching the finished samples.
  std::swap(frame_, finished_);
  reset();
  return bandscopeFrame{finished_, length};
}

}  // namespace vesk::device::streams::bandscope
