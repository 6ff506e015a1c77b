// Vector similarity search, geometry checks, surrogate keys and sessions.

#include <cmath>
#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/builders/builder_helpers.h"
#include "engine/builders/quality/helpers.h"
#include "engine/builders/relational/helpers.h"
#include "engine/builders/quality/internal.h"
#include "engine/base/json/text.h"
#include "engine/base/sql/text.h"

namespace sorbel::builders::quality {

namespace {

// The entries of the list property `key` as doubles: the array, or the text of one the form
// stores, each entry a number; the reader's account of the problem otherwise, naming the entry.
std::expected<std::optional<std::vector<double>>, std::string> number_list(const Json& props, std::string_view key) {
  auto listed = prop_json_list_forms(props, key);
  if (!listed) return std::unexpected(std::move(listed.error()));
  if (!*listed) return std::nullopt;
  std::vector<double> out;
  for (std::size_t i = 0; i < (*listed)->size(); ++i) {
    const Json& v = (**listed)[i];
    if (!v.is_number()) return std::unexpected(list_entry_error(key, i, "is not a number a double holds"));
    out.push_back(v.get<double>());
  }
  return std::optional<std::vector<double>>(std::move(out));
}

std::string geometry_column_prop(const Json& props) {
  return prop_unicode_trimmed_text(props, "geometryColumn").value_or("geometry");
}

struct GeometryInput {
  std::string in;  // quoted input relation
  std::string g;   // the column cast to GEOMETRY
};

std::expected<GeometryInput, std::string> geometry_input(std::string_view id, const Json& props,
                                                         const NodeInputs& inputs) {
  auto input = main_input_relation(inputs);
  if (!input) return std::unexpected(missing_input_error(id));
  return GeometryInput{quote_ident(*input), fmt::format("CAST({} AS GEOMETRY)", quote_ident(geometry_column_prop(props)))};
}

// The non-blank text property as written, or the fallback.
std::string nonblank_text_or(const Json& props, std::string_view key, std::string_view fallback) {
  auto text = json_get_string(props, key);
  if (text && !trim_unicode(*text).empty()) return *text;
  return std::string(fallback);
}

}  // namespace

BuildResult vector_search(std::string_view id, const Json& props, const NodeInputs& inputs,
                          const std::vector<Column>&, bool) {
  auto input = main_input_relation(inputs);
  if (!input) return std::unexpected(missing_input_error(id));
  auto column = json_get_string(props, "vectorColumn");
  if (!column || column->empty()) return std::unexpected(std::string("Vector Search needs a vector column"));
  auto elements = number_list(props, "targetVector");
  if (!elements) return std::unexpected(fmt::format("Vector Search: {}", elements.error()));
  if (!*elements) return std::unexpected(std::string("Vector Search needs a target vector (JSON array of floats)"));
  auto dimension = value_as_u64(find_prop(props, "dimension"));
  if (!dimension || *dimension == 0) return std::unexpected(std::string("Vector Search needs a positive dimension"));
  const std::string metric = json_get_string(props, "distanceMetric").value_or("cosine");
  const auto top_k = value_as_u64(find_prop(props, "topK"));
  std::string output = "similarity_score";
  if (auto o = json_get_string(props, "outputColumn"); o && !o->empty()) output = *o;

  if ((*elements)->size() != *dimension) {
    return std::unexpected(
        fmt::format("Vector Search: target vector has {} elements but dimension is {}", (*elements)->size(), *dimension));
  }
  std::vector<std::string> texts;
  for (double d : **elements) texts.push_back(plain_decimal(d));
  std::string function = "array_cosine_similarity", order = "DESC";
  if (metric == "l2" || metric == "distance") {
    function = "array_distance";
    order = "ASC";
  } else if (metric == "inner_product" || metric == "dot") {
    function = "array_inner_product";
  }
  const std::string out = quote_ident(output);
  std::string sql = fmt::format("SELECT *, {}(CAST({} AS FLOAT[{}]), [{}]::FLOAT[{}]) AS {} FROM {}", function,
                                quote_ident(*column), *dimension, fmt::join(texts, ","), *dimension, out,
                                quote_ident(*input));
  if (top_k && *top_k >= 1) sql = fmt::format("{} ORDER BY {} {} LIMIT {}", sql, out, order, *top_k);
  return sql;
}

BuildResult geomvalidate(std::string_view id, const Json& props, const NodeInputs& inputs,
                         const std::vector<Column>&, bool) {
  auto g = geometry_input(id, props, inputs);
  if (!g) return std::unexpected(g.error());
  auto mode = json_get_string(props, "mode");
  if (mode == "valid") return fmt::format("SELECT * FROM {} WHERE ST_IsValid({})", g->in, g->g);
  if (mode == "invalid") return fmt::format("SELECT * FROM {} WHERE NOT ST_IsValid({})", g->in, g->g);
  return fmt::format("SELECT *, ST_IsValid({}) AS is_valid FROM {}", g->g, g->in);
}

BuildResult geomempty(std::string_view id, const Json& props, const NodeInputs& inputs, const std::vector<Column>&,
                      bool) {
  auto g = geometry_input(id, props, inputs);
  if (!g) return std::unexpected(g.error());
  auto mode = json_get_string(props, "mode");
  if (mode == "empty") return fmt::format("SELECT * FROM {} WHERE ST_IsEmpty({})", g->in, g->g);
  if (mode == "nonempty") return fmt::format("SELECT * FROM {} WHERE NOT ST_IsEmpty({})", g->in, g->g);
  return fmt::format("SELECT *, ST_IsEmpty({}) AS is_empty FROM {}", g->g, g->in);
}

BuildResult geomrepair(std::string_view id, const Json& props, const NodeInputs& inputs, const std::vector<Column>&,
                       bool) {
  auto g = geometry_input(id, props, inputs);
  if (!g) return std::unexpected(g.error());
  std::string expr = json_get_string(props, "mode") == "invalid"
                         ? fmt::format("CASE WHEN ST_IsValid({0}) THEN {0} ELSE ST_MakeValid({0}) END", g->g)
                         : fmt::format("ST_MakeValid({})", g->g);
  return fmt::format("SELECT * REPLACE ({} AS {}) FROM {}", expr, quote_ident(geometry_column_prop(props)), g->in);
}

BuildResult surrogatekey(std::string_view id, const Json& props, const NodeInputs& inputs,
                         const std::vector<Column>&, bool) {
  auto input = main_input_relation(inputs);
  if (!input) return std::unexpected(missing_input_error(id));
  const std::string output = nonblank_text_or(props, "outputColumn", "surrogate_key");
  auto keys = prop_unicode_string_list(props, "keyColumns");
  if (keys.empty()) return std::unexpected(std::string("Surrogate Key needs at least one business key column"));
  const std::string mode = json_get_string(props, "mode").value_or("hash");
  std::string expr;
  if (mode == "hash") {
    std::string separator = "||";
    if (auto s = json_get_string(props, "separator"); s && !s->empty()) separator = *s;
    std::vector<std::string> parts;
    for (const auto& k : keys) parts.push_back(fmt::format("CAST({} AS VARCHAR)", quote_ident(k)));
    expr = fmt::format("md5(concat_ws({}, {}))", sql_string_literal(separator), fmt::join(parts, ", "));
  } else if (mode == "sequence") {
    expr = fmt::format("row_number() OVER (ORDER BY {})", join_quoted(keys));
  } else {
    return std::unexpected(fmt::format("Surrogate Key: unknown mode '{}' (use hash | sequence)", mode));
  }
  return fmt::format("SELECT *, {} AS {} FROM {}", expr, quote_ident(output), quote_ident(*input));
}

BuildResult sessionize(std::string_view id, const Json& props, const NodeInputs& inputs, const std::vector<Column>&,
                       bool) {
  auto input = main_input_relation(inputs);
  if (!input) return std::unexpected(missing_input_error(id));
  auto order_by = json_get_string(props, "orderBy");
  if (!order_by || trim_unicode(*order_by).empty())
    return std::unexpected(std::string("Sessionize needs an Order By column (the event timestamp)"));
  auto gap_text = finite_number_prop(props, "gap", "Sessionize");
  if (!gap_text) return std::unexpected(gap_text.error());
  std::optional<double> gap = *gap_text ? number_text_value(**gap_text) : std::nullopt;
  if (!gap || !(*gap > 0)) return std::unexpected(std::string("Sessionize needs a positive inactivity gap"));
  const std::string unit = ascii_lower(json_get_string(props, "gapUnit").value_or("minutes"));
  double factor = 0;
  if (unit == "second" || unit == "seconds") factor = 1;
  else if (unit == "minute" || unit == "minutes") factor = 60;
  else if (unit == "hour" || unit == "hours") factor = 3600;
  else return std::unexpected(fmt::format("Sessionize: unknown gap unit '{}' (use seconds | minutes | hours)", unit));
  const double seconds = *gap * factor;
  if (!std::isfinite(seconds)) return std::unexpected(std::string("Sessionize needs a positive inactivity gap"));

  const std::string o = quote_ident(*order_by);
  const std::string sc = quote_ident(nonblank_text_or(props, "sessionColumn", "session_id"));
  auto partition = prop_unicode_string_list(props, "partitionBy");
  const std::string pb = partition.empty() ? std::string() : fmt::format("PARTITION BY {} ", join_quoted(partition));
  std::string base = fmt::format(
      "WITH __flag AS (SELECT *, CASE WHEN lag({0}) OVER w IS NULL OR (epoch(CAST({0} AS TIMESTAMP)) - "
      "epoch(CAST(lag({0}) OVER w AS TIMESTAMP))) > {1} THEN 1 ELSE 0 END AS __new_sess FROM {2} WINDOW w AS "
      "({3}ORDER BY {0})), __sid AS (SELECT * EXCLUDE (__new_sess), SUM(__new_sess) OVER ({3}ORDER BY {0}) AS {4} "
      "FROM __flag)",
      o, plain_decimal(seconds), quote_ident(*input), pb, sc);
  if (!prop_bool(props, "emitSeq", true)) return fmt::format("{} SELECT * FROM __sid", base);
  const std::string pb2 = partition.empty() ? fmt::format("PARTITION BY {} ", sc)
                                            : fmt::format("PARTITION BY {}, {} ", join_quoted(partition), sc);
  return fmt::format("{} SELECT *, ROW_NUMBER() OVER ({}ORDER BY {}) AS {} FROM __sid", base, pb2, o,
                     quote_ident(nonblank_text_or(props, "seqColumn", "session_seq")));
}

}  // namespace sorbel::builders::quality
