// The new binary's version output on arbitrary bytes: the word found is one word, taken from
// after the mark.

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/fuzz/entry.hpp"
#include "kindrel/internal/updater/verify.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string word = kindrel::updater::parseVersionOutput(text);
  for (unsigned char c : word) {
    if (std::isspace(c) != 0) std::abort();
  }
  size_t mark = text.find("Current version:");
  if (mark == std::string_view::npos ? !word.empty()
                                     : text.find(word, mark + 16) == std::string_view::npos) {
    std::abort();
  }
  return 0;
}
