#include "vesk/internal/device/communication/session_sender.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "common/format.hpp"
#include "tools/radiosim/delay_proxy.hpp"
#include "tools/radiosim/radio.hpp"
#include "tools/radiosim/session_radio.hpp"
#include "vesk/pkg/logs/capture.hpp"

namespace vesk::device::communication {
namespace {

using namespace std::chrono_literals;
using tools::radiosim::Bytes;
using tools::radiosim::Frame;
using tools::radiosim::InfoMode;
using tools::radiosim::OpenMode;
using tools::radiosim::SessionRadio;
using tools::radiosim::SessionRadioConfig;

constexpr uint16_t kProduct = 0xFF01;
constexpr uint16_t kPing = 30;
constexpr uint16_t kOpenClose = 29;
constexpr uint16_t kInfo = 26;
constexpr uint16_t kSec = 0x02;

tools::radiosim::SecureConfig TestSecure() {
  tools::radiosim::SecureConfig s;
  for (size_t i = 0; i < 32; ++i) s.key[i] = static_cast<uint8_t>(0x40 + 3 * i);
  const std::string d = "rig-derive-1", c = "rig-confirm-label";
  std::copy(d.begin(), d.end(), s.deriveLabel.begin());
  std::copy(c.begin(), c.end(), s.confirmLabel.begin());
  for (size_t i = 0; i < 16; ++i) s.chipUid[i] = static_cast<uint8_t>(0xC0 + i);
  return s;
}

SessionConfig Config(bool keyed) {
  SessionConfig c;
  c.Product = kProduct;
  c.PingID = kPing;
  c.OpenCloseID = kOpenClose;
  c.InfoID = kInfo;
  c.InfoAddr = 1;
  c.RetryWait = 200ms;
  c.Timeouts[18] = Timeout{0ms, 0, true};
  c.Timeouts[40] = Timeout{50ms, 0, false};
  c.Timeouts[41] = Timeout{50ms, 3, false};
  if (keyed) {
    const auto s = TestSecure();
    c.Key = s.key;
    c.Labels = sec::Labels{s.deriveLabel, s.confirmLabel};
  }
  return c;
}

// Scripted answers, built field by field (the record has many optional parts).
tools::radiosim::Reply Lose() {
  tools::radiosim::Reply r;
  r.lose = true;
  return r;
}
tools::radiosim::Reply Answer(Bytes payload, int32_t status = 0) {
  tools::radiosim::Reply r;
  r.payload = std::move(payload);
  r.status = status;
  return r;
}

Datagram Request(uint16_t cmd, uint32_t addr, Bytes payload = {}) {
  return tools::radiosim::EncodeFrame(Frame{kProduct, cmd, addr, 0, std::move(payload)});
}

// A session sender talking to a simulated radio over loopback, its Process running.
struct SessionRig {
  explicit SessionRig(bool keyed, SessionConfig config,
                      std::optional<SessionRadioConfig> rc = std::nullopt,
                      common::Clock* clock = nullptr)
      : radio([&] {
          SessionRadioConfig r = rc.value_or(SessionRadioConfig{});
          if (keyed && !r.secure) r.secure = TestSecure();
          return r;
        }()),
        clk(clock ? *clock : manual) {
    EXPECT_TRUE(radio.Start());
    auto udp = udpCommands::udpClient::UdpClient::NewUdpClient(
        0, common::Sprintf("127.0.0.1:%d", radio.Port()), true, 1 << 20, "127.0.0.1");
    EXPECT_TRUE(udp.has_value());
    sender = SessionSender::NewSessionSender(std::move(*udp), std::move(config), clk);
    EXPECT_TRUE(sender->Connect().has_value());
    std::tie(ctx, cancel) = common::WithCancel(common::Context::Background());
    process = std::jthread([this] { sender->Process(ctx); });
  }
  explicit SessionRig(bool keyed) : SessionRig(keyed, Config(keyed)) {}
  ~SessionRig() {
    cancel();
    sender->Close();
    process.join();
    radio.Stop();
  }
  // Runs f on its own task and moves the manual clock on in steps while the radio is quiet:
  // after each request, and after each timer the clock fires, the clock stands still for a
  // moment of real time, so an answer on its way is never overtaken by its own time-out and a
  // loaded machine's slow reaction to a time-out does not let the clock run on past the next
  // attempt.
  template <typename F>
  auto Drive(F&& f, common::Duration step = 10ms) {
    constexpr auto kQuiet = 50ms;
    auto fut = std::async(std::launch::async, std::forward<F>(f));
    size_t seen = radio.Requests().size();
    auto quietSince = std::chrono::steady_clock::now();
    for (int i = 0; i < 100000 && fut.wait_for(1ms) != std::future_status::ready; ++i) {
      const size_t n = radio.Requests().size();
      const auto now = std::chrono::steady_clock::now();
      if (n != seen) {
        seen = n;
        quietSince = now;
      } else if (now - quietSince >= kQuiet) {
        const size_t armed = manual.Pending();
        manual.Advance(step);
        if (manual.Pending() < armed) quietSince = std::chrono::steady_clock::now();
      }
    }
    return fut.get();
  }
  QueuePtr Subscribe(uint16_t cmd) {
    auto q = std::make_shared<Queue>(64);
    sender->Events()->Receive(udpCommands::NewStreamKey(cmd), q);
    return q;
  }

