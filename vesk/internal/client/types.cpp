/*
 * Prints a message type as its number and recognises both errors of a missing link.
 */
#include "vesk/internal/client/types.hpp"

namespace vesk::client {

std::string FormatValue(MessageType type) { return std::to_string(static_cast<int32_t>(type)); }

bool LinkDown(const common::Error& err) {
  return common::Is(err, ErrLinkDown) || common::Is(err, ErrNoConnection);
}

}  // namespace vesk::client
