#include "engine/connectors/databases/layer/sink_rules.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/text.h"
#include "engine/connectors/databases/layer/layer_files.h"
#include "engine/connectors/databases/sql_helpers.h"
#include "engine/exec/duckdb/driver.h"

namespace sorbel {

Result<void> check_rows_taken(std::string_view family, std::string_view target, std::uint64_t sent,
                              std::uint64_t taken, std::string_view left) {
  if (taken == sent) return {};
  return query_error(fmt::format("{}: {} sent to {}, but the database took {}; {}", family, layer_rows_word(sent),
                                 target, taken, left));
}

Result<std::uint64_t> copied_rows_count(std::string_view family, const std::vector<JsonValue>& copy_output) {
  if (!copy_output.empty()) {
    const Json& first = copy_output.front().get();
    if (auto it = first.find("Count"); it != first.end() && it->is_number_unsigned()) return it->get<std::uint64_t>();
  }
  return query_error(fmt::format("{}: DuckDB did not say how many rows it wrote for the copy", family));
}

std::optional<std::string_view> non_finite_name(std::string_view duckdb_text) {
  const std::string text = ascii_lower(duckdb_text);
  if (text == "nan" || text == "-nan") return "NaN";
  if (text == "inf" || text == "infinity") return "Infinity";
  if (text == "-inf" || text == "-infinity") return "-Infinity";
  return std::nullopt;
}

EngineError unstorable_value_error(std::string_view family, std::string_view peer, std::string_view column,
                                   std::string_view value, std::uint64_t row) {
  return EngineError::query(fmt::format(
      "{}: column {} holds {} in row {} of the rows to write, which {} cannot store (replace it upstream, for "
      "example with NULL)",
      family, column, value, row, peer));
}

EngineError missing_conflict_key_error(std::string_view family, std::string_view table,
                                       const std::vector<std::string>& conflict_columns) {
  std::string key;
  for (const std::string& k : conflict_columns) key += (key.empty() ? "" : ", ") + k;
  return EngineError::query(fmt::format(
      "{}: upsert into {} needs a unique index over its conflict columns ({}), which the table does not have: the "
      "server matches the rows to replace by such an index, so without one each run would add the rows again beside "
      "the old ones or fail; add one (ALTER TABLE ... ADD UNIQUE ({})) or write in another mode",
      family, table, key, key));
}

std::string nanoseconds_note(const std::vector<std::pair<std::string, std::string>>& duckdb_types,
                             std::string_view peer, std::string_view keeps) {
  std::string out;
  for (const auto& [name, type] : duckdb_types)
    if (ascii_upper(trim_view(type)) == "TIMESTAMP_NS")
      out += fmt::format("; column {} holds nanoseconds, which {} {} to microseconds", name, peer, keeps);
  return out;
}

SinkStopNote::SinkStopNote(const NativeCall& call, std::string target)
    : note_(call.stop_note), target_(std::move(target)) {
  if (note_ != nullptr) *note_ = fmt::format("nothing was written to {}", target_);
}

void SinkStopNote::kept(std::string left) {
  if (note_ != nullptr) *note_ = std::move(left);
}

void SinkStopNote::committing() {
  if (note_ != nullptr)
    *note_ = fmt::format("the stop came while the write to {} was being committed, so whether it was written is unknown",
                         target_);
}

std::optional<std::string> server_numeric_duckdb_type(std::string_view data_type, std::optional<std::uint64_t> precision,
                                                      std::optional<std::uint64_t> scale, bool is_unsigned) {
  struct Integer {
    std::string_view server, duckdb, duckdb_unsigned;
  };
  static constexpr Integer kIntegers[] = {
      {"tinyint", "TINYINT", "UTINYINT"},   {"smallint", "SMALLINT", "USMALLINT"}, {"mediumint", "INTEGER", "UINTEGER"},
      {"integer", "INTEGER", "UINTEGER"},   {"int", "INTEGER", "UINTEGER"},        {"bigint", "BIGINT", "UBIGINT"},
  };
  for (const Integer& i : kIntegers)
    if (data_type == i.server) return std::string(is_unsigned ? i.duckdb_unsigned : i.duckdb);
  if (data_type == "real" || data_type == "float") return std::string("FLOAT");
  if (data_type == "double precision" || data_type == "double") return std::string("DOUBLE");
  if (data_type == "numeric" || data_type == "decimal") {
    if (!precision || *precision == 0 || *precision > 38) return std::nullopt;
    return fmt::format("DECIMAL({},{})", *precision, scale.value_or(0));
  }
  return std::nullopt;
}

Result<void> check_server_column_writes(const NativeCall& call, std::string_view family, std::string_view relation,
                                        std::string_view shown, const std::vector<ServerNumericColumn>& columns,
                                        bool fold_case) {
  if (columns.empty()) return {};
  std::vector<ColumnWriteCheck> checks;
  std::vector<const ServerNumericColumn*> server;
  for (const auto& [name, type] : describe_relation_columns(call.ctx, call.database, relation)) {
    for (const ServerNumericColumn& c : columns)
      if (fold_case ? ascii_lower(c.name) == ascii_lower(name) : c.name == name) {
        checks.push_back(ColumnWriteCheck{name, c.duckdb_type, false, {}});
        server.push_back(&c);
        break;
      }
  }
  TRY_ASSIGN(const std::optional<ColumnWriteFault> fault,
             check_column_writes(call.ctx, call.database, std::string(relation), checks));
  if (!fault) return {};
  return query_error(fmt::format(
      "{}: {}", family,
      column_write_fault_text(checks[fault->index], *fault,
                              fmt::format("{}'s column of type {}", shown, server[fault->index]->server_type))));
}

Result<LayerDeadLetter> run_layer_dead_letter(const NativeCall& call, std::string_view node_id) {
  return run_layer_dead_letter(call, node_id, call.settings.get());
}

Result<LayerDeadLetter> run_layer_dead_letter(const NativeCall& call, std::string_view node_id, const Json& settings) {
  LayerDeadLetter out;
  std::string split = json_get_string(settings, "dead_letter_sql").value_or("");
  if (split.empty()) return out;
  const std::string file = json_get_string(settings, "dead_letter_file").value_or("");
  if (!file.empty() && file.find("://") == std::string::npos) {
    TRY_ASSIGN(StagedSinkWrite made, stage_sink_write(node_id, file, split));
    split = made.sql;
    out.staged.emplace(std::move(made));
  }
  TRY(run_duckdb_cli(call.ctx, call.database, native_session_preamble(call) + split, false));
  return out;
}

}  // namespace sorbel
