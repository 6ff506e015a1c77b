#include "engine/exec/duckdb/kept_parquet.h"
#include "engine/exec/loop/run_loop.h"

#include "engine/exec/duckdb/count_plan.h"
#include "engine/exec/duckdb/excel_finalize.h"
#include "engine/exec/duckdb/stream_sources.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "engine/base/files/early_sync.h"
#include "engine/base/files/file_text.h"
#include "engine/base/sql/text.h"
#include "engine/doc/node_props.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/duckdb/guessed_read.h"
#include "engine/exec/duckdb/failure_origin.h"
#include "engine/exec/error_category.h"
#include "engine/exec/loop/dispatch_fold.h"
#include "engine/exec/loop/early_views.h"
#include "engine/exec/loop/internal.h"
#include "engine/plan/layers/extension_route.h"
#include "engine/plan/layers/ducklake_compiler.h"
#include "engine/plan/layers/object_store_compiler.h"
#include "engine/plan/reach_check.h"
#include "engine/exec/loop/native.h"
#include "engine/exec/loop/output_cache.h"
#include "engine/exec/properties/lint.h"
#include "engine/exec/python/env_check.h"
#include "engine/exec/duckdb/readbacks.h"
#include "engine/exec/loop/run_cleanup.h"
#include "engine/exec/loop/run_entry.h"
#include "engine/exec/run_records/events.h"
#include "engine/exec/run_records/log.h"
#include "engine/exec/loop/run_plans.h"
#include "engine/context/workspace/run_targets.h"
#include "engine/exec/run_fence.h"
#include "engine/exec/masking/secret_masks.h"
#include "engine/base/process/fault_point.h"
#include "engine/base/process/usable_processors.h"
#include "engine/exec/duckdb/session_preamble.h"
#include "engine/exec/duckdb/database_file_guard.h"
#include "engine/exec/duckdb/sink_partials.h"
#include "engine/base/process/fault_point.h"
#include "engine/exec/duckdb/stage_previews.h"
#include "engine/exec/duckdb/stage_probes.h"
#include "engine/exec/duckdb/stage_runner.h"
#include "engine/exec/duckdb/stage_script.h"
#include "engine/exec/loop/sub_pipeline.h"
#include "engine/readers/cloud_secrets.h"
#include "engine/state/state_piece.h"

namespace sorbel {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// The run's events

void LoopEvents::emit(RunLogEvent event) {
  auto* finished = std::get_if<StageFinished>(&event);
  if (finished == nullptr) {
    // Nothing ends after the run: a view the run did not settle ends as it was held.
    if (std::holds_alternative<RunFinished>(event)) release_held({});
    pass(std::move(event));
    return;
  }
  const std::string node = finished->node_id;
  const bool ok = finished->status == NodeStatus::Ok || finished->status == NodeStatus::Unchanged;
  if (auto held = held_.find(node); held != held_.end()) {
    // A later word on a held end: its rows (a sink's count) or what became of the stage.
    StageFinished end = std::move(held->second);
    held_.erase(held);
    if (ok) {
      if (finished->rows) end.rows = finished->rows;
    } else {
      end = std::move(*finished);
    }
    ended_.insert(node);
    pass(std::move(end));
    return;
  }
  // A count learnt after the stage's end is in its record; the stage does not end twice.
  if (ended_.contains(node) && ok) return;
  // A sink's count may come after its end (from its write's profile): it waits for it too.
  if (ok && !finished->rows && !ended_.contains(node) && (readers_.contains(node) || finished->kind == "sink")) {
    held_[node] = std::move(*finished);
    return;
  }
  ended_.insert(node);
  pass(std::move(event));
}

void LoopEvents::release_held(const std::map<std::string, NodeRunStatus>& records) {
  while (!held_.empty()) {
    StageFinished end = std::move(held_.begin()->second);
    held_.erase(held_.begin());
    if (auto record = records.find(end.node_id); record != records.end()) {
      end.status = record->second.status == NodeStatus::Unchanged ? NodeStatus::Ok : record->second.status;
      end.rows = record->second.rows;
      if (record->second.duration_ms) end.duration_ms = *record->second.duration_ms;
    }
    ended_.insert(end.node_id);
    pass(std::move(end));
  }
}

// ---------------------------------------------------------------------------------------------
// Run folder

namespace {

std::atomic<std::uint64_t> g_run_sequence{0};
// Numbers the completion marker of each stage attempt inside the run's private folder.
std::atomic<std::uint64_t> g_done_sequence{0};
// Numbers the files of the columns a stage describes for the native stage after it.
std::atomic<std::uint64_t> g_columns_sequence{0};

}  // namespace

namespace {

fs::path system_temp_folder() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : tmp;
}

}  // namespace

Result<RunFolder> RunFolder::create() {
  // Folders of runs whose runner was killed before it could remove them.
  remove_stale_run_folders(system_temp_folder());
  return create_unswept();
}

Result<RunFolder> RunFolder::create_unswept() {
  const fs::path tmp = system_temp_folder();
  std::uint64_t seq = g_run_sequence.fetch_add(1);
  std::string name = fmt::format("sorbel_run_{}_{}_{}.duckdb", ::getpid(),
                                 static_cast<std::uint64_t>(unix_time_nanos()), seq);
  auto folder = create_run_folder(tmp, "", name);
  if (!folder) {
    return other_error(fmt::format("could not create the run folder in {}: {}", tmp.string(),
                                   std::strerror(errno)));
  }
  return RunFolder(*folder, *folder / name);
}

RunFolder::RunFolder(RunFolder&& other) noexcept
    : folder_(std::move(other.folder_)), database_(std::move(other.database_)) {
  other.folder_.clear();
  other.database_.clear();
}

RunFolder& RunFolder::operator=(RunFolder&& other) noexcept {
  if (this != &other) {
    remove();
    folder_ = std::move(other.folder_);
    database_ = std::move(other.database_);
    other.folder_.clear();
    other.database_.clear();
  }
  return *this;
}

RunFolder::~RunFolder() { remove(); }

void RunFolder::remove() noexcept {
  if (folder_.empty()) return;
  std::error_code ec;
  // DuckDB's spill folder of this database lives outside the run folder when SORBEL_TEMP_DIR
  // points elsewhere (the session preamble names it after the database file).
  cleanup_run_database(database_);
  fs::remove_all(folder_, ec);
  folder_.clear();
  database_.clear();
}

Result<RunStart> RunStart::begin(const EngineContext& ctx, const PipelineDoc& doc,
                                 const std::optional<std::string>& target_node) {
  TRY_ASSIGN(RunFolder folder, RunFolder::create_unswept());
  RunStart start(std::move(folder));
  // Only a whole run of more than one stage can go to DuckDB as one script; a start that the
  // plan then sends stage by stage serves the first stage that streams rows, or is stopped
  // (stop_duckdb).
  if (!target_node && doc.nodes.size() > 1) {
    if (auto parked = park_script_duckdb(ctx, start.folder_.database())) start.duckdb_ = std::move(*parked);
  }
  // A catalog read before the plan's views can be written (a DuckLake table's) is read
  // meanwhile, while the run is set up; a document the run refuses for its format reads nothing.
  if (doc.formatVersion <= kMaxFormatVersion)
    start.views_ = EarlyViews::start(ctx, doc, target_node, start.folder_.database().string());
  // The sweep walks the whole temporary folder: DuckDB starts meanwhile.
  remove_stale_run_folders(system_temp_folder());
  return start;
}

RunStart::RunStart(RunFolder folder) : folder_(std::move(folder)) {}
RunStart::RunStart(RunStart&&) noexcept = default;
RunStart::~RunStart() {
  // The calls ahead go first: nothing of theirs outlives the run's folder.
  views_.reset();
  stop_duckdb();
}

void RunStart::stop_duckdb() noexcept {
  if (!duckdb_) return;
  const bool waited = !duckdb_->taken();
  duckdb_.reset();
  // Killed while it created the database, DuckDB may have left half a file, which the run's
  // own DuckDB must not find.
  if (waited) cleanup_run_database(folder_.database());
}

