#pragma once
// Build-time resolution of a workspace pipeline against the workspace repository: the build
// command packs the result into an artifact that runs without the workspace, so everything
// that depends on the repository (context variables, saved SQL routines, references to other
// repository pipelines) is settled here. Reads files only; writes nothing; keeps no state.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"

namespace sorbel {

struct ResolvedPipeline {
  PipelineDoc document;
  // The value, as written, of every secret context variable that is not empty, in the order
  // the variables were applied, duplicates kept: the build's leak guard looks for them in
  // every text it writes.
  std::vector<std::string> secret_values;
};

// Loads <workspace>/pipelines/<pipeline_id>.json and resolves it: the variables of the
// repository's contexts (all of them, or only those whose "name" is `context_name`) fill the
// placeholders they define in node properties; "code.sql" and "code.sqltemplate" nodes with a
// "routineRef" and no SQL of their own receive the code of that SQL routine; the pipeline
// references ("pipelineRef", "iteratePipelineRef", "foreachPipelineRef",
// "fallbackPipelineRef") naming a repository pipeline by id or name become the path of its
// file, with "/" separators. Only node properties change.
//
// Errors are Other errors whose message is the whole text: "read {path}: {reason}" and
// "parse {path}: {error}" for repository.json, a context file taken and the pipeline file;
// "context not found: {name}"; and the id refusal of check_repository_id for the pipeline id
// ("invalid pipeline id ...") and for a taken context item's id. Unreadable context files,
// unreadable or invalid routine files and references that match nothing are passed over.
// No error text carries a context variable's value.
Result<ResolvedPipeline> load_repository_items(const std::filesystem::path& workspace,
                                               std::string_view pipeline_id,
                                               const std::optional<std::string>& context_name);

}  // namespace sorbel
