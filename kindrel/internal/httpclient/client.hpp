#pragma once
// The service's HTTP client (the sharing check, and later the location lookup, the status
// client and the updater): one request at a time per call, the whole request (connect, TLS,
// sending, the answer and its body) within the time-out, canceled as soon as the context ends,
// through the environment's proxy (http_proxy, https_proxy, no_proxy) unless turned off, TLS
// checked against the system's CA store (or the one that SSL_CERT_FILE and SSL_CERT_DIR name, as
// for the program's other TLS clients) plus optional extra roots, redirects followed (http and
// https only, at most 10), and the body read up to a cap: a bigger body fails the request
// instead of filling memory.
// Error texts name the method and scheme://host:port only: paths may carry tokens, and the
// user information, query and fragment credentials.
// Thread-safe: Client is immutable; calls may run in parallel.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"

namespace kindrel::httpclient {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline const common::Error ErrTimeout{"request timed out"};
inline const common::Error ErrBodyTooLarge{"response body too large"};
// Returned by a body sink that has what it needs: the transfer ends and succeeds with the answer.
inline const common::Error ErrEndBody{"end of the wanted body"};

inline constexpr size_t kDefaultBodyLimit = 1 << 20;  // bytes

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
};

struct Response {
  int status = 0;
  std::string statusText;  // code and reason phrase: "404 Not Found"
  Headers headers;         // of the last answer when redirected
  std::string body;
};

struct Options {
  std::chrono::nanoseconds timeout{0};  // the whole request; 0: none beyond the context
  bool proxyFromEnvironment = true;
  std::string extraRootCertificates;  // PEM, trusted besides the system store
  size_t bodyLimit = kDefaultBodyLimit;
  // Refuses http, for the request and every redirect: for what must never travel in the clear.
  bool httpsOnly = false;
};

class Doer {
 public:
  virtual ~Doer() = default;
  virtual common::Result<Response> Do(const common::Context& ctx, const Request& request) = 0;
};

// Takes the body of a 2xx answer block by block, as it arrives. An error ends the transfer;
// ErrEndBody ends it as a success.
using BodySink = std::function<common::Status(std::string_view block)>;

class Client final : public Doer {
 public:
  explicit Client(Options options = {});

  // Any answer, whatever its status, is a Response. Failures: ErrTimeout, ErrBodyTooLarge,
  // the context's error, or the transfer's own, each as "GET https://host:port: <reason>".
  common::Result<Response> Do(const common::Context& ctx, const Request& request) override;
  // Do, with the body of a 2xx answer handed to sink instead of kept (no body cap applies); the
  // body of any other answer is kept as by Do. An error of sink fails the request as its cause.
  common::Result<Response> Stream(const common::Context& ctx, const Request& request,
                                  const BodySink& sink);

 private:
  Options options_;
};

// scheme://host[:port] of url, for error texts; "<invalid url>" when it does not parse.
std::string Origin(std::string_view url);

// text as one path segment: everything but letters, digits and -_.~$&+=:@ percent-escaped.
std::string PathEscape(std::string_view segment);
// text as a query key or value: everything but letters, digits and -_.~ percent-escaped, a space
// as '+'.
std::string QueryEscape(std::string_view text);

}  // namespace kindrel::httpclient
