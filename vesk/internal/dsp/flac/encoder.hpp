#pragma once
// Codes one block of 16-bit audio (mono, or stereo interleaved left, right) as one bare FLAC
// frame. Levels 0..8 trade speed for size: stereo decorrelation by estimate or by trial, fixed
// predictors at every level and a linear-prediction search from level 3. Working arrays (at the
// exhaustive level also up to kMaxKept candidate residuals) grow to the largest block seen and
// are kept, so a call allocates only the frame it returns.
// Owned by one user at a time; not thread-safe.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "vesk/internal/dsp/flac/bits.hpp"
#include "vesk/internal/dsp/flac/lpc.hpp"
#include "vesk/internal/dsp/flac/rice.hpp"

namespace vesk::dsp::flac {

inline constexpr int kMaxLevel = 8;

enum class StereoMode { Independent = 0, Estimate = 1, Trial = 2 };

struct LevelConfig {
  StereoMode stereo;
  int maxLPC;   // highest prediction order; 0 = no linear prediction
  int maxRice;  // highest residual partition order
  std::vector<WindowSpec> windows;
  bool exhaustive;  // try every prediction order
};

// How the sample rate is written: the 4-bit code and the value after the fixed header part.
struct RateField {
  int code = 0;
  uint32_t extra = 0;
  int bits = 0;  // 0, 8 or 16
};

common::Result<RateField> EncodeRate(int rate);

const LevelConfig& LevelConfigOf(int level);

enum class SubframeKind { Constant = 0, Verbatim = 1, Fixed = 2, Lpc = 3 };

struct Subframe {
  SubframeKind kind = SubframeKind::Verbatim;
  int order = 0;
  int wasted = 0;
  int bps = 0;        // sample width after removing wasted bits
  uint64_t bits = 0;  // the whole subframe, header included
  int32_t constVal = 0;
  const int32_t* data = nullptr;  // the n samples coded (the signal or its shifted copy)
  int prec = 0;
  int shift = 0;
  std::array<int32_t, kMaxLpcOrder> qlp{};
  std::vector<int32_t> res;  // n - order values
  ResidualPlan rp;
};

struct FixedChoice {
  int order;
  uint64_t sum;
};

// The fixed predictor order 0..4 with the smallest sum of absolute residuals over i >= 4.
FixedChoice BestFixedOrder(std::span<const int32_t> data);
// A quick size estimate of a signal in bits, used to pick the stereo assignment at level 1 and 4.
uint64_t FixedEstimate(std::span<const int32_t> data, int width);

class Encoder {
 public:
  static common::Result<Encoder> New(int sampleRate, int channels, int level);

  // One bare frame of pcm.size() / channels samples per channel (16..65535).
  common::Result<std::vector<uint8_t>> Encode(std::span<const int16_t> pcm);

  // A refused level keeps the one held.
  common::Status SetLevel(int level);

  int SampleRate() const { return sampleRate_; }
  int Channels() const { return channels_; }
  int Level() const { return level_; }

 private:
  Encoder() = default;

  void prepare(int n);
  void encodeSignal(int index, int width, int n);
  void encodeStereo(int n, int& assignment, int& first, int& second);
  void searchLPC(Subframe& best, int base, int n);
  // The candidate's predictor of `order` from the last Levinson run, its coefficients of
  // `precision` bits; false when it has none.
  bool quantizeLPC(int order, int precision);
  // The candidate predictor's residual; false when a value leaves 32 bits.
  bool lpcResidual(int n);
  uint64_t lpcHeaderBits(int base) const;  // the candidate's subframe less its residual
  void rankLPC(int base, int n);  // the candidate ranked by its estimate; kept when near the lowest
  void planLPC(Subframe& best, int base, int n);  // planned exactly; best if smaller
  // Where the fixed predictor beat the estimated order, whose coefficients quantisation may have
  // spoiled: the linear predictors of order top - 1 and top (but the orders `tried` already),
  // each estimated at the fixed subframe's partition order, planned exactly there when the
  // estimate is within 1 / kEstimateMargin of the fixed subframe's bits, and kept when smaller.
  void planBelowFixed(Subframe& best, int base, int n, int top, OrderGuess tried);
  void adopt(Subframe& best);  // the candidate becomes best; their arrays are exchanged
  void writeHeader(int n, int assignment);
  void writeSubframe(const Subframe& s, int n);

  int sampleRate_ = 0;
  int channels_ = 0;
  int level_ = 0;
  const LevelConfig* cfg_ = nullptr;
  RateField rate_;
  int winBlock_ = 0;  // block size the windows were built for; 0 = none
  std::vector<std::vector<double>> windows_;
  std::vector<std::vector<WindowRun>> windowRuns_;  // where each window is not zero
  std::array<std::vector<int32_t>, 4> sig_;         // 0 left (or mono), 1 right, 2 mid, 3 side
  std::array<std::vector<int32_t>, 4> shifted_;     // the signals with wasted bits removed
  std::array<Subframe, 4> best_;
  Subframe cand_;
  std::vector<double> wdata_;
  std::vector<int32_t> pairs_;  // the coded signal's sample pairs for the 16-bit residual kernels
  std::array<double, kMaxLpcOrder + 1> autoc_{};
  LpcCoefs lpcCoefs_{};
  LpcErrs lpcErrs_{};
  // The exhaustive search's predictors whose estimated bits are near the lowest so far (within
  // 1 / kEstimateMargin of it), in search order, each with the partition order and sums of its
  // estimate and up to kMaxKept of them with their residual; they are planned exactly at the
  // search's end.
  struct ranked {
    int order;
    int prec;
    int shift;
    std::array<int32_t, kMaxLpcOrder> qlp;
    uint64_t estimate;
    int partOrder;
    size_t sumsAt;  // its partition sums in rankedSums_
    int kept;       // its residual in kept_, or -1: computed again
  };
  static constexpr uint64_t kEstimateMargin = 256;
  static constexpr size_t kMaxKept = 16;
  std::vector<ranked> ranked_;
  std::vector<uint64_t> rankedSums_;
  uint64_t lowestRanked_ = UINT64_MAX;
  ResidualEstimate estimate_;
  std::vector<std::vector<int32_t>> kept_;  // residuals of ranked predictors, block-sized
  std::vector<int> freeKept_;               // the slots of kept_ no ranked predictor holds
  BitWriter w_;
};

// The factory form: NewEncoder(sampleRate, channels, level).
inline common::Result<Encoder> NewEncoder(int sampleRate, int channels, int level) {
  return Encoder::New(sampleRate, channels, level);
}

}  // namespace vesk::dsp::flac
