#include "common/websocket/client.hpp"

#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <boost/asio/compose.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <future>
#include <optional>
#include <system_error>
#include <thread>

#include "common/base64.hpp"
#include "common/format.hpp"

namespace common::websocket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

// How long a closing handshake (ours, the server's, or the one after a protocol error) may wait
// for the server's part before the TCP link is dropped.
constexpr auto kCloseWait = std::chrono::seconds(1);
// Bytes appended to the read buffer per step of a message.
constexpr size_t kReadPiece = 64 << 10;
// A message over the read limit is read and dropped up to this many times the limit.
constexpr size_t kDropLimitFactor = 64;
// Messages handed to Send and not yet written; a peer that stops reading holds them up.
constexpr size_t kSendQueueLimit = 16;

// The TCP link under the websocket. It exists for its teardown (below): Beast's own waits for
// the server to end the link without a limit, so a server that sends an invalid frame and then
// stays silent would hold the failed read, and every write queued behind it, for ever.
// Owned by the I/O thread, like the stream above it.
class TcpLink {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  explicit TcpLink(asio::io_context& ioc) : socket_(ioc), limit_(ioc) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  next_layer_type& next_layer() { return socket_; }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

  // Closes the socket, which ends every pending operation, unless Disarm comes within kCloseWait.
  void ArmTeardownLimit() {
    timedOut_ = false;
    limit_.expires_after(kCloseWait);
    limit_.async_wait([this](const ErrorCode& ec) {
      if (ec) return;
      timedOut_ = true;
      ErrorCode ignored;
      socket_.close(ignored);
    });
  }
  // True when the limit had already closed the socket.
  bool DisarmTeardownLimit() {
    limit_.cancel();
    return timedOut_;
  }
  asio::mutable_buffer Drain() { return asio::buffer(drain_); }

 private:
  tcp::socket socket_;
  asio::steady_timer limit_;
  bool timedOut_ = false;
  std::array<char, 1024> drain_{};
};

// The websocket's end of a plain link: our FIN, then what the server still sends is read and
// dropped until its FIN, for at most kCloseWait. A server that stays silent is no error of its
// own: the websocket then reports what made it close.
struct TcpTeardown {
  TcpLink& link;
  bool started = false;

  template <typename Self>
  void operator()(Self& self, ErrorCode ec = {}, size_t = 0) {
    if (!started) {
      started = true;
      link.ArmTeardownLimit();
      ErrorCode ignored;
      link.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
      return link.next_layer().async_read_some(link.Drain(), std::move(self));
    }
    if (!ec) return link.next_layer().async_read_some(link.Drain(), std::move(self));
    bool timedOut = link.DisarmTeardownLimit();
    ErrorCode ignored;
    link.next_layer().close(ignored);
    self.complete(timedOut || ec == asio::error::eof ? ErrorCode{} : ec);
  }
};

// The same for TLS: the close_notify exchange, for at most kCloseWait.
struct TlsTeardown {
  asio::ssl::stream<TcpLink>& stream;
  bool started = false;

  template <typename Self>
  void operator()(Self& self, ErrorCode ec = {}) {
    if (!started) {
      started = true;
      stream.next_layer().ArmTeardownLimit();
      return stream.async_shutdown(std::move(self));
    }
    bool timedOut = stream.next_layer().DisarmTeardownLimit();
    self.complete(timedOut || ec == asio::error::eof ? ErrorCode{} : ec);
  }
};

// Found by argument-dependent lookup from Beast's websocket stream, in place of its own.
template <typename Handler>
void async_teardown(beast::role_type, TcpLink& link, Handler&& handler) {
  asio::async_compose<Handler, void(ErrorCode)>(TcpTeardown{link}, handler, link);
}
template <typename Handler>
void async_teardown(beast::role_type, asio::ssl::stream<TcpLink>& stream, Handler&& handler) {
  asio::async_compose<Handler, void(ErrorCode)>(TlsTeardown{stream}, handler, stream);
}

using PlainStream = ws::stream<TcpLink>;
using TlsStream = ws::stream<asio::ssl::stream<TcpLink>>;

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// host:port with brackets around an IPv6 address.
std::string joinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

Error fromCode(const ErrorCode& ec) { return Error(ec.message()); }

}  // namespace

class Socket::Impl {
 public:
  enum class Phase { Dialing, Open, Closing, Closed };

