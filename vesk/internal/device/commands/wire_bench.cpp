// Encoding and decoding one 1210-byte stream datagram (10-byte header and 1200 sample bytes),
// and the CRC-32 of a device frame of the same payload, the per-packet costs of the stream path.

#include <benchmark/benchmark.h>

#include <vector>

#include "vesk/internal/device/commands/command.hpp"
#include "vesk/internal/device/commands/crc.hpp"
#include "vesk/pkg/udpCommands/cmd.hpp"

namespace {

using namespace vesk::udpCommands;
using namespace vesk::device::commands;

// The factor 31 is odd, so the bytes run through all 256 values before they repeat; index 9 gives
// 279, stored as 23.
RxField Samples() {
  RxField rx;
  for (size_t i = 0; i < rx.Data.size(); ++i) rx.Data[i] = static_cast<uint8_t>(i * 31);
  return rx;
}

// The command is built once, outside the timed loop. Each pass changes only the count, which wraps
// from 65535 to 0, and encodes the frame again.
void BM_EncodeStreamDatagram(benchmark::State& state) {
  auto cmd = NewCmd(StreamHeader(0xFF22, 0x10, 1200, 0, 1, 0), Samples());
  uint16_t count = 0;
  for (auto _ : state) {
    cmd.Head.SetCount(count++);
    auto frame = cmd.Bytes();
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(state.iterations() * 1210);
}
BENCHMARK(BM_EncodeStreamDatagram);

void BM_DecodeStreamDatagram(benchmark::State& state) {
  auto cmd = NewCmd(StreamHeader(0xFF22, 0x10, 1200, 0, 1, 0), Samples());
  const auto span = cmd.Bytes();
  // The datagram is encoded and copied before timing starts, so the loop pays for decoding alone.
  const std::vector<uint8_t> datagram(span.begin(), span.end());
  RxField rx;
  for (auto _ : state) {
    auto s = ParseStream(datagram);
    benchmark::DoNotOptimize(s);
    // The samples start after the 10 header bytes. Both results go to DoNotOptimize so the
    // compiler cannot drop the work.
    auto ok = rx.SetBytes(std::span<const uint8_t>(datagram).subspan(10));
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(state.iterations() * 1210);
}
BENCHMARK(BM_DecodeStreamDatagram);

// CalcCrc runs on the same command each pass, and its result is read back from the header to keep
// it alive.
void BM_CalcCrc1218(benchmark::State& state) {
  auto cmd = NewRequestTavr2(0x10, 0xFF32, 0, Samples());
  for (auto _ : state) {
    CalcCrc(&cmd);
    benchmark::DoNotOptimize(cmd.Head.Crc32());
  }
  state.SetBytesProcessed(state.iterations() * 1218);
}
BENCHMARK(BM_CalcCrc1218);

void BM_VerifyCrc1218(benchmark::State& state) {
  auto cmd = NewRequestTavr2(0x10, 0xFF32, 0, Samples());
  const auto span = CalcCrcBytes(&cmd);
  const std::vector<uint8_t> frame(span.begin(), span.end());
  // Only the check is timed, as the frame with its CRC was made beforehand.
  for (auto _ : state) benchmark::DoNotOptimize(VerifyCrc(frame));
  state.SetBytesProcessed(state.iterations() * 1218);
}
BENCHMARK(BM_VerifyCrc1218);

}  // namespace
