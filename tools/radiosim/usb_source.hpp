#pragma once
// The simulated USB receiver's sample stream: the same complex signals as the network streams,
// cut into 512-byte blocks (the marker 55 55 55 55 01, one spare byte, the ADC status word
// little-endian, then 504 bytes of IQ: 84 pairs of 24-bit samples, or at 1536000 Hz and above
// 126 pairs of 16-bit samples) and pushed into a simulated FTDI device sixteen blocks (one USB
// transfer of 8192 bytes) at a time, at the pace of the rate or as fast as possible.
// The coding is the radio's own, written from the wire tables apart from vesk's.
// Threads: Start runs one pusher task; all public methods are thread-safe; Stop joins.

#include <atomic>
#include <complex>
#include <cstdint>
#include <memory>
#include <span>

#include "common/ftdi/fake/fake_device.hpp"
#include "tools/radiosim/frames.hpp"
#include "tools/radiosim/stream_role.hpp"

namespace tools::radiosim {

inline constexpr size_t kUsbBlockBytes = 512;
inline constexpr size_t kUsbBlocksPerTransfer = 16;
inline constexpr double kUsb16BitFromHz = 1536000;  // this rate and above carry 16-bit samples
inline constexpr double kFullScale16 = 32767;

// IQ pairs per block at a rate: 126 (16-bit) or 84 (24-bit).
size_t UsbPairs(double rateHz);
// One value at full scale 1.0 as a 16-bit sample: rounded, limited to +-32767, little-endian.
void Put16Sample(Bytes& b, double value);
// One 512-byte block of UsbPairs(rate) pairs.
Bytes EncodeUsbBlock(std::span<const std::complex<double>> pairs, bool sixteenBit,
                     uint16_t adcWord);

struct UsbConfig {
  double rateHz = 48000;
  uint16_t adcWord = 0;
  bool paced = true;
};

class UsbSource {
 public:
  // signal's channel argument is always 0.
  UsbSource(std::shared_ptr<common::ftdi::fake::FakeDevice> device, UsbConfig config,
            SignalFn signal);
  UsbSource(const UsbSource&) = delete;
  UsbSource& operator=(const UsbSource&) = delete;

  // Pushes transfers of 16 blocks: as many as needed for at least `samples` pairs, or until Stop
  // when 0.
  void Start(uint64_t samples = 0);
  void Wait() { pusher_.Wait(); }
  void Stop() { pusher_.Stop(); }
  void Send(uint64_t samples);

  // Pairs pushed so far.
  uint64_t Pushed() const { return pushed_.load(); }
  // Transfer n (16 blocks) as pushed.
  Bytes Transfer(uint64_t n) const;

 private:
  void run(uint64_t samples, const std::atomic<bool>& stop);

  const std::shared_ptr<common::ftdi::fake::FakeDevice> device_;
  const UsbConfig config_;
  const SignalFn signal_;
  const size_t pairs_;
  std::atomic<uint64_t> pushed_{0};
  SenderTask pusher_;
};

}  // namespace tools::radiosim
