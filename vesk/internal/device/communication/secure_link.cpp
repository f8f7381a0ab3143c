// The secure link: the socket's writes and reads, the checks on every datagram, the handshake,
// the seal and the opening of envelopes, and the refusals that show the radio lost the keys.

#include "vesk/internal/device/communication/secure_link.hpp"

#include <array>
#include <cstring>
#include <utility>

#include "common/format.hpp"
#include "vesk/internal/device/commands/crc.hpp"
#include "vesk/internal/device/communication/session_frames.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::device::communication {

namespace {

using common::Error;
using common::Errorf;
using common::Fail;
using frames::errNoReply;
using frames::kHeader;

using namespace std::chrono_literals;

// Statuses sit in the header as unsigned 32-bit values and are compared here as signed ones, so
// 0xFFFFFFFD on the wire reads as -3.
constexpr int32_t kOldFirmwareStatus = -3;
constexpr int32_t kSessionTakenStatus = -2;

// The channel's own requests.
const Timeout handshakeTimeout{300ms, 3, false};
// The plain info probe.
const Timeout probeTimeout{300ms, 1, false};

}  // namespace

// secCode_ is computed from config_, which works because config_ is declared before it: members
// are initialised in declaration order, so moving secCode_ above config_ would read an unbound
// reference.
SecureLink::SecureLink(std::unique_ptr<udpCommands::udpClient::UdpClient> udp,
                       const SessionConfig& config, FrameSink up, std::function<void()> keysLost)
    : udp_(std::move(udp)),
      config_(config),
      up_(std::move(up)),
      keysLost_(std::move(keysLost)),
      secCode_(sec::CodeFor(config_.Product)) {}

SecureLink::~SecureLink() { Close(); }

common::Status SecureLink::Open() { return udp_->Open(); }

void SecureLink::Close() {
  // The channel stops before the socket closes, so the keys are gone even when closing fails; that
  // failure is only logged, as the destructor has nobody to return it to.
  Stop();
  if (auto s = udp_->Close(); !s) logs::Errorf("SessionSender:Close:%v", s.error());
}

void SecureLink::Process(const common::Context& ctx) {
  // Receiving never blocks, so it runs in the socket's receive loop itself.
  udp_->ReceiveEach(ctx,
                    [this](std::span<const uint8_t> d) { Receive(Datagram(d.begin(), d.end())); });
}

void SecureLink::Start(const sec::Keys& keys) {
  std::lock_guard lock(channelMu_);
  channel_.Start(secCode_, keys);
}

void SecureLink::Stop() {
  std::lock_guard lock(channelMu_);
  channel_.Stop();
}

bool SecureLink::Active() const {
  std::lock_guard lock(channelMu_);
  return channel_.Active();
}

// The lock spans both the sealing and the write. Were it released between them, a second task
// could seal with counter 6 and write before the envelope with counter 5 had left.
common::Status SecureLink::Send(std::span<const uint8_t> frame, bool plain) {
  std::lock_guard lock(channelMu_);
  std::optional<Datagram> envelope;
  auto header = udpCommands::ParseDeviceHeader(frame);
  // Frames with cmd secCode_ go out as they are, since the handshake has to run before there are
  // keys to seal with.
  if (!plain && config_.Key && header && header->CmdID() != secCode_) {
    auto wrapped = channel_.Wrap(frame);
    if (!wrapped) {
      // With its counter used up the channel cannot seal another frame under these keys, so it is
      // stopped here and a new handshake is needed. Any other wrap error fails just this frame and
      // leaves the channel up.
      if (common::Is(wrapped.error(), sec::ErrCounterExhausted)) channel_.Stop();
      return Fail(wrapped.error());
    }
    envelope = std::move(*wrapped);
  }
  auto n = udp_->Write(envelope ? std::span<const uint8_t>(*envelope) : frame);
  if (!n) return Fail(n.error());
  return {};
}

void SecureLink::drop(const Error& why) {
  logs::Debugf("SessionSender:dispatch:drop datagram: %v", why);
}

// Checked on the envelope and again on the frame inside it, whose product the envelope's does
// not vouch for.
bool SecureLink::foreign(uint16_t product) {
  if (product == config_.Product) return false;
  drop(Error(common::Sprintf("foreign product %#04x", product)));
  return true;
}

