#pragma once
// The firmware gate that the core runs before it builds a session driver: a one-shot passport
// probe over UDP on a socket of its own (command 26 at address 0, 450 ms), the firmware version
// it reports, the minimum per product, and the wording that tells the user to update when the
// radio refuses the session's secure channel while opening.
// Thread-safety: the functions run on the core's set-up path; the probe owns its socket and
// receive task only while it runs.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "vesk/internal/flag/args.hpp"

namespace vesk::device::drivers {

inline constexpr uint16_t kProductZarnFw93 = 0xFF01;
inline constexpr uint16_t kProductVek1Fw93 = 0xFF22;
inline constexpr uint16_t kProductBrekFw93 = 0xFF32;
inline constexpr uint16_t kProductPirelDDC30 = 0xFF12;
inline constexpr uint16_t kProductOkt = 0xFF03;
inline constexpr uint16_t kProductDIZ2023 = 0xFF42;

inline constexpr uint16_t kPassportCmd = 26;
inline constexpr common::Duration kProbeWait = std::chrono::milliseconds(450);

inline const common::Error ErrNoAnswer{"device did not answer"};

// At least a header and a status (signed, at byte 10) of zero or more.
bool isAnswerOk(std::span<const uint8_t> frame);

// The payload (after the header) of a datagram that answers the passport request: a good answer
// (isAnswerOk) with command 26, whatever its product and address; none for any other datagram.
std::optional<std::vector<uint8_t>> passportAnswer(std::span<const uint8_t> datagram);

// The firmware in a passport payload of product (see FirmwareVersion).
common::Result<uint16_t> readFirmware(uint16_t product, std::span<const uint8_t> payload);

// The payload of the first good answer with command 26 within wait, from any product and
// address; none when nothing came (or the socket could not be made, logged at WARN).
std::optional<std::vector<uint8_t>> passportProbe(const flag::DeviceInfo& device, uint16_t product,
                                                  common::Duration wait = kProbeWait);

// The firmware the radio reports: the MCU version of its 32-byte record, or for PirelDDC30 the
// firmware of its 36-byte record. ErrNoAnswer when the probe got nothing within wait.
common::Result<uint16_t> FirmwareVersion(const flag::DeviceInfo& device, uint16_t product,
                                         common::Duration wait = kProbeWait);

// The lowest firmware the server drives: 97 for the Fw93 products, 22 for PirelDDC30, none for
// the others. Below it: "firmware %d is older than %d, update the device firmware".
uint16_t minimumFirmware(uint16_t product);
common::Status CheckFirmware(uint16_t product, uint16_t version);

// A constructor error that is or wraps the session sender's ErrUnsupported or ErrOldFirmware
// becomes "firmware %d is not supported, update the device firmware: %w"; any other error is
// returned unchanged.
common::Error DescribeOpenError(uint16_t version, const common::Error& err);

}  // namespace vesk::device::drivers
