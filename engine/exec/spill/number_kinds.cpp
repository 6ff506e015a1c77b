#include "engine/exec/spill/number_kinds.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/exact_number.h"
#include "engine/base/sql/text.h"
#include "engine/exec/spill/json_line.h"

namespace sorbel {

namespace {

using Column = SpillNumberKinds::Column;

constexpr std::uint64_t kDoubleExactLimit = std::uint64_t{1} << 53;  // every integer up to it is a double
constexpr std::int64_t kDecimalDigits = 38;
constexpr std::string_view kHugeintMax = "170141183460469231731687303715884105727";
constexpr std::string_view kHugeintMinMagnitude = "170141183460469231731687303715884105728";
constexpr std::string_view kUhugeintMax = "340282366920938463463374607431768211455";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether the digits `a` (no leading zero) are at most the digits `b` as numbers.
bool digits_at_most(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return a <= b;
}

void note_digits(Column& c, std::int64_t whole, std::int64_t decimals, std::string_view text, std::uint64_t row) {
  c.whole_digits = std::max(c.whole_digits, whole);
  c.decimals = std::max(c.decimals, decimals);
  if (c.too_many_digits_row == 0 && c.whole_digits + c.decimals > kDecimalDigits) {
    c.too_many_digits_row = row;
    c.too_many_digits_text = text;
  }
}

// Records an integer of 64 bits or less that a double holds (the common case, no text needed).
void note_small_integer(Column& c, std::uint64_t magnitude, bool negative, std::string_view text, std::uint64_t row) {
  std::int64_t digits = 1;
  while (magnitude >= 10) {
    magnitude /= 10;
    ++digits;
  }
  if (digits > c.whole_digits) note_digits(c, digits, 0, text, row);
  if (negative && !c.negative) {
    c.negative = true;
    c.first_negative_row = row;
    c.first_negative_text = text;
  }
}

// Records the number `text` (of the JSON grammar) of row `row`.
void note_number_text(Column& c, std::string_view text, std::uint64_t row) {
  std::size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) ++i;
  const std::size_t whole_start = i;
  while (i < text.size() && is_digit(text[i])) ++i;
  std::string_view whole = text.substr(whole_start, i - whole_start);
  std::string_view fraction;
  bool integral = true;
  if (i < text.size() && text[i] == '.') {
    integral = false;
    const std::size_t start = ++i;
    while (i < text.size() && is_digit(text[i])) ++i;
    fraction = text.substr(start, i - start);
  }
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    integral = false;
    ++i;
    bool minus = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) minus = text[i++] == '-';
    for (; i < text.size() && is_digit(text[i]); ++i)
      if (exponent < (std::int64_t{1} << 40)) exponent = exponent * 10 + (text[i] - '0');
    if (minus) exponent = -exponent;
  }
  if (!integral) {
    c.fraction = true;
    // value = (whole fraction) * 10^(exponent - |fraction|)
    std::size_t leading = 0;
    const std::size_t total = whole.size() + fraction.size();
    auto at = [&](std::size_t k) { return k < whole.size() ? whole[k] : fraction[k - whole.size()]; };
    while (leading < total && at(leading) == '0') ++leading;
    const std::int64_t point = static_cast<std::int64_t>(whole.size()) + exponent;
    const std::int64_t whole_digits = leading == total ? 0 : std::max<std::int64_t>(0, point - static_cast<std::int64_t>(leading));
    const std::int64_t decimals = std::max<std::int64_t>(0, static_cast<std::int64_t>(fraction.size()) - exponent);
    note_digits(c, whole_digits, decimals, text, row);
    return;
  }
  note_digits(c, static_cast<std::int64_t>(whole.size()), 0, text, row);
  if (negative && !c.negative) {
    c.negative = true;
    c.first_negative_row = row;
    c.first_negative_text = text;
  }
  constexpr std::string_view kInt64Max = "9223372036854775807";
  constexpr std::string_view kUint64Max = "18446744073709551615";
  if (negative) {
    if (!digits_at_most(whole, "9223372036854775808")) c.past_int64 = c.past_uint64 = true;
    if (!digits_at_most(whole, kHugeintMinMagnitude) && !c.past_uhugeint) {
      c.past_hugeint = c.past_uhugeint = true;
      c.past_uhugeint_row = row;
      c.past_uhugeint_text = text;
    }
    return;
  }
  if (!digits_at_most(whole, kInt64Max)) c.past_int64 = true;
  if (!digits_at_most(whole, kUint64Max)) c.past_uint64 = true;
  if (!digits_at_most(whole, kHugeintMax) && !c.past_hugeint) {
    c.past_hugeint = true;
    c.past_hugeint_row = row;
    c.past_hugeint_text = text;
  }
  if (!digits_at_most(whole, kUhugeintMax) && !c.past_uhugeint) {
    c.past_uhugeint = true;
    c.past_uhugeint_row = row;
    c.past_uhugeint_text = text;
  }
}

