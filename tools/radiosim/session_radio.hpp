#pragma once
// A simulated radio that holds a session, on loopback: the session open and close requests
// (with scripted refusals), the radio's pings and the host's pongs, scripted answers per
// command (loss, delay, duplicates, wrong address), the plain info probe, and for a keyed
// product the device side of the secure channel (info and open answers, envelopes both ways).
// Everything the host sends is recorded, envelopes as the frames inside them.
// Threads: one reader task answers and sends; all public methods are thread-safe.

#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/radiosim/frames.hpp"
#include "tools/radiosim/probe_responder.hpp"
#include "tools/radiosim/radio.hpp"
#include "tools/radiosim/secure_role.hpp"

namespace tools::radiosim {

struct SessionRadioConfig {
  uint16_t product = 0xFF01;
  uint16_t pingId = 30;
  uint16_t openCloseId = 29;
  uint16_t infoId = 26;  // the plain info probe
  std::string host = "127.0.0.1";
  std::optional<SecureConfig> secure;  // none: no secure channel
};

enum class InfoMode { Answer, OldFirmware, Silent, Short, NoHandshake0 };
enum class OpenMode { Answer, Busy, Silent, BadConfirm, Short };

// One request as the radio understood it.
struct Received {
  Frame frame;
  bool sealed = false;  // came inside an envelope
  Bytes raw;            // the datagram (the inner frame for an envelope)
};

class SessionRadio {
 public:
  explicit SessionRadio(SessionRadioConfig config);
  ~SessionRadio();
  SessionRadio(const SessionRadio&) = delete;
  SessionRadio& operator=(const SessionRadio&) = delete;

  bool Start();
  void Stop();
  int Port() const { return port_; }

  void SetInfoMode(InfoMode m);
  void SetOpenMode(OpenMode m);
  void SetProbeAnswers(bool answers);
  // The next n session opens are refused with status -2.
  void RefuseOpens(int n);
  // Answers nothing at all (requests are still recorded).
  void SetSilent(bool silent);
  // As Radio::Script: requests of cmd take the next step, the last one repeats.
  void Script(uint16_t cmd, std::vector<Reply> steps);
  // Loses the session keys and the session, as a radio that restarted.
  void Restart();
  // Answers the unscripted commands it returns a reply for (called under the radio's lock,
  // so it must not call back into the radio); the others get the empty answer.
  void SetResponder(std::function<std::optional<Reply>(const Frame&)> responder);
  // Takes the datagrams it returns true for before they count as the session's (the host's
  // stream sockets write to the same port); called under the radio's lock.
  void SetDivert(std::function<bool(const Bytes&, int fromPort)> divert);
  // Raw bytes to port on the radio's host, from the session's socket.
  void SendTo(const Bytes& bytes, int port);

  // The radio's ping (in an envelope while the channel is up).
  void SendPing();
  void SendEvent(uint16_t cmd, const Bytes& payload, uint32_t address = 0);
  // Bytes that are no device frame (the receivers' 34-byte telemetry record), sealed as an
  // inner frame while the channel is up, else sent as they are.
  void SendRecord(const Bytes& record);
  // An envelope of the frame with the next counter, not sent.
  Bytes SealFrame(const Frame& f);
  void SendRaw(const Bytes& bytes);

  // The answers to passport requests from any port, apart from the session's own answers.
  ProbeResponder& Probe() { return probe_; }

  std::vector<Received> Requests() const;
  size_t Count(uint16_t cmd) const;
  // Waits in real time until pred (called under the radio's lock) holds.
  bool Await(const std::function<bool()>& pred,
             std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits in real time until done holds for the requests, looked at again as each one comes
  // (under the radio's lock: done must not call back into the radio).
  bool AwaitRequests(const std::function<bool(const std::vector<Received>&)>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool AwaitCount(uint16_t cmd, size_t n,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool SessionOpen() const;
  // Waits in real time until the host holds the session.
  bool AwaitSessionOpen(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool SecureActive() const;
  // Envelopes from the host that did not open, and plain frames that came while it was up.
  int BadEnvelopes() const;
  int PlainWhileSecure() const;
  // Every datagram the radio sent, in order.
  std::vector<Bytes> Sent() const;

 private:
  struct Outgoing {
    std::chrono::steady_clock::time_point due;
    Bytes bytes;
    std::optional<sockaddr_in> to;  // none: the session's peer
  };
  void loop();
  void handle(const Bytes& d, const sockaddr_in& from);
  void command(const Frame& f, bool sealed, const Bytes& raw);
  void answer(const Frame& f, bool sealed, int32_t status, Bytes payload, bool wrongAddress = false,
              std::chrono::milliseconds delay = {}, int duplicates = 0);
  void queue(Bytes bytes, std::chrono::milliseconds delay = {});
  void sendNow(const Outgoing& o);

  const SessionRadioConfig config_;
  ProbeResponder probe_;
  int fd_ = -1;
  int port_ = 0;

  mutable std::mutex mu_;  // guards: every field below
  mutable std::condition_variable changed_;
  std::optional<SecureRole> role_;
  InfoMode infoMode_ = InfoMode::Answer;
  OpenMode openMode_ = OpenMode::Answer;
  bool probeAnswers_ = true;
  int refuseOpens_ = 0;
  bool silent_ = false;
  bool sessionOpen_ = false;
  std::function<std::optional<Reply>(const Frame&)> responder_;
  std::function<bool(const Bytes&, int)> divert_;
  std::map<uint16_t, std::vector<Reply>> scripts_;
  std::map<uint16_t, size_t> scriptPos_;
  std::vector<Received> requests_;
  std::vector<Bytes> sent_;
  std::vector<Outgoing> outbox_;
  std::optional<sockaddr_in> peer_;
  int badEnvelopes_ = 0;
  int plainWhileSecure_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tools::radiosim
