#pragma once
// For the plain-link driver tests: the simulated radio on a port pair, the driver built against
// it by its model's constructor, a user connection that records what reaches the user, and
// reads of the frames the radio received in order. Frames are asserted up to a marker (a PA
// key toggle, sent at once in every state), so "nothing else was sent" needs no waiting.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/test_ports.hpp"
#include "common/testing.hpp"
#include "tools/radiosim/plain_radio.hpp"
#include "vesk/internal/device/drivers/constructed.hpp"
#include "vesk/internal/device/link/connection.hpp"
#include "vesk/internal/device/outbox/outbox_testing.hpp"
#include "vesk/internal/device/streams/manager.hpp"

namespace vesk::device::drivers::plain::testing {

using namespace std::chrono_literals;
using tools::radiosim::PlainRequest;

class RecordingConnection final : public link::Connection {
 public:
  common::Status Close() override { return {}; }
  void Interrupt() override {}
  common::Result<link::Message> NextReader() override { return common::Fail("no messages"); }
  common::Status WriteMessage(device::outbox::MessageType, std::string_view data) override {
    std::lock_guard lock(mu_);
    texts_.emplace_back(data);
    changed_.notify_all();
    return {};
  }
  // The first text containing needle, waiting for it; empty when none came.
  std::string Await(const std::string& needle) {
    std::unique_lock lock(mu_);
    std::string found;
    changed_.wait_for(lock, common::testing::kDeadline, [&] {
      for (const auto& t : texts_) {
        if (t.find(needle) != std::string::npos) found = t;
      }
      return !found.empty();
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;
};

using Script = std::function<void(tools::radiosim::Radio&)>;
using tools::radiosim::Bytes;

inline Bytes U32(uint32_t v) {
  Bytes b;
  tools::radiosim::Put32(b, v);
  return b;
}

inline Bytes U64(uint64_t v) {
  Bytes b = U32(static_cast<uint32_t>(v));
  tools::radiosim::Put32(b, static_cast<uint32_t>(v >> 32));
  return b;
}

// One expected frame.
struct Want {
  uint16_t cmd;
  uint32_t address;
  Bytes payload;
};

template <typename D>
struct Rig {
  using Construct = std::function<common::Result<Constructed<D>>(
      const common::Context&, device::outbox::Outbox&, const DeviceInfo&)>;

  // The radio answers the model's reads well unless script changes them.
  Rig(Construct construct, uint16_t productId, const char* model, uint16_t paKeyCommand, bool crc,
      const Script& script = {})
      : product(productId), paKeyCmd(paKeyCommand), withCrc(crc) {
    radio = tools::radiosim::StartPlainRadio({.product = productId});
    EXPECT_NE(radio, nullptr);
    tools::radiosim::ScriptPlainModel(*radio, model);
    if (script) script(*radio);
    device.serial = "QZR00TEST";
    device.ip = "127.0.0.1";
    device.port = std::to_string(radio->CommandPort());
    device.localPort = std::to_string(hostPorts.First());
    auto [c, cancel] = common::WithCancel(common::Context::Background());
    ctx = c;
    stop = cancel;
    auto built = construct(ctx, *outbox, device);
    EXPECT_TRUE(built) << built.error().Message();
    if (built) made = std::move(*built);
    driver = made.driver;
  }
  ~Rig() {
    stop();
    made = {};
    driver.reset();
  }

  // The frames that came after the last read, up to the marker, which this call sends.
  std::vector<PlainRequest> UntilMarker() {
    paKey = !paKey;
    driver->SetPAKey(paKey ? 5 : 0);
    std::vector<PlainRequest> out;
    while (true) {
      if (!radio->AwaitRequests(seen + 1)) {
        ADD_FAILURE() << "the marker never came";
        return out;
      }
      auto all = tools::radiosim::PlainRequests(*radio);
      for (; seen < all.size(); ++seen) {
        if (all[seen].frame.cmd == paKeyCmd) {
          ++seen;
          return out;
        }
        out.push_back(all[seen]);
      }
    }
  }
  // The command ids of UntilMarker.
  std::vector<uint16_t> Commands() {
    std::vector<uint16_t> ids;
    for (const auto& r : UntilMarker()) ids.push_back(r.frame.cmd);
    return ids;
  }
  // got against want, each a command of the model with status 1 and the model's CRC rule.
  void Expect(const std::vector<PlainRequest>& got, const std::vector<Want>& want) const {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].frame.cmd, want[i].cmd);
      EXPECT_EQ(got[i].frame.address, want[i].address);
      EXPECT_EQ(got[i].frame.payload, want[i].payload);
      EXPECT_EQ(got[i].frame.product, product);
      EXPECT_EQ(got[i].frame.status, 1u);
      EXPECT_TRUE(withCrc ? got[i].crcValid : got[i].crcZero) << "CRC field";
    }
  }
  // Skips what came so far (the construction reads).
  void Skip() { (void)UntilMarker(); }
  int StreamPort() const { return std::stoi(device.localPort) + 1; }

  const uint16_t product;
  const uint16_t paKeyCmd;
  const bool withCrc;
  std::unique_ptr<tools::radiosim::Radio> radio;
  common::testing::ReservedPorts hostPorts{2};  // the plain link's, which the driver binds
  DeviceInfo device;
  RecordingConnection conn;
  device::outbox::testing::ServedOutbox outbox{conn};
  common::Context ctx;
  common::CancelFunc stop;
  Constructed<D> made;
  std::shared_ptr<D> driver;
  size_t seen = 0;
  bool paKey = false;
};

}  // namespace vesk::device::drivers::plain::testing
