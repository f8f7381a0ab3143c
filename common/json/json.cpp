#include "common/json/json.hpp"

#include <charconv>
#include <cmath>
#include <exception>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/format.hpp"
#include "common/text.hpp"

namespace common::json {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A character as Go's decoder shows it in a syntax error: 'x', '"', or an escape for bytes that
// would garble a log line.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  return Sprintf("'\\x%02x'", static_cast<unsigned>(c));
}

// The offset of the last \u escape of a surrogate (U+D800..U+DFFF) in text, or npos.
size_t LastSurrogateEscape(std::string_view text) {
  for (size_t at = text.rfind("\\u"); at != std::string_view::npos;
       at = at == 0 ? std::string_view::npos : text.rfind("\\u", at - 1)) {
    std::string_view hex = text.substr(at + 2, 4);
    unsigned value = 0;
    auto res = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
    if (hex.size() == 4 && res.ptr == hex.data() + 4 && value >= 0xd800 && value <= 0xdfff) {
      return at;
    }
  }
  return std::string_view::npos;
}

// Accepts every event; nlohmann does the checking. Only the depth is ours.
class CheckSax {
 public:
  explicit CheckSax(std::string_view text) : text_(text) {}

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(int64_t) { return true; }
  bool number_unsigned(uint64_t) { return true; }
  bool number_float(double, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(std::vector<uint8_t>&) { return true; }
  bool start_object(size_t) { return enter(); }
  bool key(std::string&) { return true; }
  bool end_object() { return leave(); }
  bool start_array(size_t) { return enter(); }
  bool end_array() { return leave(); }
  bool parse_error(size_t position, const std::string&, const std::exception& ex) {
    // position counts the characters read, the offending one included.
    // At a lone surrogate nlohmann stops after the escape that should have completed the pair,
    // or after a lone low one; the fault is the surrogate's own escape.
    size_t surrogate = std::string_view(ex.what()).find("surrogate U+") == std::string_view::npos
                           ? std::string_view::npos
                           : LastSurrogateEscape(text_.substr(0, position));
    if (dynamic_cast<const nlohmann::json::out_of_range*>(&ex) != nullptr) {
      overflowed_ = true;
      error_ = WrapWith(Sprintf("json: number out of range before offset %d", position), ErrSyntax);
    } else if (surrogate != std::string_view::npos) {
      error_ = WrapWith(Sprintf("json: lone surrogate in escape '%s' at offset %d",
                                text_.substr(surrogate, 6), surrogate),
                        ErrSyntax);
    } else if (position == 0 || position > text_.size()) {
      error_ = WrapWith("json: unexpected end of JSON input", ErrSyntax);
    } else {
      error_ = WrapWith(
          Sprintf("json: invalid character %s at offset %d",
                  QuoteChar(static_cast<unsigned char>(text_[position - 1])), position - 1),
          ErrSyntax);
    }
    return false;
  }

  std::optional<Error> Take() { return std::move(error_); }
  bool Overflowed() const { return overflowed_; }

 private:
  bool enter() {
    if (++depth_ > kMaxDepth) {
      error_ = WrapWith("json: exceeded max depth", ErrSyntax);
      return false;
    }
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }

  std::string_view text_;
  int depth_ = 0;
  std::optional<Error> error_;
  bool overflowed_ = false;  // the error is a number beyond double's range
};

// The bytes of the UTF-8 sequence at s[i] when it is well formed (no overlong form, surrogate or
// value above U+10FFFF), else 0.
size_t Utf8Length(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xbf) return 0;
  }
  return n;
}

