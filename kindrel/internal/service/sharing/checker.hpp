#pragma once
// The check of a shared start: one HTTPS GET to the host of the start's connection URL,
// /device-share/access/<token>, whose answer must say "ACTIVE_SESSION". The token is a secret
// of the sharing user: no error text or log line shows it, nor the user information, query or
// fragment of the connection URL. Nothing is retried.
// Thread-safe: Check may run from several tasks at once.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json/json.hpp"
#include "kindrel/internal/httpclient/client.hpp"
#include "kindrel/internal/models/lockable_device.hpp"

namespace kindrel::service::sharing {

inline constexpr std::string_view kActiveSession = "ACTIVE_SESSION";
inline constexpr std::string_view kAccessPath = "/device-share/access/";
inline const common::Error ErrEmptyInput{"sharing token or connection url is empty"};

// Times are RFC 3339 texts, checked when the answer is decoded.
struct SharingSession {
  std::string Id;
  std::string Token;
  std::string Status;
  std::string StartAt;
  std::string EndAt;
  std::optional<std::string> RevokedAt;
  std::optional<std::string> RevokedBy;
  std::optional<std::string> Description;
  std::string UserId;
  models::LockableDevice Device;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(
        Field("id", &SharingSession::Id), Field("token", &SharingSession::Token),
        Field("status", &SharingSession::Status), Field("startAt", &SharingSession::StartAt),
        Field("endAt", &SharingSession::EndAt), Field("revokedAt", &SharingSession::RevokedAt),
        Field("revokedBy", &SharingSession::RevokedBy),
        Field("description", &SharingSession::Description),
        Field("userId", &SharingSession::UserId), Field("device", &SharingSession::Device));
  }
};

struct SharingResponse {
  std::string State;
  bool IsAccessible = false;
  SharingSession Session;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("state", &SharingResponse::State),
                      Field("isAccessible", &SharingResponse::IsAccessible),
                      Field("session", &SharingResponse::Session));
  }
};

// The answer's JSON, with every time of it an RFC 3339 text (a missing one is left empty).
common::Result<SharingResponse> DecodeSharingResponse(std::string_view text);

class SharingChecker {
 public:
  virtual ~SharingChecker() = default;
  // Success: the shared start may go on.
  virtual common::Status Check(const common::Context& ctx, std::string_view token,
                               std::string_view connectionUrl) const = 0;
};

class Checker final : public SharingChecker {
 public:
  // client: with the 3 s overall time-out of the service.
  explicit Checker(std::shared_ptr<httpclient::Doer> client) : client_(std::move(client)) {}

  common::Status Check(const common::Context& ctx, std::string_view token,
                       std::string_view connectionUrl) const override;

 private:
  std::shared_ptr<httpclient::Doer> client_;
};

}  // namespace kindrel::service::sharing
