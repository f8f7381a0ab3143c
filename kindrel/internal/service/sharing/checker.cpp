/*
 * Asks the host of a connection URL whether a shared start may go on. Check refuses empty input
 * first, then builds the request, sends it once and decodes the answer; only status 200 with an
 * active session passes. Each step puts its own prefix before the error, and %w keeps the cause,
 * so callers can still test for a time-out with common::Is.
 */
#include "kindrel/internal/service/sharing/checker.hpp"

#include "common/format.hpp"
#include "common/websocket/url.hpp"
#include "kindrel/internal/utils/rfc3339.hpp"
#include "kindrel/logs/logger.hpp"

namespace kindrel::service::sharing {
namespace {

common::Status checkTime(std::string_view field, const std::string& text) {
  if (text.empty()) return common::Ok();
  if (auto t = utils::ParseRFC3339(text); !t) {
    return common::Fail(common::Sprintf("field %s: %v", field, t.error()));
  }
  return common::Ok();
}

}  // namespace

common::Result<SharingResponse> DecodeSharingResponse(std::string_view text) {
  auto response = common::json::Decode<SharingResponse>(text);
  if (!response) return response;
  const SharingSession& s = response->Session;
  // An optional field that is absent or null becomes a null pointer and is skipped, while an empty
  // text passes in checkTime. The first bad text fails the whole answer.
  for (const auto& [field, value] :
       {std::pair<std::string_view, const std::string*>{"session.startAt", &s.StartAt},
        {"session.endAt", &s.EndAt},
        {"session.revokedAt", s.RevokedAt ? &*s.RevokedAt : nullptr},
        {"session.revokedBy", s.RevokedBy ? &*s.RevokedBy : nullptr}}) {
    if (value == nullptr) continue;
    if (auto st = checkTime(field, *value); !st) return common::Fail(st.error());
  }
  return response;
}

common::Status Checker::Check(const common::Context& ctx, std::string_view token,
                              std::string_view connectionUrl) const {
  if (token.empty() || connectionUrl.empty()) {
    logs::Errorf("Checker: %v", ErrEmptyInput);
    return common::Fail(ErrEmptyInput);
  }
  auto url = common::websocket::ParseUrl(connectionUrl);
  if (!url) return common::Fail(common::Errorf("parse conn url: %w", url.error()));
  if (url->host.empty()) {
    return common::Fail(
        common::Errorf("create request: %w", common::Error("the connection url has no host")));
  }
  httpclient::Request request;
  // Only the host and its port come from the connection URL. The token is escaped to stay one path
  // segment: "a b/c" ends the path as a%20b%2Fc.
  request.url = "https://" + url->host + std::string(kAccessPath) + httpclient::PathEscape(token);
  auto response = client_->Do(ctx, request);
  if (!response) {
    // An oversized body is told apart because the server did answer; other failures count as the
    // request's own.
    if (common::Is(response.error(), httpclient::ErrBodyTooLarge)) {
      return common::Fail(common::Errorf("read response body: %w", response.error()));
    }
    return common::Fail(common::Errorf("do request: %w", response.error()));
  }
  if (response->status != 200) {
    return common::Fail(common::Sprintf("unexpected status: %s", response->statusText));
  }
  auto answer = DecodeSharingResponse(response->body);
  if (!answer) return common::Fail(common::Errorf("unmarshal response: %w", answer.error()));
  logs::Debugf("Checker: sharing state(%s)", answer->State);
  if (answer->State != kActiveSession) {
    return common::Fail(common::Sprintf("sharing is not active: %s", answer->State));
  }
  return common::Ok();
}

}  // namespace kindrel::service::sharing
