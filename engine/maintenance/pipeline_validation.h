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

#include "engine/exec/engine_context.h"  // ConnectionMerge

namespace sorbel {

enum class ValidateOutput { Text, Json, Junit, Sarif };

struct ValidateRequest {
  // Validated in this order; each is shown as given.
  std::vector<std::string> pipelines;
  ValidateOutput output = ValidateOutput::Text;
  bool sql = false;  // show (text) or carry (JSON results) each stage's SQL
  // The folder every pipeline's connection references are read from; absent: each pipeline's
  // own folder.
  std::optional<std::filesystem::path> workspace;
  // Absent: nodes keep their references unmerged. A failing merge is not reported: the
  // pipeline is compiled with what was merged up to it.
  ConnectionMerge merge_connections;
};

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
