// Decodes arbitrary bytes into a record with nested, optional, raw, list and map fields. Beyond
// not crashing, whatever decodes must encode, and the encoded text must decode and encode again
// to the same bytes.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fuzz/entry.hpp"
#include "common/json/json.hpp"

namespace {

using common::json::Field;
using common::json::OmitEmpty;
using common::json::Raw;

// Sample holds this by value, as an optional and in a list, so one record is read in all three
// positions.
struct Server {
  std::string host;
  int32_t port = 0;
  // Takes 0 to 255: 256 is a type error, so the whole decode fails.
  uint8_t weight = 0;
  std::optional<bool> relay;
  static constexpr auto JsonFields() {
    return std::tuple(Field("host", &Server::host), Field("port", &Server::port),
                      Field("weight", &Server::weight, OmitEmpty), Field("relay", &Server::relay));
  }
};

struct Sample {
  std::string event;
  // A missing key leaves this unset, which writes null; that null reads back as a set Raw holding
  // the text null. The two records differ although their encoded texts agree.
  Raw data;
  int64_t id = 0;
  uint64_t mask = 0;
  double gain = 0;
  float level = 0;
  Server main;
  std::optional<Server> backup;
  std::vector<Server> servers;
  // Without OmitEmpty, unset writes null and an empty list writes [], and each reads back as
  // itself.
  std::optional<std::vector<std::string>> tags;
  // Keys come out sorted and the last duplicate wins: {"b":[1],"a":[2],"b":[3]} is written as
  // {"a":[2],"b":[3]}.
  std::map<std::string, std::vector<double>> series;
  std::vector<Raw> extras;
  static constexpr auto JsonFields() {
    return std::tuple(Field("event", &Sample::event), Field("data", &Sample::data),
                      Field("id", &Sample::id), Field("mask", &Sample::mask, OmitEmpty),
                      Field("gain", &Sample::gain), Field("level", &Sample::level),
                      Field("main", &Sample::main), Field("backup", &Sample::backup),
                      Field("servers", &Sample::servers), Field("tags", &Sample::tags),
                      Field("series", &Sample::series, OmitEmpty),
                      Field("extras", &Sample::extras, OmitEmpty));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)common::json::Valid(text);
  (void)common::json::Compact(text);
  auto decoded = common::json::Decode<Sample>(text);
  if (!decoded) return 0;
  auto first = common::json::Encode(*decoded);
  // Float fields refuse numbers beyond their range and Raw values come from checked text, so a
  // decoded record holds nothing the writer rejects.
  if (!first) std::abort();
  auto again = common::json::Decode<Sample>(*first);
  if (!again) std::abort();
  auto second = common::json::Encode(*again);
  // The comparison is with the first encoding, not the input, which may hold white space, unknown
  // keys or keys in another order.
  if (!second || *second != *first) std::abort();
  return 0;
}
