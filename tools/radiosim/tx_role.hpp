#pragma once
// The simulated radio's transmit side: requests on the model's transmit command, one per 200
// samples of the radio's rate with a rising CountPackage, and the answers read back. Each answer
// must echo its request's header; its samples are decoded by the role's own coder (16-bit pairs
// then zeros, or 24-bit pairs filling the packet). Requests without an answer are counted, and
// the time from each request's send to its answer's arrival is kept.
// Threads: Send blocks its caller; the readers may be called from any thread.

#include <chrono>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/radiosim/frames.hpp"
#include "tools/radiosim/radio.hpp"

namespace tools::radiosim {

struct TxRequestConfig {
  uint16_t cmd = 0xFFFD;
  double rateHz = 48000;
  bool sixteen = false;  // 16-bit samples (LengthData 1200 in every answer)
  bool paced = true;     // at rate / 200 requests per second; else as fast as answered
};

struct TxAnswers {
  std::vector<std::complex<double>> samples;  // every answer's 200 samples, in request order
  size_t unanswered = 0;
  std::vector<std::chrono::microseconds> answerTimes;  // of every answer, in request order
  std::vector<std::string> faults;  // header mismatches, wrong sizes, stray answers
};

// The 200 samples of one 1210-byte transmit answer: 16-bit pairs then zeros, or 24-bit pairs
// filling the packet; full scale 1.0.
std::vector<std::complex<double>> TxPacketSamples(const Bytes& packet, bool sixteen);

class TxRequestRole {
 public:
  TxRequestRole(Radio& radio, int port, TxRequestConfig config);

  // Sends n requests, counters from where the last call stopped; waits up to limit for the
  // answers of each before the next when not paced.
  void Send(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Matches the stream replies of the transmit command with the requests sent.
  TxAnswers Collect() const;

 private:
  Radio& radio_;
  const int port_;
  const TxRequestConfig config_;
  uint16_t next_ = 0;
  size_t sent_ = 0;
  std::vector<std::chrono::steady_clock::time_point> sentAt_;  // of every request
  size_t before_ = 0;  // stream replies present before the first request
};

}  // namespace tools::radiosim
