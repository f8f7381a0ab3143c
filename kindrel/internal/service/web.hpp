#pragma once
// The local web server: the embedded page at "/" (every path no other route takes), its files
// under "/static/", the JSON API under "/api/" and the event stream "/api/events", on every
// interface at the web port. Boost.Beast reads and writes HTTP/1.1; the route table is our own.
// Every connection is served by a task of its own with blocking I/O, so a slow handler (a release
// check, a location lookup) or an open event stream never holds other requests. Connections are
// counted in two pools: requests (a connection waiting for its next request too) and event
// streams, which leave the request pool once their request is read, so open streams never take
// the room requests need. Each pool has its cap, and one peer address (an IPv6 one by its /64,
// which one host may fill) may hold only its share of either: a connection beyond its share is
// answered 503 and closed at once, so neither tasks nor descriptors grow with what a LAN host
// opens. A full pool still keeps room for an address that holds none of it: the connection of
// the address holding the most that has waited longest on its peer (for a header, a body or to
// take an answer; a connection in a handler is never closed) or that address's oldest stream is
// closed and its room goes to the newcomer, so the owner is served while other addresses hold
// all they can; an address that holds some already is answered 503.
// A connection that ends gives its descriptor back at once. A failing accept (out of descriptors
// or memory) is retried after a pause that grows to kAcceptPauseMax, and logged at most once a
// second.
// Time limits, on the configured clock: a request's header must arrive within headerTimeout of
// the server starting to wait for it (an idle kept-alive connection is closed then) and its
// body within bodyTimeout; a request cut short by its limit is answered 408. A write ends the
// connection when the peer takes less than 16 KiB of it within writeTimeout. The handlers
// themselves have no limit.
// An answer is written from the pieces its body is made of: the banned devices' part of the
// device list and of the status document is encoded once per change of the bans and shared by
// every answer, so slow readers of the longest answer hold no copy each.
// Requests are refused with 400 unless they carry exactly one Host with a value, or when a header
// line is folded onto the one before it, and with 403 when their Host is not an IP address,
// "localhost" or this machine's name (a rebound DNS name cannot reach the API) or when they
// carry an Origin other than the page's own (a page of another site cannot drive the service).
// Every answer forbids framing and content sniffing.
// Threads: Start serves on its caller's task until Stop; Stop may be called from any task, once
// or more, also before Start. Handle is thread-safe.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "kindrel/internal/kindrel/state.hpp"
#include "kindrel/internal/kindrel/work.hpp"
#include "kindrel/internal/service/embedded.hpp"
#include "kindrel/internal/service/events/broadcaster.hpp"
#include "kindrel/internal/service/handlers/handlers.hpp"
#include "kindrel/internal/service/handlers/interfaces.hpp"
#include "kindrel/logs/logger.hpp"

