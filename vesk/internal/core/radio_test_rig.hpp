// What the command tests against the simulated radios share: a secure-session radio with its
// secrets file, the loopback device record, a device set built with a retry over the firmware
// probe, and the handlers' deps bound to that set.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tools/radiosim/fw93_radio.hpp"
#include "tools/radiosim/probe_responder.hpp"
#include "vesk/internal/client/user/dataHandler/deps.hpp"
#include "vesk/internal/core/build.hpp"
#include "vesk/internal/core/user_session.hpp"
#include "vesk/internal/device/drivers/firmware.hpp"
#include "vesk/internal/device/outbox/outbox_testing.hpp"

namespace vesk::core::testing {

// Writes the radio's secrets to `secrets` for the driver, then starts it with its passport
// answered; nullptr when it cannot start.
inline std::unique_ptr<tools::radiosim::Fw93Radio> StartSecureRadio(uint16_t product,
                                                                    const std::string& secrets,
                                                                    uint8_t tunerVersion = 3) {
  tools::radiosim::Fw93RadioConfig c;
  c.product = product;
  c.tunerVersion = tunerVersion;
  c.secure = tools::radiosim::TestSecureConfig();
  if (!tools::radiosim::WriteSecretsFile(secrets, c.product, c.secure)) return nullptr;
  ::setenv("VESK_DEVICE_SECRETS", secrets.c_str(), 1);
  auto radio = std::make_unique<tools::radiosim::Fw93Radio>(c);
  radio->Session().Probe().Script({tools::radiosim::Passport(c.product, c.firmware)});
  if (!radio->Start()) return nullptr;
  return radio;
}

// The little-endian u64 at `at` of a radio frame's payload (a frequency in tenths of Hz).
inline uint64_t U64At(const tools::radiosim::Bytes& payload, size_t at) {
  uint64_t v = 0;
  for (size_t i = 8; i-- > 0;) v = v << 8 | payload.at(at + i);
  return v;
}

inline DeviceInfo LoopbackDevice(const std::string& serial, int port, int localPort = 0) {
  DeviceInfo d;
  d.serial = serial;
  d.ip = "127.0.0.1";
  d.port = std::to_string(port);
  if (localPort != 0) d.localPort = std::to_string(localPort);
  return d;
}

// The firmware probe gives the radio 450 ms, which the simulated radio may miss on a loaded
// machine; the probe is no part of what these tests check, so a silent probe is tried again.
inline std::optional<deviceSet> BuildOnLoopback(const common::Context& ctx,
                                                client::Connection& conn,
                                                device::outbox::Outbox& outbox, TaskQueue& tasks,
                                                const DeviceInfo& d) {
  auto set = buildDevice(ctx, conn, outbox, tasks, d, DefaultConstructors());
  for (int again = 0; again < 2 && !set && common::Is(set.error(), device::drivers::ErrNoAnswer);
       ++again) {
    set = buildDevice(ctx, conn, outbox, tasks, d, DefaultConstructors());
  }
  EXPECT_TRUE(set) << set.error().Message();
  if (!set) return std::nullopt;
  return std::move(*set);
}

// The handlers' view of the set, with the transmit right.
inline void BindDeps(client::user::dataHandler::Deps& deps, deviceSet& set,
                     client::Connection& conn, device::outbox::Outbox& outbox) {
  bindDevice(deps, set, conn, outbox);
  deps.restrictions.txEnabled = true;
}

}  // namespace vesk::core::testing
