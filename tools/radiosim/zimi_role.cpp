/*
 * Plays the receiver's side of a USB link: the device's write callback turns register writes into
 * state, and a feeder thread turns that state into encoded sample transfers pushed back into the
 * device. The two sides meet in the fields under mu_, and changed_ is signalled for writes taken
 * and transfers fed, which wakes both the feeder and the Await calls. The free functions give the
 * register and calibration arithmetic.
 */
#include "tools/radiosim/zimi_role.hpp"

#include <zlib.h>

#include <bit>
#include <chrono>
#include <complex>
#include <cstring>

#include "tools/radiosim/usb_source.hpp"

namespace tools::radiosim {
namespace {

using namespace std::chrono_literals;

constexpr size_t kTransferBytes = kUsbBlockBytes * kUsbBlocksPerTransfer;

// Splits the bit pattern, low half first: 1.0 is 0x3FF0000000000000, so Put32 gets 0 and then
// 0x3FF00000.
void putDouble(Bytes& b, double v) {
  const auto bits = std::bit_cast<uint64_t>(v);
  Put32(b, static_cast<uint32_t>(bits));
  Put32(b, static_cast<uint32_t>(bits >> 32));
}

}  // namespace

// The codes have a gap: 7 gives 0 although 8 is a rate, so a caller that divides by the result
// must check it.
double ZimiRateHz(uint32_t code) {
  switch (code) {
    case 0:
      return 48000;
    case 1:
      return 96000;
    case 2:
      return 192000;
    case 3:
      return 384000;
    case 4:
      return 768000;
    case 5:
      return 1536000;
    case 6:
      return 1920000;
    case 8:
      return 3072000;
    default:
      return 0;
  }
}

// The word is a fraction of the clock in steps of 1/2^32: 0x40000000 is a quarter of it, 30720000
// Hz.
double ZimiNcoHz(uint32_t word) { return static_cast<double>(word) * kZimiNcoClockHz / 0x1p32; }

Bytes ZimiCalibration(double userPreampDb, double userFreq, double adminPreampDb, double adminFreq,
                      bool goodCrc) {
  Bytes b;
  putDouble(b, userPreampDb);
  putDouble(b, userFreq);
  putDouble(b, adminPreampDb);
  putDouble(b, adminFreq);
  auto crc = static_cast<uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size())));
  // Inverting every bit makes the sum wrong whatever its value.
  Put32(b, goodCrc ? crc : ~crc);
  return b;
}

ZimiRole::ZimiRole(std::shared_ptr<common::ftdi::fake::FakeDevice> device, ZimiConfig config)
    : device_(std::move(device)),
      signal_(config.signal ? std::move(config.signal)
                            : SignalFn([](uint8_t, uint64_t) { return std::complex<double>{}; })),
      backlog_(config.backlog),
      paced_(config.paced),
      onRegister_(std::move(config.onRegister)),
      adcWords_(std::move(config.adcWords)) {
  // The callback and the thread use mu_ and the fields at once, so both start here, after every
  // member is built.
  device_->OnWrite([this](std::span<const uint8_t> data) { return onWrite(data); });
  feeder_ = std::thread([this] { feed(); });
}

ZimiRole::~ZimiRole() {
  // The callback holds this, so it is taken off the device before the role goes.
  device_->OnWrite(nullptr);
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  feeder_.join();
}

// False reports a failed write, which happens just for the one armed by FailWrite; a malformed
// write is counted and still reported as accepted.
bool ZimiRole::onWrite(std::span<const uint8_t> data) {
  std::lock_guard lock(mu_);
  const bool record = data.size() == kZimiWriteBytes &&
                      std::memcmp(data.data(), "\x55\x55\x55\x55\x55\x01", 6) == 0;
  if (!record) {
    ++malformed_;
    return true;
  }
  // The bytes 00 00 08 00 give 0x00080000, the streaming bit. The top byte is widened first
  // because shifting it as an int could reach the sign bit.
  ZimiWrite w{data[6], static_cast<uint32_t>(data[7] | data[8] << 8 | data[9] << 16 |
                                             static_cast<uint32_t>(data[10]) << 24)};
  // Register and value must both match. The failure is used up here, before the record and control
  // word change, so the same write sent again is taken.
  if (failing_ == w) {
    failing_.reset();
    return false;
  }
  record_.push_back(w);
  if (w.addr == kZimiControl) control_ = w.value;
  if (onRegister_) onRegister_(w);
  changed_.notify_all();
  return true;
}

