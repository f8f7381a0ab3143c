#pragma once
// printf-style formatting with the placeholders the system's texts are written in, so log lines
// and error messages are copied into the code exactly as they read:
//   %v  plain form: shortest float (%g-style, exponent from 1e+06 and below 1e-04: 48000,
//       1.536e+06, 0.5, NaN, +Inf), durations as 8s / 1m30s / 500ms, true/false, an error's
//       message, a text as it is, a list as [a b c];
//   %q  a quoted text with escapes;  %w  an error's message (Errorf keeps the error reachable);
//   %d %s %x %X %f %e %g %t %c %%  the usual forms, with flags, width and precision.
// Other types format through an ADL-found `std::string FormatValue(const T&)`.
// Thread-safe: pure functions.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.hpp"

namespace common {

class FmtArg {
 public:
  enum class Kind { Int, Uint, Float64, Float32, Bool, String, Bytes, Nanos, Error };

  static FmtArg Int(int64_t v) {
    FmtArg a(Kind::Int);
    a.i_ = v;
    return a;
  }
  static FmtArg Uint(uint64_t v) {
    FmtArg a(Kind::Uint);
    a.u_ = v;
    return a;
  }
  static FmtArg F64(double v) {
    FmtArg a(Kind::Float64);
    a.f_ = v;
    return a;
  }
  static FmtArg F32(float v) {
    FmtArg a(Kind::Float32);
    a.f_ = v;
    return a;
  }
  static FmtArg Bool(bool v) {
    FmtArg a(Kind::Bool);
    a.b_ = v;
    return a;
  }
  static FmtArg Str(std::string_view v) {
    FmtArg a(Kind::String);
    a.s_ = v;
    return a;
  }
  static FmtArg Bytes(std::string_view v) {
    FmtArg a(Kind::Bytes);
    a.s_ = v;
    return a;
  }
  static FmtArg Nanos(int64_t v) {
    FmtArg a(Kind::Nanos);
    a.i_ = v;
    return a;
  }
  static FmtArg Err(const common::Error& e) {
    FmtArg a(Kind::Error);
    a.s_ = e.Message();
    return a;
  }

  Kind kind() const { return kind_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }
  bool b() const { return b_; }
  std::string_view s() const { return s_; }

 private:
  explicit FmtArg(Kind k) : kind_(k) {}
  Kind kind_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  bool b_ = false;
  std::string_view s_;
};

// Shortest plain forms, also used by the JSON writer's neighbours and by tests.
std::string FormatFloat(double v);   // %v of a 64-bit float
std::string FormatFloat32(float v);  // %v of a 32-bit float: shortest that reads back as itself
std::string FormatDuration(std::chrono::nanoseconds d);  // %v of a duration: 1m30s, 500ms, 0s
std::string Quote(std::string_view s);                   // %q

std::string VFormat(std::string_view format, std::span<const FmtArg> args);

namespace fmt_detail {

template <typename T>
concept HasFormatValue = requires(const T& v) {
  { FormatValue(v) } -> std::convertible_to<std::string>;
};

template <typename T>
struct IsDuration : std::false_type {};
template <typename R, typename P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

// Storage for arguments that must be turned into text before formatting (lists, custom types);
// it lives for the one formatting call.
struct Scratch {
  std::vector<std::string> texts;
  std::string_view Keep(std::string s) { return texts.emplace_back(std::move(s)); }
};

template <typename T>
FmtArg ToArg(const T& v, Scratch& scratch);

template <typename T>
std::string ListText(const std::vector<T>& list) {
  std::string out = "[";
  Scratch inner;
  inner.texts.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    FmtArg a = ToArg(list[i], inner);
    out += VFormat("%v", std::span<const FmtArg>(&a, 1));
  }
  out += ']';
  return out;
}

template <typename T>
FmtArg ToArg(const T& v, Scratch& scratch) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return FmtArg::Bool(v);
  } else if constexpr (std::is_same_v<D, float>) {
    return FmtArg::F32(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    return FmtArg::F64(static_cast<double>(v));
  } else if constexpr (std::is_enum_v<D> && HasFormatValue<D>) {
    return FmtArg::Str(scratch.Keep(FormatValue(v)));
  } else if constexpr (std::is_enum_v<D>) {
    return ToArg(static_cast<std::underlying_type_t<D>>(v), scratch);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return FmtArg::Int(v);
  } else if constexpr (std::is_integral_v<D>) {
    return FmtArg::Uint(v);
  } else if constexpr (std::is_same_v<D, Error>) {
    return FmtArg::Err(v);
  } else if constexpr (IsDuration<D>::value) {
    return FmtArg::Nanos(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count());
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return FmtArg::Str(std::string_view(v));
  } else if constexpr (std::is_same_v<D, std::span<const uint8_t>>) {
    return FmtArg::Bytes(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  } else if constexpr (std::is_same_v<D, std::vector<uint8_t>>) {
    return FmtArg::Bytes(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  } else if constexpr (HasFormatValue<D>) {
    return FmtArg::Str(scratch.Keep(FormatValue(v)));
  } else if constexpr (IsVector<D>::value) {
    return FmtArg::Str(scratch.Keep(ListText(v)));
  } else {
    static_assert(sizeof(D) == 0, "type has no format: give it FormatValue");
  }
}

template <typename T>
const Error* FirstError(const T& v) {
  if constexpr (std::is_same_v<std::remove_cvref_t<T>, Error>) return &v;
  return nullptr;
}

}  // namespace fmt_detail

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  fmt_detail::Scratch scratch;
  scratch.texts.reserve(sizeof...(Args));
  const FmtArg list[sizeof...(Args) + 1] = {fmt_detail::ToArg(args, scratch)..., FmtArg::Int(0)};
  return VFormat(format, std::span<const FmtArg>(list, sizeof...(Args)));
}

// An error whose message is the formatted text; with %w the first Error argument stays
// reachable by Is and As.
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  std::string message = Sprintf(format, args...);
  if (format.find("%w") != std::string_view::npos) {
    const Error* cause = nullptr;
    ((cause = cause ? cause : fmt_detail::FirstError(args)), ...);
    if (cause != nullptr) return WrapWith(std::move(message), *cause);
  }
  return Error(std::move(message));
}

}  // namespace common
