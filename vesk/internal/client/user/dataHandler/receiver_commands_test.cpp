#include "vesk/internal/client/user/dataHandler/receiver_commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/format.hpp"
#include "vesk/internal/client/user/dataHandler/data_handler.hpp"
#include "vesk/internal/client/user/dataHandler/test_support.hpp"

// The rules the real radios cannot show: a current rate outside the rate list, a driver that
// refuses any receiver count, a bandscope beside only one receiver channel, and failed writes.
// The same commands against the simulated radios are in the core's tests.

namespace vesk::client::user::dataHandler {
namespace {

using testing::Fixture;

std::vector<std::string> texts(Fixture& f) {
  std::vector<std::string> out;
  for (const auto& w : f.conn.Writes()) out.push_back(w.data);
  return out;
}

// The double offers [48000, 96000, 192000] and limits two receivers to 96000.
TEST(SampleRate, StepsAndRefusals) {
  struct Case {
    std::string name;
    double current;
    bool started, secondReceiver, refuse;
    int value;
    std::vector<std::string> calls, texts;
    std::string err;
  };
  const std::vector<std::string> none;
  const Case cases[] = {
      {"the current index", 96000, true, false, false, 1, none, none, ""},
      {"past the end", 96000, true, false, false, 3, none, none,
       "invalid sample rate index 3, device has 3 rates"},
      {"negative", 96000, true, false, false, -1, none, none,
       "invalid sample rate index -1, device has 3 rates"},
      {"a rate off the list counts as index 0", 50000, true, false, false, 0, none, none, ""},
      {"stopped",
       48000,
       false,
       false,
       false,
       2,
       {"SetSampleRate 192000", "SetReceivers 1"},
       none,
       ""},
      {"trimmed",
       48000,
       true,
       true,
       false,
       2,
       {"Stop", "Tx.Stop", "SetSampleRate 192000", "SetReceivers 1", "Start", "Tx.Start"},
       {R"({"event":"receivers_state","data":{"enabled":[true,false],"channels":1}})"},
       ""},
      {"refused",
       48000,
       true,
       true,
       true,
       1,
       {"Stop", "Tx.Stop", "SetSampleRate 96000", "SetReceivers 2"},
       none,
       "receivers after rate change: no such count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.driver.caps.RateLimits = {768000, 96000};
    f.driver.rate = c.current;
    f.driver.started = c.started;
    if (c.refuse) f.driver.refuseReceivers = common::Error("no such count");
    f.storage->SetEnabled(1, c.secondReceiver);
    std::vector<std::shared_ptr<dsp::filters::FastFIR>> wfm;
    for (auto& ch : f.channels) wfm.push_back(ch.filters->WfmFIR());
    auto st = testing::RunCommand(f, "sample_rate", common::Sprintf(R"({"value":%d})", c.value));
    EXPECT_EQ(st ? "" : st.error().Message(), c.err);
    EXPECT_EQ(f.rec.Calls(), c.calls);
    EXPECT_EQ(texts(f), c.texts);
    // Every receiver's filter bank, enabled or not, designs its wide-FM filters for the new
    // rate; an unchanged rate keeps them.
    for (size_t i = 0; i < f.channels.size(); ++i) {
      EXPECT_EQ(f.channels[i].filters->WfmFIR() != wfm[i], !c.calls.empty()) << i;
    }
  }
}

// A model whose bandscope runs beside one receiver channel only.
TEST(Bandscope, OneChannelBesideTheBandscope) {
  Fixture f;
  f.driver.caps.Bandscope = {80e6, 1};
  ASSERT_TRUE(testing::RunCommand(f, "receiver_enable", R"({"receiver":1,"enabled":true})"));
  f.conn.Clear();
  f.rec.Clear();
  const std::string unavailable =
      R"({"event":"bandscope_state","data":{"available":false,"enabled":false,"frequency":40000000,"decimate":0,"bandwidth":80000000,"low":0,"high":80000000}})";

  auto st = testing::RunCommand(f, "bandscope_enable", R"({"value":true})");
  ASSERT_FALSE(st);
  EXPECT_TRUE(common::Is(st.error(), errBandscopeUnavailable));
  EXPECT_EQ(texts(f), std::vector<std::string>{unavailable});
  // The state cannot be written either: both failures, one per line.
  f.conn.FailNextWrites(1);
  st = testing::RunCommand(f, "bandscope_enable", R"({"value":true})");
  ASSERT_FALSE(st);
  EXPECT_TRUE(common::Is(st.error(), errBandscopeUnavailable));
  EXPECT_EQ(st.error().Message(),
            "bandscope DDC is taken by a receiver\nwrite bandscope_state: broken pipe");
  EXPECT_TRUE(f.rec.Calls().empty());
  EXPECT_FALSE(f.bandscope->View().Enabled);

  ASSERT_TRUE(testing::RunCommand(f, "receiver_enable", R"({"receiver":1,"enabled":false})"));
  f.conn.Clear();
  ASSERT_TRUE(testing::RunCommand(f, "bandscope_enable", R"({"value":true})"));
  EXPECT_EQ(
      texts(f),
      std::vector<std::string>{
          R"({"event":"bandscope_state","data":{"available":true,"enabled":true,"frequency":40000000,"decimate":0,"bandwidth":80000000,"low":0,"high":80000000}})"});

  // The receiver asked for takes the DDC; the driver's refusal gives it back to the bandscope.
  f.rec.Clear();
  f.conn.Clear();
  f.driver.refuseReceivers = common::Error("two receivers need a sample rate up to 1");
  st = testing::RunCommand(f, "receiver_enable", R"({"receiver":1,"enabled":true})");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "receiver 1: two receivers need a sample rate up to 1");
  EXPECT_EQ(f.rec.Calls(), (std::vector<std::string>{"SetBandscope false 4e+07 0", "SetReceivers 2",
                                                     "SetBandscope true 4e+07 0"}));
  EXPECT_TRUE(f.bandscope->View().Enabled);
  EXPECT_FALSE(f.storage->Enabled(1));
  EXPECT_TRUE(texts(f).empty());
  ASSERT_TRUE(testing::RunCommand(f, "bandscope_enable", R"({"value":false})"));
}

TEST(Receivers, FailedWritesAreTheCommandsErrors) {
  struct Case {
    std::string name, data, err;
  };
  const Case cases[] = {
      {"receivers_state", "", "write receivers_state: broken pipe"},
      {"receiver_enable", R"({"receiver":0,"enabled":true})", "write receivers_state: broken pipe"},
      {"bandscope_state", "", "write bandscope_state: broken pipe"},
      {"wfm_stereo", R"({"receiver":0,"channel":0,"enabled":true})",
       "write wfm_state: broken pipe"},
      {"wfm_state", R"({"receiver":0,"channel":0})", "write wfm_state: broken pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.conn.FailNextWrites(1);
    auto st = testing::RunCommand(f, c.name, c.data);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.err);
    // Nothing follows a failed write.
    EXPECT_TRUE(f.conn.Writes().empty());
  }
}

}  // namespace
}  // namespace vesk::client::user::dataHandler
