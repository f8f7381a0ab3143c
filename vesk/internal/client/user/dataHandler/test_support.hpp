/*
 * Runs a command against real stream storage and leaves a text trace of what it did. Fixture owns
 * the doubles and points Deps at them, RunCommand finds the handler in the registry and calls it
 * with those Deps, and the test then compares Recorder::Calls with the expected lines and
 * ScriptedConn::Writes with the expected answers. The driver, tuner, transmitter, rotator, log and
 * meter doubles share one Recorder, so the order of calls across them shows as well. Waiting is
 * done on Watched values rather than by sleeping, and InstantClock keeps timers from costing time.
 */
#pragma once
// Doubles for the command tests: a scripted user connection, a driver that records every call in
// its roles, a recording transmitter and log control, and a fixture that builds Deps over the
// real stream storage with real receivers: USB-style channels that no radio feeds, or network
// channels on the simulated radio's paced stream (RadioStream).

#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/chan.hpp"
#include "common/format.hpp"
#include "common/testing.hpp"
#include "tools/radiosim/stream_role.hpp"
#include "vesk/internal/client/user/dataHandler/data_handler.hpp"
#include "vesk/internal/client/user/dataHandler/deps.hpp"
#include "vesk/internal/device/extractors/ftdi.hpp"
#include "vesk/internal/device/outbox/outbox_testing.hpp"
#include "vesk/internal/device/streams/bandscope/bandscope.hpp"
#include "vesk/internal/device/streams/receive/chain_gain.hpp"
#include "vesk/internal/device/streams/receive/ddc.hpp"
#include "vesk/internal/device/streams/receive/rx.hpp"
#include "vesk/internal/device/streams/receive/subrx.hpp"
#include "vesk/internal/device/streams/receive/test_support.hpp"
#include "vesk/internal/device/streams/switcher.hpp"
#include "vesk/internal/device/streams/transmit/tx.hpp"
#include "vesk/internal/dsp/filters/filters.hpp"

namespace vesk::client::user::dataHandler::testing {

using common::testing::WaitUntil;

// Reads come from a script (then block until Close); writes are recorded, and a test can wait
// for their count.
class ScriptedConn final : public client::Connection {
 public:
  struct Write {
    client::MessageType kind;
    std::string data;
  };

  // Takes a failure as well as a message, so a test can script a read error at an exact place
  // between two messages. The result of TrySend is not looked at; keep a script within the queue's
  // 4096 entries.
  void Push(common::Result<client::Message> m) { script_.TrySend(std::move(m)); }
  void PushText(std::string text) {
    Push(client::Message{client::MessageType::Text, std::move(text)});
  }

  // Closing the script is what ends a NextReader that is blocked in Recv. Writes do not look at
  // the script, so one made after Close is still recorded.
  common::Status Close() override {
    script_.Close();
    return common::Ok();
  }
  // Queued like any other item: messages pushed earlier are read first, one NextReader then
  // returns ErrInterrupted, and the read after it goes on with the script.
  void Interrupt() override { Push(common::Fail(client::ErrInterrupted)); }
  // Two layers of result: an empty m means that the script was closed, while a filled one holds
  // either a message or a scripted failure, which is handed on as it is. The background context
  // sets no limit, so a test that neither pushes nor closes leaves the reader waiting.
  common::Result<client::Message> NextReader() override {
    auto m = script_.Recv(common::Context::Background());
    if (!m) return common::Fail(common::Error("use of closed connection"));
    return std::move(*m);
  }
  // A write that meets a failure is not recorded. After FailNextWrites(1) the first write returns
  // the error and leaves Writes() as it was, and the second one is recorded.
  common::Status WriteMessage(client::MessageType kind, std::string_view data) override {
    std::lock_guard lock(mu_);
    bool fail = false;
    // Test and decrement happen in one update, which is also what AwaitFailuresMet waits on. The
    // count stops at 0, so later writes pass.
    failWrites_.Update([&](int& left) {
      fail = left > 0;
      if (fail) --left;
    });
    if (fail) return common::Fail(writeError_);
    writes_.Update([&](std::vector<Write>& w) { w.push_back({kind, std::string(data)}); });
    return common::Ok();
  }
  std::vector<Write> Writes() { return writes_.Get(); }
  // Waits until exactly n writes are recorded.
  [[nodiscard]] bool AwaitWrites(size_t n) {
    // Equality, not "at least": if n + 1 writes are already there, the condition cannot hold until
    // Clear, and the wait fails.
    return AwaitWritesWhere([n](const std::vector<Write>& w) { return w.size() == n; });
  }
  // Waits until pred(the recorded writes) holds.
  template <typename Pred>
  [[nodiscard]] bool AwaitWritesWhere(Pred&& pred) {
    return writes_.Await(std::forward<Pred>(pred));
  }
  // Forgets the recorded writes only; failures still due stay due.
  void Clear() { writes_.Set({}); }
  // Under mu_: no write is meeting a failure while the error changes.
  void FailNextWrites(int n, common::Error err = common::Error("broken pipe")) {
    std::lock_guard lock(mu_);
    writeError_ = std::move(err);
    // Replaces what is left of an earlier call and does not add to it: 2 followed at once by 1
    // leaves one failure.
    failWrites_.Set(n);
  }
  // Waits until every failure FailNextWrites set has met its write.
  [[nodiscard]] bool AwaitFailuresMet() {
    return failWrites_.Await([](int left) { return left == 0; });
  }

