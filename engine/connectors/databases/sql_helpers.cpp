#include "engine/connectors/databases/sql_helpers.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <charconv>

#include "engine/base/json/exact_number.h"
#include "engine/base/json/text.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/exec/duckdb/driver.h"

namespace sorbel {

Result<std::optional<ColumnWriteFault>> check_column_writes(const EngineContext& ctx, const std::string& database,
                                                            std::string_view relation,
                                                            std::span<const ColumnWriteCheck> checks) {
  constexpr std::size_t kExampleChars = 80;
  std::vector<std::string> items;
  for (std::size_t i = 0; i < checks.size(); ++i) {
    const ColumnWriteCheck& check = checks[i];
    const std::string c = quote_ident(check.name);
    if (check.cast) {
      const std::string bad = fmt::format("{} IS NOT NULL AND TRY_CAST({} AS {}) IS NULL", c, c, check.target);
      items.push_back(fmt::format("count(*) FILTER (WHERE {}) AS bad_{}", bad, i));
      items.push_back(fmt::format("min(CAST({} AS VARCHAR)) FILTER (WHERE {}) AS example_{}", c, bad, i));
    }
    if (check.required) items.push_back(fmt::format("count(*) FILTER (WHERE {} IS NULL) AS nulls_{}", c, i));
  }
  if (items.empty()) return std::optional<ColumnWriteFault>();
  TRY_ASSIGN(std::vector<JsonValue> rows,
             duckdb_query_json_rows(ctx, database,
                                    fmt::format("SELECT {} FROM {};", fmt::join(items, ", "), quote_ident(relation))));
  if (rows.empty()) return std::optional<ColumnWriteFault>();
  const Json& r = rows.front().get();
  auto count = [&](const std::string& key) -> std::uint64_t {
    auto it = r.find(key);
    return it != r.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
  };
  for (std::size_t i = 0; i < checks.size(); ++i) {
    if (checks[i].cast)
      if (const std::uint64_t bad = count(fmt::format("bad_{}", i)); bad > 0) {
        auto example = r.find(fmt::format("example_{}", i));
        std::string text = example != r.end() && example->is_string() ? example->get<std::string>() : "";
        if (text.size() > kExampleChars) text = text.substr(0, kExampleChars) + "...";
        return std::optional<ColumnWriteFault>(ColumnWriteFault{i, false, bad, std::move(text)});
      }
    if (checks[i].required)
      if (const std::uint64_t nulls = count(fmt::format("nulls_{}", i)); nulls > 0)
        return std::optional<ColumnWriteFault>(ColumnWriteFault{i, true, nulls, {}});
  }
  return std::optional<ColumnWriteFault>();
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