// The writer's escapes for text already inside a JSON string: < > & and U+2028/U+2029 as \u
// escapes, so the output can sit in HTML or a script unchanged.
bool AppendHtmlEscape(std::string& out, std::string_view s, size_t& i) {
  char c = s[i];
  if (c == '<' || c == '>' || c == '&') {
    out += Sprintf("\\u00%02x", static_cast<unsigned>(c));
    ++i;
    return true;
  }
  if (c == '\xe2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
      (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
    out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
    i += 3;
    return true;
  }
  return false;
}

// Index just past the string token that starts at text[pos] (a quote) in checked text.
size_t StringEnd(std::string_view text, size_t pos) {
  for (size_t i = pos + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// Index just past the value that starts at text[pos] in checked text, without recursion.
size_t ValueEnd(std::string_view text, size_t pos) {
  char c = text[pos];
  if (c == '"') return StringEnd(text, pos);
  if (c != '{' && c != '[') {
    size_t i = pos;
    while (i < text.size() && !IsSpace(text[i]) && text[i] != ',' && text[i] != ']' &&
           text[i] != '}' && text[i] != ':') {
      ++i;
    }
    return i;
  }
  int depth = 0;
  size_t i = pos;
  while (i < text.size()) {
    char d = text[i];
    if (d == '"') {
      i = StringEnd(text, i);
      continue;
    }
    if (d == '{' || d == '[') ++depth;
    if (d == '}' || d == ']') {
      if (--depth == 0) return i + 1;
    }
    ++i;
  }
  return i;
}

// Compacts checked text into out; with indent > 0, each member and element goes on a line of
// its own, indent spaces deeper per level, and an empty object or list stays {} or [].
void AppendCompact(std::string& out, std::string_view text, int indent = 0) {
  int depth = 0;
  auto newLine = [&] {
    out += '\n';
    out.append(static_cast<size_t>(depth * indent), ' ');
  };
  auto nextToken = [&](size_t from) {
    while (from < text.size() && IsSpace(text[from])) ++from;
    return from;
  };
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (IsSpace(c)) {
      ++i;
    } else if (c == '"') {
      size_t end = StringEnd(text, i);
      while (i < end) {
        if (text[i] == '\\') {
          out.append(text.substr(i, 2));
          i += 2;
        } else if (!AppendHtmlEscape(out, text, i)) {
          out += text[i++];
        }
      }
    } else if (indent <= 0) {
      out += c;
      ++i;
    } else if (c == '{' || c == '[') {
      out += c;
      const size_t next = nextToken(i + 1);
      if (text[next] == '}' || text[next] == ']') {
        out += text[next];
        i = next + 1;
      } else {
        ++depth;
        newLine();
        i = next;
      }
    } else if (c == '}' || c == ']') {
      --depth;
      newLine();
      out += c;
      ++i;
    } else {
      out += c;
      if (c == ',') newLine();
      if (c == ':') out += ' ';
      ++i;
    }
  }
}

// Go's number form: shortest round-trip digits, plain decimal for 1e-6 <= |x| < 1e21, exponent
// form outside with the exponent's leading zero dropped (1e-07 -> 1e-7).
template <typename F>
std::string FormatNumber(F v) {
  char buf[64];
  F a = std::fabs(v);
  bool exponent = a != 0 && (a < F(1e-6) || a >= F(1e21));
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  size_t n = s.size();
  if (exponent && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
    s.erase(n - 2, 1);
  }
  return s;
}

std::string NonFinite(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

// True when a number that from_chars found out of range is too small rather than too large:
// its decimal exponent (digits before the point, plus the written exponent) is not positive.
bool Underflows(std::string_view text) {
  size_t i = text[0] == '-' ? 1 : 0;
  long magnitude = 0;
  bool seenDigit = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    char c = text[i];
    if (c == '.') {
      if (!seenDigit) {
        // 0.000123: count the zeros after the point.
        for (size_t k = i + 1; k < text.size() && text[k] == '0'; ++k) --magnitude;
      }
      break;
    }
    if (c != '0' || seenDigit) {
      seenDigit = true;
      ++magnitude;
    }
  }
  size_t e = text.find_first_of("eE");
  if (e != std::string_view::npos) {
    long exp = 0;
    std::string_view digits = text.substr(e + 1);
    bool negative = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    for (char c : digits) {
      exp = std::min<long>(exp * 10 + (c - '0'), 1L << 40);
    }
    magnitude += negative ? -exp : exp;
  }
  return magnitude <= 0;
}

template <typename F>
bool ParseFloating(std::string_view text, F& out) {
  F v{};
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ptr != text.data() + text.size()) return false;
  if (res.ec == std::errc::result_out_of_range) {
    if (!Underflows(text)) return false;
    v = text[0] == '-' ? -F(0) : F(0);
  } else if (res.ec != std::errc()) {
    return false;
  }
  out = v;
  return true;
}

// Whether token is a number as JSON's grammar writes one:
// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsNumberToken(std::string_view token) {
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i;
    return i > from;
  };
  if (i < token.size() && token[i] == '-') ++i;
  if (i < token.size() && token[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < token.size() && token[i] == '.' && (++i, !digits())) return false;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == token.size();
}

