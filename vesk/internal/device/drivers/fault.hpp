#pragma once
// The end of a run that a driver cannot go on with: a fatal device error (a register write
// that failed mid-sequence, a calibration that cannot be read, a rate the device does not
// have). The driver reports it here instead of stopping the process; the first error is kept
// and Done ends, which the server core watches to end the run with that error. Later reports
// are only logged, so the user sees one cause.
// Thread-safety: all operations.

#include <mutex>
#include <optional>

#include "common/context.hpp"
#include "common/error.hpp"

namespace vesk::device::drivers {

class DeviceFault {
 public:
  DeviceFault();

  // Keeps err when it is the first and ends Done; logs every report at ERROR.
  void Report(const common::Error& err);
  // Ends with the first report.
  const common::Context& Done() const { return done_; }
  // The first error reported, none before.
  std::optional<common::Error> Err() const;

 private:
  common::Context done_;
  common::CancelFunc end_;
  // guards: first_; every task that can find the device dead (the session sender's, the command
  // runner, the preamp steps) and the core that asks for the error meet here
  mutable std::mutex mu_;
  std::optional<common::Error> first_;
};

}  // namespace vesk::device::drivers
