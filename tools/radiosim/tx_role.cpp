/*
 * Sends empty transmit requests through the radio's stream socket, then reads the answers out of
 * the radio's list of replies. Send records a send time for each request, and Collect pairs these
 * with the answers by order of arrival. before_ marks where this role's replies begin, so earlier
 * ones are passed over.
 */
#include "tools/radiosim/tx_role.hpp"

#include <thread>

namespace tools::radiosim {
namespace {

uint16_t u16(const Bytes& p, size_t at) { return static_cast<uint16_t>(p[at] | (p[at + 1] << 8)); }

}  // namespace

std::vector<std::complex<double>> TxPacketSamples(const Bytes& p, bool sixteen) {
  std::vector<std::complex<double>> out;
  out.reserve(200);
  for (size_t k = 0; k < 200; ++k) {
    if (sixteen) {
      out.emplace_back(static_cast<int16_t>(u16(p, 10 + 4 * k)) / 32767.0,
                       static_cast<int16_t>(u16(p, 12 + 4 * k)) / 32767.0);
    } else {
      const auto s24 = [&](size_t at) {
        const uint32_t u = p[at] | (p[at + 1] << 8) | (p[at + 2] << 16);
        // Shifting left by 8 puts the sign bit of the 24-bit value at bit 31, and the signed shift
        // back copies it down: 0x800001 becomes -8388607, hence -1.0.
        return (static_cast<int32_t>(u << 8) >> 8) / 8388607.0;
      };
      out.emplace_back(s24(10 + 6 * k), s24(13 + 6 * k));
    }
  }
  return out;
}

TxRequestRole::TxRequestRole(Radio& radio, int port, TxRequestConfig config)
    : radio_(radio), port_(port), config_(config), before_(radio.StreamReplies().size()) {}

void TxRequestRole::Send(size_t n, std::chrono::milliseconds limit) {
  const auto period = std::chrono::duration<double>(200 / config_.rateHz);
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < n; ++i) {
    sentAt_.push_back(std::chrono::steady_clock::now());
    radio_.SendStream(EncodeStream(radio_.Product(), config_.cmd, next_++, 1, 0, {}), port_);
    ++sent_;
    if (config_.paced) {
      // Each wake-up time is counted from the start, so a late one does not delay those after it;
      // at 48000 Hz they are 200 / 48000 s, about 4.17 ms, apart.
      std::this_thread::sleep_until(
          start + std::chrono::duration_cast<std::chrono::nanoseconds>(period * (i + 1)));
    } else {
      radio_.AwaitStreamReplies(before_ + sent_, limit);
    }
  }
  radio_.AwaitStreamReplies(before_ + sent_, limit);
}

TxAnswers TxRequestRole::Collect() const {
  TxAnswers out;
  const auto replies = radio_.StreamReplies();
  const auto arrived = radio_.StreamReplyTimes();
  size_t answered = 0;
  uint16_t expect = 0;
  for (size_t r = before_; r < replies.size(); ++r) {
    const Bytes& p = replies[r];
    if (p.size() < 10 || u16(p, 2) != config_.cmd) continue;
    // The decoder reads up to byte 1209 without checking, so other sizes stop here. They do not
    // advance the expected counter either.
    if (p.size() != 1210) {
      out.faults.push_back("answer of " + std::to_string(p.size()) + " bytes");
      continue;
    }
    // A header mismatch is only reported; the answer still counts and its samples are kept.
    if (u16(p, 0) != radio_.Product() || u16(p, 6) != expect ||
        (config_.sixteen && u16(p, 4) != 1200)) {
      out.faults.push_back("answer " + std::to_string(answered) + " has count " +
                           std::to_string(u16(p, 6)));
    }
    if (answered < sentAt_.size() && r < arrived.size()) {
      out.answerTimes.push_back(
          std::chrono::duration_cast<std::chrono::microseconds>(arrived[r] - sentAt_[answered]));
    }
    ++expect;
    ++answered;
    const auto samples = TxPacketSamples(p, config_.sixteen);
    out.samples.insert(out.samples.end(), samples.begin(), samples.end());
  }
  // The sizes are unsigned, so a plain difference would wrap to a huge number when there are more
  // answers than requests.
  out.unanswered = sent_ > answered ? sent_ - answered : 0;
  if (answered > sent_) out.faults.push_back("more answers than requests");
  return out;
}

}  // namespace tools::radiosim
