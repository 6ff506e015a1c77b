// Numeric operations, bucketize, z-score, clamp and sign, and the generated columns: row hash,
// audit columns, row id and array length.

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/builders/columns/builders.h"
#include "engine/builders/columns/internal.h"

namespace sorbel {

namespace {

using builders::build_error;
using builders::BuildResult;
using builders::main_input_relation;
using builders::parse_float_text;
using builders::trim_unicode;

std::string qi(std::string_view name) { return quote_ident(name); }

BuildResult numeric_op(std::string_view id, const Json& props, const NodeInputs& inputs,
                       const std::vector<Column>&, bool) {
  auto input = main_input_relation(inputs);
  if (!input) return build_error(missing_input_error(id));
  auto column = required_column_prop(props);
  if (!column) return std::unexpected(column.error());
  // The argument is written into the SQL as it is, so only finite numbers may pass: inf and nan
  // words, and texts such as 1e999 that overflow to an infinity, are refused by name rather
  // than dropped, so the author learns why the setting had no effect.
  if (const Json* raw = find_prop(props, "argument"); raw != nullptr && raw->is_string()) {
    std::string_view text = trim_unicode(raw->get_ref<const std::string&>());
    if (auto value = parse_float_text(text); value && !std::isfinite(*value))
      return build_error(fmt::format("{}: numeric argument must be a finite number (got '{}')", id, text));
  }
  auto argument = prop_number_text(props, "argument");
  std::string c = qi(*column);
  std::string expr;
  if (id == "xf.num.round") {
    std::string a = argument.value_or("0");
    expr = fmt::format("CASE WHEN typeof({0}) = 'FLOAT' THEN round(CAST({0} AS DOUBLE), {1}) ELSE round({0}, {1}) END",
                       c, a);
  } else if (id == "xf.num.abs") {
    expr = fmt::format("abs({})", c);
  } else if (id == "xf.num.mod") {
    if (!argument) return build_error("Modulo needs a divisor argument");
    expr = fmt::format("{} % {}", c, *argument);
  } else if (id == "xf.num.power") {
    expr = fmt::format("power({}, {})", c, argument.value_or("2"));
  } else if (id == "xf.num.sqrt") {
    expr = fmt::format("sqrt({})", c);
  } else {  // xf.num.log
    expr = argument ? fmt::format("log({}, {})", *argument, c) : fmt::format("ln({})", c);
  }
  return select_with_added_column(*input, *column, expr, json_get_string(props, "outputColumn"));
}

// A JSON number (not a numeric text) that is finite.
std::optional<double> json_number(const Json& props, std::string_view key) {
  const Json* v = find_prop(props, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// The breakpoints of `bounds`, in the given order; an error names a breakpoint that is not finite.
std::expected<std::vector<double>, std::string> breakpoints(const Json& props) {
  std::vector<double> out;
  auto take_text = [&](std::string_view text) -> std::optional<std::string> {
    std::string_view t = trim_unicode(text);
    auto v = parse_float_text(t);
    if (!v) return std::nullopt;
    if (!std::isfinite(*v))
      return fmt::format("Bucketize: breakpoints must be finite numbers (got '{}')", t);
    out.push_back(*v);
    return std::nullopt;
  };
  const Json* b = find_prop(props, "bounds");
  if (b == nullptr) return out;
  if (b->is_array()) {
    for (const auto& item : *b) {
      if (item.is_number()) {
        double v = item.get<double>();
        if (!std::isfinite(v)) return std::unexpected("Bucketize: breakpoints must be finite numbers");
        out.push_back(v);
      } else if (item.is_string()) {
        if (auto e = take_text(item.get_ref<const std::string&>())) return std::unexpected(*e);
      }
    }
  } else if (b->is_string()) {
    std::string_view text = b->get_ref<const std::string&>();
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t comma = text.find(',', start);
      if (comma == std::string_view::npos) comma = text.size();
      if (auto e = take_text(text.substr(start, comma - start))) return std::unexpected(*e);
      start = comma + 1;
    }
  }
  return out;
}

std::vector<std::string> bucket_labels(const Json& props) {
  std::vector<std::string> out;
  const Json* l = find_prop(props, "labels");
  if (l == nullptr) return out;
  if (l->is_array()) {
    for (const auto& item : *l)
      if (item.is_string()) out.push_back(item.get<std::string>());
  } else if (l->is_string()) {
    out = prop_unicode_string_list(props, "labels");
  }
  return out;
}

BuildResult bucketize(std::string_view id, const Json& props, const NodeInputs& inputs,
                      const std::vector<Column>&, bool) {
  auto input = main_input_relation(inputs);
  if (!input) return build_error(missing_input_error(id));
  auto column = prop_non_empty_text(props, "column");
  if (!column) return build_error("Bucketize needs a column");
  auto bounds = breakpoints(props);
  if (!bounds) return std::unexpected(bounds.error());
  std::string c = qi(*column);
  std::string output = prop_non_empty_text_or(props, "outputColumn", *column + "_bucket");

  if (!bounds->empty()) {
    const std::vector<double>& b = *bounds;
    std::size_t n = b.size();
    auto labels = bucket_labels(props);
    if (!labels.empty() && labels.size() != n + 1)
      return build_error(fmt::format(
          "Bucketize: labels must have exactly {} entries (one more than the {} breakpoints)", n + 1, n));
    std::vector<std::string> conditions;
    for (std::size_t i = 0; i < n; ++i) {
      std::string label = i == 0 ? "<" + number_literal(b[0])
                                 : number_literal(b[i - 1]) + "-" + number_literal(b[i]);
      conditions.push_back(fmt::format("WHEN CAST({} AS DOUBLE) < {} THEN {}", c, number_literal(b[i]),
                                       bucket_label_literal(labels, n, i, label)));
    }
    std::string last = bucket_label_literal(labels, n, n, ">=" + number_literal(b[n - 1]));
    return fmt::format("SELECT *, CASE WHEN {} IS NULL THEN NULL {} ELSE {} END AS {} FROM {}", c,
                       fmt::join(conditions, " "), last, qi(output), qi(*input));
  }

  auto low = json_number(props, "low");
  if (!low) return build_error("Bucketize needs a low bound");
  auto high = json_number(props, "high");
  if (!high) return build_error("Bucketize needs a high bound");
  if (!(*low < *high)) return build_error("Bucketize needs high > low");
  auto k = value_as_i64(find_prop(props, "buckets"));
  std::int64_t buckets = k && *k >= 1 ? *k : 10;
  double width = (*high - *low) / static_cast<double>(buckets);
  // Bounds near the ends of the double range make the width overflow; an "inf" in the SQL
  // would put every value into one bucket.
  if (!std::isfinite(*low) || !std::isfinite(*high) || !std::isfinite(width) || width == 0)
    return build_error("Bucketize: low and high must be finite numbers a finite distance apart");
  std::string lo = plain_double_text(*low), hi = plain_double_text(*high);
  return fmt::format(
      "SELECT *, CASE WHEN CAST({0} AS DOUBLE) < {1} THEN 0 WHEN CAST({0} AS DOUBLE) >= {2} THEN {3} ELSE "
      "CAST(floor((CAST({0} AS DOUBLE) - {1}) / {4}) AS INTEGER) + 1 END AS {5} FROM {6}",
      c, lo, hi, static_cast<std::uint64_t>(buckets) + 1, plain_double_text(width), qi(output),
      qi(*input));
}

BuildResult zscore(std::string_view id, const Json& props, const NodeInputs& inputs,
                   const std::vector<Column>&, bool) {
  auto input = main_input_relation(inputs);
  if (!input) return build_error(missing_input_error(id));
  auto column = prop_non_empty_text(props, "column");
  if (!column) return build_error("Z-Score needs a column");
  std::string output = prop_non_empty_text_or(props, "outputColumn", *column + "_zscore");
  return fmt::format(
      "SELECT *, CASE WHEN stddev_samp(CAST({0} AS DOUBLE)) OVER () = 0 THEN NULL ELSE (CAST({0} AS DOUBLE) - "
      "avg(CAST({0} AS DOUBLE)) OVER ()) / stddev_samp(CAST({0} AS DOUBLE)) OVER () END AS {1} FROM {2}",
      qi(*column), qi(output), qi(*input));
}

BuildResult clamp(std::string_view id, const Json& props, const NodeInputs& inputs,
                  const std::vector<Column>&, bool) {
  auto input = main_input_relation(inputs);
  if (!input) return build_error(missing_input_error(id));
  auto column = prop_non_empty_text(props, "column");
  if (!column) return build_error("Clamp needs a column");
  auto low = json_number(props, "low");
  if (!low || !std::isfinite(*low)) return build_error("Clamp needs a low bound");
  auto high = json_number(props, "high");
  if (!high || !std::isfinite(*high)) return build_error("Clamp needs a high bound");
  if (*low > *high) return build_error("Clamp needs high >= low");
  std::string c = qi(*column);
  // GREATEST and LEAST skip NULL arguments, so without the guard a missing value would come
  // out as the low bound.
  return fmt::format(
      "SELECT * REPLACE (CASE WHEN {0} IS NULL THEN NULL ELSE LEAST(GREATEST(CAST({0} AS DOUBLE), {1}), {2}) END "
      "AS {0}) FROM {3}",
      c, plain_double_text(*low), plain_double_text(*high), qi(*input));
}

BuildResult sign(std::string_view id, const Json& props, const NodeInputs& inputs,
                 const std::vector<Column>&, bool) {
  auto input = main_input_relation(inputs);
  if (!input) return build_error(missing_input_error(id));
  auto column = prop_non_empty_text(props, "column");
  if (!column) return build_error("Sign needs a column");
  std::string output = prop_non_empty_text_or(props, "outputColumn", *column + "_sign");
  return fmt::format("SELECT *, sign(CAST({} AS DOUBLE)) AS {} FROM {}", qi(*column), qi(output),
                     qi(*input));
}

// ---- generated columns ----

BuildResult row_hash(std::string_view id, const Json& props, const NodeInputs& inputs,
                     const std::vector<Column>&, bool) {
  auto input = main_input_relation(inputs);
  if (!input) return build_error(missing_input_error(id));
  auto columns = prop_list_forms(props, "columns");
  if (!columns || columns->empty()) return build_error("Row Hash needs at least one column");
  std::string algorithm = prop_non_empty_text_or(props, "algorithm", "md5");
  if (algorithm != "md5" && algorithm != "sha1" && algorithm != "sha256")
    return build_error(fmt::format("Row Hash: unknown algorithm '{}'", algorithm));
  std::string output = prop_non_empty_text_or(props, "outputColumn", "_row_hash");
  std::vector<std::string> casts;
  for (const auto& c : *columns) casts.push_back(fmt::format("CAST({} AS VARCHAR)", qi(c)));
  return fmt::format("SELECT *, {}(concat_ws('||', {})) AS {} FROM {}", algorithm, fmt::join(casts, ", "),
                     qi(output), qi(*input));
}

BuildResult audit(std::string_view id, const Json& props, const NodeInputs& inputs,
                  const std::vector<Column>&, bool) {
  auto input = main_input_relation(inputs);
  if (!input) return build_error(missing_input_error(id));
  std::vector<std::string> items;
  if (prop_bool(props, "loadedAt", true)) items.emplace_back("current_timestamp AS _loaded_at");
  if (prop_bool(props, "loadedDate", false)) items.emplace_back("current_date AS _loaded_date");
  if (auto source = prop_non_empty_text(props, "source")) items.push_back(fmt::format("{} AS _source", sql_string_literal(*source)));
  if (auto batch = prop_non_empty_text(props, "batchId")) items.push_back(fmt::format("{} AS _batch_id", sql_string_literal(*batch)));
  if (items.empty()) return build_error("Audit: enable at least one audit column");
  return fmt::format("SELECT *, {} FROM {}", fmt::join(items, ", "), qi(*input));
}

BuildResult row_uuid(std::string_view id, const Json& props, const NodeInputs& inputs,
                     const std::vector<Column>&, bool) {
  auto input = main_input_relation(inputs);
  if (!input) return build_error(missing_input_error(id));
  return fmt::format("SELECT *, uuid() AS {} FROM {}", qi(prop_non_empty_text_or(props, "outputColumn", "row_id")),
                     qi(*input));
}

BuildResult array_length(std::string_view id, const Json& props, const NodeInputs& inputs,
                         const std::vector<Column>&, bool) {
  auto input = main_input_relation(inputs);
  if (!input) return build_error(missing_input_error(id));
  auto column = prop_non_empty_text(props, "column");
  if (!column) return build_error("Array Length needs a column");
  std::string output = prop_non_empty_text_or(props, "outputColumn", *column + "_length");
  return fmt::format("SELECT *, length({}) AS {} FROM {}", qi(*column), qi(output), qi(*input));
}

constexpr builders::BuilderEntry kNumericBuilders[] = {
    {"xf.num.round", numeric_op},
    {"xf.num.abs", numeric_op},
    {"xf.num.mod", numeric_op},
    {"xf.num.power", numeric_op},
    {"xf.num.sqrt", numeric_op},
    {"xf.num.log", numeric_op},
    {"xf.num.bucketize", bucketize},
    {"xf.num.zscore", zscore},
    {"xf.num.clamp", clamp},
    {"xf.num.sign", sign},
    {"xf.row_hash", row_hash},
    {"xf.audit", audit},
    {"xf.arr.length", array_length},
    {"xf.uuid", row_uuid},
};

}  // namespace

std::string plain_double_text(double value) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buf, end);
}

std::string number_literal(double value) {
  if (std::trunc(value) == value) {
    if (value >= 9223372036854775807.0) return "9223372036854775807";
    if (value <= -9223372036854775808.0) return "-9223372036854775808";
    return std::to_string(static_cast<std::int64_t>(value));
  }
  return plain_double_text(value);
}

std::string bucket_label_literal(const std::vector<std::string>& labels, std::size_t breakpoint_count,
                                 std::size_t index, std::string_view default_label) {
  if (labels.size() == breakpoint_count + 1 && index < labels.size()) return sql_string_literal(labels[index]);
  return sql_string_literal(default_label);
}

namespace builders {
// A decimal float text (optional sign, fraction, exponent, or inf/infinity/nan) read whole; an
// out-of-range magnitude reads as an infinity so that callers refuse it with the other
// non-finite values.
std::optional<double> parse_float_text(std::string_view text) {
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone here; strtod tells overflow (an infinity) from
    // underflow (zero) for the same text.
    return std::strtod(std::string(text).c_str(), nullptr);
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

std::span<const BuilderEntry> numeric_builder_table() { return kNumericBuilders; }
}  // namespace builders

}  // namespace sorbel
