// radiosim: a simulated radio on loopback. Answers every command with an empty payload and
// status 0, prints its ports, and sends a sensor frame once a second to the last peer.
//   radiosim [--product 0xFF32] [--model okt|diz2023]
// A plain-link model (okt, diz2023) has its stream port = command port + 1, its construction
// reads answered, and its telemetry on the stream socket to the port after the peer's.
// With --model zarn, brek or vek1 it is a Fw93 transceiver with its session and secure channel
// instead, and with --model ddc30 the PirelDDC30 receiver on the same session radio; either
// writes its key and labels to the secrets file vesk reads.
//   radiosim --model zarn --secrets /tmp/device.secrets
// With --carrier HZ a modelled radio also puts a carrier at HZ on the air (plain, or with
// --modulation am or fm by 1 kHz) and streams it to the host as its receivers and its
// bandscope see it. With --discoverable a Fw93 transceiver also answers the service's discovery
// broadcast on the loopback network (127.255.255.255, port 50001). SIGTERM ends it, and SIGINT
// unless it was ignored when the radio started.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tools/radiosim/carrier_source.hpp"
#include "tools/radiosim/fw93_radio.hpp"
#include "tools/radiosim/plain_radio.hpp"
#include "tools/radiosim/radio.hpp"

namespace {
volatile std::sig_atomic_t stopRequested = 0;
void OnSignal(int) { stopRequested = 1; }
}  // namespace

int main(int argc, char** argv) {
  tools::radiosim::RadioConfig config;
  std::string model, secrets = "device.secrets";
  bool discoverable = false;
  std::optional<tools::radiosim::CarrierConfig> carrier;
  auto carrierConfig = [&]() -> tools::radiosim::CarrierConfig& {
    if (!carrier) carrier.emplace();
    return *carrier;
  };
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--product") == 0 && i + 1 < argc) {
      config.product = static_cast<uint16_t>(std::strtoul(argv[++i], nullptr, 0));
    } else if (std::strcmp(argv[i], "--model") == 0 && i + 1 < argc) {
      model = argv[++i];
    } else if (std::strcmp(argv[i], "--secrets") == 0 && i + 1 < argc) {
      secrets = argv[++i];
    } else if (std::strcmp(argv[i], "--discoverable") == 0) {
      discoverable = true;
    } else if (std::strcmp(argv[i], "--carrier") == 0 && i + 1 < argc) {
      carrierConfig().carrierHz = std::strtod(argv[++i], nullptr);
    } else if (std::strcmp(argv[i], "--modulation") == 0 && i + 1 < argc &&
               (std::strcmp(argv[i + 1], "am") == 0 || std::strcmp(argv[i + 1], "fm") == 0 ||
                std::strcmp(argv[i + 1], "none") == 0)) {
      const std::string m = argv[++i];
      carrierConfig().modulation = m == "am"   ? tools::radiosim::CarrierModulation::Am
                                   : m == "fm" ? tools::radiosim::CarrierModulation::Fm
                                               : tools::radiosim::CarrierModulation::None;
    } else {
      std::fprintf(stderr,
                   "usage: radiosim [--product 0xFF32] [--model okt|diz2023|zarn|brek|vek1|ddc30 "
                   "[--secrets FILE] [--discoverable] [--carrier HZ [--modulation none|am|fm]]]\n");
      return 2;
    }
  }
  // An interrupt that the starting shell ignores stays ignored, as for any program started in
  // the background: Ctrl+C on make run then ends the service and its vesk, which still finds
  // its radio there to stop, and the script ends the radio after them (SIGTERM).
  if (std::signal(SIGINT, SIG_IGN) != SIG_IGN) std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  if (model == "zarn" || model == "brek" || model == "vek1" || model == "ddc30") {
    tools::radiosim::Fw93Attachment attach;
    if (carrier) {
      attach = [config = *carrier](tools::radiosim::Fw93Radio& radio) {
        return tools::radiosim::StreamCarrier(radio, config);
      };
    }
    return tools::radiosim::RunFw93Radio(model, secrets, stopRequested, attach, discoverable);
  }
  if (model == "okt") config.product = tools::radiosim::kProductOkt;
  if (model == "diz2023") config.product = tools::radiosim::kProductDIZ2023;
  std::unique_ptr<tools::radiosim::Radio> radio;
  if (model.empty()) {
    radio = std::make_unique<tools::radiosim::Radio>(config);
    if (!radio->Start()) radio.reset();
  } else {
    radio = tools::radiosim::StartPlainRadio(config);
    if (radio && !tools::radiosim::ScriptPlainModel(*radio, model)) {
      std::fprintf(stderr, "radiosim: unknown model %s\n", model.c_str());
      return 2;
    }
  }
  if (!radio) {
    std::fprintf(stderr, "radiosim: cannot bind its sockets\n");
    return 1;
  }
  std::printf("radiosim: product 0x%04X, command port %d, stream port %d\n", config.product,
              radio->CommandPort(), radio->StreamPort());
  std::fflush(stdout);
  std::shared_ptr<void> streaming =
      carrier && !model.empty() ? tools::radiosim::StreamCarrier(*radio, *carrier) : nullptr;
  tools::radiosim::SensorReadings r;
  r.upit = 138;
  r.temperatureD = 31.5f;
  // Ticks of 100 ms so a signal ends the program promptly; a sensor frame every 10th tick.
  for (int tick = 1; !stopRequested; ++tick) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (tick % 10 != 0) continue;
    const int peer = radio->PeerPort();
    if (model == "okt" && peer != 0) {
      radio->SendStream(tools::radiosim::OktSensorsFrame(config.product, 1, 0, r), peer + 1);
    } else if (model == "diz2023" && peer != 0) {
      radio->SendStream(tools::radiosim::SensorsFrame(config.product, 1, r), peer + 1);
    } else if (model.empty()) {
      radio->SendCommand(tools::radiosim::Fw93SensorsFrame(config.product, 0, r));
    }
  }
  streaming.reset();
  radio->Stop();
  return 0;
}
