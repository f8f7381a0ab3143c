// The start file's decoders on arbitrary bytes: the bytes as a sealed file (opened with a fixed
// key), as the decoded JSON record (then validated, which parses and redacts the URL), and
// sealed and opened again, which must give them back.

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "common/fuzz/entry.hpp"
#include "common/json/json.hpp"
#include "common/seal.hpp"
#include "vesk/internal/flag/args.hpp"
#include "vesk/internal/utils/crypt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> kKey(32, 0x5a);
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (auto plain = vesk::utils::DecryptAES(bytes, kKey)) {
    (void)common::json::Decode<vesk::flag::FileArgs>(*plain);
  }
  if (auto args = common::json::Decode<vesk::flag::FileArgs>(bytes)) (void)args->IsValid();

  auto sealed = common::EncryptAES(bytes, kKey);
  if (!sealed) std::abort();
  auto opened = vesk::utils::DecryptAES(*sealed, kKey);
  if (!opened || *opened != bytes) std::abort();
  return 0;
}