// The text with each number beyond double's range written as 0 and spaces. JSON's grammar puts
// no bound on a number, so a Raw keeps such a one as text and only a float field refuses it; but
// nlohmann stops at it. The offsets stay the text's, so any other fault is reported where it is.
std::string MaskOverflowingNumbers(std::string_view text) {
  std::string out(text);
  size_t i = 0;
  while (i < out.size()) {
    const char c = out[i];
    if (c == '"') {
      i = StringEnd(out, i);
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    const size_t end = out.find_first_not_of("0123456789+-.eE", i);
    const size_t n = (end == std::string::npos ? out.size() : end) - i;
    const std::string_view token(out.data() + i, n);
    double value = 0;
    if (IsNumberToken(token) && !ParseFloating(token, value)) {
      out.replace(i, n, n, ' ');
      out[i] = '0';
    }
    i += n;
  }
  return out;
}

std::optional<Error> CheckGrammar(std::string_view text) {
  CheckSax sax(text);
  try {
    nlohmann::json::sax_parse(text.begin(), text.end(), &sax);
  } catch (const std::exception& e) {
    return WrapWith(Sprintf("json: %s", e.what()), ErrSyntax);
  }
  if (sax.Overflowed()) {
    // Where from_chars and nlohmann differ at the edge of the range, the number stays and so
    // does nlohmann's error.
    std::string masked = MaskOverflowingNumbers(text);
    if (masked != text) return CheckGrammar(masked);
  }
  return sax.Take();
}

}  // namespace

namespace detail {

std::optional<Error> Check(std::string_view text) {
  if (text.starts_with("\xef\xbb\xbf")) {
    // nlohmann would skip a byte-order mark; JSON text has none.
    return WrapWith("json: invalid character '\\xef' at offset 0", ErrSyntax);
  }
  // nlohmann stops at a NUL byte as if the input ended there, and would take what follows it;
  // JSON text never holds one, not even inside a string.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return WrapWith(Sprintf("json: invalid character '\\x00' at offset %d", nul), ErrSyntax);
  }
  return CheckGrammar(text);
}

int FindKey(const std::string_view* keys, size_t count, std::string_view key) {
  for (size_t i = 0; i < count; ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < count; ++i) {
    if (EqualFold(keys[i], key)) return static_cast<int>(i);
  }
  return -1;
}

bool ParseInt(std::string_view text, int64_t min, int64_t max, int64_t& out) {
  int64_t v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return false;
  if (v < min || v > max) return false;
  out = v;
  return true;
}

bool ParseUint(std::string_view text, uint64_t max, uint64_t& out) {
  uint64_t v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return false;
  if (v > max) return false;
  out = v;
  return true;
}

bool ParseDouble(std::string_view text, double& out) { return ParseFloating(text, out); }
bool ParseFloat(std::string_view text, float& out) { return ParseFloating(text, out); }

}  // namespace detail

bool Valid(std::string_view text) { return !detail::Check(text).has_value(); }

Result<std::string> Compact(std::string_view text) { return Indented(text, 0); }