  common::ManualClock manual;
  SessionRadio radio;
  common::Clock& clk;
  std::unique_ptr<SessionSender> sender;
  common::Context ctx;
  common::CancelFunc cancel;
  std::jthread process;
};

TEST(SessionSender, PongIsTheFixedFrameAndOnlyWhileOwned) {
  SessionRig rig(false);
  rig.radio.SendRaw(Request(99, 0));  // lets the radio learn the host's address
  ASSERT_FALSE(rig.sender->Exchange(Request(5, 0)).Err);

  const common::TimePoint before = rig.sender->LastPing();
  rig.manual.Advance(3s);
  rig.radio.SendPing();
  ASSERT_FALSE(rig.sender->Exchange(Request(5, 0)).Err);  // the ping was handled first
  EXPECT_GT(rig.sender->LastPing(), before) << "a ping refreshes the time while not owned";
  ASSERT_TRUE(rig.sender->OpenSession(rig.ctx).has_value());
  rig.radio.SendPing();
  ASSERT_TRUE(rig.radio.AwaitCount(kPing, 1));
  const Bytes want = {0x01, 0xFF, 0x1E, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                      0x00, 0x00, 0x00, 0x00, 0x03, 0x15, 0x1F, 0x04, 0x01};
  EXPECT_EQ(rig.radio.Requests().back().raw, want);
  rig.sender->CloseSession();
  EXPECT_FALSE(rig.radio.SessionOpen());
  rig.radio.SendPing();
  ASSERT_FALSE(rig.sender->Exchange(Request(5, 0)).Err);  // the ping was handled first
  EXPECT_EQ(rig.radio.Count(kPing), 1u) << "no pong once the session is released";
}

TEST(SessionSender, AttemptsTimeOutsAndAnswerMatching) {
  SessionRig rig(false);
  // 18 bytes without a table entry: three attempts of 150 ms. Only the watchdog's tick is armed
  // before the exchange; a lone exchange runs on its caller's task, so while an attempt waits
  // only the attempt's time-out is armed too. The clock moves on only once an attempt's
  // time-out is armed, so each attempt is seen to wait 150 ms of the injected clock, neither
  // less nor more.
  rig.radio.Script(7, {Lose()});
  ASSERT_TRUE(rig.manual.AwaitPending(1));
  const size_t waiting = rig.manual.Pending() + 1;
  auto exchange =
      std::async(std::launch::async, [&] { return rig.sender->Exchange(Request(7, 3)); });
  [&] {
    for (size_t attempt = 1; attempt <= 3; ++attempt) {
      SCOPED_TRACE(attempt);
      ASSERT_TRUE(rig.radio.AwaitCount(7, attempt));
      ASSERT_TRUE(rig.manual.AwaitPending(waiting));
      rig.manual.Advance(149ms);
      EXPECT_EQ(rig.manual.Pending(), waiting) << "the attempt still waits";
      EXPECT_EQ(rig.radio.Count(7), attempt);
      rig.manual.Advance(1ms);  // its time-out: the next attempt, or the end of the exchange
    }
  }();
  if (::testing::Test::HasFatalFailure()) rig.sender->Close();  // ends the exchange's wait
  Reply r = exchange.get();
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(common::Is(*r.Err, ErrTimeout));
  EXPECT_EQ(r.Err->Message(), "cmd 7 addr 3: session sender: no reply");
  EXPECT_EQ(rig.radio.Count(7), 3u);

  // NoReply returns at once; Attempts 0 is one attempt.
  Reply none = rig.sender->Exchange(Request(18, 0, {1}));
  EXPECT_FALSE(none.Err);
  EXPECT_FALSE(none.Answer.has_value());
  rig.radio.Script(40, {Lose()});
  EXPECT_TRUE(rig.Drive([&] { return rig.sender->Exchange(Request(40, 0, {1})); }).Err);
  EXPECT_EQ(rig.radio.Count(40), 1u);

  // Loss then an answer: retried within the policy.
  rig.radio.Script(41, {Lose(), Lose(), Answer({9, 8})});
  Reply retried = rig.Drive([&] { return rig.sender->Exchange(Request(41, 0, {1})); });
  ASSERT_FALSE(retried.Err) << retried.Err->Message();
  EXPECT_EQ(retried.Answer->size(), 20u);
  EXPECT_EQ(rig.radio.Count(41), 3u);

  // A refusal is returned with its answer and not retried.
  rig.radio.Script(42, {Answer({}, -7)});
  Reply refused = rig.sender->Exchange(Request(42, 0, {1}));
  ASSERT_TRUE(refused.Err);
  const StatusError* se = common::As<StatusError>(*refused.Err);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Cmd, 42);
  EXPECT_EQ(se->Status, -7);
  EXPECT_EQ(refused.Err->Message(), "device refused cmd 42 with status -7");
  EXPECT_TRUE(refused.Answer.has_value());
  EXPECT_EQ(rig.radio.Count(42), 1u);
}

TEST(SessionSender, UnclaimedAnswersGoToTheEventListener) {
  SessionRig rig(false);
  auto q43 = rig.Subscribe(43);
  auto q44 = rig.Subscribe(44);
  auto q45 = rig.Subscribe(45);

  // Two answers: the first is the answer, the second an event.
  auto twice = Answer({1});
  twice.duplicates = 1;
  rig.radio.Script(43, {twice});
  ASSERT_FALSE(rig.sender->Exchange(Request(43, 5, {0})).Err);
  auto dup = q43->RecvFor(2s);
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ((*dup)[6], 5);

  // The right command id at another address is not the answer.
  auto moved = Answer({});
  moved.wrongAddress = true;
  rig.radio.Script(44, {moved});
  Reply wrong = rig.Drive([&] { return rig.sender->Exchange(Request(44, 5, {0})); });
  ASSERT_TRUE(wrong.Err);
  EXPECT_TRUE(common::Is(*wrong.Err, ErrTimeout));
  auto other = q44->RecvFor(2s);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ((*other)[6], 6);

  // An answer that arrives after its attempts gave up: the radio waits 400 ms of real time,
  // the three attempts of 100 ms pass on the manual clock in a fraction of that.
  auto slow = Answer({});
  slow.delay = 400ms;
  rig.radio.Script(45, {slow});
  Reply lateReply = rig.Drive([&] { return rig.sender->Exchange(Request(45, 0, {0})); }, 20ms);
  ASSERT_TRUE(lateReply.Err);
  EXPECT_TRUE(common::Is(*lateReply.Err, ErrTimeout));
  auto arrived = q45->RecvFor(2s);
  EXPECT_TRUE(arrived.has_value()) << "a late answer is an event";
}

TEST(SessionSender, ReceivedDatagramChecks) {
  logs::Capture cap;
  SessionRig rig(false);
  auto q = rig.Subscribe(24);
  rig.radio.SendRaw(Request(99, 0));
  ASSERT_FALSE(rig.sender->Exchange(Request(5, 0)).Err);

  Bytes good = tools::radiosim::EncodeFrame(Frame{kProduct, 24, 0, 0, {1, 2, 3}});
  Bytes trailing = good;
  trailing.insert(trailing.end(), {7, 7, 7, 7, 7});
  Bytes badCrc = good;
  badCrc[14] ^= 1;
  Bytes longLen = tools::radiosim::EncodeFrame(Frame{kProduct, 24, 0, 0, Bytes(1201)});
  Bytes cut = good;
  cut.pop_back();
  struct Case {
    const char* name;
    Bytes datagram;
    const char* log;
  } cases[] = {
      {"short", Bytes(17, 0), "frame of 17 bytes is shorter than header"},
      {"length beyond datagram", cut, "frame data length 3 does not fit datagram of 20 bytes"},
      {"length above 1200", longLen, "frame data length 1201 does not fit datagram of 1219 bytes"},
      {"bad crc", badCrc, "frame crc mismatch"},
      {"foreign product", tools::radiosim::EncodeFrame(Frame{0xFF22, 24, 0, 0, {1}}),
       "foreign product 0xff22"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.radio.SendRaw(c.datagram);
  }
  rig.radio.SendRaw(trailing);
  auto got = q->RecvFor(2s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, good) << "cut to header plus length";
  EXPECT_FALSE(q->TryRecv().has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cap.Count(std::string("SessionSender:dispatch:drop datagram: ") + c.log), 1u);
  }
}

TEST(SessionSender, OpenSessionRefusedTwiceIsBusyAndSilentIsNotRetried) {
  {
    SessionRig rig(false);
    rig.radio.RefuseOpens(2);
    auto s = rig.Drive([&] { return rig.sender->OpenSession(rig.ctx); });
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(common::Is(s.error(), ErrBusy));
    EXPECT_EQ(rig.radio.Count(kOpenClose), 2u);
    EXPECT_FALSE(rig.sender->Owned());
  }
  {
    SessionRig rig(false);
    rig.radio.RefuseOpens(1);
    EXPECT_TRUE(rig.Drive([&] { return rig.sender->OpenSession(rig.ctx); }).has_value());
    EXPECT_TRUE(rig.sender->Owned());
  }
  {
    SessionRig rig(false);
    rig.radio.SetSilent(true);
    auto s = rig.Drive([&] { return rig.sender->OpenSession(rig.ctx); });
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(common::Is(s.error(), ErrTimeout));
    EXPECT_EQ(rig.radio.Count(kOpenClose), 3u) << "one open, its three attempts, no retry";
  }
}

TEST(SessionSender, HandshakeOutcomes) {
  struct Case {
    const char* name;
    InfoMode info;
    OpenMode open;
    bool probe;
    const common::Error* want;  // nullptr: success
    size_t infoRequests;
    const char* text;
  } cases[] = {
      {"good", InfoMode::Answer, OpenMode::Answer, true, nullptr, 1, ""},
      {"old firmware", InfoMode::OldFirmware, OpenMode::Answer, true, &ErrOldFirmware, 1, ""},
      {"silent, probe answered", InfoMode::Silent, OpenMode::Answer, true, &ErrUnsupported, 3, ""},
      {"silent radio", InfoMode::Silent, OpenMode::Answer, false, &ErrTimeout, 6,
       "secure info: device does not answer"},
      // A failed handshake gets the one retry.
      {"bad confirm", InfoMode::Answer, OpenMode::BadConfirm, true, &ErrHandshake, 2,
       "device confirm does not match"},
      {"short info", InfoMode::Short, OpenMode::Answer, true, &ErrHandshake, 2,
       "secure info of 29 bytes, want 30"},
      {"no handshake 0", InfoMode::NoHandshake0, OpenMode::Answer, true, &ErrHandshake, 2,
       "does not support handshake 0"},
      {"short open reply", InfoMode::Answer, OpenMode::Short, true, &ErrHandshake, 2,
       "secure open reply of 35 bytes, want 36"},
      {"session taken", InfoMode::Answer, OpenMode::Busy, true, &ErrBusy, 2, ""},
      {"open unanswered", InfoMode::Answer, OpenMode::Silent, true, &ErrTimeout, 2,
       "secure open: device does not answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRig rig(true);
    rig.radio.SetInfoMode(c.info);
    rig.radio.SetOpenMode(c.open);
    rig.radio.SetProbeAnswers(c.probe);
    auto s = rig.Drive([&] { return rig.sender->OpenSession(rig.ctx); });
    auto infos = [&] {
      size_t n = 0;
      for (const auto& r : rig.radio.Requests()) n += r.frame.cmd == kSec && r.frame.address == 0;
      return n;
    };
    EXPECT_EQ(infos(), c.infoRequests);
    if (c.want == nullptr) {
      ASSERT_TRUE(s.has_value()) << s.error().Message();
      EXPECT_TRUE(rig.sender->Owned());
      EXPECT_TRUE(rig.sender->SecureActive());
      EXPECT_TRUE(rig.radio.SessionOpen());
      EXPECT_TRUE(rig.radio.Requests().back().sealed) << "the open request travels sealed";
      continue;
    }
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(common::Is(s.error(), *c.want)) << s.error().Message();
    EXPECT_NE(s.error().Message().find(c.text), std::string::npos) << s.error().Message();
    EXPECT_FALSE(rig.sender->Owned());
    EXPECT_FALSE(rig.sender->SecureActive());
    if (c.want == &ErrOldFirmware) {
      EXPECT_EQ(rig.radio.Requests().size(), 1u);
    }
  }
}

TEST(SessionSender, KeyMissingFailsAtOnce) {
  SessionConfig c = Config(false);
  c.KeyError =
      common::Errorf("product key %#04x: not in the secrets file: %w", kProduct, ErrKeyMissing);
  SessionRig rig(false, c);
  auto s = rig.sender->OpenSession(rig.ctx);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(common::Is(s.error(), ErrKeyMissing));
  EXPECT_TRUE(rig.radio.Requests().empty());
}

TEST(SessionSender, DriverConfigsTakeTheKeyFromTheSecretsFile) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("session_secrets_" + std::to_string(::getpid())))
          .string();
  ::setenv(std::string(sec::kSecretsFileEnv).c_str(), path.c_str(), 1);
  std::ofstream(path) << "product-ff22-a = " << std::string(64, '0') << "\n"
                      << "product-ff22-b = " << std::string(62, '0') << "5a\n"
                      << "derive-label = 000102030405060708090a0b\n"
                      << "confirm-label = 000102030405060708090a0b0c0d0e0f10\n";
  ::chmod(path.c_str(), 0600);
  const SessionConfig vek = fw93SessionConfig(0xFF22);
  ASSERT_FALSE(vek.KeyError.has_value()) << vek.KeyError->Message();
  ASSERT_TRUE(vek.Key.has_value());
  EXPECT_EQ((*vek.Key)[31], 0x5A);
  EXPECT_EQ(vek.Labels.ConfirmLabel[16], 0x10);
  EXPECT_EQ(vek.PingID, 30);
  EXPECT_EQ(vek.OpenCloseID, 29);
  EXPECT_TRUE(vek.Timeouts.at(52).NoReply);
  EXPECT_EQ(vek.Timeouts.at(48).Wait, 50ms);

