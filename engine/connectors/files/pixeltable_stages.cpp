/*
 * Moves rows between DuckDB and Pixeltable by generating a short Python script and passing Parquet
 * between the two sides. The sink exports the relation first and then runs its script on the file;
 * the source runs its script first and then loads the folder it filled. Both keep the fallible
 * steps in a lambda, so the cleanup after it runs on success and on failure alike.
 */
#include "engine/connectors/files/pixeltable_stages.h"

#include <fmt/format.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "engine/base/json/member_readers.h"
#include "engine/base/sql/text.h"
#include "engine/connectors/files/helper_processes.h"
#include "engine/exec/duckdb/driver.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

}  // namespace

std::string pixeltable_sink_script(const Json& s, const std::string& handover) {
  const std::string table = python_str_literal(json_member_text(s, "table"));
  const std::string file = python_str_literal(handover);
  // Only "create" makes a new table. Every other mode, a missing one included, inserts into a
  // table that get_table must find.
  if (json_member_text(s, "mode") == "create") {
    return fmt::format("import pixeltable as pxt\npxt.create_table({}, source={})\n", table, file);
  }
  return fmt::format("import pixeltable as pxt\nt = pxt.get_table({})\nt.insert({})\n", table, file);
}

std::string pixeltable_source_script(const Json& s, const std::string& folder) {
  // The query grows by wrapping: with columns, a filter and a limit of 5 it ends as
  // t.select(...).where(...).limit(5), and with none of them it stays plain t.
  std::string query = "t";
  if (auto it = s.find("columns"); it != s.end() && it->is_array() && !it->empty()) {
    std::string columns;
    for (const Json& c : *it) {
      if (!c.is_string()) continue;
      if (!columns.empty()) columns += ", ";
      columns += fmt::format("t[{}]", python_str_literal(c.get<std::string>()));
    }
    query = fmt::format("{}.select({})", query, columns);
  }
  if (auto filter = json_member_text(s, "filter"); !filter.empty()) query = fmt::format("{}.where({})", query, filter);
  // A limit that is not an integer, or is below 1, adds no limit call.
  if (auto it = s.find("limit"); it != s.end() && it->is_number_integer() && it->get<std::int64_t>() >= 1) {
    query = fmt::format("{}.limit({})", query, it->get<std::int64_t>());
  }
  return fmt::format(
      "import pathlib\nimport pixeltable as pxt\nt = pxt.get_table({})\npxt.io.export_parquet({}, "
      "pathlib.Path({}))\n",
      python_str_literal(json_member_text(s, "table")), query, python_str_literal(folder));
}

Result<std::string> run_pixeltable_sink(const NativeCall& call) {
  const Json& s = call.settings.get();
  const std::string relation = json_member_text(s, "relation");
  TRY_ASSIGN(fs::path handover, create_handover_file(call.database, "pxt-snk", relation));
  auto done = [&]() -> Result<void> {
    TRY(run_duckdb_cli(call.ctx, call.database,
                       fmt::format("COPY (SELECT * FROM {}) TO {} (FORMAT parquet)", quote_ident(relation),
                                   handover_sql_literal(handover)),
                       false));
    return pixeltable_run_script(pixeltable_sink_script(s, handover.string()), "write", call.ctx.cancel.get());
  }();
  // The error code overload does not throw, so a failed removal cannot hide the stage's own
  // result, which is checked only afterwards.
  std::error_code ec;
  fs::remove(handover, ec);
  TRY(done);
  return fmt::format("pixeltable: wrote {} ({})", json_member_text(s, "table"), json_member_text(s, "mode"));
}

Result<std::string> run_pixeltable_source(const NativeCall& call) {
  const Json& s = call.settings.get();
  const std::string relation = json_member_text(s, "node_id");
  const std::string table = json_member_text(s, "table");
  TRY_ASSIGN(fs::path folder, handover_path(call.database, "pxt", relation, ""));
  auto done = [&]() -> Result<void> {
    TRY(pixeltable_run_script(pixeltable_source_script(s, folder.string()), "read", call.ctx.cancel.get()));
    std::error_code ec;
    // The script can succeed without leaving a folder; caught here, that gets a clearer message
    // than DuckDB's complaint about a pattern without matches.
    if (!fs::is_directory(folder, ec)) {
      return query_error(fmt::format(
          "pixeltable: {} exported nothing. Check the table path and that pixeltable is installed", table));
    }
    // It has to be a table and not a view: the rows are copied in now, and the Parquet files are
    // deleted right after. The pattern takes in an export split over several files.
    TRY(run_duckdb_cli(call.ctx, call.database,
                       fmt::format("CREATE OR REPLACE TABLE {} AS SELECT * FROM read_parquet({})",
                                   quote_ident(relation), handover_sql_literal(folder / "*.parquet")),
                       false));
    return {};
  }();
  std::error_code ec;
  fs::remove_all(folder, ec);
  TRY(done);
  return fmt::format("pixeltable: materialized {} into {}", table, relation);
}

}  // namespace sorbel
