/*
 * Drives an FTDI-attached receiver with small register commands and builds the receive chain
 * around it. ConstructPirelZimi opens the device, sets up its ADC, wires the streams and starts
 * the background tasks; Start then reads the calibration record and writes gain, rate and
 * frequency. The settings are fields guarded by mu_, which the private write helpers expect their
 * caller to hold. The automatic preamp's gain steps return through stepTask, which changes the
 * hardware gain and hands the receiver the matching correction. Close joins the tasks before it
 * closes the device.
 */
#include "vesk/internal/device/drivers/pirelZimi/pirel_zimi.hpp"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/format.hpp"
#include "common/little_endian.hpp"
#include "vesk/internal/device/commands/fields/calibration.hpp"
#include "vesk/internal/device/commands/fields/device_info.hpp"
#include "vesk/internal/device/sensors/listener.hpp"
#include "vesk/internal/device/streams/manager.hpp"
#include "vesk/internal/device/streams/receive/chain_gain.hpp"
#include "vesk/internal/device/streams/receive/ddc.hpp"
#include "vesk/internal/device/streams/receive/subrx.hpp"
#include "vesk/internal/device/streams/transmit/tx.hpp"
#include "vesk/internal/dsp/filters/filters.hpp"
#include "vesk/pkg/logs/logger.hpp"
#include "vesk/pkg/udpCommands/okt_sensors_header.hpp"