// Whether the number `token` of a row's text is written as a string: an exact number of the
// engine's rule, or an integer a double does not hold.
bool token_needs_quotes(std::string_view token) {
  // One pass over the token (string_view::find_first_of calls memchr once per byte of it).
  bool point = false, exponent = false;
  std::size_t significant = 0;
  for (char c : token) {
    if (c == '.') {
      point = true;
    } else if (c == 'e' || c == 'E') {
      exponent = true;
      break;
    } else if (is_digit(c) && (significant > 0 || c != '0')) {
      ++significant;
    }
  }
  if (!point && !exponent) {
    const std::string_view digits = token[0] == '-' ? token.substr(1) : token;
    return !digits_at_most(digits, "9007199254740992");
  }
  // A decimal of at most 15 significant digits without an exponent is always a double's own
  // text (exact_number.h) away from the ends of the double range: most numbers of a service's
  // answer, decided without reading them.
  if (!exponent && significant <= 15 && token.size() <= 200) return false;
  // A double's shortest text, as most writers give the others, is found without building a
  // value; anything else the exact number rule decides.
  double d = 0;
  if (auto read = std::from_chars(token.data(), token.data() + token.size(), d);
      read.ec == std::errc() && read.ptr == token.data() + token.size() && std::isfinite(d)) {
    char shortest[32];
    auto written = std::to_chars(shortest, shortest + sizeof shortest, d);
    if (written.ec == std::errc() &&
        same_decimal_value(token, std::string_view(shortest, static_cast<std::size_t>(written.ptr - shortest))))
      return false;
  }
  return is_exact_json_number(json_number_value(token));
}

// The index just past the string that starts (with its quotation mark) at `i`. Keys and most
// values are short: a plain loop beats two memchr calls each.
std::size_t skip_string(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') return i + 1;
    if (c == '\\') ++i;
  }
  return s.size();
}

// The index just past the object or array that starts at `i`.
std::size_t skip_nested(std::string_view s, std::size_t i) {
  int depth = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      i = skip_string(s, i);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
    ++i;
  }
  return s.size();
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Column& SpillNumberKinds::column(std::string_view name, std::size_t position) {
  if (position < by_position_.size()) {
    Column& c = columns_[by_position_[position]];
    if (c.name == name) return c;
  }
  auto found = index_.find(std::string(name));
  std::size_t at;
  if (found != index_.end()) {
    at = found->second;
  } else {
    at = columns_.size();
    columns_.push_back(Column{});
    columns_.back().name = std::string(name);
    index_.emplace(std::string(name), at);
  }
  if (position >= by_position_.size()) by_position_.resize(position + 1, at);
  by_position_[position] = at;
  return columns_[at];
}

bool SpillNumberKinds::append_row(std::string& out, const Json& row, std::uint64_t row_number) {
  if (!row.is_object()) return append_json_text(out, row);
  const std::size_t before = out.size();
  out.push_back('{');
  std::size_t position = 0;
  for (const auto& [key, value] : row.get_ref<const Json::object_t&>()) {
    if (position > 0) out.push_back(',');
    if (!append_json_string_text(out, key)) {
      out.resize(before);
      return false;
    }
    out.push_back(':');
    Column& c = column(key, position++);
    // A number a double does not hold goes out as the string of its digits, cast at the finish.
    auto quote_number = [&](Column& col, std::string_view text) {
      out.push_back('"');
      out.append(text);
      out.push_back('"');
      col.quoted = true;
      note_number_text(col, text, row_number);
    };
    switch (value.type()) {
      case Json::value_t::null:
        out.append("null");
        break;
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned: {
        const bool negative = value.is_number_integer() && value.get<std::int64_t>() < 0;
        const std::uint64_t magnitude =
            value.is_number_unsigned() ? value.get<std::uint64_t>()
            : negative ? std::uint64_t{0} - static_cast<std::uint64_t>(value.get<std::int64_t>())
                       : static_cast<std::uint64_t>(value.get<std::int64_t>());
        char digits[24];
        char* end = value.is_number_unsigned()
                        ? std::to_chars(digits, digits + sizeof digits, value.get<std::uint64_t>()).ptr
                        : std::to_chars(digits, digits + sizeof digits, value.get<std::int64_t>()).ptr;
        const std::string_view text(digits, static_cast<std::size_t>(end - digits));
        if (magnitude <= kDoubleExactLimit) {
          out.append(text);
          note_small_integer(c, magnitude, negative, text, row_number);
        } else {
          quote_number(c, text);
        }
        break;
      }
      case Json::value_t::number_float: {
        const std::size_t start = out.size();
        if (!append_json_text(out, value)) return false;  // numbers always write
        // A non-finite double is written as null and has no digits.
        if (std::isfinite(value.get<double>()))
          note_number_text(c, std::string_view(out).substr(start), row_number);
        break;
      }
      case Json::value_t::binary:
        if (is_exact_json_number(value)) {
          quote_number(c, exact_json_number_text(value));
          break;
        }
        [[fallthrough]];
      default:
        c.other = true;
        if (!append_json_text(out, value)) {
          out.resize(before);
          return false;
        }
    }
  }
  out.push_back('}');
  return true;
}

