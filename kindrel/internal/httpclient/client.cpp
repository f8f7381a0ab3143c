/*
 * Runs one HTTP request per call on libcurl. Do is Stream without a sink; Stream sets up an easy
 * handle, drives it through a multi handle of its own and turns the outcome into a Response or an
 * error. The callbacks share one transfer record on Stream's stack: onHeader sets the status that
 * onBody needs to choose between sink and kept body, and onBody leaves there its reason for
 * stopping. Stream reads those reasons before curl's own result, because a stopped transfer also
 * looks like a plain write error to curl.
 */
#include "kindrel/internal/httpclient/client.hpp"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <mutex>
#include <optional>

#include "common/format.hpp"
#include "common/text.hpp"
#include "common/websocket/url.hpp"

namespace kindrel::httpclient {
namespace {

// curl wants its global set-up done once, before other use; the flag keeps that true when several
// clients are built, even in parallel.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct transfer {
  size_t bodyLimit;
  const BodySink* sink = nullptr;
  // This flag and sinkError tell Stream why onBody returned 0, which curl itself reports only as a
  // failed write.
  bool tooLarge = false;
  std::optional<common::Error> sinkError;
  Response response;
};

// Returning anything but the block's size makes curl end the transfer.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<transfer*>(user);
  size_t n = size * count;
  // The status comes from onHeader, which curl calls first. 204 / 100 is 2 and goes to the sink;
  // 404 / 100 is 4, so an error answer's body is kept under the cap.
  if (t->sink != nullptr && t->response.status / 100 == 2) {
    if (auto st = (*t->sink)(std::string_view(data, n)); !st) {
      t->sinkError = st.error();
      return 0;  // aborts the transfer
    }
    return n;
  }
  // Checked before appending, so the kept body never exceeds the limit: with a limit of 4096 and
  // 4000 bytes held, a block of 96 is taken and one of 97 is refused.
  if (t->response.body.size() + n > t->bodyLimit) {
    t->tooLarge = true;
    return 0;  // aborts the transfer
  }
  t->response.body.append(data, n);
  return n;
}

// What curl leaves around a header's name and value: the spaces of the line and its end.
constexpr std::string_view kHeaderSpace = " \r\n";

// curl passes one complete header line per call, the status line and the closing blank line
// included; the blank one has no colon and is dropped.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or a 100 Continue): its status line replaces the last.
    t->response.headers.clear();
    size_t space = line.find(' ');
    // "HTTP/1.1 404 Not Found" leaves "404 Not Found", from which atoi reads 404 and stops at the
    // space. A line without a space gives an empty text and status 0.
    t->response.statusText = space == std::string_view::npos
                                 ? ""
                                 : std::string(common::Trim(line.substr(space + 1), kHeaderSpace));
    t->response.status = std::atoi(t->response.statusText.c_str());
    return size * count;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.emplace_back(common::Trim(line.substr(0, colon), kHeaderSpace),
                                     common::Trim(line.substr(colon + 1), kHeaderSpace));
  }
  return size * count;
}

