/*
 * Simulates a radio's device protocol on top of a session object. The session hands decoded frames
 * to respond, which picks a scripted answer by command, and offers other datagrams to divert,
 * which keeps those coming from the stream ports. A worker thread sends pings and the input events
 * that a tune command schedules. The tuner setting, stream ports, kept datagrams and scheduled
 * events are shared between threads under mu_, and changed_ wakes the waiters. RunFw93Radio wraps
 * the radio in a command-line run with a secrets file and optional discovery.
 */
#include "tools/radiosim/fw93_radio.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstdio>

#include "tools/radiosim/discovery_role.hpp"
#include "tools/radiosim/probe_responder.hpp"

namespace tools::radiosim {

namespace {

constexpr uint16_t kStartCmd = 1;
constexpr uint16_t kDDC30ExtRefCmd = 6;
constexpr uint16_t kDDC30CalibrationCmd = 14;
constexpr uint16_t kCalibrationCmd = 32;
constexpr uint16_t kTunerInfoCmd = 41;
constexpr uint16_t kTunerParamsCmd = 46;
constexpr uint16_t kTuneCmd = 48;
constexpr uint16_t kVek1TunerParamsCmd = 56;
constexpr uint16_t kTunerVersionCmd = 58;
constexpr uint16_t kSensorsEvent = 24;
constexpr uint16_t kInputsEvent = 11;
constexpr uint16_t kRxStream = 64;
constexpr uint16_t kTxStream = 65;
constexpr uint16_t kBandscopeStream = 67;
constexpr uint32_t kTunerReadyInput = 0x200;
constexpr size_t kPageSize = 468;
constexpr size_t kPreampAt = 4;
constexpr size_t kPowerAt = 364;
constexpr size_t kDDC30PageSize = 76;
// The eight doubles that start at byte 4 end at 4 + 64 = 68, and this last double fills the page
// up to 76.
constexpr size_t kDDC30FrequencyAt = 68;

void PutF64(Bytes& b, double v) {
  const uint64_t u = std::bit_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(u >> (8 * i)));
}

// Overwrites eight bytes in place, so the buffer must already reach at + 8.
void SetF64(Bytes& b, size_t at, double v) {
  Bytes tmp;
  PutF64(tmp, v);
  std::copy(tmp.begin(), tmp.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

std::string Hex(std::span<const uint8_t> b) {
  std::string s;
  char two[3];
  for (uint8_t v : b) {
    std::snprintf(two, sizeof two, "%02x", v);
    s += two;
  }
  return s;
}

Reply Payload(Bytes payload, int32_t status = 0) {
  Reply r;
  r.payload = std::move(payload);
  r.status = status;
  return r;
}

// This is not the same as std::nullopt: here a Reply is returned with lose set, while nullopt is
// what respond gives for commands it has no answer to.
Reply Silence() {
  Reply r;
  r.lose = true;
  return r;
}

// The CRC-32 of bytes 4.. in the first four, flipped for a bad-CRC page.
void Seal(Bytes& page, PageMode mode) {
  uint32_t crc =
      static_cast<uint32_t>(crc32(0L, page.data() + 4, static_cast<uInt>(page.size() - 4)));
  // One flipped bit is enough to make the stored sum differ from the computed one while the data
  // stays intact.
  if (mode == PageMode::BadCrc) crc ^= 1;
  for (size_t k = 0; k < 4; ++k) page[k] = static_cast<uint8_t>(crc >> (8 * k));
}

}  // namespace

Bytes CalibrationPage(PageMode mode) {
  Bytes page(kPageSize, 0);
  // A blank page leaves before Seal, so its checksum bytes are zero like the rest.
  if (mode == PageMode::Blank) return page;
  // Each slot gets its own value, so a reader that mixes up indexes shows it: slot 0 holds 1.5 and
  // slot 5 holds 6.5.
  for (size_t i = 0; i < 30; ++i) SetF64(page, kPreampAt + 8 * i, 1.5 + static_cast<double>(i));
  // The zero goes in before sealing, so this page has a matching checksum and differs only in its
  // content.
  if (mode == PageMode::ZeroPreamp5) SetF64(page, kPreampAt + 8 * 5, 0);
  for (size_t i = 0; i < 20; ++i) {
    // The twenty floats rise in steps of 0.05 from 0.05 to about 1.0 and take bytes 364 to 443.
    const float v = 0.05f * static_cast<float>(i + 1);
    const uint32_t u = std::bit_cast<uint32_t>(v);
    for (size_t k = 0; k < 4; ++k) page[kPowerAt + 4 * i + k] = static_cast<uint8_t>(u >> (8 * k));
  }
  Seal(page, mode);
  return page;
}

Bytes DDC30CalibrationPage(PageMode mode) {
  Bytes page(kDDC30PageSize, 0);
  if (mode == PageMode::Blank) return page;
  for (size_t i = 0; i < 8; ++i) SetF64(page, kPreampAt + 8 * i, 1.5 + static_cast<double>(i));
  SetF64(page, kDDC30FrequencyAt, 10e6);
  Seal(page, mode);
  return page;
}

// Changes one double and seals the page again as valid, even when it came in with a bad checksum.
// The index is not checked against the page size; on a DDC30 page index 8 lands on byte 68, the
// frequency.
Bytes WithPreamp(Bytes page, size_t index, double value) {
  SetF64(page, kPreampAt + 8 * index, value);
  Seal(page, PageMode::Valid);
  return page;
}

bool WriteSecretsFile(const std::string& path, uint16_t product, const SecureConfig& secure) {
  // Mode 0600 applies only when the file is created; an existing file is truncated and keeps its
  // permissions.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  char name[32];
  // Product 0xFF32 gives the prefix product-ff32, to which the two key lines add their suffixes.
  std::snprintf(name, sizeof name, "product-%04x", product);
  const Bytes zeros(32, 0);
  const std::string text = std::string(name) + "-a = " + Hex(secure.key) + "\n" +
                           std::string(name) + "-b = " + Hex(zeros) + "\n" +
                           "derive-label = " + Hex(secure.deriveLabel) + "\n" +
                           "confirm-label = " + Hex(secure.confirmLabel) + "\n";
  // A short write counts as a failure too, so true means that the whole text was accepted.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Uses no randomness: each call returns the same values, so separate callers agree on them without
// passing them around.
SecureConfig TestSecureConfig() {
  SecureConfig s;
  for (size_t i = 0; i < 32; ++i) s.key[i] = static_cast<uint8_t>(0x21 + 7 * i);
  const std::string d = "fw93-derive1", c = "fw93-confirm-labl";
  // The copies are not bounded by their targets, so the label arrays must hold at least 12 and 17
  // bytes.
  std::copy(d.begin(), d.end(), s.deriveLabel.begin());
  std::copy(c.begin(), c.end(), s.confirmLabel.begin());
  for (size_t i = 0; i < 16; ++i) s.chipUid[i] = static_cast<uint8_t>(0xA0 + i);
  return s;
}

Fw93Radio::Fw93Radio(Fw93RadioConfig config)
    : config_(config),
      session_(config.product == kProductDDC30
                   ? SessionRadioConfig{config.product, 9, 8, 26, "127.0.0.1", config.secure}
                   : SessionRadioConfig{config.product, 30, 29, 26, "127.0.0.1", config.secure}) {}

Fw93Radio::~Fw93Radio() { Stop(); }

bool Fw93Radio::Start() {
  // Both callbacks are installed before the session starts, so the first frame to arrive already
  // finds them. The worker starts last because it sends through the session.
  session_.SetResponder([this](const Frame& f) { return respond(f); });
  session_.SetDivert([this](const Bytes& d, int port) { return divert(d, port); });
  if (!session_.Start()) return false;
  worker_ = std::thread([this] { work(); });
  return true;
}

void Fw93Radio::Stop() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  // The worker is joined before the session stops, since it may be in the middle of sending an
  // event or a ping through it.
  if (worker_.joinable()) worker_.join();
  session_.Stop();
}

Bytes Fw93Radio::passport() const {
  Bytes p;
  Put16(p, 0x0001);
  Put16(p, config_.passportProduct.value_or(config_.product));
  Put16(p, config_.firmware);
  Put16(p, 7);  // FPGA version
  // Pads with zeros or cuts to the configured size: a passportSize of 6 would drop the last field,
  // which sits at bytes 6 and 7.
  p.resize(config_.passportSize, 0);
  return p;
}

std::optional<Reply> Fw93Radio::respond(const Frame& f) {
  // The lock covers the whole answer, including respondDDC30 and startAnswer, which touch shared
  // state without locking themselves. Nothing called from here may take mu_ again.
  std::lock_guard l(mu_);
  if (config_.product == kProductDDC30) return respondDDC30(f);
  switch (f.cmd) {
    case 26:
      // Command 26 has two answers chosen by address: 1 reads the passport, and other addresses
      // get the device record, which silentPassport does not affect.
      if (f.address == 1) return config_.silentPassport ? Silence() : Payload(passport());
      return Payload(DeviceRecord(config_.product, config_.firmware));
    case kCalibrationCmd:
      return Payload(CalibrationPage(config_.page));
    case kStartCmd:
      return startAnswer(f);
    case kTunerInfoCmd: {
      if (!config_.tuner) return Silence();
      Bytes p = {1, 2, config_.tunerVersion, 4};
      Put32(p, 0x00ABCDEF);
      Put16(p, 0x2024);
      return Payload(p);
    }
    case kTunerParamsCmd: {
      if (!config_.tuner) return Silence();
      // The payload size tells a write from a read: exactly six bytes store the setting and get an
      // empty answer, while other sizes return the current one.
      if (f.payload.size() == 6) {
        l_ = Get16(f.payload, 0);
        c_ = Get16(f.payload, 2);
        direct_ = f.payload[4];
        return Payload({});
      }
      Bytes p;
      Put16(p, l_);
      Put16(p, c_);
      p.push_back(direct_);
      p.push_back(0);
      return Payload(p);
    }
    case kVek1TunerParamsCmd: {
      if (!config_.tuner) return Silence();
      // Works as above with an eight-byte write, but l and c take one byte each here, so a stored
      // value over 255 is cut to its low byte when read back.
      if (f.payload.size() == 8) {
        l_ = f.payload[0];
        c_ = f.payload[1];
        direct_ = f.payload[4];
        return Payload({});
      }
      Bytes p = {static_cast<uint8_t>(l_), static_cast<uint8_t>(c_), 0, 1, direct_, 0, 0, 0};
      return Payload(p);
    }
    case kTunerVersionCmd: {
      if (!config_.tuner) return Silence();
      Bytes p;
      Put32(p, 0x5A123456);
      return Payload(p);
    }
    case kTuneCmd:
      if (config_.tuner && !f.payload.empty() && f.payload[0] == 1) {
        // The flag clears a moment after the command, as a tuner that starts its search.
        const auto cleared = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
        inputs_.emplace_back(cleared, 0);
        // With a tunerSearch of 300 ms the inputs go to 0 after 10 ms and the ready flag returns
        // after 310 ms. The worker does the sending; this thread only queues the two events.
        inputs_.emplace_back(cleared + config_.tunerSearch, kTunerReadyInput);
        changed_.notify_all();
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::optional<Reply> Fw93Radio::respondDDC30(const Frame& f) {
  switch (f.cmd) {
    case 26:
      if (config_.silentPassport) return Silence();
      return Payload(
          DDC30Record(config_.passportProduct.value_or(config_.product), config_.firmware));
    case kDDC30CalibrationCmd:
      return Payload(DDC30CalibrationPage(config_.page));
    case kDDC30ExtRefCmd:
      return Payload({});
    case kStartCmd:
      return startAnswer(f);
    default:
      return std::nullopt;
  }
}

// Expects mu_ to be held by the caller, as respond does.
std::optional<Reply> Fw93Radio::startAnswer(const Frame& f) {
  if (config_.refuseStart) return Payload({}, -1);
  // Ports are taken only from a ten-byte payload whose last byte is not zero; other start commands
  // are acknowledged and leave them unchanged. The bytes 10 27 at the front make the receive port
  // 10000.
  if (f.payload.size() == 10 && f.payload[9] != 0) {
    rxPort_ = Get16(f.payload, 0);
    txPort_ = Get16(f.payload, 2);
  }
  return Payload({});
}

bool Fw93Radio::divert(const Bytes& d, int fromPort) {
  std::lock_guard l(mu_);
  // Port 0 is ruled out first, so a stream port that is still zero cannot match. Returning false
  // leaves the datagram to the session.
  if (fromPort == 0 || (fromPort != rxPort_ && fromPort != txPort_)) return false;
  streamReplies_.push_back(d);
  changed_.notify_all();
  return true;
}

void Fw93Radio::work() {
  auto nextPing = std::chrono::steady_clock::now() + config_.pingEvery;
  std::unique_lock l(mu_);
  while (!stop_) {
    const auto now = std::chrono::steady_clock::now();
    // Due events are moved out under the lock and sent after it is released, so a slow send does
    // not block respond or divert. They go out in the order they were queued.
    std::vector<uint32_t> due;
    for (auto it = inputs_.begin(); it != inputs_.end();) {
      if (it->first <= now) {
        due.push_back(it->second);
        it = inputs_.erase(it);
      } else {
        ++it;
      }
    }
    // A pingEvery of zero turns pings off.
    const bool ping = config_.pingEvery.count() > 0 && now >= nextPing;
    // The next ping is counted from now and not from the missed time, so a delayed round is not
    // followed by a burst.
    if (ping) nextPing = now + config_.pingEvery;
    l.unlock();
    for (uint32_t data : due) SendInputs(data);
    if (ping) session_.SendPing();
    l.lock();
    // Nothing signals that an event has fallen due, so the wait is kept to 2 ms and the list is
    // checked again.
    changed_.wait_for(l, std::chrono::milliseconds(2));
  }
}

int Fw93Radio::RxPort() const {
  std::lock_guard l(mu_);
  return rxPort_;
}

int Fw93Radio::TxPort() const {
  std::lock_guard l(mu_);
  return txPort_;
}

void Fw93Radio::SendReceive(uint8_t channel, uint16_t count, const Bytes& payload,
                            uint8_t channels) {
  // RxPort takes mu_ for its own short read, so this must not be called with the lock held.
  session_.SendTo(EncodeStream(config_.product, kRxStream, count, channels, channel, payload),
                  RxPort());
}

void Fw93Radio::SendBandscope(uint16_t count, const Bytes& payload) {
  session_.SendTo(EncodeStream(config_.product, kBandscopeStream, count, 1, 0, payload), RxPort());
}

void Fw93Radio::SendTxRequest(uint16_t count) {
  session_.SendTo(EncodeStream(config_.product, kTxStream, count, 1, 0, {}), TxPort());
}

std::vector<Bytes> Fw93Radio::StreamReplies() const { return StreamReplies(0); }

std::vector<Bytes> Fw93Radio::StreamReplies(size_t from) const {
  std::lock_guard l(mu_);
  // Starting at or past the end gives an empty list. With five datagrams kept, a start of 3
  // returns copies of the last two.
  if (from >= streamReplies_.size()) return {};
  return {streamReplies_.begin() + static_cast<std::ptrdiff_t>(from), streamReplies_.end()};
}

bool Fw93Radio::AwaitStreamReplies(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock l(mu_);
  // Compares n with the size of the whole list, so waiting for three more after five means passing
  // 8.
  return changed_.wait_for(l, limit, [&] { return streamReplies_.size() >= n; });
}

void Fw93Radio::SendSensors(const SensorReadings& r) {
  if (config_.product == kProductDDC30) {
    session_.SendRecord(SensorsFrame(config_.product, 1, r));
    return;
  }
  const Bytes frame = Fw93SensorsFrame(config_.product, 0, r);
  // SendEvent takes the command and the payload separately, so the 18 header bytes are cut off and
  // 28 bytes of readings remain of the 46.
  session_.SendEvent(kSensorsEvent, Bytes(frame.begin() + 18, frame.end()));
}

void Fw93Radio::SendInputs(uint32_t data) {
  Bytes p;
  Put32(p, data);
  session_.SendEvent(kInputsEvent, p);
}

// Sets what the next tuner parameter read returns, until a write from the host replaces it.
void Fw93Radio::SetTunerSetting(uint16_t l, uint16_t c, uint8_t direct) {
  std::lock_guard lock(mu_);
  l_ = l;
  c_ = c;
  direct_ = direct;
}

namespace {

// The requests as the radio understood them: sealed, and no pong.
std::vector<Frame> commandsOf(const std::vector<Received>& requests) {
  std::vector<Frame> out;
  for (const Received& r : requests) {
    if (!r.sealed || r.frame.cmd == 30) continue;
    out.push_back(r.frame);
  }
  return out;
}

}  // namespace

std::vector<Frame> Fw93Radio::Commands() const { return commandsOf(session_.Requests()); }

bool Fw93Radio::AwaitCommands(const std::function<bool(const std::vector<Frame>&)>& done,
                              std::chrono::milliseconds limit) const {
  // The filtered list is built anew for each check, so done sees the commands so far and not just
  // the latest one.
  return session_.AwaitRequests(
      [&](const std::vector<Received>& requests) { return done(commandsOf(requests)); }, limit);
}

// Runs one simulated radio until stop becomes nonzero. It returns 2 for an unknown model, 1 when
// the secrets file or a socket fails, and 0 after a normal stop.
int RunFw93Radio(const std::string& model, const std::string& secretsPath,
                 const volatile std::sig_atomic_t& stop, const Fw93Attachment& attach,
                 bool discoverable) {
  const std::pair<const char*, uint16_t> models[] = {
      {"zarn", 0xFF01}, {"brek", 0xFF32}, {"vek1", 0xFF22}, {"ddc30", kProductDDC30}};
  Fw93RadioConfig config;
  // Zero marks that no model matched, so it replaces whatever default the config carries.
  config.product = 0;
  for (const auto& [name, product] : models) {
    if (model == name) config.product = product;
  }
  if (config.product == 0) {
    std::fprintf(stderr, "radiosim: unknown model %s (zarn, brek, vek1 or ddc30)\n", model.c_str());
    return 2;
  }
  if (config.product == kProductDDC30) config.firmware = 22;
  config.secure = TestSecureConfig();
  config.pingEvery = std::chrono::seconds(1);
  // The file is written before the radio's line is printed, so a program that waits for that line
  // can read it at once.
  if (!WriteSecretsFile(secretsPath, config.product, config.secure)) {
    std::fprintf(stderr, "radiosim: cannot write %s\n", secretsPath.c_str());
    return 1;
  }
  Fw93Radio radio(config);
  // The firmware gate's passport probe comes from a socket of its own.
  radio.Session().Probe().Script({Passport(config.product, config.firmware)});
  if (!radio.Start()) {
    std::fprintf(stderr, "radiosim: cannot bind its socket\n");
    return 1;
  }
  std::printf("radiosim: %s (product 0x%04X), port %d, secrets %s\n", model.c_str(), config.product,
              radio.Port(), secretsPath.c_str());
  // Output to a pipe is buffered, and without the flush a waiting reader might not see the port
  // while the radio runs.
  std::fflush(stdout);
  std::unique_ptr<DiscoveryResponder> discovery;
  if (discoverable) {
    DiscoveryReply reply;
    reply.product = config.product;
    reply.serial = 1;
    reply.date = {0x26, 0x12};
    reply.port = static_cast<uint16_t>(radio.Port());
    DiscoveryScript script;
    script.replies = {reply};
    // Requests for other product codes stay unanswered.
    script.product = config.product;
    discovery = std::make_unique<DiscoveryResponder>(script);
    if (!discovery->Start(kLoopbackBroadcast)) {
      std::fprintf(stderr, "radiosim: cannot bind %s:%d for discovery\n", kLoopbackBroadcast,
                   kDiscoverySearchPort);
      return 1;
    }
    std::printf("radiosim: answers discovery at %s:%d\n", kLoopbackBroadcast, kDiscoverySearchPort);
    std::fflush(stdout);
  }
  std::shared_ptr<void> attached = attach ? attach(radio) : nullptr;
  SensorReadings r;
  r.upit = 138;
  r.temperatureD = 31.5f;
  r.swr = 1.1f;
  for (int tick = 1; !stop; ++tick) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Ten ticks of 100 ms make one sensor report about every second, while stop is noticed within
    // about one tick.
    if (tick % 10 == 0) radio.SendSensors(r);
  }
  // The attachment was given a reference to the radio, so this hold on it is released while the
  // radio is still running.
  attached.reset();
  discovery.reset();
  radio.Stop();
  return 0;
}

}  // namespace tools::radiosim
