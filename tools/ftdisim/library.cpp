// The simulated FTDI D2XX library as a shared object, for a real vesk process: it loads it in
// place of libftd2xx.so (through LD_LIBRARY_PATH) and finds one device behind it, the simulated
// USB receiver (tools/radiosim's ZimiRole), streaming the simulated carrier at the radio's pace
// while the host has it streaming. Its settings come from the environment:
//   FTDISIM_SERIAL  the device's serial number (QZR0200001 when unset)
//   FTDISIM_RECORD  a file that gets every register write the radio takes, one line each:
//                   the register and the value in decimal ("2 524288")
//   FTDISIM_AIR     a file that says what is on the air, re-read whenever it changes: the
//                   carrier in Hz, its modulation (none, am or fm) and, optionally, the ADC
//                   status words the blocks carry in turn, in hexadecimal ("1901000 am 8100 8101");
//                   a carrier at 1901000 Hz with no modulation when unset
// The simulation starts at the first call and lives for the rest of the process. Its tasks are
// named "ftdisim", so that a measurement of the process's own time can leave them out.
// Threads: every call from any task, as the library allows.

#include <pthread.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/ftdi/d2xx_api.hpp"
#include "common/ftdi/fake/fake_device.hpp"
#include "tools/radiosim/carrier_source.hpp"
#include "tools/radiosim/zimi_role.hpp"

