// Quality components that describe or rewrite their input column by column: profiles,
// histograms, standardising, masking, reproducible samples and column classification.

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/builders/builder_helpers.h"
#include "engine/builders/quality/builders.h"
#include "engine/builders/quality/helpers.h"
#include "engine/builders/relational/helpers.h"
#include "engine/builders/quality/internal.h"
#include "engine/base/sql/text.h"

namespace sorbel {

std::expected<std::string, std::string> mask_column_expr(std::string_view column, std::string_view mode,
                                                         const std::optional<std::string>& salt,
                                                         std::int64_t show_last,
                                                         const std::optional<std::string>& value) {
  const std::string q = quote_ident(column);
  const std::string x = fmt::format("CAST({} AS VARCHAR)", q);
  std::string expr;
  if (mode == "null") {
    expr = "NULL";
  } else if (mode == "constant") {
    expr = sql_string_literal(value.value_or(""));
  } else if (mode == "hash") {
    if (salt && !builders::trim_unicode(*salt).empty())
      expr = fmt::format("md5({} || {})", sql_string_literal(*salt), x);
    else
      expr = fmt::format("md5({})", x);
  } else if (mode == "partial") {
    std::int64_t n = std::max<std::int64_t>(show_last, 0);
    expr = fmt::format(
        "CASE WHEN {0} IS NULL THEN NULL WHEN length({0}) <= {1} THEN repeat('*', length({0})) ELSE repeat('*', "
        "length({0}) - {1}) || right({0}, {1}) END",
        x, n);
  } else {
    return std::unexpected(fmt::format("mask: unknown mode '{}' (use hash | partial | null | constant)", mode));
  }
  return fmt::format("{} AS {}", expr, q);
}

namespace builders::quality {

namespace {

struct MaskEntry {
  std::string column;
  std::string mode;
  std::optional<std::string> salt;
  std::int64_t show_last;
  std::optional<std::string> value;
};

std::optional<MaskEntry> mask_entry(const Json& source) {
  auto column = prop_unicode_trimmed_text(source, "column");
  if (!column) return std::nullopt;
  MaskEntry e;
  e.column = *column;
  e.mode = json_get_string(source, "mode").value_or("hash");
  e.salt = json_get_string(source, "salt");
  e.show_last = value_as_i64(find_prop(source, "showLast")).value_or(4);
  e.value = json_get_string(source, "value");
  return e;
}

}  // namespace

BuildResult profile(std::string_view id, const Json& props, const NodeInputs& inputs, const std::vector<Column>&,
                    bool) {
  auto input = main_input_relation(inputs);
  if (!input) return std::unexpected(missing_input_error(id));
  auto columns = prop_unicode_string_list(props, "columns");
  std::string list = columns.empty() ? std::string("*") : join_quoted(columns);
  return fmt::format("SELECT * FROM (SUMMARIZE SELECT {} FROM {})", list, quote_ident(*input));
}

BuildResult describe(std::string_view id, const Json&, const NodeInputs& inputs, const std::vector<Column>&, bool) {
  auto input = main_input_relation(inputs);
  if (!input) return std::unexpected(missing_input_error(id));
  return fmt::format("SELECT * FROM (DESCRIBE SELECT * FROM {})", quote_ident(*input));
}

BuildResult histogram(std::string_view id, const Json& props, const NodeInputs& inputs, const std::vector<Column>&,
                      bool) {
  auto input = main_input_relation(inputs);
  if (!input) return std::unexpected(missing_input_error(id));
  auto column = json_get_string(props, "column");
  if (!column || column->empty()) return std::unexpected(std::string("Histogram needs a column"));
  return fmt::format("SELECT {0} AS value, COUNT(*) AS frequency FROM {1} GROUP BY {0} ORDER BY frequency DESC, value",
                     quote_ident(*column), quote_ident(*input));
}

BuildResult standardize(std::string_view id, const Json& props, const NodeInputs& inputs,
                        const std::vector<Column>&, bool) {
  auto input = main_input_relation(inputs);
  if (!input) return std::unexpected(missing_input_error(id));
  auto columns = prop_unicode_string_list(props, "columns");
  if (columns.empty()) return std::unexpected(std::string("Standardize needs at least one column"));
  const std::string letter_case = json_get_string(props, "case").value_or("none");
  const bool trim = prop_bool(props, "trim", true);
  const bool collapse = prop_bool(props, "collapseWhitespace", true);
  std::vector<std::string> items;
  for (const auto& c : columns) {
    std::string x = fmt::format("CAST({} AS VARCHAR)", quote_ident(c));
    if (letter_case == "upper") {
      x = fmt::format("UPPER({})", x);
    } else if (letter_case == "lower") {
      x = fmt::format("LOWER({})", x);
    } else if (letter_case == "title") {
      x = fmt::format(
          "array_to_string(list_transform(string_split({}, ' '), lambda w: upper(w[1]) || lower(w[2:])), ' ')", x);
    }
    if (collapse) x = fmt::format("regexp_replace({}, '\\s+', ' ', 'g')", x);
    if (trim) x = fmt::format("TRIM({})", x);
    items.push_back(fmt::format("{} AS {}", x, quote_ident(c)));
  }
  return fmt::format("SELECT * REPLACE ({}) FROM {}", fmt::join(items, ", "), quote_ident(*input));
}

BuildResult mask(std::string_view id, const Json& props, const NodeInputs& inputs, const std::vector<Column>&,
                 bool) {
  auto input = main_input_relation(inputs);
  if (!input) return std::unexpected(missing_input_error(id));
  // Every entry of the list masks its column or fails the build: an entry passed over would let
  // its column reach the sink in the clear.
  auto masks = prop_record_list_forms(props, "masks");
  if (!masks) return std::unexpected(fmt::format("mask: {}", masks.error()));
  std::vector<MaskEntry> entries;
  if (*masks) {
    for (std::size_t i = 0; i < (*masks)->size(); ++i) {
      auto e = mask_entry((**masks)[i]);
      if (!e) return std::unexpected(fmt::format("mask: {}", list_entry_error("masks", i, "names no column (give \"column\" as a text)")));
      entries.push_back(std::move(*e));
    }
  }
  if (entries.empty()) {
    if (auto e = mask_entry(props)) entries.push_back(std::move(*e));
  }
  std::vector<std::string> items;
  for (const auto& e : entries) {
    auto item = mask_column_expr(e.column, e.mode, e.salt, e.show_last, e.value);
    if (!item) return std::unexpected(item.error());
    items.push_back(std::move(*item));
  }
  if (items.empty()) return std::unexpected(std::string("mask: select at least one column to mask"));
  return fmt::format("SELECT * REPLACE ({}) FROM {}", fmt::join(items, ", "), quote_ident(*input));
}

BuildResult sample_adv(std::string_view id, const Json& props, const NodeInputs& inputs, const std::vector<Column>&,
                       bool) {
  auto input = main_input_relation(inputs);
  if (!input) return std::unexpected(missing_input_error(id));
  auto percent = prop_number_text(props, "percent");
  if (!percent) {
    // inf and nan are texts of a percent, just not one inside the range.
    const Json* p = find_prop(props, "percent");
    if (p != nullptr && p->is_string()) {
      std::string_view t = trim_unicode(p->get_ref<const std::string&>());
      if (auto d = number_text_value(t); d && !std::isfinite(*d))
        return std::unexpected(fmt::format("sample: percent must be between 0 and 100 (got {})", t));
    }
    return std::unexpected(std::string("sample: set a sampling percent (e.g. 10 for 10%)"));
  }
  auto value = number_text_value(*percent);
  if (!value || !std::isfinite(*value) || *value < 0 || *value > 100)
    return std::unexpected(fmt::format("sample: percent must be between 0 and 100 (got {})", *percent));
  std::string method = "reservoir";
  if (auto m = json_get_string(props, "method")) method = *m;
  if (method != "reservoir" && method != "bernoulli")
    return std::unexpected(fmt::format("sample: unknown method '{}' (use reservoir | bernoulli)", method));
  auto seed = finite_number_prop(props, "seed", "sample");
  if (!seed) return std::unexpected(seed.error());
  std::string clause = *seed ? fmt::format("{} PERCENT ({}, {})", *percent, method, **seed)
                             : fmt::format("{} PERCENT ({})", *percent, method);
  return fmt::format("SELECT * FROM {} USING SAMPLE {}", quote_ident(*input), clause);
}

BuildResult profile_adv(std::string_view id, const Json& props, const NodeInputs& inputs,
                        const std::vector<Column>&, bool) {
  auto input = main_input_relation(inputs);
  if (!input) return std::unexpected(missing_input_error(id));
  auto column = prop_unicode_trimmed_text(props, "column");
  if (!column) return std::unexpected(std::string("Column Profile (Advanced) needs a column to profile"));
  std::int64_t top_n = 10;
  if (auto text = prop_number_text(props, "topN")) {
    double v = number_text_value(*text).value_or(std::numeric_limits<double>::quiet_NaN());
    if (std::isnan(v)) {
      top_n = 0;
    } else if (v >= 9.2233720368547758e18) {
      top_n = std::numeric_limits<std::int64_t>::max();
    } else if (v <= -9.2233720368547758e18) {
      top_n = std::numeric_limits<std::int64_t>::min();
    } else {
      top_n = static_cast<std::int64_t>(v);
    }
    top_n = std::clamp<std::int64_t>(top_n, 1, 1000);
  }
  return fmt::format(
      "WITH __src AS (SELECT CAST({} AS VARCHAR) AS v FROM {}), __agg AS (SELECT COUNT(*) AS total, COUNT(*) FILTER "
      "(WHERE v IS NULL) AS null_n, approx_count_distinct(v) AS distinct_n, MIN(v) AS min_v, MAX(v) AS max_v, "
      "COUNT(*) FILTER (WHERE v IS NOT NULL) AS nonnull, COUNT(*) FILTER (WHERE v IS NOT NULL AND "
      "regexp_full_match(v, '{}')) AS email_n, COUNT(*) FILTER (WHERE v IS NOT NULL AND regexp_full_match(v, '{}')) "
      "AS int_n, COUNT(*) FILTER (WHERE v IS NOT NULL AND regexp_full_match(v, '{}')) AS dec_n, COUNT(*) FILTER "
      "(WHERE v IS NOT NULL AND regexp_full_match(v, '{}')) AS date_n FROM __src), __topn AS (SELECT v AS val, "
      "COUNT(*) AS freq FROM __src WHERE v IS NOT NULL GROUP BY v ORDER BY freq DESC, v LIMIT {}) SELECT \"metric\", "
      "\"value\", \"count\", \"pct\" FROM (SELECT 'column' AS \"metric\", '{}' AS \"value\", NULL::BIGINT AS "
      "\"count\", NULL::DOUBLE AS \"pct\", 0 AS \"_ord\" UNION ALL SELECT 'count', CAST(total AS VARCHAR), total, "
      "100.0, 1 FROM __agg UNION ALL SELECT 'null_count', CAST(null_n AS VARCHAR), null_n, "
      "ROUND(100.0*null_n/NULLIF(total,0),4), 2 FROM __agg UNION ALL SELECT 'null_pct', "
      "CAST(ROUND(100.0*null_n/NULLIF(total,0),4) AS VARCHAR)||'%', null_n, ROUND(100.0*null_n/NULLIF(total,0),4), 3 "
      "FROM __agg UNION ALL SELECT 'distinct_approx', CAST(distinct_n AS VARCHAR), distinct_n, NULL, 4 FROM __agg "
      "UNION ALL SELECT 'min', min_v, NULL, NULL, 5 FROM __agg UNION ALL SELECT 'max', max_v, NULL, NULL, 6 FROM "
      "__agg UNION ALL SELECT 'pattern_email', CAST(ROUND(100.0*email_n/NULLIF(nonnull,0),4) AS VARCHAR)||'%', "
      "email_n, ROUND(100.0*email_n/NULLIF(nonnull,0),4), 7 FROM __agg UNION ALL SELECT 'pattern_integer', "
      "CAST(ROUND(100.0*int_n/NULLIF(nonnull,0),4) AS VARCHAR)||'%', int_n, ROUND(100.0*int_n/NULLIF(nonnull,0),4), "
      "8 FROM __agg UNION ALL SELECT 'pattern_decimal', CAST(ROUND(100.0*dec_n/NULLIF(nonnull,0),4) AS "
      "VARCHAR)||'%', dec_n, ROUND(100.0*dec_n/NULLIF(nonnull,0),4), 9 FROM __agg UNION ALL SELECT 'pattern_date', "
      "CAST(ROUND(100.0*date_n/NULLIF(nonnull,0),4) AS VARCHAR)||'%', date_n, "
      "ROUND(100.0*date_n/NULLIF(nonnull,0),4), 10 FROM __agg UNION ALL SELECT 'top_value', __topn.val, "
      "__topn.freq, ROUND(100.0*__topn.freq/NULLIF((SELECT total FROM __agg),0),4), 11 FROM __topn) ORDER BY "
      "\"_ord\", \"count\" DESC NULLS LAST, \"value\"",
      quote_ident(*column), quote_ident(*input), "^[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}$", "^-?[0-9]+$",
      "^-?[0-9]*\\.[0-9]+$", "^\\d{4}-\\d{2}-\\d{2}$", top_n, escape_sql_literal(*column));
}

namespace {

struct ClassifyPattern {
  std::string_view name;
  bool pii;
  std::string_view predicate;
};

// Order matters: the first type whose share equals the best share wins.
constexpr ClassifyPattern kClassifyPatterns[] = {
    {"email", true, "regexp_full_match(col_val, '[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}')"},
    {"ssn", true, "regexp_full_match(col_val, '\\d{3}-\\d{2}-\\d{4}')"},
    {"uuid", true,
     "regexp_full_match(col_val, '[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}')"},
    {"ipv4", true, "regexp_full_match(col_val, '(25[0-5]|2[0-4]\\d|1?\\d?\\d)(\\.(25[0-5]|2[0-4]\\d|1?\\d?\\d)){3}')"},
    {"url", false, "regexp_full_match(col_val, 'https?://[^ ]+')"},
    {"date", false, "regexp_full_match(col_val, '\\d{4}-\\d{2}-\\d{2}([T ]\\d{2}:\\d{2}(:\\d{2})?)?')"},
    {"credit_card", true, "regexp_full_match(replace(replace(col_val, ' ', ''), '-', ''), '\\d{13,16}')"},
    {"phone", true, "regexp_full_match(col_val, '[+]?[-0-9 ().]{7,}')"},
};

std::vector<std::string> pii_type_literals() {
  std::vector<std::string> out;
  for (const auto& p : kClassifyPatterns)
    if (p.pii) out.push_back(fmt::format("'{}'", p.name));
  return out;
}

}  // namespace

BuildResult classify(std::string_view id, const Json& props, const NodeInputs& inputs, const std::vector<Column>&,
                     bool) {
  auto input = main_input_relation(inputs);
  if (!input) return std::unexpected(missing_input_error(id));
  double threshold = 0.8;
  if (const Json* t = find_prop(props, "threshold"); t != nullptr && t->is_number()) threshold = t->get<double>();
  threshold = std::clamp(threshold, 0.0, 1.0);
  auto columns = prop_unicode_string_list(props, "columns");
  std::string source;
  if (columns.empty()) {
    source = "COLUMNS(*)::VARCHAR";
  } else {
    std::vector<std::string> items;
    for (const auto& c : columns) items.push_back(fmt::format("CAST({0} AS VARCHAR) AS {0}", quote_ident(c)));
    source = fmt::format("{}", fmt::join(items, ", "));
  }
  std::vector<std::string> counts, rates, greatest;
  std::string decision = fmt::format("CASE WHEN best_rate < {} THEN 'text' ", plain_decimal(threshold));
  for (const auto& p : kClassifyPatterns) {
    counts.push_back(fmt::format("COUNT(*) FILTER (WHERE col_val IS NOT NULL AND {})::DOUBLE AS n_{}", p.predicate, p.name));
    rates.push_back(fmt::format("n_{0} / NULLIF(sample_count, 0) AS r_{0}", p.name));
    greatest.push_back(fmt::format("COALESCE(r_{}, 0)", p.name));
    decision += fmt::format("WHEN r_{0} = best_rate THEN '{0}' ", p.name);
  }
  decision += "ELSE 'text' END";
  return fmt::format(
      "WITH __cls_src AS (SELECT {} FROM {}), __cls_m AS (FROM __cls_src UNPIVOT INCLUDE NULLS (col_val FOR col_name "
      "IN (COLUMNS(*)))), __cls_agg AS (SELECT col_name, COUNT(col_val) AS sample_count, {} FROM __cls_m GROUP BY "
      "col_name), __cls_rates AS (SELECT col_name, sample_count, {} FROM __cls_agg), __cls_best AS (SELECT *, "
      "GREATEST({}) AS best_rate FROM __cls_rates), __cls_done AS (SELECT col_name, sample_count, best_rate, {} AS "
      "detected_type FROM __cls_best) SELECT col_name AS \"column\", detected_type, round(best_rate, 4) AS "
      "match_rate, sample_count, detected_type IN ({}) AS is_pii FROM __cls_done ORDER BY col_name",
      source, quote_ident(*input), fmt::join(counts, ", "), fmt::join(rates, ", "), fmt::join(greatest, ", "),
      decision, fmt::join(pii_type_literals(), ", "));
}

}  // namespace builders::quality
}  // namespace sorbel
