#include "kindrel/internal/service/web.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>
#include <system_error>
#include <vector>

#include "common/fd.hpp"
#include "common/format.hpp"
#include "common/json/json.hpp"
#include "common/text.hpp"
#include "kindrel/logs/logger.hpp"

namespace kindrel::service {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using handlers::Request;
using handlers::Response;

using Handler = std::function<Response(const Request&)>;

struct apiRoute {
  std::string path;
  std::map<std::string, Handler, std::less<>> methods;
};

// The host part of a Host header: "[::1]:5531" -> "::1", "box:5531" -> "box".
std::string_view hostPart(std::string_view host) {
  if (host.starts_with('[')) {
    size_t end = host.find(']');
    return end == std::string_view::npos ? std::string_view() : host.substr(1, end - 1);
  }
  size_t colon = host.find(':');
  return colon == std::string_view::npos ? host : host.substr(0, colon);
}

std::string systemHostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) return {};
  return name;
}

// The path of a request target: "/api/status?x" -> "/api/status"; the absolute form loses its
// scheme and authority. Empty when the target is neither.
std::string targetPath(std::string_view target) {
  if (size_t scheme = target.find("://"); !target.starts_with('/') && scheme != target.npos) {
    size_t slash = target.find('/', scheme + 3);
    target = slash == target.npos ? "/" : target.substr(slash);
  }
  if (!target.starts_with('/')) return {};
  return std::string(target.substr(0, target.find_first_of("?#")));
}

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

bool isParseError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

using requestParser = http::request_parser<http::string_body>;

// A peer reaches the lines of a refusal, a failed accept and a failed write once per
// connection, at any rate: each of these sites writes one line a second, and the count.
constexpr logs::SiteLimit kPeerLineLimit{common::Budget{1, std::chrono::seconds(1)}};

// The bytes a blocking send is handed at once: it returns only when the peer's side has taken
// them all, so a write limit per step is a limit on a write that stops progressing.
inline constexpr size_t kWriteStep = 16 * 1024;
inline constexpr size_t kReadStep = 64 * 1024;

// A connection's time limit on the clock. When it passes, the socket is shut down (the read side
// for a read, so an answer can still go out, both sides for a write), which ends the blocked
// call at once. Its owner destroys it before closing the socket, so a late expiry never reaches
// a descriptor the system has since given to another socket.
// Thread-safe: Arm and Disarm from the connection's task, the expiry on the clock's.
class deadline {
 public:
  deadline(common::Clock& clock, int fd) : clock_(clock), fd_(fd) {}
  deadline(const deadline&) = delete;
  deadline& operator=(const deadline&) = delete;

  // how: SHUT_RD or SHUT_RDWR.
  void Arm(common::Duration limit, int how) {
    {
      std::lock_guard lock(mu_);
      how_ = how;
    }
    if (timer_) {
      timer_->Reset(limit);
    } else {
      timer_ = clock_.AfterFunc(limit, [this] { expire(); });
    }
  }
  void Disarm() {
    if (timer_) timer_->Stop();
  }
  // True once a limit has passed; the socket is shut down from then on.
  bool Expired() const {
    std::lock_guard lock(mu_);
    return expired_;
  }

 private:
  void expire() {
    std::lock_guard lock(mu_);
    expired_ = true;
    ::shutdown(fd_, how_);
  }

  common::Clock& clock_;
  const int fd_;
  mutable std::mutex mu_;  // guards: how_, expired_; its task and the expiry meet there
  int how_ = SHUT_RD;
  bool expired_ = false;
  std::unique_ptr<common::Timer> timer_;  // last: gone, and its expiry waited for, first
};

// The socket as Beast reads and writes it, every write step bounded by the write limit.
// Owned by the connection's task.
class guardedSocket {
 public:
  guardedSocket(tcp::socket& socket, deadline& limit, common::Duration writeLimit)
      : socket_(socket), limit_(limit), writeLimit_(writeLimit) {}

  template <typename Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    return socket_.read_some(buffers, ec);
  }
  template <typename Buffers>
  size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    limit_.Arm(writeLimit_, SHUT_RDWR);
    size_t n = socket_.write_some(beast::buffers_prefix(kWriteStep, buffers), ec);
    limit_.Disarm();
    if (ec && limit_.Expired()) ec = net::error::timed_out;
    return n;
  }
  // Declared for Beast's stream checks only: the server calls the forms above.
  template <typename Buffers>
  size_t read_some(const Buffers& buffers);
  template <typename Buffers>
  size_t write_some(const Buffers& buffers);

 private:
  tcp::socket& socket_;
  deadline& limit_;
  const common::Duration writeLimit_;
};

