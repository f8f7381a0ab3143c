// The dialer over the real relay client and the local relay (tools/relay): the offerer's
// signalling reaches vesk as the cloud's envelopes, vesk's answer and candidates come back
// through the relay.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tools/relay/relay.hpp"
#include "vesk/internal/webRTC/test_support.hpp"
#include "vesk/internal/webRTC/wait_dialer.hpp"
#include "vesk/pkg/bcClient/client.hpp"
#include "vesk/pkg/logs/capture.hpp"

namespace vesk::webRTC {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(WaitDialerOverRelay, AnswersAnOffererThroughTheLocalRelay) {
  ASSERT_EQ(testing::EnterLoopbackNamespace(), "");
  logs::Capture cap;
  tools::relay::Relay relay;
  tools::relay::RelayOptions options;
  options.announcePeers = false;
  ASSERT_TRUE(relay.Start(options));
  ASSERT_TRUE(relay.Request({{"op", "watch"}}));
  bcClient::Timings timings;
  timings.dialInterval = 50ms;
  auto cloud = bcClient::NewBroadCastClient(std::make_shared<bcClient::WebsocketDialerAdapter>(), relay.Url(), timings);
  auto [ctx, cancel] = common::WithCancel(common::Context());
  cloud->StartConnect(ctx);
  ASSERT_TRUE(relay.WaitConnected(10s));

  CloudSignalChannel signal(cloud);
  WaitDialer::Config config;
  config.loopbackOnly = true;
  WaitDialer dialer(signal, {{"127.0.0.1", 3478, "", "", "STUN"}}, config);

  testing::NodePeer peer(json{{"echo", true}});
  // Offerer to vesk through the relay's cloud events; vesk to offerer from the relay's tap.
  std::jthread pump([&](std::stop_token st) {
    while (!st.stop_requested()) {
      if (auto offer = peer.Next("offer", 20ms)) {
        (void)relay.Event("sdp", json{{"sessionDescription", (*offer)["sdp"]}}.dump());
      }
      for (auto& c : peer.Drain("candidate")) {
        (void)relay.Event("ice-candidate", json{{"iceCandidate", c["candidate"]}}.dump());
      }
      auto tap = relay.NextTap(20ms);
      if (!tap || (*tap)["tap"] != "message") continue;
      json m = json::parse(tools::relay::DecodeBase64((*tap)["base64"]), nullptr, false);
      if (m.is_discarded() || !m.contains("event")) continue;
      if (m["event"] == "sdp") peer.Send({{"kind", "answer"}, {"sdp", m["data"]["sessionDescription"]}});
      if (m["event"] == "ice-candidate") peer.Send({{"kind", "candidate"}, {"candidate", m["data"]["iceCandidate"]}});
    }
  });

  auto got = dialer.Connect(ctx);
  ASSERT_TRUE(got) << got.error().Message();
  std::shared_ptr<Conn> conn = *got;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!conn->HasDataChannel() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(conn->HasDataChannel());
  std::string payload(4096, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(conn->WriteMessage(client::MessageType::Binary, payload));
  for (;;) {
    auto back = conn->NextReader();
    ASSERT_TRUE(back) << back.error().Message();
    if (back->data == payload) break;
  }
  EXPECT_EQ(cap.Count("WaitDialer:StartP2PConnection:answer sent"), 1u);
  EXPECT_TRUE(conn->Close());
  pump.request_stop();
  pump.join();
  cancel();
  (void)cloud->Close();
}

}  // namespace
}  // namespace vesk::webRTC
