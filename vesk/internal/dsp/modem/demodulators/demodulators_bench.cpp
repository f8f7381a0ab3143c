// Demodulation speed on one core, as a multiple of real time at each demodulator's working rate:
// the narrow-band modes at 48 kHz in 200-sample blocks, the wide-FM chain (stereo decoder with
// stereo on and the RDS demodulator) at 192, 240, 312.5 and 384 kHz in 10 ms blocks.
#include <benchmark/benchmark.h>

#include <functional>
#include <memory>

#include "vesk/internal/dsp/modem/demodulators/am.hpp"
#include "vesk/internal/dsp/modem/demodulators/am_hypot.hpp"
#include "vesk/internal/dsp/modem/demodulators/cw.hpp"
#include "vesk/internal/dsp/modem/demodulators/default_with_heterodyne.hpp"
#include "vesk/internal/dsp/modem/demodulators/default_with_squelch.hpp"
#include "vesk/internal/dsp/modem/demodulators/nfm.hpp"
#include "vesk/internal/dsp/modem/demodulators/wfm.hpp"
#include "vesk/internal/dsp/testsignals/signals.hpp"

namespace vesk::dsp::modem::demodulators {
namespace {

namespace ts = testsignals;

// Each iteration stands for samples / rate seconds of signal, which the counter multiplies by the
// iterations and divides by the elapsed time. A 200-sample block at 48 kHz is 4.17 ms, so a block
// demodulated in 10 us reads as about 417.
void realTime(benchmark::State& state, size_t samples, double rate) {
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(samples));
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(samples) / rate,
                                                    benchmark::Counter::kIsIterationInvariantRate);
}

// Drives one narrow-band demodulator over a prepared signal, reusing one block. The signal must be
// longer than 200 samples, since the wrap below divides by its length less 200.
void runNarrow(benchmark::State& state,
               const std::function<std::unique_ptr<Demodulator>(const Params&)>& make,
               const Signal& signal) {
  Params p;
  p.SampleRate = 48000;
  p.LowestSampleRate = 48000;
  p.SquelchEnabled = true;
  // Far below the level of the test signals, so the squelch opens and its gain ramp is part of
  // what is timed.
  p.SquelchThreshold = -100;
  p.CtcssEnabled = state.range(0) != 0;
  // Index 8 is the 88.5 Hz tone that BM_NFM puts in its signal, so with CTCSS on the detector has
  // its own tone to find.
  p.CtcssIndex = 8;
  auto d = make(p);
  Signal block(200);
  size_t pos = 0;
  for (auto _ : state) {
    std::copy(signal.begin() + pos, signal.begin() + pos + 200, block.begin());
    // Wraps before a copy could run past the end: with 48000 samples pos goes up to 47600 and then
    // back to 0.
    pos = (pos + 200) % (signal.size() - 200);
    d->Demodulate(&block);
    benchmark::DoNotOptimize(block.data());
  }
  realTime(state, 200, 48000);
}

void BM_AMHypot(benchmark::State& s) {
  runNarrow(s, NewDemodulatorAMHypot, ts::Am(48000, 48000, 1000, 0.5, 0.5));
}
void BM_SynchronousAM(benchmark::State& s) {
  runNarrow(s, NewDemodulatorAM, ts::Am(48000, 48000, 1000, 0.5, 0.5, 20));
}
void BM_Sideband(benchmark::State& s) {
  runNarrow(
      s, [](const Params& p) { return NewDefaultWithSquelch(3, p); },
      ts::Ssb(48000, 48000, 1000, 0.5, true));
}
void BM_CW(benchmark::State& s) { runNarrow(s, NewCW, ts::ComplexTone(48000, 48000, 0, 0.5)); }
void BM_Digital(benchmark::State& s) {
  runNarrow(
      s, [](const Params& p) { return NewDefaultWithHeterodyne(9, p); },
      ts::Ssb(48000, 48000, 1000, 0.5, true));
}
void BM_NFM(benchmark::State& s) {
  runNarrow(s, NewDemodulatorNFM, ts::Nfm(48000, 48000, 1000, 3000, 88.5, 600));
}

// runNarrow reads range(0) as the CTCSS switch, so a mode without CTCSS still needs an Arg.
BENCHMARK(BM_AMHypot)->Arg(0);
BENCHMARK(BM_SynchronousAM)->Arg(0);
BENCHMARK(BM_Sideband)->Arg(0);
BENCHMARK(BM_CW)->Arg(0);
BENCHMARK(BM_Digital)->Arg(0);
BENCHMARK(BM_NFM)->Arg(0)->Arg(1)->ArgName("ctcss");

void BM_WideFmStereoRds(benchmark::State& state) {
  // Arguments are integers, so the rate comes in hundreds of Hz: 3125 is 312.5 kHz, in blocks of
  // 3125 samples.
  const double rate = static_cast<double>(state.range(0)) * 100;
  ts::Multiplex m;
  m.leftAmp = 0.4;
  m.rdsBits = ts::EncodeGroups(ts::StationGroups(0x1234, "BENCH", "Benchmark"));
  const auto signal = ts::WideFm(m, static_cast<size_t>(rate), rate);
  Params p;
  p.LowestWfmSample = rate;
  p.Stereo = true;
  DemodulatorWFM d(p);
  const size_t n = static_cast<size_t>(rate / 100);
  Signal block(n);
  size_t pos = 0;
  for (auto _ : state) {
    // Demodulate leaves the block at its audio length, 480 samples for 10 ms, so it must be
    // refilled to n each time; the storage is kept, so this does not allocate.
    block.assign(signal.begin() + pos, signal.begin() + pos + n);
    pos = (pos + n) % (signal.size() - n);
    d.Demodulate(&block);
    benchmark::DoNotOptimize(block.data());
  }
  realTime(state, n, rate);
}
BENCHMARK(BM_WideFmStereoRds)->Arg(1920)->Arg(2400)->Arg(3125)->Arg(3840)->ArgName("rate_hz/100");

}  // namespace
}  // namespace vesk::dsp::modem::demodulators
