// Every decoder of radio frames and payload records over arbitrary bytes: the whole input to
// each decoder, then the input minus its first byte to the record that byte selects (so the
// exact wire sizes are reached often). A record that accepts its bytes must write the same
// bytes back where its layout keeps every byte.

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "common/fuzz/entry.hpp"
#include "vesk/internal/device/commands/crc.hpp"
#include "vesk/internal/device/commands/fields/atu.hpp"
#include "vesk/internal/device/commands/fields/calibration.hpp"
#include "vesk/internal/device/commands/fields/control.hpp"
#include "vesk/internal/device/commands/fields/cw.hpp"
#include "vesk/internal/device/commands/fields/device_info.hpp"
#include "vesk/internal/device/commands/fields/scalars.hpp"
#include "vesk/internal/device/commands/fields/start_params.hpp"
#include "vesk/internal/device/commands/headers/client.hpp"
#include "vesk/pkg/udpCommands/header.hpp"
#include "vesk/pkg/udpCommands/stream_header.hpp"

namespace {

using namespace vesk::device::commands;
using namespace vesk::device::commands::fields;
using vesk::udpCommands::Field;

struct Entry {
  std::function<std::unique_ptr<Field>()> make;
  bool roundTrip;  // every wire byte is kept by the record
};

template <typename T>
Entry E(bool roundTrip) {
  return {[] { return std::make_unique<T>(); }, roundTrip};
}

const std::vector<Entry>& Records() {
  static const std::vector<Entry> records = {
      E<BoolField>(false),
      E<Uint8Field>(true),
      E<Int32Field>(true),
      E<Uint32Field>(true),
      E<Int64Field>(true),
      E<Uint64Field>(true),
      E<BsCtrl>(false),
      E<BandscopeLegacy>(false),
      E<AntDataFw93>(true),
      E<ExtCtrlData>(true),
      E<ExtCtrlTavr2>(true),
      E<ThermostatFw93>(false),
      E<StartParams>(true),
      E<StartParamsTavr2>(false),
      E<OktStartParams>(true),
      E<SdrContinuosWave>(true),
      E<CwParamFw93>(true),
      E<CwExt>(true),
      E<CwExtKeyFw93>(false),
      E<CwSign>(true),
      E<CwSigns>(true),
      E<CwSignsFw93>(true),
      E<AtuParam>(false),
      E<Vek1AtuParam>(true),
      E<AtuInfo>(true),
      E<DeviceInfo>(true),
      E<DeviceInfoDDC30>(true),
      E<PassportFw93>(false),
      E<OktCalibrationCoeff>(true),
      E<CalibrationCoeff>(true),
  };
  return records;
}

void Decode(const Entry& e, std::span<const uint8_t> data) {
  auto r = e.make();
  if (!r->SetBytes(data)) return;
  const std::vector<uint8_t> back = r->Bytes();
  if (back.size() != r->Size()) std::abort();
  if (e.roundTrip && !std::equal(back.begin(), back.end(), data.begin(), data.end())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);

  vesk::udpCommands::DevicesHeader h;
  (void)h.SetBytes(in);
  (void)vesk::udpCommands::ParseStream(in);
  vesk::udpCommands::StreamHeader s;
  if (size == s.Size()) s.SetBytes(in);
  (void)headers::ParseClient(in);
  (void)VerifyCrc(in);
  (void)FrameCrc(in);
  (void)StoredCrc(in);
  CalibrationCoeff fw93;
  (void)CalibrationPageFw93(in, &fw93);
  CalibrationCoeffDDC ddc;
  (void)CalibrationPageDDC30(in, &ddc);
  OktDeviceInfo okt;
  (void)okt.SetBytes(in);
  for (const Entry& e : Records()) Decode(e, in);

  if (size > 0) {
    const auto& records = Records();
    Decode(records[data[0] % records.size()], in.subspan(1));
  }
  return 0;
}
