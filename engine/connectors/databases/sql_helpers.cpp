#include "engine/connectors/databases/sql_helpers.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <map>

#include "engine/base/json/exact_number.h"
#include "engine/base/json/text.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/readers/column_writes.h"

namespace sorbel {

namespace {

// A type DuckDB prints in one word or few, or as DECIMAL(p,s): safe to write into a CAST.
bool plain_scalar_type(std::string_view type) {
  if (type.empty()) return false;
  if (type.starts_with("DECIMAL(") && type.ends_with(")")) {
    for (char c : type.substr(8, type.size() - 9))
      if (!((c >= '0' && c <= '9') || c == ',' || c == ' ')) return false;
    return true;
  }
  for (char c : type)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '_')) return false;
  return true;
}

bool text_type(std::string_view type) {
  return type == "VARCHAR" || type == "TEXT" || type == "STRING" || type == "JSON";
}

// The scale of an exact numeric type: 0 for the integers, s of DECIMAL(p,s) (bare DECIMAL is
// DECIMAL(18,3)); none for any other type.
std::optional<int> exact_numeric_scale(std::string_view type) {
  static constexpr std::string_view kIntegers[] = {"TINYINT",  "SMALLINT",  "INTEGER",  "BIGINT",  "HUGEINT",
                                                   "UTINYINT", "USMALLINT", "UINTEGER", "UBIGINT", "UHUGEINT",
                                                   "INT",      "INT2",      "INT4",     "INT8",    "INT1"};
  for (std::string_view t : kIntegers)
    if (type == t) return 0;
  if (type == "DECIMAL" || type == "NUMERIC") return 3;
  for (std::string_view prefix : {std::string_view("DECIMAL("), std::string_view("NUMERIC(")}) {
    if (!type.starts_with(prefix) || !type.ends_with(")")) continue;
    const std::string_view inner = type.substr(prefix.size(), type.size() - prefix.size() - 1);
    const std::size_t comma = inner.find(',');
    if (comma == std::string_view::npos) return 0;
    int scale = 0;
    const std::string_view digits = trim_view(inner.substr(comma + 1));
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), scale);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return scale;
  }
  return std::nullopt;
}

// The condition under which a non-NULL value `c` of type `source` does not survive its cast to
// `target`; none when the column needs no value check.
std::optional<std::string> changed_condition(const std::string& c, std::string_view source, std::string_view target) {
  if (source == target || text_type(target)) return std::nullopt;
  const std::string cast = fmt::format("TRY_CAST({} AS {})", c, target);
  if (text_type(source)) {
    // Text reads as a number of its own digits: a digit past the column's scale would be
    // rounded away, and an exponent form compares as the double it spells.
    if (auto scale = exact_numeric_scale(target)) {
      return fmt::format("({0} IS NULL OR (regexp_matches({1}, '[eE]') AND TRY_CAST({1} AS DOUBLE) IS DISTINCT FROM "
                         "CAST({0} AS DOUBLE)) OR (NOT regexp_matches({1}, '[eE]') AND regexp_matches({1}, "
                         "'\\.[0-9]{{{2}}}[0-9]*[1-9]')))",
                         cast, c, *scale);
    }
    // A float keeps only so many digits of a text: a number of more changes.
    if (target == "DOUBLE" || target == "FLOAT" || target == "REAL" || target == "FLOAT4" || target == "FLOAT8")
      return fmt::format("({0} IS NULL OR {1})", cast,
                         number_text_changed_sql(c, fmt::format("CAST({} AS VARCHAR)", cast)));
    return fmt::format("{} IS NULL", cast);
  }
  if (!plain_scalar_type(source)) return fmt::format("{} IS NULL", cast);
  return fmt::format("({0} IS NULL OR TRY_CAST({0} AS {1}) IS DISTINCT FROM {2})", cast, source, c);
}

}  // namespace

