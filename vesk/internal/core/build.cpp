/*
 * Turns a radio's serial into a filled deviceSet: buildDevice looks the prefix up in a constexpr
 * table, and buildRow carries out the row it finds. A row runs in a fixed order: firmware gate,
 * constructor, check for the tuner's maker, copying of the roles, start of the tuner. Errors come
 * only from the first three, so a failed row leaves the set as it was. The session runner is made
 * last because it needs the streams the row supplied.
 */
#include "vesk/internal/core/build.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "common/format.hpp"
#include "vesk/internal/device/drivers/diz2023/diz2023.hpp"
#include "vesk/internal/device/drivers/firmware.hpp"
#include "vesk/internal/device/drivers/fw93/fw93.hpp"
#include "vesk/internal/device/drivers/okt/okt.hpp"
#include "vesk/internal/device/drivers/pirelDDC30/pirel_ddc30.hpp"
#include "vesk/internal/device/drivers/pirelZimi/pirel_zimi.hpp"
#include "vesk/internal/device/drivers/tuner/harl100.hpp"

namespace vesk::core {

namespace {

namespace drivers = device::drivers;

// Bits naming the parts of a BuiltDriver that a row lets into the deviceSet. AsBuilt offers each
// role the driver's type has, so a missing bit drops a role the driver does play. Streams, driver
// and fault have no bit and are copied for every row.
enum Role : unsigned {
  kCW = 1,
  kThermostat = 2,
  kTunerDriver = 4,
  kTuner = 8,
  kClose = 16,
};

struct Row {
  std::string_view prefix;
  uint16_t gate;  // the product whose firmware minimum applies; 0: no firmware check
  // A pointer to member, so the table can be constexpr while the function itself comes from the
  // Constructors the caller passes.
  Constructor Constructors::*make;
  unsigned roles;
};

constexpr Row kZarn{"QZR05", drivers::kProductZarnFw93, &Constructors::zarnFw93,
                    kCW | kThermostat | kClose};
constexpr Row kRows[] = {
    {"QZR01", drivers::kProductPirelDDC30, &Constructors::pirelDDC30, kClose},
    {"QZR02", 0, &Constructors::pirelZimi, kClose},
    {"QZR03", 0, &Constructors::okt, kCW | kClose},
    kZarn,
    {"QZR06", drivers::kProductBrekFw93, &Constructors::brekFw93,
     kCW | kTunerDriver | kTuner | kClose},
    {"QZR10", drivers::kProductVek1Fw93, &Constructors::vek1Fw93,
     kCW | kTunerDriver | kTuner | kClose},
    {"QZR11", 0, &Constructors::diz2023, 0},
};

// A model constructor as the selection calls it.
template <auto Construct>
Constructor built() {
  return [](const common::Context& ctx, device::outbox::Outbox& outbox,
            const DeviceInfo& device) -> common::Result<BuiltDriver> {
    auto c = Construct(ctx, outbox, device);
    if (!c) return common::Fail(c.error());
    return AsBuilt(std::move(*c));
  };
}

std::shared_ptr<client::user::dataHandler::Tuner> harl100(device::outbox::Outbox& outbox,
                                                          const BuiltDriver& b) {
  // Both the cast's result and tunerDriver are dereferenced, so kTuner belongs only on rows whose
  // driver is a tuner::DeviceDriver and a TunerDriver.
  auto device = std::dynamic_pointer_cast<drivers::tuner::DeviceDriver>(b.driver);
  return drivers::tuner::NewHarl100(outbox, *device, *b.tunerDriver, b.buttons, b.sensors);
}

common::Status buildRow(const common::Context& ctx, device::outbox::Outbox& outbox, deviceSet& set,
                        const DeviceInfo& device, const Row& row,
                        const Constructors& constructors) {
  uint16_t version = 0;
  if (row.gate != 0) {
    auto gated = secureFirmware(device, row.gate, constructors.passportWait);
    if (!gated) return common::Fail(gated.error());
    version = *gated;
  }
  auto built = (constructors.*row.make)(ctx, outbox, device);
  if (!built) {
    // The version the gate read goes into the wording; without a gate there is none to name, so
    // the error passes unchanged.
    if (row.gate != 0) return common::Fail(drivers::DescribeOpenError(version, built.error()));
    return common::Fail(built.error());
  }
  // The driver is already built at this point, so it has to be closed here: the caller gets only
  // the error and nothing to close.
  if ((row.roles & kTuner) && !constructors.harl100) {
    if (built->close) built->close();
    return common::Fail(common::Errorf("harl100: %w", ErrModelNotBuilt));
  }
  set.streams = built->streams;
  set.driver = built->driver;
  if (row.roles & kCW) set.cw = built->cw;
  if (row.roles & kThermostat) set.thermostat = built->thermostat;
  if (row.roles & kTunerDriver) set.tunerDriver = built->tunerDriver;
  if (row.roles & kClose) set.close = built->close;
  set.fault = built->fault;
  if (row.roles & kTuner) {
    set.tuner = constructors.harl100(outbox, *built);
    set.tuner->Process(ctx);
  }
  return common::Ok();
}

}  // namespace

Constructors DefaultConstructors() {
  Constructors c;
  c.pirelDDC30 = built<drivers::pirelDDC30::ConstructPirelDDC30>();
  c.pirelZimi = built<[](const common::Context& ctx, device::outbox::Outbox& outbox,
                         const DeviceInfo& device) {
    return drivers::pirelZimi::ConstructPirelZimi(ctx, outbox, device);
  }>();
  c.okt = built<drivers::okt::ConstructOkt>();
  c.zarnFw93 = built<drivers::fw93::ConstructZarnFw93>();
  c.brekFw93 = built<drivers::fw93::ConstructBrekFw93>();
  c.vek1Fw93 = built<drivers::fw93::ConstructVek1Fw93>();
  c.harl100 = harl100;
  c.diz2023 = built<drivers::diz2023::ConstructDIZ2023>();
  return c;
}

common::Duration PassportWaitFromEnvironment() {
  const char* text = std::getenv("VESK_PASSPORT_WAIT_MS");
  // A string_view must not be built from a null pointer, so an unset variable becomes an empty
  // text.
  const std::string_view ms = text ? text : "";
  int64_t v = 0;
  auto [at, ec] = std::from_chars(ms.data(), ms.data() + ms.size(), v);
  // from_chars stops at the first character it can't use: "12x" gives 12 with at on the x, so the
  // end must be checked too. A number too large for int64_t sets ec.
  if (ms.empty() || ec != std::errc() || at != ms.data() + ms.size() || v <= 0) {
    return drivers::kProbeWait;
  }
  return std::chrono::milliseconds(v);
}

void deviceSet::closeDevice() const {
  if (close) close();
}

std::optional<std::string_view> serialPrefix(const std::string& serial) {
  if (serial.size() < 5) return std::nullopt;
  // The view points into serial, so it must not outlive that string.
  return std::string_view(serial).substr(0, 5);
}

common::Result<uint16_t> secureFirmware(const DeviceInfo& device, uint16_t product,
                                        common::Duration wait) {
  auto version = drivers::FirmwareVersion(device, product, wait);
  if (!version) return common::Fail(version.error());
  if (auto ok = drivers::CheckFirmware(product, *version); !ok) return common::Fail(ok.error());
  return *version;
}

common::Status buildZarn(const common::Context& ctx, device::outbox::Outbox& outbox, deviceSet& set,
                         const DeviceInfo& device, const Constructors& constructors) {
  return buildRow(ctx, outbox, set, device, kZarn, constructors);
}

common::Result<deviceSet> buildDevice(const common::Context& ctx, client::Connection& conn,
                                      device::outbox::Outbox& outbox, TaskQueue& tasks,
                                      const DeviceInfo& device, const Constructors& constructors) {
  deviceSet set;
  const std::optional<std::string_view> prefix = serialPrefix(device.serial);
  const Row* row = nullptr;
  for (const Row& r : kRows) {
    // A short serial gives nullopt, which equals no prefix, so row stays null just as for an
    // unknown one.
    if (prefix == r.prefix) row = &r;
  }
  // kRows holds a copy of kZarn, so the row is recognised by its constructor member and not by its
  // address.
  if (row != nullptr && row->make != kZarn.make) {
    if (auto built = buildRow(ctx, outbox, set, device, *row, constructors); !built) {
      return common::Fail(built.error());
    }
  } else if (auto built = buildZarn(ctx, outbox, set, device, constructors); !built) {
    // A serial with the ZARN prefix keeps the plain error; the fallback adds the serial, so the
    // message shows that the model was assumed.
    if (row != nullptr) return common::Fail(built.error());
    return common::Fail(
        common::Errorf("serial %q handled as ZARN: %w", device.serial, built.error()));
  }
  set.device = device::New(conn, outbox, tasks, set.streams);
  return set;
}

decltype(SessionBuilders::buildDevice) DeviceBuilder(Constructors constructors) {
  // The lambda owns its constructors, passportWait included, so the caller's struct need not
  // outlive this call.
  return [constructors = std::move(constructors)](
             const common::Context& ctx, client::Connection& conn, device::outbox::Outbox& outbox,
             TaskQueue& tasks, const DeviceInfo& device) {
    return buildDevice(ctx, conn, outbox, tasks, device, constructors);
  };
}

}  // namespace vesk::core
