// A rotator server's message on arbitrary bytes: the event is always one valid envelope; a
// message that is not JSON gives "data": null, and an embedded one is its compact form.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "common/fuzz/entry.hpp"
#include "vesk/internal/device/rotator/commands.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  vesk::device::rotator::NewMessage msg;
  msg.Type = "binary";
  msg.Message.assign(reinterpret_cast<const char*>(bytes), size);
  std::string text = vesk::cloudCommands::CreateCommandJson(msg);
  auto envelope = common::json::Decode<vesk::cloudCommands::InterCommand>(text);
  if (!envelope || envelope->event != "new_rotator_message") std::abort();
  if (envelope->data.Text() == "null") return 0;
  auto compact = common::json::Compact(msg.Message);
  if (!compact) std::abort();
  auto inner =
      common::json::Decode<std::map<std::string, common::json::Raw>>(envelope->data.Text());
  if (!inner || inner->size() != 2 || (*inner)["type"].Text() != R"("binary")" ||
      (*inner)["message"].Text() != *compact) {
    std::abort();
  }
  return 0;
}
