/*
 * Carries a pipeline document from its plan to a RunResult. Each run gets its own temporary folder
 * with one DuckDB database, and the stages are walked in plan order, each as a script of its own
 * against that database. RunSetup holds what is settled before the walk and must be filled by
 * then; RunState gathers records, previews and the first error as the walk goes, and later stages
 * read counts back from it. Progress goes through one event wrapper to the run log and the caller.
 * Refusals, stage errors and exceptions all end as a result, not as a throw.
 */
#include "engine/exec/run_loop.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/doc/sql_export.h"
#include "engine/doc/sql_text.h"
#include "engine/exec/duckdb_driver.h"
#include "engine/exec/error_category.h"
#include "engine/exec/run_entry.h"
#include "engine/exec/run_cleanup.h"
#include "engine/exec/run_log.h"
#include "engine/exec/session_preamble.h"
#include "engine/exec/stage_probes.h"
#include "engine/plan/plan_builder.h"
#include "engine/readers/cloud_secrets.h"

namespace sorbel {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// Run folder

namespace {

// Shared by the whole process, so two runs that read the same clock value still get different
// database names.
std::atomic<std::uint64_t> g_run_sequence{0};

}  // namespace

Result<RunFolder> RunFolder::create() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  // temp_directory_path fails when, for instance, TMPDIR names something that is not a folder; the
  // run then falls back to /tmp.
  if (ec) tmp = "/tmp";
  std::string templ = (tmp / "sorbel_run_XXXXXX").string();
  // mkdtemp writes the final name over the X characters, so it needs a writable buffer with a
  // closing NUL, not the string's constant data.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  // mkdtemp creates the folder with mode 0700 and fails rather than reuse an existing name.
  if (::mkdtemp(buf.data()) == nullptr) {
    return other_error(fmt::format("could not create the run folder in {}: {}", tmp.string(),
                                   std::strerror(errno)));
  }
  fs::path folder(buf.data());
  // The database name has to be unique beyond this folder: the spill folder under SORBEL_TEMP_DIR
  // is named after the file name alone, so two runs with equal names would share it and one's
  // cleanup would delete the other's spill files.
  std::uint64_t seq = g_run_sequence.fetch_add(1);
  std::string name = fmt::format("sorbel_run_{}_{}_{}.duckdb", ::getpid(),
                                 static_cast<std::uint64_t>(unix_time_nanos()), seq);
  return RunFolder(folder, folder / name);
}

RunFolder::RunFolder(RunFolder&& other) noexcept
    : folder_(std::move(other.folder_)), database_(std::move(other.database_)) {
  // A moved-from path has an unspecified value, so both are emptied by hand. The empty folder is
  // what tells the destructor of `other` to leave the files to the new owner.
  other.folder_.clear();
  other.database_.clear();
}

RunFolder& RunFolder::operator=(RunFolder&& other) noexcept {
  // Without this test a self-assignment would delete the folder the object still stands for.
  // Otherwise the old folder goes first, because its path is overwritten just below.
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
  // An empty folder path marks a moved-from or already removed object, which makes a second call
  // harmless to the disk.
  if (folder_.empty()) return;
  std::error_code ec;
  // DuckDB's spill folder of this database lives outside the run folder when SORBEL_TEMP_DIR
  // points elsewhere (the session preamble names it after the database file).
  cleanup_run_database(database_);
  // Comes after the database cleanup, which still needs the database's path; both paths are
  // cleared last. Failures are dropped because this also runs in destructors.
  fs::remove_all(folder_, ec);
  folder_.clear();
  database_.clear();
}

// ---------------------------------------------------------------------------------------------
// Legacy counters

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // An empty search text matches at any position, so the loop below would never end.
  if (from.empty()) return;
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Continues behind the inserted text, so a replacement that contains the search text is not
    // replaced again.
    pos += to.size();
  }
}

}  // namespace

