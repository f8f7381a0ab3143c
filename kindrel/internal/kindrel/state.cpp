/*
 * Turns a State into its word and a credentials read error into the State that stands for it.
 */
#include "kindrel/internal/kindrel/state.hpp"

#include <array>

#include "kindrel/internal/config/config.hpp"

namespace kindrel::kindrel {

std::string_view StateWord(State state) {
  // Indexed by the enum's value, so the order must follow State.
  static constexpr std::array<std::string_view, 10> kWords{
      "connecting",   "ok",       "connection",   "conflict",       "config",
      "unauthorized", "outdated", "rate-limited", "config-missing", "config-many"};
  // A negative value becomes a huge size_t, so one comparison covers both ends.
  auto i = static_cast<size_t>(state);
  return i < kWords.size() ? kWords[i] : std::string_view();
}

State ConfigState(const common::Error& err) {
  if (common::Is(err, config::ErrNoFiles)) return State::ConfigMissing;
  if (common::Is(err, config::ErrManyFiles)) return State::ConfigMany;
  return State::Config;
}

}  // namespace kindrel::kindrel
