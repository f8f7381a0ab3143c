/*
 * Expands libopus's request macros in one place, so callers can reset a codec or set a bit rate
 * without including them.
 */
#include "vesk/internal/dsp/opus/opus_ctl.hpp"

#include <opus/opus.h>

extern "C" {

int reset_decoder_state(OpusDecoder* decoder) {
  return opus_decoder_ctl(decoder, OPUS_RESET_STATE);
}

int encoder_set_bitrate(OpusEncoder* encoder, int32_t bitrate) {
  return opus_encoder_ctl(encoder, OPUS_SET_BITRATE(bitrate));
}

int reset_encoder_state(OpusEncoder* encoder) {
  return opus_encoder_ctl(encoder, OPUS_RESET_STATE);
}

}  // extern "C"
