#include "vesk/internal/client/types.hpp"

namespace vesk::client {

std::string FormatValue(MessageType type) { return std::to_string(static_cast<int32_t>(type)); }

}  // namespace vesk::client
