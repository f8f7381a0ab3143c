#pragma once
// The USB receiver PirelZimi (serials QZR02...): a receive-only radio behind an FTDI bridge with
// no command protocol. The host writes registers, one 11-byte record per write (NCO frequency
// word, control word, ADC serial word, attenuator), and reads the raw sample stream back from
// the same device. The driver brings up the ADC, keeps the frequency, the rate code, the gain
// setting and the calibration from the EEPROM user area, and builds the stream graph: one
// receiver with a sub-receiver, a transmitter whose keying does nothing here, no bandscope and no
// acknowledgements; its automatic preamp's steps are applied by a task of its own.
// A fatal device error (the operation cannot go on and neither can the session) is reported
// once to the driver's DeviceFault, which the server core watches to end the run.
// Threads: all public methods thread-safe; one lock guards the record and is held across each
// register write sequence, so the command task and the preamp-step task never interleave
// writes; receiver 0 gets its gain correction after the lock is released. The FTDI read loop
// (started by the receiver's channel) reads the device while the driver writes to it.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "vesk/internal/client/user/dataHandler/driver.hpp"
#include "vesk/internal/device/communication/data_listener_ftdi.hpp"
#include "vesk/internal/device/drivers/constructed.hpp"
#include "vesk/internal/device/drivers/fault.hpp"
#include "vesk/internal/device/drivers/pirelZimi/auto_preamp.hpp"
#include "vesk/internal/device/drivers/transport.hpp"
#include "vesk/internal/device/extractors/ftdi.hpp"
#include "vesk/internal/device/outbox/outbox.hpp"
#include "vesk/internal/device/streams/receive/rx.hpp"
#include "vesk/internal/device/streams/switcher.hpp"
#include "vesk/pkg/libftd/ftdi.hpp"

namespace vesk::device::drivers::pirelZimi {

// Registers.
inline constexpr uint8_t kRegNco = 1;
inline constexpr uint8_t kRegControl = 2;
inline constexpr uint8_t kRegAdc = 3;
inline constexpr uint8_t kRegAttenuator = 4;

inline constexpr double kNcoClockHz = 122880000;
inline constexpr double kBypassFromHz = 55000000;  // the receive path skips its filter from here
inline constexpr double kMinGainDb = -31.5;
inline constexpr double kMaxGainDb = 6;
inline constexpr int kMaxAttenuatorSteps = 63;  // 0.5 dB each
inline constexpr int kMaxAdcGainSteps = 12;     // 0.5 dB each
inline constexpr uint16_t kAdcGainWord = 0x2500;
// The ADC words of the bring-up, in order; a failure of kAdcTolerated is only logged.
inline constexpr std::array<uint16_t, 9> kAdcInit{0x0003, 0x0100, 0x0301, 0x2500, 0x3DA0,
                                                  0x41C0, 0x4208, 0x4300, 0x4A01};
inline constexpr uint16_t kAdcTolerated = 0x4208;
inline constexpr common::Duration kAdcResetWait = std::chrono::milliseconds(5);
inline constexpr double kStartFrequencyHz = 1900000;
// The rate list and, at the same index, the code the control word carries (7 is not used).
inline constexpr std::array<double, 8> kSampleRates{48000,  96000,   192000,  384000,
                                                    768000, 1536000, 1920000, 3072000};
inline constexpr std::array<uint8_t, 8> kRateCodes{0, 1, 2, 3, 4, 5, 6, 8};
inline constexpr uint8_t kLast24BitCode = 4;
inline constexpr size_t kCalibrationSize = 36;

// One register write: five markers, id 1, the register, the value (u32 little-endian).
struct ftdiCMD {
  std::array<uint8_t, 5> markers{0x55, 0x55, 0x55, 0x55, 0x55};
  uint8_t id = 1;
  uint8_t addr = 0;
  uint32_t value = 0;

  std::array<uint8_t, 11> Encode() const;
};

// The calibration record at the start of the EEPROM user area; gains in dB.
// How far from 1 a frequency factor may be: a crystal off by a tenth is no crystal.
inline constexpr double kFreqCoeffRange = 0.1;

struct calibrations {
  double UserPreampCoeff = 0;
  double UserFreqCoeff = 1;
  double AdminPreampCoeff = 0;
  double AdminFreqCoeff = 1;
  uint32_t Crc = 0;

  // The first 36 bytes of area: "EOF" for an empty one, "unexpected EOF" for a shorter one.
  static common::Result<calibrations> Decode(std::span<const uint8_t> area);
  // Whether Crc is the CRC-32 of the 32 bytes before it.
  static bool Valid(std::span<const uint8_t> area);
  // Fails unless both gain corrections are within kMaxCorrectionDb and both frequency factors
  // within kFreqCoeffRange of 1.
  common::Status Usable() const;
};

// The NCO word of hz: truncated toward zero, the low 32 bits; NaN, infinite and negative
// products give 0.
uint32_t NcoWord(double hz, double adminFreqCoeff, double userFreqCoeff);

class PirelZimi final : public client::user::dataHandler::Driver, public streams::TxSwitcher {
 public:
  PirelZimi(std::shared_ptr<libftd::FtdiDevice> device, std::shared_ptr<DeviceFault> fault);
  ~PirelZimi() override;
  PirelZimi(const PirelZimi&) = delete;
  PirelZimi& operator=(const PirelZimi&) = delete;

