// Writes the seed corpus of opus_smart_buffer_fuzz: scripts that write libopus packets of a
// 48 kHz mono 10 ms tone and read them back, with a pause (concealment and late packets) and a
// threshold change. Build from the repo root:
//   g++ -std=c++23 -I. vesk/internal/dsp/opus/fuzz_corpus/make_seeds.cpp \
//     <build>/vesk/internal/dsp/opus/libvesk_internal_dsp_opus.a
//     <build>/vesk/pkg/logs/libvesk_pkg_logs.a \ <build>/common/libcommon.a -lopus -lfmt
#include <cmath>
#include <fstream>
#include <numbers>
#include <string>

#include "vesk/internal/dsp/opus/encoder.hpp"

using namespace vesk::dsp::opus;

int main() {
  auto e = CreateEncoder(48000, 1, kApplicationRestrictedLowDelay).value();
  (void)e.SetBitrate(24000);
  std::vector<std::vector<uint8_t>> packets;
  for (int f = 0; f < 12; ++f) {
    std::vector<int16_t> pcm(480);
    for (int i = 0; i < 480; ++i) {
      pcm[i] = static_cast<int16_t>(8000 *
                                    std::sin(2 * std::numbers::pi * 440 * (f * 480 + i) / 48000.0));
    }
    packets.push_back(e.Encode(pcm).value());
  }
  auto write = [](std::vector<uint8_t>& s, const std::vector<uint8_t>& p) {
    s.push_back(0x08 * 3);  // write, decoded into 4 * 120 samples
    s.push_back(static_cast<uint8_t>(p.size()));
    s.insert(s.end(), p.begin(), p.end());
  };
  auto save = [](const std::string& name, const std::vector<uint8_t>& s) {
    std::ofstream o("vesk/internal/dsp/opus/fuzz_corpus/opus_smart_buffer_fuzz/" + name,
                    std::ios::binary);
    o.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size()));
  };
  std::vector<uint8_t> steady;
  for (const auto& p : packets) {
    write(steady, p);
    steady.push_back(4);
  }
  save("steady.bin", steady);
  std::vector<uint8_t> pause;
  for (int i = 0; i < 3; ++i) write(pause, packets[i]);
  for (int i = 0; i < 8; ++i) pause.push_back(4);
  for (int i = 3; i < 12; ++i) write(pause, packets[i]);
  for (int i = 0; i < 4; ++i) pause.push_back(5);
  save("pause.bin", pause);
  std::vector<uint8_t> threshold = {0x0E, 0x07};  // threshold 0, then clear
  for (int i = 0; i < 4; ++i) {
    write(threshold, packets[i]);
    threshold.push_back(4);
  }
  save("threshold_clear.bin", threshold);
}
