/*
 * Wires one user session together and hides it behind the UserSession interface. The constructor
 * collects raw pointers to the device set, the link, the outbox and its own members in a
 * dependency struct, then builds the command handler from it. From then on Receive goes to that
 * handler, while DisconnectLogs goes directly to the log streamer.
 */
#include "vesk/internal/core/user_session.hpp"

#include "vesk/internal/client/user/dataHandler/data_handler.hpp"
#include "vesk/internal/client/user/dataHandler/log_streamer.hpp"
#include "vesk/internal/device/rotator/rotator.hpp"

namespace vesk::core {
namespace {

// The rotator client as the handlers reach it.
class rotatorBridge final : public client::user::dataHandler::Rotator {
 public:
  explicit rotatorBridge(device::outbox::Outbox& outbox) : client_(&outbox) {}
  common::Status Connect(const common::Context& ctx, std::string_view url) override {
    return client_.Connect(ctx, url);
  }
  common::Status Disconnect() override { return client_.Disconnect(); }
  common::Status WriteMessage(std::string_view bytes) override {
    return client_.WriteMessage(bytes);
  }

 private:
  device::rotator::Rotator client_;
};

class session final : public UserSession {
 public:
  session(const deviceSet& set, logs::Buffer& buffer, LogLevels& levels, client::Connection& conn,
          device::outbox::Outbox& outbox, ConnectionEngine& engine,
          const Restrictions& restrictions, TaskQueue& tasks)
      : source_(buffer), logs_(source_, levels, outbox), rotator_(outbox) {
    // Filled in full before NewDataHandler below takes it; bindDevice leaves the rotator, log
    // control, session and restrictions for the lines after it.
    client::user::dataHandler::Deps deps;
    bindDevice(deps, set, conn, outbox);
    // Points into this object, as logControl does, so the session must stay at one address;
    // newUserSession keeps it on the heap.
    deps.rotator = &rotator_;
    deps.logControl = &logs_;
    deps.session = &engine;
    deps.restrictions = restrictions;
    handler_ = client::user::dataHandler::NewDataHandler(deps, tasks);
  }

  // The handler holds the same streamer as its log control, so this call can meet a command
  // running on Receive's task.
  void DisconnectLogs() override { logs_.Disconnect(); }
  void Receive(const common::Context& ctx) override { handler_->Receive(ctx); }

 private:
  // Declared before logs_, whose constructor takes it.
  client::user::dataHandler::BufferSource source_;
  client::user::dataHandler::LogStreamer logs_;
  rotatorBridge rotator_;
  // Declared last so that it is destroyed first, while the streamer and rotator it was given still
  // exist.
  std::unique_ptr<client::user::dataHandler::DataHandler> handler_;
};

}  // namespace

void bindDevice(client::user::dataHandler::Deps& deps, const deviceSet& set,
                client::Connection& conn, device::outbox::Outbox& outbox) {
  // Ownership stays with the set; an empty slot becomes a null pointer here.
  deps.driver = set.driver.get();
  deps.tunerDriver = set.tunerDriver.get();
  deps.cw = set.cw.get();
  deps.thermostat = set.thermostat.get();
  deps.tuner = set.tuner.get();
  deps.streams = set.streams.get();
  deps.conn = &conn;
  deps.out = &outbox;
}

std::unique_ptr<UserSession> newUserSession(const deviceSet& set, logs::Buffer& buffer,
                                            LogLevels& levels, client::Connection& conn,
                                            device::outbox::Outbox& outbox,
                                            ConnectionEngine& engine,
                                            const Restrictions& restrictions, TaskQueue& tasks) {
  return std::make_unique<session>(set, buffer, levels, conn, outbox, engine, restrictions, tasks);
}

}  // namespace vesk::core
