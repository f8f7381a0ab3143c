// radiosim: a simulated radio on loopback. Answers every command with an empty payload and
// status 0, prints its ports, and sends a sensor frame once a second to the last peer.
//   radiosim [--product 0xFF32]

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tools/radiosim/radio.hpp"

namespace {
volatile std::sig_atomic_t stopRequested = 0;
void OnSignal(int) { stopRequested = 1; }
}  // namespace

int main(int argc, char** argv) {
  tools::radiosim::RadioConfig config;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--product") == 0 && i + 1 < argc) {
      config.product = static_cast<uint16_t>(std::strtoul(argv[++i], nullptr, 0));
    } else {
      std::fprintf(stderr, "usage: radiosim [--product 0xFF32]\n");
      return 2;
    }
  }
  tools::radiosim::Radio radio(config);
  if (!radio.Start()) {
    std::fprintf(stderr, "radiosim: cannot bind its sockets\n");
    return 1;
  }
  std::printf("radiosim: product 0x%04X, command port %d, stream port %d\n", config.product,
              radio.CommandPort(), radio.StreamPort());
  std::fflush(stdout);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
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