 private:
  common::Chan<common::Result<client::Message>> script_{4096};
  // guards: writeError_; held while a write meets its failure or is recorded, so writes keep
  // their order
  std::mutex mu_;
  common::testing::Watched<std::vector<Write>> writes_;
  common::testing::Watched<int> failWrites_;
  common::Error writeError_{"broken pipe"};
};

// Every call as one line, e.g. "SetPAKey 5".
class Recorder {
 public:
  template <typename... A>
  void Add(std::string_view format, const A&... args) {
    // Formatted before the list is touched, so only finished text is stored and no argument has to
    // outlive the call.
    std::string call = common::Sprintf(format, args...);
    calls_.Update([&](std::vector<std::string>& c) { c.push_back(std::move(call)); });
  }
  std::vector<std::string> Calls() { return calls_.Get(); }
  // Waits until pred(the calls so far) holds, woken by each call.
  template <typename Pred>
  [[nodiscard]] bool AwaitCalls(Pred&& pred, common::Duration limit = common::testing::kDeadline) {
    return calls_.Await(std::forward<Pred>(pred), limit);
  }
  void Clear() { calls_.Set({}); }

 private:
  common::testing::Watched<std::vector<std::string>> calls_;
};

// One object plays five roles, and Fixture passes its address for each of them. The setters only
// write a line: after SetSampleRate(96000) the current rate still reads 48000, and Start does not
// make IsStarted true. A test that needs such a state sets the public field itself.
class RecordingDriver final : public Driver,
                              public CWDriver,
                              public Thermostat,
                              public TunerDriver,
                              public device::streams::TxSwitcher {
 public:
  explicit RecordingDriver(Recorder& rec) : rec_(rec) {}

  device::drivers::Capabilities Capabilities() const override { return caps; }
  double CurrentPreampCoeff() override { return preampCoeff; }
  double CurrentSampleRate() override { return rate; }
  std::string DeviceInfo() override { return deviceInfo; }
  double Frequency(int) override { return 0; }
  bool IsStarted() override { return started; }
  // Valid indices are 0 to 2. With the default rate of 48000 index 0 is the current one, which the
  // sample-rate command answers without touching the driver, so a test of a real change uses 1 or
  // 2.
  std::vector<double> SampleRates() override { return {48000, 96000, 192000}; }
  void SetAntennaSwitchRx(const std::string& b, const std::string& c) override {
    rec_.Add("SetAntennaSwitchRx %s %s", b, c);
  }
  void SetAntennaSwitchTx(const std::string& b, const std::string& c) override {
    rec_.Add("SetAntennaSwitchTx %s %s", b, c);
  }
  void SetBandscope(bool e, double f, uint8_t d) override {
    // uint8_t is a character type in C++; the cast to int makes the line show a number. The other
    // casts of small fields in this class serve the same end.
    rec_.Add("SetBandscope %v %v %d", e, f, int(d));
  }
  void SetExtCtrl(uint8_t rx, uint8_t tx) override {
    rec_.Add("SetExtCtrl %d %d", int(rx), int(tx));
  }
  void SetExtRef(bool e) override { rec_.Add("SetExtRef %v", e); }
  void SetFrequency(int i, double f) override { rec_.Add("SetFrequency %d %v", i, f); }
  void SetLowNoiseAmplifier(bool e) override { rec_.Add("SetLowNoiseAmplifier %v", e); }
  void SetLowPassFilterState(int s) override { rec_.Add("SetLowPassFilterState %d", s); }
  void SetPAKey(uint8_t v) override { rec_.Add("SetPAKey %d", int(v)); }
  void SetPreamp(double v) override { rec_.Add("SetPreamp %v", v); }
  common::Status SetReceivers(int n) override {
    rec_.Add("SetReceivers %d", n);
    // The line is written before the refusal, so a refused call is in the list too.
    if (refuseReceivers) return common::Fail(*refuseReceivers);
    return common::Ok();
  }
  void SetSampleRate(double r) override { rec_.Add("SetSampleRate %v", r); }
  // Written with %f where SetFrequency uses %v, so an expected line needs the fixed-point form
  // here.
  void SetTxFrequency(double f) override { rec_.Add("SetTxFrequency %f", f); }
  void SetTxPower(uint32_t l) override { rec_.Add("SetTxPower %d", l); }
  void Start() override { rec_.Add("Start"); }
  void Stop() override { rec_.Add("Stop"); }

  // "AddSigns <Length> [state:type:time ...]" over the signs Length covers.
  void AddSigns(const CwSigns& s) override {
    // Each sign takes 4 of Length. With Length 8 and the signs 0,255,65535 and 255,0,0 the line is
    // "AddSigns 8 [0:255:65535 255:0:0]"; entries of the array beyond that are left out.
    std::string list;
    for (size_t i = 0; i < s.Count(); ++i) {
      if (i > 0) list += ' ';
      list += common::Sprintf("%d:%d:%d", int(s.Signs[i].State), int(s.Signs[i].Type),
                              int(s.Signs[i].Time));
    }
    rec_.Add("AddSigns %d [%s]", s.Length, list);
  }
  void SetCwExt(const CwExt& e) override { rec_.Add("SetCwExt %d %d", e.Pressed, e.Ms); }
  // The 13 fields in record order.
  void SetCwParams(const SdrContinuosWave& p) override {
    rec_.Add("SetCwParams %d %d %d %d %d %d %d %d %d %d %d %d %d", p.Enable, p.Iambic, p.RevPaddle,
             p.BreakInEna, p.BreakInterv, p.PttDelay, p.Type, p.Wpm, p.Freq, p.Tau, p.Dot, p.Dash,
             p.Pause);
  }

  void SetState(bool e, uint16_t from, uint16_t to) override {
    // The line carries the role's name in place of the method's, so a test looks for "Thermostat
    // true 30 40", not for SetState.
    rec_.Add("Thermostat %v %d %d", e, from, to);
  }

  void EnableTune(bool e) override { rec_.Add("EnableTune %v", e); }
  // Shows only that the call came; the values are not in the line. RecordingTuner::SetParam is the
  // one that writes them.
  void SetParams(const AtuParam&) override { rec_.Add("SetParams"); }
  void StartTune() override { rec_.Add("StartTune"); }
  void StopTune() override { rec_.Add("StopTune"); }
  // Stays empty whatever the test sets. The atu commands read the identity from Deps::tuner, that
  // is from RecordingTuner::info.
  std::optional<std::string> TunerInfo() override { return std::nullopt; }
  std::optional<std::string> TunerParams() override { return std::nullopt; }

  // Called through the TxSwitcher role, which Fixture hands to the switcher. The line therefore
  // marks the moment when a switch reaches the radio, not the moment when a command asked for it.
  void SetTxEnable(bool on) override { rec_.Add("SetTxEnable %v", on); }

  device::drivers::Capabilities caps{2, 2, {768000, 384000}, {0, 0, false, false}};
  double preampCoeff = 0;
  double rate = 48000;
  bool started = false;
  std::optional<common::Error> refuseReceivers;  // SetReceivers fails with it
  std::string deviceInfo = R"({"model":"test"})";

 private:
  Recorder& rec_;
};

// The tuner's Start and Stop share their names with the driver's; this one records them apart.
class RecordingTuner final : public Tuner {
 public:
  explicit RecordingTuner(Recorder& rec) : rec_(rec) {}
  // Gives a default setting even after SetParam, which records its values but does not keep them.
  AtuParam Param() override { return {}; }
  void Process(const common::Context&) override {}
  void SetParam(const AtuParam& p) override {
    rec_.Add("Tuner.SetParam %d %d %d", int(p.L), int(p.C), int(p.Direct));
  }
  void Start() override { rec_.Add("Tuner.Start"); }
  void Stop() override { rec_.Add("Tuner.Stop"); }
  std::optional<std::string> TunerInfo() override { return info; }