  // A keyed product without its key: an error of its own, not a plain session.
  const SessionConfig zarn = fw93SessionConfig(0xFF01);
  EXPECT_FALSE(zarn.Key.has_value());
  ASSERT_TRUE(zarn.KeyError.has_value());
  EXPECT_TRUE(common::Is(*zarn.KeyError, ErrKeyMissing));
  const SessionConfig ddc = ddc30SessionConfig();
  ASSERT_TRUE(ddc.KeyError.has_value());
  EXPECT_EQ(ddc.PingID, 9);
  ::unsetenv(std::string(sec::kSecretsFileEnv).c_str());
  std::filesystem::remove(path);
}

TEST(SessionSender, SecureSessionCommandsPongsAndRehandshake) {
  logs::Capture cap;
  SessionRig rig(true);
  ASSERT_TRUE(rig.sender->OpenSession(rig.ctx).has_value());
  rig.radio.Script(10, {Answer({0xAB})});
  Reply r = rig.sender->Exchange(Request(10, 1, {1, 2}));
  ASSERT_FALSE(r.Err) << r.Err->Message();
  ASSERT_EQ(r.Answer->size(), 19u);
  EXPECT_EQ((*r.Answer)[18], 0xAB);
  EXPECT_TRUE(rig.radio.Requests().back().sealed);

  rig.radio.SendPing();
  ASSERT_TRUE(rig.radio.AwaitCount(kPing, 1));
  EXPECT_TRUE(rig.radio.Requests().back().sealed) << "the pong is wrapped";
  EXPECT_EQ(rig.radio.PlainWhileSecure(), 0);

  // The radio restarts and forgets its keys: the next open runs a new handshake once the open
  // request's three attempts were refused and went unanswered.
  rig.radio.Restart();
  auto again = rig.Drive([&] { return rig.sender->OpenSession(rig.ctx); });
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(cap.Count("SessionSender:envelopeRefused:device refused the envelope with status -1"),
            3u);
  EXPECT_TRUE(rig.sender->SecureActive());
  EXPECT_TRUE(rig.radio.SessionOpen());
  size_t infos = 0;
  for (const auto& q : rig.radio.Requests()) infos += q.frame.cmd == kSec && q.frame.address == 0;
  EXPECT_EQ(infos, 2u);

  rig.sender->CloseSession();
  EXPECT_FALSE(rig.sender->SecureActive());
  EXPECT_FALSE(rig.radio.SessionOpen()) << "the close request was sealed and understood";
  Reply inactive = rig.sender->Exchange(Request(10, 1, {1}));
  ASSERT_TRUE(inactive.Err);
  EXPECT_TRUE(common::Is(*inactive.Err, sec::ErrInactive));
  EXPECT_EQ(inactive.Err->Message(), "write cmd 10: secure channel is not open");
}

