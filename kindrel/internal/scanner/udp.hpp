#pragma once
// Discovery of the radios on every local IPv4 network: one broadcast request per product family,
// the answers collected until 300 ms pass without a datagram (and at most 2 s after the scan
// began, so a host that never stops sending cannot hold the scan and with it the device report),
// then decoded by the family's rules. The first reply of a serial wins.
// Thread-safe: Scan of one family runs on one task at a time (two scans would share the family's
// hand-off); different families scan in parallel.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "kindrel/internal/models/discover.hpp"
#include "kindrel/internal/models/lockable_device.hpp"
#include "kindrel/internal/scanner/sender.hpp"

namespace kindrel::scanner {

inline constexpr auto kSilence = std::chrono::milliseconds(300);
inline constexpr auto kScanLimit = std::chrono::seconds(2);
inline const common::Error ErrNoDevice{"have no device"};

class DeviceScanner {
 public:
  virtual ~DeviceScanner() = default;
  virtual std::vector<models::LockableDevice> Scan(const common::Context& ctx) = 0;
};

struct UdpConfig {
  models::Discover Discover;  // the request: Product and Cmd 0x1A00, all else 0
  uint16_t SearchReply = models::kDiscoverReply;
  // printf form of the serial text over the byte-swapped Date (16 bits) and the serial value
  // (32 bits); only the family table's own texts are used.
  std::string SerialPrefix;
  std::function<bool(const models::Discover&)> CheckReply;
  std::function<uint32_t(const models::Discover&)> SerialOf;  // empty: Serial
  std::string SearchPort;                                     // empty: none
};

bool AlwaysTrue(const models::Discover& reply);
bool IsTavrin2Zarn(const models::Discover& reply);
bool IsTavrin2(const models::Discover& reply);
uint32_t Diz2023Serial(const models::Discover& reply);

class Udp final : public DeviceScanner {
 public:
  // Stops the program when config has no CheckReply (a construction fault).
  explicit Udp(UdpConfig config, BroadcastSource broadcasts = broadcast);

  std::vector<models::LockableDevice> Scan(const common::Context& ctx) override;
  // The device of one datagram, or ErrNoDevice.
  common::Result<models::LockableDevice> handleMessage(std::span<const uint8_t> datagram) const;
  const UdpConfig& Config() const { return config_; }
  UdpBroadcastSender& Sender() { return sender_; }

 private:
  UdpConfig config_;        // its request's Crc filled in
  std::string serialForm_;  // SerialPrefix with its decimal fields unsigned
  UdpBroadcastSender sender_;
};

std::shared_ptr<Udp> NewUdp(UdpConfig config, BroadcastSource broadcasts = broadcast);

// The family table in its order: seven UDP families, then the USB receiver's scanner.
std::vector<UdpConfig> Families();
std::vector<std::shared_ptr<DeviceScanner>> KaDevicesScanner(
    BroadcastSource broadcasts = broadcast);

}  // namespace kindrel::scanner
