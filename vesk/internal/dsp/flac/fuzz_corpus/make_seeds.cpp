// Writes the seed corpus of decoder_fuzz: the two zero-block reference frames, frames of our
// encoder and frames of libFLAC (one with a two-byte frame number). Build from the repo root:
//   g++ -std=c++23 -I. vesk/internal/dsp/flac/fuzz_corpus/make_seeds.cpp
//   <build>/vesk/internal/dsp/flac/libvesk_internal_dsp_flac.a <build>/common/libcommon.a -lFLAC
//   -lfmt
#include <fstream>

#include "vesk/internal/dsp/flac/encoder.hpp"
#include "vesk/internal/dsp/flac/libflac_peer.hpp"
#include "vesk/internal/dsp/flac/test_signals.hpp"
using namespace vesk::dsp::flac;
void put(const std::string& name, const std::vector<uint8_t>& b) {
  std::ofstream o("vesk/internal/dsp/flac/fuzz_corpus/decoder_fuzz/" + name, std::ios::binary);
  o.write((const char*)b.data(), b.size());
}
int main() {
  put("zeros_mono_192.flac", {0xFF, 0xF8, 0x1A, 0x08, 0x00, 0x07, 0x00, 0x00, 0x00, 0x17, 0xB4});
  put("zeros_stereo_192.flac",
      {0xFF, 0xF8, 0x1A, 0x18, 0x00, 0x50, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x8D, 0x56});
  for (int ch : {1, 2})
    for (int level : {0, 2, 5, 8}) {
      auto e = NewEncoder(48000, ch, level);
      auto pcm = testsig::ToPcm(testsig::SpeechLike(200, 48000, 7), ch);
      put("ours_speech_ch" + std::to_string(ch) + "_l" + std::to_string(level) + ".flac",
          e->Encode(pcm).value());
    }
  auto e = NewEncoder(12000, 2, 1);
  put("ours_noise_12k.flac", e->Encode(testsig::Noise(2 * 120, 3, 32000)).value());
  for (int ch : {1, 2}) {
    peer::PeerEncoder pe({44100, (unsigned)ch, 8, 192, false});
    auto pcm = testsig::ToPcm(testsig::SpeechLike(192 * 130, 44100, 9), ch);
    auto frames = pe.Encode(pcm).value();
    put("libflac_ch" + std::to_string(ch) + "_first.flac", frames[0]);
    put("libflac_ch" + std::to_string(ch) + "_frame129.flac", frames[129]);  // two-byte number
  }
}
