#pragma once
// The receive filter bank of one receiver: the user's pass-band filters of its two channels
// (0 the main receiver, 1 the sub-receiver), the two wide-band FM channel filters, and the
// receiver's noise blanker and notch filters. Each channel switches between a 750-tap filter for
// wide bands and a 4095-tap one (steep skirts) for bands narrower than 1 kHz; the DIGL and DIGU
// offsets move both channels' bands in modes 8 and 9. Edges are in Hz, normalised by the rate
// given with the latest SetLow or SetHigh.
// A bank has two sides of separate types, so that a command cannot reach a block a task runs
// and a task cannot change what a command set: FilterControl, the setters, for the user's
// command task, and FilterParts, the blocks with their inboxes, for the tasks that run them.
// Thread-safety: FilterControl's methods run on the user's command task: they check, log and
// design there (every new response and every new wide-FM filter) and post the finished value
// into that part's inbox (common/inbox.hpp), which its task serves between chunks and which only
// swaps it in. FilterParts is three parts, each run by one task that owns it: a channel's filters
// (a plain ChannelFilters) by that channel's audio task, the blanker and the notches by the task
// that extracts the receiver's samples; a part is for its own task (or anyone while none serves
// its inbox). DefaultFilters' filter getters are for tests.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "common/inbox.hpp"
#include "vesk/internal/dsp/filters/fast_fir_with_window.hpp"
#include "vesk/internal/dsp/filters/noise_blanker.hpp"
#include "vesk/internal/dsp/filters/notch_filter.hpp"
#include "vesk/internal/dsp/filters/stop_band_gate.hpp"
#include "vesk/internal/dsp/modes.hpp"

namespace vesk::dsp::filters {

// The parts of a bank by their owner: the channels' audio tasks and the extracting task.
enum class Part { Main = 0, Sub = 1, Input = 2 };
// The Input part's inbox also carries the extracting task's own settings (the USB extractor's
// sample width), numbered from here up so that none takes the place of a blanker or notch
// command.
inline constexpr common::Inbox::Setting kExtractorSettings = uint64_t{1} << 32;

// The pass-band filters' stop band: from 300 Hz beyond either edge on, at most this far below
// the pass band (dB) of anything gets through, the wide filter's and the narrow one's alike.
inline constexpr double kPassBandStopDb = 100;

// One channel's filters, its audio task's: the wide-FM channel filter and the pass-band filter,
// which is the wide one or the narrow one.
class ChannelFilters {
 public:
  // Both filters at -3000..3000 Hz for rateHz, the wide one active; the wide-FM filter for it.
  explicit ChannelFilters(double rateHz);

  FastFIR& Band() { return *active_; }
  FastFIR& Wfm() { return *wfm_; }
  // For the band filter's blocks: Input before it, Process after it.
  StopBandGate& Gate() { return gate_; }
  // The narrow or the wide filter becomes the active one, with band when there is one; a filter
  // switched in starts from silence.
  void UseBand(bool narrow, std::optional<FirBand> band);
  void UseWfm(std::shared_ptr<FastFIR> wfm) { wfm_ = std::move(wfm); }
  void UseWfmBand(FirBand band) { wfm_->Use(std::move(band)); }

  // For tests.
  std::shared_ptr<FastFIR> ActiveFilter() const { return active_; }
  std::shared_ptr<FastFIR> WfmFilter() const { return wfm_; }
  bool NarrowActive() const { return active_ == narrow_; }

 private:
  std::shared_ptr<FastFIR> wfm_;
  const std::shared_ptr<FastFIR> wide_;
  const std::shared_ptr<FastFIR> narrow_;
  std::shared_ptr<FastFIR> active_;
  StopBandGate gate_;
};

// The command side of a bank: what the user's commands set.
class FilterControl {
 public:
  virtual ~FilterControl() = default;
  // The rate the pass-band edges are normalised by.
  virtual double SampleRate() const = 0;
  virtual void SetCurrentModulationType(int64_t mode) = 0;
  virtual void SetDigLOffset(double offsetHz) = 0;
  virtual void SetDiguOffset(double offsetHz) = 0;
  virtual void SetHigh(double edgeHz, uint16_t channel, double sampleRateHz) = 0;
  virtual void SetLow(double edgeHz, uint16_t channel, double sampleRateHz) = 0;
  // The noise blanker's and the notches' setters, as theirs.
  virtual void SetNoiseBlanker(bool on) = 0;
  virtual void SetNoiseBlankerParams(double threshold, double pulseWidthUs) = 0;
  virtual void SetNotches(bool on) = 0;
  virtual void SetNotch(int64_t index, bool enabled, double freqHz, double widthHz) = 0;
  virtual void SetNotchDDS(double freqHz) = 0;
  // The rate of the samples the blanker and the notches see.
  virtual void SetInputSampleRate(double sampleRateHz) = 0;
  // The blanker's and the notches' rate, refused when it is not usable. The channels' wide-FM
  // filters follow their receivers' rates (FilterParts::SetChannelRate), which change with the
  // receivers' own rate change, so that no chunk of one rate meets a filter of another.
  virtual void SetSampleRate(double sampleRateHz) = 0;
  // A channel's wide-FM band, as FastFIR::SetBandwidth, designed for the channel's rate.
  virtual void SetWfmBandwidth(double low, double high, uint16_t channel) = 0;
};

// The task side of a bank: the blocks, each with the inbox its owning task serves.
class FilterParts {
 public:
  virtual ~FilterParts() = default;
  // What the part's owning task serves and applies before it runs the part's blocks.
  virtual common::Inbox& Commands(Part part) = 0;
  // A channel part (Main or Sub), for its audio task.
  virtual ChannelFilters& Channel(Part part) = 0;
  // The Input part's.
  virtual filters::NoiseBlanker& NoiseBlanker() = 0;
  virtual filters::NotchFilters& NotchFilters() = 0;
  // A channel part's wide-FM filter designed anew for the rate its audio task will run at, and
  // the shape its later bands are designed for: for that task's owner, with the task's own rates
  // and while the task does not run, so that the task starts with both together.
  virtual void SetChannelRate(Part part, double rateHz) = 0;
};

// Both sides of one bank. Whoever builds a receiver hands the parts to the tasks that run them
// and the control to the receiver's channel control, through which the commands reach it.
class DefaultFilters final : public FilterControl, public FilterParts {
 public:
  // rateHz: the device sample rate. Both channels start on the wide filter at -3000..3000 Hz.
  explicit DefaultFilters(double rateHz);