  drivers::Capabilities Capabilities() const override;
  double CurrentPreampCoeff() override;
  double CurrentSampleRate() override;
  std::string DeviceInfo() override;
  double Frequency(int i) override;
  bool IsStarted() override;
  std::vector<double> SampleRates() override;
  void SetAntennaSwitchRx(const std::string&, const std::string&) override {}
  void SetAntennaSwitchTx(const std::string&, const std::string&) override {}
  void SetBandscope(bool, double, uint8_t) override {}
  void SetExtCtrl(uint8_t, uint8_t) override {}
  void SetExtRef(bool) override {}
  void SetFrequency(int i, double hz) override;
  void SetLowNoiseAmplifier(bool) override {}
  void SetLowPassFilterState(int) override {}
  void SetPAKey(uint8_t) override {}
  // Clamped to -31.5..6 dB; a NaN or infinite value is refused with an ERROR line.
  void SetPreamp(double db) override;
  common::Status SetReceivers(int n) override;
  // Only the rates of SampleRates; any other is the fatal "invalid sample rate".
  void SetSampleRate(double rate) override;
  void SetTxFrequency(double) override {}
  void SetTxPower(uint32_t) override {}
  // Re-reads the calibration, sets 0 dB, writes the control word with the rate code and the
  // frequency, purges both buffers, then hands receiver 0 its new gain correction.
  void Start() override;
  // Clears the streaming bit for the next control-word write; writes nothing.
  void Stop() override;
  void SetTxEnable(bool) override {}
  double TxFrequency() { return 0; }
  double TxPower() { return 0; }

  // Ends the tasks, the automatic preamp and the read loop, then closes the device; later
  // register writes fail. Once; later calls do nothing.
  void Close();
  const std::shared_ptr<DeviceFault>& Fault() const { return fault_; }
  // Receiver 0's extractor (tests and diagnostics).
  std::shared_ptr<extractors::Ftdi> Extractor() const { return extractor_; }

 private:
  friend common::Result<Constructed<PirelZimi>> ConstructPirelZimi(const common::Context&,
                                                                   device::outbox::Outbox&,
                                                                   const drivers::DeviceInfo&,
                                                                   common::Clock&);

  // The helpers run under mu_. A false answer is a failure; a fatal one has been reported.
  bool writeReg(uint8_t addr, uint32_t value);
  bool writeControl();
  bool adcInit();
  bool applyGain(double db);
  bool writeAttenuator(int steps);
  bool writeAdcWord(uint16_t word);
  bool readCalibration();
  bool writeFrequency();
  void fatal(const char* text);
  double preampCoeff() const;
  // The preamp-step task's one locked step; the new correction.
  double stepPreamp(int stepDb);
  void stepTask(const common::Context& ctx);

  const std::shared_ptr<libftd::FtdiDevice> device_;
  const std::shared_ptr<DeviceFault> fault_;

  // guards: the record below and the device's writes and close; the command runner, the
  // preamp-step task and the session's close meet here
  mutable std::mutex mu_;
  bool started_ = false;
  bool bypass_ = false;
  int sampleRateId_ = 0;  // index into kSampleRates
  double preamp_ = 1;     // dB; 1 until the first start, so the correction reads -1 dB
  bool adcRst_ = false;
  bool mode16bit_ = false;
  bool cicFilter_ = false;
  bool spi_ = false;
  ftdiCMD cmd_;
  calibrations calibrate_;
  double rxFrequency_ = 0;  // Hz
  bool fatal_ = false;      // a fatal device error ended the operation at hand
  bool closed_ = false;

  // Set once by the constructor function.
  std::shared_ptr<AutoPreamp> autoPreamp_;
  std::shared_ptr<communication::DataListenerFtdi> listener_;
  std::shared_ptr<extractors::Ftdi> extractor_;
  std::shared_ptr<streams::receive::Rx> rx_;
  std::shared_ptr<streams::RxToTxSwitcher> switcher_;
  std::optional<common::CancelFunc> endTasks_;
  std::jthread telemetryTask_;
  std::jthread stepTask_;
  std::once_flag closeOnce_;
};

// Opens the device of serial (the open errors unchanged), brings up its ADC ("pirel zimi: adc
// init", after which the device is closed), builds the streams and starts the tasks on ctx.
// clock paces the automatic preamp.
common::Result<Constructed<PirelZimi>> ConstructPirelZimi(
    const common::Context& ctx, device::outbox::Outbox& outbox, const DeviceInfo& device,
    common::Clock& clock = common::SystemClock());

}  // namespace vesk::device::drivers::pirelZimi