void SecureLink::Receive(Datagram d) {
  std::optional<udpCommands::DevicesHeader> header;
  if (auto parsed = udpCommands::ParseDeviceHeader(d); parsed) {
    header = *parsed;
  } else {
    drop(parsed.error());
    return;
  }
  // An 18-byte header announcing 8 bytes needs a datagram of at least 26: one of 25 is dropped,
  // one of 30 is cut to 26 below. The cut comes before the CRC check, so trailing bytes neither
  // count in the CRC nor travel up.
  const size_t length = header->Length();
  if (length > kMaxFrameData || d.size() < kHeader + length) {
    drop(Error(common::Sprintf("frame data length %d does not fit datagram of %d bytes", length,
                               d.size())));
    return;
  }
  d.resize(kHeader + length);
  if (commands::FrameCrc(d) != header->Crc32()) {
    drop(Error("frame crc mismatch"));
    return;
  }
  if (foreign(header->ProductID())) return;

  // Read once and passed up with the frame, so the receiver learns how this very frame arrived
  // even if the channel stops meanwhile. Active releases the lock again, which unseal needs to
  // take for itself.
  const bool sealed = Active();
  if (sealed) {
    header = unseal(d, *header);
    if (!header) return;
  }
  up_(ReceivedFrame{std::move(d), *header, sealed});
}

std::optional<udpCommands::DevicesHeader> SecureLink::unseal(
    Datagram& d, const udpCommands::DevicesHeader& envelope) {
  // Once the channel is up, a plain frame is dropped even when its CRC and product are right;
  // otherwise anyone could slip unsealed frames into a sealed session.
  if (envelope.CmdID() != secCode_ || envelope.Address() != sec::kEnvelopeAddress) {
    logs::Debugf("SessionSender:unwrap:drop plain cmd %d addr %d", envelope.CmdID(),
                 envelope.Address());
    return std::nullopt;
  }
  // A non-zero status is the radio refusing an envelope, so it is recorded without trying to open
  // anything.
  if (envelope.Status() != 0) {
    envelopeRefused(envelope.Status());
    return std::nullopt;
  }
  std::optional<Datagram> inner;
  {
    std::lock_guard lock(channelMu_);
    inner = channel_.Unwrap(d);
    // An envelope that opens proves the radio still holds the keys, which cancels an earlier
    // refusal.
    if (inner) refused_ = false;
  }
  if (!inner) {
    logs::Debugf("SessionSender:unwrap:drop envelope that does not open");
    return std::nullopt;
  }
  // The channel only opens envelopes whose inner frame it checked, header included.
  d = std::move(*inner);
  // d now holds the inner frame, so the envelope's header no longer describes it and the caller
  // must get this one instead.
  auto header = udpCommands::ParseDeviceHeader(d);
  if (!header) {
    drop(header.error());
    return std::nullopt;
  }
  if (foreign(header->ProductID())) return std::nullopt;
  return *header;
}

void SecureLink::envelopeRefused(uint32_t status) {
  logs::Warnf("SessionSender:envelopeRefused:device refused the envelope with status %d",
              static_cast<int32_t>(status));
  std::lock_guard lock(channelMu_);
  // Only noted here; the channel stays up until KeysLost finds that a request went unanswered too.
  refused_ = true;
}

bool SecureLink::KeysLost() {
  if (!config_.Key) return false;
  {
    std::lock_guard lock(channelMu_);
    // The exchange consumes the refusal, so one refusal can stop the channel at most once. With
    // the channel already down the flag is left untouched.
    if (!channel_.Active() || !std::exchange(refused_, false)) return false;
    // A refusal, and then no answer within all attempts: the radio has lost the channel's keys
    // (it restarted), which the refusal alone could not prove.
    channel_.Stop();
  }
  // Called after the lock is released, because the mutex is not recursive and a callback that used
  // Send, Stop or Active would deadlock.
  keysLost_();
  return true;
}

Datagram SecureLink::secRequest(uint32_t address, std::span<const uint8_t> payload) const {
  return frames::BuildRequest(config_.Product, secCode_, address, payload);
}

