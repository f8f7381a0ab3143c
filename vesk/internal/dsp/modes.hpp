#pragma once
// The modulation mode numbers of the user's commands, shared by the blocks that behave by mode
// (the modem, the filter bank's digital offsets, the receive chain's wide-FM path). Any other
// number demodulates as a pass-through and transmits silence.
// Thread-safety: constants only.

#include <cstdint>

namespace vesk::dsp {

using ModulationType = int64_t;

inline constexpr ModulationType kAm = 0;  // envelope
inline constexpr ModulationType kSam = 1;
inline constexpr ModulationType kPassThrough = 2;
inline constexpr ModulationType kLsb = 3;
inline constexpr ModulationType kUsb = 4;
inline constexpr ModulationType kCw = 5;
inline constexpr ModulationType kNfm = 6;
inline constexpr ModulationType kWfm = 7;
inline constexpr ModulationType kDigl = 8;
inline constexpr ModulationType kDigu = 9;
inline constexpr ModulationType kPassThrough10 = 10;  // a second pass-through number

}  // namespace vesk::dsp
