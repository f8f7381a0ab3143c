#include "vesk/pkg/cloudCommands/inter_command.hpp"

#include "vesk/pkg/logs/logger.hpp"

namespace vesk::cloudCommands {

std::string CreateCommandJson(const Transmitted& t) {
  InterCommand cmd;
  if (std::optional<std::string> data = t.GetJson()) cmd.data = common::json::Raw(std::move(*data));
  cmd.event = t.Event();
  common::Result<std::string> text = common::json::Encode(cmd);
  if (!text) {
    logs::Errorf("Error marsahl intercmd %v", text.error());
    return {};
  }
  return std::move(*text);
}

}  // namespace vesk::cloudCommands
