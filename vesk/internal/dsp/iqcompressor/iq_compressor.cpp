#include "vesk/internal/dsp/iqcompressor/iq_compressor.hpp"

#include "common/error.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::dsp::iqcompressor {

IqCompressor::IqCompressor() {
  auto enc = opus::CreateEncoder(kSampleRate, 2, opus::kApplicationAudio);
  if (!enc) {
    // Fixed arguments that libopus always accepts: failing here is a programming error.
    common::Fatal(enc.error().Message());
  }
  encoder_ = std::move(*enc);
  if (auto st = encoder_.SetBitrate(kBitrate); !st) {
    logs::Errorf("error set bitrate: %v\n", st.error());
  }
}

void IqCompressor::Reset() {
  ring_.Clear();
  packets_.Clear();
}

void IqCompressor::Process(std::span<const std::complex<double>> block, std::vector<Packet>& out) {
  if (!ring_.Write(block)) {
    logs::Errorf("IqCompressor:Process:buffer is full, dropping %d samples", block.size());
  }
  // On an empty ring, 1000 samples give two packets and leave 40 for the next call.
  while (ring_.SizeForRead() >= kFrameSamples) {
    (void)ring_.Read(frame_);
    for (size_t i = 0; i < kFrameSamples; ++i) {
      interleaved_[2 * i] = static_cast<float>(frame_[i].real());
      interleaved_[2 * i + 1] = static_cast<float>(frame_[i].imag());
    }
    if (auto st = encoder_.EncodeFloatInRing(interleaved_, packets_); !st) {
      logs::Errorf("error encode iq: %v", st.error());
      // The frame has already left the ring, so a failed encode loses it and the loop still ends.
      continue;
    }
    out.push_back(packets_.Read());
  }
}

}  // namespace vesk::dsp::iqcompressor
