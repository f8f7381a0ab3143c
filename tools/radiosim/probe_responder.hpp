#pragma once
// The simulated radio's answers to the plain passport request (command 26 at address 0, no
// payload), which the host sends from a socket of its own before it opens a link: every such
// request gets the whole scripted list, each datagram after its own delay, sent back to the
// port the request came from. The list is kept apart from the radio's other scripts, so a
// session's own answers are unchanged. Also the two passport records the host reads.
// Thread-safety: all operations.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "tools/radiosim/frames.hpp"

namespace tools::radiosim {

inline constexpr uint16_t kPassportCmd = 26;

// One datagram of the radio's answer to a passport request.
struct ProbeAnswer {
  Bytes payload;                       // after the 18-byte header
  int32_t status = 0;                  // negative: a refusal
  uint16_t cmd = kPassportCmd;         // another id: an answer to something else
  std::optional<Bytes> raw;            // these bytes instead of a frame (one shorter than a header)
  std::chrono::milliseconds delay{0};  // after the request came
};

// A datagram due some time after the request.
struct DueAnswer {
  std::chrono::milliseconds delay{0};
  Bytes bytes;
};

class ProbeResponder {
 public:
  // A passport request: command 26 at address 0 (what the product field holds is not looked at).
  static bool IsProbe(const Frame& request);

  // From now on every passport request is answered with these (an empty list: silence).
  void Script(std::vector<ProbeAnswer> answers);
  // Whether a list is scripted; without one the radio handles the request as any other.
  bool Scripted() const;
  // The datagrams for one request, in the radio's product; counts the request.
  std::vector<DueAnswer> Answer(uint16_t product);
  size_t Probes() const;

 private:
  mutable std::mutex mu_;  // guards: answers_, probes_
  std::optional<std::vector<ProbeAnswer>> answers_;
  size_t probes_ = 0;
};

// The 32-byte device record: vendor, device (the product), MCU version, FPGA version, then six
// u32 (firmware dates, CPU id, serial, PLL, PCB), little-endian.
Bytes DeviceRecord(uint16_t product, uint16_t mcuVersion);
// The 36-byte PirelDDC30 record: four u16 (vendor, device, firmware, FPGA version) and seven u32.
Bytes DDC30Record(uint16_t product, uint16_t firmware);
// The good answer of a radio of product with that firmware: the PirelDDC30 record for 0xFF12,
// the device record for any other product.
ProbeAnswer Passport(uint16_t product, uint16_t version, std::chrono::milliseconds delay = {});

}  // namespace tools::radiosim
