#include "mcp/tools/runs/test_tools.h"

#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/context/process_env.h"
#include "mcp/tools/runs/test_runner_child.h"

namespace sorbel::mcp {
namespace {

constexpr std::string_view kTestRunnerName = "sorbel-runner";

// A member that is a JSON string, the empty string included: this tool, unlike string_arg,
// hands "" on as written.
const std::string* run_tests_string_member(const Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

ToolOutcome run_tests_with(const Json& arguments, const RunTestsHost& host) {
  if (!host.server_exe) return std::unexpected(fmt::format("locating this executable: {}", host.server_exe.error()));
  const std::filesystem::path& server = *host.server_exe;
  // Only the runner beside the server: a runner found elsewhere could be another version, whose
  // idea of a case differs from the one this server was shipped with.
  std::filesystem::path runner = server.parent_path() / kTestRunnerName;
  std::error_code ec;
  if (!server.has_parent_path() || !std::filesystem::exists(runner, ec))
    return std::unexpected(fmt::format(
        "{} not found next to {}. The MCP server runs the test harness rather than carrying its own copy, so the "
        "two cannot disagree about what a case means.",
        kTestRunnerName, server.string()));

  RunnerChildCall call{.program = runner, .args = {"test", "--json"}, .time_limit = host.time_limit};
  if (const std::string* workspace = run_tests_string_member(arguments, "workspace")) {
    if (auto ok = refuse_nul_argument("workspace", *workspace); !ok) return std::unexpected(ok.error());
    call.working_dir = *workspace;
  }
  if (auto paths = arguments.is_object() ? arguments.find("paths") : arguments.end();
      paths != arguments.end() && paths->is_array()) {
    for (const Json& element : *paths) {
      if (!element.is_string()) continue;
      const auto& text = element.get_ref<const std::string&>();
      if (auto ok = refuse_nul_argument("paths", text); !ok) return std::unexpected(ok.error());
      // The runner reads every argument beginning with "-" as a flag, so "--update-golden" given
      // as a path would rewrite the expected rows instead of checking them; "./" names the same
      // file without the leading dash.
      call.args.push_back(text.starts_with('-') ? "./" + text : text);
    }
  }
  if (const std::string* duckdb = run_tests_string_member(arguments, "duckdb")) {
    if (auto ok = refuse_nul_argument("duckdb", *duckdb); !ok) return std::unexpected(ok.error());
    call.env_set.push_back("SORBEL_DUCKDB_BIN=" + *duckdb);
  }

  auto ran = run_runner_child(call);
  if (!ran) return std::unexpected(fmt::format("running {}: {}", runner.string(), ran.error().reason));
  auto report = parse_json_text(runner_output_text(ran->out));
  if (!report)
    return std::unexpected(fmt::format("the test harness returned nothing readable (exit {}): {}",
                                       runner_exit_code(*ran), runner_output_text(ran->err)));
  return std::move(*report);
}

ToolOutcome run_tests_tool(const Json& arguments) {
  return run_tests_with(arguments, RunTestsHost{.server_exe = current_exe_path()});
}

ToolRow run_tests_tool_row() {
  return {.name = "run_tests",
          .handler = run_tests_tool,
          .description =
              "Run the workspace's pipeline tests and return each case's result. A test asserts the rows out of one node against a fixture, so this catches a transform that compiles and computes the wrong thing - which validate_pipeline cannot. Runs every *.test.json under the workspace's tests/ directory, or just the files named. Needs a DuckDB binary.",
          .properties = {
              {.name = "workspace", .type = "string", .description = "Workspace root. Defaults to the current directory."},
              {.name = "paths", .type = "array", .has_items = true, .description = "Specific .test.json files to run. Omit to run every test in the workspace."},
              {.name = "duckdb", .type = "string", .description = "Path to the DuckDB CLI. Defaults to SORBEL_DUCKDB_BIN or 'duckdb' on PATH."}}};
}

}  // namespace sorbel::mcp
