#pragma once
// The receive filter bank of one receiver: the user's pass-band filters of its two channels
// (0 the main receiver, 1 the sub-receiver), the two wide-band FM channel filters, and the
// receiver's noise blanker and notch filters. Each channel switches between a 750-tap filter for
// wide bands and a 4095-tap one (steep skirts) for bands narrower than 1 kHz; the DIGL and DIGU
// offsets move both channels' bands in modes 8 and 9. Edges are in Hz, normalised by the rate
// given with the latest SetLow or SetHigh.
// Thread-safety: the setters run on the user's command task only; the filter getters may be
// called from the receive tasks at any time (the swap of the active and wide-FM filters is
// under the bank's lock, each FastFIR guards itself, and the rate is a Setting). A getter's
// filter stays valid for as long as the caller holds it, even after it was swapped out.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "vesk/internal/dsp/filters/fast_fir_with_window.hpp"
#include "vesk/internal/dsp/filters/noise_blanker.hpp"
#include "vesk/internal/dsp/filters/notch_filter.hpp"
#include "vesk/internal/dsp/setting.hpp"

namespace vesk::dsp::filters {

class Filters {
 public:
  virtual ~Filters() = default;
  virtual std::shared_ptr<FastFIR> MainFIR() const = 0;
  virtual filters::NoiseBlanker& NoiseBlanker() = 0;
  virtual filters::NotchFilters& NotchFilters() = 0;
  virtual double SampleRate() const = 0;
  virtual void SetCurrentModulationType(int64_t mode) = 0;
  virtual void SetDigLOffset(double offsetHz) = 0;
  virtual void SetDiguOffset(double offsetHz) = 0;
  virtual void SetHigh(double edgeHz, uint16_t channel, double sampleRateHz) = 0;
  virtual void SetLow(double edgeHz, uint16_t channel, double sampleRateHz) = 0;
  virtual void SetSampleRate(double sampleRateHz) = 0;
  virtual std::shared_ptr<FastFIR> SubMainFIR() const = 0;
  virtual std::shared_ptr<FastFIR> SubWfmFIR() const = 0;
  virtual std::shared_ptr<FastFIR> WfmFIR() const = 0;
};

class DefaultFilters final : public Filters {
 public:
  // rateHz: the device sample rate. Both channels start on the wide filter at -3000..3000 Hz.
  explicit DefaultFilters(double rateHz);

  std::shared_ptr<FastFIR> MainFIR() const override;
  filters::NoiseBlanker& NoiseBlanker() override { return noiseBlanker_; }
  filters::NotchFilters& NotchFilters() override { return notchFilters_; }
  // The rate the pass-band edges are normalised by.
  double SampleRate() const override { return currentSR_.Load(); }
  void SetCurrentModulationType(int64_t mode) override;
  void SetDigLOffset(double offsetHz) override;
  void SetDiguOffset(double offsetHz) override;
  void SetHigh(double edgeHz, uint16_t channel, double sampleRateHz) override;
  void SetLow(double edgeHz, uint16_t channel, double sampleRateHz) override;
  void SetSampleRate(double sampleRateHz) override;
  std::shared_ptr<FastFIR> SubMainFIR() const override;
  std::shared_ptr<FastFIR> SubWfmFIR() const override;
  std::shared_ptr<FastFIR> WfmFIR() const override;

  // For tests: whether a channel's active filter is its narrow one.
  bool NarrowActive(uint16_t channel) const;

 private:
  void setEdge(const char* op, double edgeHz, uint16_t channel, double sampleRateHz, bool high);
  void updateOffsets();

  filters::NotchFilters notchFilters_;
  filters::NoiseBlanker noiseBlanker_;
  std::array<std::shared_ptr<FastFIR>, 2> wfm_;
  std::array<std::shared_ptr<FastFIR>, 2> wide_;
  std::array<std::shared_ptr<FastFIR>, 2> narrow_;
  std::array<std::shared_ptr<FastFIR>, 2> active_;
  std::array<double, 2> low_{0, 0};      // Hz
  std::array<double, 2> high_{0, 0};     // Hz
  std::array<double, 2> offsets_{0, 0};  // DIGL, DIGU, Hz
  int64_t modulation_ = 2;
  Setting<double> currentSR_;  // Hz; read by the receive tasks
  mutable std::mutex mu_;      // guards: active_, wfm_
};

// The wide-FM channel filter for a device rate: blocks of round(R / A) x 200 samples, 255 taps,
// passing +-(A - 1000) / 2 Hz, where A is R halved until at most 384 kHz.
std::shared_ptr<FastFIR> NewWfmFilter(double rateHz);

}  // namespace vesk::dsp::filters
