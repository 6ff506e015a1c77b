#pragma once
// Pieces of the staged run loop that stand on their own: the run's private folder, the start
// of a run made before its plan, and the legacy row-count placeholders. execute_run_loop itself is declared in run_entry.h.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/process/child_process.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"
#include "engine/exec/run_types.h"

namespace sorbel {

struct EngineContext;
class EarlyViews;

// The private folder of one run: created with mkdtemp (mode 0700) in the system's temporary
// folder, so that no other user can read, swap or pre-create the run database and its
// companions. Removed with everything in it when the object is destroyed, whatever way the
// run ended. Records its owner in it (write_run_folder_owner) so that a later run removes it
// should this process be killed first; creating one sweeps such leftovers. Move-only.
class RunFolder {
 public:
  // Creates the folder and names the run database inside it
  // ("sorbel_run_{pid}_{unix ns}_{sequence}.duckdb"; the file itself is created by DuckDB).
  static Result<RunFolder> create();
  // The same without the sweep of leftover folders, for a caller that sweeps later.
  static Result<RunFolder> create_unswept();

  RunFolder(RunFolder&& other) noexcept;
  RunFolder& operator=(RunFolder&& other) noexcept;
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  ~RunFolder();

  const std::filesystem::path& folder() const { return folder_; }
  const std::filesystem::path& database() const { return database_; }

 private:
  RunFolder(std::filesystem::path folder, std::filesystem::path database)
      : folder_(std::move(folder)), database_(std::move(database)) {}
  void remove() noexcept;

  std::filesystem::path folder_;
  std::filesystem::path database_;
};

// The start of a run made before its plan: the run's private folder and, when asked, DuckDB
// already started on the folder's database and waiting for the whole-run script, so that
// DuckDB's start and the opening of the database overlap the preparation of the run (reading
// the plan, checking properties, the run's records). The whole-run script, once built on the
// thread that made this start, takes the waiting DuckDB over. Whatever else happens (the run
// fails before its script, is stopped, or runs stage by stage) the waiting DuckDB is killed
// with its group and what it made of the database is removed before anything else uses the
// database. Must stay on the thread that made it. Move-only.
class RunStart {
 public:
  // Creates the run folder (RunFolder::create's rules and errors); for a whole run (no target
  // node) of a document of more than one node, then starts DuckDB on its database (a DuckDB
  // that cannot be started is left to the run, which starts its own and reports the failure);
  // then starts the planners of the views a kind lets be asked ahead (EarlyViews); last removes
  // the folders of runs whose runner is gone.
  static Result<RunStart> begin(const EngineContext& ctx, const PipelineDoc& doc,
                                const std::optional<std::string>& target_node);

  RunStart(RunStart&&) noexcept;
  RunStart& operator=(RunStart&&) = delete;
  RunStart(const RunStart&) = delete;
  RunStart& operator=(const RunStart&) = delete;
  ~RunStart();

  const RunFolder& folder() const { return folder_; }
  // Whether DuckDB waits for the whole-run script.
  bool duckdb_waiting() const { return duckdb_.has_value() && !duckdb_->taken(); }
  // Kills the waiting DuckDB, unless a script has taken it over, and removes the database
  // files it made.
  void stop_duckdb() noexcept;
  // The planner calls started ahead of the plan, for plan_native_views; null when none was.
  EarlyViews* early_views() const { return views_.get(); }

 private:
  explicit RunStart(RunFolder folder);

  // Declared first so that it goes last: DuckDB is gone before its folder is removed.
  RunFolder folder_;
  std::optional<ParkedChild> duckdb_;
  std::unique_ptr<EarlyViews> views_;
};

// Replaces ${<id>_NB_LINE}, ${<id>_NB_FILE} (rows) and ${<id>_DURATION} (milliseconds) with
// the values of the node records written so far; placeholders without a value stay as written.
std::string substitute_legacy_counters(std::string_view sql,
                                       const std::map<std::string, NodeRunStatus>& records);

}  // namespace sorbel
