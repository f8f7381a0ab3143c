#pragma once
// The user session of one run, as start-up builds it over the chosen device: the log streamer
// over the run's log ring and level control, the antenna-rotator client, both writing through
// the session's outbox, the handlers' dependencies (the engine as the session meter) and the
// command receiver that reads the user connection and fills the session runner's queue.
// Threads: built and destroyed on start-up's task; Receive runs on a task of its own and
// DisconnectLogs on the watchdog's.

#include <memory>

#include "vesk/internal/client/user/dataHandler/deps.hpp"
#include "vesk/internal/core/core.hpp"
#include "vesk/internal/core/session.hpp"

namespace vesk::core {

// Points the handlers' device dependencies at the set, the user connection and the outbox.
void bindDevice(client::user::dataHandler::Deps& deps, const deviceSet& set,
                client::Connection& conn, device::outbox::Outbox& outbox);

// Everything passed in must outlive the session.
std::unique_ptr<UserSession> newUserSession(const deviceSet& set, logs::Buffer& buffer,
                                            LogLevels& levels, client::Connection& conn,
                                            device::outbox::Outbox& outbox,
                                            ConnectionEngine& engine,
                                            const Restrictions& restrictions, TaskQueue& tasks);

}  // namespace vesk::core
