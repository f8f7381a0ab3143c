#pragma once
// The answer to an echo, from the user or from the cloud: {"event":"echo","data":...} with the
// request's data embedded in compact form, or {"event":"echo"} when there is no data, the data
// is null or it is not valid JSON.
// Thread-safe: a pure function.

#include <string>
#include <string_view>

namespace vesk::client::user::dataHandler {

inline constexpr std::string_view kBareEcho = R"({"event":"echo"})";

std::string EchoReply(std::string_view data);

}  // namespace vesk::client::user::dataHandler