  std::optional<std::string> info;  // the identity; none: no tuner answered

 private:
  Recorder& rec_;
};

// The audio format is the one thing kept here, and setting it writes no line; a test reads it back
// through AudioFormat. ResetAudioFormat does the opposite: it writes a line and leaves the format
// as last set.
class RecordingTx final : public device::streams::Transmitter {
 public:
  explicit RecordingTx(Recorder& rec) : rec_(rec) {}
  dsp::audioformat::Format AudioFormat() override { return format_; }
  void Clear() override { rec_.Add("Tx.Clear"); }
  device::streams::transmit::TxInput& Input() override { return input_; }
  void ResetAudioFormat() override { rec_.Add("Tx.ResetAudioFormat"); }
  void SetAudioFormat(const dsp::audioformat::Format& f) override { format_ = f; }
  void SetBuffering(double ms) override { rec_.Add("Tx.SetBuffering %v", ms); }
  void SetTxPowerCoeff(double c) override { rec_.Add("Tx.SetTxPowerCoeff %v", c); }
  void Start(const common::Context&) override { rec_.Add("Tx.Start"); }
  void Stop() override { rec_.Add("Tx.Stop"); }

 private:
  Recorder& rec_;
  dsp::audioformat::Format format_;
  // The callback ignores what it is told, so audio handed to the input leaves no trace in the
  // recorder.
  device::streams::transmit::TxInput input_{4, [](size_t) {}};
};

// Connect and Disconnect write their lines but do not change connected. A test that wants
// WriteMessage to succeed sets the flag itself.
class RecordingRotator final : public Rotator {
 public:
  explicit RecordingRotator(Recorder& rec) : rec_(rec) {}
  common::Status Connect(const common::Context&, std::string_view url) override {
    rec_.Add("Rotator.Connect %s", url);
    return common::Ok();
  }
  common::Status Disconnect() override {
    rec_.Add("Rotator.Disconnect");
    return common::Ok();
  }
  common::Status WriteMessage(std::string_view bytes) override {
    // A refused write returns before the recorder is reached, so it leaves no line.
    if (!connected) return common::Fail(common::Error("rotator not connected"));
    rec_.Add("Rotator.Write %s", bytes);
    return common::Ok();
  }
  bool connected = false;

