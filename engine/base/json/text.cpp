/*
 * Reads JSON text into Json values by recursive descent, writes such values back as compact or
 * indented text, and estimates memory and output sizes from raw text without parsing it. The
 * JsonTextReader methods share one cursor, index_, over text_, and report failure by throwing
 * JsonReadError, which read_json_text turns into an error string. Each reading method expects the
 * cursor at an agreed place, such as just past an opening quote or a minus sign, so the order in
 * which bytes are consumed matters. A whole document needs deserialize_any followed by end. On the
 * writing side, the two container writers recurse and hand other values to append_scalar.
 */
#include "engine/base/json/text.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <locale.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/exact_number.h"
#include "engine/base/json/stream.h"
#include "engine/base/text.h"
#include "engine/base/utf8.h"

namespace sorbel {

namespace json_internal {

namespace {

constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr const char* kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidNumber = "invalid number";
// deserialize_any compares a caught error's message with this text to recognise an overflowing
// number, so the wording takes part in control flow as well as in what is shown.
constexpr const char* kNumberOutOfRange = "number out of range";
constexpr const char* kInvalidCodePoint = "invalid unicode code point";
constexpr const char* kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kKeyMustBeString = "key must be a string";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kEndOfHexEscape = "unexpected end of hex escape";
constexpr const char* kRecursionLimit = "recursion limit exceeded";

bool is_digit(int c) { return c >= '0' && c <= '9'; }

void push_utf8(std::string& out, std::uint32_t cp) { utf8_append(out, cp); }

// The negative result marks a character that is not a hex digit; decode_hex_escape tests for it
// before using the value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Decimal text to double under the C locale whatever the process locale is.
static double c_locale_strtod(const std::string& token) {
  // Created once, on the first call, and kept for the life of the process. Under a locale with a
  // decimal comma, plain strtod would stop at the point and read "1.5" as 1.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return strtod_l(token.c_str(), nullptr, c_locale);
}

std::string JsonReadError::display() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string unexpected_string(std::string_view s) { return "string " + debug_quoted(s); }

std::string unexpected_number(const ParsedNumber& n) {
  switch (n.kind) {
    case ParsedNumber::Kind::Unsigned: return fmt::format("integer `{}`", n.u);
    case ParsedNumber::Kind::Signed: return fmt::format("integer `{}`", n.i);
    case ParsedNumber::Kind::Float: break;
  }
  return fmt::format("floating point `{}`", format_double_shortest(n.f));
}

std::string unexpected_json(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", format_double_shortest(v.get<double>()));
    case Json::value_t::string: return unexpected_string(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary:
      // A binary value has two uses here: it may carry the text of a number kept exactly, or be a
      // plain byte string. The exact number has to be tested for first, here and in append_scalar.
      if (is_exact_json_number(v)) return fmt::format("number `{}`", exact_json_number_text(v));
      return "byte array";
  }
  return "null";
}

// Only the message is filled in. throw_invalid_type adds the position afterwards through
// fix_position, once the offending scalar has been consumed.
JsonReadError invalid_type(std::string_view found, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", found, expected)};
}
JsonReadError invalid_value(std::string_view found, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", found, expected)};
}
JsonReadError invalid_length(std::size_t length, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", length, expected)};
}

// ---------------------------------------------------------------------------------------
// Cursor and positions

int JsonTextReader::parse_whitespace() {
  while (true) {
    int c = peek();
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      ++index_;
    } else {
      return c;
    }
  }
}

namespace {
JsonReadError at_index(std::string_view text, std::size_t i, std::string message) {
  std::size_t start_of_line = 0;
  std::size_t line = 1;
  for (std::size_t k = 0; k < i; ++k) {
    if (text[k] == '\n') {
      ++line;
      start_of_line = k + 1;
    }
  }
  return {std::move(message), line, i - start_of_line};
}
}  // namespace

// Used once the offending byte has been consumed: index_ is then one past it, which makes the
// column that byte's position counted from 1.
JsonReadError JsonTextReader::error(std::string message) const {
  return at_index(text_, index_, std::move(message));
}

// Used while the offending byte is still unread, so one is added to point at it as error would
// after eating it. The minimum keeps the index inside the text when the cursor is already at the
// end.
JsonReadError JsonTextReader::peek_error(std::string message) const {
  return at_index(text_, std::min(text_.size(), index_ + 1), std::move(message));
}

// Leaves an error that already has a line alone, so the more precise position from deeper in the
// reader survives.
void JsonTextReader::fix_position(JsonReadError& e) const {
  if (e.line != 0) return;
  JsonReadError positioned = error(std::move(e.message));
  e = std::move(positioned);
}

// Every path throws, which is why deserialize_bool and deserialize_number can end with this call.
// A scalar is read in full so that the message can name it, and a malformed one throws its own
// syntax error instead. Arrays and objects are not entered; the position stays at their bracket.
// Callers skip blanks and rule out the end of the text first.
void JsonTextReader::throw_invalid_type(std::string_view expected) {
  JsonReadError e;
  int c = peek();
  switch (c) {
    case 'n':
      eat();
      parse_ident("ull");
      e = invalid_type("null", expected);
      break;
    case 't':
      eat();
      parse_ident("rue");
      e = invalid_type("boolean `true`", expected);
      break;
    case 'f':
      eat();
      parse_ident("alse");
      e = invalid_type("boolean `false`", expected);
      break;
    case '-': {
      eat();
      ParsedNumber n = parse_integer(false);
      e = invalid_type(unexpected_number(n), expected);
      break;
    }
    case '"': {
      eat();
      std::string s = parse_str();
      e = invalid_type(unexpected_string(s), expected);
      break;
    }
    case '[': e = invalid_type("sequence", expected); break;
    case '{': e = invalid_type("map", expected); break;
    default:
      if (is_digit(c)) {
        ParsedNumber n = parse_integer(true);
        e = invalid_type(unexpected_number(n), expected);
        break;
      }
      throw peek_error(kExpectedValue);
  }
  fix_position(e);
  throw e;
}

// The count drops before it is tested, so with 2 left the first container passes at 1 and a second
// one inside it throws at 0.
void JsonTextReader::enter_nested() {
  --remaining_depth_;
  if (remaining_depth_ == 0) throw peek_error(kRecursionLimit);
}

// ---------------------------------------------------------------------------------------
// Lexical pieces

void JsonTextReader::parse_ident(std::string_view rest) {
  // The caller has already consumed the first letter, so `rest` is "ull" for null. What follows
  // the last letter is not looked at: in "nullx" the x is left for the next read to refuse.
  for (char expected : rest) {
    int c = next();
    if (c < 0) throw error(kEofValue);
    if (c != static_cast<unsigned char>(expected)) throw error(kExpectedIdent);
  }
}

ParsedNumber JsonTextReader::parse_integer(bool positive) {
  // When the number is negative the minus sign is already consumed, so the token starts one byte
  // back. finish_float converts from this index and needs the sign in the token.
  const std::size_t start = positive ? index_ : index_ - 1;
  int c = next();
  if (c < 0) throw error(kEofValue);
  if (c == '0') {
    // A zero may be followed by a point or an exponent but not by another digit: 0.5 and 0e1 go
    // on, 01 is refused.
    if (is_digit(peek())) throw peek_error(kInvalidNumber);
    return parse_number(positive, 0, start);
  }
  if (!is_digit(c)) throw error(kInvalidNumber);
  std::uint64_t significand = static_cast<std::uint64_t>(c - '0');
  while (true) {
    int p = peek();
    if (!is_digit(p)) return parse_number(positive, significand, start);
    auto digit = static_cast<std::uint64_t>(p - '0');
    constexpr std::uint64_t kMax = UINT64_MAX;
    // Tests whether another digit would overflow before multiplying. The limit is
    // 18446744073709551615, so after 1844674407370955161 a final 5 still fits while a 6 takes the
    // double path. On that path the significand is dropped and the digits are converted again from
    // the text.
    if (significand >= kMax / 10 && (significand > kMax / 10 || digit > kMax % 10)) {
      // Too long for 64 bits: the number is read as a double.
      while (is_digit(peek())) eat();
      int q = peek();
      if (q == '.') return parse_decimal(positive, start);
      if (q == 'e' || q == 'E') return parse_exponent(positive, start);
      return finish_float(positive, start);
    }
    eat();
    significand = significand * 10 + digit;
  }
}

// Passes over a number with the same grammar as parse_integer but without converting it in the
// common case. As there, a minus sign must already be consumed when `positive` is false.
void JsonTextReader::skip_number(bool positive) {
  const std::size_t start = index_;
  std::size_t whole_digits = 0;
  while (index_ < text_.size() && is_digit(text_[index_])) {
    ++index_;
    ++whole_digits;
  }
  // The limit of 300 whole digits keeps the value below a double's maximum of about 1.8e308, so
  // leaving out the range check cannot let an overflow through. Longer numbers, and ones such as
  // 01, go to parse_integer.
  bool plain = whole_digits > 0 && whole_digits <= 300 && !(whole_digits > 1 && text_[start] == '0');
  if (plain && index_ < text_.size() && text_[index_] == '.') {
    ++index_;
    std::size_t fraction_digits = 0;
    while (index_ < text_.size() && is_digit(text_[index_])) {
      ++index_;
      ++fraction_digits;
    }
    plain = fraction_digits > 0;
  }
  if (plain && (index_ >= text_.size() || (text_[index_] != 'e' && text_[index_] != 'E'))) return;
  // Anything else (an exponent, a leading zero, a malformed number) the full reader decides.
  index_ = start;
  (void)parse_integer(positive);
}

// `significand` is the magnitude without its sign, and counts only if the number ends here. When a
// point or an exponent follows it is ignored, and the whole token is converted from `start`.
ParsedNumber JsonTextReader::parse_number(bool positive, std::uint64_t significand,
                                          std::size_t start) {
  int c = peek();
  if (c == '.') return parse_decimal(positive, start);
  if (c == 'e' || c == 'E') return parse_exponent(positive, start);
  ParsedNumber n;
  if (positive) {
    n.kind = ParsedNumber::Kind::Unsigned;
    n.u = significand;
    return n;
  }
  // -0 and magnitudes beyond the signed range are doubles.
  if (significand == 0 || significand > (std::uint64_t{1} << 63)) {
    // Negating after the conversion keeps the sign of -0, which an integer cannot hold. A
    // magnitude past 2^63 is rounded to the nearest double.
    n.kind = ParsedNumber::Kind::Float;
    n.f = -static_cast<double>(significand);
    return n;
  }
  n.kind = ParsedNumber::Kind::Signed;
  // The magnitude 2^63 has no positive std::int64_t, so negating it as a signed value would
  // overflow; the minimum is named directly instead.
  n.i = significand == (std::uint64_t{1} << 63) ? INT64_MIN
                                                 : -static_cast<std::int64_t>(significand);
  return n;
}

ParsedNumber JsonTextReader::parse_decimal(bool positive, std::size_t start) {
  eat();  // '.'
  bool any_digit = false;
  while (is_digit(peek())) {
    eat();
    any_digit = true;
  }
  // At least one digit must follow the point. "1.x" is an invalid number, while "1." at the end of
  // the text is reported as an unfinished value.
  if (!any_digit) {
    if (peek() >= 0) throw peek_error(kInvalidNumber);
    throw peek_error(kEofValue);
  }
  int c = peek();
  if (c == 'e' || c == 'E') return parse_exponent(positive, start);
  return finish_float(positive, start);
}

// Checks only the form of the exponent. Its size is judged in finish_float, so a long run of
// digits here cannot overflow a counter.
ParsedNumber JsonTextReader::parse_exponent(bool positive, std::size_t start) {
  eat();  // 'e'
  int sign = peek();
  if (sign == '+' || sign == '-') eat();
  int c = next();
  if (c < 0) throw error(kEofValue);
  if (!is_digit(c)) throw error(kInvalidNumber);
  while (is_digit(peek())) eat();
  return finish_float(positive, start);
}

// Converts the token from `start` to the cursor, sign included, which is why the sign flag is not
// needed. The copy gives strtod_l the terminating null that a view into the text lacks.
ParsedNumber JsonTextReader::finish_float(bool /*positive*/, std::size_t start) {
  std::string token(text_.substr(start, index_ - start));
  double f = c_locale_strtod(token);
  // An overflow such as 1e400 is refused, but a number too small for a double is accepted as zero
  // or a tiny value. The cursor is already past the last digit at this point, and deserialize_any
  // relies on that.
  if (std::isinf(f)) throw error(kNumberOutOfRange);
  ParsedNumber n;
  n.kind = ParsedNumber::Kind::Float;
  n.f = f;
  return n;
}

unsigned JsonTextReader::decode_hex_escape() {
  if (text_.size() - index_ < 4) {
    // Moving to the end makes the error point at the end of the text rather than at the start of
    // the cut-off escape.
    index_ = text_.size();
    throw error(kEofString);
  }
  unsigned value = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(text_[index_ + k]);
    if (h < 0) ok = false;
    value = value * 16 + static_cast<unsigned>(h < 0 ? 0 : h);
  }
  // The four characters are consumed even if one is not a hex digit, so the error position falls
  // after the whole group.
  index_ += 4;
  if (!ok) throw error(kInvalidEscape);
  return value;
}

void JsonTextReader::parse_escape(std::string& out, bool validate) {
  int c = next();
  if (c < 0) throw error(kEofString);
  switch (c) {
    case '"': out.push_back('"'); return;
    case '\\': out.push_back('\\'); return;
    case '/': out.push_back('/'); return;
    case 'b': out.push_back('\b'); return;
    case 'f': out.push_back('\f'); return;
    case 'n': out.push_back('\n'); return;
    case 'r': out.push_back('\r'); return;
    case 't': out.push_back('\t'); return;
    case 'u': break;
    default: throw error(kInvalidEscape);
  }
  unsigned n = decode_hex_escape();
  if (!validate) return;  // a skipped string only needs to be well formed
  if (n >= 0xDC00 && n <= 0xDFFF) throw error(kLoneSurrogate);
  if (n < 0xD800 || n > 0xDBFF) {
    push_utf8(out, n);
    return;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  int p = peek();
  if (p < 0) throw error(kEofString);
  // The byte is consumed before it is checked, so error, which reports the last byte read, points
  // at the one that broke the pair.
  eat();
  if (p != '\\') throw error(kEndOfHexEscape);
  p = peek();
  if (p < 0) throw error(kEofString);
  eat();
  if (p != 'u') throw error(kEndOfHexEscape);
  unsigned n2 = decode_hex_escape();
  if (n2 < 0xDC00 || n2 > 0xDFFF) throw error(kLoneSurrogate);
  // Each half carries ten bits. For D83D and DE00, 0x3D shifted left by ten is 0xF400, joined with
  // 0x200 it is 0xF600, and adding 0x10000 gives 1F600.
  push_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
}

// Starts just past the opening quote and consumes the closing one. Runs of ordinary bytes are
// copied in one piece, and the loop stops only at a quote, a backslash, a control character or the
// end of the text.
std::string JsonTextReader::parse_str(bool validate) {
  std::string out;
  while (true) {
    std::size_t start = index_;
    while (index_ < text_.size()) {
      // The unsigned type matters: bytes of 0x80 and above would be negative in a signed char and
      // be taken for control characters.
      auto c = static_cast<unsigned char>(text_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    out.append(text_.substr(start, index_ - start));
    if (index_ == text_.size()) throw error(kEofString);
    char c = text_[index_];
    ++index_;
    if (c == '"') {
      // UTF-8 is checked once, over the decoded string, rather than run by run.
      if (validate && !is_valid_utf8(out)) throw error(kInvalidCodePoint);
      return out;
    }
    if (c == '\\') {
      parse_escape(out, validate);
    } else {
      throw error(kControlCharacter);
    }
  }
}

// Accepts the same strings as parse_str, without building a copy when there is no escape. In the
// other cases it rewinds and runs parse_str, so the errors and positions come from one place.
void JsonTextReader::skip_str() {
  const std::size_t start = index_;
  while (index_ < text_.size()) {
    auto c = static_cast<unsigned char>(text_[index_]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    ++index_;
  }
  if (index_ < text_.size() && text_[index_] == '"') {
    ++index_;
    if (!is_valid_utf8(text_.substr(start, index_ - 1 - start))) throw error(kInvalidCodePoint);
    return;
  }
  // An escape, a control character or the end of the text: the full reader decides.
  index_ = start;
  (void)parse_str();
}

void JsonTextReader::parse_object_colon() {
  int c = parse_whitespace();
  if (c == ':') {
    eat();
    return;
  }
  if (c >= 0) throw peek_error(kExpectedColon);
  throw peek_error(kEofObject);
}

// Consumes the bracket that next_element leaves unread when it returns false. A comma found here
// means the list goes on, and the byte after it decides whether that is a trailing comma or unread
// elements.
void JsonTextReader::end_seq() {
  int c = parse_whitespace();
  if (c == ']') {
    eat();
    return;
  }
  if (c == ',') {
    eat();
    if (parse_whitespace() == ']') throw peek_error(kTrailingComma);
    throw peek_error(kTrailingCharacters);
  }
  if (c >= 0) throw peek_error(kTrailingCharacters);
  throw peek_error(kEofList);
}

void JsonTextReader::end_map() {
  int c = parse_whitespace();
  if (c == '}') {
    eat();
    return;
  }
  if (c == ',') throw peek_error(kTrailingComma);
  if (c >= 0) throw peek_error(kTrailingCharacters);
  throw peek_error(kEofObject);
}

// Only blanks may follow the value; without this call "1 2" would be read as 1.
void JsonTextReader::end() {
  if (parse_whitespace() >= 0) throw peek_error(kTrailingCharacters);
}

// Checks the grammar alone and computes nothing, so 1e400, which parse_integer refuses as out of
// range, passes here. A minus sign must already be consumed.
void JsonTextReader::ignore_integer() {
  int c = next();
  if (c == '0') {
    if (is_digit(peek())) throw peek_error(kInvalidNumber);
  } else if (is_digit(c)) {
    while (is_digit(peek())) eat();
  } else {
    throw error(kInvalidNumber);
  }
  c = peek();
  if (c == '.') {
    eat();
    bool any_digit = false;
    while (is_digit(peek())) {
      eat();
      any_digit = true;
    }
    if (!any_digit) throw peek_error(kInvalidNumber);
    c = peek();
  }
  if (c == 'e' || c == 'E') {
    eat();
    int s = peek();
    if (s == '+' || s == '-') eat();
    if (!is_digit(next())) throw error(kInvalidNumber);
    while (is_digit(peek())) eat();
  }
}

// Skips one value of any depth without building it (no nesting limit: nothing recurses).
void JsonTextReader::ignore_value() {
  // `frames` keeps one bracket character for each outer open container, and `enclosing` the
  // innermost one while its next value is read, or -1. In [1,[2]] the outer bracket sits in
  // `enclosing` during the 1, moves to `frames` when the inner list opens, and comes back as
  // `frame` when that list closes.
  std::string frames;
  int enclosing = -1;
  while (true) {
    int c = parse_whitespace();
    if (c < 0) throw peek_error(kEofValue);
    int frame = -1;
    switch (c) {
      case 'n': eat(); parse_ident("ull"); break;
      case 't': eat(); parse_ident("rue"); break;
      case 'f': eat(); parse_ident("alse"); break;
      case '-': eat(); ignore_integer(); break;
      case '"': eat(); parse_str(false); break;
      case '[':
      case '{':
        if (enclosing >= 0) frames.push_back(static_cast<char>(enclosing));
        enclosing = -1;
        eat();
        frame = c;
        break;
      default:
        if (is_digit(c)) {
          ignore_integer();
          break;
        }
        throw peek_error(kExpectedValue);
    }
    // A container that has just opened may close at once or start its first item, but may not have
    // a comma yet. After a complete value, a comma or the closing bracket is required.
    bool accept_comma = false;
    if (frame >= 0) {
      accept_comma = false;
    } else if (enclosing >= 0) {
      accept_comma = true;
      frame = enclosing;
      enclosing = -1;
    } else if (!frames.empty()) {
      accept_comma = true;
      frame = frames.back();
      frames.pop_back();
    } else {
      return;
    }
    while (true) {
      int p = parse_whitespace();
      if (p == ',' && accept_comma) {
        eat();
        break;
      }
      if ((p == ']' && frame == '[') || (p == '}' && frame == '{')) {
        eat();
        // With no outer bracket left, the container just closed was the value itself. Otherwise it
        // was one finished item of its parent, so the loop goes round to see what follows it
        // there.
        if (frames.empty()) return;
        frame = frames.back();
        frames.pop_back();
        accept_comma = true;
        continue;
      }
      if (p >= 0) {
        if (accept_comma) {
          throw peek_error(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
        }
        break;
      }
      throw peek_error(frame == '[' ? kEofList : kEofObject);
    }
    if (frame == '{') {
      int p = parse_whitespace();
      if (p == '"') {
        eat();
      } else if (p >= 0) {
        throw peek_error(kKeyMustBeString);
      } else {
        throw peek_error(kEofObject);
      }
      // Keys, like string values in this method, are checked for form only: invalid UTF-8 and
      // unpaired surrogates are not reported.
      parse_str(false);
      p = parse_whitespace();
      if (p == ':') {
        eat();
      } else if (p >= 0) {
        throw peek_error(kExpectedColon);
      } else {
        throw peek_error(kEofObject);
      }
    }
    enclosing = frame;
  }
}

// ---------------------------------------------------------------------------------------
// Containers and values

bool JsonTextReader::next_element(bool& first) {
  // Returns false with the closing bracket still unread for end_seq, or true with the cursor on
  // the element's first byte. `first` must start as true and is cleared here. In "[,1]" the comma
  // is taken for the first element, and the value reader then refuses it.
  int c = parse_whitespace();
  if (c == ']') return false;
  if (c == ',' && !first) {
    eat();
    c = parse_whitespace();
  } else if (c >= 0) {
    if (!first) throw peek_error(kExpectedListCommaOrEnd);
    first = false;
  } else {
    throw peek_error(kEofList);
  }
  // A bracket straight after an element has already returned false above, so one seen here can
  // only follow a comma, as in [1,].
  if (c == ']') throw peek_error(kTrailingComma);
  if (c < 0) throw peek_error(kEofValue);
  return true;
}

// Follows next_element's scheme, but also reads the key, replacing what `key` held. On true the
// cursor is just past the key's closing quote, so the caller must call parse_object_colon before
// reading the value.
bool JsonTextReader::next_key(bool& first, std::string& key) {
  int c = parse_whitespace();
  if (c == '}') return false;
  if (c == ',' && !first) {
    eat();
    c = parse_whitespace();
  } else if (c >= 0) {
    if (!first) throw peek_error(kExpectedObjectCommaOrEnd);
    first = false;
  } else {
    throw peek_error(kEofObject);
  }
  if (c == '"') {
    eat();
    key = parse_str();
    return true;
  }
  if (c == '}') throw peek_error(kTrailingComma);
  if (c < 0) throw peek_error(kEofValue);
  throw peek_error(kKeyMustBeString);
}

// An n commits to null: "nope" throws instead of returning false. Otherwise only blanks are
// consumed, and the caller can go on to read the value as another type.
bool JsonTextReader::take_null() {
  if (parse_whitespace() != 'n') return false;
  eat();
  parse_ident("ull");
  return true;
}

std::string JsonTextReader::deserialize_str(std::string_view expected) {
  int c = parse_whitespace();
  if (c < 0) throw peek_error(kEofValue);
  if (c != '"') throw_invalid_type(expected);
  eat();
  return parse_str();
}

bool JsonTextReader::deserialize_bool(std::string_view expected) {
  int c = parse_whitespace();
  if (c < 0) throw peek_error(kEofValue);
  if (c == 't') {
    eat();
    parse_ident("rue");
    return true;
  }
  if (c == 'f') {
    eat();
    parse_ident("alse");
    return false;
  }
  throw_invalid_type(expected);
}

ParsedNumber JsonTextReader::deserialize_number(std::string_view expected) {
  int c = parse_whitespace();
  if (c < 0) throw peek_error(kEofValue);
  if (c == '-') {
    eat();
    return parse_integer(false);
  }
  if (is_digit(c)) return parse_integer(true);
  throw_invalid_type(expected);
}

Json JsonTextReader::deserialize_any() {
  int c = parse_whitespace();
  if (c < 0) throw peek_error(kEofValue);
  switch (c) {
    case 'n': eat(); parse_ident("ull"); return Json(nullptr);
    case 't': eat(); parse_ident("rue"); return Json(true);
    case 'f': eat(); parse_ident("alse"); return Json(false);
    case '"': eat(); return Json(parse_str());
    case '[': {
      Json array = Json::array();
      // The first function reads elements until next_element stops in front of the closing
      // bracket, and the second consumes that bracket. Objects below follow the same split.
      nested(
          [&] {
            bool first = true;
            while (next_element(first)) array.push_back(deserialize_any());
          },
          [&] { end_seq(); });
      return array;
    }
    case '{': {
      Json object = Json::object();
      nested(
          [&] {
            bool first = true;
            std::string key;
            while (next_key(first, key)) {
              parse_object_colon();
              Json value = deserialize_any();
              // A repeated key keeps its first place and takes the later value.
              object[key] = std::move(value);
            }
          },
          [&] { end_map(); });
      return object;
    }
    default: break;
  }
  if (c != '-' && !is_digit(c)) throw peek_error(kExpectedValue);
  // Taken before the minus sign is consumed, so that the text sliced for an exact number includes
  // it.
  const std::size_t start = index_;
  ParsedNumber n;
  try {
    if (c == '-') eat();
    n = parse_integer(c != '-');
  } catch (const JsonReadError& e) {
    // A number past a double's range is read whole before the reader refuses it.
    if (!exact_numbers || e.message != kNumberOutOfRange) throw;
    // finish_float throws after consuming the last digit, so the slice holds the complete number,
    // for example 1e400.
    return json_number_value(text_.substr(start, index_ - start));
  }
  // In this mode the conversion above served only to check the grammar and find the end; the value
  // is made from the source text.
  if (exact_numbers) return json_number_value(text_.substr(start, index_ - start));
  switch (n.kind) {
    case ParsedNumber::Kind::Unsigned: return Json(n.u);
    case ParsedNumber::Kind::Signed: return Json(n.i);
    case ParsedNumber::Kind::Float: break;
  }
  return Json(n.f);
}

}  // namespace json_internal

// ---------------------------------------------------------------------------------------
// Writer

void append_double_shortest(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // Zero is settled first because the digit layout below assumes a nonzero leading digit. -0.0
  // compares equal to 0, so its sign has to be read with signbit.
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double. For
  // 1234.5 it writes 1.2345e+03, which becomes the digits 12345, n = 5, exp10 = 3 and k = 4.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  // The significant digits without the point: at most 17 of them.
  char digit_buf[24];
  int n = 0;
  for (char ch : sci.substr(0, e_pos)) {
    if (ch != '.') digit_buf[n++] = ch;
  }
  const std::string_view digits(digit_buf, static_cast<std::size_t>(n));
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // from_chars does not accept a leading plus sign, which to_chars writes for exponents of zero
  // and above.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  // The value is 0.d1...dn times ten to the power k.
  const int k = exp10 + 1;
  // A whole number is padded with zeros and ends in .0, so that it still reads back as a floating
  // point value. 1e15 has k = 16 and is written out as 1000000000000000.0, while 1e16 has k = 17
  // and takes the exponent form.
  if (n <= k && k <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k - n), '0');
    out += ".0";
  } else if (0 < k && k < n) {
    // The point falls among the digits: 12345 with k = 4 gives 1234.5.
    out += digits.substr(0, static_cast<std::size_t>(k));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(k));
  } else if (-5 < k && k <= 0) {
    // Small fractions get -k zeros after the point. 0.00001 has k = -4 and is written in full,
    // while 0.000001 has k = -5 and becomes 1e-6.
    out += "0.";
    out.append(static_cast<std::size_t>(-k), '0');
    out += digits;
  } else {
    // One digit goes before the point, so the exponent is k - 1. It is written without a plus sign
    // or padding: 1.5e20, not 1.5e+20.
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    char exp_buf[8];
    auto written = std::to_chars(exp_buf, exp_buf + sizeof exp_buf, k - 1);
    out.append(exp_buf, written.ptr);
  }
}

std::string format_double_shortest(double value) {
  std::string out;
  append_double_shortest(out, value);
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  append_json_escaped(out, text);
  out.push_back('"');
}

namespace {

// Whether any of the eight bytes in `w` needs a JSON escape: below 0x20, '"' or '\\'. May answer
// true for a word that needs none (a borrow between bytes), never false for one that does.
inline bool word_may_need_escape(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  // Taking 0x20 from a byte below it wraps and sets the high bit: 0x0A becomes 0xEA. Masking with
  // ~w drops bytes whose high bit was set to begin with, so the bytes of a multi-byte character
  // are not flagged.
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  // The exclusive or turns a matching byte into zero, and the test below finds zero bytes: taking
  // 1 from zero gives 0xFF, whose high bit was not set before.
  const std::uint64_t quote = w ^ (kOnes * '"'), backslash = w ^ (kOnes * '\\');
  return (below_space | ((quote - kOnes) & ~quote & kHigh) | ((backslash - kOnes) & ~backslash & kHigh)) != 0;
}

}  // namespace

// True means ASCII bytes only and nothing to escape, so the text can go between quotes unchanged
// and needs no UTF-8 check.
bool is_plain_json_text(std::string_view text) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const std::size_t n = text.size();
  auto plain = [](std::uint64_t w) { return !word_may_need_escape(w) && (w & kHigh) == 0; };
  std::uint64_t w;
  if (n < 8) {
    // Blanks need no escape: they fill the word past the text.
    w = 0x2020202020202020ULL;
    std::memcpy(&w, text.data(), n);
    return plain(w);
  }
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::memcpy(&w, text.data() + i, sizeof w);
    if (!plain(w)) return false;
  }
  // Here n is at least 8, so the last word cannot begin before the text. With n = 10 the loop
  // tests bytes 0 to 7 and the final word bytes 2 to 9.
  if (i == n) return true;
  // The last bytes, in a word that overlaps the ones already tested.
  std::memcpy(&w, text.data() + n - 8, sizeof w);
  return plain(w);
}

