#pragma once
// The partial files through which a run writes its local sink files (and the other files a
// stage's COPY writes: dead letters, checkpoints). The compiled plan names each stage's own
// file (PlanStage::local_target) and stays the same from run to run; right
// before DuckDB runs, the run creates a partial file exclusively beside the target under an
// unpredictable hidden name and puts that name in the SQL it hands DuckDB. The partial file
// becomes the target once the stage is proven finished (its completion marker is there), and
// is removed on every other way out: a failure, a cancel, an exception. A run killed outright
// cannot remove it; its name carries the writer's process id, and the next write of the same
// target removes it once that process is gone (PartialFile::create).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/files/partial_file.h"
#include "engine/error.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

// The file DuckDB's local file system writes for a COPY target: "~" or a leading "~/" stands
// for $HOME (when set), and "file://" before an absolute path (or "file://localhost/") is
// dropped. Any other text is the path itself.
std::filesystem::path local_sink_file(std::string_view target);

// `sql` with the path literal of its last "TO '<target>'" (the target escaped as a SQL
// literal) naming `replacement` instead; nullopt when no such literal is there. Only the whole
// quoted literal after TO is replaced, never the same text elsewhere.
std::optional<std::string> retarget_copy_sql(std::string_view sql, std::string_view target,
                                             std::string_view replacement);

// One stage's write redirected into its partial file.
struct StagedSinkWrite {
  PartialFile partial;
  std::string sql;  // the given SQL, writing into the partial file
};

// Creates the partial file of a sink whose COPY writes `target` (the path as the SQL names it),
// or its partial folder when `file_set` says the target is written as a set
// (PlanStage::local_file_set), and returns `sql` writing into it. Errors (Other): the partial
// cannot be created (PartialFile::create's error); "{node}: the write statement does not name its
// file {target}" when the SQL holds no such COPY target.
Result<StagedSinkWrite> stage_sink_write(std::string_view node_id, std::string_view target,
                                         std::string_view sql,
                                         const std::optional<FileSetShape>& file_set = std::nullopt);

// The stages of a whole-run script with every local sink redirected: copies whose SQL writes
// the partial file and whose sink.target names it (so that a Parquet read-back inside the
// script reads what was written), and the partial files by stage position.
struct StagedScriptStages {
  std::vector<PlanStage> stages;
  std::vector<std::optional<PartialFile>> partials;  // one per stage; empty for the others
};

// Creates the partial files of every stage with PlanStage::local_target, all before the script
// runs. On an error the partial files already made are removed, and `failed_at` (when given)
// is set to the position of the stage that could not be staged. Errors: stage_sink_write's.
Result<StagedScriptStages> stage_script_sink_writes(const std::vector<PlanStage>& stages,
                                                    std::size_t* failed_at = nullptr);

// The files and folders the stages write in place of their targets, to be published once they
// are proven: the partial files given, and a staged target a sink's compiler names
// (PlanStage::sink's `target`, published onto its `path`); each once.
std::vector<std::filesystem::path> files_written_for_targets(const std::vector<const PlanStage*>& stages,
                                                             const std::vector<const PartialFile*>& partials);

}  // namespace sorbel
