#pragma once
// Checking pipeline files without running them, for shells and CI gates: each file is read,
// parsed, its connection references merged, its component properties linted and the whole
// pipeline compiled to its per-stage SQL. Nothing runs in DuckDB.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/doc/pipeline_doc.h"
#include "engine/exec/engine_context.h"  // ConnectionMerge
#include "engine/exec/properties/lint.h"   // Finding
#include "engine/sqltools/sql_records.h"  // StageSql

namespace sorbel {

enum class ValidateOutput { Text, Json, Junit, Sarif };

struct ValidateRequest {
  // Validated in this order; each is shown as given.
  std::vector<std::string> pipelines;
  ValidateOutput output = ValidateOutput::Text;
  // Show (text) or carry (JSON results) each stage's SQL, and bind each SQL node against DuckDB
  // as `sql check` does (a statement it refuses fails the pipeline on its node).
  bool sql = false;
  // The folder every pipeline's connection references are read from; absent: each pipeline's
  // own folder.
  std::optional<std::filesystem::path> workspace;
  // Absent: nodes keep their references unmerged. A failing merge is not reported: the
  // pipeline is compiled with what was merged up to it.
  ConnectionMerge merge_connections;
  // What a run would refuse in the connection files before it starts (a connection that is
  // not there), told without the run's secrets: a failure fails the pipeline with its text, as
  // the run would. Absent: not checked.
  std::function<Result<void>(const std::filesystem::path&, const PipelineDoc&)> check_connections;
};

// What the checks of `validate` found in one parsed document. `error` set: it could not be
// compiled (or names a component this build lacks), and `stages` is empty.
struct PipelineCheck {
  std::optional<std::string> error;
  std::vector<Finding> findings;  // property lint, kept when the compile fails too
  std::vector<StageSql> stages;
  // What is wrong with the document's top-level `partition` block (partition_block_problem).
  std::optional<std::string> partition_problem;

  // Failing findings of a property no component reads.
  std::size_t dead_properties() const;
  // Failing findings of values a field does not take and required fields left unset.
  std::size_t value_problems() const;
  // Failing findings of SQL that DuckDB does not bind (validate --sql).
  std::size_t sql_problems() const;
  bool failed() const {
    return error.has_value() || partition_problem.has_value() || dead_properties() > 0 || value_problems() > 0 ||
           sql_problems() > 0;
  }
  // Why a failed check failed, in one text: the compile error when there is one, else each
  // failing finding as "{label} ({component} / {node}): {message}" joined by "; " (`nodes`
  // gives the labels). Empty when the check passed.
  std::string failure_text(const std::vector<PipelineNode>& nodes) const;
  // Every reason a failed check failed, as `validate` prints them: the compile error, "partition
  // {problem}", then each failing finding as "{subject}: {message}" (its "Did you mean ...?"
  // included). Empty when the check passed.
  std::vector<std::string> failure_texts() const;
};

// The checks `validate` runs on one document whose connection references are already merged
// (or left as they are): property lint, components this build lacks, the whole compile to
// per-stage SQL. Nothing runs in DuckDB and nothing is written. Never fails otherwise.
PipelineCheck check_pipeline_doc(const PipelineDoc& doc);

// Everything `validate` checks in one document whose connection references are already merged
// (or left as they are): check_pipeline_doc, the placeholders nothing fills (a finding each,
// which does not fail; context variables are those of `workspace`) and the `partition` block
// (partition_block_problem of `document`, the document as JSON).
PipelineCheck validate_pipeline_document(const PipelineDoc& doc, const Json& document,
                                         const std::filesystem::path& workspace);

// What `validate` finds wrong with a document's `partition` block: the reason the block does
// not read (deserialize_partition_def), or a member the block's type does not read
// ("`partition.timeZone` is not read by a time partition: it takes type, cadence, timezone,
// parameterStart, parameterEnd"). None for a document without the block or with a sound one.
std::optional<std::string> partition_block_problem(const Json& document);

// The entries of `folder` whose extension is exactly ".json", each as `folder / name`, sorted
// by path. Empty when the folder cannot be listed or holds none.
std::vector<std::string> list_pipeline_folder(const std::filesystem::path& folder);

// The report entry's file name of the subscriptions check.
inline constexpr std::string_view kValidateSubscriptionsEntry = "subscriptions";

// Validates every pipeline of the request in order and returns the failure count: one per
// pipeline that could not be read, parsed or compiled, or whose properties fail the checks of
// lint_pipeline_properties (a key its component does not read, a value a field does not take,
// a required field left unset; these are reported even when the compile fails). `print` receives standard output's text: with text output a block per
// pipeline as soon as it is checked, then the summary "\n{} pipeline(s) checked, {} failed\n";
// otherwise the whole report (command "validate"; the JSON report adds "results") with a final
// line break. Then the subscriptions of the current folder are checked for trigger loops:
// each loop (and a subscriptions.json that cannot be read) is one more failure.
std::uint64_t validate_pipelines(const ValidateRequest& request,
                                 const std::function<void(std::string_view)>& print);

}  // namespace sorbel