// On false `out` is untouched, so the caller can still use append_json_string. `text` must not
// point into `out`, because the resize may move the buffer.
bool append_plain_json_string(std::string& out, std::string_view text) {
  if (!is_plain_json_text(text)) return false;
  const std::size_t start = out.size();
  out.resize(start + text.size() + 2);
  char* at = out.data() + start;
  *at = '"';
  std::memcpy(at + 1, text.data(), text.size());
  at[text.size() + 1] = '"';
  return true;
}

std::uint64_t json_escaped_size(std::string_view text) {
  std::uint64_t size = text.size();
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    const bool short_escape = c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t';
    size += short_escape ? 1 : 5;
  }
  return size;
}

void append_json_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Runs of bytes that need no escape are copied whole, eight bytes tested at a time: the duckdb
  // program writes every result cell through here.
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    while (i + 8 <= text.size()) {
      std::uint64_t w;
      std::memcpy(&w, text.data() + i, sizeof w);
      // A flagged word is not searched for the culprit. The byte at i is handled below, and the
      // next round tests a word starting one byte further on.
      if (word_may_need_escape(w)) break;
      i += 8;
    }
    if (i >= text.size()) break;
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the clean bytes waiting since the last escape. The next run starts after this byte,
    // and the append after the loop writes whatever is left.
    out.append(text.data() + run_start, i - run_start);
    run_start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.data() + run_start, text.size() - run_start);
}

