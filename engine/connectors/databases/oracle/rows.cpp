/*
 * Turns an Oracle result set into JSON one row at a time. The row reader advances the result, then
 * has each cell converted on its own; the column's declared type picks the conversion, while the
 * kind the client delivered decides between null, a native value and the text form. A cell's
 * failure travels up as bare text and gains the column's position and name in the row reader,
 * which then gives up the whole row.
 */
#include "engine/connectors/databases/oracle/rows.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/base64_text.h"
#include "engine/base/text.h"
#include "engine/base/utf8.h"

namespace sorbel {

namespace {

// The whole trimmed text must be one finite number: "1.5x", "1e999" and blank text all give
// nothing. from_chars refuses a leading plus, so "+2.5" has it removed first.
std::optional<double> ora_finite_double(std::string_view t) {
  t = trim_view(t);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// The digits of a number's text without leading and trailing zeros.
std::size_t ora_significant_digits(std::string_view t) {
  std::string digits;
  for (char c : t) {
    if (c == 'e' || c == 'E') break;
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  // "0.00120" collects 000120, so first is 3, last is 4 and the result is 2. Text with zeros only
  // counts as 0 digits.
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 0;
  const std::size_t last = digits.find_last_not_of('0');
  return last - first + 1;
}

// NaN is tested first because it compares false with 0 and would otherwise come out as "Inf".
std::string ora_non_finite_text(double v) {
  if (std::isnan(v)) return "Nan";
  return v < 0 ? "-Inf" : "Inf";
}

}  // namespace

std::expected<Json, std::string> oracle_cell_json(OracleRow& row, std::size_t column, const OracleColumn& type) {
  auto native = row.cell(column);
  if (!native) return std::unexpected(native.error());
  const OracleCell& c = *native;
  // Nulls leave here, ahead of the type switch, so the branches below deal only with cells that
  // hold a value.
  if (c.kind == OracleNativeKind::Null) return Json(nullptr);
  switch (type.type) {
    case OracleType::Raw:
    case OracleType::LongRaw:
    case OracleType::Blob: {
      auto bytes = row.as_bytes(column);
      if (!bytes) return std::unexpected(bytes.error());
      return Json(encode_base64(*bytes));
    }
    case OracleType::BinaryFloat:
    case OracleType::BinaryDouble: {
      if (c.kind == OracleNativeKind::Float32 || c.kind == OracleNativeKind::Float64) {
        // A float's shortest text read as a double keeps 3.1 as 3.1, not 3.0999999046.
        const double v = c.kind == OracleNativeKind::Float32 ? static_cast<double>(c.f32) : c.f64;
        if (!std::isfinite(v)) return Json(ora_non_finite_text(v));
        if (c.kind == OracleNativeKind::Float32) {
          char buf[32];
          auto [end, ec] = std::to_chars(buf, buf + sizeof buf, c.f32);
          if (auto d = ora_finite_double(std::string_view(buf, end - buf))) return Json(*d);
        }
        return Json(v);
      }
      auto text = row.as_text(column);
      if (!text) return std::unexpected(text.error());
      if (auto d = ora_finite_double(*text)) return Json(*d);
      return Json(*text);
    }
    case OracleType::Number:
    case OracleType::Float: {
      // Only a declared whole-number precision takes this way; a NUMBER with precision 0 or
      // another scale goes by its text below. A failed as_i64 is not an error, just the cue to
      // fall back to text.
      if (type.type == OracleType::Number && type.scale == 0 && type.precision > 0) {
        if (auto v = row.as_i64(column)) return Json(*v);
        auto text = row.as_text(column);
        if (!text) return std::unexpected(text.error());
        return Json(*text);
      }
      auto text = row.as_text(column);
      if (!text) return std::unexpected(text.error());
      const std::string_view t = trim_view(*text);
      if (t.find_first_of(".eE") == std::string_view::npos)
        if (auto v = oracle_integer_text(t)) return Json(*v);
      // A double carries any 15 significant decimal digits there and back unchanged.
      // 0.123456789012345 becomes a number, while 0.1234567890123456 has 16 digits and stays text.
      if (ora_significant_digits(t) < 16)
        if (auto d = ora_finite_double(t)) return Json(*d);
      return Json(*text);
    }
    case OracleType::Date:
    case OracleType::Timestamp:
      if (c.kind == OracleNativeKind::Timestamp) {
        const OracleTimestampParts& p = c.timestamp;
        std::string text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", p.year, p.month, p.day, p.hour, p.minute,
                                       p.second);
        // The division cuts rather than rounds: 123456789 nanoseconds print as .123456.
        if (type.type == OracleType::Timestamp) text += fmt::format(".{:06}", p.nanosecond / 1000);
        return Json(std::move(text));
      }
      [[fallthrough]];
    default: {
      auto text = row.as_text(column);
      if (!text) return std::unexpected(text.error());
      // The JSON library throws by default when it serializes a string that is not UTF-8, so such
      // text is refused here as an error.
      if (!is_valid_utf8(*text)) return std::unexpected(std::string("the text is not valid UTF-8"));
      return Json(std::move(*text));
    }
  }
}

// The end of the result is a success holding an empty optional, which callers must tell apart from
// an error.
Result<std::optional<Json>> oracle_read_json_row(OracleResultSet& rows) {
  auto more = rows.next();
  if (!more) return query_error("oracle row: " + more.error());
  if (!*more) return std::optional<Json>();
  const std::vector<OracleColumn>& columns = rows.columns();
  Json out = Json::object();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    auto value = oracle_cell_json(rows.row(), i, columns[i]);
    if (!value) return query_error(fmt::format("oracle row: column {} ({}): {}", i + 1, columns[i].name, value.error()));
    out[columns[i].name] = std::move(*value);
  }
  return std::optional<Json>(std::move(out));
}

}  // namespace sorbel