 private:
  Recorder& rec_;
};

class RecordingLogs final : public LogControl {
 public:
  explicit RecordingLogs(Recorder& rec) : rec_(rec) {}
  void Start(const common::Context&, logs::Level level) override {
    // The level appears as its enum number, not as a name.
    rec_.Add("Logs.Start %d", int(level));
  }
  common::Status Stop() override {
    rec_.Add("Logs.Stop");
    return common::Ok();
  }

 private:
  Recorder& rec_;
};

class RecordingMeter final : public SessionMeter {
 public:
  explicit RecordingMeter(Recorder& rec) : rec_(rec) {}
  void ObservePong(int64_t ms) override { rec_.Add("ObservePong %d", ms); }
  void SubscribeStats(bool on) override { rec_.Add("SubscribeStats %v", on); }

 private:
  Recorder& rec_;
};

// Bandscope subscriptions that no radio feeds.
class SilentBandscopeListener final : public device::streams::bandscope::BandscopeListener {
 public:
  void ReceiveWithCondition(device::communication::AnswerCondition, udpCommands::CommandPtr,
                            device::communication::QueuePtr) override {}
  void StopReceiving(udpCommands::CommandPtr, const device::communication::QueuePtr&) override {}
};

// Every timer expires as it is armed, so a wait on this clock ends at once; a periodic one
// fires once, as it is armed.
class InstantClock final : public common::Clock {
 public:
  // The real steady clock: time read from here moves on normally although no timer is waited for.
  common::TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  // fn runs on the caller's thread and has finished before this returns. Code that arms a timer
  // while holding a plain mutex which fn also locks would deadlock here, and fn cannot count on
  // the returned timer having been stored yet.
  std::unique_ptr<common::Timer> AfterFunc(common::Duration, std::function<void()> fn) override {
    fn();
    return std::make_unique<spent>();
  }
  std::unique_ptr<common::Timer> Every(common::Duration d, std::function<void()> fn) override {
    return AfterFunc(d, std::move(fn));
  }