  // A message waiting for the wire: a Write's, whose caller waits on done and keeps data alive,
  // or a Send's, which owns its bytes.
  struct outgoing {
    FrameType type;
    std::shared_ptr<const std::string> owned;
    std::string_view data;
    std::promise<Status>* done;
  };

  Impl(Url url, std::optional<Url> proxy, Options options)
      : url_(std::move(url)),
        proxy_(std::move(proxy)),
        options_(std::move(options)),
        work_(asio::make_work_guard(ioc_)),
        resolver_(ioc_),
        dialTimer_(ioc_),
        readTimer_(ioc_),
        writeTimer_(ioc_),
        pingTimer_(ioc_),
        pongTimer_(ioc_),
        closeTimer_(ioc_) {
    tls_ = url_.scheme == "wss";
    targetHost_ = url_.Hostname();
    targetPort_ = url_.PortOrDefault();
    thread_ = std::jthread([this] { ioc_.run(); });
  }

  ~Impl() {
    Close();
    work_.reset();
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

  Status Setup() {
    if (!tls_) {
      plain_.emplace(ioc_);
      return Ok();
    }
    try {
      sslCtx_.emplace(asio::ssl::context::tls_client);
      sslCtx_->set_default_verify_paths();
      if (!options_.extraRootCertificates.empty()) {
        sslCtx_->add_certificate_authority(asio::buffer(options_.extraRootCertificates));
      }
      sslCtx_->set_verify_mode(asio::ssl::verify_peer);
      tlsStream_.emplace(ioc_, *sslCtx_);
      tlsStream_->next_layer().set_verify_callback(asio::ssl::host_name_verification(targetHost_));
    } catch (const boost::system::system_error& e) {
      return Fail(Wrap("tls setup", fromCode(e.code())));
    }
    return Ok();
  }

  // Runs the whole dial on the I/O thread; waits for its end or for ctx.
  Status Dial(const Context& ctx) {
    std::promise<Status> done;
    std::future<Status> result = done.get_future();
    dialDone_ = &done;
    asio::post(ioc_, [this] { startDial(); });
    // Releasing the registration drops the callback or waits for the one that runs, so the
    // callback never reaches this object once the dial has returned.
    Context::Registration reg = ctx.OnDone(
        [this, ctx] { asio::post(ioc_, [this, err = ctx.Err().error()] { abortDial(err); }); });
    Status st = result.get();
    reg.Release();
    return st;
  }

  Result<Message> Read() {
    std::promise<Result<Message>> done;
    std::future<Result<Message>> result = done.get_future();
    asio::post(ioc_, [this, &done] {
      readsWaiting_.push_back(&done);
      nextRead();
    });
    return result.get();
  }

  Status Write(FrameType type, std::string_view data) {
    std::promise<Status> done;
    std::future<Status> result = done.get_future();
    asio::post(ioc_, [this, &done, type, data] { startWrite(outgoing{type, {}, data, &done}); });
    return result.get();
  }

  Status Send(FrameType type, std::string data) {
    if (queuedSends_.fetch_add(1) >= kSendQueueLimit) {
      queuedSends_.fetch_sub(1);
      return Fail(ErrSendQueueFull);
    }
    auto owned = std::make_shared<std::string>(std::move(data));
    asio::post(ioc_, [this, type, owned] { startWrite(outgoing{type, owned, *owned, nullptr}); });
    return Ok();
  }

  void SetReadDeadline(std::optional<TimePoint> deadline) {
    asio::post(ioc_, [this, deadline] {
      readDeadline_ = deadline;
      if (reading_) armReadTimer();
    });
  }

  void Close() {
    if (ioc_.get_executor().running_in_this_thread()) {
      startClose(nullptr);
      return;
    }
    std::promise<void> done;
    std::future<void> result = done.get_future();
    asio::post(ioc_, [this, &done] { startClose(&done); });
    result.wait();
  }

  int HandshakeStatus() const { return handshakeStatus_; }

 private:
  tcp::socket& lowest() {
    return tls_ ? tlsStream_->next_layer().next_layer().next_layer()
                : plain_->next_layer().next_layer();
  }

  template <typename F>
  void withStream(F&& f) {
    if (tls_) {
      f(*tlsStream_);
    } else {
      f(*plain_);
    }
  }

  // Drops the TCP link: every pending operation completes with an error.
  void dropLink() {
    ErrorCode ignored;
    resolver_.cancel();
    lowest().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().close(ignored);
  }

  // --- dial, on the I/O thread ---

  void startDial() {
    dialTimer_.expires_after(options_.handshakeTimeout);
    dialTimer_.async_wait([this](const ErrorCode& ec) {
      if (!ec) abortDial(ErrHandshakeTimeout);
    });
    if (proxy_) {
      proxyHost_ = proxy_->Hostname();
      proxyPort_ = proxy_->PortOrDefault();
    }
    const std::string& connectHost = proxy_ ? proxyHost_ : targetHost_;
    const std::string& connectPort = proxy_ ? proxyPort_ : targetPort_;
    step_ = proxy_ ? Sprintf("proxyconnect tcp %s", joinHostPort(connectHost, connectPort))
                   : Sprintf("dial tcp %s", joinHostPort(connectHost, connectPort));
    resolver_.async_resolve(
        connectHost, connectPort,
        [this](const ErrorCode& resolveEc, tcp::resolver::results_type results) {
          // Connecting opens the socket again, so an abort that came while
          // the answer was queued must stop it here and before each address.
          if (resolveEc || abortReason_) return finishDial(fromCode(resolveEc));
          auto notAborted = [this](const ErrorCode&, const tcp::endpoint&) {
            return !abortReason_;
          };
          asio::async_connect(lowest(), results, notAborted,
                              [this](const ErrorCode& ec, const tcp::endpoint&) {
                                if (ec) return finishDial(fromCode(ec));
                                afterConnect();
                              });
        });
  }

  void afterConnect() {
    ErrorCode ignored;
    lowest().set_option(tcp::no_delay(true), ignored);
    if (proxy_) return proxyConnect();
    startTls();
  }

  void proxyConnect() {
    std::string authority = joinHostPort(targetHost_, targetPort_);
    proxyRequest_ = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (proxy_->userInfo) {
      proxyRequest_ +=
          "Proxy-Authorization: Basic " + Base64Encode(percentDecode(*proxy_->userInfo)) + "\r\n";
    }
    proxyRequest_ += "\r\n";
    step_ = Sprintf("proxy CONNECT %s", joinHostPort(proxyHost_, proxyPort_));
    asio::async_write(
        lowest(), asio::buffer(proxyRequest_), [this](const ErrorCode& writeEc, size_t) {
          if (writeEc) return finishDial(fromCode(writeEc));
          proxyParser_.emplace();
          proxyParser_->skip(true);
          http::async_read_header(
              lowest(), proxyBuffer_, *proxyParser_, [this](const ErrorCode& ec, size_t) {
                if (ec) return finishDial(fromCode(ec));
                const auto& res = proxyParser_->get();
                if (res.result_int() != 200) {
                  return finishDial(Error(Sprintf("proxy answered %d %s", res.result_int(),
                                                  std::string(res.reason()))));
                }
                if (proxyBuffer_.size() != 0) {
                  return finishDial(Error("unexpected data after the proxy's answer"));
                }
                startTls();
              });
        });
  }

  void startTls() {
    if (!tls_) return startUpgrade();
    step_ = Sprintf("tls handshake with %s", joinHostPort(targetHost_, targetPort_));
    auto& ssl = tlsStream_->next_layer();
    // SNI carries names only, never an address literal.
    ErrorCode notAddress;
    asio::ip::make_address(targetHost_, notAddress);
    // OpenSSL's SSL_set_tlsext_host_name macro casts the name to void* in C style.
    if (notAddress &&
        !SSL_ctrl(ssl.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                  const_cast<char*>(targetHost_.c_str()))) {
      return finishDial(Error("cannot set the TLS server name"));
    }
    ssl.async_handshake(asio::ssl::stream_base::client, [this](const ErrorCode& ec) {
      if (ec) return finishDial(fromCode(ec));
      startUpgrade();
    });
  }

  void startUpgrade() {
    step_ = Sprintf("websocket handshake with %s", joinHostPort(targetHost_, targetPort_));
    withStream([this](auto& stream) {
      // The read limit is kept by startRead, which drops an oversize message instead of failing
      // the link. Only a message far beyond it fails the link: reading that to its end to stay
      // in step with the peer would let the peer keep the link busy with one message for ever.
      stream.read_message_max(options_.readLimit * kDropLimitFactor);
      stream.auto_fragment(false);
      auto headers = options_.headers;
      stream.set_option(ws::stream_base::decorator([headers](ws::request_type& req) {
        for (const auto& [name, value] : headers) req.set(name, value);
      }));
      stream.control_callback([this](ws::frame_type kind, beast::string_view payload) {
        if (kind != ws::frame_type::pong) return;
        peerAnswered();
        if (options_.onPong) options_.onPong(std::string_view(payload.data(), payload.size()));
      });
      stream.async_handshake(
          upgradeResponse_, url_.host, url_.RequestTarget(), [this](const ErrorCode& ec) {
            // The answer is filled in only once it parsed; until then it holds the defaults
            // of an empty response, whose status is no status of the server's.
            if (ec.category() == http::make_error_code(http::error::end_of_stream).category()) {
              return finishDial(
                  Error(Sprintf("websocket: bad handshake answer: %s", ec.message())));
            }
            if (ec && ec.category() != ws::make_error_code(ws::error::closed).category()) {
              return finishDial(fromCode(ec));
            }
            handshakeStatus_ = upgradeResponse_.result_int();
            if (ec) {
              return finishDial(Error::Typed(
                  Sprintf("websocket: bad handshake (HTTP status %d)", handshakeStatus_),
                  BadHandshake{handshakeStatus_}));
            }
            finishDial(std::nullopt);
          });
    });
  }

  void abortDial(const Error& reason) {
    if (phase_ != Phase::Dialing || abortReason_) return;
    abortReason_ = reason;
    dropLink();
  }

  void finishDial(std::optional<Error> err) {
    if (dialDone_ == nullptr) return;
    dialTimer_.cancel();
    if (abortReason_) err = *abortReason_;
    Status st = Ok();
    if (err) {
      st = Fail(Wrap(step_, *err));
      phase_ = Phase::Closed;
      dropLink();
    } else {
      phase_ = Phase::Open;
      schedulePing();
    }
    std::exchange(dialDone_, nullptr)->set_value(std::move(st));
  }

  // --- open socket, on the I/O thread ---

  void schedulePing() {
    if (options_.pingInterval.count() <= 0) return;
    pingTimer_.expires_after(options_.pingInterval);
    pingTimer_.async_wait([this](const ErrorCode& ec) {
      if (ec || phase_ != Phase::Open) return;
      awaitPong();
      if (!pingInFlight_) {
        pingInFlight_ = true;
        withStream([this](auto& stream) {
          stream.async_ping({}, [this](const ErrorCode&) { pingInFlight_ = false; });
        });
      }
      schedulePing();
    });
  }

  // Bytes that arrive show the peer alive as well as a pong does: a pong sent behind a large
  // message reaches us only once the whole message has.
  void peerAnswered() {
    pongTimer_.cancel();
    pongAwaited_ = false;
  }

  // The pong deadline runs from the first ping that is due while none is awaited.
  void awaitPong() {
    if (options_.pongTimeout.count() <= 0 || pongAwaited_) return;
    pongAwaited_ = true;
    pongTimer_.expires_after(options_.pongTimeout);
    pongTimer_.async_wait([this](const ErrorCode& ec) {
      if (ec || !pongAwaited_) return;
      pongTimedOut_ = true;
      dropLink();
    });
  }

  // One read on the wire at a time: the next caller's starts once the one in flight has ended.
  void nextRead() {
    while (!reading_ && !readsWaiting_.empty()) {
      std::promise<Result<Message>>* next = readsWaiting_.front();
      readsWaiting_.pop_front();
      startRead(*next);
    }
  }

  void startRead(std::promise<Result<Message>>& done) {
    if (phase_ != Phase::Open) {
      done.set_value(Fail(ErrSocketClosed));
      return;
    }
    readBuffer_.clear();
    readOversize_ = false;
    readTimedOut_ = false;
    reading_ = true;
    readTimeoutAt_.reset();
    if (options_.readTimeout.count() > 0) {
      readTimeoutAt_ = std::chrono::steady_clock::now() + options_.readTimeout;
    }
    armReadTimer();
    withStream([this, &done](auto& stream) { readSome(done, stream); });
  }

  // The read in flight ends at the earlier of its own time-out and the socket's deadline.
  void armReadTimer() {
    std::optional<TimePoint> at = readTimeoutAt_;
    if (readDeadline_ && (!at || *readDeadline_ < *at)) at = readDeadline_;
    if (!at) {
      readTimer_.cancel();
      return;
    }
    readTimer_.expires_at(*at);
    // An expiry already queued when the deadline moved must not end the read.
    const uint64_t arming = ++readArmings_;
    readTimer_.async_wait([this, arming](const ErrorCode& ec) {
      if (ec || !reading_ || arming != readArmings_) return;
      readTimedOut_ = true;
      dropLink();
    });
  }

  void endRead(std::promise<Result<Message>>& done, Result<Message> result) {
    reading_ = false;
    readTimer_.cancel();
    done.set_value(std::move(result));
    nextRead();
  }

  // One piece of the message at a time, so that one over the limit is read to its end and
  // dropped with bounded memory, and the link stays in step with the peer.
  template <typename Stream>
  void readSome(std::promise<Result<Message>>& done, Stream& stream) {
    stream.async_read_some(
        readBuffer_, kReadPiece, [this, &done, &stream](const ErrorCode& ec, size_t) {
          if (ec) return endRead(done, Fail(readError(ec, stream)));
          peerAnswered();
          if (readOversize_ || readBuffer_.size() > options_.readLimit) {
            readOversize_ = true;
            readBuffer_.clear();
          }
          if (!stream.is_message_done()) return readSome(done, stream);
          if (readOversize_) return endRead(done, Fail(ErrMessageTooLarge));
          endRead(done, Message{stream.got_text() ? FrameType::Text : FrameType::Binary,
                                beast::buffers_to_string(readBuffer_.data())});
        });
  }

  template <typename Stream>
  Error readError(const ErrorCode& ec, Stream& stream) {
    if (readTimedOut_) return ErrReadTimeout;
    if (pongTimedOut_) return ErrPongTimeout;
    if (phase_ == Phase::Closing || phase_ == Phase::Closed) return ErrSocketClosed;
    if (ec == ws::error::closed) {
      const auto& reason = stream.reason();
      return Error(Sprintf("websocket: close %d %s", static_cast<int>(reason.code),
                           std::string(reason.reason.data(), reason.reason.size())));
    }
    return Error(Sprintf("websocket: %s", ec.message()));
  }

  // Writes and sends queue in the order they came; one is on the wire at a time.
  void startWrite(outgoing message) {
    outbox_.push_back(std::move(message));
    if (!writing_) writeNext();
  }

  void writeNext() {
    if (outbox_.empty()) return;
    if (phase_ != Phase::Open) return failOutbox(ErrSocketClosed);
    writing_ = true;
    writeTimedOut_ = false;
    if (options_.writeTimeout.count() > 0) {
      writeTimer_.expires_after(options_.writeTimeout);
      writeTimer_.async_wait([this](const ErrorCode& ec) {
        if (ec) return;
        writeTimedOut_ = true;
        dropLink();
      });
    }
    const outgoing& message = outbox_.front();
    withStream([this, &message](auto& stream) {
      stream.binary(message.type == FrameType::Binary);
      stream.async_write(asio::buffer(message.data.data(), message.data.size()),
                         [this](const ErrorCode& ec, size_t) {
                           writeTimer_.cancel();
                           writing_ = false;
                           if (!ec) {
                             finishWrite(Ok());
                             return writeNext();
                           }
                           // The link is gone: what waits behind this message fails with it.
                           failOutbox(writeError(ec));
                         });
    });
  }

  Error writeError(const ErrorCode& ec) const {
    if (writeTimedOut_) return ErrWriteTimeout;
    if (pongTimedOut_) return ErrPongTimeout;
    if (phase_ != Phase::Open) return ErrSocketClosed;
    return Error(Sprintf("websocket: %s", ec.message()));
  }

  // Ends the first message of the outbox with st.
  void finishWrite(Status st) {
    outgoing message = std::move(outbox_.front());
    outbox_.pop_front();
    if (message.done) {
      message.done->set_value(std::move(st));
    } else {
      queuedSends_.fetch_sub(1);
    }
  }

  void failOutbox(const Error& err) {
    while (!outbox_.empty()) finishWrite(Fail(err));
  }

  void startClose(std::promise<void>* waiter) {
    if (phase_ == Phase::Closed) {
      if (waiter) waiter->set_value();
      return;
    }
    if (waiter) closeWaiters_.push_back(waiter);
    if (phase_ == Phase::Closing) return;
    if (phase_ == Phase::Dialing) {
      // A dial still runs only when its owner goes away; Dial reports the abort.
      abortDial(ErrSocketClosed);
      finishClose();
      return;
    }
    phase_ = Phase::Closing;
    pingTimer_.cancel();
    pongTimer_.cancel();
    pongAwaited_ = false;
    closeTimer_.expires_after(kCloseWait);
    closeTimer_.async_wait([this](const ErrorCode& ec) {
      if (!ec) dropLink();
    });
    withStream([this](auto& stream) {
      stream.async_close(ws::close_code::normal, [this](const ErrorCode&) {
        closeTimer_.cancel();
        dropLink();
        finishClose();
      });
    });
  }

  void finishClose() {
    phase_ = Phase::Closed;
    for (auto* w : closeWaiters_) w->set_value();
    closeWaiters_.clear();
  }

  // Configuration.
  Url url_;
  std::optional<Url> proxy_;
  Options options_;
  bool tls_ = false;
  std::string targetHost_, targetPort_, proxyHost_, proxyPort_;

  // I/O state; touched only on the I/O thread once the thread runs.
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::optional<asio::ssl::context> sslCtx_;
  tcp::resolver resolver_;
  std::optional<PlainStream> plain_;
  std::optional<TlsStream> tlsStream_;
  asio::steady_timer dialTimer_, readTimer_, writeTimer_, pingTimer_, pongTimer_, closeTimer_;
  Phase phase_ = Phase::Dialing;
  std::promise<Status>* dialDone_ = nullptr;
  std::optional<Error> abortReason_;
  std::string step_;
  std::string proxyRequest_;
  beast::flat_buffer proxyBuffer_;
  std::optional<http::response_parser<http::empty_body>> proxyParser_;
  ws::response_type upgradeResponse_;
  int handshakeStatus_ = 0;
  beast::flat_buffer readBuffer_;
  bool reading_ = false;
  // The callers' reads that wait for the one in flight to end, in the order they came.
  std::deque<std::promise<Result<Message>>*> readsWaiting_;
  std::optional<TimePoint> readTimeoutAt_;  // of the read in flight, from Options::readTimeout
  std::optional<TimePoint> readDeadline_;   // set by SetReadDeadline
  uint64_t readArmings_ = 0;
  std::deque<outgoing> outbox_;
  bool writing_ = false;
  bool readTimedOut_ = false, writeTimedOut_ = false, pingInFlight_ = false;
  bool pongAwaited_ = false, pongTimedOut_ = false, readOversize_ = false;
  std::vector<std::promise<void>*> closeWaiters_;

  std::atomic<size_t> queuedSends_{0};  // guards: Send's messages not yet written; Send's callers
                                        // add, the I/O thread takes away

  // Last, so it is joined before anything it touches is destroyed.
  std::jthread thread_;
};

Socket::Socket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Socket::~Socket() = default;
Result<Message> Socket::Read() { return impl_->Read(); }
Status Socket::Write(FrameType type, std::string_view data) { return impl_->Write(type, data); }
Status Socket::Send(FrameType type, std::string data) { return impl_->Send(type, std::move(data)); }
void Socket::SetReadDeadline(std::optional<TimePoint> deadline) {
  impl_->SetReadDeadline(deadline);
}
void Socket::Close() { impl_->Close(); }
int Socket::HandshakeStatus() const { return impl_->HandshakeStatus(); }

Result<std::unique_ptr<Socket>> Dial(const Context& ctx, std::string_view url,
                                     const Options& options) {
  Result<Url> parsed = ParseUrl(url);
  if (!parsed) return Fail(Wrap("parse url", parsed.error()));
  if ((parsed->scheme != "ws" && parsed->scheme != "wss") || parsed->host.empty()) {
    return Fail("websocket: malformed ws or wss URL");
  }
  std::optional<Url> proxy;
  if (options.proxyFromEnvironment) {
    Result<std::optional<Url>> p = ProxyFor(*parsed, options.environment);
    if (!p) return Fail(Wrap("proxy", p.error()));
    proxy = *p;
  }
  if (ctx.Done()) return Fail(ctx.Err().error());
  std::shared_ptr<Socket::Impl> impl;
  try {
    impl = std::make_shared<Socket::Impl>(std::move(*parsed), std::move(proxy), options);
  } catch (const std::system_error& e) {
    // Out of tasks: this dial fails like any other, and the caller's retry comes later.
    return Fail(Sprintf("websocket: start the I/O task: %s", e.what()));
  }
  if (Status st = impl->Setup(); !st) return Fail(st.error());
  if (Status st = impl->Dial(ctx); !st) return Fail(st.error());
  return std::make_unique<Socket>(std::move(impl));
}

}  // namespace common::websocket