// Adds the extra roots to the store curl has just filled from the system's CA bundle.
CURLcode onSslContext(CURL*, void* sslctx, void* user) {
  const auto* pem = static_cast<const std::string*>(user);
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  if (bio == nullptr) return CURLE_OUT_OF_MEMORY;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  int added = 0;
  // Reads certificates until no further PEM block is found. The store holds its own reference to
  // what it takes, so the one from the read is freed each time.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  // Text that yields no certificate fails the connection instead of going on with the system's
  // roots alone.
  return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

std::string escape(std::string_view text, std::string_view keep, bool spaceAsPlus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned so that those above 0x7F give a valid index into kHex: 0xC3
  // becomes "%C3".
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 keep.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else if (c == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

// '/' is not in the kept set, so it becomes "%2F" and the segment cannot split the path; a space
// becomes "%20".
std::string PathEscape(std::string_view segment) { return escape(segment, "-_.~$&+=:@", false); }

// '+' is escaped to "%2B" here, since a bare one stands for a space.
std::string QueryEscape(std::string_view text) { return escape(text, "-_.~", true); }

std::string Origin(std::string_view url) {
  auto parsed = common::websocket::ParseUrl(url);
  if (!parsed) return "<invalid url>";
  return parsed->scheme + "://" + parsed->host;
}

Client::Client(Options options) : options_(std::move(options)) { globalInit(); }

common::Result<Response> Client::Do(const common::Context& ctx, const Request& request) {
  return Stream(ctx, request, nullptr);
}

common::Result<Response> Client::Stream(const common::Context& ctx, const Request& request,
                                        const BodySink& sink) {
  std::string origin = Origin(request.url);
  auto fail = [&](std::string_view reason) {
    return common::Fail(common::Sprintf("%s %s: %s", request.method, origin, reason));
  };
  // Wraps the cause, so callers can still match ErrTimeout or the context's error with common::Is;
  // fail carries text only.
  auto failWith = [&](const common::Error& cause) {
    return common::Fail(
        common::WrapWith(common::Sprintf("%s %s: %v", request.method, origin, cause), cause));
  };
  if (ctx.Done()) return failWith(ctx.Err().error());

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                              curl_multi_cleanup);
  if (!easy || !multi) return fail("cannot set up the transfer");
  transfer t{options_.bodyLimit, sink ? &sink : nullptr, false, std::nullopt, {}};
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    // curl copies the string, so the temporary may go at once; the list itself must outlive the
    // transfer.
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers,
                                                                         curl_slist_free_all);
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  // Keeps curl from using signals for its time-outs, which would not suit calls running in
  // parallel threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  const char* protocols = options_.httpsOnly ? "https" : "http,https";
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  if (headers != nullptr) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  if (request.method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (!request.body.empty()) {
    // curl keeps this pointer without copying, so request.body must stay unchanged until the
    // transfer ends. The explicit size lets the body hold zero bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (options_.timeout.count() > 0) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(options_.timeout).count();
    // curl takes 0 as no time-out, so 500 microseconds, which the cast turns into 0, is raised to
    // 1 ms.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(ms > 0 ? ms : 1));
  }
  // An empty proxy string makes curl ignore the proxy variables of the environment.
  if (!options_.proxyFromEnvironment) curl_easy_setopt(e, CURLOPT_PROXY, "");
  // The store OpenSSL's own clients of this program (the cloud link) use: curl reads its
  // compiled-in bundle instead, whatever the environment says.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
    curl_easy_setopt(e, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) {
    curl_easy_setopt(e, CURLOPT_CAPATH, dir);
  }
  if (!options_.extraRootCertificates.empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &options_.extraRootCertificates);
  }

  curl_multi_add_handle(multi.get(), e);
  CURLcode result = CURLE_OK;
  bool canceled = false;
  {
    // The context's end wakes the poll below at once.
    CURLM* m = multi.get();
    // Scoped to the block so that it is gone before the multi handle it points to is cleaned up.
    auto wake = ctx.OnDone([m] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      if (curl_multi_perform(m, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      // Tested before the context, so a transfer that has just finished counts even if the context
      // ended meanwhile.
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
          if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        }
        break;
      }
      if (ctx.Done()) {
        canceled = true;
        break;
      }
      // A wake-up sent just before this call still makes it return at once, so a cancellation
      // between the check and the poll is not missed.
      curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
  }
  curl_multi_remove_handle(multi.get(), e);

  if (canceled) return failWith(ctx.Err().error());
  // ErrEndBody stopped the transfer on purpose: curl reports a write error then, which the check
  // of result below must let pass.
  bool ended = t.sinkError && common::Is(*t.sinkError, ErrEndBody);
  if (t.sinkError && !ended) return failWith(*t.sinkError);
  if (t.tooLarge) {
    return failWith(
        common::WrapWith(common::Sprintf("%v (over %d bytes)", ErrBodyTooLarge, options_.bodyLimit),
                         ErrBodyTooLarge));
  }
  if (result == CURLE_OPERATION_TIMEDOUT) return failWith(ErrTimeout);
  if (result != CURLE_OK && !ended) return fail(curl_easy_strerror(result));
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<int>(status);
  // Falls back to the bare number when no status text was read.
  if (t.response.statusText.empty()) t.response.statusText = std::to_string(status);
  return std::move(t.response);
}

}  // namespace kindrel::httpclient
