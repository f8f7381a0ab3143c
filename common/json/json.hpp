#pragma once
// The JSON codec every message, file and event of the system goes through. A record declares its
// fields once, in the order they are written:
//
//   struct IceServer {
//     std::string host;
//     int32_t port = 0;
//     std::optional<bool> relay;                 // null or absent: not given
//     static constexpr auto JsonFields() {
//       using common::json::Field;
//       return std::tuple(Field("host", &IceServer::host), Field("port", &IceServer::port),
//                         Field("relay", &IceServer::relay, common::json::OmitEmpty));
//     }
//   };
//   common::Result<IceServer> s = common::json::Decode<IceServer>(text);
//   common::Result<std::string> text = common::json::Encode(s);
//
// (A type that cannot be edited gets `template <> struct common::json::Fields<T> { static
// constexpr auto value = std::tuple(...); };` at global scope instead.)
//
// Value types: bool, every integer width, enums (as their underlying integer), float (32-bit:
// written in the shortest form that reads back as the same float), double, std::string,
// std::optional<T>, std::vector<T>, std::map<std::string, T>, records, and Raw (a value kept as
// its JSON text). Lists: a std::vector<T> is always a filled list and writes [] when empty; a
// list that may be "never filled" is std::optional<std::vector<T>>, which writes null while
// unset. A std::map writes its keys sorted; std::optional<std::map<...>> writes null while unset.
//
// Reading: keys match a field exactly or, failing that, without regard to ASCII case; unknown
// keys are ignored; a missing key leaves the field as it was; null leaves a plain field as it was,
// unsets an optional, empties a list or map and gives a Raw the text null. Types are strict: a
// string for a number (or the reverse), a number with a fraction or exponent for an integer, and
// an integer outside the field's range are errors. The whole text is checked first, so a syntax
// error changes nothing; a type error skips only its value: decoding goes on and the first such
// error is returned (DecodeInto leaves every value it could decode in place). Invalid UTF-8 and
// lone surrogate escapes in strings are syntax errors. A number has no bound in the grammar: a Raw
// keeps one beyond the 64-bit float range as its text, and a float field refuses it as a type
// error (a number that merely underflows reads as 0). Nesting deeper than kMaxDepth is refused.
//
// Writing: compact; keys in declared order; <, > and & inside strings (Raw ones included) as
// \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8 as \ufffd; numbers in their
// shortest plain form (exponent only below 1e-6 or from 1e21); NaN and infinities are refused;
// a Raw is checked and embedded without white space outside its strings, an unset Raw writes
// null and a set but empty one is an error. OmitEmpty leaves a key out when its value is false,
// 0, "", an unset optional or Raw, or an empty list or map (a record is never empty).
//
// Errors wrap ErrSyntax, ErrType or ErrUnsupportedValue (test with common::Is); their messages
// read "json: cannot unmarshal string into field iceServers.port of type int32".
// Thread-safe: pure functions.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace common::json {

inline const Error ErrSyntax{"json: syntax error"};
inline const Error ErrType{"json: cannot unmarshal"};
inline const Error ErrUnsupportedValue{"json: unsupported value"};

// Deeper nesting is refused as a syntax error, so hostile input cannot exhaust the stack.
inline constexpr int kMaxDepth = 10000;

// A JSON value kept as its exact source text. Default-constructed it is "never filled".
class Raw {
 public:
  Raw() = default;
  explicit Raw(std::string text) : text_(std::move(text)), set_(true) {}

  bool IsSet() const { return set_; }
  // The JSON text; empty when unset.
  const std::string& Text() const { return text_; }

  friend bool operator==(const Raw&, const Raw&) = default;

 private:
  std::string text_;
  bool set_ = false;
};

struct FieldOptions {
  bool omitEmpty = false;
};
// The key is left out of the output when its value is empty.
inline constexpr FieldOptions OmitEmpty{true};

template <typename Record, typename Member>
struct FieldSpec {
  using RecordType = Record;
  using MemberType = Member;
  std::string_view key;
  Member Record::*member;
  bool omitEmpty;
};

template <typename Record, typename Member>
constexpr FieldSpec<Record, Member> Field(std::string_view key, Member Record::*member,
                                          FieldOptions options = {}) {
  return {key, member, options.omitEmpty};
}

// Specialise with `static constexpr auto value = std::tuple(Field(...), ...);` for a type that
// cannot carry its own JsonFields().
template <typename T>
struct Fields {};