namespace {

// Arrays and objects write nothing here; both container writers deal with them before calling
// this.
void append_scalar(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: out += "null"; break;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += fmt::format("{}", value.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned:
      out += fmt::format("{}", value.get<std::uint64_t>());
      break;
    case Json::value_t::number_float: {
      double d = value.get<double>();
      // JSON has no form for NaN or the infinities. Without this test append_double_shortest would
      // put NaN or inf into the text.
      if (std::isfinite(d)) {
        append_double_shortest(out, d);
      } else {
        out += "null";
      }
      break;
    }
    case Json::value_t::string: append_json_string(out, value.get_ref<const std::string&>()); break;
    case Json::value_t::binary: {
      if (is_exact_json_number(value)) {
        out += exact_json_number_text(value);
        break;
      }
      // Byte strings have no JSON form of their own; they are written as a list of bytes.
      out.push_back('[');
      bool first = true;
      for (auto b : value.get_binary()) {
        if (!first) out.push_back(',');
        first = false;
        out += fmt::format("{}", static_cast<unsigned>(b));
      }
      out.push_back(']');
      break;
    }
    default: break;
  }
}

void indent(std::string& out, int level) {
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

}  // namespace

// Recurses once for each level of nesting, so stack use grows with the depth of the value.
void append_json_compact(std::string& out, const Json& value) {
  if (value.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : value) {
      if (!first) out.push_back(',');
      first = false;
      append_json_compact(out, element);
    }
    out.push_back(']');
  } else if (value.is_object()) {
    out.push_back('{');
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out.push_back(',');
      first = false;
      append_json_string(out, it.key());
      out.push_back(':');
      append_json_compact(out, it.value());
    }
    out.push_back('}');
  } else {
    append_scalar(out, value);
  }
}