// parser.put, refusing a header line folded onto the one before it (a line that starts with a
// space or a tab): the parser would join the two, while a proxy in front may read the fold as a
// line of its own, so both would not see the same request. The parser takes whole lines only,
// each once it has seen the start of the next, so a fold never falls between two calls.
size_t putChecked(requestParser& parser, net::const_buffer data, beast::error_code& ec) {
  size_t used = parser.put(data, ec);
  std::string_view taken(static_cast<const char*>(data.data()), used);
  if (taken.find("\n ") != taken.npos || taken.find("\n\t") != taken.npos) {
    ec = http::error::bad_value;
  }
  return used;
}

// The header of the next request into parser, as http::read_header reads it, folds refused.
beast::error_code readHeader(guardedSocket& socket, beast::flat_buffer& buffer,
                             requestParser& parser) {
  beast::error_code ec;
  for (;;) {
    if (buffer.size() > 0) {
      buffer.consume(putChecked(parser, buffer.data(), ec));
      if (ec != http::error::need_more) return ec;
    }
    size_t n = socket.read_some(buffer.prepare(beast::read_size(buffer, kReadStep)), ec);
    buffer.commit(n);
    if (ec == net::error::eof) {
      return parser.got_some() ? http::error::partial_message : http::error::end_of_stream;
    }
    if (ec) return ec;
  }
}

// The key of the peer's share: an IPv4 peer of the dual-stack socket as IPv4, an IPv6 one by its
// /64, which a single host may take whole.
std::string shareKey(net::ip::address a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v4()) return a.to_string();
  net::ip::address_v6::bytes_type bytes = a.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return net::ip::address_v6(bytes).to_string() + "/64";
}

std::string peerKey(const tcp::socket& socket) {
  beast::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  if (ec) return {};
  return shareKey(endpoint.address());
}

// Writes the chunks of an event stream straight to the socket.
class chunkWriter final : public handlers::StreamWriter {
 public:
  explicit chunkWriter(guardedSocket& socket) : socket_(socket) {}
  common::Status Write(std::string_view data) override {
    beast::error_code ec;
    net::write(socket_, http::make_chunk(net::buffer(data.data(), data.size())), ec);
    if (ec) return common::Fail(ec.message());
    return common::Ok();
  }

 private:
  guardedSocket& socket_;
};

template <typename Message>
void setSecurityHeaders(Message& m) {
  for (const auto& [name, value] : kSecurityHeaders) {
    m.set(beast::string_view(name.data(), name.size()),
          beast::string_view(value.data(), value.size()));
  }
}

// The status line and the header fields, with the blank line after them.
std::string headerText(const http::response<http::empty_body>& res) {
  std::ostringstream out;
  out << res.base();
  return out.str();
}

