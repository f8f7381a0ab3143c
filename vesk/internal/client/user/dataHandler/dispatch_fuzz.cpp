// One user message through the whole dispatch: the envelope, the routing (command or transmit
// audio), the registry entry's decoding and address check and the handler, against recording
// doubles over the real stream storage. Nothing may crash; replies must be whole JSON texts.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/fuzz/entry.hpp"
#include "common/json/json.hpp"
#include "vesk/internal/client/user/dataHandler/data_handler.hpp"
#include "vesk/internal/client/user/dataHandler/test_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace vesk::client::user::dataHandler;
  // Built once: the real receivers are costly to make. Never destroyed, so that stream tasks a
  // start command left running end with the process.
  static auto* f = [] {
    auto* fixture = new vesk::client::user::dataHandler::testing::Fixture(2);
    fixture->rotator.connected = true;
    fixture->tuner.info = R"({"id":1,"version":3})";
    return fixture;
  }();
  TaskQueue cmds(vesk::cloudCommands::kTaskQueueSize);
  DataHandler handler(f->deps, cmds);
  handler.Dispatch(std::string(reinterpret_cast<const char*>(bytes), size));
  while (auto t = cmds.TryRecv()) (void)(*t)->Run(common::Context());
  for (auto& w : f->conn.Writes()) {
    if (w.kind == vesk::client::MessageType::Text && !common::json::Valid(w.data)) std::abort();
  }
  f->conn.Clear();
  f->rec.Clear();
  while (f->tx->Input().Queue().TryRecv()) {
  }
  return 0;
}
