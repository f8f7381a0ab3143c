#include "kindrel/internal/utils/rfc3339.hpp"

#include <cstdio>
#include <optional>

#include "common/format.hpp"

namespace kindrel::utils {
namespace {

using namespace std::chrono;

std::string format(SysTime t, minutes offset, bool fraction) {
  // Split into seconds and their fraction before the zone and the day are applied: at the ends of
  // the range the start of a day or second is already more nanoseconds than count.
  constexpr SysTime::rep kPerSecond = 1'000'000'000;
  SysTime::rep whole = t.time_since_epoch().count() / kPerSecond;
  SysTime::rep sub = t.time_since_epoch().count() % kPerSecond;
  if (sub < 0) {
    sub += kPerSecond;
    --whole;
  }
  const sys_seconds local = sys_seconds(seconds(whole)) + offset;
  const auto day = floor<days>(local);
  const year_month_day ymd(day);
  const hh_mm_ss<seconds> hms(local - day);
  char buf[64];
  int n =
      std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                    static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                    static_cast<int>(hms.seconds().count()));
  std::string out(buf, static_cast<size_t>(n));
  if (fraction && sub != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(sub));
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (offset.count() == 0) return out + "Z";
  long long m = offset.count();
  char sign = m < 0 ? '-' : '+';
  if (m < 0) m = -m;
  std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, m / 60, m % 60);
  return out + buf;
}

// Reads exactly n digits at pos.
bool digits(std::string_view s, size_t& pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += n;
  return true;
}

// The instant at plus frac, unless its count of nanoseconds overflows.
std::optional<SysTime> toNanoseconds(sys_seconds at, nanoseconds frac) {
  constexpr SysTime::rep kPerSecond = 1'000'000'000;
  // Before 1970 a fraction is counted down from the next second: near the start of the range
  // the second below the time is out of reach when the time itself is not.
  const SysTime::rep up = at.time_since_epoch().count() < 0 && frac.count() > 0 ? 1 : 0;
  SysTime::rep ns;
  if (__builtin_mul_overflow(at.time_since_epoch().count() + up, kPerSecond, &ns) ||
      __builtin_add_overflow(ns, frac.count() - up * kPerSecond, &ns)) {
    return std::nullopt;
  }
  return SysTime(nanoseconds(ns));
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::string FormatRFC3339(system_clock::time_point t) {
  return format(floor<seconds>(SysTime(duration_cast<nanoseconds>(t.time_since_epoch()))),
                minutes(0), false);
}

std::string FormatRFC3339Nano(SysTime t, minutes offset) { return format(t, offset, true); }

common::Result<Time> ParseRFC3339(std::string_view text) {
  auto bad = [&] {
    return common::Fail(common::Sprintf("parsing time %q: not an RFC 3339 time", text));
  };
  size_t pos = 0;
  int y, mo, d, h, mi, sec;
  if (!digits(text, pos, 4, y) || !expect(text, pos, '-') || !digits(text, pos, 2, mo) ||
      !expect(text, pos, '-') || !digits(text, pos, 2, d) || !expect(text, pos, 'T') ||
      !digits(text, pos, 2, h) || !expect(text, pos, ':') || !digits(text, pos, 2, mi) ||
      !expect(text, pos, ':') || !digits(text, pos, 2, sec)) {
    return bad();
  }
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return bad();
  nanoseconds frac{0};
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t start = pos;
    long long value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 9) {
      value = value * 10 + (text[pos] - '0');
      ++pos;
    }
    size_t count = pos - start;
    if (count == 0) return bad();
    for (size_t i = count; i < 9; ++i) value *= 10;
    frac = nanoseconds(value);
  }
  minutes offset{0};
  if (expect(text, pos, 'Z')) {
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!digits(text, pos, 2, oh) || !expect(text, pos, ':') || !digits(text, pos, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = minutes(sign * (oh * 60 + om));
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  // Whole seconds hold any four-digit year, nanoseconds only the years 1677 to 2262. The time
  // in its own zone must fit too, so that writing it back the way it came cannot overflow.
  const sys_seconds local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec);
  const std::optional<SysTime> instant = toNanoseconds(local - offset, frac);
  if (!instant || !toNanoseconds(local, frac)) {
    return common::Fail(
        common::Sprintf("parsing time %q: out of range (1677-09-21 to 2262-04-11)", text));
  }
  return Time{*instant, offset};
}

}  // namespace kindrel::utils
