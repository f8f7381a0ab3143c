#pragma once
// The end of a run that a driver cannot go on with: a fatal device error (a register write
// that failed mid-sequence, a calibration that cannot be read, a rate the device does not
// have). The driver reports it here instead of stopping the process; the first error is kept
// and Done ends, which the server core watches to end the run with that error. Later reports
// are only logged, so the user sees one cause.
// Thread-safety: Report from one task at a time: the driver that owns the fault serialises its
// reports (PirelZimi reports under its lock, a session driver once, when its link is lost). The
// first error is written before Done ends and read only once it has, so Err and Done may come
// from any task and need no lock.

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
  // The first error reported, none before Done ended.
  std::optional<common::Error> Err() const;

 private:
  common::Context done_;
  common::CancelFunc end_;
  std::optional<common::Error> first_;  // the reporters', published by done_
};

}  // namespace vesk::device::drivers
