#pragma once
// The compiled plan of a run: its stages in run order and the inputs that feed them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/files/file_set_placing.h"
#include "engine/base/json/value.h"
#include "engine/base/reach/stage_reach.h"
#include "engine/base/reach/stage_scan.h"
#include "engine/base/reach/value_guard.h"
#include "engine/builders/node_inputs.h"

namespace sorbel {

// A stage that runs in the engine's own code rather than as DuckDB SQL. `kind` names the
// executor; `settings` carries what the compiler read for it.
struct NativeStage {
  std::string kind;
  JsonValue settings;
  bool operator==(const NativeStage&) const = default;
};

// Where and how a sink stage writes, as its node's properties said.
struct SinkWrite {
  std::optional<std::string> path;         // absent when the node left it blank
  std::optional<std::string> mode;         // "overwrite", "append", "error", "upsert", ...
  std::optional<std::string> target;       // staged file written first, then renamed onto `path`
  std::optional<std::string> compression;
  bool direct_write = false;
  // A local DuckDB database file the stage writes in place (snk.duckdb), as its ATTACH names
  // it: the run notes it before the write and puts it back when the write fails.
  std::optional<std::string> database_file;
};

// How a stage is run: its resource limits, its retries after a failure and its pause first.
struct StageLimits {
  std::optional<std::uint32_t> memory_limit_mb;
  std::optional<std::uint64_t> time_limit_ms;
  std::uint32_t retry_attempts = 1;  // at least 1
  std::uint64_t retry_backoff_ms = 0;
  bool continue_on_failure = false;  // a failure is recorded and the run goes on
  std::optional<std::uint64_t> wait_ms;  // pause before the stage runs
};

// One compiled node. Filled by compile_node_stage; owned by the plan from then on.
struct PlanStage {
  std::string node_id;       // also the relation the stage creates in the run database
  std::string component_id;
  std::string label;
  std::string sql;           // setup SQL, body and materialisation; empty for most native stages
  std::optional<NativeStage> native;  // absent: a SQL stage
  std::optional<std::string> input_relation;
  std::optional<std::string> main_input;  // relation wired into "main"; set for sinks
  std::string cache_key;
  std::optional<std::string> cache_input;
  bool cache_output = false;
  std::optional<std::string> publish_group;
  // Present exactly on sink stages: a stage is a sink when, and only when, it says where and how
  // it writes, so the two cannot disagree.
  std::optional<SinkWrite> sink;
  // The local file the stage's COPY names, exactly as it names it (unescaped), when the run
  // writes it through an exclusively created partial file beside it: a sink's file, its
  // dead-letter file, a checkpoint. The plan stays the same from run to run, and the run puts
  // the partial file's name in place of this one.
  std::optional<std::string> local_target;
  // Present when local_target is written as a set of files or as a folder (a Shapefile and its
  // companions, a FileGDB): the partial is then a folder the COPY writes the target's name into,
  // and publishing places every entry of it (PartialFile::create_set).
  std::optional<FileSetShape> local_file_set;
  std::optional<std::string> sql_alias;
  // A quality check set to warn passes every row on; this SELECT (over the stage's own
  // relation) holds the rows that failed it, so that the run can say how many it kept.
  std::optional<std::string> warn_count_sql;
  StageLimits limits;
  bool inline_candidate = false;
  bool no_relation = false;
  bool shared_session_source = false;
  // A view whose rows its source's metadata counted before the run (NativeView): that count is
  // the relation's, and the view is not run for it; the note is the stage's summary.
  std::optional<std::uint64_t> known_rows;
  std::optional<std::string> known_note;
  // A native sink that reads its input relation once, in the one DuckDB call that streams the
  // rows out to it, and says in its summary how many rows it read (with_rows_read_marker): the
  // run neither copies nor counts a view it alone reads before it runs. A native step that makes
  // a relation of its own (xf.jq) may do the same: the rows it read are its input's count.
  bool streams_input = false;
  // A native stage that needs the columns of its input (their names and DuckDB types) before it
  // reads it: the SQL stage that makes that relation just before describes it in its own DuckDB
  // call, so that this stage does not start another DuckDB to ask (NativeCall::input_columns).
  bool reads_input_columns = false;
  // The files, folders, objects and hosts the stage touches, declared by the code that compiled
  // it (stage_reach.h) and judged before the run's first stage (reach_check.h).
  StageReach reach;
  // What keeps the values a sink writes the rows' own (value_guard.h), declared by the code that
  // compiled it and held to every sink and mode of the catalog by the catalog's walk.
  std::vector<GuardDeclaration> guards;
  // The one file reader the stage's view is ("CREATE OR REPLACE VIEW <node_id> AS <scan.select>",
  // the select perhaps inside the check a text reader's numbers get), declared by the builder
  // that wrote the SELECT (stage_scan.h) and kept by the compiler that made the view of it.
  // Read it through scan_of, which holds it to the SQL it was declared for.
  std::optional<StageScan> scan;
  std::string scan_sql;  // the stage's SQL when `scan` was declared
  // The relations the stage reads as its compiler knows them: every relation the graph wired
  // into its ports. `reads_open` says that its SQL or settings also hold text no compiler
  // wrote (a user's SQL or expression, a query for another database), which may name any
  // relation: a mention of one there counts as a read too (stage_readers.h). Only a compiler
  // that wrote every word of the stage clears it.
  std::vector<std::string> reads;
  bool reads_open = true;

  bool is_sink() const { return sink.has_value(); }
};

// The stage's scan while its SQL is still the view it was declared for, and it is a plain view
// of its relation (not a sink, a native step, an alias, a cached output); none otherwise. A pass
// that rewrites the SQL afterwards loses the scan unless it declares it again (declare_view_scan).
const StageScan* scan_of(const PlanStage& stage);

// Makes `stage` the view of `scan.select` (wrapped in `before` and `after`, as a check around
// the read) and declares the scan for that SQL: "CREATE OR REPLACE VIEW <node_id> AS ...".
void declare_view_scan(PlanStage& stage, StageScan scan, std::string_view before = {},
                       std::string_view after = {});

// The word events, logs and the SQL export use for a stage: "sink" or "view".
inline const char* stage_kind(const PlanStage& stage) { return stage.is_sink() ? "sink" : "view"; }

struct RunPlan {
  std::vector<PlanStage> stages;  // run order
  std::vector<std::string> outputs;  // terminal node ids, in run order
};

}  // namespace sorbel
