#pragma once
// The roles a radio driver plays for the user-command handlers, which never see a concrete
// driver: the radio itself (Driver, every model), Morse keying (CWDriver), the transceiver's own
// antenna-tuner commands (TunerDriver), the fan thermostat (Thermostat) and the automatic
// antenna-tuner state machine (Tuner). Operations are in the order the handlers' table keeps
// them; frequencies are in Hz unless a name says otherwise.
// Thread-safety: every implementation guards its own state; the handlers call from the command
// task while stream, telemetry and tuner tasks call the same driver.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "vesk/internal/device/commands/fields/atu.hpp"
#include "vesk/internal/device/commands/fields/cw.hpp"
#include "vesk/internal/device/drivers/capabilities.hpp"

namespace vesk::client::user::dataHandler {

using device::commands::fields::AtuParam;
using device::commands::fields::CwExt;
using device::commands::fields::CwSigns;
using device::commands::fields::SdrContinuosWave;

class Driver {
 public:
  virtual ~Driver() = default;
  // The model's fixed limits.
  virtual device::drivers::Capabilities Capabilities() const = 0;
  // Gain correction in dB for the current front-end setting.
  virtual double CurrentPreampCoeff() = 0;
  virtual double CurrentSampleRate() = 0;
  // A JSON text describing the device, passed to the user unchanged.
  virtual std::string DeviceInfo() = 0;
  // The stored frequency of receiver slot i; 0 outside the slots.
  virtual double Frequency(int i) = 0;
  virtual bool IsStarted() = 0;
  // Never empty; the first entry is the device's minimum rate.
  virtual std::vector<double> SampleRates() = 0;
  virtual void SetAntennaSwitchRx(const std::string& band, const std::string& connector) = 0;
  virtual void SetAntennaSwitchTx(const std::string& band, const std::string& connector) = 0;
  virtual void SetBandscope(bool enabled, double frequency, uint8_t decimate) = 0;
  virtual void SetExtCtrl(uint8_t rx, uint8_t tx) = 0;
  virtual void SetExtRef(bool enabled) = 0;
  virtual void SetFrequency(int i, double frequency) = 0;
  virtual void SetLowNoiseAmplifier(bool enabled) = 0;
  // 0 off, 1 on, 2 automatic.
  virtual void SetLowPassFilterState(int state) = 0;
  virtual void SetPAKey(uint8_t value) = 0;
  virtual void SetPreamp(double valueDb) = 0;
  // The one setter that reports a refusal: the model cannot stream n receivers at the current
  // rate, and nothing changed.
  virtual common::Status SetReceivers(int n) = 0;
  // Used from the next start on.
  virtual void SetSampleRate(double rate) = 0;
  virtual void SetTxFrequency(double tenthsOfHz) = 0;
  virtual void SetTxPower(uint32_t level) = 0;
  // Streams with the stored settings.
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

class CWDriver {
 public:
  virtual ~CWDriver() = default;
  virtual void AddSigns(const CwSigns& signs) = 0;
  virtual void SetCwExt(const CwExt& ext) = 0;
  virtual void SetCwParams(const SdrContinuosWave& params) = 0;
};

class TunerDriver {
 public:
  virtual ~TunerDriver() = default;
  virtual void EnableTune(bool enabled) = 0;
  virtual void SetParams(const AtuParam& params) = 0;
  virtual void StartTune() = 0;
  virtual void StopTune() = 0;
  // JSON texts; none when no tuner answered.
  virtual std::optional<std::string> TunerInfo() = 0;
  virtual std::optional<std::string> TunerParams() = 0;
};

class Thermostat {
 public:
  virtual ~Thermostat() = default;
  // Fan on from `from` to `to` (the radio's temperature units).
  virtual void SetState(bool enabled, uint16_t from, uint16_t to) = 0;
};

class Tuner {
 public:
  virtual ~Tuner() = default;
  virtual AtuParam Param() = 0;
  // The first call starts the state machine's task on a child of ctx and returns at once.
  virtual void Process(const common::Context& ctx) = 0;
  virtual void SetParam(const AtuParam& param) = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  // A JSON text; none when there is nothing to report.
  virtual std::optional<std::string> TunerInfo() = 0;
};

}  // namespace vesk::client::user::dataHandler
