// What a websocket server (and the proxy on the way) sends, as the client reads it: a loopback
// server answers each connection with the input (the upgrade answer, then frames: fragments,
// control frames, close) and ends its side, and the client dials and reads messages until the
// link ends. An input starting with 'P' goes through an HTTP proxy: the server then plays the
// proxy too, answering the CONNECT with the rest of the input up to the end of its first HTTP
// head (found by the client's own parser, so neither side waits for the other) and the upgrade
// request with what follows. Every "{accept}" becomes the accept value of the client's key, so
// an answer can pass the upgrade. Every message read stays within the read limit, every pong
// within a control frame's size, and the client always sees the end: the server always closes.

#include <openssl/evp.h>
#include <sys/socket.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.hpp"
#include "common/format.hpp"
#include "common/fuzz/entry.hpp"
#include "common/fuzz/loopback.hpp"
#include "common/text.hpp"
#include "common/websocket/client.hpp"

namespace {

namespace ws = common::websocket;
namespace http = boost::beast::http;

constexpr size_t kReadLimit = 1024;  // small, so messages over it and far over it are cheap

// The Sec-WebSocket-Accept value for a request's key.
std::string AcceptFor(std::string_view key) {
  const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr) != 1) std::abort();
  return common::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// The bytes of an HTTP answer's head, as the client's proxy step parses it, or nullopt when the
// text holds no whole head: then the client waits for more and only the end of the link ends it.
std::optional<size_t> HeadSize(std::string_view text) {
  http::response_parser<http::empty_body> parser;
  parser.skip(true);
  boost::system::error_code ec;
  size_t used = 0;
  while (!parser.is_header_done()) {
    const size_t n = parser.put(boost::asio::buffer(text.data() + used, text.size() - used), ec);
    if (ec || n == 0) return std::nullopt;
    used += n;
  }
  return used;
}

// Serves one connection at a time with the current script: per request head it reads, the next
// part; after the last part it ends its side and reads until the client has closed, so that
// no reset can throw away what the client has not read yet.
class Server {
 public:
  int Port() const { return server_.Port(); }
  // The answers to the client's requests in turn: the proxy's, then the websocket server's.
  void SetScript(std::vector<std::string> parts) {
    std::lock_guard lock(mu_);
    parts_ = std::move(parts);
  }

 private:
  void serve(int fd) {
    std::vector<std::string> parts;
    {
      std::lock_guard lock(mu_);
      parts = parts_;
    }
    // The client sends nothing behind a head before it has the answer, so a head is all it read.
    std::string head;
    for (const std::string& part : parts) {
      if (!common::fuzz::ReadHead(fd, head) || !common::fuzz::SendAll(fd, withAccept(part, head)))
        break;
    }
    ::shutdown(fd, SHUT_WR);
    char drain[4096];
    while (::recv(fd, drain, sizeof drain, 0) > 0) {
    }
  }

  static std::string withAccept(const std::string& answer, const std::string& request) {
    const std::string lower = common::AsciiLower(request);
    const std::string field = "\r\nsec-websocket-key:";
    const size_t name = lower.find(field);
    if (name == std::string::npos) return answer;  // a CONNECT
    const size_t from = name + field.size();
    const std::string accept = AcceptFor(
        common::Trim(std::string_view(request).substr(from, request.find('\r', from) - from)));
    const std::string_view placeholder = "{accept}";
    std::string out;
    size_t done = 0;
    for (size_t at = answer.find(placeholder); at != std::string::npos;
         at = answer.find(placeholder, done)) {
      out.append(answer, done, at - done).append(accept);
      done = at + placeholder.size();
    }
    return out.append(answer, done);
  }

  std::mutex mu_;  // guards: parts_
  std::vector<std::string> parts_;
  common::fuzz::LoopbackServer server_{[this](int fd) { serve(fd); }};  // last: uses the above
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server server;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool viaProxy = input.starts_with('P');
  if (viaProxy) input.remove_prefix(1);
  std::vector<std::string> parts;
  if (viaProxy) {
    // Without a whole head the client waits for more of the proxy's answer, so all of it is.
    const size_t head = HeadSize(input).value_or(input.size());
    parts.emplace_back(input.substr(0, head));
    input.remove_prefix(head);
  }
  if (!viaProxy || !input.empty()) parts.emplace_back(input);
  server.SetScript(std::move(parts));

  ws::Options options;
  options.handshakeTimeout = std::chrono::seconds(10);
  options.readTimeout = std::chrono::seconds(10);
  options.readLimit = kReadLimit;
  const std::string proxy = common::Sprintf("http://user:secret@127.0.0.1:%d", server.Port());
  options.environment = [&](std::string_view name) -> std::optional<std::string> {
    if (viaProxy && name == "HTTP_PROXY") return proxy;
    return std::nullopt;
  };
  options.onPong = [](std::string_view payload) {
    if (payload.size() > 125) std::abort();
  };
  // A loopback target never goes through a proxy, so the proxied one has a name nobody resolves:
  // only the proxy is dialled.
  const std::string url = viaProxy
                              ? std::string("ws://relay.invalid/session?token=t")
                              : common::Sprintf("ws://127.0.0.1:%d/session?token=t", server.Port());
  auto ended = [](const common::Error& err) {
    if (common::Is(err, ws::ErrHandshakeTimeout) || common::Is(err, ws::ErrReadTimeout)) {
      std::abort();
    }
  };
  auto socket = ws::Dial(common::Context(), url, options);
  if (!socket) {
    ended(socket.error());
    return 0;
  }
  for (;;) {
    auto message = (*socket)->Read();
    if (message) {
      if (message->data.size() > kReadLimit) std::abort();
      continue;
    }
    if (common::Is(message.error(), ws::ErrMessageTooLarge)) continue;
    ended(message.error());
    break;
  }
  (*socket)->Close();
  return 0;
}
