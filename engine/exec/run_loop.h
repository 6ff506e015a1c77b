#pragma once
// Pieces of the staged run loop that stand on their own: the run's private folder and the
// legacy row-count placeholders. execute_run_loop itself is declared in run_entry.h.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "engine/error.h"
#include "engine/exec/run_types.h"

namespace sorbel {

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

// Replaces ${<id>_NB_LINE}, ${<id>_NB_FILE} (rows) and ${<id>_DURATION} (milliseconds) with
// the values of the node records written so far; placeholders without a value stay as written.
std::string substitute_legacy_counters(std::string_view sql,
                                       const std::map<std::string, NodeRunStatus>& records);

}  // namespace sorbel
