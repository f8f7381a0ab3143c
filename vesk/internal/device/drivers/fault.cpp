/*
 * Turns the first reported error into the end of a run: Report stores it, then cancels the context
 * that Err checks before reading it.
 */
#include "vesk/internal/device/drivers/fault.hpp"

#include "vesk/pkg/logs/logger.hpp"

namespace vesk::device::drivers {

DeviceFault::DeviceFault() { std::tie(done_, end_) = common::WithCancel(common::Context()); }

void DeviceFault::Report(const common::Error& err) {
  logs::Errorf("device fault: %v", err);
  if (first_) return;
  first_ = err;
  end_();
}

std::optional<common::Error> DeviceFault::Err() const {
  if (!done_.Done()) return std::nullopt;
  return first_;
}

}  // namespace vesk::device::drivers
