#pragma once
// The Fw93 transceiver family (ZarnFw93, BrekFw93, Vek1Fw93): one session link with the secure
// channel, three receive streams, a 16-bit transmit stream and the bandscope. Fw93 is the base
// every model shares: the passport and calibration read at opening, the start with the replay
// of every stored setting, the setters with their store-then-send-while-streaming rule, CW and
// the keying the RX/TX switcher asks for. A model's data (product code, texts, antenna tables)
// is its Model record; its behaviour differs only through the hooks below (end of opening, PA
// key, keying, last replay step).
// Threads: as the session driver it builds on. Lock order: the RX/TX switcher, the sensor
// listener and the tuner take their own locks before calling in, and the driver never calls the
// streams, the sensor listener or the tuner while holding its lock.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "vesk/internal/client/user/dataHandler/driver.hpp"
#include "vesk/internal/device/commands/fields/atu.hpp"
#include "vesk/internal/device/commands/fields/calibration.hpp"
#include "vesk/internal/device/commands/fields/control.hpp"
#include "vesk/internal/device/commands/fields/cw.hpp"
#include "vesk/internal/device/commands/fields/device_info.hpp"
#include "vesk/internal/device/drivers/constructed.hpp"
#include "vesk/internal/device/drivers/firmware.hpp"
#include "vesk/internal/device/drivers/session/session.hpp"
#include "vesk/internal/device/drivers/transport.hpp"
#include "vesk/internal/device/drivers/tuner/device_driver.hpp"
#include "vesk/internal/device/outbox/outbox.hpp"
#include "vesk/pkg/logs/logger.hpp"
#include "vesk/pkg/udpCommands/field.hpp"