// ---------------------------------------------------------------------------------------------
// Legacy counters

std::string substitute_legacy_counters(std::string_view sql,
                                       const std::map<std::string, NodeRunStatus>& records) {
  std::string out(sql);
  if (out.find("${") == std::string::npos) return out;
  for (const auto& [id, record] : records) {
    if (record.rows) {
      std::string rows = std::to_string(*record.rows);
      replace_all(out, fmt::format("${{{}_NB_LINE}}", id), rows);
      replace_all(out, fmt::format("${{{}_NB_FILE}}", id), rows);
    }
    if (record.duration_ms) {
      replace_all(out, fmt::format("${{{}_DURATION}}", id), std::to_string(*record.duration_ms));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The loop

namespace {

std::uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

std::string category_text(std::string_view message) {
  return std::string(category_word(categorize_error(message)));
}

}  // namespace

NodeRunStatus failed_stage_status(const PlanStage& stage, std::uint64_t duration_ms,
                                  std::string message, std::string shown_sql) {
  NodeRunStatus record;
  record.status = NodeStatus::Error;
  record.kind = stage_kind(stage);
  record.component = stage.component_id;
  record.duration_ms = duration_ms;
  record.category = category_text(message);
  record.error = std::move(message);
  record.sql = std::move(shown_sql);
  return record;
}

std::optional<std::string> private_folder_gone_message(const LoopSetup& setup, std::string_view message) {
  if (setup.private_folder.empty()) return std::nullopt;
  std::error_code ec;
  if (fs::symlink_status(setup.private_folder, ec).type() != fs::file_type::not_found) return std::nullopt;
  return fmt::format("the run's private folder {} was removed while the run ran, so the step could not go on ({})",
                     setup.private_folder.string(), message);
}

namespace {

// ----- preparation -----

// Failure text of the Python environment check, or none; a warning goes to the callback. A
// check the stop cut short gives none: the run then ends as cancelled before its first stage.
std::optional<std::string> python_environment_step(const EngineContext& ctx, const PipelineDoc& doc,
                                                   const EventCallback& on_event) {
  bool has_python = std::any_of(doc.nodes.begin(), doc.nodes.end(), [](const PipelineNode& n) {
    return n.data.componentId && *n.data.componentId == "code.python";
  });
  if (!has_python) return std::nullopt;
  auto workspace = run_workspace();
  if (!workspace) return std::nullopt;
  auto checked = check_python_env(*workspace, ctx.cancel.get());
  if (!checked) return std::nullopt;
  const PythonEnvVerdict& verdict = *checked;
  if (verdict.kind == VerdictKind::Fail) return verdict.message;
  if (verdict.kind == VerdictKind::Warn && on_event) {
    on_event(LogMessage{"", "warn", verdict.message});
  }
  return std::nullopt;
}

bool ignore_errors_flag(const PipelineDoc& doc) {
  for (const auto& node : doc.nodes) {
    const Json& props = node_props(node);
    if (!props.is_object()) continue;
    auto it = props.find("ignoreErrors");
    if (it == props.end()) continue;
    if ((it->is_boolean() && it->get<bool>()) ||
        (it->is_string() && it->get<std::string>() == "true")) {
      return true;
    }
  }
  return false;
}

// A stage that can run inside the one DuckDB session of the whole-run script.
bool shares_session(const PlanStage& stage) {
  return stage_fits_shared_session(stage) && !stage.limits.wait_ms;
}

// The whole plan goes to one DuckDB script when nothing in it needs the walk. A file a stage
// writes that a later stage reads needs it: in the one script a sink's file is placed only once
// the script has ended, and the walk places it when its stage ends, before the reader starts.
bool whole_run_script(const RunPlan& plan, bool partial) {
  return !partial && plan.stages.size() > 1 &&
         std::all_of(plan.stages.begin(), plan.stages.end(), shares_session) &&
         !first_file_handoff(plan.stages);
}

// A publish group's tables must be committed together, which only the whole-run script does.
std::optional<std::string> publish_group_refusal(const RunPlan& plan, bool partial) {
  auto grouped = std::find_if(plan.stages.begin(), plan.stages.end(),
                              [](const PlanStage& s) { return s.publish_group.has_value(); });
  if (grouped == plan.stages.end()) return std::nullopt;
  // The engine's own DuckLake layer commits a group in one transaction of its catalog.
  if (lake_layer_group(plan.stages)) return std::nullopt;
  std::string reason;
  if (partial) {
    reason = "this is a partial run, which executes a stage at a time";
  } else if (auto alone = std::find_if_not(plan.stages.begin(), plan.stages.end(), shares_session);
             alone != plan.stages.end()) {
    reason = fmt::format(
        "'{}' has to run in its own process, which splits the run into one session per stage",
        alone->label);
  } else if (auto handoff = first_file_handoff(plan.stages)) {
    reason = fmt::format(
        "'{}' reads {}, which '{}' writes before it, which splits the run into one session per stage",
        plan.stages[handoff->reader].label, handoff->path, plan.stages[handoff->writer].label);
  } else {
    reason = "the run has only one stage";
  }
  return fmt::format(
      "publish group '{}' needs every stage in one session, but {}. The group's tables would be "
      "committed one at a time, which is what the group exists to prevent.",
      *grouped->publish_group, reason);
}

// ----- the walk -----


// Sleeps in slices of at most 100 ms so that a cancel is seen within 100 ms.
void sleep_with_cancel(const EngineContext& ctx, std::uint64_t ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(
                                     std::min<std::uint64_t>(ms, std::uint64_t(1) << 50));
  while (!ctx.cancelled()) {
    auto now = Clock::now();
    if (now >= deadline) break;
    auto step = std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(100));
    std::this_thread::sleep_for(step);
  }
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return a * b;
}

const NativeKind* stage_native_kind(const PlanStage& stage) {
  return stage.native ? find_native_kind(stage.native->kind) : nullptr;
}

// Whether the stage's own work is its SQL: no native step, or a control step whose arm has
// already run.
bool runs_as_sql(const PlanStage& stage) {
  if (!stage.native) return true;
  const NativeKind* kind = stage_native_kind(stage);
  return kind != nullptr && is_control_kind(*kind);
}

// What one stage hands DuckDB: its script, and the local file it writes (legacy counters in
// its name substituted, as in the script), when it writes one through a partial file.
struct StageScript {
  std::string text;
  std::optional<std::string> local_target;
  std::optional<FileSetShape> local_file_set;
};

// Runs the stage's SQL; a local file's write goes into a fresh partial file, which is handed
// back in `partial` once the stage's completion marker proves the write whole and is removed
// otherwise.
Result<std::string> run_sql_attempt(const LoopSetup& setup, const PlanStage& stage,
                                    const StageScript& script, std::optional<PartialFile>& partial,
                                    std::string& stop_note) {
  if (stage.sink && stage.sink->mode == "error" && stage.sink->path &&
      is_local_path(*stage.sink->path)) {
    std::error_code ec;
    if (fs::exists(*stage.sink->path, ec)) {
      return query_error(fmt::format(
          "Output file already exists: {} (write mode is 'Error if exists')", *stage.sink->path));
    }
  }
  // DuckDB's exit code alone is no proof that it ran the stage: the script ends by writing a
  // completion marker into the run's private folder, and a stage without it has failed.
  fs::path done_file = fs::path(setup.database).parent_path() /
                       fmt::format("sorbel_done_{}.json", g_done_sequence.fetch_add(1));
  std::error_code ec;
  fs::remove(done_file, ec);
  std::optional<StagedSinkWrite> staged;
  if (script.local_target) {
    TRY_ASSIGN(staged, stage_sink_write(stage.node_id, *script.local_target, script.text, script.local_file_set));
  }
  const std::string& text = staged ? staged->sql : script.text;
  std::optional<DatabaseFileGuard> database;
  if (stage.sink && stage.sink->database_file) database = DatabaseFileGuard::note(*stage.sink->database_file);
  Result<std::string> ran = [&] {
    // The file is synced in steps while DuckDB writes it: its sync at publishing then waits only
    // for the last step's.
    EarlySync synced_early(files_written_for_targets({&stage}, {staged ? &staged->partial : nullptr}));
    return run_duckdb_cli(setup.ctx, setup.database, text + stage_done_marker_sql(done_file), false);
  }();
  const bool finished = fs::exists(done_file, ec);
  fs::remove(done_file, ec);
  if (database && (!ran || !finished)) {
    // The file goes back as it was; a stop stays a stop, any other failure says what became of it.
    const std::string undone = database->restore();
    if (ran) return query_error(fmt::format("{}; {}", unfinished_stage_message(stage.node_id), undone));
    const EngineError& failed = ran.error();
    const std::string message = fmt::format("{}; {}", failed.message(), undone);
    switch (failed.kind()) {
      case ErrorKind::Cancelled:
        // The stop's note says what became of the file, in place of "what it wrote may be partial".
        stop_note = undone;
        return ran;
      case ErrorKind::Config: return std::unexpected(EngineError::config(message));
      case ErrorKind::Unsupported: return std::unexpected(EngineError::unsupported(message));
      case ErrorKind::Query: return std::unexpected(EngineError::query(message));
      case ErrorKind::Other: return std::unexpected(EngineError::other(message));
    }
  }
  if (ran && !finished) return query_error(unfinished_stage_message(stage.node_id));
  if (ran && staged) partial = std::move(staged->partial);
  return ran;
}

// The script of a sub-pipeline step whose child returns rows, once the child has written them:
// its view reads the file back with the types the child's sink recorded (kept_parquet_read_sql).
// Nothing for any other stage, and for a file the child left empty (the view's read says why).
Result<std::optional<StageScript>> returned_rows_script(const LoopSetup& setup, const PlanStage& stage,
                                                        const StageScript& script) {
  if (!stage.native) return std::nullopt;
  const std::vector<fs::path> files = return_file_paths(std::vector<PlanStage>{stage});
  if (files.empty()) return std::nullopt;
  std::error_code ec;
  const auto size = fs::file_size(files.front(), ec);
  if (ec || size == 0) return std::nullopt;
  TRY_ASSIGN(std::string text, with_kept_parquet_reads(setup.ctx, script.text, {files.front().string()}));
  if (text == script.text) return std::nullopt;
  StageScript read_back = script;
  read_back.text = std::move(text);
  return read_back;
}

// One attempt: control work, output cache, the stage itself, cache store, staged file.
// `final` is set when the failure must not be retried (the output could not be moved into
// place after the stage had written it).
Result<std::string> run_attempt(const LoopSetup& setup, const PlanStage& stage,
                                const StageScript& script, LoopState& state, LoopEvents& events,
                                bool& final) {
  TRY(run_control_arm(setup, stage, state, events));
  TRY_ASSIGN(const std::optional<StageScript> returned, returned_rows_script(setup, stage, script));
  const StageScript& script_now = returned ? *returned : script;
  std::optional<OutputCacheKey> key;
  std::optional<std::string> reused = outcache_try_restore(
      setup.ctx, setup.database, stage, setup.pipeline_name, state.cache_keys, key);
  // Removed with this attempt unless published below: a retry starts from a fresh one.
  std::optional<PartialFile> partial;
  std::string stop_note;
  Result<std::string> outcome = reused ? Result<std::string>(*reused)
                                : runs_as_sql(stage) ? run_sql_attempt(setup, stage, script_now, partial, stop_note)
                                                     : run_native_stage(setup, stage, state);
  if (!stop_note.empty()) state.stop_notes[stage.node_id] = std::move(stop_note);
  if (!outcome) return outcome;
  if (!reused && key) outcache_store_stage(setup.ctx, setup.database, stage, *key);
  if (partial) {
    if (!partial->recovery_notes().empty()) state.recovery_notes[stage.node_id] = partial->recovery_notes();
    if (auto published = partial->publish(); !published) {
      final = true;
      return std::unexpected(published.error());
    }
  }
  if (auto published = publish_staged_file(stage); !published) {
    final = true;
    return std::unexpected(published.error());
  }
  return outcome;
}

std::optional<std::string> sink_input(const PlanStage& stage) {
  if (stage.input_relation) return stage.input_relation;
  return stage.main_input;
}

// The rows of the table a SQL sink writes into a file of row groups, when its input is a table the
// run made and counted: the write then needs no more threads than those rows keep busy
// (sink_threads_for_rows).
std::optional<std::uint64_t> written_table_rows(const std::vector<PlanStage>& stages, const PlanStage& stage,
                                                const LoopState& state) {
  if (!stage.is_sink() || stage.native || !writes_row_groups(stage)) return std::nullopt;
  const std::optional<std::string> input = sink_input(stage);
  if (!input) return std::nullopt;
  const auto producer = std::find_if(stages.begin(), stages.end(), [&](const PlanStage& s) { return s.node_id == *input; });
  if (producer == stages.end() || !leaves_table(*producer)) return std::nullopt;
  const auto record = state.records.find(*input);
  if (record == state.records.end() || record->second.status != NodeStatus::Ok) return std::nullopt;
  return record->second.rows;
}

// Where a SQL stage describes its relation for the native stage right after it, which reads
// that relation's columns first (PlanStage::reads_input_columns); none for any other stage.
std::optional<fs::path> described_for_next(const LoopSetup& setup, const std::vector<PlanStage>& stages,
                                           const PlanStage& stage) {
  if (!runs_as_sql(stage) || stage.is_sink() || stage.no_relation) return std::nullopt;
  const auto at = static_cast<std::size_t>(&stage - stages.data());
  if (at + 1 >= stages.size()) return std::nullopt;
  const PlanStage& next = stages[at + 1];
  if (!next.reads_input_columns || sink_input(next) != stage.node_id) return std::nullopt;
  return fs::path(setup.database).parent_path() /
         fmt::format("sorbel_columns_{}.json", g_columns_sequence.fetch_add(1));
}

std::string describe_into_sql(const std::string& relation, const fs::path& file) {
  return fmt::format("\n;\nCOPY (SELECT column_name, column_type FROM (DESCRIBE {})) TO '{}' (FORMAT json, ARRAY true);\n",
                     quote_ident(relation), sql_path_text(file));
}

// The guess a stage's call wrote (guessed_into), kept as the statement that sets it again in a
// later session; nothing when the file is missing or holds no text (later sessions guess then).
void take_guessed_read(const std::string& variable, const fs::path& file, LoopState& state) {
  const std::optional<std::string> text = read_file_bytes(file);
  if (!text) return;
  const Json row = Json::parse(*text, nullptr, false);
  if (!row.is_object()) return;
  auto guess = row.find("guess");
  if (guess == row.end() || !guess->is_string()) return;
  state.guessed_reads += fmt::format("SET VARIABLE {} = '{}';\n", variable,
                                     escape_sql_literal(guess->get_ref<const std::string&>()));
}

// The rows describe_into_sql wrote, kept for the native stage that reads them; nothing when the
// file is missing or unreadable (that stage asks DuckDB itself then).
void take_described_columns(const std::string& relation, const fs::path& file, LoopState& state) {
  const std::optional<std::string> text = read_file_bytes(file);
  if (!text) return;
  auto sets = parse_duckdb_json_result(*text);
  if (sets.size() != 1 || sets[0].empty()) return;
  state.input_columns[relation] = std::move(sets[0]);
}

// After an snk.excel stage: cell text keeps its blanks. A failure is only a warning.
void finalize_excel_sink(const PlanStage& stage) {
  if (stage.component_id != "snk.excel" || !stage.sink || !stage.sink->path) return;
  const std::string& path = *stage.sink->path;
  std::error_code ec;
  if (!is_local_path(path) || !fs::exists(path, ec)) return;
  if (auto done = finalize_excel_whitespace(path); !done)
    std::fputs(excel_finalize_warning(path, done.error().message()).c_str(), stderr);
}

// Records a stage whose own work succeeded, once its relation has been counted and previewed.
// Returns the error instead, recording nothing, when DuckDB could not read the relation back: a
// view is only evaluated when read, so a failing cast or a missing file shows here first, and
// the stage is not done (a run to a target would otherwise end "ok" with nothing to show).
std::map<std::string, std::vector<std::string>> native_publish_commits(const std::vector<PlanStage>& stages) {
  std::map<std::string, std::vector<std::string>> groups;
  for (const PlanStage& stage : stages)
    if (stage.publish_group && stage.native) groups[std::string(trim_view(*stage.publish_group))].push_back(stage.node_id);
  std::map<std::string, std::vector<std::string>> out;
  for (auto& [name, members] : groups) out[members.back()] = std::move(members);
  return out;
}

bool publish_group_member(const LoopSetup& setup, const std::string& node_id) {
  for (const auto& [committer, members] : setup.publish_commits)
    if (committer != node_id && std::find(members.begin(), members.end(), node_id) != members.end()) return true;
  return false;
}

std::optional<EngineError> record_success(const LoopSetup& setup, const PlanStage& stage,
                                          std::string_view summary, std::uint64_t duration,
                                          LoopState& state, LoopEvents& events) {
  std::optional<std::uint64_t> rows;
  std::optional<NodePreview> preview;
  auto [rows_read, after_rows_read] = strip_rows_read_marker(summary);
  summary = after_rows_read;
  // A step that streams its input (PlanStage::streams_input) and makes a relation of its own
  // says how many rows it read: that is its input's count, and its own relation is counted.
  std::optional<std::uint64_t> input_rows_read;
  if (rows_read && !stage.is_sink() && stage.native && stage.streams_input) input_rows_read = std::exchange(rows_read, std::nullopt);
  // A view its source's metadata counted before the run: that count, and its summary.
  if (!rows_read && stage.known_rows) rows_read = stage.known_rows;
  if (trim_view(summary).empty() && stage.known_note) summary = *stage.known_note;
  auto [no_rows, after_rows_marker] = strip_no_rows_marker(summary);
  auto [no_relation, after_relation_marker] = strip_no_relation_marker(summary);
  if (rows_read && stage.is_sink()) {
    // The sink read its input once as it sent it, and counted it meanwhile.
    rows = rows_read;
  } else if (no_rows) {
    // No relation to count or preview: the stage passed nothing on, and is unchanged.
    summary = after_rows_marker;
    rows = 0;
    state.without_rows[stage.node_id] = stage.node_id;
  } else if (no_relation) {
    // The stage's work went outside the run: there is no relation, so no count.
    summary = after_relation_marker;
  } else if (stage.is_sink()) {
    rows = stage_row_count(setup.ctx, setup.database, sink_input(stage), sink_readback_sql(stage),
                           state.records, sink_readback_file(stage));
  } else if (!stage.no_relation) {
    if (stage.sql_alias) {
      // Only a convenience name for later SQL; the stage stands without it.
      (void)run_duckdb_cli(setup.ctx, setup.database,
                           fmt::format("CREATE OR REPLACE VIEW {} AS SELECT * FROM {};",
                                       quote_ident(*stage.sql_alias), quote_ident(stage.node_id)),
                           false);
    }
    // A view of one local Parquet file read whole is counted from the file's footer; a stage that
    // made its table and counted it in the same DuckDB call needs no count here. Per-column counts
    // read every column.
    if (!rows_read && !setup.ignore_errors) rows_read = scanned_parquet_footer_rows(stage);
    RelationProfile profile =
        profile_relation(setup.ctx, setup.database, stage.node_id,
                         !rows_read && !setup.readback_counted.contains(stage.node_id), setup.ignore_errors);
    if (profile.error) return std::move(profile.error);
    rows = rows_read ? rows_read : profile.rows;
    preview = std::move(profile.preview);
  }

  auto [unchanged, rest] = strip_unchanged_marker(summary);
  std::string note_text(rest);
  if (!unchanged) {
    if (auto incomplete = strip_incomplete_marker(summary)) {
      if (!state.incomplete_reason) state.incomplete_reason = std::move(incomplete->reason);
      note_text = std::move(incomplete->message);
    }
  }

  NodeRunStatus record;
  record.status = unchanged || no_rows ? NodeStatus::Unchanged : NodeStatus::Ok;
  record.kind = stage_kind(stage);
  record.component = stage.component_id;
  if (auto recovered = state.recovery_notes.find(stage.node_id); recovered != state.recovery_notes.end())
    for (const std::string& line : recovered->second)
      note_text = trim_view(note_text).empty() ? line : fmt::format("{}; {}", note_text, line);
  if (!trim_view(note_text).empty()) record.note = note_text;
  record.rows = rows;
  record.duration_ms = duration;
  record.no_relation = no_relation || stage.no_relation;
  state.records[stage.node_id] = std::move(record);

  StageFinished finished;
  // A member of a publish group ends with the group's commit: its end waits (without rows) for
  // the run to settle its record.
  if (!publish_group_member(setup, stage.node_id)) finished.rows = rows;
  finished.node_id = stage.node_id;
  finished.kind = stage_kind(stage);
  finished.status = NodeStatus::Ok;
  finished.duration_ms = duration;
  events.emit(std::move(finished));

  if (preview) state.previews.push_back(std::move(*preview));

  // The sink's count also tells how many rows its input produced, when nobody counted them; so
  // does the count a streaming step read.
  const std::optional<std::uint64_t> input_count = input_rows_read ? input_rows_read : stage.is_sink() ? rows : std::nullopt;
  if (input_count) {
    if (auto input = sink_input(stage)) {
      auto it = state.records.find(*input);
      if (it != state.records.end() && !it->second.rows) {
        it->second.rows = input_count;
        StageFinished fill;
        fill.rows = input_count;
        fill.node_id = *input;
        fill.kind = it->second.kind.value_or("transform");
        fill.status = NodeStatus::Ok;
        fill.duration_ms = it->second.duration_ms.value_or(0);
        events.emit(std::move(fill));
      }
    }
  }

  // A successful ctl.try makes its pipeline the fallback of the stages after it.
  if (const NativeKind* kind = stage_native_kind(stage); kind && kind->index == 4) {
    const Json& settings = stage.native->settings.get();
    if (auto it = settings.find("fallback"); it != settings.end() && it->is_string()) {
      state.fallback = it->get<std::string>();
    }
  }
  return std::nullopt;
}


// A native source whose rows its planner gives as one view with a count (NativeView) becomes that
// plain view, so that it shares the session of the stages after it and is read once, where it is
// read. A stage its planner declines, or fails on, stays native: its executor runs it and reports
// what went wrong on its node. So does a stage with limits of its own (memory, time, retries,
// going on after a failure), which hold for its own work. A source that reads what an earlier
// stage writes stays native too.
// A planner asked ahead of the plan (EarlyViews) for the same stage gives its answer here.
void plan_native_views(const EngineContext& ctx, const std::string& database, std::vector<PlanStage>& stages,
                       EarlyViews* early) {
  // A planner reads its files now, before the run: one that an earlier stage writes is read
  // where its stage runs, after that write.
  const std::vector<std::size_t> late_readers = stages_reading_earlier_writes(stages);
  for (std::size_t at = 0; at < stages.size(); ++at) {
    PlanStage& stage = stages[at];
    if (ctx.cancelled()) return;
    if (!plans_view_of_stage(stages, at, late_readers)) continue;
    const NativeKind* kind = find_native_kind(stage.native->kind);
    NativeViewPlanner planner = kind ? native_view_planner(*kind) : nullptr;
    if (planner == nullptr) continue;
    auto asked = early ? early->take(stage, database, ctx) : std::nullopt;
    Result<std::optional<NativeView>> view = std::nullopt;
    if (asked) {
      view = std::move(*asked);
    } else {
      NativeCall call{ctx, database, {}, stage, stage.native->settings, stage.node_id, nullptr, nullptr, nullptr};
      view = planner(call);
    }
    if (!view || !*view) continue;
    stage.sql = std::move((*view)->view_sql);
    stage.known_rows = (*view)->rows;
    stage.known_note = std::move((*view)->summary);
    stage.native.reset();
  }
}

// Returns true when the walk goes on.
bool record_failure(const LoopSetup& setup, const PlanStage& stage, const EngineError& error,
                    std::uint64_t duration, LoopState& state, LoopEvents& events) {
  std::string masked = rename_relations_in_sql(error.display(), setup.masks);
  std::optional<std::string> hint = private_folder_gone_message(setup, masked);
  if (!hint) hint = diagnose_list_column_error(masked, stage.sql, stage.component_id);
  if (!hint) hint = diagnose_sql_error(masked, stage.sql);
  std::string message = hint ? fmt::format("{}: {}", stage.node_id, *hint) : masked;
  std::string reported_sql = rename_relations_in_sql(stage.sql, setup.masks);
  // The run's error names the stage by label and id: a label alone is ambiguous (two filters
  // called "Filter"), an id alone means little to whoever reads the run's summary.
  const std::string run_detail = fmt::format("{}: {}", stage_reference(stage), hint ? *hint : masked);

  state.records[stage.node_id] = failed_stage_status(stage, duration, message, reported_sql);

  StageFinished finished;
  finished.node_id = stage.node_id;
  finished.kind = stage_kind(stage);
  finished.status = NodeStatus::Error;
  finished.error = message;
  finished.sql = reported_sql;
  finished.duration_ms = duration;
  events.emit(std::move(finished));

  if (state.fallback) {
    std::string fallback = std::move(*state.fallback);
    state.fallback.reset();
    if (auto ran = run_sub_pipeline_fresh(setup.ctx, fallback); !ran) {
      state.offer_error(fmt::format("{} (and fallback '{}' also failed: {})", run_detail, fallback,
                                    ran.error().display()));
      return false;
    }
  }
  state.offer_error(run_detail);
  return stage.limits.continue_on_failure;
}

// record_failure for the stage at `index`, unless the error is that of a view it read, which
// only this stage evaluated: that view then gets the failure and this stage is recorded as not
// run, naming it. The walk goes on only when both allow it.
bool record_failure_at_origin(const LoopSetup& setup, const std::vector<PlanStage>& stages,
                              std::size_t index, const EngineError& error, std::uint64_t duration,
                              LoopState& state, LoopEvents& events) {
  const PlanStage& stage = stages[index];
  // A view copied into a table when it ran was computed whole then; a stage that did not end
  // "ok" (it failed, or never ran) has no view that could have raised this error.
  auto settled = [&](std::size_t i) {
    auto record = state.records.find(stages[i].node_id);
    if (record == state.records.end() || record->second.status != NodeStatus::Ok) return true;
    return !setup.readback_counted.contains(stages[i].node_id) && copy_view_into_table_sql(stages[i]).has_value();
  };
  FailureProbeSetup probe{setup.ctx, setup.database,
                          setup.secrets_sql + duckdb_session_preamble(setup.ctx.settings, setup.database,
                                                                      std::nullopt, setup.keep_insertion_order)};
  auto culprit =
      find_failing_view(probe, stages, index, upstream_views(stages, index, setup.sources_of, settled), error.display(),
                        failure_probe_time_limit(duration));
  if (!culprit) return record_failure(setup, stage, error, duration, state, events);
  const PlanStage& view = stages[*culprit];
  auto known = state.records.find(view.node_id);
  const std::uint64_t view_duration =
      known != state.records.end() ? known->second.duration_ms.value_or(0) : 0;
  const bool go_on = record_failure(setup, view, blamed_error(error), view_duration, state, events);
  FailedUpstream skipped = failed_upstream_record(stage, view, duration);
  state.records[stage.node_id] = std::move(skipped.status);
  events.emit(std::move(skipped.finished));
  return go_on && stage.limits.continue_on_failure;
}

// record_failure_at_origin for the commit of a publish group (`index`): the failure goes to the
// member whose input or table its executor named (NativeCall::failed_node), else to the commit's
// stage; every other stage of the group, whose rows nothing committed, is recorded as not done.
bool record_publish_group_failure(const LoopSetup& setup, const std::vector<PlanStage>& stages, std::size_t index,
                                  const EngineError& error, std::uint64_t duration, LoopState& state,
                                  LoopEvents& events) {
  const PlanStage& stage = stages[index];
  const auto group = setup.publish_commits.find(stage.node_id);
  if (group == setup.publish_commits.end() || error.kind() == ErrorKind::Cancelled)
    return record_failure_at_origin(setup, stages, index, error, duration, state, events);
  const std::vector<std::string>& members = group->second;
  const PlanStage* culprit = &stage;
  if (auto named = state.failed_nodes.find(stage.node_id); named != state.failed_nodes.end())
    for (const PlanStage& s : stages)
      if (s.node_id == named->second && std::find(members.begin(), members.end(), s.node_id) != members.end()) culprit = &s;
  bool go_on = false;
  if (culprit == &stage) {
    go_on = record_failure_at_origin(setup, stages, index, error, duration, state, events);
  } else {
    auto known = state.records.find(culprit->node_id);
    const std::uint64_t culprit_duration = known != state.records.end() ? known->second.duration_ms.value_or(0) : 0;
    go_on = record_failure(setup, *culprit, error, culprit_duration, state, events);
  }
  for (const PlanStage& s : stages) {
    if (&s == culprit || std::find(members.begin(), members.end(), s.node_id) == members.end()) continue;
    auto record = state.records.find(s.node_id);
    if (&s != &stage && (record == state.records.end() || record->second.status != NodeStatus::Ok)) continue;
    NodeRunStatus status;
    status.status = NodeStatus::Skipped;
    status.kind = stage_kind(s);
    status.component = s.component_id;
    status.note = fmt::format("nothing was committed: publish group '{}' failed at {}", trim_view(*stage.publish_group),
                              stage_reference(*culprit));
    status.duration_ms = &s == &stage ? duration : record->second.duration_ms.value_or(0);
    state.records[s.node_id] = std::move(status);
    StageFinished finished;
    finished.node_id = s.node_id;
    finished.kind = stage_kind(s);
    finished.status = NodeStatus::Skipped;
    finished.duration_ms = state.records[s.node_id].duration_ms.value_or(0);
    events.emit(std::move(finished));
  }
  return go_on && stage.limits.continue_on_failure;
}

// A sink whose file its Oracle source already wrote: reported without running.
void report_written_sink(const LoopSetup& setup, const PlanStage& stage, LoopState& state,
                         LoopEvents& events) {
  events.emit(StageStarted{stage.node_id, stage.label, "sink"});
  std::optional<std::uint64_t> rows =
      stage_row_count(setup.ctx, setup.database, sink_input(stage), std::nullopt, state.records);
  NodeRunStatus record;
  record.status = NodeStatus::Ok;
  record.kind = "sink";
  record.component = stage.component_id;
  record.rows = rows;
  record.duration_ms = 0;
  state.records[stage.node_id] = std::move(record);
  StageFinished finished;
  finished.rows = rows;
  finished.node_id = stage.node_id;
  finished.kind = "sink";
  finished.status = NodeStatus::Ok;
  events.emit(std::move(finished));
}

// The stage whose empty batch `stage` would read, directly or through other stages, if any.
std::optional<std::string> empty_batch_upstream(const LoopSetup& setup, const LoopState& state,
                                                const PlanStage& stage) {
  auto sources = setup.sources_of.find(stage.node_id);
  if (sources == setup.sources_of.end()) return std::nullopt;
  for (const std::string& source : sources->second)
    if (auto empty = state.without_rows.find(source); empty != state.without_rows.end()) return empty->second;
  return std::nullopt;
}

namespace {

// A node that starts with no saved state while another pipeline keeps one of its id (a copied
// pipeline starts over under its own name) is told so once, before its rows are delivered when
// a sink follows, in the run log and on standard error.
void warn_state_kept_elsewhere(const LoopSetup& setup, const RunPlan& plan, LoopState& state, LoopEvents& events) {
  for (const auto& stage : plan.stages) {
    const auto own = connector_state_path(setup.pipeline_name, stage.node_id);
    if (!own || state.state_warned.contains(*own) ||
        std::none_of(state.pending.begin(), state.pending.end(), [&](const StatePiece& piece) {
          return piece.expected == StateCheck::Absent && piece.path == *own;
        }))
      continue;
    state.state_warned.insert(*own);
    // A filter of a named pipeline with no mark of its own takes the one saved in the unnamed
    // folder before sub-pipeline runs were named: it did not start over.
    std::error_code ec;
    if (setup.pipeline_name && stage.component_id == "xf.incremental")
      if (auto legacy = connector_state_path(std::nullopt, stage.node_id); legacy && std::filesystem::exists(*legacy, ec))
        continue;
    // Shown on standard error too, as the pipeline's lint warnings are: a summary lists no warnings.
    if (auto warning = state_elsewhere_warning(*own, stage.node_id)) {
      std::fprintf(stderr, "sorbel: %s\n", warning->c_str());
      events.emit(LogMessage{stage.node_id, "warn", std::move(*warning)});
    }
  }
}

}  // namespace

void walk_stages(const LoopSetup& setup, const RunPlan& plan, LoopState& state, LoopEvents& events) {
  const EngineContext& ctx = setup.ctx;
  for (const auto& stage : plan.stages) {
    if (!setup.private_folder.empty()) test_removal_point("stage", setup.private_folder);
    if (ctx.cancelled()) {
      if (state.folded_view) stop_folded_view(ctx, plan.stages, *state.folded_view, state, events);
      events.emit(RunCancelled{});
      state.cancelled = true;
      return;
    }
    // A batch with no rows writes and creates nothing: a sink that made its table from an empty
    // batch would give it columns that the first real batch does not have.
    if (auto empty = empty_batch_upstream(setup, state, stage)) {
      NodeRunStatus skipped;
      skipped.status = NodeStatus::Skipped;
      skipped.kind = stage_kind(stage);
      skipped.component = stage.component_id;
      skipped.note = fmt::format("not run: {} had no new rows to pass on", *empty);
      state.records[stage.node_id] = std::move(skipped);
      state.without_rows[stage.node_id] = *empty;
      continue;
    }
    if (stage.is_sink() && state.written_sinks.contains(stage.node_id)) {
      report_written_sink(setup, stage, state, events);
      continue;
    }
    events.emit(StageStarted{stage.node_id, stage.label, stage_kind(stage)});
    // The marks this batch brings are recorded before any of its rows become visible.
    if (stage.is_sink()) {
      warn_state_kept_elsewhere(setup, plan, state, events);
      if (auto refused = record_batch_before_sink(setup, plan, stage, state)) {
        (void)record_failure(setup, stage, *refused, 0, state, events);
        return;
      }
    }
    if (stage.limits.wait_ms) sleep_with_cancel(ctx, *stage.limits.wait_ms);

    if (setup.prewarms) {
      setup.prewarms->wait_for(stage.node_id, ctx.cancel.get());
      setup.prewarms->park_row_stream(ctx, plan.stages, static_cast<std::size_t>(&stage - plan.stages.data()),
                                      setup.database);
    }
    auto stage_start = Clock::now();
    StageScript script;
    script.text = setup.secrets_sql +
                  duckdb_session_preamble(ctx.settings, setup.database, setup.memory_limit_of(stage),
                                          setup.keep_insertion_order) +
                  state.guessed_reads;
    if (auto rows = written_table_rows(plan.stages, stage, state))
      script.text += sink_threads_for_rows(ctx.settings, *rows, usable_processors(), setup.memory_limit_of(stage));
    // A CSV source's format is guessed once: here, into a session variable, which this call
    // writes out for every later script of the run to set again.
    const auto position = static_cast<std::size_t>(&stage - plan.stages.data());
    const std::string stage_sql = substitute_legacy_counters(stage.sql, state.records);
    // A view only the native stage after it reads is defined in that stage's DuckDB call.
    if (folds_into_next_reader(setup, plan.stages, position, stage_sql)) {
      state.folded_view = fold_view(plan.stages, position, script.text, stage_sql, stage_start);
      continue;
    }
    const std::optional<GuessedRead> guessed = runs_as_sql(stage) && !stage.local_target && stage_sql == stage.sql
                                                   ? guess_csv_once(stage, position)
                                                   : std::nullopt;
    std::optional<fs::path> guess_file;
    if (guessed) {
      guess_file = fs::path(setup.database).parent_path() / fmt::format("sorbel_guess_{}.json", position);
      script.text += guessed->guess_sql + guessed->view_sql +
                     fmt::format(";\nCOPY (SELECT getvariable('{}') AS guess) TO '{}' (FORMAT json, ARRAY false);\n",
                                 guessed->variable, sql_path_text(*guess_file));
    } else {
      script.text += stage_sql;
    }
    // A view counted after its stage would run again for the count and once more for each
    // reader: it runs once, into a table.
    if (!setup.readback_counted.contains(stage.node_id)) {
      if (auto copy = copy_view_into_table_sql(stage)) script.text += *copy;
    }
    if (stage.local_target) {
      script.local_target = substitute_legacy_counters(*stage.local_target, state.records);
      script.local_file_set = stage.local_file_set;
    }
    // The native stage after it asks for the columns of this stage's relation: this call
    // describes them, and that stage starts no DuckDB for it.
    const std::optional<fs::path> columns_file = described_for_next(setup, plan.stages, stage);
    if (columns_file) script.text += describe_into_sql(stage.node_id, *columns_file);

    std::uint32_t attempts = std::max<std::uint32_t>(1, stage.limits.retry_attempts);
    Result<std::string> outcome = query_error("stage did not run");
    for (std::uint32_t attempt = 0; attempt < attempts; ++attempt) {
      if (attempt > 0 && stage.limits.retry_backoff_ms != 0) {
        // The pause wakes for a cancel, so a cancelled run never waits out a long back-off.
        sleep_with_cancel(ctx, saturating_mul(stage.limits.retry_backoff_ms, attempt));
        if (ctx.cancelled()) {
          outcome = cancelled_error();
          break;
        }
      }
      bool final = false;
      outcome = run_attempt(setup, stage, script, state, events, final);
      if (outcome || outcome.error().kind() == ErrorKind::Cancelled || final) break;
    }
    if (outcome && stage.is_sink()) test_fault_point("commit");
    std::uint64_t duration = elapsed_ms(stage_start);
    std::optional<FoldedView> folded;
    if (state.folded_view && state.folded_view->reader == stage.node_id) folded = std::exchange(state.folded_view, std::nullopt);

    if (columns_file) {
      if (outcome) take_described_columns(stage.node_id, *columns_file, state);
      std::error_code ec;
      fs::remove(*columns_file, ec);
    }
    if (guess_file) {
      if (outcome) take_guessed_read(guessed->variable, *guess_file, state);
      std::error_code ec;
      fs::remove(*guess_file, ec);
    }
    if (outcome) {
      if (folded) record_folded_view(plan.stages, *folded, *outcome, state, events);
      folded.reset();  // recorded: whatever follows is the reader's alone
      finalize_excel_sink(stage);
      if (auto unread = record_success(setup, stage, *outcome, duration, state, events)) {
        outcome = std::unexpected(std::move(*unread));
      } else {
        if (state.incomplete_reason) return;
        continue;
      }
    }
    if (outcome.error().kind() == ErrorKind::Cancelled) {
      // The stage the stop interrupted: what it wrote may be partial, which the run says, unless
      // its executor said what the stop left.
      const RunCutShort why = run_cut_short(ctx, true, false, false).value_or(RunCutShort::Cancelled);
      const auto left = state.stop_notes.find(stage.node_id);
      if (folded) stop_folded_view(ctx, plan.stages, *folded, state, events);
      state.records[stage.node_id] = stopped_stage_status(
          ctx, stage, duration, why, left == state.stop_notes.end() ? std::string_view() : std::string_view(left->second));
      StageFinished finished;
      finished.node_id = stage.node_id;
      finished.kind = stage_kind(stage);
      finished.status = NodeStatus::Stopped;
      finished.duration_ms = duration;
      events.emit(std::move(finished));
      events.emit(RunCancelled{});
      state.cancelled = true;
      return;
    }
    const auto index = static_cast<std::size_t>(&stage - plan.stages.data());
    if (folded) {
      // The view is defined on its own, as its stage would have defined it: a failure there is
      // the view's, with the words it has when the view runs first.
      const PlanStage& view = plan.stages[folded->index];
      std::optional<PartialFile> no_partial;
      std::string no_note;
      Result<std::string> defined = run_sql_attempt(setup, view, StageScript{folded->own_script, {}, {}}, no_partial, no_note);
      if (!defined && defined.error().kind() == ErrorKind::Cancelled) {
        stop_folded_view(ctx, plan.stages, *folded, state, events);
        (void)record_failure_at_origin(setup, plan.stages, index, outcome.error(), duration, state, events);
        return;
      }
      if (!defined) {
        (void)record_failure_at_origin(setup, plan.stages, folded->index, defined.error(), duration, state, events);
        record_reader_not_run(stage, view, duration, state, events);
        return;
      }
      hold_folded_view(plan.stages, *folded, state);
    }
    const bool go_on = record_publish_group_failure(setup, plan.stages, index, outcome.error(), duration, state, events);
    if (folded) finish_folded_view(plan.stages, *folded, state, events);
    if (!go_on) return;
  }
}

std::string default_run_id() {
  return fmt::format("run-{}-{}", ::getpid(), static_cast<std::uint64_t>(unix_time_nanos()));
}

RunResult run_loop(const EngineContext& ctx, const PipelineDoc& doc,
                   const std::optional<std::string>& target_node,
                   const std::optional<std::string>& pipeline_name, const EventCallback& on_event,
                   Clock::time_point start, std::optional<RunStart> early_start) {
  if (doc.formatVersion > kMaxFormatVersion) {
    return failed_run_result(start, format_version_refusal(doc.formatVersion));
  }
  {
    std::error_code ec;
    if (!fs::exists(ctx.duckdb_bin, ec)) {
      return failed_run_result(start, engine_not_installed_error(ctx.duckdb_bin));
    }
  }
  // DuckDB starts on the run's database now and loads while the plan is made; a run that ends
  // before its script kills it and removes the folder on the way out.
  Result<RunStart> run_start = early_start ? Result<RunStart>(std::move(*early_start))
                                           : RunStart::begin(ctx, doc, target_node);
  early_start.reset();

  // A misspelt property changes what the node does without failing it (a filter with
  // "predicat" keeps every row), so each warning is shown on standard error as well as sent to
  // the caller; the run log is not open yet, and the warnings go into it once it is.
  std::vector<LogMessage> lint_warnings;
  auto refused = run_property_lint(doc.nodes, [&](RunLogEvent event) {
    if (auto* warning = std::get_if<LogMessage>(&event)) {
      std::fprintf(stderr, "sorbel: %s: %s\n", warning->node_id.c_str(), warning->message.c_str());
      std::fflush(stderr);
      lint_warnings.push_back(*warning);
    }
    if (on_event) on_event(std::move(event));
  });
  if (refused) return failed_run_result(start, *refused);
  const std::optional<fs::path> workspace = run_workspace();
  if (workspace)
    if (auto refused = run_record_folders_refusal(*workspace)) return failed_run_result(start, *refused);

  auto planned = target_node ? build_plan_to_target(doc, *target_node) : build_full_plan(doc);
  if (!planned) return failed_run_result(start, planned.error().display());
  RunPlan plan = std::move(*planned);
  replace_stages_with_parquet_views(plan.stages, ctx.reused_outputs);
  // The rows a parent passes, and the outputs an earlier run saved, keep their types however
  // the stages read them.
  std::vector<std::string> kept_files = ctx.kept_parquet_inputs;
  for (const auto& [relation, file] : ctx.reused_outputs) {
    std::string path = file;
    std::replace(path.begin(), path.end(), '\\', '/');
    kept_files.push_back(std::move(path));
  }
  for (PlanStage& stage : plan.stages) {
    if (kept_files.empty()) break;
    auto sql = with_kept_parquet_reads(ctx, std::move(stage.sql), kept_files);
    if (!sql) return failed_run_result(start, fmt::format("{}: {}", stage.node_id, sql.error().display()));
    stage.sql = std::move(*sql);
  }
  retain_stages(plan, ctx.skipped_relations);
  // Before anything is made for the run (a Python environment, a sink's folders): what the
  // stages declare they touch is judged (reach_check.h).
  if (auto refused = plan_reach_refusal(plan.stages, run_reach_rules(ctx)))
    return failed_run_result(start, *refused);
  if (auto failed = python_environment_step(ctx, doc, on_event)) {
    return failed_run_result(start, *failed);
  }
  return run_compiled_plan(ctx, doc, std::move(plan), target_node, pipeline_name, on_event, start,
                           std::move(run_start), lint_warnings);
}

}  // namespace

RunResult run_compiled_plan(const EngineContext& ctx, const PipelineDoc& doc, RunPlan plan,
                            const std::optional<std::string>& target_node,
                            const std::optional<std::string>& pipeline_name,
                            const EventCallback& on_event, std::chrono::steady_clock::time_point start,
                            Result<RunStart> run_start, const std::vector<LogMessage>& early_warnings) {
  auto masks = secret_mask_pairs(load_repository_contexts(run_workspace(), doc.nodes));
  if (!ctx.bundle_secret_masks.empty()) {
    masks.insert(masks.end(), ctx.bundle_secret_masks.begin(), ctx.bundle_secret_masks.end());
    // Longest first, so that a value holding another is masked whole.
    std::stable_sort(masks.begin(), masks.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  }
  LoopEvents events(on_event);
  std::string run_id = ctx.run_id ? *ctx.run_id : default_run_id();
  RunLogNodes log_nodes;
  for (const auto& node : doc.nodes) {
    log_nodes[node.id] = {node.data.componentId.value_or(std::string()), node.data.label};
  }
  events.open_log(
      open_runtime_log(ctx.settings.log_dir, pipeline_name, std::move(run_id), std::move(log_nodes)));
  // Already sent to the caller before the log opened: written to the log alone.
  events.write_to_log(early_warnings);
  events.emit(RunStarted{static_cast<std::uint32_t>(plan.stages.size())});

  if (!run_start) return failed_run_result(start, run_start.error().display());
  // A node that needs an extension this machine cannot load, and that no layer of the engine
  // runs, would fail inside DuckDB after the stages before it: the run is refused first, with
  // the words `validate` uses. A node whose saved output is reused needs nothing.
  for (const PlanStage& stage : plan.stages) {
    if (ctx.reused_outputs.contains(stage.node_id)) continue;
    auto node = std::find_if(doc.nodes.begin(), doc.nodes.end(),
                             [&](const PipelineNode& n) { return n.id == stage.node_id; });
    if (node == doc.nodes.end()) continue;
    if (auto refusal = unavailable_extension_refusal(*node)) return failed_run_result(start, refusal->display());
  }
  // Only a plan that runs gets its sinks' folders: a refused one leaves the disk as it was.
  create_sink_parent_dirs(doc.nodes);
  const RunFolder& folder = run_start->folder();
  // The files through which sub-pipeline steps hand rows back are read by this run's views and
  // by nothing after it: they live in the run's private folder and go when the run ends,
  // however it ends, unwinding included (the guard, then the folder).
  auto placed = place_return_files(plan.stages, folder.folder());
  if (!placed) return failed_run_result(start, placed.error().display());
  ReturnFilesGuard return_files;
  for (auto& path : *placed) return_files.add(std::move(path));
  // A source on a named pipe reads its stream once, into the run's folder.
  if (auto copied = copy_stream_sources(plan.stages, folder.folder(), ctx); !copied)
    return failed_run_result(start, copied.error().display());
  // The object-store layer's stages, as compiled: one planned as a view below still reaches its
  // store without DuckDB.
  std::set<std::string> layer_nodes;
  for (const PlanStage& s : plan.stages)
    if (is_object_layer_stage(s)) layer_nodes.insert(s.node_id);
  plan_native_views(ctx, folder.database().string(), plan.stages, run_start->early_views());
  LoopSetup setup{ctx, folder.database().string()};
  setup.private_folder = folder.folder();
  setup.masks = std::move(masks);
  for (const auto& edge : doc.edges) setup.sources_of[edge.target].push_back(edge.source);
  setup.pipeline_name = pipeline_name;
  setup.commits_state = !target_node && !ctx.no_state_commit;
  setup.ignore_errors = ignore_errors_flag(doc);
  setup.has_setvar = std::any_of(plan.stages.begin(), plan.stages.end(),
                                 [](const PlanStage& s) { return s.component_id == "ctl.setvar"; });
  // Stages of the engine's own object-store layer reach their stores without DuckDB: their
  // credentials are not handed to DuckDB (whose secret types need httpfs, missing here).
  std::vector<PipelineNode> secret_nodes;
  for (const auto& node : doc.nodes)
    if (!layer_nodes.contains(node.id)) secret_nodes.push_back(node);
  auto secrets = collect_cloud_secret_sql(secret_nodes);
  if (!secrets) return failed_run_result(start, secrets.error().display());
  setup.secrets_sql = cloud_secret_prelude(*secrets);

  // Executors add to the shared artifact list; only what this run adds belongs to its result.
  std::size_t artifacts_before = 0;
  if (ctx.component_artifacts) {
    std::lock_guard lock(ctx.component_artifacts->mu);
    artifacts_before = ctx.component_artifacts->value.size();
  }
  LoopState state;
  // A batch an earlier run left pending is settled before any stage reads a mark.
  if (auto resolved = resolve_pending_batch(setup, plan, state); !resolved)
    return failed_run_result(start, resolved.error().display());

  // The views whose ends wait for a reader (LoopEvents), with the stages that read each.
  std::map<std::string, std::set<std::string>> readers;
  // Session layout: one script for the whole run when every stage can share the session.
  if (whole_run_script(plan, target_node.has_value())) {
    if (!ctx.cancelled()) {
      setup.secrets_sql = fmt::format("{} {}", one_script_session_sql(), setup.secrets_sql);
      const auto readers = view_readers(plan.stages, setup.sources_of, nullptr);
      events.hold_view_ends(readers);
      ScriptRunReporting reporting{start, build_mask_plan(doc.nodes), build_note_maps(doc), events.as_callback()};
      reporting.settle = [&](std::map<std::string, NodeRunStatus>& records, std::optional<RunCutShort> why) {
        if (why) settle_unread_views(ctx, plan.stages, setup.sources_of, readers, records, *why);
        events.release_held(records);
      };
      return run_duckdb_stage(setup, plan.stages, reporting);
    }
    // Cancelled before the first stage: end as the walk would, without starting DuckDB.
    events.emit(RunCancelled{});
    state.cancelled = true;
  } else {
    // Each stage starts a DuckDB of its own on the database. The one started ahead serves the
    // first stage that streams rows, which starts its program the same way (unless confined,
    // when each call's arguments are its own); with none, it goes.
    if (ctx.confinement || std::none_of(plan.stages.begin(), plan.stages.end(), stage_streams_rows))
      run_start->stop_duckdb();
    if (auto refusal = publish_group_refusal(plan, target_node.has_value())) {
      return failed_run_result(start, *refusal);
    }
    setup.handoff = build_oracle_handoff(plan.stages);
    std::set<std::string> handed_off;
    for (const auto& [source, entry] : setup.handoff) handed_off.insert(source);
    setup.readback_counted = collect_unique_sink_relations(plan.stages, handed_off);
    const auto limits = statement_memory_limits(plan.stages);
    for (std::size_t i = 0; i < plan.stages.size(); ++i)
      if (limits[i]) setup.memory_limits[plan.stages[i].node_id] = *limits[i];
    setup.keep_insertion_order = run_keeps_insertion_order(plan.stages);
    setup.publish_commits = native_publish_commits(plan.stages);
    StagePrewarms prewarms;
    prewarms.start(plan.stages, setup.database);
    setup.prewarms = &prewarms;
    // A view copied into a table when it ran was computed whole then.
    readers = view_readers(plan.stages, setup.sources_of, [&](const PlanStage& stage) {
      return !setup.readback_counted.contains(stage.node_id) && copy_view_into_table_sql(stage).has_value();
    });
    events.hold_view_ends(readers);
    walk_stages(setup, plan, state, events);
    setup.prewarms = nullptr;
  }

  // Every stage of the plan shows in the result, those the run never reached as "skipped", and
  // a view no stage read is not "ok".
  if (auto why = run_cut_short(ctx, state.cancelled, state.incomplete_reason.has_value(),
                               state.run_error.has_value())) {
    record_unrun_stages(ctx, plan.stages, state.records, *why);
    settle_unread_views(ctx, plan.stages, setup.sources_of, readers, state.records, *why);
  }
  // A member of a publish group whose commit never ran (the run ended first) committed nothing.
  for (const auto& [committer, members] : setup.publish_commits) {
    auto commit = state.records.find(committer);
    if (commit != state.records.end() && commit->second.status == NodeStatus::Ok) continue;
    for (const std::string& member : members) {
      auto record = state.records.find(member);
      if (member == committer || record == state.records.end() || record->second.status != NodeStatus::Ok) continue;
      record->second.status = NodeStatus::Skipped;
      record->second.rows.reset();
      record->second.note = fmt::format("nothing was committed: the publish group's commit ('{}') did not run", committer);
    }
  }
  events.release_held(state.records);
  bool timed_out = false;
  if (auto limit = time_limit_message(ctx.deadline, state.cancelled)) {
    state.run_error = *limit;
    timed_out = true;
  }
  RunStatus status = timed_out         ? RunStatus::Error
                     : state.cancelled ? RunStatus::Cancelled
                     : state.run_error ? RunStatus::Error
                                       : RunStatus::Ok;
  warn_state_kept_elsewhere(setup, plan, state, events);
  // Saved positions move only when the whole pipeline ran to its end and succeeded.
  if (status == RunStatus::Ok && !target_node && !state.incomplete_reason && !ctx.no_state_commit) {
    if (auto failed = state_commit_error(commit_run_state(state))) {
      state.run_error = *failed;
      status = RunStatus::Error;
    }
  } else {
    drop_run_batch(state);
  }
  state.pending.clear();
  attach_batch_notes(state);
  emit_run_notes(plan.stages, state.records, build_note_maps(doc), events.as_callback(),
                 warned_row_counter(ctx, setup.database));
  events.emit(RunFinished{status, elapsed_ms(start)});

  RunResult result;
  result.status = status;
  result.cache_keys = std::move(state.cache_keys);
  result.error = state.run_error;
  if (result.error) result.category = category_text(*result.error);
  mask_previews(state.previews, build_mask_plan(doc.nodes));
  result.unchanged = run_is_unchanged(state.records);
  result.nodes = std::move(state.records);
  result.preview = std::move(state.previews);
  result.incomplete = state.incomplete_reason.has_value();
  result.incomplete_reason = state.incomplete_reason;
  result.artifacts = std::move(state.artifacts);
  if (ctx.component_artifacts) {
    std::lock_guard lock(ctx.component_artifacts->mu);
    const auto& all = ctx.component_artifacts->value;
    if (all.size() > artifacts_before) {
      result.artifacts.insert(result.artifacts.end(),
                              all.begin() + static_cast<std::ptrdiff_t>(artifacts_before), all.end());
    }
  }
  result.artifacts_truncated = cap_artifacts(result.artifacts);
  result.duration_ms = elapsed_ms(start);
  return result;
}

RunResult execute_run_loop(const EngineContext& ctx, const PipelineDoc& doc,
                           const std::optional<std::string>& target_node,
                           const std::optional<std::string>& pipeline_name,
                           const EventCallback& on_event, std::optional<RunStart> early_start) {
  auto start = Clock::now();
  try {
    return run_loop(ctx, doc, target_node, pipeline_name, on_event, start, std::move(early_start));
  } catch (const std::exception& e) {
    // The run folder has been removed by unwinding; the caller still gets a result.
    return failed_run_result(start, fmt::format("internal error during the run: {}", e.what()));
  } catch (...) {
    return failed_run_result(start, "internal error during the run");
  }
}

}  // namespace sorbel
