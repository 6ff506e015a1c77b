/*
 * Splits a node's rows into tumbling event-time windows and delivers those the watermark has
 * closed, carrying the rest to the next run. One run loads the saved state, unions the input with
 * the buffered rows, takes the watermark from both, and then sorts the rows into late, closed and
 * open. Closed rows become the node's table, while open ones go to a newly named Parquet buffer.
 * The state that names this buffer is only pushed as pending, so the previous buffer must outlive
 * the run.
 */
#include "engine/exec/steps/tumbling_windows.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "engine/base/json/text.h"
#include "engine/base/sql/text.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/duckdb/kept_parquet.h"
#include "engine/exec/duckdb/stage_probes.h"
#include "engine/state/state_piece.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// Only whitespace, placed between the statements of one script.
constexpr std::string_view kStatementGap = "\n             ";

// Shared by the whole process, so runs on several threads draw different numbers.
std::atomic<std::uint64_t> g_buffer_counter{0};

// A missing member, a null and a value of another type all read as unset; this is how the null
// written for "emitted_through" comes back as no value.
std::optional<std::string> string_member(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
}

// `from` goes into the SQL as it stands, so callers pass a quoted table name or a table function
// call. An answer without an unsigned "n" counts as zero.
Result<std::uint64_t> count_rows(const NativeCall& call, const std::string& from) {
  TRY_ASSIGN(auto rows, duckdb_query_json_rows(call.ctx, call.database, fmt::format("SELECT count(*) AS n FROM {}", from)));
  if (rows.empty() || !rows[0]->is_object()) return std::uint64_t{0};
  auto it = rows[0]->find("n");
  return it != rows[0]->end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : std::uint64_t{0};
}

// "buf-{pid}-{n}.parquet", skipping names already in the folder so that no file is reused.
std::string next_buffer_name(const fs::path& folder) {
  for (;;) {
    // The process id keeps processes apart and the counter keeps calls apart, as in
    // "buf-812-0.parquet". Process ids come round again, so a buffer left by an earlier process
    // can still hold the name, hence the check on disk.
    std::string name = fmt::format("buf-{}-{}.parquet", ::getpid(), g_buffer_counter.fetch_add(1));
    std::error_code ec;
    if (!fs::exists(folder / name, ec)) return name;
  }
}

}  // namespace