void SpillNumberKinds::append_row_text(std::string& out, std::string_view line, std::uint64_t row_number) {
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n && is_space(line[i])) ++i;
  if (i >= n || line[i] != '{') {
    out.append(line);
    return;
  }
  ++i;
  std::size_t copied = 0;  // bytes of `line` already in `out`
  std::size_t position = 0;
  while (i < n) {
    while (i < n && (is_space(line[i]) || line[i] == ',')) ++i;
    if (i >= n || line[i] != '"') break;  // the closing brace
    const std::size_t key_start = i;
    i = skip_string(line, i);
    std::string_view key = line.substr(key_start + 1, i - key_start - 2);
    if (key.find('\\') != std::string_view::npos) {
      try {
        key_ = nlohmann::json::parse(line.substr(key_start, i - key_start)).get<std::string>();
      } catch (const nlohmann::json::exception&) {
        key_.assign(key);
      }
      key = key_;
    }
    while (i < n && (is_space(line[i]) || line[i] == ':')) ++i;
    if (i >= n) break;
    Column& c = column(key, position++);
    const char first = line[i];
    if (first == '"') {
      i = skip_string(line, i);
      c.other = true;
    } else if (first == '{' || first == '[') {
      i = skip_nested(line, i);
      c.other = true;
    } else if (first == 't' || first == 'f' || first == 'n') {
      if (first != 'n') c.other = true;
      while (i < n && line[i] >= 'a' && line[i] <= 'z') ++i;
    } else {
      const std::size_t start = i;
      while (i < n && (is_digit(line[i]) || line[i] == '-' || line[i] == '+' || line[i] == '.' || line[i] == 'e' ||
                       line[i] == 'E'))
        ++i;
      const std::string_view token = line.substr(start, i - start);
      if (token.empty()) {
        ++i;
        continue;
      }
      if (token_needs_quotes(token)) {
        out.append(line.substr(copied, start - copied));
        out.push_back('"');
        out.append(token);
        out.push_back('"');
        copied = i;
        c.quoted = true;
      }
      note_number_text(c, token, row_number);
    }
  }
  out.append(line.substr(copied));
}

Result<std::string> SpillNumberKinds::casts(std::string_view table) const {
  std::string entries;
  for (const Column& c : columns_) {
    if (c.other) continue;
    if (!c.quoted) {
      // DuckDB types a column of positive and negative integers HUGEINT (it reads the positive
      // ones as unsigned); every one of them fits 64 bits here.
      if (c.negative && !c.fraction) {
        if (!entries.empty()) entries += ", ";
        entries += fmt::format("CAST({0} AS BIGINT) AS {0}", quote_ident(c.name));
      }
      continue;
    }
    std::string type;
    if (c.fraction) {
      if (c.too_many_digits_row != 0) {
        return query_error(fmt::format(
            "{}: column \"{}\", row {}: the number {} and the column's other numbers need more than the {} digits "
            "of a DECIMAL, so no number type holds them all unchanged; declare the column's type or cast it to "
            "text upstream",
            table, c.name, c.too_many_digits_row, c.too_many_digits_text, kDecimalDigits));
      }
      type = fmt::format("DECIMAL({},{})", std::max<std::int64_t>(c.whole_digits + c.decimals, 1), c.decimals);
    } else if (!c.past_int64) {
      type = "BIGINT";
    } else if (!c.past_uint64 && !c.negative) {
      type = "UBIGINT";
    } else if (!c.past_hugeint) {
      type = "HUGEINT";
    } else if (!c.negative && !c.past_uhugeint) {
      type = "UHUGEINT";
    } else {
      // Past UHUGEINT, or a negative integer beside one past HUGEINT: the later of the two rows
      // is where the column stopped fitting.
      std::uint64_t row = c.past_uhugeint_row;
      std::string_view text = c.past_uhugeint_text;
      if (row == 0) {
        row = std::max(c.past_hugeint_row, c.first_negative_row);
        text = row == c.past_hugeint_row ? std::string_view(c.past_hugeint_text) : std::string_view(c.first_negative_text);
      }
      return query_error(fmt::format(
          "{}: column \"{}\", row {}: the integer {} and the column's other integers fit no 128-bit integer type; "
          "declare the column's type or cast it to text upstream",
          table, c.name, row, text));
    }
    if (!entries.empty()) entries += ", ";
    entries += fmt::format("CAST(json_extract_string(to_json({0}), '$') AS {1}) AS {0}", quote_ident(c.name), type);
  }
  return entries;
}

}  // namespace sorbel
