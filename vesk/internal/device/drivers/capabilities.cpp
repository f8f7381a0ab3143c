/*
 * Gives each model's limits as a reference to a static built on the first call, and judges a
 * receiver count and rate against whichever table the caller passes.
 */
#include "vesk/internal/device/drivers/capabilities.hpp"

#include <algorithm>

#include "common/format.hpp"

namespace vesk::device::drivers {

const Capabilities& fw93Capabilities() {
  static const Capabilities c{3, 2, {768000, 384000, 192000}, {80e6, 2, true, true}};
  return c;
}

const Capabilities& ddc30Capabilities() {
  static const Capabilities c{4, 2, {768000, 384000, 192000, 192000}, {62.5e6, 3, false, false}};
  return c;
}

const Capabilities& oktCapabilities() {
  static const Capabilities c{2, 2, {}, {62.5e6, 2, true, false}};
  return c;
}

const Capabilities& diz2023Capabilities() {
  static const Capabilities c{2, 2, {}, {80e6, 2, true, false}};
  return c;
}

const Capabilities& zimiCapabilities() {
  static const Capabilities c{1, 2, {}, {}};
  return c;
}

common::Status checkReceivers(const Capabilities& caps, int n, double rateHz) {
  if (n < 1 || n > caps.Receivers) {
    return common::Fail(common::Errorf("%d receivers, device has 1..%d", n, caps.Receivers));
  }
  // The count is checked first, so a table without rate limits still refuses a wrong count.
  if (caps.RateLimits.empty()) return common::Ok();
  // The count check above makes n at least 1, so k - 1 stays a valid index. With ddc30 and n = 3
  // the limit is 192000: 384000 fails and exactly 192000 passes.
  const size_t k = std::min(static_cast<size_t>(n), caps.RateLimits.size());
  const double limit = caps.RateLimits[k - 1];
  if (rateHz > limit) {
    return common::Fail(common::Errorf("%d receivers need a sample rate up to %v, current is %v", n,
                                       limit, rateHz));
  }
  return common::Ok();
}

common::Status zimiSetReceivers(int n) {
  if (n == 1) return common::Ok();
  return common::Fail(common::Errorf("pirel zimi: %d receivers, device has 1", n));
}

}  // namespace vesk::device::drivers
