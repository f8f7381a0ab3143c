/*
 * Pins the limit tables and the checks on them, down to the exact error texts. A list of cases
 * goes through checkReceivers first, then a zero count is tried against each of the five tables.
 * The later tests cover when the bandscope may be used and the USB receiver's own count rule. The
 * tables are constant, so the tests can run in any order.
 */
#include "vesk/internal/device/drivers/capabilities.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk::device::drivers {
namespace {

TEST(Capabilities, ReceiverCountAgainstEachTable) {
  struct Case {
    const char* name;
    const Capabilities& caps;
    int n;
    double rate;
    std::string error;  // empty: passes
  };
  // Limits are tried at the exact value and at a higher rate, since an equal rate must pass: two
  // fw93 receivers pass at 384000 and fail at 768000.
  const Case cases[] = {
      {"fw93 one at the top rate", fw93Capabilities(), 1, 768000, ""},
      {"fw93 two at the top rate", fw93Capabilities(), 2, 768000,
       "2 receivers need a sample rate up to 384000, current is 768000"},
      {"fw93 two at their limit", fw93Capabilities(), 2, 384000, ""},
      {"fw93 three", fw93Capabilities(), 3, 192000, ""},
      {"fw93 four", fw93Capabilities(), 4, 48000, "4 receivers, device has 1..3"},
      {"ddc30 four repeat the last limit", ddc30Capabilities(), 4, 192000, ""},
      {"ddc30 four above it", ddc30Capabilities(), 4, 384000,
       "4 receivers need a sample rate up to 192000, current is 384000"},
      {"okt two at any rate", oktCapabilities(), 2, 3.072e6, ""},
      {"okt three", oktCapabilities(), 3, 48000, "3 receivers, device has 1..2"},
      {"diz2023 three", diz2023Capabilities(), 3, 39062.5, "3 receivers, device has 1..2"},
      {"zimi two", zimiCapabilities(), 2, 48000, "2 receivers, device has 1..1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = checkReceivers(c.caps, c.n, c.rate);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().Message();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().Message(), c.error);
    }
  }
  for (const Capabilities* caps : {&fw93Capabilities(), &ddc30Capabilities(), &oktCapabilities(),
                                   &diz2023Capabilities(), &zimiCapabilities()}) {
    // 48000 is under every limit in the tables, so the count alone can cause the failure.
    auto none = checkReceivers(*caps, 0, 48000);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Message(),
              "0 receivers, device has 1.." + std::to_string(caps->Receivers));
  }
}

TEST(Capabilities, BandscopeAvailability) {
  EXPECT_TRUE(fw93Capabilities().Bandscope.Available(2));
  EXPECT_FALSE(fw93Capabilities().Bandscope.Available(3));
  EXPECT_TRUE(ddc30Capabilities().Bandscope.Available(3));
  // Zero channels meets the default MaxReceivers of 0, so the zero Bandwidth is what makes this
  // false.
  EXPECT_FALSE(zimiCapabilities().Bandscope.Available(0)) << "no bandscope at all";
  EXPECT_EQ(ddc30Capabilities().Bandscope.Bandwidth, 62.5e6);
  EXPECT_FALSE(ddc30Capabilities().Bandscope.SwapIQ);
  EXPECT_TRUE(fw93Capabilities().Bandscope.CICCompensation);
  EXPECT_FALSE(oktCapabilities().Bandscope.CICCompensation);
}

TEST(Capabilities, TheUsbReceiverTakesOneReceiverOnly) {
  EXPECT_TRUE(zimiSetReceivers(1));
  auto two = zimiSetReceivers(2);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Message(), "pirel zimi: 2 receivers, device has 1");
}

}  // namespace
}  // namespace vesk::device::drivers
