#pragma once
// The answers of the local API: a status, a content type and a body, built by the handlers and
// written by the web server. The JSON bodies are compact with no trailing newline; a text answer
// is its message and a newline.
// Thread-safe: plain values and pure functions.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/format.hpp"
#include "common/json/json.hpp"
#include "kindrel/internal/client/cloud/commands/commands.hpp"
#include "kindrel/logs/logger.hpp"

namespace kindrel::service::response {

// The codes of the Error body.
inline constexpr std::string_view kDeviceBlocked = "DEVICE_BLOCKED";
inline constexpr std::string_view kNotFound = "NOT_FOUND";
inline constexpr std::string_view kBadRequest = "BAD_REQUEST";
inline constexpr std::string_view kUpdatesDisabled = "UPDATES_DISABLED";
inline constexpr std::string_view kUpdateInProgress = "UPDATE_IN_PROGRESS";
inline constexpr std::string_view kNoUpdate = "NO_UPDATE";
inline constexpr std::string_view kManualInstall = "MANUAL_INSTALL";
inline constexpr std::string_view kDevicesBusy = "DEVICES_BUSY";
inline constexpr std::string_view kCheckFailed = "CHECK_FAILED";
// A request from a foreign site or through a foreign host name.
inline constexpr std::string_view kForbidden = "FORBIDDEN";

inline constexpr std::string_view kJsonType = "application/json";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";

// The Error body {status, code, message}, shared with the cloud messages.
using client::cloud::commands::Error;
using client::cloud::commands::NewError;

// A body as the pieces it is written from, one after another. A piece may be a part of a text
// that many answers share (a long list encoded once per change), so an answer that waits for a
// slow reader holds no copy of its own.
// Thread-safe: a value; the texts it shares are never changed.
class Body {
 public:
  Body() = default;
  // One text of its own, as most bodies are (implicit: a handler answers a plain text).
  Body(std::string text);

  void Append(std::string text);
  // part lies in *shared, which the body keeps alive.
  void Append(std::shared_ptr<const std::string> shared, std::string_view part);
  void Append(const Body& more);

  size_t Size() const;
  std::string Text() const;
  const std::vector<std::string_view>& Pieces() const { return pieces_; }

  friend bool operator==(const Body& a, const Body& b) { return a.Text() == b.Text(); }

 private:
  std::vector<std::shared_ptr<const std::string>> held_;
  std::vector<std::string_view> pieces_;
};

struct Response {
  int status = 200;
  std::string contentType;  // empty: no Content-Type header
  Body body;

  friend bool operator==(const Response&, const Response&) = default;
};

// A status with no body.
Response Empty(int status);
// The message and a newline, as plain text.
Response Text(int status, std::string_view message);
Response ErrorBody(int status, std::string_view code, std::string_view message);

// A JSON body; one that could not be written logs "Error marshalling response: %v" and answers
// 500 with no body.
Response JSONBody(int status, common::Result<Body> body);

// The value as JSON, as JSONBody answers it.
template <typename T>
Response JSONStatus(int status, const T& value) {
  auto text = common::json::Encode(value);
  if (!text) return JSONBody(status, common::Fail(text.error()));
  return JSONBody(status, Body(std::move(*text)));
}

template <typename T>
Response JSON(const T& value) {
  return JSONStatus(200, value);
}

}  // namespace kindrel::service::response