// A type with its own JSON form (a record that is written as a list, say) specialises Codec<T>
// with `static void Read(Reader&, T&)` (consumes exactly one value, skipping it after a
// TypeMismatch), `static void Write(Writer&, const T&)` and, optionally, `static bool
// IsEmpty(const T&)`.
template <typename T>
struct Codec;

class Reader;
class Writer;

// True when text is one valid JSON value (white space around it allowed).
[[nodiscard]] bool Valid(std::string_view text);
// The text without white space outside strings, with the writer's escapes; fails when it is not
// one valid JSON value.
Result<std::string> Compact(std::string_view text);
// The same with each member and element on a line of its own, spaces deeper per level, for files
// and reports a person reads (spaces 0: Compact).
Result<std::string> Indented(std::string_view text, int spaces);

template <typename T>
Status DecodeInto(std::string_view text, T& out);
template <typename T>
Result<T> Decode(std::string_view text);
template <typename T>
Result<std::string> Encode(const T& value);
// Encode's text as Indented gives it, for files and reports a person reads.
template <typename T>
Result<std::string> EncodeIndented(const T& value, int spaces);

// ---------------------------------------------------------------------------------------------
// The cursor and the writer the templates below drive; Codec<T> specialisations use them too.

// Reads a text that Valid accepted, one token at a time. Type errors are recorded (the first one
// wins) and the offending value skipped, so the caller always moves on.
class Reader {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  explicit Reader(std::string_view text) : text_(text) {}

  // The kind of the next value, without consuming it.
  Kind Peek();
  void SkipValue();
  // Consumes the next value and returns its exact source text.
  std::string_view RawValue();
  void ReadNull();
  bool ReadBool();
  // Consumes a number and returns its text.
  std::string_view NumberText();
  std::string ReadString();

  // Objects: BeginObject, then NextKey until it returns false (it consumes the closing brace);
  // after each true the caller reads or skips the member's value.
  void BeginObject();
  bool NextKey(std::string& key);
  // Arrays: BeginArray, then NextElement until false; after each true, read or skip one value.
  void BeginArray();
  bool NextElement();

  // Records "cannot unmarshal <what> into ... of type <type>" and skips the next value.
  void TypeMismatch(std::string_view type);
  // Records the error for a number that does not fit type; the number is already consumed.
  void NumberMismatch(std::string_view number, std::string_view type);

  void PushField(std::string_view key) { path_.push_back(key); }
  void PopField() { path_.pop_back(); }

  const std::optional<Error>& FirstError() const { return error_; }

 private:
  void skipSpace();
  void record(std::string_view what, std::string_view type);

  std::string_view text_;
  size_t pos_ = 0;
  std::vector<std::string_view> path_;
  std::optional<Error> error_;
};

// Appends compact JSON to a text. The first failure is kept and later output is meaningless.
class Writer {
 public:
  void Null() { out_ += "null"; }
  void Bool(bool v) { out_ += v ? "true" : "false"; }
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Float(float v);
  void String(std::string_view v);
  // Checks and compacts text; an empty text is an error.
  void RawText(std::string_view text);

  void BeginObject();
  void Key(std::string_view key);
  void EndObject();
  void BeginArray();
  // Before every element of an array.
  void Element();
  void EndArray();

  void Fail(Error err);
  void PushField(std::string_view key) { path_.push_back(key); }
  void PopField() { path_.pop_back(); }

  const std::optional<Error>& FirstError() const { return error_; }
  std::string Take() { return std::move(out_); }

 private:
  void comma();

  std::string out_;
  bool first_ = true;  // nothing written yet in the innermost container
  std::vector<bool> firstStack_;
  std::vector<std::string_view> path_;
  std::optional<Error> error_;
};

// ---------------------------------------------------------------------------------------------
// Implementation.

namespace detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename T, typename C, typename A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <typename T>
concept HasCodec = requires {
  sizeof(Codec<T>);
};
template <typename T>
concept HasMemberFields = requires {
  T::JsonFields();
};
template <typename T>
concept HasTraitFields = requires {
  Fields<T>::value;
};
template <typename T>
concept IsRecord = HasMemberFields<T> || HasTraitFields<T>;

template <typename T>
constexpr auto FieldsOf() {
  if constexpr (HasTraitFields<T>) {
    return Fields<T>::value;
  } else {
    return T::JsonFields();
  }
}

