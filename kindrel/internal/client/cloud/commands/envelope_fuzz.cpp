// The cloud envelope and the records of its events on arbitrary bytes: whatever decodes must
// encode again and read back as the same event; the start and block records decode or fail
// cleanly from any data.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/fuzz/entry.hpp"
#include "kindrel/internal/client/cloud/commands/commands.hpp"

namespace commands = kindrel::client::cloud::commands;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cmd = commands::DecodeEnvelope(text);
  if (!cmd) return 0;
  auto encoded = common::json::Encode(*cmd);
  if (!encoded) std::abort();
  auto again = commands::DecodeEnvelope(*encoded);
  if (!again || again->event != cmd->event) std::abort();
  if (cmd->data.IsSet()) {
    if (auto start = common::json::Decode<commands::Start>(cmd->data.Text())) {
      (void)start->IsSharing();
      if (!common::json::Encode(*start)) std::abort();
    }
    (void)common::json::Decode<commands::DeviceBlocked>(cmd->data.Text());
  }
  return 0;
}