  // The tasks' side.
  common::Inbox& Commands(Part part) override { return inboxes_[static_cast<size_t>(part)]; }
  ChannelFilters& Channel(Part part) override { return channels_[static_cast<size_t>(part) & 1]; }
  filters::NoiseBlanker& NoiseBlanker() override { return noiseBlanker_; }
  filters::NotchFilters& NotchFilters() override { return notchFilters_; }
  void SetChannelRate(Part part, double rateHz) override;

  // The commands' side.
  double SampleRate() const override { return edgeRate_; }
  void SetCurrentModulationType(int64_t mode) override;
  void SetDigLOffset(double offsetHz) override;
  void SetDiguOffset(double offsetHz) override;
  void SetHigh(double edgeHz, uint16_t channel, double sampleRateHz) override;
  void SetLow(double edgeHz, uint16_t channel, double sampleRateHz) override;
  void SetNoiseBlanker(bool on) override;
  void SetNoiseBlankerParams(double threshold, double pulseWidthUs) override;
  void SetNotches(bool on) override;
  void SetNotch(int64_t index, bool enabled, double freqHz, double widthHz) override;
  void SetNotchDDS(double freqHz) override;
  void SetInputSampleRate(double sampleRateHz) override;
  void SetSampleRate(double sampleRateHz) override;
  void SetWfmBandwidth(double low, double high, uint16_t channel) override;

  // For tests: the channels' active and wide-FM filters, and whether a channel's active filter
  // is its narrow one.
  std::shared_ptr<FastFIR> MainFIR() const { return channels_[0].ActiveFilter(); }
  std::shared_ptr<FastFIR> WfmFIR() const { return channels_[0].WfmFilter(); }
  std::shared_ptr<FastFIR> SubMainFIR() const { return channels_[1].ActiveFilter(); }
  std::shared_ptr<FastFIR> SubWfmFIR() const { return channels_[1].WfmFilter(); }
  bool NarrowActive(uint16_t channel) const { return channels_[channel & 1].NarrowActive(); }

 private:
  void setEdge(const char* op, double edgeHz, uint16_t channel, double sampleRateHz, bool high);
  // Posts both channels' bands as the settings now are.
  void updateOffsets();
  void postInput(common::Inbox::Setting setting, std::function<void()> command);

  // The command task's: what was set.
  std::array<double, 2> low_{0, 0};      // Hz
  std::array<double, 2> high_{0, 0};     // Hz
  std::array<double, 2> offsets_{0, 0};  // DIGL, DIGU, Hz
  int64_t modulation_ = kPassThrough;
  double edgeRate_;  // Hz
  // The command task's: the designers of the channels' filter shapes; each channel's wide-FM
  // one follows its rate.
  const FirDesigner wideDesigner_;
  const FirDesigner narrowDesigner_;
  std::array<std::optional<FirDesigner>, 2> wfmDesigners_;

  // The parts, each touched only through its inbox or by its task.
  std::array<ChannelFilters, 2> channels_;
  filters::NotchFilters notchFilters_;
  filters::NoiseBlanker noiseBlanker_;
  std::array<common::Inbox, 3> inboxes_;  // by Part
};

// The wide-FM channel filter for a device rate: blocks of round(R / A) x 200 samples, 255 taps,
// passing +-(A - 1000) / 2 Hz, where A is R halved until at most 384 kHz.
std::shared_ptr<FastFIR> NewWfmFilter(double rateHz);
// The designer of that filter's bands.
FirDesigner NewWfmDesigner(double rateHz);

}  // namespace vesk::dsp::filters