// The caller has already indented the line on which the value starts; `indent_level` is that
// line's level and is used again for the closing bracket. Empty containers stay on one line, and
// no line break follows the value.
void append_json_pretty(std::string& out, const Json& value, int indent_level) {
  if (value.is_array()) {
    if (value.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    std::size_t i = 0;
    for (const auto& element : value) {
      indent(out, indent_level + 1);
      append_json_pretty(out, element, indent_level + 1);
      // The count goes up before the comparison, so the last element gets a line break without a
      // comma.
      out += ++i < value.size() ? ",\n" : "\n";
    }
    indent(out, indent_level);
    out.push_back(']');
  } else if (value.is_object()) {
    if (value.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    std::size_t i = 0;
    for (auto it = value.begin(); it != value.end(); ++it) {
      indent(out, indent_level + 1);
      append_json_string(out, it.key());
      out += ": ";
      append_json_pretty(out, it.value(), indent_level + 1);
      out += ++i < value.size() ? ",\n" : "\n";
    }
    indent(out, indent_level);
    out.push_back('}');
  } else {
    append_scalar(out, value);
  }
}

std::string json_to_compact(const Json& value) {
  std::string out;
  append_json_compact(out, value);
  return out;
}

std::string json_to_pretty(const Json& value) {
  std::string out;
  append_json_pretty(out, value, 0);
  return out;
}

std::expected<Json, std::string> parse_json_text(std::string_view text) {
  return parse_json_text(text, 127);
}

namespace {

// The entry points differ only in the nesting limit and the number mode they pass. Syntax errors
// become the error string; other exceptions, such as a failed allocation, pass through to the
// caller.
std::expected<Json, std::string> read_json_text(std::string_view text, int max_nesting, bool exact_numbers) {
  json_internal::JsonTextReader reader(text, max_nesting);
  reader.exact_numbers = exact_numbers;
  try {
    Json value = reader.deserialize_any();
    reader.end();
    return value;
  } catch (const json_internal::JsonReadError& e) {
    return std::unexpected(e.display());
  }
}

}  // namespace

std::expected<Json, std::string> parse_json_text_exact(std::string_view text) { return read_json_text(text, 127, true); }

std::expected<Json, std::string> parse_json_text(std::string_view text, int max_nesting) {
  return read_json_text(text, max_nesting, false);
}

namespace {

// json_text_memory_bound's count; with `inner_texts`, the punctuation inside strings counts too,
// and each escaped quote as half a string, for texts whose strings are read as JSON in turn.
std::uint64_t json_text_memory_count(std::string_view text, bool inner_texts) {
  // What one parsed value costs at most, on a 64-bit build with glibc's allocator: a node is
  // 16 bytes, and an array's slots or an object's (key, value) pairs of 48 bytes grow by
  // doubling, so each takes at most twice its size, three times while a grown buffer is filled
  // from the old one; every array, object and string is a heap block of its own (24 or 32
  // bytes and the allocator's 16), and a string's characters may sit in a buffer up to twice
  // their length plus the reader's own buffer of them.
  constexpr std::uint64_t kPerContainer = 64;
  // Three times a 16-byte node, and below it three times a 48-byte pair, for the moment when a
  // full buffer is being copied into one twice its size.
  constexpr std::uint64_t kPerSlot = 48;
  constexpr std::uint64_t kPerMember = 144;
  constexpr std::uint64_t kPerString = 64;
  constexpr std::uint64_t kPerStringByte = 3;
  std::uint64_t containers = 0, commas = 0, colons = 0, strings = 0, string_bytes = 0, escaped_quotes = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        if (i + 1 < text.size() && text[i + 1] == '"') ++escaped_quotes;
        // Steps over the escaped character so that \" does not end the string. Both source bytes
        // are counted, which is at least as many as the decoded text takes.
        ++i;
        string_bytes += 2;
        continue;
      } else if (c == '"') {
        in_string = false;
        continue;
      }
      ++string_bytes;
      // With `inner_texts` on, the byte goes on to the switch. A quote inside a string never gets
      // that far, so the quote case there always opens a string.
      if (!inner_texts) continue;
    }
    switch (c) {
      case '"': in_string = true; ++strings; break;
      case '[': case '{': ++containers; break;
      case ',': ++commas; break;
      case ':': ++colons; break;
      default: break;
    }
  }
  // Two escaped quotes make one inner string. The extra one covers an odd count: 3 / 2 + 1 = 2.
  if (inner_texts) strings += escaped_quotes / 2 + 1;
  // Every value is the first of its container, follows a comma, or is the whole text.
  const std::uint64_t values = containers + commas + 1;
  // Freeing the value takes as much again for its slots: nlohmann's destructor moves every
  // element of a container onto a stack of its own, grown by doubling, while the tree it frees
  // is still held.
  constexpr std::uint64_t kPerSlotFreed = 48;
  // For {"a":[1,2]} there are 2 containers, 1 comma, 1 colon and 1 string of 1 byte, so 4 values:
  // 16 + 128 + 384 + 144 + 64 + 3 = 739 bytes.
  return 16 + containers * kPerContainer + values * (kPerSlot + kPerSlotFreed) + colons * kPerMember +
         strings * kPerString + string_bytes * kPerStringByte;
}

}  // namespace

