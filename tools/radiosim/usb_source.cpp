/*
 * Codes a signal into 512-byte USB blocks and pushes them into the fake FTDI device, 16 blocks to
 * a transfer, from one background thread. run decides when a transfer is due and Transfer builds
 * its bytes from the transfer number alone, so a test can rebuild what was pushed. The rate sets
 * both the sample width and the number of pairs in a block.
 */
#include "tools/radiosim/usb_source.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace tools::radiosim {

size_t UsbPairs(double rateHz) { return rateHz >= kUsb16BitFromHz ? 126 : 84; }

void Put16Sample(Bytes& b, double value) {
  const double r = std::clamp(std::round(value * kFullScale16), -kFullScale16, kFullScale16);
  Put16(b, static_cast<uint16_t>(static_cast<int16_t>(std::isnan(r) ? 0 : r)));
}

Bytes EncodeUsbBlock(std::span<const std::complex<double>> pairs, bool sixteenBit,
                     uint16_t adcWord) {
  Bytes b = {0x55, 0x55, 0x55, 0x55, 0x01, 0x00};
  b.reserve(kUsbBlockBytes);
  Put16(b, adcWord);
  for (const auto& s : pairs) {
    if (sixteenBit) {
      Put16Sample(b, s.real());
      Put16Sample(b, s.imag());
    } else {
      Put24(b, s.real());
      Put24(b, s.imag());
    }
  }
  // A full set of 84 or 126 pairs already makes 512 bytes; fewer pairs leave a tail of zeros.
  b.resize(kUsbBlockBytes, 0);
  return b;
}

UsbSource::UsbSource(std::shared_ptr<common::ftdi::fake::FakeDevice> device, UsbConfig config,
                     SignalFn signal)
    : device_(std::move(device)),
      config_(config),
      signal_(std::move(signal)),
      pairs_(UsbPairs(config.rateHz)) {}

void UsbSource::Start(uint64_t samples) {
  pusher_.Start([this, samples](const std::atomic<bool>& stop) { run(samples, stop); });
}

void UsbSource::Send(uint64_t samples) {
  Start(samples);
  Wait();
}

Bytes UsbSource::Transfer(uint64_t n) const {
  const bool sixteenBit = config_.rateHz >= kUsb16BitFromHz;
  Bytes out;
  out.reserve(kUsbBlockBytes * kUsbBlocksPerTransfer);
  std::vector<std::complex<double>> pairs(pairs_);
  for (size_t b = 0; b < kUsbBlocksPerTransfer; ++b) {
    // The sample index runs on across blocks and transfers: with 84 pairs, block 3 of transfer 2
    // starts at (2 * 16 + 3) * 84 = 2940.
    const uint64_t first = (n * kUsbBlocksPerTransfer + b) * pairs_;
    for (size_t k = 0; k < pairs_; ++k) pairs[k] = signal_(0, first + k);
    const Bytes block = EncodeUsbBlock(pairs, sixteenBit, config_.adcWord);
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

void UsbSource::run(uint64_t samples, const std::atomic<bool>& stop) {
  const uint64_t perTransfer = pairs_ * kUsbBlocksPerTransfer;
  // Rounds up to whole transfers: 1400 samples at 1344 per transfer make 2. A total of 0 means no
  // end.
  const uint64_t total = samples == 0 ? 0 : (samples + perTransfer - 1) / perTransfer;
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t n = 0; !stop && (total == 0 || n < total); ++n) {
    if (config_.paced) {
      // A transfer goes out once the time its samples take at the rate has begun.
      const auto due =
          start +
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double>(static_cast<double>(n * perTransfer) / config_.rateHz));
      // The wait is cut into short sleeps so that a stop request is noticed before the transfer is
      // due.
      while (!stop && std::chrono::steady_clock::now() < due) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      // Without this check, a stop during the wait would still push one more transfer.
      if (stop) break;
    }
    device_->Push(Transfer(n));
    // Whole transfers are counted, so the figure can end above the number of samples asked for.
    pushed_ = (n + 1) * perTransfer;
  }
}

}  // namespace tools::radiosim
