// The transmitter's user-frame input as a remote user drives it, with the radio's requests in
// between. The input is a script of one-byte operations:
//   op % 8: 0..3 a user frame (2-byte little-endian length, then that many bytes: an 18-byte
//   header and payload, or less), 4 a request (1 byte: length 0..15 or a whole header), 5 a
//   format (1 byte: codec, rate, channels), 6 clear, 7 back to the default format.
// Every request of a header's length or more must be answered by exactly one 1210-byte packet.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "common/fuzz/entry.hpp"
#include "vesk/internal/device/streams/modem.hpp"
#include "vesk/internal/device/streams/transmit/tx.hpp"

namespace {

class nullListener final : public vesk::device::communication::Listener {
 public:
  void Bind() override {}
  void Close() override {}
  void Process(const common::Context&) override {}
  void Receive(vesk::udpCommands::CommandPtr, vesk::device::communication::QueuePtr) override {}
  void ReceiveWithCondition(vesk::device::communication::AnswerCondition,
                            vesk::udpCommands::CommandPtr,
                            vesk::device::communication::QueuePtr) override {}
  void StopReceiving(vesk::udpCommands::CommandPtr,
                     const vesk::device::communication::QueuePtr&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vesk::device::streams::transmit;
  using vesk::dsp::audioformat::Codec;
  static constexpr Codec kCodecs[] = {Codec::Opus, Codec::Flac, Codec::Pcm, static_cast<Codec>(9)};
  static constexpr int64_t kRates[] = {8000, 12000, 16000, 24000, 48000};
  auto modem = std::make_shared<vesk::device::streams::ModemsManager>(48000, 48000, 48000);
  modem->SetModulation(6);
  Tx tx(std::make_shared<nullListener>(), modem, nullptr, 0xFF12, 0xFFFD, 48000,
        {WithPacketFormat(size % 2 ? TxPacketFormat::Samples16 : TxPacketFormat::Samples24)});
  tx.SetBuffering(10);
  size_t pos = 0;
  for (int ops = 0; pos < size && ops < 300; ++ops) {
    const uint8_t op = data[pos++];
    switch (op % 8) {
      case 4: {
        if (pos >= size) return 0;
        const size_t n = data[pos] < 16 ? data[pos] : 10;
        ++pos;
        std::vector<uint8_t> req(n, static_cast<uint8_t>(op));
        tx.Serve(req);
        auto& field = tx.Command()->Field();
        if (field.Len() != (n >= 10 ? 1u : 0u)) std::abort();
        if (n >= 10 && field.Bytes().size() != kTxPacketSize) std::abort();
        break;
      }
      case 5: {
        if (pos >= size) return 0;
        const uint8_t b = data[pos++];
        tx.SetAudioFormat({kCodecs[b % 4], kRates[(b >> 2) % 5], 1 + (b >> 5) % 2, 50, 5});
        break;
      }
      case 6:
        tx.Clear();
        break;
      case 7:
        tx.ResetAudioFormat();
        break;
      default: {
        if (pos + 2 > size) return 0;
        const size_t want = data[pos] | (size_t{data[pos + 1]} << 8);
        pos += 2;
        const size_t len = std::min(want, size - pos);
        tx.Receive(std::span<const uint8_t>(data + pos, len));
        pos += len;
      }
    }
  }
  return 0;
}