TEST(SessionSender, RadioEnvelopesReplayedReorderedOrTamperedAreRefused) {
  logs::Capture cap;
  SessionRig rig(true);
  ASSERT_TRUE(rig.sender->OpenSession(rig.ctx).has_value());
  auto q = rig.Subscribe(24);
  auto event = [&](uint8_t tag) { return rig.radio.SealFrame(Frame{kProduct, 24, 0, 0, {tag}}); };
  auto next = [&]() -> std::optional<uint8_t> {
    auto d = q->RecvFor(300ms);
    if (!d) return std::nullopt;
    return (*d)[18];
  };

  const Bytes e1 = event(1);
  rig.radio.SendRaw(e1);
  EXPECT_EQ(next(), 1);
  rig.radio.SendRaw(e1);  // replayed
  const Bytes e2 = event(2), e3 = event(3);
  rig.radio.SendRaw(e3);
  EXPECT_EQ(next(), 3);
  rig.radio.SendRaw(e2);  // reordered: an older counter arrives late
  Bytes tampered = event(4);
  tampered[24] ^= 0x10;
  const uint32_t crc = tools::radiosim::ZlibFrameCrc(tampered);
  for (int i = 0; i < 4; ++i) tampered[14 + i] = static_cast<uint8_t>(crc >> (8 * i));
  rig.radio.SendRaw(tampered);
  rig.radio.SendRaw(tools::radiosim::EncodeFrame(Frame{kProduct, 24, 0, 0, {5}}));  // plain
  rig.radio.SendRaw(event(6));
  EXPECT_EQ(next(), 6);
  EXPECT_FALSE(q->TryRecv().has_value());
  EXPECT_EQ(cap.Count("SessionSender:unwrap:drop envelope that does not open"), 3u);
  EXPECT_EQ(cap.Count("SessionSender:unwrap:drop plain cmd 24 addr 0"), 1u);
  EXPECT_TRUE(rig.sender->SecureActive());
  // Nothing secret reaches the log: no key byte run, no label.
  for (const std::string& line : cap.Lines()) {
    EXPECT_EQ(line.find("rig-derive"), std::string::npos);
    EXPECT_EQ(line.find("rig-confirm"), std::string::npos);
  }
}

