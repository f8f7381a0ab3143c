// radiosim: a simulated radio on loopback. Answers every command with an empty payload and
// status 0, prints its ports, and sends a sensor frame once a second to the last peer.
//   radiosim [--product 0xFF32]
// With --model zarn, brek or vek1 it is a Fw93 transceiver with its session and secure channel
// instead, whose key and labels it writes to the secrets file vesk reads.
//   radiosim --model zarn --secrets /tmp/device.secrets

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tools/radiosim/fw93_radio.hpp"
#include "tools/radiosim/radio.hpp"

namespace {
volatile std::sig_atomic_t stopRequested = 0;
void OnSignal(int) { stopRequested = 1; }
}  // namespace

int main(int argc, char** argv) {
  tools::radiosim::RadioConfig config;
  std::string model, secrets = "device.secrets";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--product") == 0 && i + 1 < argc) {
      config.product = static_cast<uint16_t>(std::strtoul(argv[++i], nullptr, 0));
    } else if (std::strcmp(argv[i], "--model") == 0 && i + 1 < argc) {
      model = argv[++i];
    } else if (std::strcmp(argv[i], "--secrets") == 0 && i + 1 < argc) {
      secrets = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: radiosim [--product 0xFF32] [--model zarn|brek|vek1 --secrets FILE]\n");
      return 2;
    }
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  if (!model.empty()) return tools::radiosim::RunFw93Radio(model, secrets, stopRequested);
  tools::radiosim::Radio radio(config);
  if (!radio.Start()) {
    std::fprintf(stderr, "radiosim: cannot bind its sockets\n");
    return 1;
  }
  std::printf("radiosim: product 0x%04X, command port %d, stream port %d\n", config.product,
              radio.CommandPort(), radio.StreamPort());
  std::fflush(stdout);
  tools::radiosim::SensorReadings r;
  r.upit = 138;
  r.temperatureD = 31.5f;
  // Ticks of 100 ms so a signal ends the program promptly; a sensor frame every 10th tick.
  for (int tick = 1; !stopRequested; ++tick) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (tick % 10 == 0) radio.SendCommand(tools::radiosim::Fw93SensorsFrame(config.product, 0, r));
  }
  radio.Stop();
  return 0;
}