// The answer to a connection beyond the limit: one send that never waits (a new socket's buffer
// takes it whole), so the accepting task goes on at once.
void refuseBusy(int fd) {
  static const std::string answer = [] {
    http::response<http::empty_body> res{http::status::service_unavailable, 11};
    setSecurityHeaders(res);
    res.keep_alive(false);
    res.prepare_payload();
    return headerText(res);
  }();
  (void)::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

void post(int fd) {
  const uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

// The client sends nothing more on an event stream: what it sends is dropped, and the end of its
// side (or an error on it) means it has gone. Never waits.
bool clientGone(int fd) {
  char sink[512];
  for (;;) {
    ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
}

}  // namespace

struct Web::Impl {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::vector<apiRoute> routes;
  std::string hostName;
  // Wakes the accepting task's poll when the event streams it watches change or Stop comes.
  common::Fd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

struct Web::connection {
  explicit connection(tcp::socket s)
      : socket(std::move(s)), fd(socket.native_handle()), peer(peerKey(socket)) {}
  tcp::socket socket;
  const int fd;
  const std::string peer;  // ShareKey of the peer's address
  common::Context ctx;
  common::CancelFunc cancel;
  // Guarded by Web::mu_:
  bool done = false;
  bool stream = false;   // in the event streams' pool
  bool evicted = false;  // closed to make room: it holds none any longer
  uint64_t waiting = 0;  // when its wait on the peer began (accept, answer, stream); 0: none
  std::jthread thread;
};

std::string ShareKey(std::string_view address) {
  boost::system::error_code ec;
  net::ip::address a = net::ip::make_address(std::string(address), ec);
  return ec ? std::string(address) : shareKey(a);
}

Web::Web(int port, WebDeps deps, std::chrono::system_clock::time_point started, WebConfig config)
    : port_(port),
      deps_(deps),
      started_(started),
      config_(std::move(config)),
      impl_(std::make_unique<Impl>()) {
  impl_->hostName = config_.hostName.empty() ? systemHostName() : config_.hostName;
  std::tie(root_, cancelRoot_) = common::WithCancel(common::Context::Background());
  setRouting();
}

Web::~Web() { Stop(); }

std::shared_ptr<Web> NewWeb(const kindrel::WebArgs& args, handlers::AllDevices& scanner,
                            handlers::Blocker& blocker, handlers::LocationService& location,
                            handlers::Updater& update, WebConfig config) {
  return std::make_shared<Web>(
      args.port, WebDeps{&scanner, &blocker, args.reporter, &location, args.subscriber, &update},
      args.started, std::move(config));
}

std::map<std::string, std::string> DefaultAccountPages() {
  return {{"en", "https://cloud.quelda.example/en/account"},
          {"ru", "https://cloud.quelda.example/ru/account"},
          {"zh-Hant", "https://cloud.quelda.example/zh-hant/account"},
          {"zh-Hans", "https://cloud.quelda.example/zh-hans/account"}};
}

void Web::setRouting() {
  auto file = FindEmbedded("index.html");
  auto page = Template::Parse("index.html", file.value_or(""));
  if (!file || !page) {
    std::string err = page ? "template: index.html: not embedded" : page.error().Message();
    std::fprintf(stderr, "%s\n", err.c_str());
    config_.exit(1);
    page = Template::Parse("index.html", err);
  }
  page_ = std::make_unique<Template>(std::move(*page));
  // Escaped for a script element: no text of the map can end it.
  accountPagesJson_ = common::json::Encode(config_.accountPages).value_or("{}");

  WebDeps d = deps_;
  const handlers::BuildInfo& build = config_.build;
  impl_->routes = {
      {"/api/devices",
       {{"GET",
         [this, d](const Request&) { return handlers::GetDevices(*d.scanner, bannedJson_); }},
        {"POST", [d](const Request& r) { return handlers::PostDevices(*d.blocker, r); }}}},
      {"/api/kindrel",
       {{"GET", [d](const Request&) { return handlers::GetKindrel(*d.reporter); }}}},
      {"/api/status",
       {{"GET",
         [this, d, &build](const Request&) {
           return handlers::GetStatus(*d.scanner, bannedJson_, *d.update, *d.reporter, build,
                                      handlers::StatusInfo{Port(), started_});
         }}}},
      {"/api/version", {{"GET", [&build](const Request&) { return handlers::GetVersion(build); }}}},
      {"/api/location",
       {{"GET", [d](const Request& r) { return handlers::GetLocation(*d.location, r); }},
        {"POST",
         [d](const Request& r) { return handlers::PostLocation(*d.location, *d.location, r); }}}},
      // Served by the connection itself; this answer is for a caller that cannot stream.
      {"/api/events",
       {{"GET", [](const Request&) { return response::Text(500, "streaming unsupported"); }}}},
      {"/api/update",
       {{"GET", [d](const Request&) { return handlers::GetUpdate(*d.update); }},
        {"POST", [d](const Request& r) { return handlers::PostUpdate(*d.update, r); }}}},
  };
}

bool Web::IsEventStream(std::string_view method, std::string_view path) const {
  return method == "GET" && path == "/api/events";
}

Response Web::Handle(const Request& req, std::string_view host, std::string_view origin) const {
  if (auto refused = Refused(host, origin)) return *refused;
  return route(req);
}

std::optional<Response> Web::Refused(std::string_view host, std::string_view origin) const {
  std::string_view name = hostPart(host);
  boost::system::error_code ec;
  (void)net::ip::make_address(std::string(name), ec);
  bool knownHost = host.empty() || !ec || common::EqualFold(name, "localhost") ||
                   (!impl_->hostName.empty() && common::EqualFold(name, impl_->hostName));
  if (!knownHost) return response::ErrorBody(403, response::kForbidden, "unknown host");
  if (!origin.empty() &&
      (host.empty() || !common::EqualFold(origin, "http://" + std::string(host)))) {
    return response::ErrorBody(403, response::kForbidden, "cross-origin request refused");
  }
  return std::nullopt;
}

Response Web::route(const Request& req) const {
  for (const apiRoute& r : impl_->routes) {
    if (r.path != req.path) continue;
    auto it = r.methods.find(req.method);
    return it == r.methods.end() ? response::Empty(405) : it->second(req);
  }
  if (req.path.starts_with("/api/")) {
    return response::ErrorBody(404, response::kNotFound, "unknown API method");
  }
  if (req.path.starts_with("/static/")) {
    std::string_view name = std::string_view(req.path).substr(std::string_view("/static/").size());
    auto data = FindEmbedded(name);
    if (!data) return response::Text(404, "404 page not found");
    return Response{200, std::string(ContentType(name)), std::string(*data)};
  }
  return Response{200, std::string(ContentType(".html")),
                  page_->Execute({Port(), accountPagesJson_})};
}

bool Web::AwaitListening(common::Duration limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return listening_; });
}

int Web::Port() const {
  std::lock_guard lock(mu_);
  return port_;
}

common::Status Web::Start() {
  int port;
  {
    std::lock_guard lock(mu_);
    if (startedFlag_) return common::Fail(ErrAlreadyStarted);
    startedFlag_ = true;
    if (stopping_) return common::Ok();
    port = port_;
  }
  tcp::acceptor& acceptor = impl_->acceptor;
  boost::system::error_code ec;
  // One dual-stack socket serves IPv4 and IPv6; without IPv6 the IPv4 one serves alone.
  tcp::endpoint endpoint(net::ip::address_v6::any(), static_cast<uint16_t>(port));
  if (acceptor.open(endpoint.protocol(), ec); ec) {
    endpoint = tcp::endpoint(net::ip::address_v4::any(), static_cast<uint16_t>(port));
    acceptor.open(endpoint.protocol(), ec);
  } else {
    acceptor.set_option(net::ip::v6_only(false), ec);
  }
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    common::Error err(common::Sprintf("listen tcp :%d: %s", port, ec.message()));
    logs::Errorf("%v", err);
    logs::Errorf("Port %v was alredy in use. Please reinstall the programm and select free port",
                 port);
    config_.exit(1);
    return common::Fail(err);
  }
  {
    std::lock_guard lock(mu_);
    port_ = acceptor.local_endpoint().port();
    listening_ = true;
    // Stop may have come while binding: it could not wake an accept that had not begun.
    if (stopping_) ::shutdown(acceptor.native_handle(), SHUT_RDWR);
  }
  changed_.notify_all();
  // The accept waits in the poll of awaitAccept, which also ends the streams whose client left.
  acceptor.non_blocking(true, ec);

  common::Duration pause = kAcceptPauseMin;
  for (;;) {
    const bool ready = awaitAccept();
    tcp::socket socket(impl_->ioc);
    if (ready) acceptor.accept(socket, ec);
    std::unique_lock lock(mu_);
    if (stopping_) break;
    // Every pass joins the connections that ended, a failed accept's too, so nothing they held
    // waits for the next client.
    reap();
    if (!ready || ec == net::error::would_block || ec == net::error::try_again) continue;
    if (ec) {
      lock.unlock();
      if (!pauseAfter(ec.value(), pause)) break;
      continue;
    }
    pause = kAcceptPauseMin;
    auto c = std::make_shared<connection>(std::move(socket));
    if (admit(c)) continue;
    lock.unlock();
    refuseBusy(c->fd);
  }
  return common::Ok();
}