Result<std::optional<ColumnWriteFault>> check_column_writes(const EngineContext& ctx, const std::string& database,
                                                            std::string_view relation,
                                                            std::span<const ColumnWriteCheck> checks) {
  const std::vector<ColumnPair> described = describe_relation_columns(ctx, database, relation);
  return check_column_writes(ctx, database, relation, checks, described);
}

Result<std::optional<ColumnWriteFault>> check_column_writes(const EngineContext& ctx, const std::string& database,
                                                            std::string_view relation,
                                                            std::span<const ColumnWriteCheck> checks,
                                                            std::span<const ColumnPair> described) {
  constexpr std::size_t kExampleChars = 80;
  constexpr std::string_view kRow = "\"__sorbel_write_check_row\"";
  std::map<std::string, std::string> source_types;
  for (const auto& [name, type] : described) source_types.emplace(name, ascii_upper(trim_view(type)));
  std::vector<std::string> items, columns;
  std::vector<bool> valued(checks.size(), false);
  for (std::size_t i = 0; i < checks.size(); ++i) {
    const ColumnWriteCheck& check = checks[i];
    auto source = source_types.find(check.name);
    if (source == source_types.end()) continue;
    const std::string c = quote_ident(check.name);
    columns.push_back(c);
    const std::string target = ascii_upper(trim_view(check.target));
    if (auto changed = changed_condition(c, source->second, target)) {
      valued[i] = true;
      const std::string bad = fmt::format("{} IS NOT NULL AND {}", c, *changed);
      items.push_back(fmt::format("count(*) FILTER (WHERE {}) AS bad_{}", bad, i));
      items.push_back(fmt::format("min({}) FILTER (WHERE {}) AS row_{}", kRow, bad, i));
      // The value back in its own type, shown where the column's own text looks the same (a
      // FLOAT prints 0.1 for the 0.10000000149011612 it holds).
      const std::string back = plain_scalar_type(source->second) && !text_type(source->second)
                                   ? fmt::format("CAST(TRY_CAST(TRY_CAST({} AS {}) AS {}) AS VARCHAR)", c, target,
                                                 source->second)
                                   : std::string("NULL");
      items.push_back(fmt::format("arg_min({{'v': CAST({} AS VARCHAR), 's': CAST(TRY_CAST({} AS {}) AS VARCHAR), "
                                  "'b': {}}}, {}) FILTER (WHERE {}) AS example_{}",
                                  c, c, target, back, kRow, bad, i));
    }
    if (check.required) {
      items.push_back(fmt::format("count(*) FILTER (WHERE {} IS NULL) AS nulls_{}", c, i));
      items.push_back(fmt::format("min({}) FILTER (WHERE {} IS NULL) AS null_row_{}", kRow, c, i));
    }
  }
  if (items.empty()) return std::optional<ColumnWriteFault>();
  TRY_ASSIGN(std::vector<JsonValue> rows,
             duckdb_query_json_rows(ctx, database,
                                    fmt::format("SELECT {} FROM (SELECT {}, row_number() OVER () AS {} FROM {});",
                                                fmt::join(items, ", "), fmt::join(columns, ", "), kRow,
                                                quote_ident(relation))));
  if (rows.empty()) return std::optional<ColumnWriteFault>();
  const Json& r = rows.front().get();
  auto count = [&](const std::string& key) -> std::uint64_t {
    auto it = r.find(key);
    return it != r.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
  };
  auto cut = [&](std::string text) {
    if (text.size() > kExampleChars) text = text.substr(0, kExampleChars) + "...";
    return text;
  };
  for (std::size_t i = 0; i < checks.size(); ++i) {
    if (valued[i])
      if (const std::uint64_t bad = count(fmt::format("bad_{}", i)); bad > 0) {
        ColumnWriteFault fault{i, false, bad, count(fmt::format("row_{}", i)), {}, std::nullopt};
        if (auto example = r.find(fmt::format("example_{}", i)); example != r.end() && example->is_object()) {
          if (auto v = example->find("v"); v != example->end() && v->is_string()) fault.example = cut(v->get<std::string>());
          if (auto w = example->find("s"); w != example->end() && w->is_string()) fault.stored = cut(w->get<std::string>());
          if (auto b = example->find("b"); fault.stored == fault.example && b != example->end() && b->is_string())
            fault.stored = cut(b->get<std::string>());
        }
        return std::optional<ColumnWriteFault>(std::move(fault));
      }
    if (checks[i].required)
      if (const std::uint64_t nulls = count(fmt::format("nulls_{}", i)); nulls > 0)
        return std::optional<ColumnWriteFault>(
            ColumnWriteFault{i, true, nulls, count(fmt::format("null_row_{}", i)), {}, std::nullopt});
  }
  return std::optional<ColumnWriteFault>();
}

