#pragma once
// The simulated USB receiver behind a simulated FTDI device. Every write the host makes is one
// 11-byte register record (five 0x55 markers, id 1, the register, the value as u32
// little-endian); the role decodes each into its register record in order and keeps the last
// control word. While bit 19 of the control word (streaming) is set it feeds the device's
// stream with transfers of sixteen 512-byte blocks, with 16-bit samples while bit 17 is set and
// 24-bit samples otherwise, each block carrying the next ADC status word of a chosen list. The
// EEPROM user area is the simulated device's own (Calibration builds one). Paced, it feeds at
// the rate the control word's rate code names, as the radio does; otherwise as fast as the host
// reads.
// Threads: one feeder task from construction to destruction; all public methods thread-safe.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/ftdi/fake/fake_device.hpp"
#include "tools/radiosim/frames.hpp"
#include "tools/radiosim/stream_role.hpp"

namespace tools::radiosim {

inline constexpr size_t kZimiWriteBytes = 11;
inline constexpr uint8_t kZimiNco = 1;
inline constexpr uint8_t kZimiControl = 2;
inline constexpr uint8_t kZimiAdc = 3;
inline constexpr uint8_t kZimiAttenuator = 4;
inline constexpr uint32_t kZimiStreaming = 1u << 19;
inline constexpr uint32_t kZimiSixteenBit = 1u << 17;
inline constexpr uint32_t kZimiRateCodeMask = 0xF;
inline constexpr double kZimiNcoClockHz = 122880000;

// The sample rate of a rate code (bits 0..3 of the control word); 0 for a code with none.
double ZimiRateHz(uint32_t code);
// The frequency an NCO word tunes to, with no calibration factors.
double ZimiNcoHz(uint32_t word);

struct ZimiWrite {
  uint8_t addr = 0;
  uint32_t value = 0;
  bool operator==(const ZimiWrite&) const = default;
};

// The 36-byte calibration record: four float64 (user gain dB, user frequency factor, admin gain
// dB, admin frequency factor) and the CRC-32 of those 32 bytes, spoilt when goodCrc is false.
Bytes ZimiCalibration(double userPreampDb, double userFreq, double adminPreampDb, double adminFreq,
                      bool goodCrc = true);

struct ZimiConfig {
  // Cycled, one word per block; empty gives 0.
  std::vector<uint16_t> adcWords;
  // The signal of every block (channel 0), at the stream's own sample index.
  SignalFn signal;
  // Transfers kept waiting in the device at most; the feeder waits for the host to read.
  size_t backlog = 2;
  // Fed at the rate of the control word's rate code, from each start of streaming or change of
  // code on.
  bool paced = false;
  // Sees every register write taken, in order, under the role's lock: it must not call the role.
  std::function<void(const ZimiWrite&)> onRegister;
};

class ZimiRole {
 public:
  ZimiRole(std::shared_ptr<common::ftdi::fake::FakeDevice> device, ZimiConfig config);
  ~ZimiRole();
  ZimiRole(const ZimiRole&) = delete;
  ZimiRole& operator=(const ZimiRole&) = delete;

  // Every register write taken, in order (a failed one is not taken).
  std::vector<ZimiWrite> Record() const;
  // The writes of one register, in order.
  std::vector<uint32_t> Values(uint8_t addr) const;
  uint32_t Control() const;
  // Writes that are not an 11-byte register record with markers and id 1.
  size_t Malformed() const;
  // The next write of this register and value fails.
  void FailWrite(uint8_t addr, uint32_t value);
  // Words of the blocks fed from now on.
  void SetAdcWords(std::vector<uint16_t> words);
  // Transfers fed so far.
  uint64_t Transfers() const;
  // Waits (up to 10 s) until at least n transfers were fed.
  [[nodiscard]] bool AwaitTransfers(uint64_t n) const;
  // Waits (up to 10 s) until at least n register writes were taken.
  [[nodiscard]] bool AwaitRecord(size_t n) const;

 private:
  bool onWrite(std::span<const uint8_t> data);
  void feed();

  const std::shared_ptr<common::ftdi::fake::FakeDevice> device_;
  const SignalFn signal_;
  const size_t backlog_;
  const bool paced_;
  const std::function<void(const ZimiWrite&)> onRegister_;
  mutable std::mutex mu_;  // guards: every field below
  mutable std::condition_variable changed_;
  std::vector<ZimiWrite> record_;
  uint32_t control_ = 0;
  size_t malformed_ = 0;
  std::optional<ZimiWrite> failing_;
  std::vector<uint16_t> adcWords_;
  size_t nextWord_ = 0;
  uint64_t sample_ = 0;
  uint64_t transfers_ = 0;
  bool stop_ = false;
  std::thread feeder_;
};

}  // namespace tools::radiosim
