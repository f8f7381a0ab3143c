#include "vesk/internal/dsp/iqcompressor/iq_compressor.hpp"

#include "common/error.hpp"
#include "vesk/internal/dsp/buffers/ring.hpp"
#include "vesk/internal/dsp/opus/ring_buffer_bytes_frame.hpp"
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

IqCompressor::~IqCompressor() {
  if (cancelFunc_) (*cancelFunc_)();
  if (task_.joinable()) task_.join();
}

void IqCompressor::Start(const common::Context& ctx) {
  if (cancelFunc_) {
    logs::Errorf("IqCompressor already started");
    return;
  }
  // A task that ended because ctx ended has left its thread to be joined.
  if (task_.joinable()) task_.join();
  auto [child, cancel] = common::WithCancel(ctx);
  cancelFunc_ = cancel;
  task_ = std::jthread([this, child = std::move(child)] { process(child); });
}

void IqCompressor::Stop() {
  if (!cancelFunc_) {
    logs::Errorf("IqCompressor already stopped");
    return;
  }
  (*cancelFunc_)();
  cancelFunc_.reset();
  if (task_.joinable()) task_.join();
}

void IqCompressor::process(const common::Context& ctx) {
  // Fresh for every run, so samples left from an earlier run are gone.
  buffers::Ring<std::complex<double>> ring(kSampleRingSize);
  std::vector<std::complex<double>> frame(kFrameSamples);
  std::vector<float> interleaved(2 * kFrameSamples);
  opus::RingBufferBytesFrame packets(kPacketRingSlots);
  for (;;) {
    auto block = input_.Recv(ctx);
    if (!block) return;  // the context ended
    if (!ring.Write(*block)) {
      logs::Errorf("IqCompressor:Process:buffer is full, dropping %d samples", block->size());
    }
    while (ring.SizeForRead() >= kFrameSamples) {
      (void)ring.Read(frame);
      for (size_t i = 0; i < kFrameSamples; ++i) {
        interleaved[2 * i] = static_cast<float>(frame[i].real());
        interleaved[2 * i + 1] = static_cast<float>(frame[i].imag());
      }
      if (auto st = encoder_.EncodeFloatInRing(interleaved, packets); !st) {
        logs::Errorf("error encode iq: %v", st.error());
        continue;
      }
      if (!output_.TrySend(packets.Read())) {
        logs::Errorf("iq compressor output channel is full");
      }
    }
  }
}

}  // namespace vesk::dsp::iqcompressor
