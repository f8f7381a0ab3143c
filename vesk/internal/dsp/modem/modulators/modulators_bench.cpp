// Modulation speed on one core, as a multiple of real time at 48 kHz in 200-sample pieces,
// for every modulator that transmits (modes 0, 1, 3, 4, 6, 8, 9).
#include <benchmark/benchmark.h>

#include <memory>

#include "vesk/internal/dsp/modem/modulators/am.hpp"
#include "vesk/internal/dsp/modem/modulators/dig.hpp"
#include "vesk/internal/dsp/modem/modulators/nfm.hpp"
#include "vesk/internal/dsp/modem/modulators/params.hpp"
#include "vesk/internal/dsp/modem/modulators/ssb.hpp"
#include "vesk/internal/dsp/testsignals/signals.hpp"

namespace vesk::dsp::modem::modulators {
namespace {

constexpr double kRate = 48000;

// Takes bands and taps from the default parameters, but fixes the SSB coefficient at 1 and the DIG
// offset at 1000 Hz. Any mode not listed would be measured as mode 9.
std::unique_ptr<Modulator> make(int64_t mode) {
  const Params p = NewParams(kRate);
  switch (mode) {
    case 0:
      return NewAM(kRate, p.Am.FrequencyCutOff, p.Am.IndexModulation, p.Am.Taps);
    case 1:
      return NewSAM(kRate, p.Am.FrequencyCutOff, p.Am.IndexModulation, p.Am.Taps);
    case 3:
      return NewSSB(3, kRate, p.Lsb.Low, p.Lsb.High, 1, p.Lsb.Taps);
    case 4:
      return NewSSB(4, kRate, p.Usb.Low, p.Usb.High, 1, p.Usb.Taps);
    case 6:
      return NewNfm(kRate, p.Nfm.FrequencyCutOff, p.Nfm.Deviation, p.Nfm.Taps);
    case 8:
      return NewDIG(8, kRate, p.Digl.Low, p.Digl.High, 1000, p.Digl.Taps, 1);
    default:
      return NewDIG(9, kRate, p.Digu.Low, p.Digu.High, 1000, p.Digu.Taps, 1);
  }
}

void BM_Modulator(benchmark::State& state) {
  auto m = make(state.range(0));
  const auto audio = testsignals::Tone(48000, kRate, 1000, 0.5);
  std::vector<std::complex<double>> piece(kPieceLength);
  size_t pos = 0;
  for (auto _ : state) {
    // Refilled on every pass because Modulate overwrites the piece; the copy is therefore part of
    // the measured time.
    for (size_t k = 0; k < piece.size(); ++k) piece[k] = {audio[pos + k], audio[pos + k]};
    // Wraps at 47800, so the start runs from 0 to 47600 in steps of 200 and the last read, at
    // 47799, stays inside the 48000 samples.
    pos = (pos + kPieceLength) % (audio.size() - kPieceLength);
    m->Modulate(piece);
    benchmark::DoNotOptimize(piece.data());
  }
  state.SetItemsProcessed(state.iterations() * kPieceLength);
  // Each iteration handles 200 / 48000 s, about 4.17 ms of audio, and the counter divides the
  // total by the time spent: 10 us per iteration would show about 417.
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(kPieceLength) / kRate,
                                                    benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Modulator)->Arg(0)->Arg(1)->Arg(3)->Arg(4)->Arg(6)->Arg(8)->Arg(9)->ArgName("mode");

}  // namespace
}  // namespace vesk::dsp::modem::modulators
