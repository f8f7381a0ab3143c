/*
 * Turns a printf-style format and a list of typed arguments into text. VFormat walks the format
 * once, copies plain bytes, parses a placeholder into a Spec and hands it with the next argument
 * to AppendArg, which picks a text builder by the argument's kind and the verb. The built text
 * goes through Pad, which applies the width. A placeholder without a verb or an argument does not
 * fail the call but leaves a %! marker in the output, and arguments left over are ignored.
 */
#include "common/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/text.hpp"

namespace common {
namespace {

// One parsed placeholder. A width or precision of -1 means it was not written, which differs from
// a written 0: %.0f rounds to a whole number, while %f falls back to six decimals.
struct Spec {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  int width = -1;
  int precision = -1;
  char verb = 'v';
};

// Shortest round-trip digits, laid out as %g does with the exponent switch at 1e+06 and 1e-04.
template <typename F>
std::string ShortestG(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  // s points into buf, so it must be parsed and copied out before the fixed layout below
  // overwrites the same bytes.
  std::string_view s(buf, sci.ptr - buf);
  size_t e = s.find('e');
  int exp = 0;
  const char* expText = s.data() + e + 1;
  // from_chars accepts a minus but not a plus. For 48000 the text is 4.8e+04, exp becomes 4 and
  // the fixed layout gives 48000; for 1536000 exp is 6 and the scientific text stays.
  if (*expText == '+') ++expText;
  std::from_chars(expText, s.data() + s.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(s);
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr - buf);
}

// A sign in front of a number's text, built as a new string: GCC 12 at -O3 sees a false overlap
// (-Wrestrict) in std::string::insert(0, ...) on these short strings.
std::string WithSign(std::string_view sign, std::string_view digits) {
  std::string out;
  out.reserve(sign.size() + digits.size());
  out.append(sign).append(digits);
  return out;
}

// The width is a minimum counted in bytes, so a longer body is never cut and a two-byte character
// takes two places. minus wins over zero, and zeros fill only numeric bodies.
void Pad(std::string& out, std::string_view body, const Spec& spec, bool numeric) {
  int pad = spec.width - static_cast<int>(body.size());
  if (pad <= 0) {
    out += body;
    return;
  }
  if (spec.minus) {
    out += body;
    out.append(pad, ' ');
  } else if (spec.zero && numeric) {
    // Zeros go between the sign and the digits: -5 with %04d has pad 2 and becomes -005, not 00-5.
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out += body.substr(0, sign);
    out.append(pad, '0');
    out += body.substr(sign);
  } else {
    out.append(pad, ' ');
    out += body;
  }
}

std::string SignedText(int64_t v, const Spec& spec) {
  std::string s = std::to_string(v);
  if (v >= 0 && spec.plus) return WithSign("+", s);
  if (v >= 0 && spec.space) return WithSign(" ", s);
  return s;
}

std::string HexText(uint64_t v, bool upper, bool sharp) {
  char buf[32];
  std::snprintf(buf, sizeof buf, upper ? "%llX" : "%llx", static_cast<unsigned long long>(v));
  return sharp ? std::string(upper ? "0X" : "0x") + buf : std::string(buf);
}

std::string HexBytes(std::string_view s, bool upper) {
  static const char* lower = "0123456789abcdef";
  static const char* upperDigits = "0123456789ABCDEF";
  const char* digits = upper ? upperDigits : lower;
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string FloatText(double v, const Spec& spec, bool is32) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char verb = spec.verb;
  if ((verb == 'v' || verb == 'g') && spec.precision < 0) {
    // Narrowing back to float matters: 0.1f prints as 0.1, while the same value as a double would
    // need 0.10000000149011612.
    std::string s = is32 ? ShortestG(static_cast<float>(v)) : ShortestG(v);
    return spec.plus && v >= 0 ? WithSign("+", s) : s;
  }
  // These verbs are not float conversions in C, so %.3v of 2.34567 is printed as %.3g and gives
  // 2.35.
  if (verb == 'v' || verb == 'd' || verb == 's') verb = 'g';
  char fmtText[16];
  std::snprintf(fmtText, sizeof fmtText, "%%%s%s.*%c", spec.plus ? "+" : "", spec.sharp ? "#" : "",
                verb);
  char buf[512];
  int precision = spec.precision < 0 ? 6 : spec.precision;
  std::snprintf(buf, sizeof buf, fmtText, precision, v);
  return buf;
}

// The kind is looked at first, then the verb. For integers and texts a verb with no branch of its
// own falls back to the plain form, so %s of an integer prints decimal digits.
void AppendArg(std::string& out, const FmtArg& a, const Spec& spec) {
  using K = FmtArg::Kind;
  switch (a.kind()) {
    case K::Int:
      if (spec.verb == 'x' || spec.verb == 'X') {
        // Subtracting in uint64_t is defined even for the smallest int64_t, whose magnitude does
        // not fit in int64_t. -255 with %x gives mag 255, then ff, then -ff.
        uint64_t mag = a.i() < 0 ? 0 - static_cast<uint64_t>(a.i()) : static_cast<uint64_t>(a.i());
        std::string s = HexText(mag, spec.verb == 'X', spec.sharp);
        Pad(out, a.i() < 0 ? WithSign("-", s) : s, spec, true);
      } else if (spec.verb == 'c') {
        Pad(out, std::string(1, static_cast<char>(a.i())), spec, false);
      } else if (spec.verb == 'f' || spec.verb == 'e' || spec.verb == 'g') {
        Pad(out, FloatText(static_cast<double>(a.i()), spec, false), spec, true);
      } else {
        Pad(out, SignedText(a.i(), spec), spec, true);
      }
      return;
    case K::Uint:
      if (spec.verb == 'x' || spec.verb == 'X') {
        Pad(out, HexText(a.u(), spec.verb == 'X', spec.sharp), spec, true);
      } else if (spec.verb == 'c') {
        Pad(out, std::string(1, static_cast<char>(a.u())), spec, false);
      } else {
        std::string s = std::to_string(a.u());
        Pad(out, spec.plus ? WithSign("+", s) : s, spec, true);
      }
      return;
    case K::Float64:
    case K::Float32:
      Pad(out, FloatText(a.f(), spec, a.kind() == K::Float32), spec, true);
      return;
    case K::Bool:
      Pad(out, a.b() ? "true" : "false", spec, false);
      return;
    case K::Nanos:
      Pad(out, FormatDuration(std::chrono::nanoseconds(a.i())), spec, false);
      return;
    case K::String:
    case K::Error:
    case K::Bytes: {
      std::string_view s = a.s();
      if (spec.verb == 'x' || spec.verb == 'X') {
        Pad(out, HexBytes(s, spec.verb == 'X'), spec, false);
      } else if (spec.verb == 'q') {
        Pad(out, Quote(s), spec, false);
      } else {
        // For texts the precision is a maximum length in bytes: %.3s of abcdef gives abc.
        if (spec.precision >= 0 && static_cast<size_t>(spec.precision) < s.size()) {
          s = s.substr(0, spec.precision);
        }
        Pad(out, s, spec, false);
      }
      return;
    }
  }
}

}  // namespace

std::string FormatFloat(double v) { return ShortestG(v); }
std::string FormatFloat32(float v) { return ShortestG(v); }

std::string FormatDuration(std::chrono::nanoseconds d) {
  // The layout of a Go duration text: h, m, s with fractional seconds, or ms/µs/ns below 1s.
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  auto fraction = [](uint64_t v, int prec) {
    // v with prec decimal digits after the point, trailing zeros and a bare point removed.
    std::string digits;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(v % 10);
      // Digits come from the right, and print turns on at the first non-zero one, so trailing
      // zeros drop and inner ones stay: 2000001000 with prec 9 gives 2.000001.
      print = print || digit != 0;
      if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
      v /= 10;
    }
    std::string out = std::to_string(v);
    if (!digits.empty()) out += "." + digits;
    return out;
  };
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL)
      out = std::to_string(u) + "ns";
    else if (u < 1000000ULL)
      out = fraction(u, 3) + "\xC2\xB5s";
    else
      out = fraction(u, 6) + "ms";
  } else {
    uint64_t secs = u / 1000000000ULL;
    uint64_t frac = u % 1000000000ULL;
    // The seconds within the minute are joined with the nanoseconds again so that fraction prints
    // both: 90 s gives 30000000000, hence 30s, and then 1m goes in front.
    std::string s = fraction(secs % 60 * 1000000000ULL + frac, 9) + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      s = std::to_string(mins % 60) + "m" + s;
      uint64_t hours = mins / 60;
      // Nested under the minutes, so that 3600 s, with mins 60 and hours 1, keeps its zero minutes
      // and prints 1h0m0s.
      if (hours > 0) s = std::to_string(hours) + "h" + s;
    }
    out = s;
  }
  return neg ? "-" + out : out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\v':
          out += "\\v";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '"':
          out += "\\\"";
          break;
        default:
          if (!AppendControlEscape(out, c)) out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // Keep a well-formed multi-byte character; escape a stray byte.
    int len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // The length check comes first, so a sequence cut off at the end of s is never read past it.
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      AppendHexEscape(out, c);
      // Only the lead byte is used up; the byte after it is examined afresh, so C3 followed by A
      // yields one escape and a plain A.
      ++i;
    }
  }
  out += '"';
  return out;
}

