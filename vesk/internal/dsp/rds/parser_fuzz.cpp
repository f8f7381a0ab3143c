// The RDS parser over arbitrary demodulated bits (each input byte gives eight, most significant
// first): over-the-air text that reaches the user, so whatever a transmitter sends, the station
// name stays within 8 characters and the radio text within 64.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/fuzz/entry.hpp"
#include "vesk/internal/dsp/rds/parser.hpp"

namespace {

size_t Characters(const std::string& utf8) {
  size_t n = 0;
  for (const unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk::dsp::rds::Parser parser;
  uint64_t version = 0;
  for (size_t i = 0; i < size; ++i) {
    for (int bit = 7; bit >= 0; --bit) parser.Push(((data[i] >> bit) & 1) != 0);
    const auto& info = parser.GetInfo();
    if (Characters(info.Station) > 8 || Characters(info.Text) > 64) std::abort();
    if (parser.Version() < version) std::abort();
    version = parser.Version();
  }
  return 0;
}
