#pragma once
// The radios' sample-rate codes. Rates are looked up exactly: callers pass only rates from a
// driver's own list, so a rate in neither table is a bug and stops the process.
// Thread-safety: pure functions over constant tables.

#include <array>
#include <cstdint>
#include <utility>

namespace vesk::device::commands {

// Rate in Hz to code, for the radios whose rates derive from 39062.5 Hz.
inline constexpr std::array<std::pair<double, uint8_t>, 4> kSampleRateToId39{
    {{39062.5, 0}, {78125, 1}, {156250, 2}, {312500, 3}}};
// Rate in Hz to code, for the 48 kHz family; code 7 does not occur, 3072000 Hz is code 8.
inline constexpr std::array<std::pair<double, uint8_t>, 8> kSampleRateToId48{{{48000, 0},
                                                                              {96000, 1},
                                                                              {192000, 2},
                                                                              {384000, 3},
                                                                              {768000, 4},
                                                                              {1536000, 5},
                                                                              {1920000, 6},
                                                                              {3072000, 8}}};

// The rate code of rateHz, first from the 39062.5 Hz table, then from the 48 kHz one; any
// other rate stops with "invalid sample rate".
uint8_t SampleRateToId(double rateHz);

}  // namespace vesk::device::commands
