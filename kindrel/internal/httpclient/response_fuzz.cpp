// What an HTTP server answers, as the service's HTTP client reads it: a loopback server sends
// the input as its whole answer (status line, headers, body) to every connection and closes.
// Redirects within the server are followed; an input that sends the client elsewhere is left
// out, as it would wait on hosts that are not there. Every outcome is an answer or an error.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "common/format.hpp"
#include "common/fuzz/entry.hpp"
#include "common/fuzz/loopback.hpp"
#include "common/text.hpp"
#include "kindrel/internal/httpclient/client.hpp"

namespace {

// Answers every connection with the current answer, after reading the request's head.
class Server {
 public:
  int Port() const { return server_.Port(); }
  void SetAnswer(std::string_view answer) {
    std::lock_guard lock(mu_);
    answer_ = answer;
  }

 private:
  void serve(int fd) {
    std::string head;
    common::fuzz::ReadHead(fd, head);
    std::string answer;
    {
      std::lock_guard lock(mu_);
      answer = answer_;
    }
    common::fuzz::SendAll(fd, answer);
  }

  std::mutex mu_;  // guards: answer_
  std::string answer_;
  common::fuzz::LoopbackServer server_{[this](int fd) { serve(fd); }};  // last: uses the above
};

// Whether every Location the answer gives stays on the server (a path, not "//host").
bool RedirectsStayHere(std::string_view answer) {
  const std::string lower = common::AsciiLower(answer);
  for (size_t at = lower.find("location"); at != std::string::npos;
       at = lower.find("location", at + 1)) {
    size_t v = at + 8;
    while (v < lower.size() && (lower[v] == ' ' || lower[v] == '\t' || lower[v] == ':')) ++v;
    if (v >= lower.size() || lower[v] != '/' || (v + 1 < lower.size() && lower[v + 1] == '/'))
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kindrel::httpclient;
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  if (!RedirectsStayHere(answer)) return 0;
  static Server server;
  static Client client([] {
    Options o;
    o.timeout = std::chrono::seconds(10);
    o.proxyFromEnvironment = false;
    o.bodyLimit = 4096;
    return o;
  }());
  server.SetAnswer(answer);
  Request request;
  request.url = common::Sprintf("http://127.0.0.1:%d/api/check?token=t", server.Port());
  request.headers = {{"Accept", "application/json"}};
  auto got = client.Do(common::Context(), request);
  if (got) {
    if (got->body.size() > 4096) std::abort();
  } else if (common::Is(got.error(), ErrTimeout)) {
    std::abort();  // the server always closes: the client must see the end
  }
  return 0;
}
