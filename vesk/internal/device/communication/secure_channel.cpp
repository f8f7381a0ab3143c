// The secure channel layer of the session sender, for products with a pre-shared key: the
// handshake that derives the channel's keys (with the plain probe that tells old firmware from
// a silent radio), the seal of every outgoing frame but the channel's own requests, the opening
// of every received envelope, and the refusals that show the radio lost the keys.

#include <array>
#include <cstring>

#include "vesk/internal/device/communication/session_frames.hpp"
#include "vesk/internal/device/communication/session_sender.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::device::communication {

namespace {

using common::Error;
using common::Errorf;
using common::Fail;
using frames::errNoReply;
using frames::kHeader;

// As the answer to the info request, this status makes handshake return ErrOldFirmware at once,
// without the plain probe.
constexpr int32_t kOldFirmwareStatus = -3;
constexpr int32_t kSessionTakenStatus = -2;

}  // namespace

common::Result<std::optional<Datagram>> SessionSender::seal(std::span<const uint8_t> frame) {
  auto header = udpCommands::ParseDeviceHeader(frame);
  // No value tells write to send the frame as it stands. With a key set, that covers the channel's
  // own requests and a frame whose header does not parse; for other frames a Wrap error fails the
  // write, with no fallback to plain.
  if (!config_.Key || !header || header->CmdID() == secCode_) return std::nullopt;
  auto wrapped = channel_.Wrap(frame);
  if (!wrapped) {
    if (common::Is(wrapped.error(), sec::ErrCounterExhausted)) channel_.Stop();
    return Fail(wrapped.error());
  }
  return std::move(*wrapped);
}

std::optional<udpCommands::DevicesHeader> SessionSender::unseal(
    Datagram& d, const udpCommands::DevicesHeader& envelope) {
  // dispatch brings every datagram here while the channel is active, so a plain frame with a good
  // CRC still cannot answer a request or reach the event listener.
  if (envelope.CmdID() != secCode_ || envelope.Address() != sec::kEnvelopeAddress) {
    plainLog_.Debugf("SessionSender:unwrap:drop plain cmd %d addr %d", envelope.CmdID(),
                     envelope.Address());
    return std::nullopt;
  }
  if (envelope.Status() != 0) {
    envelopeRefused(envelope.Status());
    return std::nullopt;
  }
  auto inner = channel_.Unwrap(d);
  if (!inner) {
    sealLog_.Debugf("SessionSender:unwrap:drop envelope that does not open");
    return std::nullopt;
  }
  // An envelope that opens shows the radio still holds the keys. Without this reset, an old
  // refusal and a later unrelated time-out would together make keysLost stop a working channel.
  refused_.store(false);
  // The channel only opens envelopes whose inner frame it checked, header included.
  d = std::move(*inner);
  auto header = udpCommands::ParseDeviceHeader(d);
  if (!header) {
    drop(header.error());
    return std::nullopt;
  }
  if (foreign(header->ProductID())) return std::nullopt;
  return *header;
}

void SessionSender::envelopeRefused(uint32_t status) {
  refusedLog_.Warnf("SessionSender:envelopeRefused:device refused the envelope with status %d",
                    static_cast<int32_t>(status));
  // Only noted here: the waiting request runs on through its attempts, and runJob then asks
  // keysLost.
  refused_.store(true);
}

bool SessionSender::keysLost() {
  // The exchange comes last so that the flag is consumed only while a keyed channel is active. One
  // refusal therefore ends at most one channel.
  if (!config_.Key || !channel_.Active() || !refused_.exchange(false)) return false;
  // A refusal, and then no answer within all attempts: the radio has lost the channel's keys
  // (it restarted), which the refusal alone could not prove.
  channel_.Stop();
  isOwned_.store(false);
  return true;
}

Datagram SessionSender::secRequest(uint32_t address, std::span<const uint8_t> payload) const {
  return frames::BuildRequest(config_.Product, secCode_, address, payload);
}

bool SessionSender::answersPlain() {
  // With no info command to probe with, the radio counts as answering, and handshake reports
  // ErrUnsupported.
  if (config_.InfoID == 0) return true;
  Reply r =
      execJob(frames::BuildRequest(config_.Product, config_.InfoID, config_.InfoAddr, {}), true);
  // A refusal counts too, since answered keeps the frame beside a negative status.
  return r.Answer.has_value();
}

