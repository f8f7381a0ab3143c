/*
 * Wraps the request's data, as raw JSON, in a fixed envelope and falls back to the bare echo when
 * there is nothing to embed.
 */
#include "vesk/internal/client/user/dataHandler/echo.hpp"

#include <tuple>

#include "common/json/json.hpp"

namespace vesk::client::user::dataHandler {
namespace {

struct echoAnswer {
  std::string event;
  common::json::Raw data;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("event", &echoAnswer::event), Field("data", &echoAnswer::data));
  }
};

}  // namespace

std::string EchoReply(std::string_view data) {
  if (data.empty() || data == "null") return std::string(kBareEcho);
  auto text = common::json::Encode(echoAnswer{"echo", common::json::Raw(std::string(data))});
  // Encoding fails on data such as {oops, so malformed text never reaches the answer.
  if (!text) return std::string(kBareEcho);
  return *text;
}

}  // namespace vesk::client::user::dataHandler
