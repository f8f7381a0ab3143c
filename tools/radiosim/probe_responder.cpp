/*
 * Turns a scripted list of answers into datagrams with delays, and builds the passport records
 * such answers carry. It sends nothing itself: the radio asks IsProbe and Scripted first, then
 * queues what Answer returns.
 */
#include "tools/radiosim/probe_responder.hpp"

namespace tools::radiosim {

namespace {

constexpr uint16_t kVendor = 0x0A17;
constexpr uint16_t kFpgaVersion = 12;

Bytes Record(uint16_t product, uint16_t version, int words32) {
  Bytes b;
  for (uint16_t v : {kVendor, product, version, kFpgaVersion}) Put16(b, v);
  // Each word repeats its own number, 0x01010101, 0x02020202 and so on, so a misplaced field
  // shows. Six words give 8 + 24 = 32 bytes, seven give 36.
  for (int i = 0; i < words32; ++i) Put32(b, 0x01010101u * static_cast<uint32_t>(i + 1));
  return b;
}

}  // namespace

bool ProbeResponder::IsProbe(const Frame& request) {
  return request.cmd == kPassportCmd && request.address == 0 && request.payload.empty();
}

void ProbeResponder::Script(std::vector<ProbeAnswer> answers) {
  std::lock_guard lock(mu_);
  answers_ = std::move(answers);
}

bool ProbeResponder::Scripted() const {
  std::lock_guard lock(mu_);
  // No method clears answers_, so once this is true it stays true, even for an empty list.
  return answers_.has_value();
}

std::vector<DueAnswer> ProbeResponder::Answer(uint16_t product) {
  std::lock_guard lock(mu_);
  ++probes_;
  std::vector<DueAnswer> out;
  if (!answers_) return out;
  for (const ProbeAnswer& a : *answers_) {
    // raw replaces the whole datagram, and cmd, status and payload are then ignored. A negative
    // status travels as two's complement: -1 becomes 0xFFFFFFFF.
    Bytes bytes =
        a.raw ? *a.raw
              : EncodeFrame(Frame{product, a.cmd, 0, static_cast<uint32_t>(a.status), a.payload});
    out.push_back(DueAnswer{a.delay, std::move(bytes)});
  }
  return out;
}

size_t ProbeResponder::Probes() const {
  std::lock_guard lock(mu_);
  return probes_;
}

Bytes DeviceRecord(uint16_t product, uint16_t mcuVersion) { return Record(product, mcuVersion, 6); }

Bytes DDC30Record(uint16_t product, uint16_t firmware) { return Record(product, firmware, 7); }

ProbeAnswer Passport(uint16_t product, uint16_t version, std::chrono::milliseconds delay) {
  ProbeAnswer a;
  a.payload = product == 0xFF12 ? DDC30Record(product, version) : DeviceRecord(product, version);
  a.delay = delay;
  return a;
}

}  // namespace tools::radiosim