 private:
  // A timer that has already fired: Stop returns false because there was nothing left to stop, and
  // Reset arms nothing, so fn does not run a second time.
  struct spent final : common::Timer {
    bool Stop() override { return false; }
    bool Reset(common::Duration) override { return false; }
  };
};

// One USB-style receiver channel with real filters, gain controls, Rx and SubRx.
struct Channel {
  std::shared_ptr<dsp::filters::DefaultFilters> filters;
  std::shared_ptr<device::streams::receive::Rx> rx;
  std::shared_ptr<device::streams::receive::SubRx> subRx;
  std::shared_ptr<device::streams::receive::DDC> ddc;
};

// The same filters object goes to the extractor, the Rx and the SubRx, so a change made through
// Channel::filters is seen by all three. The FakeListener stands where a radio's listener would,
// so no samples arrive by themselves.
inline Channel NewChannel() {
  Channel c;
  c.filters = std::make_shared<dsp::filters::DefaultFilters>(48000);
  auto [main, sub] = device::streams::receive::NewChainGains();
  // Made shared because the extractor and the Rx both hold the main gain; the sub gain has a
  // single user and is moved into the SubRx.
  std::shared_ptr<device::streams::receive::ChainGain> gain = std::move(main);
  auto extractor = device::extractors::NewFtdi(gain, c.filters, nullptr);
  c.rx = device::streams::receive::NewRx(c.filters, gain, nullptr, extractor, 48000);
  c.subRx = device::streams::receive::NewSubRx(c.filters, std::move(sub), 48000);
  c.ddc = device::streams::receive::NewDDC(
      std::make_shared<device::streams::receive::testing::FakeListener>(),
      udpCommands::StreamHeader{}, 0, extractor, c.rx, c.subRx,
      device::streams::receive::WithListenerLoop());
  return c;
}

// The simulated radio streaming a 1 kHz tone on two channels, paced at 48 kHz, to a stream
// listener on loopback; network channels subscribe to it as a network radio's driver builds them.
struct RadioStream {
  // Used both in the header that the channels subscribe with and in the radio's config(). The two
  // must agree, or the channels would ask for another stream than the one sent.
  static constexpr uint16_t kCmd = 0x0040;

  RadioStream() { role.Start(); }
  // Stopped in the destructor's body, while rig, which the role was built on, still exists.
  ~RadioStream() { role.Stop(); }

  std::vector<Channel> Channels(int receivers) {
    auto [streams, rx0] = device::streams::receive::UdpDDCs(
        device::streams::receive::ChannelListenerOf(rig.listener),
        udpCommands::StreamHeader(rig.radio.Product(), kCmd, 0, 0, 0, 0), receivers, 48000,
        nullptr);
    std::vector<Channel> out;
    for (auto& s : streams) {
      // An unchecked cast: it relies on UdpDDCs building each stream as a DDC.
      auto ddc = std::static_pointer_cast<device::streams::receive::DDC>(s);
      // The aliasing constructor of shared_ptr: the pointer leads to the filters inside the chain
      // but shares ownership of the whole ddc, so holding the filters keeps the ddc alive and
      // nothing deletes them separately. The dynamic_cast on a reference throws std::bad_cast if
      // the chain uses another filter type.
      out.push_back(
          {std::shared_ptr<dsp::filters::DefaultFilters>(
               ddc, &dynamic_cast<dsp::filters::DefaultFilters&>(ddc->MainRx()->Filters())),
           ddc->MainRx(), ddc->Sub(), ddc});
    }
    return out;
  }

  static tools::radiosim::StreamConfig config() {
    tools::radiosim::StreamConfig c;
    c.cmd = kCmd;
    c.channels = 2;
    return c;
  }