Result<std::string> Indented(std::string_view text, int spaces) {
  if (auto err = detail::Check(text)) return common::Fail(*err);
  std::string out;
  out.reserve(text.size());
  AppendCompact(out, text, spaces);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reader

void Reader::skipSpace() {
  while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
}

Reader::Kind Reader::Peek() {
  skipSpace();
  if (pos_ >= text_.size()) return Kind::Null;
  switch (text_[pos_]) {
    case 'n':
      return Kind::Null;
    case 't':
    case 'f':
      return Kind::Bool;
    case '"':
      return Kind::String;
    case '[':
      return Kind::Array;
    case '{':
      return Kind::Object;
    default:
      return Kind::Number;
  }
}

std::string_view Reader::RawValue() {
  skipSpace();
  if (pos_ >= text_.size()) return {};
  size_t start = pos_;
  pos_ = ValueEnd(text_, pos_);
  return text_.substr(start, pos_ - start);
}

void Reader::SkipValue() { (void)RawValue(); }

void Reader::ReadNull() { (void)RawValue(); }

bool Reader::ReadBool() { return RawValue() == "true"; }

std::string_view Reader::NumberText() { return RawValue(); }

std::string Reader::ReadString() {
  std::string_view token = RawValue();
  if (token.size() < 2) return {};
  std::string_view inner = token.substr(1, token.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  try {
    return nlohmann::json::parse(token).get<std::string>();
  } catch (const std::exception&) {
    // Unreachable for checked text; an empty text is the safe answer.
    return {};
  }
}

void Reader::BeginObject() {
  skipSpace();
  ++pos_;  // '{'
}

bool Reader::NextKey(std::string& key) {
  skipSpace();
  if (pos_ < text_.size() && text_[pos_] == ',') {
    ++pos_;
    skipSpace();
  }
  if (pos_ >= text_.size()) return false;
  if (text_[pos_] == '}') {
    ++pos_;
    return false;
  }
  key = ReadString();
  skipSpace();
  ++pos_;  // ':'
  return true;
}

void Reader::BeginArray() {
  skipSpace();
  ++pos_;  // '['
}

bool Reader::NextElement() {
  skipSpace();
  if (pos_ < text_.size() && text_[pos_] == ',') ++pos_;
  skipSpace();
  if (pos_ >= text_.size()) return false;
  if (text_[pos_] == ']') {
    ++pos_;
    return false;
  }
  return true;
}

void Reader::record(std::string_view what, std::string_view type) {
  if (error_) return;
  std::string where;
  if (path_.empty()) {
    where = "value";
  } else {
    where = "field ";
    for (size_t i = 0; i < path_.size(); ++i) {
      if (i) where += '.';
      where += path_[i];
    }
  }
  error_ =
      WrapWith(Sprintf("json: cannot unmarshal %s into %s of type %s", what, where, type), ErrType);
}

void Reader::TypeMismatch(std::string_view type) {
  static constexpr std::string_view kNames[] = {"null",   "bool",  "number",
                                                "string", "array", "object"};
  record(kNames[static_cast<int>(Peek())], type);
  SkipValue();
}

void Reader::NumberMismatch(std::string_view number, std::string_view type) {
  record(Sprintf("number %s", number), type);
}

// ---------------------------------------------------------------------------------------------
// Writer

void Writer::Fail(Error err) {
  if (!error_) error_ = std::move(err);
}

void Writer::comma() {
  if (!first_) out_ += ',';
  first_ = false;
}

void Writer::Int(int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::Uint(uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::Double(double v) {
  if (!std::isfinite(v)) {
    std::string where;
    for (size_t i = 0; i < path_.size(); ++i)
      where += (i ? "." : " in field ") + std::string(path_[i]);
    Fail(WrapWith(Sprintf("json: unsupported value: %s%s", NonFinite(v), where),
                  ErrUnsupportedValue));
    out_ += "null";
    return;
  }
  out_ += FormatNumber(v);
}

void Writer::Float(float v) {
  if (!std::isfinite(v)) return Double(v);
  out_ += FormatNumber(v);
}

void Writer::String(std::string_view s) {
  out_ += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (AppendHtmlEscape(out_, s, i)) continue;
    if (c < 0x80) {
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        default:
          if (c < 0x20) {
            out_ += Sprintf("\\u%04x", static_cast<unsigned>(c));
          } else {
            out_ += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8Length(s, i);
    if (n == 0) {
      out_ += "\\ufffd";
      ++i;
    } else {
      out_.append(s.substr(i, n));
      i += n;
    }
  }
  out_ += '"';
}

void Writer::RawText(std::string_view text) {
  std::string where;
  for (size_t i = 0; i < path_.size(); ++i)
    where += (i ? "." : " in field ") + std::string(path_[i]);
  if (text.empty()) {
    Fail(WrapWith(Sprintf("json: empty raw JSON%s", where), ErrSyntax));
    out_ += "null";
    return;
  }
  if (auto err = detail::Check(text)) {
    Fail(WrapWith(Sprintf("json: invalid raw JSON%s: %v", where, *err), *err));
    out_ += "null";
    return;
  }
  AppendCompact(out_, text);
}

void Writer::BeginObject() {
  out_ += '{';
  firstStack_.push_back(first_);
  first_ = true;
}

void Writer::Key(std::string_view key) {
  comma();
  String(key);
  out_ += ':';
}

void Writer::EndObject() {
  out_ += '}';
  first_ = firstStack_.empty() ? false : firstStack_.back();
  if (!firstStack_.empty()) firstStack_.pop_back();
}

void Writer::BeginArray() {
  out_ += '[';
  firstStack_.push_back(first_);
  first_ = true;
}

void Writer::Element() { comma(); }

void Writer::EndArray() {
  out_ += ']';
  first_ = firstStack_.empty() ? false : firstStack_.back();
  if (!firstStack_.empty()) firstStack_.pop_back();
}

}  // namespace common::json
