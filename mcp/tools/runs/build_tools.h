#pragma once
// Building a pipeline into one self-contained executable through sorbel-runner's `build`
// command: the pipeline is laid out as a one-pipeline workspace in a private temporary folder,
// which the runner builds from and which is removed afterwards.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "mcp/tools/outcome.h"
#include "mcp/tools/row.h"

namespace sorbel::mcp {

// How long one build may take before the runner is stopped.
inline constexpr std::chrono::seconds kBuildPipelineTimeLimit{60 * 60};

// What build_pipeline takes from its process.
struct BuildPipelineHost {
  std::optional<std::string> runner_env;  // SORBEL_RUNNER_BIN
  // The running server program, or the system's error text.
  std::expected<std::filesystem::path, std::string> server_exe;
  std::filesystem::path temp_dir;  // where the build's workspace folder is made
  std::chrono::seconds time_limit = kBuildPipelineTimeLimit;
};

// The runner a build starts: SORBEL_RUNNER_BIN when it is valid UTF-8 and something exists
// there; else "sorbel-runner" beside the server; else the bare name, found on PATH when started.
std::filesystem::path find_build_runner(const BuildPipelineHost& host);

// The prefix of the build folders in the temporary folder: "sorbel-mcp-build-{pid}-", then six
// characters chosen by mkdtemp.
std::string build_folder_prefix(long pid);

// `build_pipeline`: {"ok": true, "out", "secrets", "log"} once the runner built the artifact.
// Errors, in this order: those of load_pipeline_arg and pipeline_doc_from_arg, "missing 'out'
// (output artifact path)", "secrets must be 'env' or 'passphrase'", "mkdir: {}",
// "write repository.json: {}", "write pipeline: {}", "spawn sorbel-runner: {}",
// "sorbel-runner build failed: {standard error, else standard output}".
ToolOutcome build_pipeline_tool(const Json& arguments);
ToolOutcome build_pipeline_with(const Json& arguments, const BuildPipelineHost& host);

// The published rows of these tools (name, handler, description, input schema).
ToolRow build_pipeline_tool_row();

}  // namespace sorbel::mcp
