#include "kindrel/internal/service/handlers/handlers.hpp"

#include <algorithm>

#include "common/defer.hpp"
#include "common/format.hpp"
#include "common/text.hpp"
#include "kindrel/internal/service/requests/requests.hpp"
#include "kindrel/internal/utils/rfc3339.hpp"
#include "kindrel/logs/logger.hpp"

namespace kindrel::service::handlers {
namespace {

namespace codes = response;

LocationBody locationBody(const models::Location& l) {
  return LocationBody{l.CountryCode, l.City, l.Latitude, l.Longitude, l.Valid()};
}

}  // namespace

std::string stateToString(kindrel::State state) {
  std::string_view word = kindrel::StateWord(state);
  if (word.empty()) logs::Errorf("unknown state %v", static_cast<int32_t>(state));
  return std::string(word);
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  return utils::FormatRFC3339Nano(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
}

std::string MediaType(std::string_view contentType) {
  return common::AsciiLower(common::Trim(contentType.substr(0, contentType.find(';'))));
}

Response GetDevices(AllDevices& devices) { return response::JSON(devices.All()); }

Response PostDevices(Blocker& blocker, const Request& req) {
  if (req.body.size() > kBodyLimit) return response::Text(400, "Failed to read request body");
  if (req.body.empty()) return response::Text(400, "Request body is empty");
  auto block = common::json::Decode<requests::Block>(req.body);
  if (!block) return response::Empty(400);
  if (blocker.IsBanned(block->serial)) {
    logs::Warnf("Devices: attempt to change block state of banned device(%v)", block->serial);
    return response::ErrorBody(403, codes::kDeviceBlocked, "Device is banned by remote server.");
  }
  common::Status st = block->block ? blocker.Block(block->serial) : blocker.Unblock(block->serial);
  if (!st) return response::Text(400, st.error().Message());
  return response::Empty(200);
}

Response GetKindrel(kindrel::StateReporter& reporter) {
  return response::JSON(StateBody{stateToString(reporter.GetState())});
}

Response GetStatus(AllDevices& devices, UpdateReporter& updater, kindrel::StateReporter& reporter,
                   const BuildInfo& build, const StatusInfo& info) {
  std::vector<models::LockableDevice> all = devices.All();
  UpdateStatus u = updater.Status();
  kindrel::State state = reporter.GetState();
  return response::JSON(StatusBody{
      build.version, build.build, build.pid, FormatTime(info.StartedAt), info.Port,
      stateToString(state), std::move(all),
      StatusUpdate{u.enabled, u.autoUpdate, u.available, u.mandatory, u.latest, u.state, u.error},
      devices.SettingsProblem()});
}

Response GetVersion(const BuildInfo& build) {
  return response::JSON(VersionBody{
      common::Sprintf("Current version: %v Build:%v", build.version, build.build.substr(0, 8))});
}

Response GetLocation(LocationGetter& location, const Request& req) {
  return response::JSON(locationBody(location.GetLocation(req.ctx)));
}

Response PostLocation(LocationUpdater& updater, LocationSaver& saver, const Request& req) {
  if (req.body.size() > kBodyLimit) return response::Empty(400);
  auto update = common::json::Decode<requests::UpdateLocation>(req.body);
  if (!update || update->event != "update") return response::Empty(400);
  auto found = updater.UpdateLocation(req.ctx);
  if (!found) {
    // Only the spacing of refreshes is a rate limit; a lookup that failed is the providers'.
    int status = common::Is(found.error(), models::ErrRefreshTooSoon) ? 429 : 502;
    return response::Text(status, found.error().Message());
  }
  if (!found->Valid()) return response::Empty(500);
  saver.SaveLocation(*found);
  return response::JSON(locationBody(*found));
}

Response GetUpdate(UpdateReporter& updater) { return response::JSON(updater.Status()); }

Response UpdateError(const common::Error& err) {
  struct known {
    const common::Error& err;
    std::string_view code;
  };
  const known table[] = {{ErrUpdatesDisabled, codes::kUpdatesDisabled},
                         {ErrUpdateInProgress, codes::kUpdateInProgress},
                         {ErrNoUpdate, codes::kNoUpdate},
                         {ErrManualInstall, codes::kManualInstall},
                         {ErrDevicesBusy, codes::kDevicesBusy}};
  for (const known& k : table) {
    if (common::Is(err, k.err)) return response::ErrorBody(409, k.code, err.Message());
  }
  return response::ErrorBody(502, codes::kCheckFailed, err.Message());
}

Response PostUpdate(Updater& updater, const Request& req) {
  if (MediaType(req.contentType) != "application/json") {
    return response::ErrorBody(415, codes::kBadRequest, "Content-Type must be application/json");
  }
  auto body = req.body.size() > kBodyLimit
                  ? common::Result<requests::UpdateRequest>(common::Fail("body too large"))
                  : common::json::Decode<requests::UpdateRequest>(req.body);
  if (!body) return response::ErrorBody(400, codes::kBadRequest, "invalid JSON body");
  if (body->autoUpdate && body->action.empty()) {
    return response::JSON(updater.SetAutoUpdate(*body->autoUpdate));
  }
  if (body->action == "check") {
    auto status = updater.Check(req.ctx);
    if (!status) return UpdateError(status.error());
    return response::JSON(*status);
  }
  if (body->action == "install") {
    if (auto st = updater.Install(body->force); !st) return UpdateError(st.error());
    logs::Infof("Update: install requested from web interface (force: %v)", body->force);
    return response::JSONStatus(202, updater.Status());
  }
  return response::ErrorBody(400, codes::kBadRequest,
                             R"(expected {"action": "check"|"install"} or {"auto": bool})");
}

void ServeEvents(const common::Context& ctx, events::Broadcaster& broadcaster, StreamWriter& out,
                 common::Duration keepAlive, common::Clock& clock) {
  auto [queue, unsubscribe] = broadcaster.Subscribe();
  common::Defer release([&] { unsubscribe(); });
  // The ticks keep their own rhythm from the start, whatever events come between them.
  common::TimePoint nextTick = clock.Now() + keepAlive;
  while (!ctx.Done()) {
    auto [untilTick, cancel] = common::WithTimeout(ctx, nextTick - clock.Now(), clock);
    auto event = queue->Recv(untilTick);
    cancel();
    if (event) {
      auto text = common::json::Encode(*event);
      if (!text) {
        logs::Errorf("Events: marshal event(%v)", text.error());
        continue;
      }
      if (auto st = out.Write("data: " + *text + "\n\n"); !st) {
        logs::Debugf("Events: write event(%v)", st.error());
      }
      continue;
    }
    if (queue->Closed() || ctx.Done()) return;
    nextTick += keepAlive;
    if (!out.Write(": keep-alive\n\n")) return;
  }
}

}  // namespace kindrel::service::handlers
