/*
 * Turns the table of product families into scanners and runs a scan as request, collection and
 * decoding. The constructor prepares what every scan reuses, the request checksum and the serial
 * form. Scan broadcasts the request, then takes datagrams from the sender until silence or the
 * time limit and passes each through handleMessage, which drops those that do not fit the family.
 */
#include "kindrel/internal/scanner/udp.hpp"

#include <cstdio>
#include <set>

#include "common/error.hpp"
#include "common/format.hpp"
#include "kindrel/internal/scanner/ftdi.hpp"
#include "kindrel/internal/utils/bytes.hpp"
#include "kindrel/logs/logger.hpp"

namespace kindrel::scanner {

bool AlwaysTrue(const models::Discover&) { return true; }
// IsTavrin2 is the exact opposite. Both families ask for product 0xFF01, so a reply is accepted by
// only one of them.
bool IsTavrin2Zarn(const models::Discover& reply) { return reply.Date != 0; }
bool IsTavrin2(const models::Discover& reply) { return reply.Date == 0; }
// Keeps the low 16 bits: 65541 becomes 5, and the text never needs more than five digits.
uint32_t Diz2023Serial(const models::Discover& reply) { return reply.Serial & 0xFFFF; }

namespace {

// The family table writes its decimal fields as %d, but both arguments are unsigned: printed
// with %d a serial at or above 2^31 would come out negative.
std::string unsignedForm(std::string form) {
  for (size_t i = 0; i < form.size(); ++i) {
    if (form[i] != '%') continue;
    size_t end = form.find_first_not_of("0123456789-+ #", i + 1);
    if (end == std::string::npos) break;
    if (form[end] == 'd') form[end] = 'u';
    // In "QZR05%04x%05d" the x stays and the d becomes u. Going on behind the letter keeps the
    // second sign of a "%%" from starting a field.
    i = end;
  }
  return form;
}

}  // namespace

Udp::Udp(UdpConfig config, BroadcastSource broadcasts)
    : config_(std::move(config)), sender_(std::move(broadcasts)) {
  if (!config_.CheckReply) {
    common::Fatal("CheckReply is required");
  }
  config_.Discover.Crc = utils::CalcCrc32(config_.Discover);
  serialForm_ = unsignedForm(config_.SerialPrefix);
}

std::shared_ptr<Udp> NewUdp(UdpConfig config, BroadcastSource broadcasts) {
  return std::make_shared<Udp>(std::move(config), std::move(broadcasts));
}

common::Result<models::LockableDevice> Udp::handleMessage(std::span<const uint8_t> datagram) const {
  auto reply = utils::FromBytes(datagram);
  if (!reply || reply->Cmd != config_.SearchReply || !config_.CheckReply(*reply)) {
    return common::Fail(ErrNoDevice);
  }
  uint32_t serial = config_.SerialOf ? config_.SerialOf(*reply) : reply->Serial;
  // 0x2305 gives 0x23 | 0x230500; the 16-bit cast drops the high part and leaves 0x0523, printed
  // by %04x as 0523.
  auto date = static_cast<unsigned>(static_cast<uint16_t>((reply->Date >> 8) | (reply->Date << 8)));
  char text[64];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // The form comes from the family table, never from the network.
  std::snprintf(text, sizeof text, serialForm_.c_str(), date, static_cast<unsigned>(serial));
#pragma GCC diagnostic pop
  // The first part of the address sits in the lowest byte: 0x0500000A becomes 10.0.0.5.
  const uint32_t ip = reply->StaticIp;
  models::LockableDevice d;
  d.Serial = text;
  d.Ip = common::Sprintf("%d.%d.%d.%d", ip & 0xFF, (ip >> 8) & 0xFF, (ip >> 16) & 0xFF, ip >> 24);
  d.Port = std::to_string(reply->Port);
  return d;
}

std::vector<models::LockableDevice> Udp::Scan(const common::Context& ctx) {
  auto packet = utils::ToBytes(config_.Discover);
  if (auto st = sender_.WriteBroadcast(packet, config_.SearchPort); !st) {
    logs::Errorf("Error sending broadcast: %v", st.error());
    return {};
  }
  const auto limit = std::chrono::steady_clock::now() + kScanLimit;
  std::vector<models::LockableDevice> found;
  std::set<std::string> seen;
  while (!ctx.Done()) {
    // Rounded up, so a remaining 0.4 ms still gives a wait of 1 ms instead of ending the scan
    // early.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) break;
    // Any datagram, even one handleMessage rejects, starts a new 300 ms wait; 1.9 s into the scan
    // the wait shrinks to the 100 ms left.
    auto datagram = sender_.Receive(std::min<std::chrono::milliseconds>(kSilence, left));
    if (!datagram) break;
    auto device = handleMessage(*datagram);
    if (device && seen.insert(device->Serial).second) found.push_back(std::move(*device));
  }
  return found;
}

std::vector<UdpConfig> Families() {
  auto family = [](uint16_t product, auto check, std::string prefix, std::string searchPort,
                   std::function<uint32_t(const models::Discover&)> serialOf = {}) {
    UdpConfig c;
    c.Discover.Product = product;
    c.Discover.Cmd = models::kDiscoverRequest;
    c.SerialPrefix = std::move(prefix);
    c.CheckReply = check;
    c.SerialOf = std::move(serialOf);
    c.SearchPort = std::move(searchPort);
    return c;
  };
  // The last form does not pad: serial 42 with Date 0 gives 00042, from 00, 0 and 42.
  return {
      family(0xFF22, AlwaysTrue, "QZR10%04x%05d", "50001"),
      family(0xFF03, AlwaysTrue, "QZR03%04x%05d", ""),
      family(0xFF12, AlwaysTrue, "QZR01%04x%05d", ""),
      family(0xFF42, AlwaysTrue, "QZR11%04x%05d", "", Diz2023Serial),
      family(0xFF32, AlwaysTrue, "QZR06%04x%05d", "50001"),
      family(0xFF01, IsTavrin2Zarn, "QZR05%04x%05d", "50001"),
      family(0xFF01, IsTavrin2, "00%d%d", ""),
  };
}

std::vector<std::shared_ptr<DeviceScanner>> KaDevicesScanner(BroadcastSource broadcasts) {
  std::vector<std::shared_ptr<DeviceScanner>> out;
  // Each family copies broadcasts and gets its own sender, so parallel scans share no socket.
  for (auto& config : Families()) out.push_back(NewUdp(std::move(config), broadcasts));
  out.push_back(std::make_shared<Ftdi>());
  return out;
}

}  // namespace kindrel::scanner
