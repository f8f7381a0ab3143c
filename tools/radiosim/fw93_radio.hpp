#pragma once
// A simulated Fw93 transceiver (Zarn, Brek or Vek1), or as product 0xFF12 the PirelDDC30
// receiver (ping 9, open and close 8, the 36-byte passport at 26/0, the 76-byte page at 14, the
// reference at 6, the start at 1 and the 34-byte telemetry record 0x1F00), on loopback, over the
// session radio with its secure channel: the answers keyed by command and address (the 44-byte
// passport at 26/1, the 32-byte device record at 26/0, the 468-byte calibration page at 32 in its
// valid, bad-CRC, blank or zero-Preamp[5] forms, the tuner records of 41, 46, 56 and 58, a start at
// 1 that may be refused), pings at a set interval, telemetry (event 24) and input (event 11)
// frames, a tuner that clears its ready flag when told to search and sets it again later, and the
// stream side: the host's ports from the start command, receive, bandscope and transmit-request
// datagrams to them, and what the host's stream sockets write back.
// Written from the protocol tables apart from vesk's coders.
// Threads: one worker task sends the pings and the timed input frames; all public methods are
// thread-safe; Stop joins.

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/radiosim/frames.hpp"
#include "tools/radiosim/secure_role.hpp"
#include "tools/radiosim/session_radio.hpp"

namespace tools::radiosim {

enum class PageMode { Valid, BadCrc, Blank, ZeroPreamp5 };

inline constexpr uint16_t kProductDDC30 = 0xFF12;

struct Fw93RadioConfig {
  uint16_t product = 0xFF01;
  SecureConfig secure;
  uint16_t firmware = 120;
  std::optional<uint16_t> passportProduct;  // another product in the passport
  size_t passportSize = 44;
  bool silentPassport = false;
  PageMode page = PageMode::Valid;
  bool tuner = true;         // answers 41, 46, 56 and 58
  uint8_t tunerVersion = 3;  // of the 41 record; 255 reads as no tuner
  bool refuseStart = false;
  std::chrono::milliseconds pingEvery{0};  // 0: no pings
  // After command 48 with 1: an input frame without the ready flag 10 ms later, one with it
  // this long after that.
  std::chrono::milliseconds tunerSearch{30};
};

// The calibration page the radio sends: Preamp[i] = 1.5 + i, Power[i] = 0.05 * (i + 1).
Bytes CalibrationPage(PageMode mode);
// The PirelDDC30 page: Preamp[i] = 1.5 + i, Frequency 10 MHz (ZeroPreamp5 reads as Valid).
Bytes DDC30CalibrationPage(PageMode mode);
// page (of either layout above) with Preamp[index] = value, sealed again.
Bytes WithPreamp(Bytes page, size_t index, double value);
// A secrets file (mode 0600) that gives product the secure config's key and labels.
bool WriteSecretsFile(const std::string& path, uint16_t product, const SecureConfig& secure);
// The key and labels the tests and the hand-run radio use.
SecureConfig TestSecureConfig();

// What a hand-run radio carries while it runs (its receive streams), made once it started.
class Fw93Radio;
using Fw93Attachment = std::function<std::shared_ptr<void>(Fw93Radio&)>;

// The hand-run radio of the radiosim program: model zarn, brek, vek1 or ddc30, pings every second,
// telemetry every second, until stop is set. 2 for an unknown model, 1 when it cannot start.
// discoverable: it also answers the discovery requests of its product that are broadcast on the
// loopback network to the search port, as serial number 1 with the date code 2612 at its port.
int RunFw93Radio(const std::string& model, const std::string& secretsPath,
                 const volatile std::sig_atomic_t& stop, const Fw93Attachment& attach = {},
                 bool discoverable = false);

class Fw93Radio {
 public:
  explicit Fw93Radio(Fw93RadioConfig config);
  ~Fw93Radio();
  Fw93Radio(const Fw93Radio&) = delete;
  Fw93Radio& operator=(const Fw93Radio&) = delete;

  bool Start();
  void Stop();
  int Port() const { return session_.Port(); }
  uint16_t Product() const { return config_.product; }
  SessionRadio& Session() { return session_; }

  // The host's stream ports of the last start command with Enable 1; 0 before.
  int RxPort() const;
  int TxPort() const;
  // A receive (64) or bandscope (67) datagram to the host's receive port.
  void SendReceive(uint8_t channel, uint16_t count, const Bytes& payload, uint8_t channels = 1);
  void SendBandscope(uint16_t count, const Bytes& payload);
  // A transmit request (65) to the host's transmit port.
  void SendTxRequest(uint16_t count);
  // Datagrams the host's stream sockets wrote to the radio, in order.
  std::vector<Bytes> StreamReplies() const;
  // Those of them from index `from` on.
  std::vector<Bytes> StreamReplies(size_t from) const;
  bool AwaitStreamReplies(size_t n, std::chrono::milliseconds limit) const;

  // Telemetry: the Fw93 event 24, or on PirelDDC30 the 34-byte record of version 1.
  void SendSensors(const SensorReadings& r);
  void SendInputs(uint32_t data);
  // The tuner setting of 46 and 56 as the radio holds it.
  void SetTunerSetting(uint16_t l, uint16_t c, uint8_t direct);

  // The requests as the radio understood them, apart from the secure handshake and pongs.
  std::vector<Frame> Commands() const;
  // Waits (real time) until done holds for Commands(), looked at again as each request comes
  // (under the radio's lock: done must not call back into the radio); false on time-out.
  bool AwaitCommands(const std::function<bool(const std::vector<Frame>&)>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  std::optional<Reply> respond(const Frame& f);
  std::optional<Reply> respondDDC30(const Frame& f);
  std::optional<Reply> startAnswer(const Frame& f);
  bool divert(const Bytes& d, int fromPort);
  void work();
  Bytes passport() const;

  const Fw93RadioConfig config_;
  SessionRadio session_;

  mutable std::mutex mu_;  // guards: every field below
  mutable std::condition_variable changed_;
  int rxPort_ = 0;
  int txPort_ = 0;
  std::vector<Bytes> streamReplies_;
  uint16_t l_ = 0, c_ = 0;
  uint8_t direct_ = 0;
  std::vector<std::pair<std::chrono::steady_clock::time_point, uint32_t>> inputs_;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace tools::radiosim