Result<std::string> run_tumbling_windows(const NativeCall& call) {
  const Json& s = call.settings.get();
  const std::string node_id = json_get_string(s, "node_id").value_or(std::string(call.relation));
  auto input = json_get_string(s, "input_relation");
  auto time_column = json_get_string(s, "time_column");
  auto size = json_get_string(s, "size");
  if (!input || !time_column || !size)
    return config_error(fmt::format("{}: the stage's settings carry no input, time column or size", node_id));
  // With no lateness a window closes as soon as the watermark reaches its end.
  const std::string lateness = json_get_string(s, "allowed_lateness").value_or("0 seconds");
  const std::optional<std::string> pipeline =
      call.pipeline_name ? *call.pipeline_name : std::optional<std::string>();

  const auto state_path = connector_state_path(pipeline, node_id);
  if (!state_path) return config_error("xf.tumble: needs a workspace to keep its open windows in (SORBEL_WORKSPACE)");
  fs::path folder = *state_path;
  // The buffers' folder takes the state file's path with its extension replaced, so each state
  // file has a folder to itself.
  folder.replace_extension("tumble");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    return std::unexpected(
        EngineError::query(fmt::format("tumble: state dir {}: {}", folder.string(), ec.message())));

  // Open windows that cannot be read stop the run rather than be emitted again or lost.
  TRY_ASSIGN(std::optional<SavedStateFile> saved, read_saved_state_file(state_path, pipeline, node_id));
  // Kept exactly as read, to be handed over with the new state piece further down.
  const std::optional<std::string> read_text = saved ? std::optional<std::string>(saved->text) : std::nullopt;
  std::optional<std::string> old_buffer, saved_watermark, saved_emitted;
  if (saved) {
    const Json& doc = saved->document.get();
    old_buffer = string_member(doc, "buffer");
    saved_watermark = string_member(doc, "watermark");
    saved_emitted = string_member(doc, "emitted_through");
    // Only a plain file name inside the folder counts: the state file is not trusted to point
    // elsewhere.
    if (old_buffer && (old_buffer->empty() || old_buffer->find('/') != std::string::npos || *old_buffer == "." ||
                       *old_buffer == ".." || !fs::is_regular_file(folder / *old_buffer, ec)))
      old_buffer.reset();
  }

  // The working tables carry the node id so that nodes sharing a database do not replace each
  // other's.
  const std::string all_table = quote_ident("sorbel_tumble_all_" + node_id);
  const std::string b_table = quote_ident("sorbel_tumble_b_" + node_id);
  const std::string late_table = quote_ident("sorbel_tumble_late_" + node_id);
  const std::string out = quote_ident(node_id);
  const std::string col = quote_ident(*time_column);

  std::string source = fmt::format("SELECT * FROM {}", quote_ident(*input));
  // The buffer holds every value and type of the rows that wait (kept_parquet.h).
  if (old_buffer) {
    TRY_ASSIGN(std::string buffered, kept_parquet_read_sql(call.ctx, call.database, sql_path_text(folder / *old_buffer)));
    // Columns are matched by name, so an input whose column order changed, or that gained a column
    // since the buffer was written, still lines up; a column one side lacks is filled with NULL.
    source += " UNION ALL BY NAME " + buffered;
  }
  // The union is stored as a table first, because the watermark, the windows and the buffer's
  // column list are all taken from it.
  TRY_ASSIGN(auto wm_rows,
             duckdb_query_json_rows(call.ctx, call.database,
                                    fmt::format("CREATE OR REPLACE TABLE {0} AS {1};{3}SELECT COALESCE(MAX({2}), "
                                                "NULL)::VARCHAR AS wm FROM {0}",
                                                all_table, source, col, kStatementGap)));
  std::optional<std::string> watermark;
  if (!wm_rows.empty() && wm_rows[0]->is_object()) watermark = string_member(wm_rows[0].get(), "wm");
  // The watermark never moves back: a run that brings only older rows, or none, keeps the saved
  // one, so a window that was closed stays closed.
  if (saved_watermark && (!watermark || *saved_watermark > *watermark)) watermark = saved_watermark;
  // No event time has been seen in this run or an earlier one. The node's table is still created,
  // empty but with both window columns, so that readers find its schema; no state is pushed.
  if (!watermark) {
    TRY(run_duckdb_cli(call.ctx, call.database,
                       fmt::format("CREATE OR REPLACE TABLE {} AS SELECT *, CAST(NULL AS TIMESTAMP) AS window_start, "
                                   "CAST(NULL AS TIMESTAMP) AS window_end FROM {} LIMIT 0",
                                   out, all_table),
                       false));
    return fmt::format("tumble: no rows yet in {}", node_id);
  }

  const std::string size_literal = sql_string_literal(*size);
  const std::string lateness_literal = sql_string_literal(lateness);
  // Windows are half-open: with a size of 10 minutes, 12:03 falls in 12:00 to 12:10 and 12:10
  // itself starts the next. Buffered rows are assigned again on each run, along with the new ones.
  const std::string windows = fmt::format(
      "SELECT *, time_bucket(INTERVAL {0}, CAST({1} AS TIMESTAMP)) AS window_start, time_bucket(INTERVAL {0}, "
      "CAST({1} AS TIMESTAMP)) + INTERVAL {0} AS window_end FROM {2}",
      size_literal, col, all_table);
  // With 5 minutes of lateness, the window ending at 12:10 closes once the watermark reaches
  // 12:15.
  const std::string closed = fmt::format("window_end + INTERVAL {} <= CAST({} AS TIMESTAMP)", lateness_literal,
                                         sql_string_literal(*watermark));
  // The same test against the watermark of the last run that delivered rows. If that was 12:15, a
  // new row at 12:07 is late, since its window closed then, while one at 12:12 is not, since its
  // window closes at 12:25.
  const std::string late = saved_emitted ? fmt::format("window_end + INTERVAL {} <= CAST({} AS TIMESTAMP)",
                                                       lateness_literal, sql_string_literal(*saved_emitted))
                                         : std::string("FALSE");
  const std::string buffer_name = next_buffer_name(folder);
  const std::string buffer_path = sql_path_text(folder / buffer_name);
  // The window columns are left out so that the buffer has the input's shape again and the next
  // run can add them without a clash.
  const std::string open_rows = fmt::format("SELECT * EXCLUDE (window_start, window_end) FROM {} WHERE NOT ({})",
                                            b_table, closed);
  // The open rows have the columns of all_table, which exists by now.
  TRY_ASSIGN(auto buffer_columns, describe_select_columns(call.ctx, call.database, "SELECT * FROM " + all_table));
  // The order matters: the late table, the node's table and the buffer all read the windowed table
  // made first. Late rows also pass the closed test, so the node's table has to exclude them
  // explicitly.
  const std::string script = fmt::format(
      "CREATE OR REPLACE TABLE {0} AS {1};{6}"
      "CREATE OR REPLACE TABLE {2} AS SELECT * FROM {0} WHERE {3};{6}"
      "CREATE OR REPLACE TABLE {4} AS SELECT * FROM {0} WHERE {5} AND NOT ({3});{6}{7};",
      b_table, windows, late_table, late, out, closed, kStatementGap,
      kept_parquet_copy_sql(open_rows, buffer_columns, buffer_path));
  TRY(run_duckdb_cli(call.ctx, call.database, script, false));

  // Counted before the working tables are dropped; the open rows are counted from the buffer file
  // itself.
  TRY_ASSIGN(std::uint64_t delivered, count_rows(call, out));
  TRY_ASSIGN(std::uint64_t dropped, count_rows(call, late_table));
  TRY_ASSIGN(std::uint64_t open, count_rows(call, fmt::format("read_parquet('{}')", buffer_path)));
  (void)run_duckdb_cli(call.ctx, call.database,
                       fmt::format("DROP TABLE IF EXISTS {}; DROP TABLE IF EXISTS {}; DROP TABLE IF EXISTS {};",
                                   all_table, b_table, late_table),
                       false);

  // Moves only when rows were delivered. Otherwise the old mark stays, so a first row for a window
  // that closed without any delivery is still delivered rather than dropped as late.
  std::optional<std::string> emitted = delivered > 0 ? watermark : saved_emitted;
  // Nothing is written to the state file here. Until the pending piece is committed, the saved
  // state goes on naming the old buffer.
  if (call.pending) {
    StatePiece piece;
    piece.path = *state_path;
    expect_state_text(piece, read_text);
    Json doc = Json::object();
    doc["buffer"] = buffer_name;
    doc["watermark"] = *watermark;
    doc["emitted_through"] = emitted ? Json(*emitted) : Json(nullptr);
    piece.document = std::move(doc);
    push_pending_state(*call.pending, std::move(piece));
  }

  // Buffers of failed runs go; the committed one stays until a later run has replaced it.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with("buf-") || !name.ends_with(".parquet")) continue;
    // Both buffers stay: the new one for the pending state, and the old one because a run that
    // fails later must find its open rows again.
    if (name == buffer_name || (old_buffer && name == *old_buffer)) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }

  return fmt::format("tumble: {} row(s) in closed windows into {}, {} still open{} (watermark {})", delivered,
                     node_id, open, dropped ? fmt::format(", {} dropped as too late", dropped) : "", *watermark);
}

}  // namespace sorbel
