#pragma once
// Running the workspace's pipeline tests through sorbel-runner's `test` command, which the server
// starts as a child rather than carrying its own copy of the harness.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "mcp/tools/outcome.h"
#include "mcp/tools/row.h"

namespace sorbel::mcp {

// How long one test run may take before the runner is stopped: the runner stops each case on
// its own (SORBEL_TEST_CASE_TIMEOUT, 600 s by default); this bounds the whole run.
inline constexpr std::chrono::seconds kRunTestsTimeLimit{2 * 60 * 60};

// What run_tests takes from its process.
struct RunTestsHost {
  // The running server program (its folder must hold sorbel-runner), or the system's error text.
  std::expected<std::filesystem::path, std::string> server_exe;
  std::chrono::seconds time_limit = kRunTestsTimeLimit;
};

// `run_tests`: starts "<server folder>/sorbel-runner test --json [paths...]" (a path beginning
// with "-" passed as "./-...", so that it is never read as a flag) in `workspace` (any
// string, else the server's folder of work), with SORBEL_DUCKDB_BIN set to `duckdb` for the
// child when that is a string, and answers the JSON value the runner printed, whatever its exit
// code. Errors: "locating this executable: {}", "sorbel-runner not found next to {server}. The
// MCP server runs the test harness rather than carrying its own copy, so the two cannot disagree
// about what a case means.", "running {runner}: {reason}", "the test harness returned nothing
// readable (exit {code}): {standard error}".
ToolOutcome run_tests_tool(const Json& arguments);
ToolOutcome run_tests_with(const Json& arguments, const RunTestsHost& host);

// The published rows of these tools (name, handler, description, input schema).
ToolRow run_tests_tool_row();

}  // namespace sorbel::mcp
