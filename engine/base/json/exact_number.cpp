#include "engine/base/json/exact_number.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"

namespace sorbel {

namespace {

bool is_number_digit(char c) { return c >= '0' && c <= '9'; }

// A number text cut into its pieces: value = (whole fraction) * 10^(exponent - fraction's length).
struct NumberParts {
  bool negative = false;
  std::string_view whole;
  std::string_view fraction;
  // The written exponent, held within +-2^40 so that no later sum overflows.
  std::int64_t exponent = 0;
  bool integral = true;  // no fraction and no exponent
};

NumberParts number_parts(std::string_view token) {
  NumberParts p;
  std::size_t i = 0;
  if (i < token.size() && token[i] == '-') {
    p.negative = true;
    ++i;
  }
  const std::size_t whole_start = i;
  while (i < token.size() && is_number_digit(token[i])) ++i;
  p.whole = token.substr(whole_start, i - whole_start);
  if (i < token.size() && token[i] == '.') {
    p.integral = false;
    const std::size_t start = ++i;
    while (i < token.size() && is_number_digit(token[i])) ++i;
    p.fraction = token.substr(start, i - start);
  }
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    p.integral = false;
    ++i;
    bool minus = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) minus = token[i++] == '-';
    constexpr std::int64_t kLimit = std::int64_t{1} << 40;
    std::int64_t e = 0;
    for (; i < token.size() && is_number_digit(token[i]); ++i) {
      if (e < kLimit) e = e * 10 + (token[i] - '0');
    }
    p.exponent = minus ? -e : e;
  }
  return p;
}

// The significant digits of a number: the digits of whole and fraction from the first non-zero
// one to the last non-zero one, and the power of ten of the place before the first, so that the
// value is 0.d1 d2 ... dn * 10^point. No significant digit: zero.
struct Significant {
  const NumberParts* parts = nullptr;
  std::size_t first = 0;  // index into whole ++ fraction
  std::size_t count = 0;
  std::int64_t point = 0;

  char digit(std::size_t k) const {
    const std::size_t at = first + k;
    return at < parts->whole.size() ? parts->whole[at] : parts->fraction[at - parts->whole.size()];
  }
};

Significant significant(const NumberParts& p) {
  Significant s;
  s.parts = &p;
  const std::size_t total = p.whole.size() + p.fraction.size();
  auto at = [&](std::size_t k) { return k < p.whole.size() ? p.whole[k] : p.fraction[k - p.whole.size()]; };
  std::size_t first = 0;
  while (first < total && at(first) == '0') ++first;
  if (first == total) return s;
  std::size_t last = total;
  while (at(last - 1) == '0') --last;
  s.first = first;
  s.count = last - first;
  s.point = static_cast<std::int64_t>(p.whole.size()) - static_cast<std::int64_t>(first) + p.exponent;
  return s;
}

// A decimal of at most 15 significant digits in this range of powers is read as the nearest
// double, whose shortest text gives the same digits back: doubles carry 15 decimal digits whole,
// away from the ends of their range.
bool double_surely_holds(const Significant& s) { return s.count <= 15 && s.point > -290 && s.point < 290; }

double read_double(std::string_view token, bool& out_of_range) {
  double d = 0;
  auto r = std::from_chars(token.data(), token.data() + token.size(), d);
  out_of_range = false;
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars reports underflow and overflow alike; strtod says which.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    const std::string copy(token);
    d = strtod_l(copy.c_str(), nullptr, c_locale);
    out_of_range = !std::isfinite(d);
  }
  return d;
}

// Whether `token` is an integral double written out whole, as DuckDB's JSON mode writes the
// doubles from 1e16 up to about 1e21 ("123456789012345683968.0"): the whole digits and ".0",
// which are the double's exact value though its shortest text has other digits. (A DECIMAL of
// scale 1 that happens to be that very double reads the same way.)
bool is_whole_double_text(std::string_view token, const NumberParts& parts, double d) {
  if (parts.fraction != "0" || token.back() != '0' || parts.whole.size() < 16) return false;
  char buffer[400];
  auto written = fmt::format_to_n(buffer, sizeof buffer, "{:.0f}", std::fabs(d));
  if (written.size > sizeof buffer) return false;
  return std::string_view(buffer, written.size) == parts.whole;
}

// The double `token` reads as, when the rule makes it one. `scratch` takes the double's
// shortest text when the digits need a look.
std::optional<double> held_double(std::string_view token, const NumberParts& parts, std::string& scratch) {
  bool out_of_range = false;
  const double d = read_double(token, out_of_range);
  if (out_of_range) return std::nullopt;
  if (double_surely_holds(significant(parts))) return d;
  scratch.clear();
  append_double_shortest(scratch, d);
  if (!same_decimal_value(token, scratch) && !is_whole_double_text(token, parts, d)) return std::nullopt;
  return d;
}

bool holds_non_finite(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_float: return !std::isfinite(v.get<double>());
    case Json::value_t::array:
    case Json::value_t::object:
      for (const Json& item : v)
        if (holds_non_finite(item)) return true;
      return false;
    default: return false;
  }
}

}  // namespace