template <typename T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// Index of the field for a key: exact match first, then ASCII case-insensitive; -1 for none.
int FindKey(const std::string_view* keys, size_t count, std::string_view key);

// Integers read from their exact text; false when the text is not an integer of T's range.
bool ParseInt(std::string_view text, int64_t min, int64_t max, int64_t& out);
bool ParseUint(std::string_view text, uint64_t max, uint64_t& out);
bool ParseDouble(std::string_view text, double& out);
bool ParseFloat(std::string_view text, float& out);

template <typename T>
std::string TypeName() {
  if constexpr (std::is_enum_v<T>) {
    return TypeName<std::underlying_type_t<T>>();
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (Integer<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (IsOptional<T>::value) {
    return TypeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return "map[string]" + TypeName<typename T::mapped_type>();
  } else {
    return "object";
  }
}

template <typename T>
void Read(Reader& r, T& out);

template <typename T, size_t... I>
void ReadMember(Reader& r, T& out, int index, std::index_sequence<I...>) {
  [[maybe_unused]] static constexpr auto fields = FieldsOf<T>();
  (void)((index == static_cast<int>(I)
              ? (r.PushField(std::get<I>(fields).key), Read(r, out.*(std::get<I>(fields).member)),
                 r.PopField(), true)
              : false) ||
         ...);
}

template <typename T>
void ReadRecord(Reader& r, T& out) {
  [[maybe_unused]] static constexpr auto fields = FieldsOf<T>();
  constexpr size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  static constexpr auto keys = std::apply(
      [](const auto&... f) { return std::array<std::string_view, count>{f.key...}; }, fields);
  r.BeginObject();
  std::string key;
  while (r.NextKey(key)) {
    int index = FindKey(keys.data(), count, key);
    if (index < 0) {
      r.SkipValue();
    } else {
      ReadMember(r, out, index, std::make_index_sequence<count>{});
    }
  }
}

template <typename T>
void Read(Reader& r, T& out) {
  using K = Reader::Kind;
  if constexpr (HasCodec<T>) {
    Codec<T>::Read(r, out);
  } else if constexpr (std::is_same_v<T, Raw>) {
    out = Raw(std::string(r.RawValue()));
  } else if constexpr (IsOptional<T>::value) {
    if (r.Peek() == K::Null) {
      r.ReadNull();
      out.reset();
    } else {
      if (!out.has_value()) out.emplace();
      Read(r, *out);
    }
  } else if constexpr (std::is_enum_v<T>) {
    auto v = static_cast<std::underlying_type_t<T>>(out);
    Read(r, v);
    out = static_cast<T>(v);
  } else {
    K kind = r.Peek();
    if (kind == K::Null) {
      r.ReadNull();
      if constexpr (IsVector<T>::value || IsStringMap<T>::value) out.clear();
      return;
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (kind != K::Bool) return r.TypeMismatch(TypeName<T>());
      out = r.ReadBool();
    } else if constexpr (Integer<T>) {
      if (kind != K::Number) return r.TypeMismatch(TypeName<T>());
      std::string_view text = r.NumberText();
      if constexpr (std::is_signed_v<T>) {
        int64_t v = 0;
        if (!ParseInt(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), v)) {
          return r.NumberMismatch(text, TypeName<T>());
        }
        out = static_cast<T>(v);
      } else {
        uint64_t v = 0;
        if (!ParseUint(text, std::numeric_limits<T>::max(), v)) {
          return r.NumberMismatch(text, TypeName<T>());
        }
        out = static_cast<T>(v);
      }
    } else if constexpr (std::is_same_v<T, float>) {
      if (kind != K::Number) return r.TypeMismatch(TypeName<T>());
      std::string_view text = r.NumberText();
      if (!ParseFloat(text, out)) return r.NumberMismatch(text, TypeName<T>());
    } else if constexpr (std::is_same_v<T, double>) {
      if (kind != K::Number) return r.TypeMismatch(TypeName<T>());
      std::string_view text = r.NumberText();
      if (!ParseDouble(text, out)) return r.NumberMismatch(text, TypeName<T>());
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (kind != K::String) return r.TypeMismatch(TypeName<T>());
      out = r.ReadString();
    } else if constexpr (IsVector<T>::value) {
      static_assert(!std::is_same_v<typename T::value_type, uint8_t>,
                    "a byte list has no agreed JSON form here: use a Codec");
      if (kind != K::Array) return r.TypeMismatch(TypeName<T>());
      out.clear();
      r.BeginArray();
      while (r.NextElement()) {
        // A temporary rather than emplace_back's reference, which std::vector<bool> lacks.
        typename T::value_type v{};
        Read(r, v);
        out.push_back(std::move(v));
      }
    } else if constexpr (IsStringMap<T>::value) {
      if (kind != K::Object) return r.TypeMismatch(TypeName<T>());
      r.BeginObject();
      std::string key;
      while (r.NextKey(key)) {
        typename T::mapped_type v{};
        Read(r, v);
        out.insert_or_assign(key, std::move(v));
      }
    } else if constexpr (IsRecord<T>) {
      if (kind != K::Object) return r.TypeMismatch(TypeName<T>());
      ReadRecord(r, out);
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON form: give it JsonFields() or a Codec");
    }
  }
}

template <typename T>
bool IsEmpty(const T& v) {
  if constexpr (HasCodec<T>) {
    if constexpr (requires { Codec<T>::IsEmpty(v); }) {
      return Codec<T>::IsEmpty(v);
    } else {
      return false;
    }
  } else if constexpr (std::is_same_v<T, Raw>) {
    return v.Text().empty();
  } else if constexpr (IsOptional<T>::value) {
    if constexpr (IsVector<typename T::value_type>::value ||
                  IsStringMap<typename T::value_type>::value) {
      return !v.has_value() || v->empty();
    } else {
      return !v.has_value();
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value ||
                       IsStringMap<T>::value) {
    return v.empty();
  } else {
    return false;
  }
}

template <typename T>
void Write(Writer& w, const T& v);

template <typename T>
void WriteRecord(Writer& w, const T& v) {
  [[maybe_unused]] static constexpr auto fields = FieldsOf<T>();
  w.BeginObject();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& member = v.*(f.member);
              if (f.omitEmpty && IsEmpty(member)) return;
              w.Key(f.key);
              w.PushField(f.key);
              Write(w, member);
              w.PopField();
            }(),
            ...);
      },
      fields);
  w.EndObject();
}