namespace vesk::device::drivers::fw93 {

namespace fields = commands::fields;

// Device command ids of the family.
enum Cmd : uint16_t {
  kStart = 1,
  kFrequency = 5,
  kPreamp = 6,
  kAntenna = 7,
  kExtCtrl = 8,
  kExtRef = 10,
  kPreampOn = 13,
  kTxFrequency = 15,
  kTxEnable = 16,
  kDrive = 17,
  kStreamsOn = 18,
  kStreamMode = 19,
  kPaKey = 23,
  kThermostat = 25,
  kInfo = 26,  // address 1: the passport; 0: the device record
  kCalibration = 32,
  kTunerInfo = 41,
  kTunerParams = 46,
  kTune = 48,
  kCwParams = 49,
  kCwExt = 52,
  kVek1TunerParams = 56,
  kTunerMode = 57,
  kTunerVersion = 58,
  kPttOut = 61,
  kCwSigns = 62,
};

inline constexpr uint32_t kPassportAddr = 1;
inline constexpr uint16_t kMinFirmware = 97;
inline constexpr double kVhfFromHz = 80'000'000;
inline constexpr int32_t kPreamp0dB = 2;

// The gain corrections in dB per preamp index (0 = -20 dB .. 3 = +10 dB), below 80 MHz and
// from 80 MHz up with the low-noise amplifier.
struct PreampCoeffs {
  std::array<double, 4> HF{};
  std::array<double, 4> VHFLNA{};
};

// The page of a calibration answer as CalibrationPageFw93 reads it, refused also when one of
// Preamp[0..11] is no gain correction.
common::Result<fields::CalibrationCoeff> calibrationPageFw93(std::span<const uint8_t> answer);
// The page when valid and none of Preamp[0..10] is 0, else the factory defaults.
PreampCoeffs preampCoeffsFw93(bool valid, const fields::CalibrationCoeff& page);

// The tuner-ready input: 0x800 when input bit 0x200 is set, else 0.
uint32_t buttonsFromInputsFw93(uint32_t inputs);

// The antenna ports of ZarnFw93 and BrekFw93, and of Vek1Fw93.
inline constexpr std::string_view kStandardHfAntennas[] = {"HF2", "HF3"};
inline constexpr std::string_view kStandardVhfAntennas[] = {"VHF1"};
inline constexpr std::string_view kVek1HfAntennas[] = {"HF1", "HF2", "HF3", "HF4"};
inline constexpr std::string_view kVek1VhfAntennas[] = {"VHF1", "VHF2"};

struct Model {
  uint16_t product = 0;
  std::string_view name;         // of log lines: "ZarnFw93"
  std::string_view errorPrefix;  // of constructor errors: "zarn fw93"
  // Each band's antenna names in the order of their numbers; the converter (the name ADC or
  // DAC) takes the number after the last.
  std::span<const std::string_view> hfAntennas;
  std::span<const std::string_view> vhfAntennas;
};

class Fw93 : public session::SessionDriver,
             public client::user::dataHandler::CWDriver,
             public tuner::DeviceDriver {
 public:
  ~Fw93() override { endTasks(); }

  // Driver.
  double CurrentPreampCoeff() override;
  std::string DeviceInfo() override;
  void SetAntennaSwitchRx(const std::string& band, const std::string& name) override;
  void SetAntennaSwitchTx(const std::string& band, const std::string& name) override;
  void SetLowNoiseAmplifier(bool) override {}
  void SetPAKey(uint8_t value) override;
  void SetPreamp(double db) override;
  void SetTxFrequency(double tenthsOfHz) override;
  void SetTxPower(uint32_t drive) override;

  // CWDriver: AddSigns and SetCwExt send at once, streaming or not, without the lock.
  void AddSigns(const fields::CwSigns& signs) override;
  void SetCwExt(const fields::CwExt& key) override;
  void SetCwParams(const fields::SdrContinuosWave& settings) override;

  // TxSwitcher.
  void SetTxEnable(bool on) override;

  // Hz.
  double TxFrequency() override;
  uint32_t TxPower() override;

 protected:
  Fw93(const Model& model, SessionTransport transport);

  // Model hooks, called with the lock held.
  virtual void endOfOpen(const Lock&) {}
  // The PA-key byte as the user gave it, after the base stored paKey = value != 0.
  virtual void storePaKeys(const Lock&, uint8_t) {}
  virtual void afterPaKey(const Lock&) {}
  virtual void beforeKeying(const Lock&) {}
  virtual void lastReplayStep(const Lock&) {}
  // Whether the calibration page is worth keeping beyond the preamp coefficients.
  virtual void keepCalibration(const fields::CalibrationCoeff&) {}

 private:
  template <typename D>
  friend struct Builder;

  // The passport (product, firmware), the calibration page, the device record, the model's end.
  common::Status readRadio(const Lock& held) override;
  void beforeStartCommand(const Lock& held) override;
  // The replay of every stored setting once the radio streams.
  void afterStartCommand(const Lock& held) override;
  // A transmitter left keyed would go on sending at the next start.
  void beforeStop(const Lock& held) override;
  void setPreampCoeffs();
  void setDeviceInfo(const Lock& held);
  void setTxFrequency();
  void setPreamp(const Lock& held);
  void setAntennaSwitcher();
  void setTxEnable(const Lock& held);
  void setTxPower();
  void setPaKey();
  void setCwParams();
  void setAntenna(bool rx, const std::string& band, const std::string& name);

  const Model modelData_;
  PreampCoeffs preampCoeffs_;
  fields::AntDataFw93 hfAntennas_;
  fields::AntDataFw93 vhfAntennas_;
  std::optional<fields::SdrContinuosWave> cwParams_;
  fields::DeviceInfo info_;
  bool hasInfo_ = false;
};

class ZarnFw93 final : public Fw93, public client::user::dataHandler::Thermostat {
 public:
  static constexpr Model kModel{kProductZarnFw93, "ZarnFw93", "zarn fw93", kStandardHfAntennas,
                                kStandardVhfAntennas};