namespace vesk::device::drivers::pirelZimi {
namespace {

constexpr double kNcoScale = 34.952533333333335;  // 2^32 / 122880000
constexpr double kWordSpan = 4294967296.0;        // 2^32
// Four doubles of 8 bytes, offsets 0 to 31; the stored CRC follows at offset 32.
constexpr size_t kCrcSpan = 32;                   // calibration bytes under the CRC
constexpr uint16_t kTelemetryCmd = 0x1F00;
constexpr uint16_t kStreamProduct = 1;
constexpr uint16_t kStreamCommand = 0;
constexpr double kRateHz = 48000;  // of every stream object at construction

}  // namespace

// The frame is five marker bytes, the id at 5, the register address at 6 and the value in bytes 7
// to 10, low byte first: 0x00010002 goes out as 02 00 01 00.
std::array<uint8_t, 11> ftdiCMD::Encode() const {
  std::array<uint8_t, 11> b{};
  std::copy(markers.begin(), markers.end(), b.begin());
  b[5] = id;
  b[6] = addr;
  common::StoreLittleEndian(b, 7, value);
  return b;
}

// The read order is the record's layout: the user pair comes before the admin pair, and gain
// before frequency in each. Only the length is checked here; a caller needs Valid and Usable
// before it relies on the numbers.
common::Result<calibrations> calibrations::Decode(std::span<const uint8_t> area) {
  if (area.empty()) return common::Fail(common::Error("EOF"));
  if (area.size() < kCalibrationSize) return common::Fail(common::Error("unexpected EOF"));
  calibrations c;
  common::LittleEndianReader r(area);
  c.UserPreampCoeff = r.F64();
  c.UserFreqCoeff = r.F64();
  c.AdminPreampCoeff = r.F64();
  c.AdminFreqCoeff = r.F64();
  c.Crc = r.U32();
  return c;
}

// The length check comes first because both the CRC run and the load at offset 32 read the area
// unconditionally.
bool calibrations::Valid(std::span<const uint8_t> area) {
  if (area.size() < kCalibrationSize) return false;
  const auto crc = static_cast<uint32_t>(crc32(0, area.data(), static_cast<uInt>(kCrcSpan)));
  return crc == common::LoadLittleEndian<uint32_t>(area, kCrcSpan);
}

common::Status calibrations::Usable() const {
  if (auto gains = commands::fields::CheckCorrectionsDb(
          std::array{UserPreampCoeff, AdminPreampCoeff}, "preamp coefficient");
      !gains) {
    return gains;
  }
  for (double factor : {UserFreqCoeff, AdminFreqCoeff}) {
    // Negated so that a NaN factor, for which each comparison is false, is refused too.
    if (!(std::fabs(factor - 1) <= kFreqCoeffRange)) {
      return common::Fail(common::Sprintf("calibration frequency factor %v is not within %v-%v",
                                          factor, 1 - kFreqCoeffRange, 1 + kFreqCoeffRange));
    }
  }
  return common::Ok();
}

// Example with both factors 1: 1900000 Hz times the scale is 66409813.33, so the word is 66409813.
// A whole number of 2^32 + 5 would wrap to 5, and -1 Hz gives 0.
uint32_t NcoWord(double hz, double adminFreqCoeff, double userFreqCoeff) {
  const double v = std::trunc(hz * kNcoScale * adminFreqCoeff * userFreqCoeff);
  // Converting a negative, NaN or too large double to an unsigned integer is undefined; the
  // word keeps the low 32 bits of the whole number, which fmod takes exactly.
  if (!std::isfinite(v) || v < 0) return 0;
  return static_cast<uint32_t>(std::fmod(v, kWordSpan));
}

PirelZimi::PirelZimi(std::shared_ptr<libftd::FtdiDevice> device, std::shared_ptr<DeviceFault> fault)
    : device_(std::move(device)), fault_(std::move(fault)) {}

PirelZimi::~PirelZimi() { Close(); }

drivers::Capabilities PirelZimi::Capabilities() const { return zimiCapabilities(); }

// The correction moves against the hardware gain: 10 dB more preamp lowers it by 10, so the level
// after correction stays put. The caller holds mu_.
double PirelZimi::preampCoeff() const {
  return calibrate_.AdminPreampCoeff - preamp_ + calibrate_.UserPreampCoeff;
}

double PirelZimi::CurrentPreampCoeff() {
  std::lock_guard lock(mu_);
  return preampCoeff();
}

double PirelZimi::CurrentSampleRate() {
  std::lock_guard lock(mu_);
  return kSampleRates[static_cast<size_t>(sampleRateId_)];
}

std::string PirelZimi::DeviceInfo() { return commands::fields::DeviceInfo{}.Json(); }

double PirelZimi::Frequency(int i) {
  if (i != 0) return 0;
  std::lock_guard lock(mu_);
  return rxFrequency_;
}

bool PirelZimi::IsStarted() {
  std::lock_guard lock(mu_);
  return started_;
}

std::vector<double> PirelZimi::SampleRates() {
  return std::vector<double>(kSampleRates.begin(), kSampleRates.end());
}

common::Status PirelZimi::SetReceivers(int n) { return zimiSetReceivers(n); }

// Marks the run as failed and reports it, but stops nothing by itself: each caller has to return.
// fatal_ also lets adcInit and Start tell such a fault from a plain failed write.
void PirelZimi::fatal(const char* text) {
  fatal_ = true;
  fault_->Report(common::Errorf("pirel zimi: %s", text));
}

// Reuses cmd_, whose markers and id are set once at construction, so two calls must not overlap;
// mu_ ensures that. A failed write is only logged, and the caller decides whether it is fatal.
bool PirelZimi::writeReg(uint8_t addr, uint32_t value) {
  cmd_.addr = addr;
  cmd_.value = value;
  const auto bytes = cmd_.Encode();
  if (closed_ || !device_->Write(bytes).second) {
    logs::Errorf("error write cmd");
    return false;
  }
  return true;
}

// All these settings share one register, so changing one flag means sending them all again from
// the fields. The rate code is ORed in unshifted and has to stay below bit 16; bypass and started
// together add 0x90000 to it.
bool PirelZimi::writeControl() {
  const uint32_t word = static_cast<uint32_t>(kRateCodes[static_cast<size_t>(sampleRateId_)]) |
                        uint32_t{bypass_} << 16 | uint32_t{mode16bit_} << 17 |
                        uint32_t{cicFilter_} << 18 | uint32_t{started_} << 19 |
                        uint32_t{spi_} << 30 | uint32_t{adcRst_} << 31;
  if (writeReg(kRegControl, word)) return true;
  logs::Errorf("error write cmd");
  return false;
}

// The control word with spi_ clear has to go out before the attenuator value, just as writeAdcWord
// needs it set. spi_ keeps its last value, so later control words repeat it.
bool PirelZimi::writeAttenuator(int steps) {
  spi_ = false;
  if (!writeControl()) {
    fatal("invalid spi mode");
    return false;
  }
  return writeReg(kRegAttenuator, static_cast<uint32_t>(std::clamp(steps, 0, kMaxAttenuatorSteps)));
}

bool PirelZimi::writeAdcWord(uint16_t word) {
  spi_ = true;
  if (!writeControl()) {
    fatal("invalid spi mode");
    return false;
  }
  if (writeReg(kRegAdc, word)) return true;
  logs::Errorf("error write ADC reg");
  return false;
}

// Gain is set in half-dB steps, by the attenuator below 0 dB and by the ADC above it. For -10 dB,
// n is -20: ADC gain 0, then 20 attenuator steps. For +3 dB, n is 6: attenuator 0, then 6 * 16 =
// 96 ORed into the ADC word. The stage that should be idle is zeroed first, and if that fails the
// other is not written. Both stages are clamped to their own maximum.
bool PirelZimi::applyGain(double db) {
  preamp_ = db;
  const auto n = static_cast<int>(std::lround(2 * db));
  const auto adcGain = [&](int steps) {
    return writeAdcWord(
        static_cast<uint16_t>(kAdcGainWord | std::clamp(steps, 0, kMaxAdcGainSteps) * 16));
  };
  if (n < 0) return adcGain(0) && writeAttenuator(-n);
  return writeAttenuator(0) && adcGain(n);
}

bool PirelZimi::adcInit() {
  // Pulses the reset bit, off, on, off, with a wait after each write, before any ADC register is
  // written.
  for (const bool rst : {false, true, false}) {
    adcRst_ = rst;
    if (!writeControl()) {
      logs::Errorf("error set ADC rst");
      return false;
    }
    std::this_thread::sleep_for(kAdcResetWait);
  }
  for (const uint16_t word : kAdcInit) {
    if (writeAdcWord(word)) continue;
    // A failed control write has set fatal_ and ends the setup whatever the word was; a failed
    // write of the word itself is forgiven only for kAdcTolerated.
    if (fatal_) return false;
    if (word != kAdcTolerated) return false;
  }
  return true;
}

// Returns false only after a fault has been reported. True means that Start may go on, either with
// the new record or with the factors held before.
bool PirelZimi::readCalibration() {
  if (closed_) {
    fatal("incorrect calibration size");
    return false;
  }
  auto [size, sized] = device_->EEUASize();
  // The library's size is a signed count: a value past INT32_MAX is a negative one.
  if (!sized || size > static_cast<uint32_t>(INT32_MAX)) {
    fatal("incorrect calibration size");
    return false;
  }
  std::vector<uint8_t> area(size);
  if (size > 0) {
    auto [got, read] = device_->EEUARead(area);
    if (!read || got != size) {
      fatal("incorrect calibration read size");
      return false;
    }
  }
  // An empty area skips the read above and fails here as EOF, so a missing or short record is
  // fatal, while one with a wrong CRC is not.
  auto decoded = calibrations::Decode(area);
  if (!decoded) {
    fatal_ = true;
    fault_->Report(common::Errorf("pirel zimi: %w", decoded.error()));
    return false;
  }
  // A record whose CRC does not match (a blank area), or whose factors no radio has, keeps the
  // factors held so far.
  if (!calibrations::Valid(area)) return true;
  if (auto usable = decoded->Usable(); !usable) {
    logs::Warnf("PirelZimi:readCalibration:%v, keeping the factors held so far", usable.error());
    return true;
  }
  calibrate_ = *decoded;
  return true;
}

// The control register is rewritten only when the frequency crosses kBypassFromHz, which itself
// counts as bypass; other tuning costs a single register write.
bool PirelZimi::writeFrequency() {
  if (!writeReg(kRegNco,
                NcoWord(rxFrequency_, calibrate_.AdminFreqCoeff, calibrate_.UserFreqCoeff))) {
    fatal("failed to write command");
    return false;
  }
  const bool bypass = rxFrequency_ >= kBypassFromHz;
  if (bypass == bypass_) return true;
  bypass_ = bypass;
  if (writeControl()) return true;
  fatal("invalid bypass params");
  return false;
}

void PirelZimi::SetFrequency(int i, double hz) {
  if (i != 0) {
    logs::Errorf("PirelZimi:SetFrequency:no receiver %d", i);
    return;
  }
  std::lock_guard lock(mu_);
  if (hz == rxFrequency_) return;
  rxFrequency_ = hz;
  // Before Start the value is only kept; Start writes it once the calibration factors are known.
  if (started_) (void)writeFrequency();
}

void PirelZimi::SetPreamp(double db) {
  // std::clamp would pass a NaN on to lround, which has no defined result for it. Infinities are
  // refused as well, not clamped.
  if (!std::isfinite(db)) {
    logs::Errorf("PirelZimi:SetPreamp:invalid gain %v dB", db);
    return;
  }
  std::lock_guard lock(mu_);
  (void)applyGain(std::clamp(db, kMinGainDb, kMaxGainDb));
}

// Changes the gain relative to the current one and returns the correction under the same lock, so
// the two belong together. From 0 dB, a step of -2 asks for -2 dB, which is 4 attenuator steps,
// and raises the correction by 2.
double PirelZimi::stepPreamp(int stepDb) {
  std::lock_guard lock(mu_);
  (void)applyGain(std::clamp(preamp_ + stepDb, kMinGainDb, kMaxGainDb));
  return preampCoeff();
}

void PirelZimi::SetSampleRate(double rate) {
  std::lock_guard lock(mu_);
  // The match is exact, so a rate must be one of those SampleRates lists. An unknown one is a
  // fault and leaves the former rate selected.
  const auto* found = std::find(kSampleRates.begin(), kSampleRates.end(), rate);
  if (found == kSampleRates.end()) {
    fatal("invalid sample rate");
    return;
  }
  sampleRateId_ = static_cast<int>(found - kSampleRates.begin());
}

void PirelZimi::Start() {
  double coeff = 0;
  {
    std::lock_guard lock(mu_);
    if (started_) {
      logs::Debugf("driver already started");
      return;
    }
    fatal_ = false;
    // Set before the first write, like the two modes below: applyGain already sends control words,
    // and they carry these bits.
    started_ = true;
    cicFilter_ = false;
    mode16bit_ = kRateCodes[static_cast<size_t>(sampleRateId_)] > kLast24BitCode;
    if (!readCalibration()) return;
    // A gain write that merely failed does not end the start; only a fault does.
    if (!applyGain(0) && fatal_) return;
    if (!writeControl()) {
      logs::Errorf("error update param");
      fatal("failed to set sample rate");
      return;
    }
    if (!writeFrequency()) return;
    if (closed_ || !device_->Purge(true, true)) {
      fatal("failed to purge device");
      return;
    }
    // Computed under the lock but handed over after it is released, so the receiver is not called
    // with mu_ held.
    coeff = preampCoeff();
  }
  // The user session set the correction before starting; the reset gain and the re-read
  // calibration change it.
  if (rx_) rx_->SetPreampCoeff(coeff);
}

// Only clears the flag and sends nothing: the next control word, for instance from a gain step,
// carries the cleared bit. The background tasks run on until Close.
void PirelZimi::Stop() {
  std::lock_guard lock(mu_);
  if (!started_) {
    logs::Debugf("driver already stopped");
    return;
  }
  started_ = false;
}

// Runs until its context ends. rx_ is used without a check, so it must be set before this task
// starts.
void PirelZimi::stepTask(const common::Context& ctx) {
  for (;;) {
    auto step = autoPreamp_->DeltaAtt().Recv(ctx);
    if (!step) return;
    const double coeff = stepPreamp(*step);
    rx_->SetPreampCoeff(coeff);
  }
}

void PirelZimi::Close() {
  std::call_once(closeOnce_, [this] {
    // Cancelling first ends the waits in the tasks, and assigning an empty jthread joins them.
    // This has to happen before mu_ is taken: stepTask may be waiting for it in stepPreamp, and
    // the join would then never return.
    if (endTasks_) (*endTasks_)();
    stepTask_ = {};
    telemetryTask_ = {};
    if (autoPreamp_) autoPreamp_->Stop();
    if (listener_) listener_->End();
    std::lock_guard lock(mu_);
    if (closed_) return;  // a failed bring-up closed it already
    closed_ = true;
    if (!device_->Close()) logs::Warnf("PirelZimi:Close:closing the device failed");
  });
}

common::Result<Constructed<PirelZimi>> ConstructPirelZimi(const common::Context& ctx,
                                                          device::outbox::Outbox& outbox,
                                                          const drivers::DeviceInfo& device,
                                                          common::Clock& clock) {
  auto opened = OpenFTDI(device);
  if (!opened) return common::Fail(opened.error());
  auto d = std::make_shared<PirelZimi>(*opened, std::make_shared<DeviceFault>());
  {
    std::lock_guard lock(d->mu_);
    // adcInit already sends commands, so the frame's fixed part has to be filled in first.
    d->cmd_.markers = {0x55, 0x55, 0x55, 0x55, 0x55};
    d->cmd_.id = 1;
    if (!d->adcInit()) {
      // Keeps the destructor's Close from closing the device twice. The enclosing block releases
      // mu_ before d is destroyed, since Close locks it again.
      d->closed_ = true;
      if (!d->device_->Close()) logs::Warnf("PirelZimi:close after adc init failed");
      return common::Fail(common::Error("pirel zimi: adc init"));
    }
  }
  d->SetFrequency(0, kStartFrequencyHz);

  // A child context: the tasks end with the caller's ctx or when Close cancels them.
  auto [tasks, endTasks] = common::WithCancel(ctx);
  d->endTasks_ = endTasks;
  d->autoPreamp_ = NewAutoPreamp(clock);
  d->autoPreamp_->Start(tasks);

  auto listener = std::make_shared<communication::DataListenerFtdi>(*opened);
  d->listener_ = listener;
  auto filters = std::make_shared<dsp::filters::DefaultFilters>(kRateHz);
  auto [mainAgc, subAgc] = streams::receive::NewChainGains();
  std::shared_ptr<streams::receive::ChainGain> gain = std::move(mainAgc);

  std::shared_ptr<sensors::SensorsReader> telemetry = sensors::Listener::NewListener(
      *listener, std::make_unique<udpCommands::OktSensors>(), kTelemetryCmd, &outbox);
  d->switcher_ = streams::NewRxToTxSwitcher(d.get(), std::move(telemetry));
  d->telemetryTask_ = std::jthread([s = d->switcher_, tasks] { s->Run(tasks); });

  // The extractor gets the automatic preamp here, which closes the gain loop: status words go in,
  // and stepTask takes the steps out.
  d->extractor_ = extractors::NewFtdi(gain, filters, d->autoPreamp_);
  d->rx_ = streams::receive::NewRx(filters, gain, d->switcher_, d->extractor_, kRateHz);
  auto tx = streams::transmit::NewTx(listener, d->rx_->TransmitModem(), d->switcher_,
                                     kStreamProduct, kStreamCommand, kRateHz);
  auto sub = streams::receive::NewSubRx(filters, std::move(subAgc), kRateHz);
  // The receiver channel runs the listener as its read loop; Close ends it before the device.
  auto ddc = streams::receive::NewDDC(streams::receive::ChannelListenerOf(listener),
                                      udpCommands::StreamHeader{}, 0, d->extractor_, d->rx_,
                                      std::move(sub), streams::receive::WithListenerLoop());
  auto storage = streams::NewDefaultStreamsManager({ddc}, tx, d->switcher_, nullptr, nullptr);

  // Started last, once rx_ is set. The raw pointer keeps the task from owning the driver; the
  // destructor's Close joins the task, so the pointer outlives its use.
  d->stepTask_ = std::jthread([raw = d.get(), tasks] { raw->stepTask(tasks); });
  Constructed<PirelZimi> built;
  built.streams = std::move(storage);
  built.driver = std::move(d);
  return built;
}

}  // namespace vesk::device::drivers::pirelZimi