namespace {

using common::ftdi::FtHandle;
using common::ftdi::FtStatus;
using tools::radiosim::CarrierModulation;
using namespace std::chrono_literals;

constexpr const char* kDefaultSerial = "QZR0200001";
constexpr double kDefaultCarrierHz = 1'901'000;
constexpr size_t kUserAreaBytes = 64;
constexpr size_t kSignalBlockPairs = 126;

std::string setting(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

struct Air {
  double carrierHz = kDefaultCarrierHz;
  CarrierModulation modulation = CarrierModulation::None;
  std::vector<uint16_t> adcWords;
};

// The air file's one line; nullopt when it cannot be read as one.
std::optional<Air> readAir(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  std::istringstream words(line);
  Air air;
  std::string modulation;
  if (!(words >> air.carrierHz >> modulation)) return std::nullopt;
  if (modulation == "am") {
    air.modulation = CarrierModulation::Am;
  } else if (modulation == "fm") {
    air.modulation = CarrierModulation::Fm;
  } else if (modulation != "none") {
    return std::nullopt;
  }
  for (std::string w; words >> w;) {
    air.adcWords.push_back(static_cast<uint16_t>(std::stoul(w, nullptr, 16)));
  }
  return air;
}

class Simulation {
 public:
  Simulation()
      : airPath_(setting("FTDISIM_AIR")),
        source_(tools::radiosim::CarrierConfig{.carrierHz = kDefaultCarrierHz}) {
    if (const std::string path = setting("FTDISIM_RECORD"); !path.empty()) {
      record_ = std::fopen(path.c_str(), "w");
    }
    // A calibration record with factors 1 and no gain corrections: the host's tuning is the
    // radio's.
    auto area = tools::radiosim::ZimiCalibration(0, 1, 0, 1);
    area.resize(kUserAreaBytes, 0xFF);
    auto device = lib_.Add(setting("FTDISIM_SERIAL", kDefaultSerial), area, "PirelZimi");
    tools::radiosim::ZimiConfig config;
    config.paced = true;
    config.signal = [this](uint8_t, uint64_t) {
      // Only the feeder calls it, in order: the time runs on at each block's rate.
      if (next_ == block_.size()) {
        const double rateHz = rateHz_.load();
        source_.Fill(0, seconds_, rateHz, block_);
        seconds_ += static_cast<double>(block_.size()) / rateHz;
        next_ = 0;
      }
      return block_[next_++];
    };
    config.onRegister = [this](const tools::radiosim::ZimiWrite& w) { onRegister(w); };
    role_ = std::make_unique<tools::radiosim::ZimiRole>(device, std::move(config));
    applyAir();
    watcher_ = std::thread([this] { watch(); });
  }

  common::ftdi::fake::FakeLibrary& Lib() { return lib_; }

 private:
  void onRegister(const tools::radiosim::ZimiWrite& w) {
    if (w.addr == tools::radiosim::kZimiNco) source_.Tune(0, tools::radiosim::ZimiNcoHz(w.value));
    if (w.addr == tools::radiosim::kZimiControl) {
      const double rate = tools::radiosim::ZimiRateHz(w.value & tools::radiosim::kZimiRateCodeMask);
      if (rate > 0) rateHz_ = rate;
    }
    if (record_ != nullptr) {
      std::fprintf(record_, "%u %u\n", unsigned{w.addr}, w.value);
      std::fflush(record_);
    }
  }

  void applyAir() {
    if (airPath_.empty()) return;
    const auto air = readAir(airPath_);
    if (!air) return;
    source_.SetCarrier(air->carrierHz, air->modulation);
    role_->SetAdcWords(air->adcWords);
  }

  // The file is looked at every 20 ms and read again when its time or size changed.
  void watch() {
    struct timespec seen {};
    off_t seenSize = -1;
    for (;;) {
      std::this_thread::sleep_for(20ms);
      struct stat st {};
      if (airPath_.empty() || ::stat(airPath_.c_str(), &st) != 0) continue;
      if (st.st_mtim.tv_sec == seen.tv_sec && st.st_mtim.tv_nsec == seen.tv_nsec &&
          st.st_size == seenSize) {
        continue;
      }
      seen = st.st_mtim;
      seenSize = st.st_size;
      applyAir();
    }
  }

  const std::string airPath_;
  common::ftdi::fake::FakeLibrary lib_;
  tools::radiosim::CarrierSource source_;
  std::atomic<double> rateHz_{48000};
  // The feeder's signal a block at a time, the pairs of one block of 16-bit samples (at most
  // one block late to a change on the air); touched by the feeder only.
  std::array<std::complex<double>, kSignalBlockPairs> block_;
  size_t next_ = block_.size();
  double seconds_ = 0;
  std::FILE* record_ = nullptr;
  std::unique_ptr<tools::radiosim::ZimiRole> role_;
  std::thread watcher_;
};

// Made on a task named "ftdisim", whose name the simulation's own tasks inherit; never
// destroyed, since its tasks run until the process ends.
common::ftdi::fake::FakeLibrary& lib() {
  static Simulation* const sim = [] {
    Simulation* made = nullptr;
    std::thread([&] {
      pthread_setname_np(pthread_self(), "ftdisim");
      made = new Simulation();
    }).join();
    return made;
  }();
  return sim->Lib();
}

}  // namespace

VESK_D2XX_API FtStatus FT_ListDevices(void* arg1, void* arg2, uint32_t flags) {
  return lib().ListDevices(arg1, arg2, flags);
}
VESK_D2XX_API FtStatus FT_Open(int32_t index, FtHandle* handle) {
  return lib().Open(index, handle);
}
VESK_D2XX_API FtStatus FT_Close(FtHandle h) { return lib().Close(h); }
VESK_D2XX_API FtStatus FT_ResetDevice(FtHandle h) { return lib().ResetDevice(h); }
VESK_D2XX_API FtStatus FT_SetBitMode(FtHandle h, uint8_t mask, uint8_t mode) {
  return lib().SetBitMode(h, mask, mode);
}
VESK_D2XX_API FtStatus FT_SetLatencyTimer(FtHandle h, uint8_t ms) {
  return lib().SetLatencyTimer(h, ms);
}
VESK_D2XX_API FtStatus FT_SetUSBParameters(FtHandle h, uint32_t in, uint32_t out) {
  return lib().SetUSBParameters(h, in, out);
}
VESK_D2XX_API FtStatus FT_SetFlowControl(FtHandle h, uint16_t flow, uint8_t xon, uint8_t xoff) {
  return lib().SetFlowControl(h, flow, xon, xoff);
}
VESK_D2XX_API FtStatus FT_SetTimeouts(FtHandle h, uint32_t readMs, uint32_t writeMs) {
  return lib().SetTimeouts(h, readMs, writeMs);
}
VESK_D2XX_API FtStatus FT_Purge(FtHandle h, uint32_t mask) { return lib().Purge(h, mask); }
VESK_D2XX_API FtStatus FT_Read(FtHandle h, void* buffer, uint32_t n, uint32_t* got) {
  return lib().Read(h, buffer, n, got);
}
VESK_D2XX_API FtStatus FT_Write(FtHandle h, void* data, uint32_t n, uint32_t* written) {
  return lib().Write(h, data, n, written);
}
VESK_D2XX_API FtStatus FT_EE_UASize(FtHandle h, uint32_t* size) { return lib().EEUASize(h, size); }
VESK_D2XX_API FtStatus FT_EE_UARead(FtHandle h, uint8_t* buffer, uint32_t n, uint32_t* got) {
  return lib().EEUARead(h, buffer, n, got);
}
VESK_D2XX_API FtStatus FT_EE_UAWrite(FtHandle h, uint8_t* data, uint32_t n) {
  return lib().EEUAWrite(h, data, n);
}
VESK_D2XX_API FtStatus FT_GetLibraryVersion(uint32_t* version) {
  return lib().GetLibraryVersion(version);
}
VESK_D2XX_API FtStatus FT_GetStatus(FtHandle h, uint32_t* rx, uint32_t* tx, uint32_t* events) {
  return lib().GetStatus(h, rx, tx, events);
}
