/*
 * Refuses an address whose receiver or channel is missing or out of range; r() and ch()
 * dereference unchecked, so validate must have passed before they are called.
 */
#include "vesk/internal/client/user/dataHandler/address.hpp"

#include "common/format.hpp"

namespace vesk::client::user::dataHandler {

common::Status ReceiverAddress::validate(int receivers) const {
  if (!receiver) return common::Fail("missing receiver");
  // With 2 receivers, 0 and 1 pass while -1 and 2 are refused.
  if (*receiver < 0 || *receiver >= receivers) {
    return common::Fail(common::Sprintf("receiver %d, device has %d", *receiver, receivers));
  }
  return common::Ok();
}

common::Status ChannelAddress::validate(int receivers) const {
  if (auto st = ReceiverAddress::validate(receivers); !st) return st;
  if (!channel) return common::Fail("missing channel");
  if (*channel != 0 && *channel != 1) {
    return common::Fail(common::Sprintf("channel %d, want %d or %d", *channel, 0, 1));
  }
  return common::Ok();
}

}  // namespace vesk::client::user::dataHandler
