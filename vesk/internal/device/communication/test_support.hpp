#pragma once
// For the listeners' tests: the queue a listener hands its datagrams to.

#include <cstddef>
#include <memory>

#include "vesk/internal/device/communication/listener.hpp"

namespace vesk::device::communication::testing {

inline QueuePtr NewQueue(size_t capacity = 16) { return std::make_shared<Queue>(capacity); }

}  // namespace vesk::device::communication::testing