std::string column_write_fault_text(const ColumnWriteCheck& check, const ColumnWriteFault& fault,
                                    std::string_view type) {
  const std::string& column = check.shown.empty() ? check.name : check.shown;
  const std::string values = fault.count == 1 ? "1 value of the column" : fmt::format("{} values of the column", fault.count);
  if (fault.stored)
    return fmt::format("column {} holds '{}' in row {}, which {} would store as '{}' ({} would change); round or cast it "
                       "upstream to write it",
                       column, fault.example, fault.row, type, *fault.stored, values);
  return fmt::format("column {} holds '{}' in row {}, which cannot be written as {} ({} {} not fit)", column,
                     fault.example, fault.row, type, values, fault.count == 1 ? "does" : "do");
}

std::string column_write_nulls_text(const ColumnWriteCheck& check, const ColumnWriteFault& fault,
                                    std::string_view where) {
  const std::string& column = check.shown.empty() ? check.name : check.shown;
  return fmt::format("column {} is not nullable in {}, but {} row{} NULL (the first is row {})", column, where,
                     fault.count, fault.count == 1 ? " holds" : "s hold", fault.row);
}

std::vector<ColumnPair> describe_relation_columns(const EngineContext& ctx, const std::string& database,
                                                  std::string_view relation) {
  std::vector<ColumnPair> out;
  auto rows = duckdb_query_json_rows(ctx, database, "DESCRIBE " + quote_ident(relation));
  if (!rows) return out;
  for (const JsonValue& row : *rows) {
    const Json& r = row.get();
    if (!r.is_object()) continue;
    auto name = r.find("column_name");
    if (name == r.end() || !name->is_string()) continue;
    auto type = r.find("column_type");
    out.emplace_back(name->get<std::string>(),
                     type != r.end() && type->is_string() ? type->get<std::string>() : std::string("VARCHAR"));
  }
  return out;
}

Result<std::vector<ColumnPair>> describe_columns_sql(const EngineContext& ctx, const std::string& database,
                                                     std::string_view sql) {
  TRY_ASSIGN(std::vector<JsonValue> rows, duckdb_query_json_rows(ctx, database, sql));
  std::vector<ColumnPair> out;
  for (const JsonValue& row : rows) {
    const Json& r = row.get();
    if (!r.is_object()) continue;
    auto name = r.find("column_name");
    auto type = r.find("column_type");
    if (name == r.end() || type == r.end() || !name->is_string() || !type->is_string()) continue;
    out.emplace_back(name->get<std::string>(), type->get<std::string>());
  }
  return out;
}

std::vector<std::string> columns_not_in(std::span<const std::string> names, const std::set<std::string>& set) {
  std::vector<std::string> out;
  for (const std::string& name : names)
    if (!set.contains(name)) out.push_back(name);
  return out;
}

std::vector<ColumnPair> pair_names_missing_from(std::span<const ColumnPair> pairs,
                                                std::span<const std::string> names) {
  std::set<std::string> known(names.begin(), names.end());
  std::vector<ColumnPair> out;
  for (const ColumnPair& pair : pairs)
    if (!known.contains(pair.first)) out.push_back(pair);
  return out;
}