// Needs config_.Key set and Process running. Both requests wait for execJob, so a call from inside
// a job would wait for a queue that its own job holds up.
common::Status SessionSender::handshake() {
  Reply info = execJob(secRequest(0, {}), false);
  if (info.Err) {
    const Error& e = *info.Err;
    if (const StatusError* se = common::As<StatusError>(e);
        se != nullptr && se->Status == kOldFirmwareStatus) {
      return Fail(ErrOldFirmware);
    }
    if (common::Is(e, ErrClosed)) return Fail(e);
    if (common::Is(e, ErrTimeout)) {
      if (answersPlain()) return Fail(ErrUnsupported);
      return Fail(Errorf("secure info: %w", errNoReply));
    }
    return Fail(Errorf("%w: secure info: %s", ErrHandshake, e.Message()));
  }
  const Datagram& ia = *info.Answer;
  // answered turns only negative statuses into errors, so a positive one, say 5, arrives as a
  // plain answer and is refused here.
  if (const uint32_t st = udpCommands::ParseDeviceHeader(ia)->Status(); st != 0) {
    return Fail(Errorf("%w: secure info status %d", ErrHandshake, static_cast<int32_t>(st)));
  }
  auto parsed = sec::ParseInfo(std::span(ia).subspan(kHeader));
  if (!parsed) return Fail(Errorf("%w: %s", ErrHandshake, parsed.error().Message()));
  // Bit 0 must be set: a mask of 3 passes, a mask of 2 fails.
  if ((parsed->Handshakes & 1) == 0) {
    return Fail(Errorf("%w: device does not support handshake 0", ErrHandshake));
  }

  sec::Nonce host{};
  if (auto s = sec::RandomBytes(host); !s) {
    return Fail(Errorf("%w: host nonce: %s", ErrHandshake, s.error().Message()));
  }
  std::array<uint8_t, 20> openPayload{};
  // Bytes 0-3 stay zero and the nonce follows. Resent copies carry the same host nonce, so the
  // keys depend on which device nonce came last, the one runSecureOpen returns.
  std::memcpy(openPayload.data() + 4, host.data(), host.size());
  Reply open = execJob(secRequest(frames::kSecureOpenAddress, openPayload), false);
  if (open.Err) {
    const Error& e = *open.Err;
    if (const StatusError* se = common::As<StatusError>(e);
        se != nullptr && se->Status == kSessionTakenStatus) {
      // Passed on unwrapped, so the caller sees the StatusError and not ErrHandshake.
      return Fail(e);
    }
    if (common::Is(e, ErrClosed)) return Fail(e);
    if (common::Is(e, ErrTimeout)) return Fail(Errorf("secure open: %w", errNoReply));
    return Fail(Errorf("%w: secure open: %s", ErrHandshake, e.Message()));
  }
  const Datagram& oa = *open.Answer;
  if (const uint32_t st = udpCommands::ParseDeviceHeader(oa)->Status(); st != 0) {
    return Fail(Errorf("%w: secure open status %d", ErrHandshake, static_cast<int32_t>(st)));
  }
  auto reply = sec::ParseOpenReply(std::span(oa).subspan(kHeader));
  if (!reply) return Fail(Errorf("%w: %s", ErrHandshake, reply.error().Message()));

  sec::Identity id{config_.Product, parsed->Serial, parsed->MAC, parsed->ChipUID};
  sec::Keys keys = sec::Derive(*config_.Key, id, host, reply->DeviceNonce, config_.Labels);
  sec::Wipe(host);
  // The result is kept so that the keys are wiped on both paths before returning; Start has to
  // read them before that.
  const bool match = sec::ConstantTimeEqual(keys.Confirm, reply->DeviceConfirm);
  if (match) {
    channel_.Start(secCode_, keys);
    refused_.store(false);
  }
  sec::Wipe(keys.H2D);
  sec::Wipe(keys.D2H);
  sec::Wipe(keys.Confirm);
  if (!match) return Fail(Errorf("%w: device confirm does not match", ErrHandshake));
  return {};
}

}  // namespace vesk::device::communication
