#pragma once
// The bandscope's packet collector: 16 consecutive stream packets of 16-bit IQ make one frame.
// A packet whose number (the low 4 bits of CountPackage) is not the one expected, or that does
// not follow the last one, restarts the series; a restarted series takes only a packet 0. The
// frame holds at most 4096 samples whatever the packets carry: the bandscope drops a frame of
// another length.
// Not thread-safe: the bandscope calls it under its lock.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vesk::device::streams::bandscope {

inline constexpr size_t kBandscopeFrame = 4096;
inline constexpr size_t kBandscopeSeries = 16;

// A finished series: its samples (at most 4096) and how many its packets carried.
struct bandscopeFrame {
  std::span<const std::complex<double>> samples;
  size_t length = 0;
};

class bandscopeSeries {
 public:
  bandscopeSeries();

  // Takes one packet (header included; one shorter than a header is ignored). After the 16th of
  // a series, the finished frame, valid until the next push; samples beyond 4096 are counted in
  // its length, not kept.
  std::optional<bandscopeFrame> push(std::span<const uint8_t> packet);

  void SetSwapIQ(bool on) { swapIQ_ = on; }
  bool SwapIQ() const { return swapIQ_; }
  void SetGain(double factor) { gain_ = factor; }
  double Gain() const { return gain_; }

 private:
  void reset();

  std::vector<std::complex<double>> frame_;     // room for 4096, never more
  std::vector<std::complex<double>> finished_;  // the frame handed on last
  size_t length_ = 0;                           // samples the series carried, kept or not
  uint8_t expect_ = 0;
  uint16_t last_ = 0;
  bool swapIQ_ = false;
  double gain_ = 1;
};

bandscopeSeries newBandscopeSeries();

}  // namespace vesk::device::streams::bandscope
