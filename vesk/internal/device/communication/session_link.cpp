// The session configurations of the products, with their keys from the secrets file.

#include "vesk/internal/device/communication/session_link.hpp"

namespace vesk::device::communication {

namespace {

using namespace std::chrono_literals;

}  // namespace

void SetProductKey(SessionConfig& config) {
  auto key = sec::ProductKey(config.Product);
  if (!key) {
    config.KeyError = key.error();
    return;
  }
  // A product without a key leaves both Key and KeyError empty, so its session runs without the
  // secure channel.
  if (!key->has_value()) return;
  auto labels = sec::DerivationLabels();
  if (!labels) {
    config.KeyError = labels.error();
    return;
  }
  // Key is set only once the labels are there too, so a failure leaves KeyError and no Key.
  config.Key = **key;
  config.Labels = *labels;
  sec::Wipe(**key);
}

SessionConfig fw93SessionConfig(uint16_t product) {
  SessionConfig c;
  c.Product = product;
  c.PingID = 30;
  c.OpenCloseID = 29;
  c.InfoID = 26;
  c.InfoAddr = 1;
  const std::pair<uint16_t, common::Duration> waits[] = {
      {10, 300ms}, {32, 500ms}, {46, 150ms}, {48, 50ms}, {58, 200ms}};
  // An unanswered command 10 fails after 3 x 300 ms = 900 ms; ids not listed use ReadTimeout or
  // WriteTimeout.
  for (const auto& [cmd, wait] : waits) c.Timeouts[cmd] = Timeout{wait, 3, false};
  // An exchange of these returns with neither answer nor error.
  for (uint16_t cmd : {18, 52, 62}) c.Timeouts[cmd] = Timeout{0ms, 0, true};
  SetProductKey(c);
  return c;
}

SessionConfig ddc30SessionConfig() {
  SessionConfig c;
  c.Product = 0xFF12;
  c.PingID = 9;
  c.OpenCloseID = 8;
  c.InfoID = 26;
  c.InfoAddr = 0;
  c.Timeouts[6] = Timeout{300ms, 3, false};
  c.Timeouts[14] = Timeout{500ms, 3, false};
  // Needs Product set first, as the key is looked up by it.
  SetProductKey(c);
  return c;
}

}  // namespace vesk::device::communication
