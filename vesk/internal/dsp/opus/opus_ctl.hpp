#pragma once
// The three libopus control calls the wrapper makes, as plain functions: libopus's control
// entry points are variadic, and these fix the argument types once. Each returns libopus's code.
// Thread-safe as far as the state passed is used by one task.

#include <cstdint>

struct OpusEncoder;
struct OpusDecoder;

extern "C" {
int reset_decoder_state(OpusDecoder* decoder);
int encoder_set_bitrate(OpusEncoder* encoder, int32_t bitrate);
int reset_encoder_state(OpusEncoder* encoder);
}
