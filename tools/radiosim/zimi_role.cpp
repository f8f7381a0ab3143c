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

void putDouble(Bytes& b, double v) {
  const auto bits = std::bit_cast<uint64_t>(v);
  Put32(b, static_cast<uint32_t>(bits));
  Put32(b, static_cast<uint32_t>(bits >> 32));
}

}  // namespace

Bytes ZimiCalibration(double userPreampDb, double userFreq, double adminPreampDb, double adminFreq,
                      bool goodCrc) {
  Bytes b;
  putDouble(b, userPreampDb);
  putDouble(b, userFreq);
  putDouble(b, adminPreampDb);
  putDouble(b, adminFreq);
  auto crc = static_cast<uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size())));
  Put32(b, goodCrc ? crc : ~crc);
  return b;
}

ZimiRole::ZimiRole(std::shared_ptr<common::ftdi::fake::FakeDevice> device, ZimiConfig config)
    : device_(std::move(device)),
      signal_(config.signal ? std::move(config.signal)
                            : SignalFn([](uint8_t, uint64_t) { return std::complex<double>{}; })),
      backlog_(config.backlog),
      adcWords_(std::move(config.adcWords)) {
  device_->OnWrite([this](std::span<const uint8_t> data) { return onWrite(data); });
  feeder_ = std::thread([this] { feed(); });
}

ZimiRole::~ZimiRole() {
  device_->OnWrite(nullptr);
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  feeder_.join();
}

bool ZimiRole::onWrite(std::span<const uint8_t> data) {
  std::lock_guard lock(mu_);
  const bool record = data.size() == kZimiWriteBytes &&
                      std::memcmp(data.data(), "\x55\x55\x55\x55\x55\x01", 6) == 0;
  if (!record) {
    ++malformed_;
    return true;
  }
  ZimiWrite w{data[6], static_cast<uint32_t>(data[7] | data[8] << 8 | data[9] << 16 |
                                             static_cast<uint32_t>(data[10]) << 24)};
  if (failing_ == w) {
    failing_.reset();
    return false;
  }
  record_.push_back(w);
  if (w.addr == kZimiControl) control_ = w.value;
  changed_.notify_all();
  return true;
}

void ZimiRole::feed() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    // The host's reads leave no trace here: the backlog is looked at again every millisecond.
    if ((control_ & kZimiStreaming) == 0 || device_->Pending() >= backlog_ * kTransferBytes) {
      changed_.wait_for(lock, 1ms);
      continue;
    }
    const bool sixteen = (control_ & kZimiSixteenBit) != 0;
    const size_t pairs = sixteen ? 126 : 84;
    Bytes transfer;
    transfer.reserve(kTransferBytes);
    std::vector<std::complex<double>> block(pairs);
    for (size_t b = 0; b < kUsbBlocksPerTransfer; ++b) {
      for (auto& s : block) s = signal_(0, sample_++);
      uint16_t word = 0;
      if (!adcWords_.empty()) word = adcWords_[nextWord_++ % adcWords_.size()];
      const Bytes encoded = EncodeUsbBlock(block, sixteen, word);
      transfer.insert(transfer.end(), encoded.begin(), encoded.end());
    }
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

void ZimiRole::FailWrite(uint8_t addr, uint32_t value) {
  std::lock_guard lock(mu_);
  failing_ = ZimiWrite{addr, value};
}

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
  return changed_.wait_for(lock, 10s, [&] { return transfers_ >= n; });
}

}  // namespace tools::radiosim
