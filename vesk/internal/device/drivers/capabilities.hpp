#pragma once
// The fixed capability table of each radio model: receivers, audio channels, the highest sample
// rate per number of enabled receivers and the wideband bandscope. The tables are the one source
// of these limits for the whole server; the receiver-count check and the USB receiver's
// receiver rule live here with them.
// Thread-safety: constant tables and pure functions.

#include <cstdint>
#include <vector>

#include "common/error.hpp"

namespace vesk::device::drivers {

struct Bandscope {
  double Bandwidth = 0;  // Hz: the span of one Nyquist zone; 0: the model has no bandscope
  int MaxReceivers = 0;  // usable while at most this many receiver channels are in use
  bool SwapIQ = false;
  bool CICCompensation = false;

  bool Available(int channels) const { return Bandwidth > 0 && MaxReceivers >= channels; }
};

struct Capabilities {
  int Receivers = 0;  // a receiver count is valid in 1..Receivers
  int Channels = 0;   // audio channels of a receiver; only reported to the user
  // Entry k-1: the highest rate in Hz with k receivers enabled; a count past the end uses the
  // last entry; empty: no limit.
  std::vector<double> RateLimits;
  drivers::Bandscope Bandscope;
};

// ZarnFw93, BrekFw93 and Vek1Fw93.
const Capabilities& fw93Capabilities();
const Capabilities& ddc30Capabilities();
const Capabilities& oktCapabilities();
const Capabilities& diz2023Capabilities();
const Capabilities& zimiCapabilities();

// Whether n receivers may stream at rateHz: "%d receivers, device has 1..%d" outside the
// table's count, "%d receivers need a sample rate up to %v, current is %v" above its limit.
common::Status checkReceivers(const Capabilities& caps, int n, double rateHz);

// The USB receiver's receiver count: 1 changes nothing, any other fails
// "pirel zimi: %d receivers, device has 1".
common::Status zimiSetReceivers(int n);

}  // namespace vesk::device::drivers
