/*
 * Keeps at most one run per serial in running_ and leads each run from its arguments to its
 * clean-up. Launch reserves the serial, then start encodes and seals the arguments, writes them to
 * a file and hands its path to proc_. The end returns through the events given to proc_: the mark
 * and the file go first, then the reservation, then done ends and the caller's callback runs.
 * Stop, StopAll and the destructor cancel a run and wait on its done context. They must not hold
 * mu_ while waiting, because the clean-up takes it.
 */
#include "kindrel/internal/kindrel/vesk/runner.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "common/defer.hpp"
#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/format.hpp"
#include "common/join.hpp"
#include "common/json/json.hpp"
#include "kindrel/logs/logger.hpp"

namespace kindrel::kindrel::vesk {
namespace {

std::string tempDir() {
  std::error_code ec;
  return std::filesystem::temp_directory_path(ec).string();
}

}  // namespace

void RemoveStaleStartFiles(const std::string& dir) {
  std::error_code ec;
  // With the error code, a directory that cannot be opened gives an end iterator, so the loop runs
  // zero times instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kStartFilePrefix) || !name.ends_with(".qkf")) continue;
    const char* digits = name.c_str() + kStartFilePrefix.size();
    char* end = nullptr;
    // "kindrel-4711-Ab3dE6.qkf" gives pid 4711 with end on the '-'. "kindrel-x-1.qkf" has no digit
    // to read, so end stays at digits and the file is skipped.
    const long pid = std::strtol(digits, &end, 10);
    if (end == digits || *end != '-' || pid <= 0) continue;
    // Signal 0 sends nothing and only asks whether the pid exists. Only ESRCH means gone: EPERM
    // comes from a live process of another user, whose file must stay.
    const bool gone =
        pid == ::getpid() || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
    if (gone) ::unlink(entry.path().c_str());
  }
}

Runner::Runner(std::shared_ptr<models::AvailableDevices> scan, std::shared_ptr<ProcessKindrel> proc,
               common::Result<std::vector<uint8_t>> key, common::Duration stopTimeout,
               common::Clock& clock)
    : scan_(std::move(scan)),
      proc_(std::move(proc)),
      encryptKey_(std::move(key)),
      stopTimeout_(stopTimeout),
      clock_(clock) {
  // A refused key does not stop construction; it is kept, and start returns it for each run.
  if (!encryptKey_) logs::Errorf("Runner: start-file key: %v", encryptKey_.error());
  RemoveStaleStartFiles(tempDir());
}

common::Status VeskRunner::Run(const common::Context& ctx, const StartArgs& args) {
  std::promise<common::Status> end;
  auto ended = end.get_future();
  // Capturing end by reference works because Run does not return before ended is called, or
  // returns at once when Launch fails and the callback is never used.
  auto launched = Launch(ctx, args, [&end](common::Status st) { end.set_value(std::move(st)); });
  if (!launched) return launched;
  return ended.get();
}

Runner::~Runner() {
  std::vector<std::shared_ptr<runningVesk>> runs;
  {
    std::lock_guard lock(mu_);
    // The entries are copied so that the waits below run without mu_, which each run's release
    // needs before it can end done.
    for (const auto& [serial, entry] : running_) runs.push_back(entry);
  }
  for (const auto& entry : runs) {
    entry->stop();
    entry->done.Wait();
  }
}

common::Status Runner::Launch(const common::Context& ctx, const StartArgs& args, EndFunc ended) {
  const std::string& serial = args.DeviceInfo.Serial;
  if (serial.empty()) {
    return common::Fail(common::Errorf("could not find a device with serial number(%v)", serial));
  }
  auto [child, cancel] = common::WithCancel(ctx);
  // done hangs off Background, not ctx: canceling the caller's context only asks the run to stop,
  // while done ends when release says so.
  auto [done, closeDone] = common::WithCancel(common::Context::Background());
  auto entry = std::make_shared<runningVesk>(runningVesk{cancel, done});
  {
    std::lock_guard lock(mu_);
    // Check and reservation are one step under the lock; try_emplace leaves the entry of the
    // running vesk untouched when the serial is taken.
    if (!running_.try_emplace(serial, entry).second) {
      return common::Fail(
          common::Errorf("attempted to start the device that was started(%v)", serial));
    }
  }
  // The reservation goes once the run has ended, or at once when it never began.
  auto release = [this, serial, entry, closeDone = closeDone, cancel = cancel] {
    {
      std::lock_guard lock(mu_);
      auto it = running_.find(serial);
      if (it != running_.end() && it->second == entry) running_.erase(it);
    }
    // After the erase, so whoever wakes on done no longer finds the entry. It is also the last
    // step before the destructor may go on, so nothing after it may use this.
    closeDone();
    cancel();
  };
  // Releasing first means that the caller's ended already finds the serial free for a new Launch.
  auto st = start(child, args, [release, ended = std::move(ended)](common::Status end) {
    release();
    ended(std::move(end));
  });
  if (!st) release();
  return st;
}