TEST(SessionSender, WatchdogWarnsOncePerStall) {
  logs::Capture cap;
  SessionRig rig(false);
  ASSERT_TRUE(rig.sender->OpenSession(rig.ctx).has_value());
  // Only the watchdog's ticker is armed now, once Process runs; it arms its next tick as one
  // fires, so the ticks stay on whole seconds of the manual clock.
  auto advance = [&](common::Duration total) {
    for (common::Duration d{0}; d < total; d += 100ms) {
      ASSERT_TRUE(rig.manual.AwaitPending(1));
      rig.manual.Advance(100ms);
    }
  };
  advance(4s);
  EXPECT_EQ(cap.Count("SessionSender:watchdog:no ping for"), 0u);
  advance(4s);
  EXPECT_EQ(cap.Count("SessionSender:watchdog:no ping for 5s"), 1u)
      << ::testing::PrintToString(cap.Messages("watchdog"));
  EXPECT_EQ(cap.Count("SessionSender:watchdog"), 1u);
  rig.radio.SendPing();
  ASSERT_TRUE(rig.radio.AwaitCount(kPing, 1));
  advance(7s);
  EXPECT_EQ(cap.Count("SessionSender:watchdog"), 2u) << "a new stall after the ping";
}

// The radio's answer to the secure open request held back on a slow link, longer than the
// request's 300 ms attempts: the copies resent meanwhile each give the radio fresh keys, and the
// session opens on the keys of the radio's last answer.
TEST(SessionSender, SecureOpenOverASlowLinkEndsWithTheRadiosLastKeys) {
  for (const auto delay : {200ms, 500ms, 1000ms}) {
    SCOPED_TRACE(delay.count());
    SessionRadioConfig rc;
    rc.secure = TestSecure();
    SessionRadio radio(rc);
    ASSERT_TRUE(radio.Start());
    tools::radiosim::DelayProxy proxy(radio.Port(), [delay](const Bytes& d) {
      auto f = tools::radiosim::DecodeFrame(d);
      const bool openAnswer = f && f->cmd == kSec && f->address == 1;
      return openAnswer ? std::chrono::milliseconds(delay) : 0ms;
    });
    ASSERT_TRUE(proxy.Start());
    auto udp = udpCommands::udpClient::UdpClient::NewUdpClient(
        0, common::Sprintf("127.0.0.1:%d", proxy.Port()), true, 1 << 20, "127.0.0.1");
    ASSERT_TRUE(udp.has_value());
    auto sender = SessionSender::NewSessionSender(std::move(*udp), Config(true));
    ASSERT_TRUE(sender->Connect().has_value());
    auto [ctx, cancel] = common::WithCancel(common::Context::Background());
    std::jthread process([&, c = ctx] { sender->Process(c); });

    auto opened = sender->OpenSession(ctx);
    EXPECT_TRUE(opened.has_value()) << opened.error().Message();
    EXPECT_TRUE(radio.SessionOpen());
    Reply r = sender->Exchange(Request(10, 1, {1}));
    EXPECT_FALSE(r.Err) << r.Err->Message();
    EXPECT_EQ(radio.BadEnvelopes(), 0) << "every envelope opened with the radio's keys";
    size_t opens = 0;
    for (const auto& q : radio.Requests()) opens += q.frame.cmd == kSec && q.frame.address == 1;
    EXPECT_EQ(opens, delay < 300ms ? 1u : delay < 600ms ? 2u : 3u);

    cancel();
    sender->Close();
    process.join();
    proxy.Stop();
    radio.Stop();
  }
}