  // Fan on from `from` to `to` degrees, both limited to 255 and kept apart; replayed at start.
  void SetState(bool enabled, uint16_t from, uint16_t to) override;

 private:
  template <typename D>
  friend struct Builder;
  explicit ZarnFw93(SessionTransport transport);
  void lastReplayStep(const Lock& held) override;
  void setThermostat();

  std::optional<fields::ThermostatFw93> thermostat_;
};

// The tuner record of BrekFw93 and Vek1Fw93.
struct TunerParams {
  bool enabled = false;  // tuning allowed
  fields::AtuInfo tunerInfo;
};

// The two models with an antenna-tuner port (TunerDriver); each sends its own tuner commands,
// whether or not the radio streams.
class TunerFw93 : public Fw93, public client::user::dataHandler::TunerDriver {
 public:
  // Command 48 with 0, always, without the lock.
  void StopTune() override;

 protected:
  using Fw93::Fw93;
  fw93::TunerParams tunerParams_;  // enabled false until the user allows tuning
};

class BrekFw93 final : public TunerFw93 {
 public:
  static constexpr Model kModel{kProductBrekFw93, "BrekFw93", "brek fw93", kStandardHfAntennas,
                                kStandardVhfAntennas};

  void EnableTune(bool on) override;
  void SetParams(const fields::AtuParam& p) override;
  void StartTune() override;
  std::optional<std::string> TunerInfo() override;
  std::optional<std::string> TunerParams() override;
  // The SWR corrected by the calibration page's power table at the transmit frequency, 1..11.
  float adjustSwr(float swr);

 private:
  template <typename D>
  friend struct Builder;
  explicit BrekFw93(SessionTransport transport);
  void endOfOpen(const Lock& held) override;
  void keepCalibration(const fields::CalibrationCoeff& page) override { calibration_ = page; }

  fields::CalibrationCoeff calibration_;  // all zero when the page was invalid or unanswered
};

class Vek1Fw93 final : public TunerFw93 {
 public:
  static constexpr Model kModel{kProductVek1Fw93, "Vek1Fw93", "vek1 fw93", kVek1HfAntennas,
                                kVek1VhfAntennas};

  void EnableTune(bool on) override;
  void SetParams(const fields::AtuParam& p) override;
  void StartTune() override;
  std::optional<std::string> TunerInfo() override;
  std::optional<std::string> TunerParams() override;

 private:
  template <typename D>
  friend struct Builder;
  explicit Vek1Fw93(SessionTransport transport);
  void endOfOpen(const Lock& held) override;
  void storePaKeys(const Lock& held, uint8_t value) override;
  void afterPaKey(const Lock& held) override;
  void beforeKeying(const Lock& held) override;
  void lastReplayStep(const Lock& held) override;
  void setTunerMode();
  void setPttOut();

  bool hasTuner_ = false;
  uint8_t paKeys_ = 0;  // the whole PA-key byte: bit 0 the key, bits 1..4 the PTT outputs
};

// The constructors: the session link with the secure channel, the passport (product, firmware
// 97 or newer), the calibration page, the device record, the stream graph and the telemetry.
// Errors read "zarn fw93: %w", "brek fw93: %w", "vek1 fw93: %w".
common::Result<Constructed<ZarnFw93>> ConstructZarnFw93(const common::Context& ctx,
                                                        device::outbox::Outbox& outbox,
                                                        const DeviceInfo& device);
common::Result<ConstructedWithInputs<BrekFw93>> ConstructBrekFw93(const common::Context& ctx,
                                                                  device::outbox::Outbox& outbox,
                                                                  const DeviceInfo& device);
common::Result<ConstructedWithInputs<Vek1Fw93>> ConstructVek1Fw93(const common::Context& ctx,
                                                                  device::outbox::Outbox& outbox,
                                                                  const DeviceInfo& device);

}  // namespace vesk::device::drivers::fw93
