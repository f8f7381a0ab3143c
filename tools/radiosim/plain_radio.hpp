#pragma once
// The radios reached without a session (Okt, DIZ2023): a Radio whose stream socket sits on the
// port after its command socket, as their link expects, the answers of their construction reads
// written from the record layouts, and what vesk sent with the state of each CRC field.
// Thread-safety: pure functions, and StartPlainRadio once per radio.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/radiosim/frames.hpp"
#include "tools/radiosim/radio.hpp"

namespace tools::radiosim {

inline constexpr uint16_t kProductOkt = 0xFF03;
inline constexpr uint16_t kProductDIZ2023 = 0xFF42;

// A started radio on a free port pair D, D+1; none when no pair could be bound.
std::unique_ptr<Radio> StartPlainRadio(RadioConfig config);

struct PlainRequest {
  Frame frame;
  bool crcValid = false;  // the CRC field matches the frame
  bool crcZero = false;   // the CRC field is 0
};
// Every decodable frame the radio received, in order.
std::vector<PlainRequest> PlainRequests(const Radio& radio);
// Those of these received datagrams.
std::vector<PlainRequest> PlainRequests(const std::vector<Bytes>& requests);
// Waits (real time) until done holds for PlainRequests(radio), looked at again as each request
// comes; false on time-out.
bool AwaitPlainRequests(const Radio& radio,
                        const std::function<bool(const std::vector<PlainRequest>&)>& done,
                        std::chrono::milliseconds limit = std::chrono::seconds(10));

// The 320-byte Okt calibration record with its first two preamp corrections, the rest zero.
Bytes OktCalibrationPage(double preamp0, double preamp1);
// The 20-byte Okt device information: the eight u16, Pll, ExtRef and Pcb from values[0..10].
Bytes OktDeviceInfoPayload(const std::array<uint16_t, 11>& values);
// The 468-byte transceiver-layout calibration page with these twelve preamp corrections.
Bytes PreampPage(const std::array<double, 12>& preamp);
// The 32-byte device information: four u16 then six u32 from values[0..9].
Bytes DeviceInfoPayload(const std::array<uint32_t, 10>& values);

// Scripts the construction reads of the model ("okt" or "diz2023") with good answers; false
// for another name.
bool ScriptPlainModel(Radio& radio, std::string_view model);

}  // namespace tools::radiosim
