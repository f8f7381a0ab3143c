/*
 * Answers the local API's requests for devices, state, version, location and updates, and feeds
 * the event stream. A handler that reads a body checks it first, then calls the interface it was
 * handed and turns the result or error into a status and a body. Both device answers pass through
 * deviceList, which joins freshly encoded devices to the banned devices' text kept in BannedJson,
 * the one piece of state held here between calls. ServeEvents works differently: it subscribes,
 * then loops over events and keep-alives until something ends the stream.
 */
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

// The listing as the JSON list the codec would write of it whole, in pieces: the devices' own
// text, then the banned devices' shared one.
common::Result<response::Body> deviceList(const models::DeviceListing& listing,
                                          BannedJson& bannedJson) {
  auto own = common::json::Encode(listing.devices);
  if (!own) return common::Fail(own.error());
  auto banned = bannedJson.Of(listing.banned);
  if (!banned) return common::Fail(banned.error());
  // Reopens the list so the banned part can follow: [a,b] becomes [a,b and the bracket returns at
  // the end. The comma goes in only when both parts have elements; with both empty the pieces make
  // [].
  own->pop_back();  // "]"
  if (!listing.devices.empty() && !(*banned)->empty()) *own += ',';
  response::Body body(std::move(*own));
  body.Append(*banned, **banned);
  body.Append("]");
  return body;
}

}  // namespace

common::Result<std::shared_ptr<const std::string>> BannedJson::Of(
    const models::DeviceList& banned) {
  std::lock_guard lock(mu_);
  // Two pointers share an owner when neither orders before the other, so this compares the lists'
  // identity and not their contents. A null text_ covers the first call.
  if (!text_ || list_.owner_before(banned) || banned.owner_before(list_)) {
    auto text = common::json::Encode(*banned);
    if (!text) return common::Fail(text.error());
    text->pop_back();
    text->erase(0, 1);
    // Text and list change together, and only once the encoding has succeeded: after a failure the
    // old pair stays, and the next call with the new list encodes again.
    text_ = std::make_shared<const std::string>(std::move(*text));
    list_ = banned;
  }
  return text_;
}

std::string stateToString(kindrel::State state) {
  std::string_view word = kindrel::StateWord(state);
  if (word.empty()) logs::Errorf("unknown state %v", static_cast<int32_t>(state));
  return std::string(word);
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  return utils::FormatRFC3339Nano(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
}

std::string MediaType(std::string_view contentType) {
  // Without a semicolon find gives npos and substr keeps the whole header. "Application/JSON ;
  // charset=utf-8" gives "application/json", the one spelling PostUpdate compares with.
  return common::AsciiLower(common::Trim(contentType.substr(0, contentType.find(';'))));
}

Response GetDevices(AllDevices& devices, BannedJson& banned) {
  return response::JSONBody(200, deviceList(devices.Listing(), banned));
}

Response PostDevices(Blocker& blocker, const Request& req) {
  if (req.body.size() > kBodyLimit) return response::Text(400, "Failed to read request body");
  if (req.body.empty()) return response::Text(400, "Request body is empty");
  auto block = common::json::Decode<requests::Block>(req.body);
  if (!block) return response::Empty(400);
  // The ban is checked before the lock is touched, so a request for a banned device gets 403
  // whether it asks to block or to unblock.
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

Response GetStatus(AllDevices& devices, BannedJson& banned, UpdateReporter& updater,
                   kindrel::StateReporter& reporter, const BuildInfo& build,
                   const StatusInfo& info) {
  models::DeviceListing listing = devices.Listing();
  UpdateStatus u = updater.Status();
  kindrel::State state = reporter.GetState();
  // The document with no devices, and the list put in place of its empty one: the key with its
  // comma is found nowhere else, since the writer escapes every quote inside a string.
  auto text = common::json::Encode(StatusBody{
      build.version,
      build.build,
      build.pid,
      FormatTime(info.StartedAt),
      info.Port,
      stateToString(state),
      {},
      StatusUpdate{u.enabled, u.autoUpdate, u.available, u.mandatory, u.latest, u.state, u.error},
      devices.SettingsProblem()});
  if (!text) return response::JSONBody(200, common::Fail(text.error()));
  auto list = deviceList(listing, banned);
  if (!list) return response::JSONBody(200, common::Fail(list.error()));
  // The leading comma is there because other fields come before devices in StatusBody, and the
  // empty list is written because devices has no OmitEmpty. Changing either in JsonFields breaks
  // this search.
  constexpr std::string_view kEmptyDevices = R"(,"devices":[])";
  const size_t at = text->find(kEmptyDevices);
  // The key is 13 characters with its empty list and 11 without: the first piece ends after the
  // colon, deviceList brings its own brackets, and the last piece resumes at the comma before
  // update.
  const size_t key = kEmptyDevices.size() - 2;  // up to the list
  response::Body body(text->substr(0, at + key));
  body.Append(*list);
  body.Append(text->substr(at + kEmptyDevices.size()));
  return response::JSONBody(200, std::move(body));
}

Response GetVersion(const BuildInfo& build) {
  return response::JSON(
      VersionBody{common::Sprintf("Current version: %v Build:%v", build.version, build.build)});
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
  // A lookup can succeed and still give a location that is not valid; that one must not reach the
  // saver.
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
  // Is looks through wrapping, so an error with added context still finds its row, and the
  // answer's message keeps that context. An error that matches no row gets 502.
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
  // Tests that the setting was sent, not its value, so a false still switches it off. When an
  // action is sent too, the action decides and the setting is left alone.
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
    // Waits only for what is left until the tick: with 30 s ticks, an event at 12 s is followed by
    // a wait of 18 s. As a child of ctx, the wait also ends with the request.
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
    // No event can mean a closed queue, an ended request or a tick that has come due; only the
    // tick goes on to the keep-alive.
    if (queue->Closed() || ctx.Done()) return;
    nextTick += keepAlive;
    if (!out.Write(": keep-alive\n\n")) return;
  }
}

}  // namespace kindrel::service::handlers
