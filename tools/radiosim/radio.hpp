#pragma once
// A simulated radio on loopback for tests and developers: a command socket that answers
// requests from a script (with loss, delay, duplicates, wrong address, bad or missing CRC,
// foreign product, malformed sizes and garbage), unsolicited event frames (sensors, buttons),
// a stream socket that sends paced stream datagrams and records what vesk writes back, and a
// second sender on another loopback address for source-address checks.
// Threads: the radio owns a command reader, a stream reader and one sender that delivers
// delayed replies; all public methods are thread-safe; Stop joins them all.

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

namespace tools::radiosim {

// One scripted answer to one request.
struct Reply {
  Bytes payload{};
  int32_t status = 0;
  bool lose = false;                   // no answer at all
  std::chrono::milliseconds delay{0};  // real time before it is sent
  int duplicates = 0;                  // extra copies sent after it
  bool wrongAddress = false;           // address + 1
  bool foreignProduct = false;         // product ^ 0x00F0
  bool badCrc = false;                 // crc field off by one
  bool noCrc = false;                  // crc field 0
  std::optional<size_t> size{};        // the encoded frame cut or padded (0xEE) to this size
  std::optional<Bytes> raw{};          // these bytes instead of a frame (garbage, short)
  std::vector<Bytes> before{};         // unrelated datagrams sent just before the answer
};

struct RadioConfig {
  uint16_t product = 0xFF32;
  std::string host = "127.0.0.1";
  std::string secondHost = "127.0.0.2";
  // Off for throughput runs: what vesk writes back to the stream socket is then left unread.
  bool recordStream = true;
  // Ports to bind; 0: the system chooses.
  int commandPort = 0;
  int streamPort = 0;
};

class Radio {
 public:
  explicit Radio(RadioConfig config = {});
  ~Radio();
  Radio(const Radio&) = delete;
  Radio& operator=(const Radio&) = delete;

  // Binds the command, stream and second sockets on ports the system chooses; false on error.
  bool Start();
  void Stop();

  int CommandPort() const { return commandPort_; }
  int StreamPort() const { return streamPort_; }
  uint16_t Product() const { return config_.product; }

  // Requests of cmdId take the next step; the last step repeats. Unscripted commands are
  // answered with an empty payload and status 0.
  void Script(uint16_t cmdId, std::vector<Reply> steps);
  // Every datagram received on the command socket, in order.
  std::vector<Bytes> Requests() const;
  // Waits (real time) until at least n requests came; false on time-out.
  bool AwaitRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits (real time) until done holds for the requests, looked at again as each one comes
  // (under the radio's lock: done must not call back into the radio); false on time-out.
  bool AwaitRequests(const std::function<bool(const std::vector<Bytes>&)>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // The port of the last peer that sent a request; 0 before the first.
  int PeerPort() const;
  // Raw bytes from the command socket to the last peer that sent a request, or to port on host.
  void SendCommand(const Bytes& bytes, int port = 0);
  // An event frame of the radio's product with its CRC.
  void SendEvent(uint16_t cmd, const Bytes& payload, uint32_t address = 0, int port = 0);
  // Raw bytes from the second loopback address to port on host.
  void SendFromSecond(const Bytes& bytes, int port);
  // Raw bytes from the stream socket to port on host.
  void SendStream(const Bytes& bytes, int port);
  // count stream datagrams of payloadSize bytes to port, perSecond of them per second of real
  // time, counters from 0; blocks until all are sent.
  void StreamPaced(int port, uint16_t cmd, uint8_t channel, size_t count, double perSecond,
                   size_t payloadSize = 1200);

  // The answers to passport requests, apart from the scripts above.
  ProbeResponder& Probe() { return probe_; }

  // Every datagram received on the stream socket (what vesk answered).
  std::vector<Bytes> StreamReplies() const;
  // Those of them from index `from` on.
  std::vector<Bytes> StreamReplies(size_t from) const;
  // When each of them arrived, in the same order.
  std::vector<std::chrono::steady_clock::time_point> StreamReplyTimes() const;
  bool AwaitStreamReplies(size_t n,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits (real time) until done holds for the stream replies; false on time-out.
  bool AwaitStreamReplies(const std::function<bool(const std::vector<Bytes>&)>& done,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Outgoing {
    std::chrono::steady_clock::time_point due;
    int fd;
    sockaddr_in to;
    Bytes bytes;
  };
  void commandLoop();
  void streamLoop();
  void senderLoop();
  void answer(const Bytes& request, const sockaddr_in& from);
  void sendTo(int fd, const Bytes& bytes, const sockaddr_in& to);
  sockaddr_in hostPort(int port) const;

  const RadioConfig config_;
  ProbeResponder probe_;
  int commandFd_ = -1;
  int streamFd_ = -1;
  int secondFd_ = -1;
  int commandPort_ = 0;
  int streamPort_ = 0;

  // guards: scripts_, requests_, streamReplies_, streamReplyTimes_, outbox_, peer_, stop_
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::map<uint16_t, std::vector<Reply>> scripts_;
  std::map<uint16_t, size_t> scriptPos_;
  std::vector<Bytes> requests_;
  std::vector<Bytes> streamReplies_;
  std::vector<std::chrono::steady_clock::time_point> streamReplyTimes_;
  std::vector<Outgoing> outbox_;
  std::optional<sockaddr_in> peer_;
  bool stop_ = false;

  std::thread commandThread_;
  std::thread streamThread_;
  std::thread senderThread_;
};

}  // namespace tools::radiosim