common::Status Runner::start(const common::Context& ctx, const StartArgs& args, EndFunc ended) {
  // A copy, since the callbacks below outlive args.
  const std::string serial = args.DeviceInfo.Serial;
  auto text = common::json::Encode(args);
  if (!text) return common::Fail(common::Errorf("marshal json: %w", text.error()));
  if (!encryptKey_) return common::Fail(common::Errorf("encrypt json: %w", encryptKey_.error()));
  auto sealed = EncryptAES(*text, *encryptKey_);
  if (!sealed) return common::Fail(common::Errorf("encrypt json: %w", sealed.error()));

  // mkstemps replaces exactly six X, the last six before the suffix.
  std::string path =
      (std::filesystem::path(tempDir()) /
       common::Sprintf("%s%d-XXXXXX.qkf", kStartFilePrefix, static_cast<int>(::getpid())))
          .string();
  // The 4 is the length of ".qkf". The call writes the chosen name into path, so removeFile may
  // copy path only after it.
  common::Fd fd(::mkstemps(path.data(), 4));  // new, 0600
  if (!fd.Valid()) {
    return common::Fail(
        common::Errorf("create temp file: %w", common::SystemError("mkstemps", errno)));
  }
  auto removeFile = [path] {
    if (::unlink(path.c_str()) != 0) {
      logs::Errorf("Runner: could not remove temp file(%v)", common::SystemError(path, errno));
    }
  };
  bool launched = false;  // then the run's end removes it
  common::Defer removeUnlessLaunched([&] {
    if (!launched) removeFile();
  });
  if (auto st = common::WriteAll(fd.Get(), *sealed); !st) {
    return common::Fail(common::Errorf("write temp file: %w", common::Wrap("write", st.error())));
  }
  // Closed before the start, so that a late write error is still reported and vesk finds the
  // complete file.
  if (auto st = fd.Close(); !st) {
    return common::Fail(common::Errorf("close temp file: %w", common::Wrap("close", st.error())));
  }

  // A run whose context already ended starts nothing.
  if (auto st = ctx.Err(); !st) return common::Fail(common::Errorf("start vesk: %w", st.error()));
  ProcessEvents events;
  events.started = [this, serial] { scan_->SetStarted(serial, true); };
  events.ended = [this, serial, ctx, removeFile, ended = std::move(ended)](common::Status end) {
    // A failed end counts as an error only while the context is live: exit code 1 then gives
    // "waiting device(S1) end: exit status 1". After a cancel the same end, or "signal: killed",
    // is the expected result of stopping and becomes success.
    if (end) {
      logs::Debugf("Runner: vesk closed(%v)", serial);
    } else if (!ctx.Done()) {
      end = common::Fail(common::Errorf("waiting device(%v) end: %w", serial, end.error()));
    } else {
      logs::Infof("Runner: vesk(%v) stopped(%v)", serial, end.error());
      end = common::Ok();
    }
    // Mark and file go before ended, so when done ends or Run returns, both are already cleared.
    scan_->SetStarted(serial, false);
    removeFile();
    ended(std::move(end));
  };
  // The waiter itself is dropped; the end of the process arrives through events.
  auto waiter = proc_->Start(ctx, path, std::move(events));
  if (!waiter) return common::Fail(common::Errorf("start vesk: %w", waiter.error()));
  launched = true;
  return common::Ok();
}

common::Status Runner::Stop(const std::string& serial) {
  std::shared_ptr<runningVesk> entry;
  {
    std::lock_guard lock(mu_);
    if (auto it = running_.find(serial); it != running_.end()) entry = it->second;
  }
  if (!entry) {
    logs::Debugf("Runner: no running vesk for device(%v)", serial);
    return common::Ok();
  }
  logs::Infof("Runner: stopping vesk for device(%v)", serial);
  entry->stop();
  // Ends with the run's clean-up or at the time-out, whichever comes first.
  auto [limit, release] = common::WithTimeout(entry->done, stopTimeout_, clock_);
  limit.Wait();
  release();
  // Asks done and not limit, which ends in both cases. After a time-out the entry stays in
  // running_, and the serial stays refused, until the process really ends.
  if (!entry->done.Done()) {
    return common::Fail(
        common::Errorf("vesk for device(%v) did not stop in %v", serial, stopTimeout_));
  }
  logs::Infof("Runner: vesk for device(%v) stopped", serial);
  return common::Ok();
}

// Counts reservations, so a run still writing its start file is included.
int Runner::Running() {
  std::lock_guard lock(mu_);
  return static_cast<int>(running_.size());
}

common::Status Runner::StopAll() {
  std::vector<std::string> serials;
  {
    std::lock_guard lock(mu_);
    // Copied because Stop locks mu_ itself. A run launched after this copy is not stopped.
    for (const auto& [serial, entry] : running_) serials.push_back(serial);
  }
  std::vector<common::Error> failures;
  for (const auto& serial : serials) {
    // A failure does not end the loop. The waits add up: three vesk that do not end take three
    // times stopTimeout_.
    if (auto st = Stop(serial); !st) failures.push_back(st.error());
  }
  if (failures.empty()) return common::Ok();
  return common::Fail(common::Join(std::move(failures)));
}

}  // namespace kindrel::kindrel::vesk