std::string substitute_legacy_counters(std::string_view sql,
                                       const std::map<std::string, NodeRunStatus>& records) {
  std::string out(sql);
  // Most of the work is spared for text without a placeholder, which is returned as it came.
  if (out.find("${") == std::string::npos) return out;
  for (const auto& [id, record] : records) {
    // A stage `load` with 42 recorded rows turns "${load_NB_LINE}" into "42". A placeholder whose
    // node has not run yet, or whose count is unknown, stays in the SQL as written.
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

// Caps the list copied into one run's result; the shared list in the context is not shortened.
constexpr std::size_t kMaxArtifacts = 1000;

// Measured on the steady clock, so a change of the system time cannot bend it. Fractions are cut
// off: 1.9 ms counts as 1.
std::uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

std::string category_text(std::string_view message) {
  return std::string(category_word(categorize_error(message)));
}

const Json& node_props(const PipelineNode& node) {
  // The function returns a reference, so a node without properties needs a null value that
  // outlives the call.
  static const Json kNull;
  return node.data.properties ? node.data.properties->get() : kNull;
}

bool is_data_flow_edge(const PipelineEdge& edge) {
  // An edge that carries no data counts as data flow. Edges with a type outside the four below do
  // not pull their source into a partial run.
  if (!edge.data) return true;
  const std::string& t = edge.data->connectionType;
  return t == "main" || t == "lookup" || t == "reject" || t == "filter";
}

// Sends every event to the run log (once it is open) and then to the caller's callback.
class EventWrapper {
 public:
  // Keeps a reference, so the callback must live at least as long as this object.
  explicit EventWrapper(const EventCallback& callback) : callback_(callback) {}
  void open_log(RunLog log) { log_ = std::move(log); }
  void emit(RunLogEvent event) {
    // The log has to come first: the event is moved into the callback on the next step and is not
    // usable afterwards.
    if (log_ && log_->has_file()) write_run_event(*log_, event);
    if (callback_) callback_(std::move(event));
  }

 private:
  const EventCallback& callback_;
  std::optional<RunLog> log_;
};

// ----- preparation steps -----

// Unknown-property findings. The component catalog that knows each component's properties
// is not part of this build, so there is nothing to report yet.
Result<void> lint_component_properties(const PipelineDoc&, EventWrapper&) { return {}; }

// Python environment check: no code.python executor in this build.
Result<void> check_python_environment_step(const PipelineDoc&, EventWrapper&) { return {}; }

// File sinks write into folders that may not exist yet.
void create_sink_folders(const PipelineDoc& doc) {
  for (const auto& node : doc.nodes) {
    // Component ids decide what is a sink here, since no plan exists yet when this runs.
    if (!node.data.componentId || !node.data.componentId->starts_with("snk.")) continue;
    for (const char* key : {"path", "database"}) {
      auto value = json_get_string(node_props(node), key);
      if (!value || trim_view(*value).empty() || !is_local_path(*value)) continue;
      // "out/day/a.parquet" asks for the folder out/day, while "a.parquet" has no parent and needs
      // nothing.
      fs::path parent = fs::path(*value).parent_path();
      if (parent.empty()) continue;
      std::error_code ec;
      // Creates missing levels and accepts a folder that is already there. An error is not
      // reported from here; the run carries on to its planning.
      fs::create_directories(parent, ec);
    }
  }
}

// The secret values to hide in error texts and reported SQL, longest first: the workspace's
// context secrets and every secret-named node property (the cloud-storage keys the run puts
// into CREATE SECRET statements among them).
SecretMasks run_secret_masks(const PipelineDoc& doc) {
  std::optional<fs::path> workspace;
  // A variable that is unset or blank leaves the workspace empty, and blanks around a real value
  // are cut off.
  if (const char* raw = std::getenv("SORBEL_WORKSPACE"); raw && !trim_view(raw).empty()) {
    workspace = fs::path(std::string(trim_view(raw)));
  }
  return collect_secret_masks(doc.nodes, workspace);
}

std::string mask_secrets(std::string text,
                         const std::vector<std::pair<std::string, std::string>>& masks) {
  return rename_relations_in_sql(text, masks);
}

// The target node and every node it reads from along data-flow edges.
Result<PipelineDoc> cut_to_target(const PipelineDoc& doc, const std::string& target) {
  bool found = std::any_of(doc.nodes.begin(), doc.nodes.end(),
                           [&](const PipelineNode& n) { return n.id == target; });
  if (!found) return config_error(fmt::format("Target node '{}' not found", target));
  // Starts at the target and follows edges backwards. With edges a to b, b to c and b to d, the
  // target c keeps a, b and c; d is dropped because nothing kept reads from it.
  std::set<std::string> keep{target};
  std::vector<std::string> stack{target};
  while (!stack.empty()) {
    std::string id = std::move(stack.back());
    stack.pop_back();
    for (const auto& edge : doc.edges) {
      // insert reports whether the source is new. Pushing new ids alone visits a shared input once
      // and lets the walk end even if the edges form a loop.
      if (edge.target == id && is_data_flow_edge(edge) && keep.insert(edge.source).second) {
        stack.push_back(edge.source);
      }
    }
  }
  // A fresh document is filled field by field, so a document setting that is not copied here keeps
  // its default in a partial run.
  PipelineDoc partial;
  partial.formatVersion = doc.formatVersion;
  partial.resourcePool = doc.resourcePool;
  partial.maxRunSeconds = doc.maxRunSeconds;
  for (const auto& node : doc.nodes) {
    if (keep.contains(node.id)) partial.nodes.push_back(node);
  }
  for (const auto& edge : doc.edges) {
    // Edge types no longer matter at this point: an edge of any type stays when both its ends are
    // kept.
    if (keep.contains(edge.source) && keep.contains(edge.target)) partial.edges.push_back(edge);
  }
  return partial;
}

Result<RunPlan> plan_run(const EngineContext& ctx, const PipelineDoc& doc,
                         const std::optional<std::string>& target) {
  RunPlan plan;
  if (target) {
    TRY_ASSIGN(PipelineDoc partial, cut_to_target(doc, *target));
    TRY_ASSIGN(plan, build_plan(partial, false));
  } else {
    TRY_ASSIGN(plan, build_plan(doc, true));
  }
  // Saved outputs: a relation whose rows are already in a Parquet file is read from it.
  if (!ctx.reused_outputs.empty()) {
    for (auto& stage : plan.stages) {
      auto it = ctx.reused_outputs.find(stage.node_id);
      // Sinks and stages that leave no relation have nothing a saved file could stand in for, so
      // they keep their own work.
      if (it == ctx.reused_outputs.end() || stage.is_sink || stage.no_relation) continue;
      std::string path = it->second;
      std::replace(path.begin(), path.end(), '\\', '/');
      // The view takes the node's own name, so later stages read the saved rows without any change
      // to their SQL.
      stage.sql = fmt::format("CREATE OR REPLACE VIEW {} AS SELECT * FROM read_parquet({})",
                              quote_ident(stage.node_id), sql_string_literal(path));
      // The replacement is plain SQL. If the native step stayed set, run_stage_once would turn the
      // stage down instead of running the view.
      stage.native.reset();
      stage.shared_session_source = false;
    }
  }
  // Stage filter: sinks always stay.
  if (!ctx.skipped_relations.empty()) {
    // Done after the reuse above, so a relation that is both saved and skipped ends up out of the
    // plan.
    std::erase_if(plan.stages, [&](const PlanStage& s) {
      return !s.is_sink && ctx.skipped_relations.contains(s.node_id);
    });
  }
  return plan;
}

bool ignore_errors_flag(const PipelineDoc& doc) {
  for (const auto& node : doc.nodes) {
    const Json& props = node_props(node);
    // Nodes without properties give the shared null value and are passed over here.
    if (!props.is_object()) continue;
    auto it = props.find("ignoreErrors");
    if (it == props.end()) continue;
    // One node is enough to set the flag for the whole run. The boolean true and the exact text
    // "true" count; "True" or the number 1 do not.
    if ((it->is_boolean() && it->get<bool>()) || (it->is_string() && it->get<std::string>() == "true")) {
      return true;
    }
  }
  return false;
}

// A publish group's tables must be committed together, which a stage-at-a-time run cannot do.
std::optional<std::string> publish_group_refusal(const RunPlan& plan, bool partial) {
  // A single grouped stage refuses the whole plan. The branches below merely choose the wording,
  // with a partial run named before a one-stage plan, and the message quotes the first group in
  // plan order.
  auto grouped = std::find_if(plan.stages.begin(), plan.stages.end(),
                              [](const PlanStage& s) { return s.publish_group.has_value(); });
  if (grouped == plan.stages.end()) return std::nullopt;
  std::string reason;
  if (partial) {
    reason = "this is a partial run, which executes a stage at a time";
  } else if (plan.stages.size() == 1) {
    reason = "the run has only one stage";
  } else {
    reason = "this build runs a pipeline one stage at a time";
  }
  return fmt::format(
      "publish group '{}' needs every stage in one session, but {}. The group's tables would be "
      "committed one at a time, which is what the group exists to prevent.",
      *grouped->publish_group, reason);
}

// ----- the walk -----

struct RunState {
  // Keyed by node id. Besides ending up in the result, the records supply the counters for later
  // SQL and the row counts for sinks.
  std::map<std::string, NodeRunStatus> records;
  std::map<std::string, std::string> cache_keys;
  std::vector<NodePreview> previews;
  std::optional<std::string> run_error;
  // Once set, the walk ends after the current stage, and stages without a record are marked as
  // skipped.
  std::optional<std::string> incomplete_reason;
  bool cancelled = false;

  void offer_error(std::string text) {
    // The first error wins. When a stage may fail and the walk goes on, later failures still get
    // their own records but do not replace the run's error.
    if (!run_error) run_error = std::move(text);
  }
};

// The context is held by reference. run_loop creates this with the masks alone and fills in the
// rest once the plan and the run folder exist.
struct RunSetup {
  const EngineContext& ctx;
  std::string database;
  std::string secrets_sql;
  bool ignore_errors = false;
  std::vector<std::pair<std::string, std::string>> masks;
  // Relations whose row count is left to the sink that writes them, so that probing them asks for
  // no count.
  std::set<std::string> readback_counted;
};

const char* stage_kind(const PlanStage& stage) { return stage.is_sink ? "sink" : "view"; }

void sleep_with_cancel(const EngineContext& ctx, std::uint64_t ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(
                                     std::min<std::uint64_t>(ms, std::uint64_t(1) << 50));
  while (!ctx.cancelled()) {
    auto now = Clock::now();
    if (now >= deadline) break;
    // Sleeping in slices of at most 100 ms lets a cancelled run leave the wait early. A wait of
    // 250 ms becomes two slices of 100 and one of about 50.
    auto step = std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(100));
    std::this_thread::sleep_for(step);
  }
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // Compares by division, since the product itself could already have wrapped. For a = 2 and b =
  // 2^63 the limit is 2^63 - 1, so the result is the maximum. A zero `a` skips the division.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return a * b;
}

// One attempt of a SQL stage.
Result<std::string> run_sql_attempt(const RunSetup& run, const PlanStage& stage,
                                    const std::string& script) {
  if (stage.sink_mode == "error" && stage.sink_path && is_local_path(*stage.sink_path)) {
    std::error_code ec;
    // Looked up before DuckDB starts, and again on each attempt. If the path cannot be examined,
    // exists gives false and the stage goes on.
    if (fs::exists(*stage.sink_path, ec)) {
      return query_error(fmt::format("Output file already exists: {} (write mode is 'Error if exists')",
                                     *stage.sink_path));
    }
  }
  return run_duckdb_cli(run.ctx, run.database, script, false);
}

// Runs the stage once: native stages are not available in this build; the output cache is
// consulted first for stages that ask for it.
Result<std::string> run_stage_once(const RunSetup& run, const PlanStage& stage,
                                   const std::string& script) {
  if (stage.native) {
    return unsupported_error(fmt::format(
        "component '{}' (node '{}') runs as the native step '{}', which this build cannot run",
        stage.component_id, stage.node_id, stage.native->kind));
  }
  // Output cache: not part of this build; every attempt runs the stage.
  TRY_ASSIGN(std::string summary, run_sql_attempt(run, stage, script));
  // Reached only when the SQL succeeded, so a failed attempt publishes nothing. A failure to
  // publish fails the attempt as a whole, and a retry runs the SQL again.
  TRY(publish_staged_file(stage));
  return summary;
}

std::optional<std::uint64_t> json_count(const std::vector<JsonValue>& rows, const char* key) {
  if (rows.empty()) return std::nullopt;
  const Json& row = rows.front().get();
  if (!row.is_object()) return std::nullopt;
  auto it = row.find(key);
  if (it == row.end()) return std::nullopt;
  // Tested before the signed case because the JSON library also calls unsigned values integers,
  // and a very large count would not fit the signed type.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A negative number becomes 0. Text is parsed below, so "12" gives 12 and "abc" gives no count;
  // a fraction such as 1.5 gives none either.
  if (it->is_number_integer()) return std::uint64_t(std::max<std::int64_t>(0, it->get<std::int64_t>()));
  if (it->is_string()) {
    try {
      return std::stoull(it->get<std::string>());
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Row count (unless the relation's sink counts it) and preview of a relation the stage left
// behind, learnt in one DuckDB process. Failures leave both unknown: the stage has already
// succeeded.
void probe_stage_output(const RunSetup& run, const std::string& relation, bool count_wanted,
                        std::optional<std::uint64_t>& rows, std::optional<NodePreview>& preview) {
  RelationProfile profile =
      profile_relation(run.ctx, run.database, relation, count_wanted, run.ignore_errors);
  rows = profile.rows;
  preview = std::move(profile.preview);
}

std::optional<std::string> sink_input(const PlanStage& stage) {
  // A relation named explicitly as the input wins over the stage's main input; with neither, the
  // sink has no known input.
  if (stage.input_relation) return stage.input_relation;
  return stage.main_input;
}

// Relations read by exactly one stage, that stage being a Parquet sink whose file can be read
// back: counting them where they are produced would run their query twice, so the sink's
// count of its file serves both.
std::set<std::string> collect_unique_sink_relations(const std::vector<PlanStage>& stages,
                                                    const std::set<std::string>& leave_out) {
  // Counts readers over the whole plan before anything is chosen, since a second reader may come
  // later than the sink. A stage counts for the one relation sink_input gives for it.
  std::map<std::string, int> readers;
  for (const auto& stage : stages) {
    if (auto input = sink_input(stage)) ++readers[*input];
  }
  std::set<std::string> out;
  for (const auto& stage : stages) {
    auto input = sink_input(stage);
    if (!input || !sink_readback_sql(stage) || leave_out.contains(*input)) continue;
    // If a sink and a view both take their rows from `a`, its count is 2 and `a` is counted where
    // it is produced, as usual.
    if (readers[*input] != 1) continue;
    // The relation must also come from a stage of this plan that leaves one behind; otherwise
    // there is no producing stage whose count could be spared.
    bool produced = std::any_of(stages.begin(), stages.end(), [&](const PlanStage& s) {
      return s.node_id == *input && !s.is_sink && !s.no_relation;
    });
    if (produced) out.insert(*input);
  }
  return out;
}

// What a sink wrote: its input's recorded count, else a count of the file it wrote, else a
// count of its input relation.
std::optional<std::uint64_t> sink_row_count(const RunSetup& run, const PlanStage& stage,
                                            const RunState& state) {
  auto input = sink_input(stage);
  if (input) {
    // Costs no query. Relations listed in readback_counted have no count recorded yet, which is
    // what sends their sink on to the file it wrote.
    if (auto it = state.records.find(*input); it != state.records.end() && it->second.rows) {
      return it->second.rows;
    }
  }
  // Order matters: the written file is asked first, and the input relation, whose query may have
  // to run again, comes last.
  std::vector<std::string> sources;
  if (auto readback = sink_readback_sql(stage)) sources.push_back(*readback);
  if (input) sources.push_back(quote_ident(*input));
  for (const auto& source : sources) {
    auto counted = duckdb_query_json_rows(run.ctx, run.database,
                                          fmt::format("SELECT COUNT(*) AS n FROM {};", source));
    // The first query that succeeds decides, even when its answer holds no usable number, which
    // then counts as 0. A failed query moves on to the next source, and if none succeeds the count
    // stays unknown.
    if (counted) return json_count(*counted, "n").value_or(0);
  }
  return std::nullopt;
}

struct StageSuccess {
  std::string note_text;
  bool unchanged = false;
};

// Splits the unchanged and incomplete markers off a stage summary.
StageSuccess read_summary(std::string_view summary, RunState& state) {
  StageSuccess out;
  auto [unchanged, rest] = strip_unchanged_marker(summary);
  out.unchanged = unchanged;
  out.note_text = std::string(rest);
  // A summary marked unchanged is not searched for the incomplete marker, so a stage is never
  // both.
  if (!unchanged) {
    if (auto incomplete = strip_incomplete_marker(summary)) {
      // Keeps the first reason, while the note takes the message of the current stage.
      if (!state.incomplete_reason) state.incomplete_reason = std::move(incomplete->reason);
      out.note_text = std::move(incomplete->message);
    }
  }
  return out;
}

void on_stage_success(const RunSetup& run, const PlanStage& stage, std::string_view summary,
                      std::uint64_t duration, RunState& state, EventWrapper& events) {
  StageSuccess s = read_summary(summary, state);
  std::optional<std::uint64_t> rows;
  std::optional<NodePreview> preview;
  if (stage.is_sink) {
    // Looks up the input's record, so the stages a sink reads from must have been recorded before
    // it.
    rows = sink_row_count(run, stage, state);
  } else if (!stage.no_relation) {
    if (stage.sql_alias) {
      // Only a convenience name for later SQL; the stage stands without it.
      (void)run_duckdb_cli(run.ctx, run.database,
                           fmt::format("CREATE OR REPLACE VIEW {} AS SELECT * FROM {};",
                                       quote_ident(*stage.sql_alias), quote_ident(stage.node_id)),
                           false);
    }
    probe_stage_output(run, stage.node_id, !run.readback_counted.contains(stage.node_id), rows,
                       preview);
  }

  NodeRunStatus record;
  // The record tells "unchanged" from "ok", but the event sent below says "ok" for both. Whether
  // the whole run was unchanged is worked out from the records.
  record.status = s.unchanged ? "unchanged" : "ok";
  record.kind = stage_kind(stage);
  record.component = stage.component_id;
  if (!trim_view(s.note_text).empty()) record.note = s.note_text;
  record.rows = rows;
  record.duration_ms = duration;
  state.records[stage.node_id] = std::move(record);

  StageFinished finished;
  finished.rows = rows;
  finished.node_id = stage.node_id;
  finished.kind = stage_kind(stage);
  finished.status = "ok";
  finished.duration_ms = duration;
  events.emit(std::move(finished));

  if (preview) state.previews.push_back(std::move(*preview));

  // The sink's count also tells how many rows its input produced, when nobody counted them.
  if (stage.is_sink && rows) {
    if (auto input = sink_input(stage)) {
      auto it = state.records.find(*input);
      // Suppose view `a` was left uncounted and its sink wrote 500 rows. The record of `a` now
      // gets 500, and a second StageFinished for `a` goes out with its earlier duration. Listeners
      // must therefore accept two such events for one node. Later stages can use the count in
      // their placeholders from here on.
      if (it != state.records.end() && !it->second.rows) {
        it->second.rows = rows;
        StageFinished fill;
        fill.rows = rows;
        fill.node_id = *input;
        fill.kind = it->second.kind.value_or("transform");
        fill.status = "ok";
        fill.duration_ms = it->second.duration_ms.value_or(0);
        events.emit(std::move(fill));
      }
    }
  }
}

// Returns true when the walk goes on.
bool on_stage_failure(const RunSetup& run, const PlanStage& stage, const EngineError& error,
                      std::uint64_t duration, RunState& state, EventWrapper& events) {
  // Masked first, so that the diagnoses and the fallback message work from the masked error text.
  std::string masked = mask_secrets(error.display(), run.masks);
  std::optional<std::string> hint =
      diagnose_list_column_error(masked, stage.sql, stage.component_id);
  // The general diagnosis is asked only when the one for list columns has no answer. A hint
  // replaces the raw error and carries the node id in front.
  if (!hint) hint = diagnose_sql_error(masked, stage.sql);
  std::string message = hint ? fmt::format("{}: {}", stage.node_id, *hint) : masked;
  std::string reported_sql = mask_secrets(stage.sql, run.masks);

  NodeRunStatus record;
  record.status = "error";
  record.kind = stage_kind(stage);
  record.component = stage.component_id;
  record.duration_ms = duration;
  record.error = message;
  // Derived from the final message, so a hint can lead to another category than DuckDB's own text
  // would.
  record.category = category_text(message);
  record.sql = reported_sql;
  state.records[stage.node_id] = std::move(record);

  StageFinished finished;
  finished.node_id = stage.node_id;
  finished.kind = stage_kind(stage);
  finished.status = "error";
  finished.error = message;
  finished.sql = reported_sql;
  finished.duration_ms = duration;
  events.emit(std::move(finished));

  // Fallback pipelines (ctl.try) need sub-pipeline runs, which this build does not have.
  state.offer_error(fmt::format("{}: {}", stage.label, message));
  // Going on does not forgive the failure: the error has been offered to the run state, so the run
  // still ends as "error" unless it is cancelled.
  return stage.continue_on_failure;
}

void walk_stages(const RunSetup& run, const RunPlan& plan, RunState& state, EventWrapper& events) {
  const EngineContext& ctx = run.ctx;
  for (const auto& stage : plan.stages) {
    // Checked before the start event, so a stage that is never begun is not announced.
    if (ctx.cancelled()) {
      events.emit(RunCancelled{});
      state.cancelled = true;
      return;
    }
    events.emit(StageStarted{stage.node_id, stage.label, stage_kind(stage)});
    // The pause lies before the clock is read below, so it is not part of the stage's duration.
    // Retries and the pauses between them are.
    if (stage.wait_ms) sleep_with_cancel(ctx, *stage.wait_ms);

    auto stage_start = Clock::now();
    // Every stage opens a session of its own, so the secrets and session settings have to lead
    // each script again. The counters come from stages already recorded, and all attempts of a
    // stage share this one text.
    std::string script = run.secrets_sql +
                         duckdb_session_preamble(run.database, stage.memory_limit_mb) +
                         substitute_legacy_counters(stage.sql, state.records);

    // This is the total number of attempts, not of extra ones: 0 and 1 both run the stage once, 3
    // allows two retries.
    std::uint32_t attempts = std::max<std::uint32_t>(1, stage.retry_attempts);
    Result<std::string> outcome = query_error("stage did not run");
    for (std::uint32_t attempt = 0; attempt < attempts; ++attempt) {
      // The pause grows with the attempt number: a backoff of 500 ms waits 500 before the second
      // attempt and 1000 before the third. The first attempt never waits.
      if (attempt > 0 && stage.retry_backoff_ms != 0) {
        // Saturated products are clamped to what the clock can represent (decades).
        std::uint64_t pause = std::min<std::uint64_t>(
            saturating_mul(stage.retry_backoff_ms, attempt), std::uint64_t(1) << 40);
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
      }
      outcome = run_stage_once(run, stage, script);
      // A cancelled attempt is not retried; it is told apart from a failure again below, where it
      // ends the walk without an error record.
      if (outcome || outcome.error().kind() == ErrorKind::Cancelled) break;
    }
    std::uint64_t duration = elapsed_ms(stage_start);

    if (outcome) {
      on_stage_success(run, stage, *outcome, duration, state, events);
      // The stage itself counts as a success and has its record, but nothing after it may run.
      if (state.incomplete_reason) return;
      continue;
    }
    if (outcome.error().kind() == ErrorKind::Cancelled) {
      events.emit(RunCancelled{});
      state.cancelled = true;
      return;
    }
    if (!on_stage_failure(run, stage, outcome.error(), duration, state, events)) return;
  }
}

std::string default_run_id() {
  return fmt::format("run-{}-{}", ::getpid(), static_cast<std::uint64_t>(unix_time_nanos()));
}

RunResult run_loop(const EngineContext& ctx, const PipelineDoc& doc,
                   const std::optional<std::string>& target_node,
                   const std::optional<std::string>& pipeline_name, const EventCallback& on_event,
                   Clock::time_point start) {
  // Both this test and the one for the DuckDB binary come before anything is written to disk.
  if (doc.formatVersion > kMaxFormatVersion) {
    return failed_run_result(start, format_version_refusal(doc.formatVersion));
  }
  {
    std::error_code ec;
    if (!fs::exists(ctx.duckdb_bin, ec)) {
      return failed_run_result(start, engine_not_installed_error(ctx.duckdb_bin));
    }
  }

  EventWrapper events(on_event);
  if (auto r = lint_component_properties(doc, events); !r) {
    return failed_run_result(start, r.error().display());
  }
  if (auto r = check_python_environment_step(doc, events); !r) {
    return failed_run_result(start, r.error().display());
  }
  create_sink_folders(doc);
  // The masks are taken from the full document, so secrets of nodes outside a partial run are
  // hidden as well.
  RunSetup run{ctx, {}, {}, false, run_secret_masks(doc), {}};

  auto planned = plan_run(ctx, doc, target_node);
  if (!planned) return failed_run_result(start, planned.error().display());
  RunPlan plan = std::move(*planned);

  std::string run_id = ctx.run_id ? *ctx.run_id : default_run_id();
  RunLogNodes log_nodes;
  for (const auto& node : doc.nodes) {
    log_nodes[node.id] = {node.data.componentId.value_or(std::string()), node.data.label};
  }
  // Opened after planning, because RunStarted reports the number of stages. A run refused before
  // this point sends no events.
  events.open_log(open_runtime_log(pipeline_name, std::move(run_id), std::move(log_nodes)));
  events.emit(RunStarted{static_cast<std::uint32_t>(plan.stages.size())});

  // This local object owns the database. Leaving the function by any return or exception deletes
  // the files, so the result must not refer to them.
  auto folder = RunFolder::create();
  if (!folder) return failed_run_result(start, folder.error().display());
  run.database = folder->database().string();
  run.ignore_errors = ignore_errors_flag(doc);
  auto secrets = collect_cloud_secret_sql(doc.nodes);
  if (!secrets) return failed_run_result(start, secrets.error().display());
  run.secrets_sql = cloud_secret_prelude(*secrets);
  // No source writes a Parquet sink's file itself yet, so nothing is left out.
  run.readback_counted = collect_unique_sink_relations(plan.stages, {});

  // Session layout: every run is walked stage by stage, one DuckDB session per step.
  if (auto refusal = publish_group_refusal(plan, target_node.has_value())) {
    return failed_run_result(start, *refusal);
  }

  // Executors add to the shared artifact list; only what this run adds belongs to its result.
  std::size_t artifacts_before = 0;
  if (ctx.component_artifacts) {
    std::lock_guard lock(ctx.component_artifacts->mu);
    // Remembers the length, not the entries; the tail beyond it is picked out after the walk.
    artifacts_before = ctx.component_artifacts->value.size();
  }

  RunState state;
  walk_stages(run, plan, state, events);

  if (state.incomplete_reason) {
    for (const auto& stage : plan.stages) {
      // If the second of three stages stops at its budget, the third gets "skipped" here, while
      // the first two keep their records. No event is sent for skipped stages.
      if (state.records.contains(stage.node_id)) continue;
      NodeRunStatus skipped;
      skipped.status = "skipped";
      skipped.component = stage.component_id;
      skipped.note = "not run: an earlier stage stopped at its budget";
      state.records[stage.node_id] = std::move(skipped);
    }
  }
  bool timed_out = false;
  if (auto limit = time_limit_message(ctx.deadline, state.cancelled)) {
    // Assigned directly instead of offered, so the time limit replaces an error that a stage left
    // earlier.
    state.run_error = *limit;
    timed_out = true;
  }
  // The time limit comes first, since a run it stopped may also count as cancelled. A cancelled
  // run keeps that status even after a stage failed, yet its result still carries the stage's
  // error.
  std::string status = timed_out         ? "error"
                       : state.cancelled ? "cancelled"
                       : state.run_error ? "error"
                                         : "ok";
  // State commit: no stateful executor in this build hands back state pieces.
  // Check report pass: no quality-check notes in this build.
  events.emit(RunFinished{status, elapsed_ms(start)});

  RunResult result;
  result.status = std::move(status);
  result.cache_keys = std::move(state.cache_keys);
  result.error = state.run_error;
  if (result.error) result.category = category_text(*result.error);
  // Preview masking: column masks come with the masking layer; previews are passed as taken.
  result.unchanged = std::any_of(state.records.begin(), state.records.end(),
                                 [](const auto& r) { return r.second.status == "unchanged"; }) &&
                     std::none_of(state.records.begin(), state.records.end(), [](const auto& r) {
                       // Rows written outweigh an unchanged stage: with one unchanged stage, a
                       // sink that wrote 5 rows gives false, while a sink with 0 or unknown rows
                       // leaves it true.
                       return r.second.kind == "sink" && r.second.rows.value_or(0) > 0;
                     });
  // Empties the state's records, so whatever is derived from them has to be computed above.
  result.nodes = std::move(state.records);
  result.preview = std::move(state.previews);
  result.incomplete = state.incomplete_reason.has_value();
  result.incomplete_reason = state.incomplete_reason;
  if (ctx.component_artifacts) {
    std::lock_guard lock(ctx.component_artifacts->mu);
    const auto& all = ctx.component_artifacts->value;
    // With 3 entries before the walk and 5 now, entries 3 and 4 (from zero) are copied. The
    // comparison also keeps the range valid should the list have become shorter.
    if (all.size() > artifacts_before) {
      result.artifacts.assign(all.begin() + static_cast<std::ptrdiff_t>(artifacts_before), all.end());
    }
  }
  if (result.artifacts.size() > kMaxArtifacts) {
    // Keeps the first 1000 in the order they were added, and the flag tells the caller that the
    // list was cut.
    result.artifacts.resize(kMaxArtifacts);
    result.artifacts_truncated = true;
  }
  // Read anew, so it can be a little longer than the duration sent with RunFinished.
  result.duration_ms = elapsed_ms(start);
  return result;
}

}  // namespace

RunResult execute_run_loop(const EngineContext& ctx, const PipelineDoc& doc,
                           const std::optional<std::string>& target_node,
                           const std::optional<std::string>& pipeline_name,
                           const EventCallback& on_event) {
  // Taken outside the try block, so that the handlers can still give a failed result its start
  // time.
  auto start = Clock::now();
  try {
    return run_loop(ctx, doc, target_node, pipeline_name, on_event, start);
  } catch (const std::exception& e) {
    // The run folder has been removed by unwinding; the caller still gets a result.
    return failed_run_result(start, fmt::format("internal error during the run: {}", e.what()));
  } catch (...) {
    // Catches thrown values that do not derive from std::exception and so have no text to pass on.
    return failed_run_result(start, "internal error during the run");
  }
}

}  // namespace sorbel
