#include "vesk/internal/device/device.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>

#include "vesk/pkg/logs/logger.hpp"

namespace vesk::device {
namespace {

using commands::headers::Client;

constexpr uint8_t kIqCodec = 1;  // stereo Opus at 48 kHz
constexpr uint8_t kIqChannels = 2;
constexpr uint8_t kIqBytesPerSample = 4;
constexpr uint32_t kIqRate = 48000;
constexpr uint8_t kOpusCodec = 1;

// One stream queue the writer serves, with the stream's own header and counter: take gives
// false when the queue is empty, else the message built from one item (none for an item that
// is dropped). It keeps the queue's owner alive.
struct streamSource {
  std::function<bool(std::optional<outgoing>&)> take;
};

template <typename Item>
streamSource source(std::shared_ptr<const void> owner, common::Chan<Item>& queue,
                    std::function<std::optional<outgoing>(Item&)> build) {
  return {
      [owner = std::move(owner), &queue, build = std::move(build)](std::optional<outgoing>& msg) {
        auto item = queue.TryRecv();
        if (!item) return false;
        msg = build(*item);
        return true;
      }};
}

std::optional<outgoing> binary(std::optional<std::string> data) {
  if (!data) return std::nullopt;
  return outgoing{device::outbox::MessageType::Binary, std::move(*data), {}};
}

// A frame with the kind's own count, which moves on only for a frame that is sent.
std::optional<outgoing> counted(Client& header, const streams::Bytes& payload) {
  auto msg = binary(frame(header, payload));
  if (msg) ++header.PacketCounter;
  return msg;
}

}  // namespace

std::optional<std::string> frame(Client& header, std::span<const uint8_t> payload) {
  if (payload.size() > std::numeric_limits<uint16_t>::max()) {
    logs::Errorf("Device:frame:payload of %d bytes exceeds the frame limit %d, dropped",
                 payload.size(), std::numeric_limits<uint16_t>::max());
    return std::nullopt;
  }
  header.Length = static_cast<uint16_t>(payload.size());
  std::string out(Client::kSize + payload.size(), '\0');
  header.Put(std::span(reinterpret_cast<uint8_t*>(out.data()), Client::kSize));
  if (!payload.empty()) std::memcpy(out.data() + Client::kSize, payload.data(), payload.size());
  return out;
}

std::optional<std::string> audioFrame(Client& header, const streams::receive::Audio& audio) {
  header.Codec = static_cast<uint8_t>(audio.Codec);
  header.AudioChannels = audio.Channels;
  header.BytesPerSample = header.Codec == kOpusCodec ? 4 : 2;
  header.SampleRate = audio.SampleRate;
  header.PacketCounter = audio.Counter;
  return frame(header, audio.Payload);
}

Device::Device(link::Connection& conn, device::outbox::Outbox& outbox, TaskQueue& received,
               std::shared_ptr<receivers> streams)
    : conn_(conn), outbox_(outbox), received_(received), streams_(std::move(streams)) {}

Device::~Device() {
  if (cancel_) cancel_();
  tasks_.clear();
}

std::unique_ptr<Device> New(link::Connection& conn, device::outbox::Outbox& outbox,
                            TaskQueue& tasks, std::shared_ptr<receivers> streams) {
  return std::make_unique<Device>(conn, outbox, tasks, std::move(streams));
}

void Device::Start(const common::Context& ctx) {
  auto [own, cancel] = common::WithCancel(ctx);
  cancel_ = cancel;
  // Served before the runner starts, so a command's reply finds the writer there; the serving
  // ends with own, as the writer does.
  serving_ = outbox_.Serve(own);
  tasks_.emplace_back([this, own] { handleCommands(own); });
  tasks_.emplace_back([this, own] { sendStreams(own); });
}

void Device::handleCommands(const common::Context& ctx) {
  for (;;) {
    auto t = received_.Recv(ctx);
    if (!t) return;
    if (auto st = (*t)->Run(ctx); !st) {
      const std::string event = (*t)->Event();
      logs::Errorf("Device:handleCommands:%s: %v", event, st.error());
    }
  }
}

void Device::sendStreams(const common::Context& ctx) {
  // Every stream queue and the outbox post a wake-up into one slot, and this task takes from
  // them in turn, one item of each per round so that a busy stream never starves the others,
  // and writes each message itself: no task per queue, and no other writer. A user who reads
  // slowly holds the write, and the queues behind it fill and decide what is dropped or waits.
  common::Chan<char> wake(1);
  std::vector<streamSource> sources;
  std::vector<common::WakeListener::Listening> listening;  // ends before wake goes
  auto serve = [&](std::shared_ptr<const void> owner, auto& queue, auto build) {
    listening.push_back(queue.OnSend([&wake] { wake.TrySend(0); }));
    sources.push_back(source(std::move(owner), queue, std::move(build)));
  };
  using streams::Bytes;
  using streams::receive::Audio;
  const int n = streams_->Receivers();
  for (int i = 0; i < n; ++i) {
    auto rs = streams_->Receiver(i);
    auto rx = rs->Rx();
    auto sub = rs->SubRX();
    auto header = [i](uint8_t type, uint8_t channel) {
      Client h;
      h.Type = type;
      h.Receiver = static_cast<uint8_t>(i);
      h.Channel = channel;
      return h;
    };
    auto audio = [this](Client h) {
      return std::function<std::optional<outgoing>(Audio&)>(
          [this, h](Audio& a) mutable { return binary(audioFrame(h, a)); });
    };
    auto rows = [this](Client h) {
      return std::function<std::optional<outgoing>(Bytes&)>(
          [this, h](Bytes& row) mutable { return counted(h, row); });
    };
    serve(rx, rx->AudioChannel(), audio(header(commands::headers::kAudioFrame, 0)));
    serve(sub, sub->AudioChannel(), audio(header(commands::headers::kAudioFrame, 1)));
    serve(rx, rx->SpectrumChannel(), rows(header(commands::headers::kSpectrumFrame, 0)));
    Client iq = header(commands::headers::kIqFrame, 0);
    iq.Codec = kIqCodec;
    iq.AudioChannels = kIqChannels;
    iq.BytesPerSample = kIqBytesPerSample;
    iq.SampleRate = kIqRate;
    serve(rx, rx->IqChannel(), rows(iq));
    for (std::shared_ptr<streams::AudioReceiver> a :
         {std::static_pointer_cast<streams::AudioReceiver>(rx),
          std::static_pointer_cast<streams::AudioReceiver>(sub)}) {
      serve(a, a->JsonChannel(), std::function<std::optional<outgoing>(Bytes&)>([](Bytes& event) {
              return std::optional<outgoing>(outgoing{
                  device::outbox::MessageType::Text, std::string(event.begin(), event.end()), {}});
            }));
    }
  }
  if (auto bs = streams_->Bandscope()) {
    Client h;
    h.Type = commands::headers::kBandscopeFrame;
    serve(streams_, bs->SpectrumChannel(),
          std::function<std::optional<outgoing>(Bytes&)>(
              [this, h](Bytes& row) mutable { return counted(h, row); }));
  }
  // The session's other messages, in the order their sources gave them.
  listening.push_back(outbox_.OnSend([&wake] { wake.TrySend(0); }));
  sources.push_back({[this](std::optional<outgoing>& msg) {
    msg = outbox_.TryTake();
    return msg.has_value();
  }});
  // Items that came before the listening began are taken in the first round.
  do {
    for (bool took = true; took && !ctx.Done();) {
      took = false;
      for (streamSource& s : sources) {
        std::optional<outgoing> msg;
        if (!s.take(msg)) continue;
        took = true;
        if (!msg) continue;
        common::Status st = conn_.WriteMessage(msg->type, msg->data);
        if (msg->written) {
          msg->written(st);
        } else if (!st) {
          // Frames still in the queue when the engine stopped at the session's end have no
          // user to go to: that is no failure of the link.
          logs::Std().Logf(common::Is(st.error(), device::outbox::ErrNoConnection)
                               ? logs::Level::DEBUG
                               : logs::Level::ERROR,
                           "Device:sendStreams:write: %v", st.error());
        }
      }
    }
  } while (wake.Recv(ctx));
}

}  // namespace vesk::device
