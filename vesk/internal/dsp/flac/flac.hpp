#pragma once
// The bare FLAC frame shared by the encoder and the decoder: a FLAC frame with 16-bit samples,
// one or two channels, fixed blocking and frame number 0, sent without stream marker or
// metadata, so each frame names its own block size, sample rate and channel assignment.
// This header holds the code tables and the two frame CRCs. Thread-safe: constants only.

#include <array>
#include <cstdint>
#include <span>

namespace vesk::dsp::flac {

inline constexpr int kMinBlockSize = 16;           // samples per channel the encoder accepts
inline constexpr int kMaxBlockSize = 65535;        // largest block the header can name
inline constexpr int kMaxDecodeBlockSize = 16384;  // largest block the decoder accepts
inline constexpr int kMaxSampleRate = 655350;      // Hz, tens of Hz in 16 bits
inline constexpr int kMaxLpcOrder = 12;
inline constexpr int kSampleSizeCode16 = 4;  // header code of 16 bits per sample

// Sample rate codes 1..11 of the frame header (Hz); entry 0 is unused.
inline constexpr std::array<int, 12> kRateCodes = {0,     88200, 176400, 192000, 8000,  16000,
                                                   22050, 24000, 32000,  44100,  48000, 96000};

// Channel assignments of the frame header.
inline constexpr int kAssignMono = 0;
inline constexpr int kAssignLeftRight = 1;
inline constexpr int kAssignLeftSide = 8;
inline constexpr int kAssignSideRight = 9;
inline constexpr int kAssignMidSide = 10;

// Fixed predictors of order 0..4, the coefficient of x[i-1] first.
inline constexpr std::array<std::array<int32_t, 4>, 5> kFixedCoefs = {{
    {0, 0, 0, 0},
    {1, 0, 0, 0},
    {2, -1, 0, 0},
    {3, -3, 1, 0},
    {4, -6, 4, -1},
}};

// CRC-8, polynomial 0x07, and CRC-16, polynomial 0x8005, both MSB first, initial value 0.
uint8_t Crc8(std::span<const uint8_t> bytes);
uint16_t Crc16(std::span<const uint8_t> bytes);

// Block size code of the header for n samples, and the width of the block size field
// that follows the fixed part (0, 8 or 16 bits).
struct BlockCode {
  int code;
  int bits;
};
BlockCode BlockCodeFor(int n);
// The fixed block size named by codes 1..5 and 8..15; 0 for the others.
int BlockSizeOfCode(int code);

}  // namespace vesk::dsp::flac