std::vector<std::string> names_missing_from_pairs(std::span<const std::string> names,
                                                  std::span<const ColumnPair> pairs) {
  std::set<std::string> known;
  for (const ColumnPair& pair : pairs) known.insert(pair.first);
  return columns_not_in(names, known);
}

std::vector<std::string> merge_update_assignments_backtick(std::span<const std::string> columns,
                                                           const std::set<std::string>& keys) {
  std::vector<std::string> out;
  for (const std::string& c : columns_not_in(columns, keys)) {
    std::string q = quote_ident_backtick(c);
    out.push_back(fmt::format("t.{0} = s.{0}", q));
  }
  return out;
}

std::vector<std::string> merge_update_assignments_quoted(std::span<const std::string> columns,
                                                         const std::set<std::string>& keys) {
  std::vector<std::string> out;
  for (const std::string& c : columns_not_in(columns, keys)) {
    std::string q = quote_ident(c);
    out.push_back(fmt::format("{0} = s.{0}", q));
  }
  return out;
}

std::string sql_cast_expr(std::string_view expression, std::string_view type_name) {
  return fmt::format("CAST({} AS {})", expression, type_name);
}

std::string clean_sql_type(std::string_view type_text) {
  std::string kept;
  for (char c : type_text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
              c == '(' || c == ')' || c == ',';
    if (ok) kept.push_back(c);
  }
  std::string out(trim_view(kept));
  return out.empty() ? std::string("VARCHAR") : out;
}

std::optional<std::string> json_field_text(const Json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return json_to_compact(*it);
}

std::vector<ColumnPair> name_type_pairs(std::span<const JsonValue> rows) {
  std::vector<ColumnPair> out;
  for (const JsonValue& row : rows) {
    auto name = json_field_text(row.get(), "name");
    auto type = json_field_text(row.get(), "type");
    if (name && type) out.emplace_back(std::move(*name), std::move(*type));
  }
  return out;
}

U32Piece next_u32_piece(std::span<const std::string_view> pieces, std::size_t& pos) {
  if (pos >= pieces.size()) return U32Piece{true, std::nullopt};
  std::string_view piece = trim_view(pieces[pos++]);
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return {};
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc() || end != piece.data() + piece.size()) return {};
  return U32Piece{false, value};
}

Result<void> push_positional_rows(Spill& spill, std::span<const std::string> columns,
                                  std::span<const Json> rows) {
  for (const Json& row : rows) {
    Json object = Json::object();
    for (std::size_t i = 0; i < columns.size(); ++i)
      object[columns[i]] = row.is_array() && row.size() > i ? row[i] : Json(nullptr);
    TRY(spill_push_row(spill, object));
  }
  return {};
}

Result<std::vector<JsonValue>> postgres_source_query(const EngineContext& ctx, const std::string& database,
                                                     std::string_view setup_sql, std::string_view query) {
  return duckdb_query_json_rows(
      ctx, database, fmt::format("{}SELECT * FROM postgres_query('sorbel_src', {});", setup_sql, quote_sql_literal(query)));
}

EngineError delta_config_error(std::string_view message) {
  return EngineError::config(fmt::format("snk.delta: {}", message));
}

EngineError postgres_cdc_error(std::string_view message) {
  return EngineError::config(fmt::format("src.postgres.cdc: {}", message));
}

std::optional<std::uint64_t> stage_batch_size(const Json& settings) {
  if (!settings.is_object()) return std::nullopt;
  auto it = settings.find("batch_size");
  if (it == settings.end()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > 0) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() > 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::string_view trim_trailing_semicolons(std::string_view text) {
  std::string_view t = trim_view(text);
  while (!t.empty() && (t.back() == ';' || is_ascii_space(t.back()))) t.remove_suffix(1);
  return t;
}

bool json_is_numeric(const Json* value) {
  if (value == nullptr) return false;
  if (is_json_number(*value)) return true;
  if (!value->is_string()) return false;
  std::string_view text = trim_view(value->get_ref<const std::string&>());
  if (text.empty()) return false;
  double parsed = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace sorbel