std::string VFormat(std::string_view format, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec spec;
    size_t j = i + 1;
    // Flags may come in any order and repeat. A 0 here is the zero flag, so in %03d zero is set
    // and the width is 3.
    for (; j < format.size(); ++j) {
      char f = format[j];
      if (f == '-')
        spec.minus = true;
      else if (f == '+')
        spec.plus = true;
      else if (f == '0')
        spec.zero = true;
      else if (f == ' ')
        spec.space = true;
      else if (f == '#')
        spec.sharp = true;
      else
        break;
    }
    while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
      spec.width = (spec.width < 0 ? 0 : spec.width) * 10 + (format[j] - '0');
      ++j;
    }
    if (j < format.size() && format[j] == '.') {
      spec.precision = 0;
      ++j;
      while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
        spec.precision = spec.precision * 10 + (format[j] - '0');
        ++j;
      }
    }
    if (j >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = format[j];
    // Moves to the verb; the loop's own increment then steps past it.
    i = j;
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    // Here %w prints like %v; Errorf searches the format itself to attach the cause. The swap also
    // makes a missing argument show as %!v(MISSING).
    if (spec.verb == 'w') spec.verb = 'v';
    if (next >= args.size()) {
      out += "%!";
      out += spec.verb;
      out += "(MISSING)";
      continue;
    }
    AppendArg(out, args[next++], spec);
  }
  return out;
}

}  // namespace common
