#pragma once
// Driver selection: one vesk drives one radio, and the first five characters of its serial
// (byte for byte, case-sensitive) choose the model. The session transceivers and PirelDDC30
// pass the firmware gate (passport probe, minimum version) before their constructor opens any
// socket; a serial the table does not know, or one shorter than five characters, is driven as
// a ZarnFw93. The result holds the driver in every role its row gives it, its stream storage,
// its close and, for BrekFw93 and Vek1Fw93, the antenna tuner whose loop is already running.
// Threads: runs once on start-up's task; the constructors start their tasks on the given
// context.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/context.hpp"
#include "common/error.hpp"
#include "vesk/internal/client/types.hpp"
#include "vesk/internal/client/user/dataHandler/driver.hpp"
#include "vesk/internal/core/session.hpp"
#include "vesk/internal/device/drivers/constructed.hpp"
#include "vesk/internal/device/drivers/fault.hpp"
#include "vesk/internal/device/drivers/firmware.hpp"

namespace vesk::core {

// A model constructor's result as the selection takes it: the driver in every role its type
// plays, whichever of them the model's row keeps.
struct BuiltDriver {
  std::shared_ptr<device::streams::Storage> streams;
  std::shared_ptr<client::user::dataHandler::Driver> driver;
  std::shared_ptr<client::user::dataHandler::CWDriver> cw;
  std::shared_ptr<client::user::dataHandler::TunerDriver> tunerDriver;
  std::shared_ptr<client::user::dataHandler::Thermostat> thermostat;
  std::function<void()> close;                          // empty: the driver has no close
  std::shared_ptr<device::drivers::DeviceFault> fault;  // none: the driver reports no fault
  std::shared_ptr<device::sensors::SensorsReader> sensors;
  std::shared_ptr<device::buttons::Buttons> buttons;
};

template <typename D>
BuiltDriver AsBuilt(device::drivers::Constructed<D> c) {
  BuiltDriver b;
  b.streams = std::move(c.streams);
  b.driver = c.driver;
  if constexpr (std::is_base_of_v<client::user::dataHandler::CWDriver, D>) b.cw = c.driver;
  if constexpr (std::is_base_of_v<client::user::dataHandler::TunerDriver, D>)
    b.tunerDriver = c.driver;
  if constexpr (std::is_base_of_v<client::user::dataHandler::Thermostat, D>)
    b.thermostat = c.driver;
  if constexpr (requires(D & d) { d.Close(); }) b.close = [d = c.driver] { d->Close(); };
  if constexpr (requires(D & d) { d.Fault(); }) b.fault = c.driver->Fault();
  return b;
}

template <typename D>
BuiltDriver AsBuilt(device::drivers::ConstructedWithInputs<D> c) {
  auto sensors = std::move(c.sensors);
  auto buttons = std::move(c.buttons);
  BuiltDriver b = AsBuilt(static_cast<device::drivers::Constructed<D>&&>(std::move(c)));
  b.sensors = std::move(sensors);
  b.buttons = std::move(buttons);
  return b;
}

using Constructor = std::function<common::Result<BuiltDriver>(
    const common::Context&, device::outbox::Outbox&, const DeviceInfo&)>;
// The automatic antenna tuner over a BrekFw93 or Vek1Fw93 driver and its listeners.
using TunerMaker = std::function<std::shared_ptr<client::user::dataHandler::Tuner>(
    device::outbox::Outbox&, const BuiltDriver&)>;

// One constructor per model, and the tuner's.
struct Constructors {
  Constructor pirelDDC30;
  Constructor pirelZimi;
  Constructor okt;
  Constructor zarnFw93;
  Constructor brekFw93;
  Constructor vek1Fw93;
  Constructor diz2023;
  TunerMaker harl100;
  // How long the firmware gate waits for the passport's answer.
  common::Duration passportWait = device::drivers::kProbeWait;
};

// What a model without its driver in this build fails with, behind the model's name.
inline const common::Error ErrModelNotBuilt{"the driver of this model is not built into vesk yet"};

// The models this vesk drives.
Constructors DefaultConstructors();

// The firmware gate's wait from VESK_PASSPORT_WAIT_MS (whole milliseconds above 0), else the
// probe's own. The service never sets it; a test whose radio shares a loaded machine does, so
// that its radio's answer is waited for.
common::Duration PassportWaitFromEnvironment();

// The first five characters of serial; none when it is shorter.
std::optional<std::string_view> serialPrefix(const std::string& serial);

// The firmware the radio reports within wait, refused below the product's minimum.
common::Result<uint16_t> secureFirmware(const DeviceInfo& device, uint16_t product,
                                        common::Duration wait = device::drivers::kProbeWait);

// Fills set with a ZarnFw93 behind the firmware gate of 0xFF01.
common::Status buildZarn(const common::Context& ctx, device::outbox::Outbox& outbox, deviceSet& set,
                         const DeviceInfo& device, const Constructors& constructors);

// The driver chosen by device's serial, and the session runner over its storage and tasks,
// writing to conn what the streams and outbox carry; every failure leaves no driver behind.
common::Result<deviceSet> buildDevice(const common::Context& ctx, client::Connection& conn,
                                      device::outbox::Outbox& outbox, TaskQueue& tasks,
                                      const DeviceInfo& device, const Constructors& constructors);

// The selection as start-up calls it.
decltype(SessionBuilders::buildDevice) DeviceBuilder(
    Constructors constructors = DefaultConstructors());

}  // namespace vesk::core
