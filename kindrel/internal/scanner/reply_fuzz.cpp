// A discovery reply on arbitrary bytes, through every family's decoder: it gives a device with a
// serial text and a dotted address, or "have no device".

#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/fuzz/entry.hpp"
#include "kindrel/internal/scanner/udp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto families = [] {
    std::vector<std::unique_ptr<kindrel::scanner::Udp>> out;
    for (auto& c : kindrel::scanner::Families()) {
      out.push_back(std::make_unique<kindrel::scanner::Udp>(std::move(c)));
    }
    return out;
  }();
  for (const auto& f : families) {
    auto d = f->handleMessage(std::span(data, size));
    if (!d && !common::Is(d.error(), kindrel::scanner::ErrNoDevice)) std::abort();
    if (d && (d->Serial.empty() || d->Ip.empty() || d->Port.empty() || size < 24)) std::abort();
  }
  return 0;
}
