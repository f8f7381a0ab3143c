/*
 * Keeps one signed websocket to the cloud open from a single loop task. On each beat the loop
 * dials, publishes the outcome, then reads until the link fails, handing each message to the
 * reader, and drops the connection before the next beat. Writers and Close run on other tasks and
 * meet the loop at the mutex around the current connection. Close cancels a context of its own
 * that the loop also follows, so it can end a dial, a sleep or a read.
 */
#include "kindrel/internal/client/cloud/websocket.hpp"

#include <chrono>

#include "common/websocket/url.hpp"
#include "kindrel/internal/client/cloud/commands/commands.hpp"
#include "kindrel/internal/utils/rfc3339.hpp"
#include "kindrel/logs/logger.hpp"

namespace kindrel::client::cloud {
namespace {

// The link error of a refused upgrade, or nullptr for a status that is a plain dial failure.
const common::Error* refusal(int status) {
  switch (status) {
    case 401:
      return &ErrUnauthorized;
    case 404:
      return &ErrAuthentication;
    case 409:
      return &ErrConflict;
    case 426:
      return &ErrOutdated;
    case 429:
      return &ErrTooManyRequests;
    // Any other status, such as 503, is not a counted refusal: connect returns the dial error and
    // the loop keeps trying.
    default:
      return nullptr;
  }
}

}  // namespace

Websocket::Websocket(std::shared_ptr<Dialer> dialer, std::string url, ClientInfo info,
                     common::Duration reconnectEvery, common::Duration pingEvery,
                     common::Clock& clock)
    : dialer_(std::move(dialer)),
      url_(std::move(url)),
      info_(std::move(info)),
      reconnectEvery_(reconnectEvery),
      pingEvery_(pingEvery),
      clock_(clock) {
  // Independent of the caller's context, which only arrives with StartConnectionLoop, so Close
  // works even before the loop has started.
  std::tie(stop_, stopCancel_) = common::WithCancel(common::Context::Background());
}

// Close must come before the join, or the loop would go on retrying and the join would wait for
// it. The loop task cannot join itself, so the reader must not destroy this object.
Websocket::~Websocket() {
  Close();
  if (loopTask_.joinable()) loopTask_.join();
}

void Websocket::StartConnectionLoop(const common::Context& ctx, Reader reader) {
  // A finished thread stays joinable until it is joined, so a second call does nothing even after
  // the loop has ended.
  if (loopTask_.joinable()) return;
  reader_ = std::move(reader);
  // Set before the task starts, so Retrying is true as soon as this call returns. At the end it is
  // cleared before the listener is told, so the listener already sees false.
  retrying_.store(true);
  loopTask_ = std::jthread([this, ctx] {
    // The loop ends with the caller's context or with Close, whichever comes first.
    auto [loopCtx, cancel] = common::WithCancel(ctx);
    auto stopped = stop_.OnDone(cancel);
    loop(loopCtx);
    cancel();
    retrying_.store(false);
    retryEnd_.Notify();
  });
}

common::Status Websocket::WriteMessage(std::string_view text) {
  // Held for the whole write, so writers take turns; a write that arrives during a dial waits for
  // the dial to end.
  std::lock_guard lock(mu_);
  logs::Debugf("Websocket: write msg(%v)", text);
  if (!conn_) return common::Fail(ErrNoConnection);
  return conn_->WriteMessage(FrameType::Text, text);
}

void Websocket::ping(Connection& conn) {
  logs::Debugf("Websocket: write msg(%v)", commands::kPing);
  // A failed ping is only logged; a dead link is noticed by the read loop.
  if (auto st = conn.SendMessage(FrameType::Text, std::string(commands::kPing)); !st) {
    logs::Debugf("Websocket: ping not sent(%v)", st.error());
  }
}

bool Websocket::Close() {
  // The stop comes first: it aborts a dial in flight, which holds the mutex.
  stopCancel_();
  return dropConnection(true);
}

// The connection is taken out under the mutex but closed after it is released, so a slow close
// does not hold up writers. Only the first call with close set returns true; drops made by the
// loop leave closed_ alone.
bool Websocket::dropConnection(bool close) {
  std::shared_ptr<Connection> conn;
  bool first = false;
  {
    std::lock_guard lock(mu_);
    conn = std::exchange(conn_, nullptr);
    if (close) first = !std::exchange(closed_, true);
  }
  if (conn) conn->Close();
  return first;
}

common::Status Websocket::connect(const common::Context& ctx) {
  std::lock_guard lock(mu_);
  // Wall-clock time, not clock_, because the timestamp is part of the signed text that the cloud
  // checks.
  auto unix = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  auto header = AuthHeaders(url_, info_, unix);
  if (!header) {
    logs::Errorf("Websocket: building auth headers(%v)", header.error());
    return common::Fail(header.error());
  }
  // The dial ends at the timeout or with the loop's context, whichever comes first.
  auto [dialCtx, cancel] = common::WithTimeout(ctx, kDialTimeout);
  auto conn = dialer_->Dial(dialCtx, url_, *header);
  cancel();
  // A dial that the end of the service cut short is no failure of the link.
  if (!conn && ctx.Done()) return common::Fail(conn.error());
  if (!conn) {
    if (const auto* bad = common::As<common::websocket::BadHandshake>(conn.error())) {
      logs::Errorf("Websocket: handshake rejected with status(%d)", bad->status);
      if (const common::Error* err = refusal(bad->status)) return common::Fail(*err);
    }
    logs::Errorf("Websocket: no connection(%v)", common::websocket::RedactUrl(url_));
    return common::Fail(conn.error());
  }
  conn_ = std::move(*conn);
  logs::Debugf("Websocket: connection successfully established with(%s)",
               common::websocket::RedactUrl(url_));
  return common::Ok();
}

void Websocket::loop(const common::Context& ctx) {
  common::TimePoint nextTick = clock_.Now() + reconnectEvery_;
  for (;;) {
    // With a 10 s period, a link that came up at 10 s and fails at 47 s finds the tick of 20 s
    // overdue, so it redials at once; the next tick then moves to 50 s.
    common::Duration wait = nextTick - clock_.Now();
    if (wait > common::Duration::zero()) {
      if (!common::Sleep(ctx, wait, clock_)) return;
    } else if (ctx.Done()) {
      return;
    }
    // Ticks that fell due while this task was busy are dropped, one is kept: the ticker's beat.
    for (common::TimePoint now = clock_.Now(); nextTick <= now;) nextTick += reconnectEvery_;

    // The sixth counted refusal in a row makes this true, so the loop ends one beat later without
    // a seventh dial.
    if (errCount_ > kMaxRefusals) {
      logs::Infof(
          "Websocket: many reconnection errors, please fix the problem described above and "
          "restart.");
      return;
    }
    common::Status st = connect(ctx);
    if (!st) {
      const common::Error& err = st.error();
      // An attempt cut short by shutdown publishes no state.
      if (ctx.Done()) return;
      // Ends the retrying at once, as does a rejected authorization below; the refusals after
      // those are counted and retried.
      if (common::Is(err, ErrTooManyRequests)) {
        logs::Errorf(
            "Websocket: the cloud has rate limited your connections, reconnection attempts "
            "stopped. Wait a few minutes and restart Quelda Kindrel.");
        state_.Publish(err);
        return;
      }
      if (common::Is(err, ErrUnauthorized)) {
        logs::Errorf(
            "Websocket: cloud rejected the authorization, reconnection attempts stopped. Check "
            "the system date, time and time zone (current UTC time: %s), the request signature "
            "depends on it. If the time is correct, your .qkf file is invalid: download a new "
            "file from your personal account. Then restart Quelda Kindrel.",
            utils::FormatRFC3339(std::chrono::system_clock::now()));
        state_.Publish(err);
        return;
      }
      if (common::Is(err, ErrAuthentication)) {
        logs::Errorf(
            "Websocket: your .qkf file have incorrect key, download a new file from your "
            "personal account.");
        ++errCount_;
        state_.Publish(err);
      } else if (common::Is(err, ErrConflict)) {
        logs::Errorf(
            "Websocket: your .qkf file is already in use by another instance of Quelda Kindrel. "
            "Please close the other instance or refresh your key and download it again.");
        ++errCount_;
        state_.Publish(err);
      } else if (common::Is(err, ErrOutdated)) {
        logs::Errorf(
            "Websocket: your Quelda Kindrel version is outdated and no longer supported by the "
            "cloud. Please install the latest version.");
        ++errCount_;
        state_.Publish(err);
      } else {
        // Plain failures neither raise nor reset the count of refusals.
        state_.Publish(ErrConnection);
      }
      continue;
    }

    errCount_ = 0;
    state_.Publish(std::nullopt);
    // Stays as it is when Close takes the connection away between the dial and the lookup below.
    common::Error err = ErrReadNoConnection;
    if (std::shared_ptr<Connection> conn = current()) {
      // The ping queues behind the writes in flight, so the timer never waits for the link.
      common::Ticker pinger(clock_, pingEvery_, [this, conn] { ping(*conn); });
      err = readLoop(ctx);
    }
    // The ping ticker's scope has ended here, and the connection goes before the state is
    // published, so whoever sees the error finds no old connection to write to.
    dropConnection();
    state_.Publish(err);
  }
}

std::shared_ptr<Connection> Websocket::current() {
  std::lock_guard lock(mu_);
  return conn_;
}

common::Error Websocket::readLoop(const common::Context& ctx) {
  for (;;) {
    // The shared pointer keeps the connection alive through the read even if Close drops it
    // meanwhile.
    std::shared_ptr<Connection> conn = current();
    if (!conn) return ErrReadNoConnection;
    // The end of the service or of this link wakes the read in flight.
    auto wake = ctx.OnDone([conn] { conn->Close(); });
    // The socket keeps the deadline on its own timer: no task waits for it.
    conn->SetReadDeadline(std::chrono::steady_clock::now() + 2 * pingEvery_);
    // The deadline is renewed before each read: with pings every 5 s, a link on which nothing
    // arrives for 10 s fails here.
    auto msg = conn->NextReader();
    if (!msg) return ErrConnection;
    reader_(msg->data, ctx);
    // The reader may have returned because the context ended; that error is passed on instead of
    // starting another read.
    if (auto st = ctx.Err(); !st) return st.error();
  }
}

}  // namespace kindrel::client::cloud