template <typename T>
void Write(Writer& w, const T& v) {
  if constexpr (HasCodec<T>) {
    Codec<T>::Write(w, v);
  } else if constexpr (std::is_same_v<T, Raw>) {
    if (v.IsSet()) {
      w.RawText(v.Text());
    } else {
      w.Null();
    }
  } else if constexpr (IsOptional<T>::value) {
    if (v.has_value()) {
      Write(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (std::is_enum_v<T>) {
    Write(w, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (Integer<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (Integer<T>) {
    w.Uint(v);
  } else if constexpr (std::is_same_v<T, float>) {
    w.Float(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.Double(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.String(v);
  } else if constexpr (IsVector<T>::value) {
    static_assert(!std::is_same_v<typename T::value_type, uint8_t>,
                  "a byte list has no agreed JSON form here: use a Codec");
    w.BeginArray();
    for (const auto& e : v) {
      w.Element();
      Write(w, e);
    }
    w.EndArray();
  } else if constexpr (IsStringMap<T>::value) {
    w.BeginObject();
    for (const auto& [key, e] : v) {
      w.Key(key);
      Write(w, e);
    }
    w.EndObject();
  } else if constexpr (IsRecord<T>) {
    WriteRecord(w, v);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form: give it JsonFields() or a Codec");
  }
}

// The syntax check that comes before decoding: nullopt when text is valid.
std::optional<Error> Check(std::string_view text);

}  // namespace detail

template <typename T>
Status DecodeInto(std::string_view text, T& out) {
  if (auto err = detail::Check(text)) return common::Fail(*err);
  Reader r(text);
  detail::Read(r, out);
  if (r.FirstError()) return common::Fail(*r.FirstError());
  return Ok();
}

template <typename T>
Result<T> Decode(std::string_view text) {
  T out{};
  if (auto st = DecodeInto(text, out); !st) return common::Fail(st.error());
  return out;
}

template <typename T>
Result<std::string> Encode(const T& value) {
  Writer w;
  detail::Write(w, value);
  if (w.FirstError()) return common::Fail(*w.FirstError());
  return w.Take();
}

template <typename T>
Result<std::string> EncodeIndented(const T& value, int spaces) {
  auto compact = Encode(value);
  if (!compact) return compact;
  return Indented(*compact, spaces);
}

}  // namespace common::json
