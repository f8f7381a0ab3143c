#pragma once
// The interface every demodulator implements, the wide-FM state record and the shared helpers.
// A demodulator works in place on one block of complex samples at its channel's rate, handed
// over by pointer because the wide-FM one replaces the block with its 48 kHz audio. Each
// ignores the setters its mode has no use for.
// Thread-safety: none; a demodulator is built by its modem manager's setters and then used only
// by the task that demodulates.

#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "vesk/internal/dsp/broadcast/decoder.hpp"
#include "vesk/internal/dsp/rds/parser.hpp"

namespace vesk::dsp::modem::demodulators {

// The modulation mode number: 0 AM, 1 SAM, 3 LSB, 4 USB, 5 CW, 6 NFM, 7 WFM, 8 DIGL, 9 DIGU;
// 2 and 10 pass through; any other number passes through too.
using ModulationType = int64_t;
using Signal = std::vector<std::complex<double>>;

class Demodulator {
 public:
  virtual ~Demodulator() = default;
  virtual void Demodulate(Signal* signal) = 0;
  virtual ModulationType Modulation() const = 0;
  virtual void SetCTCSSEnabled(bool) {}
  virtual void SetCTCSSIndex(int64_t) {}
  virtual void SetCwPitch(double) {}
  virtual void SetMinSampleRate(double) {}
  virtual void SetOffset(double) {}
  virtual void SetSquelchEnabled(bool) {}
  virtual void SetSquelchThreshold(double) {}
};

// The wide-FM state: the decoder's stereo record, the RDS station and its change counter.
struct Broadcast {
  broadcast::Stereo Stereo;
  rds::Info Station;
  uint64_t Version = 0;

  bool operator==(const Broadcast&) const = default;
};

// What the modem manager asks of a demodulator for the wide-FM state.
class BroadcastReceiver {
 public:
  virtual ~BroadcastReceiver() = default;
  // The whole state; copies the station information.
  virtual demodulators::Broadcast Broadcast() const = 0;
  // What a caller checks after every block, without copying: the pilot state, and the station's
  // change count (Broadcast's Version), which tells when Broadcast has a new station.
  virtual broadcast::Stereo Pilot() const = 0;
  virtual uint64_t StationVersion() const = 0;
  virtual void SetStereo(bool on) = 0;
};

// Mean power: the sum of re^2 + im^2 over samples with both parts finite, divided by the block
// length (at least 1); a non-finite result gives 0.
double rmsPower(std::span<const std::complex<double>> block);

}  // namespace vesk::dsp::modem::demodulators