bool Web::awaitAccept() {
  std::vector<std::shared_ptr<connection>> streams;
  std::vector<pollfd> fds{{impl_->acceptor.native_handle(), POLLIN, 0},
                          {impl_->wake.Get(), POLLIN, 0}};
  {
    std::lock_guard lock(mu_);
    for (const auto& c : conns_) {
      if (!c->stream || c->done) continue;
      streams.push_back(c);
      fds.push_back({c->fd, POLLIN | POLLRDHUP, 0});
    }
  }
  if (::poll(fds.data(), fds.size(), -1) < 0) return false;
  if (fds[1].revents != 0) {
    uint64_t posts = 0;
    (void)!::read(impl_->wake.Get(), &posts, sizeof posts);
  }
  {
    // Under the lock: a connection closes its socket under it once done, so the number read here
    // is still this stream's.
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < streams.size(); ++i) {
      connection& c = *streams[i];
      if (fds[i + 2].revents != 0 && !c.done && clientGone(c.fd)) c.cancel();
    }
  }
  return fds[0].revents != 0;
}

bool Web::admit(const std::shared_ptr<connection>& c) {
  if (!reserve(*c)) return false;
  std::tie(c->ctx, c->cancel) = common::WithCancel(root_);
  try {
    c->thread = std::jthread([this, c] {
      serveConnection(c);
      c->cancel();
      {
        // Closed under the lock by its own task: Stop shuts down only connections not done, so
        // it never reaches a number the system has since given to another socket.
        std::lock_guard done(mu_);
        c->done = true;
        ++ended_;
        if (c->stream) post(impl_->wake.Get());  // no longer watched
        release(*c);
        beast::error_code ignored;
        c->socket.close(ignored);
      }
      changed_.notify_all();
    });
  } catch (const std::system_error& e) {
    logs::Std().Logf(logs::Level::ERROR, kPeerLineLimit, "Web: start a connection's task: %v",
                     e.what());
    release(*c);
    return false;
  }
  conns_.push_back(c);
  return true;
}

