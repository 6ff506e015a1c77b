/*
 * Reads variable values and row counts out of a run's database, picks the relations whose row
 * count can stand for a sink's, and makes folders for sink files. Failures do not reach the caller
 * as errors: they turn into an empty map, a zero or no value. The counting functions share
 * first_count, which runs a query and reads one number from its first row.
 * collect_unique_sink_relations works from the plan alone, without touching the database.
 */
#include "engine/exec/duckdb/readbacks.h"

#include <charconv>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/doc/pipeline_doc.h"
#include "engine/base/files/parquet_columns.h"
#include "engine/base/sql/text.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/duckdb/stage_probes.h"
#include "engine/plan/plan_helpers.h"
#include "engine/readers/ducklake_catalog.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// A count as DuckDB prints it: a JSON number, or a text for numbers JSON cannot carry.
std::optional<std::uint64_t> read_count(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    // A negative number is no count; cast to unsigned it would become a huge one.
    return n < 0 ? std::optional<std::uint64_t>() : static_cast<std::uint64_t>(n);
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The whole text must be digits that fit 64 bits: "12" gives 12, while "", "-1", "12x" and a
    // number that overflows give none.
    if (ec == std::errc() && p == s.data() + s.size()) return n;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> first_count(const EngineContext& ctx, const std::string& database,
                                         const std::string& sql, const char* column) {
  auto rows = duckdb_query_json_rows(ctx, database, sql);
  // A failed query, an empty result and a missing column all end as no value, which lets
  // stage_row_count go on to its next source.
  if (!rows || rows->empty() || !(*rows)[0]->is_object()) return std::nullopt;
  auto it = (*rows)[0]->find(column);
  if (it == (*rows)[0]->end()) return std::nullopt;
  return read_count(*it);
}

std::optional<std::string> sink_source(const PlanStage& stage) {
  // input_relation wins over main_input when both are set. collect_unique_sink_relations compares
  // stages by this result, so the order here decides which stages count as readers of the same
  // relation.
  if (stage.input_relation) return stage.input_relation;
  return stage.main_input;
}

}  // namespace

std::map<std::string, std::string> read_setvar_values(const EngineContext& ctx,
                                                      const std::string& database) {
  std::map<std::string, std::string> values;
  const std::string prefix = setvar_relation_name("");
  auto tables = duckdb_query_json_rows(
      ctx, database,
      fmt::format("SELECT table_name FROM duckdb_tables() WHERE table_name LIKE '{}%'",
                  escape_sql_literal(prefix)));
  if (!tables) return values;
  auto names = table_names_after_prefix(*tables, prefix);
  // Without this return the loop would leave `sql` empty and an empty statement would be run.
  if (names.empty()) return values;
  std::string sql;
  for (const auto& name : names) {
    if (!sql.empty()) sql += " UNION ALL ";
    // One query reads all the variables: for a and b it is SELECT 'a' AS k, ... UNION ALL SELECT
    // 'b' AS k, .... The cast gives the branches one type, whatever each table holds. The name is
    // escaped as a literal in one place and quoted as an identifier in the other.
    sql += fmt::format("SELECT '{}' AS k, CAST(v AS VARCHAR) AS v FROM {}",
                       escape_sql_literal(name), quote_ident(setvar_relation_name(name)));
  }
  auto rows = duckdb_query_json_rows(ctx, database, sql);
  if (!rows) return values;
  for (const auto& row : *rows) {
    if (!row->is_object()) continue;
    auto k = row->find("k");
    auto v = row->find("v");
    // A NULL variable comes back as JSON null, fails the string test and is left out.
    if (k == row->end() || v == row->end() || !k->is_string() || !v->is_string()) continue;
    values[k->get<std::string>()] = v->get<std::string>();
  }
  return values;
}

std::uint64_t count_relation_rows(const EngineContext& ctx, const std::string& database,
                                  const std::optional<std::string>& relation) {
  // Zero stands for no name, a failed count and an empty relation alike; stage_row_count keeps
  // these apart.
  if (!relation) return 0;
  return first_count(ctx, database,
                     fmt::format("SELECT count(*) AS c FROM {}", quote_ident(*relation)), "c")
      .value_or(0);
}

std::optional<std::uint64_t> stage_row_count(const EngineContext& ctx, const std::string& database,
                                             const std::optional<std::string>& relation,
                                             const std::optional<std::string>& readback_sql,
                                             const std::map<std::string, NodeRunStatus>& records,
                                             const std::optional<std::filesystem::path>& readback_file) {
  // Sources are tried from the cheapest on. The tests ask whether a count exists, not whether it
  // is above zero, so a recorded 0 is returned and does not fall through to the next source.
  if (relation) {
    if (auto it = records.find(*relation); it != records.end() && it->second.rows)
      return it->second.rows;
  }
  if (readback_file) {
    if (auto n = parquet_footer_row_count(*readback_file)) return *n;
  }
  if (readback_sql) {
    // The expression goes in unquoted, since quoting would turn a function call into a table name;
    // the relation further down is a plain name and is quoted.
    if (auto n = first_count(ctx, database, fmt::format("SELECT COUNT(*) AS n FROM {};", *readback_sql), "n"))
      return n;
  }
  if (relation) {
    if (auto n = first_count(ctx, database,
                             fmt::format("SELECT COUNT(*) AS n FROM {};", quote_ident(*relation)), "n"))
      return n;
  }
  return std::nullopt;
}

std::set<std::string> collect_unique_sink_relations(const std::vector<PlanStage>& stages,
                                                    const std::set<std::string>& exclude) {
  std::set<std::string> out;
  for (const auto& stage : stages) {
    if (!stage.streams_input && !sink_readback_sql(stage)) continue;
    auto source = sink_source(stage);
    if (!source || exclude.contains(*source)) continue;
    // The count runs over all stages, this one included, so 1 means nobody else has the relation
    // as its source. If a sink and a transform both have it, the count is 2 and it is left out.
    auto readers = std::count_if(stages.begin(), stages.end(), [&](const PlanStage& s) {
      return sink_source(s) == source;
    });
    if (readers != 1) continue;
    // The source must also be the node of a stage in this list that is neither a sink nor marked
    // no_relation; a name from elsewhere is not collected.
    bool made_here = std::any_of(stages.begin(), stages.end(), [&](const PlanStage& s) {
      return s.node_id == *source && !s.is_sink() && !s.no_relation;
    });
    if (made_here) out.insert(*source);
  }
  return out;
}

void create_sink_parent_dirs(const std::vector<PipelineNode>& nodes) {
  for (const auto& node : nodes) {
    if (!node.data.componentId || !node.data.componentId->starts_with("snk.")) continue;
    if (!node.data.properties) continue;
    // The two properties are handled independently, so a node with both gets both folders.
    for (const char* key : {"path", "database"}) {
      auto value = json_get_string(**node.data.properties, key);
      // A DuckLake path names a catalog ("sqlite:lake.db", "postgres:dbname=..."), whose file,
      // if it has one, is what needs a folder.
      if (value && *node.data.componentId == "snk.ducklake" && std::string_view(key) == "path")
        value = ducklake_catalog_file(*value);
      if (!value || value->empty() || value->find("://") != std::string::npos) continue;
      fs::path parent = fs::path(*value).parent_path();
      if (parent.empty()) continue;
      std::error_code ec;
      // The error_code overload reports a failure in `ec` instead of throwing, and `ec` is
      // dropped, so one bad path does not stop the remaining nodes. A folder that already exists
      // is no error.
      fs::create_directories(parent, ec);
    }
  }
}

}  // namespace sorbel
