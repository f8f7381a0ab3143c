// The client's handling of received text on arbitrary bytes, with logging on: nothing crashes,
// and at most the queue's capacity of records waits.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "common/fuzz/entry.hpp"
#include "kindrel/internal/client/cloud/client.hpp"
#include "kindrel/logs/logger.hpp"

namespace cloud = kindrel::client::cloud;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static common::DiscardWriter discard;
  static cloud::Client* client = [] {
    kindrel::logs::Std().SetWriter(&discard);
    kindrel::logs::SetLogsState(true);
    kindrel::logs::SetLevel("DEBUG");
    return new cloud::Client(
        std::make_unique<cloud::Websocket>(nullptr, "wss://localhost/", cloud::ClientInfo{},
                                           std::chrono::seconds(10), std::chrono::seconds(5)));
  }();
  client->Handle(std::string_view(reinterpret_cast<const char*>(data), size));
  if (client->Received().Len() > cloud::kReceivedQueueSize) std::abort();
  while (client->Received().TryRecv()) {
  }
  return 0;
}