void ZimiRole::feed() {
  std::unique_lock lock(mu_);
  // The streaming bit and the rate code of the current run, its start and the pairs fed in it.
  uint32_t run = 0;
  auto begun = std::chrono::steady_clock::now();
  uint64_t fed = 0;
  while (!stop_) {
    const uint32_t now = control_ & (kZimiStreaming | kZimiRateCodeMask);
    // A new rate restarts the clock and the count, else pairs fed at the old rate would be timed
    // at the new one. A change of sample width alone does not restart them.
    if (now != run) {
      run = now;
      begun = std::chrono::steady_clock::now();
      fed = 0;
    }
    const bool sixteen = (control_ & kZimiSixteenBit) != 0;
    // Both widths fill 504 bytes of a block: 126 pairs of 4 bytes or 84 pairs of 6.
    const size_t pairs = sixteen ? 126 : 84;
    const double rateHz = ZimiRateHz(run & kZimiRateCodeMask);
    // A transfer goes out once the time its samples take at the rate has begun.
    const auto due =
        begun +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(static_cast<double>(fed) / (rateHz > 0 ? rateHz : 1)));
    const bool early = paced_ && std::chrono::steady_clock::now() < due;
    // The host's reads leave no trace here: the backlog is looked at again every millisecond.
    if ((run & kZimiStreaming) == 0 || early || device_->Pending() >= backlog_ * kTransferBytes) {
      // The wait gives up mu_, which lets writes in; a write taken ends it early.
      changed_.wait_for(lock, paced_ ? 500us : 1ms);
      continue;
    }
    fed += pairs * kUsbBlocksPerTransfer;
    Bytes transfer;
    transfer.reserve(kTransferBytes);
    std::vector<std::complex<double>> block(pairs);
    for (size_t b = 0; b < kUsbBlocksPerTransfer; ++b) {
      // sample_ runs on over stops and rate changes, so the signal continues where it left off.
      for (auto& s : block) s = signal_(0, sample_++);
      uint16_t word = 0;
      if (!adcWords_.empty()) word = adcWords_[nextWord_++ % adcWords_.size()];
      const Bytes encoded = EncodeUsbBlock(block, sixteen, word);
      transfer.insert(transfer.end(), encoded.begin(), encoded.end());
    }
    // Push runs without mu_, so a write can be handled meanwhile; it affects the next transfer, as
    // this one is already encoded.
    lock.unlock();
    device_->Push(transfer);
    lock.lock();
    ++transfers_;
    changed_.notify_all();
  }
}

std::vector<ZimiWrite> ZimiRole::Record() const {
  std::lock_guard lock(mu_);
  return record_;
}

std::vector<uint32_t> ZimiRole::Values(uint8_t addr) const {
  std::lock_guard lock(mu_);
  std::vector<uint32_t> out;
  for (const ZimiWrite& w : record_) {
    if (w.addr == addr) out.push_back(w.value);
  }
  return out;
}

uint32_t ZimiRole::Control() const {
  std::lock_guard lock(mu_);
  return control_;
}

size_t ZimiRole::Malformed() const {
  std::lock_guard lock(mu_);
  return malformed_;
}

// There is one slot: a second call replaces a failure that has not yet happened.
void ZimiRole::FailWrite(uint8_t addr, uint32_t value) {
  std::lock_guard lock(mu_);
  failing_ = ZimiWrite{addr, value};
}

// The feeder encodes a whole transfer under mu_, so new words start at a transfer's first block.
void ZimiRole::SetAdcWords(std::vector<uint16_t> words) {
  std::lock_guard lock(mu_);
  adcWords_ = std::move(words);
  nextWord_ = 0;
}

uint64_t ZimiRole::Transfers() const {
  std::lock_guard lock(mu_);
  return transfers_;
}

bool ZimiRole::AwaitTransfers(uint64_t n) const {
  std::unique_lock lock(mu_);
  // n counts from construction, so a number already reached returns at once.
  return changed_.wait_for(lock, 10s, [&] { return transfers_ >= n; });
}

bool ZimiRole::AwaitRecord(size_t n) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, 10s, [&] { return record_.size() >= n; });
}

}  // namespace tools::radiosim