bool SecureLink::answersPlain(const Requester& request) {
  // Without an info command there is nothing to probe with, so the radio counts as answering and
  // Start reports ErrUnsupported rather than no reply.
  if (config_.InfoID == 0) return true;
  Reply r = request(
      Request{.Frame = frames::BuildRequest(config_.Product, config_.InfoID, config_.InfoAddr, {}),
              .Policy = probeTimeout,
              .Plain = true,
              .LastOfCopies = false});
  return r.Answer.has_value();
}

// Needs config_.Key to be set, since it is dereferenced below. The lock is taken only to install
// the keys: Send and Receive need it while the two requests run.
common::Status SecureLink::Start(const Requester& request) {
  Reply info = request(Request{.Frame = secRequest(0, {}),
                               .Policy = handshakeTimeout,
                               .Plain = false,
                               .LastOfCopies = false});
  if (info.Err) {
    const Error& e = *info.Err;
    if (const StatusError* se = common::As<StatusError>(e);
        se != nullptr && se->Status == kOldFirmwareStatus) {
      return Fail(ErrOldFirmware);
    }
    if (common::Is(e, ErrClosed)) return Fail(e);
    if (common::Is(e, ErrTimeout)) {
      // Silence on the secure request has two causes: a radio that answers the plain probe does
      // not know the request, while one silent there too is not reachable, which is worth a retry.
      if (answersPlain(request)) return Fail(ErrUnsupported);
      return Fail(Errorf("secure info: %w", errNoReply));
    }
    // Only ErrHandshake is wrapped; the cause is added as text, so callers can match the former
    // but not the latter.
    return Fail(Errorf("%w: secure info: %s", ErrHandshake, e.Message()));
  }
  const Datagram& ia = *info.Answer;
  if (const uint32_t st = udpCommands::ParseDeviceHeader(ia)->Status(); st != 0) {
    return Fail(Errorf("%w: secure info status %d", ErrHandshake, static_cast<int32_t>(st)));
  }
  auto parsed = sec::ParseInfo(std::span(ia).subspan(kHeader));
  if (!parsed) return Fail(Errorf("%w: %s", ErrHandshake, parsed.error().Message()));
  // Bit 0 stands for handshake 0, the one implemented here: a mask of 3 passes, a mask of 6 is
  // refused.
  if ((parsed->Handshakes & 1) == 0) {
    return Fail(Errorf("%w: device does not support handshake 0", ErrHandshake));
  }

  sec::Nonce host{};
  if (auto s = sec::RandomBytes(host); !s) {
    return Fail(Errorf("%w: host nonce: %s", ErrHandshake, s.error().Message()));
  }
  // The first four bytes stay zero and the host nonce follows them.
  std::array<uint8_t, 20> openPayload{};
  std::memcpy(openPayload.data() + 4, host.data(), host.size());
  Reply open = request(Request{.Frame = secRequest(frames::kSecureOpenAddress, openPayload),
                               .Policy = handshakeTimeout,
                               .LastOfCopies = true});
  if (open.Err) {
    const Error& e = *open.Err;
    if (const StatusError* se = common::As<StatusError>(e);
        se != nullptr && se->Status == kSessionTakenStatus) {
      // Returned unwrapped, so the caller can still read the status and tell a taken session from
      // a failed handshake.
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
  // The confirm value matches only if the radio derived the same keys from the same secret,
  // identity and nonces. The comparison takes the same time wherever the bytes differ.
  const bool match = sec::ConstantTimeEqual(keys.Confirm, reply->DeviceConfirm);
  if (match) {
    std::lock_guard lock(channelMu_);
    channel_.Start(secCode_, keys);
    // A refusal left over from the previous keys must not count against the new ones.
    refused_ = false;
  }
  // The local keys are wiped before the mismatch is reported, so both outcomes pass through here.
  sec::Wipe(keys.H2D);
  sec::Wipe(keys.D2H);
  sec::Wipe(keys.Confirm);
  if (!match) return Fail(Errorf("%w: device confirm does not match", ErrHandshake));
  return {};
}

}  // namespace vesk::device::communication