bool Web::reserve(connection& c) {
  peerShare& share = peers_[c.peer];
  if (share.requests >= config_.maxConnectionsPerPeer) {
    logs::Std().Logf(logs::Level::WARN, kPeerLineLimit,
                     "Web: %d connections open from %v, a new one is refused", share.requests,
                     c.peer);
  } else if (requests_ >= config_.maxConnections && (share.requests > 0 || !makeRoom(false))) {
    logs::Std().Logf(logs::Level::WARN, kPeerLineLimit,
                     "Web: %d connections open, a new one is refused", requests_);
  } else {
    ++requests_;
    ++share.requests;
    // It waits for its first header from now on, even before its task runs.
    c.waiting = ++waits_;
    return true;
  }
  if (share.requests == 0 && share.streams == 0) peers_.erase(c.peer);
  return false;
}

void Web::release(connection& c) {
  if (c.evicted) {
    --leaving_;
    return;
  }
  auto it = peers_.find(c.peer);
  if (it == peers_.end()) common::Fatal("web: a connection released room it did not hold");
  if (c.stream) {
    --streams_;
    --it->second.streams;
  } else {
    --requests_;
    --it->second.requests;
  }
  if (it->second.requests == 0 && it->second.streams == 0) peers_.erase(it);
}

bool Web::makeRoom(bool stream) {
  // Closed connections end at once, as each is waiting on its peer; the bound holds the tasks
  // of any that are not yet done, whatever a peer does.
  if (leaving_ >= config_.maxConnections) return false;
  std::shared_ptr<connection> victim;
  size_t most = 0;
  for (const auto& c : conns_) {
    if (c->done || c->evicted || c->stream != stream || c->waiting == 0) continue;
    const peerShare& share = peers_.at(c->peer);
    size_t holds = stream ? share.streams : share.requests;
    if (holds > most || (holds == most && victim && c->waiting < victim->waiting)) {
      victim = c;
      most = holds;
    }
  }
  if (!victim) return false;
  logs::Std().Logf(logs::Level::WARN, kPeerLineLimit,
                   "Web: %v holds %d of the %v, its %v is closed for another address", victim->peer,
                   most, stream ? "event streams" : "connections",
                   stream ? "oldest stream" : "connection waiting longest");
  // As release would at the task's end, which then only counts it out of the leaving.
  release(*victim);
  victim->evicted = true;
  ++leaving_;
  victim->cancel();
  ::shutdown(victim->fd, SHUT_RDWR);
  return true;
}

bool Web::waitOnPeer(connection& c, bool waiting) {
  std::lock_guard lock(mu_);
  c.waiting = waiting ? ++waits_ : 0;
  return !c.evicted;
}

