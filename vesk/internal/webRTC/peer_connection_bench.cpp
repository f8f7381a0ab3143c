// Offer-to-open time and the round trip of a 1 KB binary message against headless Chromium,
// answered by the peer-connection adapter, inside a network namespace with only loopback, each
// beside the same figures between two Chromium pages measured in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/fail.hpp"
#include "common/chan.hpp"
#include "vesk/internal/webRTC/peer_connection.hpp"
#include "vesk/internal/webRTC/test_support.hpp"

namespace vesk::webRTC {
namespace {

using namespace std::chrono_literals;

// Everything one benchmark run shares with the callbacks: connect installs lambdas that hold a
// reference to this struct, so it must stay at one address while they can run. Members are
// destroyed in reverse order, so pc goes before peer, which its candidate callback uses through a
// raw pointer.
struct Link {
  std::unique_ptr<testing::NodePeer> peer;
  std::unique_ptr<PeerConnection> pc;
  std::shared_ptr<DataChannel> dc;
  common::Chan<std::shared_ptr<DataChannel>> opened{4};
  common::Chan<std::string> messages{1024};
  double offerToOpenMs = 0;
};

// A missing or null sdpMid or sdpMLineIndex stays empty. A missing candidate text becomes "",
// which AddIceCandidate takes as the end of candidates.
IceCandidateInit fromJson(const nlohmann::json& j) {
  IceCandidateInit c;
  c.candidate = j.value("candidate", "");
  if (j.contains("sdpMid") && !j["sdpMid"].is_null()) c.sdpMid = j["sdpMid"].get<std::string>();
  if (j.contains("sdpMLineIndex") && !j["sdpMLineIndex"].is_null())
    c.sdpMLineIndex = j["sdpMLineIndex"].get<int>();
  return c;
}

// One Chromium peer (echoing) and one answered connection, or an error text.
std::string connect(Link& l, const std::string& script) {
  if (std::string f = testing::EnterLoopbackNamespace(); !f.empty()) return f;
  l.peer = std::make_unique<testing::NodePeer>(nlohmann::json{{"echo", true}, {"quiet", true}},
                                               testing::SourceDir() + "/tools/webrtc/" + script);
  PeerConnection::Config config;
  config.loopbackOnly = true;
  PeerConnection::Callbacks cb;
  testing::NodePeer* peer = l.peer.get();
  cb.onLocalCandidate = [peer](const IceCandidateInit& c) {
    peer->Send({{"kind", "candidate"},
                {"candidate",
                 {{"candidate", c.candidate},
                  {"sdpMid", c.sdpMid.value_or("0")},
                  {"sdpMLineIndex", c.sdpMLineIndex.value_or(0)}}}});
  };
  cb.onDataChannel = [&l](std::shared_ptr<DataChannel> dc) {
    // Both callbacks run on the connection's event task, so they only hand values over to the
    // benchmark thread through the two queues, without waiting for room.
    dc->OnMessage([&l](bool, std::string bytes) { (void)l.messages.TrySend(std::move(bytes)); });
    dc->OnOpen([&l, dc] { (void)l.opened.TrySend(dc); });
  };
  auto pc = PeerConnection::Create(config, cb);
  if (!pc) return pc.error().Message();
  l.pc = std::move(*pc);
  auto offer = l.peer->Next("offer", 30s);
  if (!offer) return "no offer";
  // The clock starts with the offer already in hand, so the peer's start-up and the making of the
  // offer are not counted.
  auto start = std::chrono::steady_clock::now();
  if (!l.pc->SetRemoteDescription({(*offer)["sdp"]["type"], (*offer)["sdp"]["sdp"]}))
    return "remote description";
  auto answer = l.pc->CreateAnswer();
  if (!answer || !l.pc->SetLocalDescription(*answer)) return "answer";
  auto local = l.pc->LocalDescription();
  l.peer->Send({{"kind", "answer"}, {"sdp", {{"type", local->type}, {"sdp", local->sdp}}}});
  auto deadline = start + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Remote candidates are drained only here, after SetRemoteDescription has succeeded, because
    // AddIceCandidate requires that order. The short wait below brings the loop back for newly
    // arrived candidates about every millisecond.
    for (auto& c : l.peer->Drain("candidate"))
      (void)l.pc->AddIceCandidate(fromJson(c["candidate"]));
    if (auto dc = l.opened.RecvFor(1ms)) {
      l.dc = *dc;
      l.offerToOpenMs =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      return "";
    }
  }
  return "no data channel";
}

// Takes its own copy because nth_element reorders it. An even count gives the upper middle value:
// {4, 1, 3, 2} gives index 2, so 3. No samples give 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// The yardstick: the same two measurements between two Chromium pages, in this run.
struct Yardstick {
  double offerToOpenMs = 0;
  double rttMedianMs = 0;
};
std::optional<Yardstick> chromiumPair(int iterations) {
  testing::NodePeer pair(nlohmann::json{{"iterations", iterations}, {"size", 1024}},
                         testing::SourceDir() + "/tools/webrtc/chromium_pair.mjs");
  auto result = pair.Next("result", 60s);
  if (!result) return std::nullopt;
  return Yardstick{(*result)["offerToOpenMs"].get<double>(),
                   median((*result)["rttMs"].get<std::vector<double>>())};
}

void BM_RoundTrip1KB(benchmark::State& state, const std::string& script) {
  Link l;
  if (std::string err = connect(l, script); !err.empty()) {
    bench::Fail(state, err);
    return;
  }
  std::string msg(1024, '\x5a');
  std::vector<double> rttMs;
  // Reserving up front keeps vector reallocation out of the timed loop.
  rttMs.reserve(state.max_iterations);
  for (auto _ : state) {
    auto sent = std::chrono::steady_clock::now();
    if (!l.dc->Send(msg, true)) {
      state.SkipWithError("send");
      break;
    }
    // One message is in flight at a time, so the next one received is taken as the echo. Its
    // length is checked, not its content.
    auto back = l.messages.RecvFor(5s);
    if (!back || back->size() != msg.size()) {
      state.SkipWithError("no echo");
      break;
    }
    rttMs.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
  }
  // After Close returns no callback starts, so nothing writes into l while the yardstick runs or
  // when l is destroyed.
  l.pc->Close();
  state.counters["offer_to_open_ms"] = l.offerToOpenMs;
  const double rttMedianMs = median(std::move(rttMs));
  state.counters["rtt_median_ms"] = rttMedianMs;
  // The page pair gets the same iteration count, so both medians rest on equally many round trips.
  auto pair = chromiumPair(static_cast<int>(state.max_iterations));
  if (!pair) {
    state.SkipWithError("the two-page yardstick gave no result");
    return;
  }
  state.counters["chromium_pair_offer_to_open_ms"] = pair->offerToOpenMs;
  state.counters["chromium_pair_rtt_median_ms"] = pair->rttMedianMs;
  // Above 1: faster than between two browsers.
  state.counters["offer_to_open_x_ref"] = pair->offerToOpenMs / l.offerToOpenMs;
  // The reference is the numerator: 0.3 ms between the pages against 0.2 ms here gives 1.5.
  state.counters["rtt_x_ref"] = pair->rttMedianMs / rttMedianMs;
}

// Real time is needed because the thread mostly blocks waiting for the echo, which CPU time would
// miss. The fixed iteration count spares calibration runs, each of which would repeat the whole
// connection set-up and yardstick.
BENCHMARK_CAPTURE(BM_RoundTrip1KB, chromium, std::string("chromium_offerer.mjs"))
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(2000);
// Only the offering script and the count change here; the yardstick is still two Chromium pages.
BENCHMARK_CAPTURE(BM_RoundTrip1KB, werift, std::string("offerer.mjs"))
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(500);

}  // namespace
}  // namespace vesk::webRTC
