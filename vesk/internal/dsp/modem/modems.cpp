/*
 * Turns a mode number and the parameter sets into a freshly built demodulator or modulator, and
 * runs the current modulator over a transmit block. The two builders keep no state and read the
 * parameters only, so a change reaches the signal path when a new object is built and handed to a
 * half through Replace. Each half starts with a working default, so blocks can pass before the
 * first handover. ModulatorHalf cuts its block into frames, while the demodulator half hands its
 * block over whole.
 */
#include "vesk/internal/dsp/modem/modems.hpp"

#include <algorithm>

#include "vesk/internal/dsp/modem/demodulators/am.hpp"
#include "vesk/internal/dsp/modem/demodulators/am_hypot.hpp"
#include "vesk/internal/dsp/modem/demodulators/cw.hpp"
#include "vesk/internal/dsp/modem/demodulators/default.hpp"
#include "vesk/internal/dsp/modem/demodulators/default_with_heterodyne.hpp"
#include "vesk/internal/dsp/modem/demodulators/default_with_squelch.hpp"
#include "vesk/internal/dsp/modem/demodulators/nfm.hpp"
#include "vesk/internal/dsp/modem/demodulators/wfm.hpp"
#include "vesk/internal/dsp/modem/modulators/am.hpp"
#include "vesk/internal/dsp/modem/modulators/default.hpp"
#include "vesk/internal/dsp/modem/modulators/dig.hpp"
#include "vesk/internal/dsp/modem/modulators/nfm.hpp"
#include "vesk/internal/dsp/modem/modulators/ssb.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::dsp::modem {
namespace {

// The frame is the piece length that the modulators' band-passes are built for, so the two must
// stay equal.
constexpr int64_t kFrame = modulators::kPieceLength;

}  // namespace

// The names cross here: mode kAm gets the hypot variant, while kSam gets the one called AM. An
// unknown number is logged but still yields a usable object, so no case returns null.
std::shared_ptr<demodulators::Demodulator> NewDemodulator(ModulationType mode, const Params& p) {
  const demodulators::Params& dp = p.demod;
  namespace d = demodulators;
  switch (mode) {
    case kAm:
      return d::NewDemodulatorAMHypot(dp);
    case kSam:
      return d::NewDemodulatorAM(dp);
    case kPassThrough:
    case kPassThrough10:
      return std::make_shared<d::Default>(mode);
    case kLsb:
    case kUsb:
      return d::NewDefaultWithSquelch(mode, dp);
    case kCw:
      return d::NewCW(dp);
    case kNfm:
      return d::NewDemodulatorNFM(dp);
    case kWfm:
      return d::NewDemodulatorWFM(dp);
    case kDigl:
    case kDigu:
      return d::NewDefaultWithHeterodyne(mode, dp);
    default:
      logs::Errorf("ModemsManager:switchDemodulator:unknown modulation %d", mode);
      return std::make_shared<d::Default>(mode);
  }
}

std::shared_ptr<modulators::Modulator> NewModulator(ModulationType mode, const Params& p) {
  const modulators::Params& mp = p.mod;
  // Transmit runs at the lowest rate, not at SampleRate. It has to be the rate that NewParams
  // normalised the bands by, or the cut-offs would land on other frequencies.
  const double rate = p.demod.LowestSampleRate;
  namespace m = modulators;
  switch (mode) {
    case kAm:
      return m::NewAM(rate, mp.Am.FrequencyCutOff, mp.Am.IndexModulation, mp.Am.Taps);
    case kSam:
      return m::NewSAM(rate, mp.Am.FrequencyCutOff, mp.Am.IndexModulation, mp.Am.Taps);
    case kLsb:
      return m::NewSSB(kLsb, rate, mp.Lsb.Low, mp.Lsb.High, mp.Lsb.ModulationCoefficient,
                       mp.Lsb.Taps);
    case kUsb:
      return m::NewSSB(kUsb, rate, mp.Usb.Low, mp.Usb.High, mp.Usb.ModulationCoefficient,
                       mp.Usb.Taps);
    case kNfm:
      return m::NewNfm(rate, mp.Nfm.FrequencyCutOff, mp.Nfm.Deviation, mp.Nfm.Taps);
    case kDigl:
      return m::NewDIG(kDigl, rate, mp.Digl.Low, mp.Digl.High, mp.Digl.Offset, mp.Digl.Taps,
                       mp.Digl.ModulationCoefficient);
    case kDigu:
      return m::NewDIG(kDigu, rate, mp.Digu.Low, mp.Digu.High, mp.Digu.Offset, mp.Digu.Taps,
                       mp.Digu.ModulationCoefficient);
    // Listed apart from the default so that choosing a mode without a transmitter logs no error.
    case kPassThrough:
    case kCw:
    case kWfm:
    case kPassThrough10:
      return std::make_shared<m::Default>();
    default:
      logs::Errorf("ModemsManager:switchModulator:unknown modulation %d", mode);
      return std::make_shared<m::Default>();
  }
}

DemodulatorHalf::DemodulatorHalf() : demodulator_(std::make_shared<demodulators::Default>(-1)) {}

void DemodulatorHalf::Replace(std::shared_ptr<demodulators::Demodulator> d, uint64_t number) {
  demodulator_ = std::move(d);
  // A second view of the object that demodulator_ owns, not an owner itself: it has to be renewed
  // with every replacement, or it would point into a destroyed demodulator. The cast gives null
  // for every type that is not a BroadcastReceiver.
  wideFm_ = dynamic_cast<demodulators::BroadcastReceiver*>(demodulator_.get());
  number_ = number;
}

ModulatorHalf::ModulatorHalf() : modulator_(std::make_shared<modulators::Default>()) {}

void ModulatorHalf::Modulate(std::span<std::complex<double>> signal) {
  const int64_t len = static_cast<int64_t>(signal.size());
  if (len % kFrame != 0) {
    logs::Errorf(
        "ModemsManager:Modulate:%d samples of a %d sample signal do not fill a %d sample frame",
        len % kFrame, len, kFrame);
  }
  // A block of 500 samples is logged with a remainder of 100 and then runs as pieces of 200, 200
  // and 100; an empty block does nothing.
  for (int64_t i = 0; i < len; i += kFrame) {
    const int64_t n = std::min(kFrame, len - i);
    modulator_->Modulate(signal.subspan(static_cast<size_t>(i), static_cast<size_t>(n)));
  }
}

}  // namespace vesk::dsp::modem