namespace kindrel::service {

inline const common::Error ErrAlreadyStarted{"service already started"};

// Headers beyond this are answered 431; bodies beyond kMaxBody 413. The handlers cut what they
// read at handlers::kBodyLimit.
inline constexpr size_t kHeaderLimit = 16 * 1024;  // bytes
inline constexpr size_t kMaxBody = 64 * 1024;      // bytes
inline constexpr auto kShutdownLimit = std::chrono::seconds(1);
// Each connection is one task, an event stream's too: the accepting task, which waits for new
// connections in a poll, watches the open streams' sockets in that poll as well and ends a
// stream whose client has gone. 96 tasks at most, far below a service manager's task limit and
// the usual 1024 descriptors. A browser opens up to six
// connections to one server and one stream per tab of the page.
inline constexpr size_t kMaxConnections = 64;
inline constexpr size_t kMaxConnectionsPerPeer = 16;
inline constexpr size_t kMaxEventStreams = 32;
inline constexpr size_t kMaxEventStreamsPerPeer = 8;
inline constexpr auto kHeaderTimeout = std::chrono::seconds(5);
inline constexpr auto kBodyTimeout = std::chrono::seconds(10);
inline constexpr auto kWriteTimeout = std::chrono::seconds(10);
inline constexpr auto kAcceptPauseMin = std::chrono::milliseconds(10);
inline constexpr auto kAcceptPauseMax = std::chrono::seconds(1);

// The headers of every answer: no page of another site may frame the local page, and no browser
// may read an answer as another type than the one it carries.
inline constexpr std::pair<std::string_view, std::string_view> kSecurityHeaders[] = {
    {"X-Frame-Options", "DENY"},
    {"Content-Security-Policy", "frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
};

// The user's account page of the cloud service, per page language; the page links to it from
// its repair steps.
std::map<std::string, std::string> DefaultAccountPages();

// The key a peer's share of the pools is counted under: an IPv4 address (also one mapped into
// IPv6) as itself, an IPv6 address as its /64 ("2001:db8:1:2::/64"); text that is no address as
// it is.
std::string ShareKey(std::string_view address);

struct WebConfig {
  handlers::BuildInfo build;
  std::map<std::string, std::string> accountPages = DefaultAccountPages();
  common::Duration keepAlive = handlers::kKeepAlive;
  common::Clock* clock = &common::SystemClock();
  common::Duration shutdownLimit = kShutdownLimit;
  // Ends the process when the port cannot be served.
  std::function<void(int code)> exit = kindrel::ExitProcess;
  // This machine's name as a Host may give it; empty: the system's host name.
  std::string hostName;
  size_t maxConnections = kMaxConnections;
  size_t maxConnectionsPerPeer = kMaxConnectionsPerPeer;
  size_t maxEventStreams = kMaxEventStreams;
  size_t maxEventStreamsPerPeer = kMaxEventStreamsPerPeer;
  common::Duration headerTimeout = kHeaderTimeout;
  common::Duration bodyTimeout = kBodyTimeout;
  common::Duration writeTimeout = kWriteTimeout;
};

struct WebDeps {
  handlers::AllDevices* scanner;
  handlers::Blocker* blocker;
  kindrel::StateReporter* reporter;
  handlers::LocationService* location;
  events::Broadcaster* events;
  handlers::Updater* update;
};

class Web final : public kindrel::WebServer {
 public:
  // port 0 picks a free port, which Port() then reports (also to the page and /api/status).
  Web(int port, WebDeps deps, std::chrono::system_clock::time_point started, WebConfig config = {});
  ~Web() override;
  Web(const Web&) = delete;
  Web& operator=(const Web&) = delete;

  // Listens and serves until Stop. A port that cannot be served logs the error and "Port %v was
  // alredy in use. ...", then ends the process with exit code 1 (the error is returned when the
  // exit function returns).
  common::Status Start() override;
  // Lets requests in progress finish for at most the shutdown limit, ends the event streams,
  // closes every connection and joins their tasks.
  void Stop() override;

  // The port once listening (0 before).
  int Port() const;
  // Waits until Start listens; false when limit passes first.
  [[nodiscard]] bool AwaitListening(common::Duration limit) const;

  // One request that is not the event stream, after the Host and Origin checks: its answer.
  handlers::Response Handle(const handlers::Request& req, std::string_view host,
                            std::string_view origin) const;
  bool IsEventStream(std::string_view method, std::string_view path) const;
  // The 403 answer for a foreign Host or Origin; nullopt when the request may pass.
  std::optional<handlers::Response> Refused(std::string_view host, std::string_view origin) const;
  // The answer to one whole request given as its bytes, as a connection would give it; nullopt
  // for bytes that are not one complete request, which a connection answers 4xx or closes. The
  // event stream answers only its status here.
  std::optional<handlers::Response> Answer(std::string_view raw) const;
  // For the fuzz entry point: the connected TCP socket fd served on the caller's task as an
  // accepted connection is, until either side ends it; then fd is closed.
  void ServeAccepted(int fd);

 private:
  struct Impl;
  struct connection;

  void setRouting();
  handlers::Response route(const handlers::Request& req) const;
  void serveConnection(const std::shared_ptr<connection>& c);
  // Needs mu_: joins the tasks of the connections that ended.
  void reap();
  // Waits until a connection may be accepted (true), Stop or a change of the event streams
  // comes, or the client of a stream has gone, whose context it then ends. Takes mu_.
  bool awaitAccept();
  // Starts the task of a new connection; false when there is no room or no task could be
  // started, and the caller refuses it. Needs mu_.
  bool admit(const std::shared_ptr<connection>& c);
  // Counts c in the request pool; false when its peer's share is full, or the pool is and its
  // peer holds some of it already or no room could be made. Needs mu_.
  bool reserve(connection& c);
  // Gives c's room back, in whichever pool it is. Needs mu_.
  void release(connection& c);
  // Moves c from the request pool to the event streams; false (c stays a request) when its
  // peer's share of them is full, or they are and its peer holds one already or no room could
  // be made. Takes mu_.
  bool enterStream(connection& c);
  // For a newcomer of an address that holds none of a full pool (the streams' when stream):
  // closes the connection of the address holding the most that has waited longest on its peer
  // (its oldest stream) and takes its room out of the pool; false when there is none. Needs mu_.
  bool makeRoom(bool stream);
  // Marks c waiting on its peer from now on (to take an answer, then for the next request), or
  // no longer (in a handler); false once c has been closed to make room. Takes mu_.
  bool waitOnPeer(connection& c, bool waiting);
  // After a failed accept: the pause before the next (grown for a lack of descriptors or
  // memory). Takes mu_; false when Stop came meanwhile.
  bool pauseAfter(int err, common::Duration& pause);

  int port_;  // under mu_: the bound port once listening
  WebDeps deps_;
  std::chrono::system_clock::time_point started_;
  WebConfig config_;
  std::unique_ptr<Template> page_;
  handlers::BannedJson bannedJson_;
  std::string accountPagesJson_;
  std::unique_ptr<Impl> impl_;

  // The room each peer address holds.
  struct peerShare {
    size_t requests = 0;
    size_t streams = 0;
  };

  mutable std::mutex mu_;  // guards: port_, startedFlag_, stopping_, conns_, ended_, listening_,
                           // requests_, streams_, peers_, waits_, leaving_, and closing a
                           // connection's socket
  mutable std::condition_variable changed_;
  bool startedFlag_ = false;
  bool stopping_ = false;
  bool listening_ = false;
  std::list<std::shared_ptr<connection>> conns_;
  uint64_t ended_ = 0;                                   // connections that ended, ever
  size_t requests_ = 0;                                  // connections in the request pool
  size_t streams_ = 0;                                   // connections serving an event stream
  std::map<std::string, peerShare, std::less<>> peers_;  // by ShareKey; only peers holding room
  uint64_t waits_ = 0;                                   // waits on a peer begun, ever: their order
  size_t leaving_ = 0;  // connections closed to make room whose task has not ended yet
  common::Context root_;
  common::CancelFunc cancelRoot_;
};

// The web server as Work builds it: the port, state reporter, broadcaster and start time of
// Work's arguments, with the registry, the location service and the updater.
std::shared_ptr<Web> NewWeb(const kindrel::WebArgs& args, handlers::AllDevices& scanner,
                            handlers::Blocker& blocker, handlers::LocationService& location,
                            handlers::Updater& update, WebConfig config = {});

}  // namespace kindrel::service