std::uint64_t json_text_memory_bound(std::string_view text) { return json_text_memory_count(text, false); }

std::uint64_t json_text_memory_bound_with_inner_texts(std::string_view text) {
  return json_text_memory_count(text, true);
}

// Adds up the size of the rewritten text in a single pass over the tokens, building nothing.
// Blanks in the source count for nothing, because the writers put in their own.
std::uint64_t json_text_written_bound(std::string_view text, JsonRewrite how) {
  // A masked scalar becomes "***" with its quotes; a masked text may hold a mask in place of
  // every other character, at most twice its length.
  constexpr std::uint64_t kMaskedScalar = 5;
  constexpr std::uint64_t kLongestNumber = 24;
  std::uint64_t total = 0;
  std::uint64_t depth = 0;
  // Every value inside a container starts a line indented two spaces a level in the pretty form,
  // and a non-empty container's closing bracket one more; a member adds the space after ":".
  const auto value_line = [&] {
    // Covers the line break and two spaces a level with one byte to spare: 4 is added at depth 1,
    // where 3 are written.
    if (how.pretty && depth > 0) total += 2 + 2 * depth;
  };
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '"') {
      std::size_t end = i + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      // The length includes both quotes. In an unfinished string the scan can run past the end of
      // the text, so it is clipped before the subtraction.
      const std::uint64_t length = std::min(end + 1, text.size()) - i;
      total += how.masked ? 2 * length + kMaskedScalar : length;
      i = end + 1;
      continue;
    }
    if (c == '[' || c == '{') {
      total += 1;
      // The closing bracket sits at the depth of the line that opened the container, so it is
      // counted before `depth` goes up. For [1] the pretty total is 3 + 4 + 1 + 1 = 9, against 7
      // bytes written.
      if (how.pretty) total += 2 + 2 * depth;  // its closing line
      ++depth;
      value_line();
      ++i;
      continue;
    }
    if (c == ']' || c == '}') {
      total += 1;
      // `depth` is unsigned, so a stray closing bracket would otherwise wrap it round to a huge
      // number and spoil the indentation sums.
      if (depth > 0) --depth;
      ++i;
      continue;
    }
    if (c == ',') {
      total += 1;
      value_line();
      ++i;
      continue;
    }
    if (c == ':') {
      total += how.pretty ? 2 : 1;
      ++i;
      continue;
    }
    // A number or a literal, up to the next delimiter.
    std::size_t end = i;
    bool integral = true;
    // Each of these delimiters has been handled above, so the first character is never one of
    // them; `end` moves at least one byte and the outer loop always advances.
    while (end < text.size() && std::string_view(" \t\n\r,:[]{}\"").find(text[end]) == std::string_view::npos) {
      if (text[end] == '.' || text[end] == 'e' || text[end] == 'E') integral = false;
      ++end;
    }
    std::uint64_t length = end - i;
    const bool number = c == '-' || (c >= '0' && c <= '9');
    // A number with a point or an exponent can come out longer than it was written: 1e5 is printed
    // as 100000.0.
    if (number && !integral) length = std::max(length, kLongestNumber);
    if (number && integral && length > 20) length = std::max(length, kLongestNumber);
    // A masked 1 grows to the five bytes of the quoted mask, while a longer token keeps its own
    // length as the larger figure.
    total += how.masked ? std::max(length, kMaskedScalar) : length;
    i = end;
  }
  return total;
}

}  // namespace sorbel