// A refusal carries no seal. From another port of the radio's address it never arrives; from
// the radio's own port (a forger who spoofs it) it leaves the channel up while the radio goes on
// answering. Only a refusal followed by a request that goes unanswered (a radio that lost the
// keys) ends the channel, as the restart above shows.
TEST(SessionSender, AnUnprovenRefusalLeavesTheChannelUp) {
  logs::Capture cap;
  SessionRig rig(true);
  ASSERT_TRUE(rig.sender->OpenSession(rig.ctx).has_value());
  const Bytes refusal =
      tools::radiosim::EncodeFrame(Frame{kProduct, kSec, 2, static_cast<uint32_t>(-1), {}});
  tools::radiosim::Radio forger;
  ASSERT_TRUE(forger.Start());
  for (int i = 0; i < 3; ++i) forger.SendCommand(refusal, rig.sender->Udp().LocalPort());
  ASSERT_FALSE(rig.sender->Exchange(Request(10, 1, {1})).Err);
  EXPECT_EQ(cap.Count("SessionSender:envelopeRefused"), 0u) << "another port is not the radio";
  for (int i = 0; i < 3; ++i) rig.radio.SendRaw(refusal);
  rig.radio.Script(10, {Answer({0xAB})});
  Reply r = rig.sender->Exchange(Request(10, 1, {1}));
  ASSERT_FALSE(r.Err) << r.Err->Message();
  EXPECT_TRUE(rig.sender->SecureActive());
  EXPECT_TRUE(rig.sender->Owned());
  rig.sender->CloseSession();
  EXPECT_FALSE(rig.radio.SessionOpen()) << "the radio can still be closed";
}