bool Web::enterStream(connection& c) {
  std::lock_guard lock(mu_);
  // Closed for another address after its request came: it has no room to move.
  if (c.evicted) return false;
  peerShare& share = peers_[c.peer];
  if (share.streams >= config_.maxEventStreamsPerPeer) {
    logs::Std().Logf(logs::Level::WARN, kPeerLineLimit,
                     "Web: %d event streams open from %v, a new one is refused", share.streams,
                     c.peer);
    return false;
  }
  if (streams_ >= config_.maxEventStreams && (share.streams > 0 || !makeRoom(true))) {
    logs::Std().Logf(logs::Level::WARN, kPeerLineLimit,
                     "Web: %d event streams open, a new one is refused", streams_);
    return false;
  }
  --requests_;
  --share.requests;
  ++streams_;
  ++share.streams;
  c.stream = true;
  c.waiting = ++waits_;     // a stream waits on its peer from its start to its end
  post(impl_->wake.Get());  // the accepting task watches it from now on
  return true;
}

bool Web::pauseAfter(int err, common::Duration& pause) {
  // Out of descriptors or memory: accepting again at once would only fail again, and it takes a
  // connection that ends to make room.
  bool starved = err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS;
  logs::Std().Logf(logs::Level::ERROR, kPeerLineLimit, "Web: accept: %v", std::strerror(err));
  if (!starved) return true;
  std::unique_lock lock(mu_);
  // A connection that ends gives its descriptor back: the next accept may succeed at once.
  const uint64_t seen = ended_;
  changed_.wait_for(lock, pause, [&] { return stopping_ || ended_ != seen; });
  pause = std::min<common::Duration>(pause * 2, kAcceptPauseMax);
  return !stopping_;
}

void Web::reap() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (!(*it)->done) {
      ++it;
      continue;
    }
    (*it)->thread.join();
    it = conns_.erase(it);
  }
}

void Web::Stop() {
  std::list<std::shared_ptr<connection>> conns;
  {
    std::unique_lock lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    if (!startedFlag_) return;
    logs::Debugf("Shutting down server...");
    // Wakes the accept; the acceptor itself belongs to Start's task.
    if (listening_) ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    post(impl_->wake.Get());
    // Ends the event streams and the handlers that wait on their request; idle connections wake
    // from their read, while requests in progress can still write their answer.
    cancelRoot_();
    for (const auto& c : conns_) {
      if (!c->done) ::shutdown(c->fd, SHUT_RD);
    }
    bool finished = changed_.wait_for(lock, config_.shutdownLimit, [&] {
      return std::ranges::all_of(conns_, [](const auto& c) { return c->done; });
    });
    if (!finished) {
      logs::Errorf("Error shutting down server: %v", common::ErrDeadlineExceeded);
      for (const auto& c : conns_) {
        if (!c->done) ::shutdown(c->fd, SHUT_RDWR);
      }
    }
    conns.swap(conns_);
  }
  for (const auto& c : conns) c->thread.join();
  logs::Debugf("Server shutdown complete");
}

namespace {

// The answer to a whole request; for the event stream only its status, and stream set.
std::optional<Response> respond(const Web& web, const http::request<http::string_body>& msg,
                                const common::Context& ctx, bool& stream) {
  Request req{std::string(msg.method_string()), targetPath(sv(msg.target())),
              std::string(msg[http::field::content_type]), msg.body(), ctx};
  if (req.path.empty()) return std::nullopt;
  // Two Hosts could pass the check with one and reach a proxy or a handler with the other; an
  // empty one names no host to check.
  if (msg.count(http::field::host) != 1 || msg[http::field::host].empty()) {
    return response::ErrorBody(400, response::kBadRequest,
                               "exactly one Host header with a value required");
  }
  if (auto refused = web.Refused(sv(msg[http::field::host]), sv(msg[http::field::origin]))) {
    return refused;
  }
  stream = web.IsEventStream(req.method, req.path);
  if (stream) return Response{200, "text/event-stream", {}};
  return web.Handle(req, "", "");
}

}  // namespace

std::optional<Response> Web::Answer(std::string_view raw) const {
  requestParser parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kMaxBody);
  beast::error_code ec;
  size_t header = putChecked(parser, net::buffer(raw.data(), raw.size()), ec);
  if (!ec && !parser.is_done()) {
    parser.eager(true);
    parser.put(net::buffer(raw.data() + header, raw.size() - header), ec);
  }
  if (ec || !parser.is_done()) return std::nullopt;
  bool stream = false;
  auto [ctx, cancel] = common::WithCancel(root_);
  std::optional<Response> r = respond(*this, parser.get(), ctx, stream);
  cancel();
  return r;
}

