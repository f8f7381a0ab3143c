#pragma once
// Start-up of one vesk run: the log, the start arguments, the signal context, the relay
// client, the peer dialer and the engine, then the session core; and the unwinding of each on
// every way out. An App lives as long as the process logs, since the logger writes into its
// buffer. Owned and run by the program's entry on one task.

#include <memory>
#include <string>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/writer.hpp"
#include "vesk/internal/core/core.hpp"
#include "vesk/internal/core/logs.hpp"
#include "vesk/internal/webRTC/wait_dialer.hpp"
#include "vesk/pkg/bcClient/client_impl.hpp"
#include "vesk/pkg/logs/buffer.hpp"

namespace vesk::core {

struct AppOptions {
  // The driver selection and the user session; the session fails at "build device" without
  // the first.
  SessionBuilders builders;
  Timeouts timeouts;
  // The value of VESK_LOG_LEVEL; empty when unset.
  std::string logLevel;
  bcClient::Timings relayTimings;
  webRTC::WaitDialer::Config dialer;
  common::Clock* clock = &common::SystemClock();
};

// The settings start-up takes from the environment: VESK_LOG_LEVEL, and VESK_ICE_LOOPBACK=1,
// which lets the peer dialer gather loopback candidates. The service never sets the latter, so a
// session keeps to the real interfaces; tests that run inside a network of loopback alone do.
void ReadEnvironment(AppOptions& options);

class App {
 public:
  // errorOut is standard error; it must outlive the App.
  App(AppOptions options, common::Writer& errorOut);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the session until it ends. No error after a clean stop (the cloud's "vesk_down" or a
  // termination signal); ErrVersionRequested (wrapped) after -v.
  common::Status StartApp(const common::Context& parent);

 private:
  AppOptions options_;
  common::Writer& errorOut_;
  logs::Buffer buffer_;
  LogSetup logSetup_;
};

}  // namespace vesk::core