// A held session whose radio stops pinging, or restarts and pings plainly, is lost at the
// watchdog's stall; sealed pings keep it.
TEST(SessionSender, ARadioThatRestartsOrGoesIsLost) {
  for (const bool restart : {true, false}) {
    SCOPED_TRACE(restart ? "restarted" : "gone");
    SessionRig rig(true);
    ASSERT_TRUE(rig.sender->OpenSession(rig.ctx).has_value());
    auto second = [&](bool ping) {
      for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(rig.manual.AwaitPending(1));
        rig.manual.Advance(100ms);
      }
      if (!ping) return;
      const size_t pongs = rig.radio.Count(kPing);
      rig.radio.SendPing();
      // A sealed ping is answered; a plain one (after the restart) is not.
      if (!restart || rig.radio.SecureActive()) {
        ASSERT_TRUE(rig.radio.AwaitCount(kPing, pongs + 1));
      }
    };
    for (int s = 0; s < 8; ++s) second(true);
    EXPECT_FALSE(rig.sender->Lost().Done());

    if (restart) rig.radio.Restart();
    for (int s = 0; s < 4; ++s) second(restart);
    EXPECT_FALSE(rig.sender->Lost().Done()) << "not before the stall";
    for (int s = 0; s < 2 && !rig.sender->Lost().Done(); ++s) second(restart);
    ASSERT_TRUE(rig.sender->Lost().Done());
    ASSERT_TRUE(rig.sender->LostErr().has_value());
    EXPECT_TRUE(common::Is(*rig.sender->LostErr(), ErrDeviceLost));
    EXPECT_EQ(rig.sender->LostErr()->Message(),
              "session sender: device stopped answering: no ping for 5s");
  }
}

