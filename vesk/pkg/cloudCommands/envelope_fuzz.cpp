// The message envelope on arbitrary bytes: whatever decodes must encode, and the encoded text
// must decode to the same event, with "data" set, and encode again to the same bytes.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/fuzz/entry.hpp"
#include "vesk/pkg/cloudCommands/inter_command.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cmd = common::json::Decode<vesk::cloudCommands::InterCommand>(text);
  if (!cmd) return 0;
  auto first = common::json::Encode(*cmd);
  if (!first) std::abort();
  auto again = common::json::Decode<vesk::cloudCommands::InterCommand>(*first);
  // An unset "data" is written as null, which reads back as the text null.
  if (!again || again->event != cmd->event || !again->data.IsSet()) std::abort();
  auto second = common::json::Encode(*again);
  if (!second || *second != *first) std::abort();
  return 0;
}