bool same_decimal_value(std::string_view a, std::string_view b) {
  const NumberParts pa = number_parts(a);
  const NumberParts pb = number_parts(b);
  if (pa.negative != pb.negative) return false;
  const Significant sa = significant(pa);
  const Significant sb = significant(pb);
  if (sa.count != sb.count) return false;
  if (sa.count == 0) return true;
  if (sa.point != sb.point) return false;
  for (std::size_t k = 0; k < sa.count; ++k)
    if (sa.digit(k) != sb.digit(k)) return false;
  return true;
}

Json exact_json_number(std::string_view token) {
  return Json::binary(std::vector<std::uint8_t>(token.begin(), token.end()), kExactNumberSubtype);
}

bool is_exact_json_number(const Json& value) {
  if (!value.is_binary()) return false;
  const auto& bytes = value.get_binary();
  return bytes.has_subtype() && bytes.subtype() == kExactNumberSubtype;
}

std::string_view exact_json_number_text(const Json& value) {
  if (!is_exact_json_number(value)) return {};
  const auto& bytes = value.get_binary();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Json json_number_value(std::string_view token) {
  const NumberParts parts = number_parts(token);
  if (parts.integral) {
    if (token == "-0") return Json(-0.0);
    const char* first = token.data();
    const char* last = token.data() + token.size();
    if (!parts.negative) {
      std::uint64_t u = 0;
      if (auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last) return Json(u);
    } else {
      std::int64_t i = 0;
      if (auto r = std::from_chars(first, last, i); r.ec == std::errc() && r.ptr == last) return Json(i);
    }
    return exact_json_number(token);
  }
  std::string scratch;
  if (auto d = held_double(token, parts, scratch)) return Json(*d);
  return exact_json_number(token);
}

void append_json_number_as_read(std::string& out, std::string_view token) {
  bool integral = true;
  for (char c : token) {
    if (c == '.' || c == 'e' || c == 'E') {
      integral = false;
      break;
    }
  }
  if (integral) {
    // The grammar allows no leading zero, so an integer's text is its decimal form, whether it
    // reads as an integer or stays exact.
    out += token == "-0" ? std::string_view("-0.0") : token;
    return;
  }
  const NumberParts parts = number_parts(token);
  bool out_of_range = false;
  const double d = read_double(token, out_of_range);
  if (out_of_range) {
    out += token;
    return;
  }
  // The shortest text goes straight into `out`; a text whose value it does not keep makes way
  // for the token.
  const std::size_t mark = out.size();
  append_double_shortest(out, d);
  if (double_surely_holds(significant(parts))) return;
  if (same_decimal_value(token, std::string_view(out).substr(mark))) return;
  if (is_whole_double_text(token, parts, d)) return;
  out.resize(mark);
  out += token;
}

bool is_json_number(const Json& value) { return value.is_number() || is_exact_json_number(value); }

std::optional<std::string> json_number_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer: return fmt::format("{}", value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("{}", value.get<std::uint64_t>());
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      if (!std::isfinite(d)) return std::nullopt;
      return format_double_shortest(d);
    }
    case Json::value_t::binary:
      if (is_exact_json_number(value)) return std::string(exact_json_number_text(value));
      return std::nullopt;
    default: return std::nullopt;
  }
}

std::optional<double> json_number_as_double(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer: return static_cast<double>(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return static_cast<double>(value.get<std::uint64_t>());
    case Json::value_t::number_float: return value.get<double>();
    case Json::value_t::binary: {
      if (!is_exact_json_number(value)) return std::nullopt;
      bool out_of_range = false;
      const std::string_view text = exact_json_number_text(value);
      const double d = read_double(text, out_of_range);
      if (out_of_range) return text.starts_with('-') ? -std::numeric_limits<double>::infinity()
                                                     : std::numeric_limits<double>::infinity();
      return d;
    }
    default: return std::nullopt;
  }
}

bool json_holds_non_finite(const Json& value) { return holds_non_finite(value); }

std::optional<std::string> first_non_finite_member(const Json& row) {
  if (!row.is_object()) return std::nullopt;
  for (auto it = row.begin(); it != row.end(); ++it)
    if (holds_non_finite(it.value())) return it.key();
  return std::nullopt;
}

EngineError non_finite_refusal(std::string_view column, std::uint64_t row) {
  return EngineError::query(fmt::format(
      "the result contains a non-finite number (NaN or Infinity), which DuckDB prints as a bare token that is not "
      "valid JSON, so the rows cannot be carried to this node. Replace them upstream - for example `CASE WHEN "
      "isfinite(x) THEN x END` in a Select or Custom SQL node - or cast the column to VARCHAR. (column {}, row {})",
      column, row));
}

void non_finite_as_text(Json& value) {
  switch (value.type()) {
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      if (std::isnan(d)) {
        value = "NaN";
      } else if (std::isinf(d)) {
        value = d < 0 ? "-Infinity" : "Infinity";
      }
      return;
    }
    case Json::value_t::array:
    case Json::value_t::object:
      for (Json& item : value) non_finite_as_text(item);
      return;
    default: return;
  }
}

}  // namespace sorbel