// Floods on the injected clock: a user's commands while the channel is down, and the radio's
// address sending every kind of datagram the dispatcher drops. Each site logs at most 36 lines in
// 10 s and a count.
TEST(SessionSender, FloodsLeaveAFewLinesPerSite) {
  SessionRig rig(true);
  logs::Capture cap{logs::Level::DEBUG, rig.manual};
  constexpr int kSeconds = 20;
  // The channel is not open: every command fails at once, and the queue fills.
  for (int i = 0; i < 50000; ++i) {
    rig.sender->SendCommand(Request(41, 0, {1}));
    if (i % 2500 == 0) rig.manual.Advance(1s);
  }
  ASSERT_TRUE(rig.sender->OpenSession(rig.ctx).has_value());
  Bytes badCrc = Request(24, 0, {1});
  badCrc[14] ^= 1;
  const Bytes kinds[] = {
      Bytes(9, 0), badCrc, Request(24, 0, {1}),
      tools::radiosim::EncodeFrame(Frame{kProduct, kSec, 2, 0, Bytes(24)}),
      tools::radiosim::EncodeFrame(Frame{kProduct, kSec, 2, static_cast<uint32_t>(-1), {}})};
  for (int i = 0; i < 200000; ++i) {
    rig.sender->Link().Receive(kinds[i % std::size(kinds)]);
    if (i % 10000 == 0) rig.manual.Advance(1s);
  }
  rig.manual.Advance(1s);
  for (const char* site : {"SessionSender:Process", "SessionSender:SendCommand",
                           "SessionSender:dispatch:drop", "SessionSender:unwrap:drop plain",
                           "SessionSender:unwrap:drop envelope", "SessionSender:envelopeRefused"}) {
    SCOPED_TRACE(site);
    EXPECT_GE(cap.Count(site), 1u);
    // Two floods of kSeconds and one more second of the clock: five windows at most.
    EXPECT_LE(cap.Count(site), 36u * (2 * kSeconds / 10 + 1));
  }
  EXPECT_TRUE(rig.sender->SecureActive()) << "the flood of refusals proved nothing";
}

TEST(SessionSender, CloseEndsEveryWait) {
  SessionRig rig(false);
  rig.sender->Close();
  rig.sender->Close();
  Reply r = rig.sender->Exchange(Request(5, 0));
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(common::Is(*r.Err, ErrClosed));
  auto s = rig.sender->OpenSession(rig.ctx);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(common::Is(s.error(), ErrClosed)) << s.error().Message();
}

}  // namespace
}  // namespace vesk::device::communication