  // Must stay before role, whose initializer reads rig.radio and rig.Port(); members are built in
  // the order of declaration.
  device::streams::receive::testing::LoopbackRig rig;
  // The tone's 48000 has to match the rate given to UdpDDCs above. At that rate one period of the
  // 1000 Hz tone is 48 samples.
  tools::radiosim::StreamRole role{rig.radio, rig.Port(), config(),
                                   tools::radiosim::ToneSignal(48000, 1000, 0.3)};
};

// Deps over the real storage of `receivers` channels and the recording doubles.
struct Fixture {
  // Each receiver gets filters and gains of its own, so a test can tell a command that reached
  // every receiver from one that changed only the first.
  explicit Fixture(int receivers = 2, bool txEnabled = true)
      : Fixture(
            [receivers] {
              std::vector<Channel> chans;
              for (int i = 0; i < receivers; ++i) chans.push_back(NewChannel());
              return chans;
            }(),
            txEnabled) {}
  // Network channels on the radio's stream, with the transmit right.
  explicit Fixture(RadioStream& radio, int receivers = 2)
      : Fixture(radio.Channels(receivers), true) {}

  // Both other constructors end here. The doubles are built by their member initializers before
  // this body runs; the switcher comes next because the storage takes it.
  Fixture(std::vector<Channel> chans, bool txEnabled) : channels(std::move(chans)) {
    // The storage sees the channels through their base type, while the channels member keeps typed
    // access to the same objects. That is how a test inspects what a command changed.
    std::vector<std::shared_ptr<device::streams::ReceiverStreams>> rs;
    for (auto& c : channels) rs.push_back(c.ddc);
    switcher = device::streams::NewRxToTxSwitcher(&driver, nullptr);
    storage = device::streams::NewDefaultStreamsManager(rs, tx, switcher, nullptr, bandscope);
    deps.driver = &driver;
    // Every role has its own pointer, so a test plays a model without a keyer by setting deps.cw
    // to null while the rest of the driver goes on working.
    deps.cw = &driver;
    deps.thermostat = &driver;
    deps.tunerDriver = &driver;
    deps.tuner = &tuner;
    // Deps holds plain pointers into this fixture and owns none of these objects; it must not be
    // used after the fixture is gone.
    deps.streams = storage.get();
    deps.conn = &conn;
    deps.out = &*out;
    deps.rotator = &rotator;
    deps.logControl = &logControl;
    deps.session = &meter;
    deps.restrictions.txEnabled = txEnabled;
    deps.clock = &clock;
  }

  // Declared first because the doubles keep a reference to it: it is built before them and
  // destroyed after them.
  Recorder rec;
  InstantClock clock;  // waits end at once unless a test sets another clock
  RecordingDriver driver{rec};
  RecordingTuner tuner{rec};
  std::shared_ptr<RecordingTx> tx = std::make_shared<RecordingTx>(rec);
  RecordingRotator rotator{rec};
  RecordingLogs logControl{rec};
  RecordingMeter meter{rec};
  // Declared before out, which writes to it, so the connection outlives the outbox that uses it.
  ScriptedConn conn;
  device::outbox::testing::ServedOutbox out{conn};
  std::vector<Channel> channels;
  std::shared_ptr<device::streams::RxToTxSwitcher> switcher;
  // An 80 MHz bandscope, stopped, its view at the centre of zone 0.
  std::shared_ptr<device::streams::bandscope::Bandscope> bandscope =
      device::streams::bandscope::NewBandscope(std::make_shared<SilentBandscopeListener>(),
                                               udpCommands::StreamHeader{}, {80e6});
  std::shared_ptr<device::streams::DefaultStreamsManager> storage;
  Deps deps;
};

// The registry entry of name over the fixture's deps.
inline common::Status RunCommand(Fixture& f, std::string_view name, std::string_view data,
                                 const common::Context& ctx = common::Context::Background()) {
  // Going through the registry means that the data is decoded as in a real session, so a payload
  // that does not decode comes back as a failed status, just like a failure of the handler.
  auto it = registry().find(name);
  if (it == registry().end()) return common::Fail(common::Error("not registered"));
  return it->second(ctx, f.deps, data);
}

}  // namespace vesk::client::user::dataHandler::testing