void Web::ServeAccepted(int fd) {
  tcp::socket socket(impl_->ioc);
  boost::system::error_code ec;
  if (socket.assign(tcp::v4(), fd, ec); ec) {
    ::close(fd);
    return;
  }
  auto c = std::make_shared<connection>(std::move(socket));
  std::tie(c->ctx, c->cancel) = common::WithCancel(root_);
  bool room = false;
  {
    std::lock_guard lock(mu_);
    room = reserve(*c);
  }
  if (room) {
    serveConnection(c);
    std::lock_guard lock(mu_);
    release(*c);
  } else {
    refuseBusy(c->fd);
  }
  c->cancel();
  c->socket.close(ec);
}

void Web::serveConnection(const std::shared_ptr<connection>& c) {
  // Before the stream that uses it and gone before the task closes the socket.
  deadline limit(*config_.clock, c->fd);
  guardedSocket socket(c->socket, limit, config_.writeTimeout);
  beast::flat_buffer buffer;
  beast::error_code ec;
  auto refuse = [&](http::status status) {
    http::response<http::empty_body> res{status, 11};
    setSecurityHeaders(res);
    res.keep_alive(false);
    res.prepare_payload();
    http::write(socket, res, ec);
  };
  for (;;) {
    requestParser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kMaxBody);
    limit.Arm(config_.headerTimeout, SHUT_RD);
    ec = readHeader(socket, buffer, parser);
    limit.Disarm();
    if (!ec && !parser.is_done()) {
      // curl and others wait for this before they send a longer body.
      auto expect = parser.get().find(http::field::expect);
      if (expect != parser.get().end() && common::EqualFold(sv(expect->value()), "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, parser.get().version()};
        http::write(socket, cont, ec);
      }
      if (!ec) {
        limit.Arm(config_.bodyTimeout, SHUT_RD);
        http::read(socket, buffer, parser, ec);
        limit.Disarm();
      }
    }
    if (limit.Expired()) {
      // A connection idle between requests just ends; a request cut short gets its answer.
      if (parser.got_some()) refuse(http::status::request_timeout);
      return;
    }
    if (ec == http::error::header_limit)
      return refuse(http::status::request_header_fields_too_large);
    if (ec == http::error::body_limit) return refuse(http::status::payload_too_large);
    if (isParseError(ec)) return refuse(http::status::bad_request);
    if (ec) return;

    const auto& msg = parser.get();
    bool stream = false;
    // A request that came just as its connection was closed for another address is not run.
    if (!waitOnPeer(*c, false)) return;
    std::optional<Response> r = respond(*this, msg, c->ctx, stream);
    if (!r) return refuse(http::status::bad_request);
    if (stream) {
      if (!enterStream(*c)) return refuse(http::status::service_unavailable);
      http::response<http::empty_body> res{http::status::ok, msg.version()};
      res.set(http::field::content_type, "text/event-stream");
      res.set(http::field::cache_control, "no-cache");
      res.set(http::field::connection, "keep-alive");
      setSecurityHeaders(res);
      res.chunked(true);
      http::response_serializer<http::empty_body> sr{res};
      http::write_header(socket, sr, ec);
      if (ec) return;
      chunkWriter out(socket);
      // The accepting task ends the connection's context once the client has gone.
      handlers::ServeEvents(c->ctx, *deps_.events, out, config_.keepAlive, *config_.clock);
      net::write(socket, http::make_chunk_last(), ec);
      return;
    }
    http::response<http::empty_body> res{static_cast<http::status>(r->status), msg.version()};
    if (!r->contentType.empty()) res.set(http::field::content_type, r->contentType);
    setSecurityHeaders(res);
    res.keep_alive(msg.keep_alive());
    res.content_length(r->body.Size());
    // The header, then the body's pieces as they are: a shared one is never copied for a reader.
    const std::string header = headerText(res);
    std::vector<net::const_buffer> out{net::buffer(header)};
    for (std::string_view piece : r->body.Pieces()) out.push_back(net::buffer(piece));
    waitOnPeer(*c, true);
    net::write(socket, out, ec);
    if (ec) {
      logs::Std().Logf(logs::Level::ERROR, kPeerLineLimit, "Error writing response: %v",
                       ec.message());
    }
    if (ec || !res.keep_alive()) return;
  }
}

}  // namespace kindrel::service
