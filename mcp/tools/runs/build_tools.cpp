/*
 * Lays the caller's pipeline out as a throwaway one-pipeline workspace and has a sorbel-runner
 * child process build the artifact from it. build_pipeline_tool gathers what comes from the
 * process into a BuildPipelineHost, and build_pipeline_with takes the runner, temporary folder and
 * time limit from there. Arguments are checked before anything is written; then leftovers are
 * swept, a fresh folder is made and guarded, the two JSON files are written and the runner is
 * started. The pid in a folder's name is what later lets a sweep tell a leftover from a build
 * still in progress.
 */
#include "mcp/tools/runs/build_tools.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/files/file_text.h"
#include "engine/base/json/text.h"
#include "engine/base/files/private_dir.h"
#include "engine/base/process/liveness.h"
#include "engine/base/utf8.h"
#include "engine/context/process_env.h"
#include "engine/error.h"
#include "mcp/tools/runs/test_runner_child.h"
#include "mcp/tools/args.h"

namespace sorbel::mcp {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kBuildRunnerName = "sorbel-runner";
// Shared by the code that names build folders and the sweep that deletes them; the two must agree,
// or leftovers are no longer recognised.
constexpr std::string_view kBuildFolderStem = "sorbel-mcp-build-";
// The one pipeline of the build's workspace.
constexpr std::string_view kBuildPipelineId = "p1";

// An existing entry of any kind passes, a folder included. The error_code overload makes a lookup
// that fails count as absent instead of throwing.
bool build_path_exists(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::exists(p, ec);
}

// Removes the build folder however the call ends: it holds the pipeline, whose properties may
// carry what the agent should not leave lying around.
struct BuildFolderGuard {
  fs::path folder;
  ~BuildFolderGuard() {
    std::error_code ec;
    // The error code is ignored because a destructor has nobody to report to. A folder that could
    // not be removed stays until a sweep finds its server gone.
    if (!folder.empty()) fs::remove_all(folder, ec);
  }
};

// Folders of servers that died during a build (a build folder is otherwise removed before the
// call returns). Only real folders of this user, private as mkdtemp made them, whose server is
// gone; everything else stays.
void remove_stale_build_folders(const fs::path& temp_dir) {
  std::error_code ec;
  fs::directory_iterator it(temp_dir, ec);
  if (ec) return;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kBuildFolderStem)) continue;
    std::string_view rest = std::string_view(name).substr(kBuildFolderStem.size());
    std::uint32_t pid = 0;
    auto [end, err] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    // The digits must be followed by a hyphen. "4711-ab12Cd" gives pid 4711 and stops at '-';
    // "4711" alone, "x-ab12Cd" or a number too large for 32 bits is skipped, since no owner can be
    // read from it.
    if (err != std::errc() || end == rest.data() || end == rest.data() + rest.size() || *end != '-') continue;
    // This server's own pid is alive too, so folders of its other builds are kept. A pid since
    // reused by an unrelated process merely delays the removal.
    if (process_is_alive(pid)) continue;
    std::error_code sec;
    // symlink_status looks at the entry itself, so a link to a folder is passed over rather than
    // judged by its target.
    if (fs::symlink_status(entry.path(), sec).type() != fs::file_type::directory) continue;
    if (!is_private_dir(entry.path())) continue;
    fs::remove_all(entry.path(), sec);
  }
}

std::expected<fs::path, std::string> make_build_folder(const fs::path& temp_dir) {
  // mkdtemp overwrites the six X's in place, so the pattern needs a writable buffer, which
  // afterwards holds the real path.
  std::string pattern = (temp_dir / (build_folder_prefix(static_cast<long>(::getpid())) + "XXXXXX")).string();
  // mkdtemp: mode 0700 under a name nobody can foresee, never an existing folder or link.
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(os_error_text(errno));
  return fs::path(pattern);
}

}  // namespace

// Pid 4711 gives "sorbel-mcp-build-4711-". The closing hyphen ends the number: without it, digits
// chosen by mkdtemp could run into the pid.
std::string build_folder_prefix(long pid) { return fmt::format("{}{}-", kBuildFolderStem, pid); }

fs::path find_build_runner(const BuildPipelineHost& host) {
  if (host.runner_env && is_valid_utf8(*host.runner_env) && build_path_exists(*host.runner_env))
    return *host.runner_env;
  // When the server's own path is unknown, or is a bare name with no folder to look in, this step
  // is skipped.
  if (host.server_exe && host.server_exe->has_parent_path()) {
    fs::path beside = host.server_exe->parent_path() / kBuildRunnerName;
    if (build_path_exists(beside)) return beside;
  }
  // Returned without a check, so a runner that is nowhere to be found shows up only when the child
  // is started.
  return fs::path(kBuildRunnerName);
}

ToolOutcome build_pipeline_with(const Json& arguments, const BuildPipelineHost& host) {
  TRY_ASSIGN(auto loaded, load_pipeline_arg(arguments));
  // Called for its error alone: a document that does not parse as a pipeline is refused before a
  // folder is made or a process started.
  TRY(pipeline_doc_from_arg(*loaded.document));
  auto out = string_arg(arguments, "out");
  if (!out) return std::unexpected(std::string("missing 'out' (output artifact path)"));
  std::string secrets = string_arg(arguments, "secrets").value_or("env");
  if (secrets != "env" && secrets != "passphrase")
    return std::unexpected(std::string("secrets must be 'env' or 'passphrase'"));
  std::string build_name = string_arg(arguments, "name").value_or(loaded.name);
  auto duckdb = string_arg(arguments, "duckdb");
  // Program arguments are NUL-terminated strings, so a NUL inside the value would cut it short and
  // name a different path.
  TRY(refuse_nul_argument("out", *out));
  if (duckdb) TRY(refuse_nul_argument("duckdb", *duckdb));
  fs::path runner = find_build_runner(host);

  remove_stale_build_folders(host.temp_dir);
  auto folder = make_build_folder(host.temp_dir);
  if (!folder) return std::unexpected(fmt::format("mkdir: {}", folder.error()));
  // Stands directly after the folder is made, so that every later return removes it, and lives
  // past the runner's exit, since the runner reads from the folder.
  BuildFolderGuard guard{*folder};
  std::error_code ec;
  fs::create_directories(*folder / "pipelines", ec);
  if (ec) return std::unexpected(fmt::format("mkdir: {}", ec.message()));

  Json repository = Json::array();
  repository.push_back(Json::object());
  // The same id names the file under pipelines/ and goes to the runner as --pipeline-id; all three
  // have to match for the pipeline to be found.
  repository.back()["id"] = std::string(kBuildPipelineId);
  repository.back()["name"] = build_name;
  repository.back()["type"] = "pipeline";
  if (auto written = write_file_atomically(*folder / "repository.json", json_to_pretty(repository), false); !written)
    return std::unexpected(fmt::format("write repository.json: {}", written.error().code.message()));
  const fs::path pipeline_file = *folder / "pipelines" / fmt::format("{}.json", kBuildPipelineId);
  // The document as the agent gave it, not the parsed pipeline written back: the runner reads
  // exactly what was handed in.
  if (auto written = write_file_atomically(pipeline_file, json_to_pretty(*loaded.document), false); !written)
    return std::unexpected(fmt::format("write pipeline: {}", written.error().code.message()));

  RunnerChildCall call{.program = runner,
                       .args = {"build", "--workspace", folder->string(), "--pipeline-id", std::string(kBuildPipelineId),
                                "--out", *out, "--secrets", secrets},
                       .time_limit = host.time_limit};
  if (duckdb) {
    call.args.push_back("--duckdb");
    call.args.push_back(*duckdb);
  }
  auto ran = run_runner_child(call);
  if (!ran) {
    // Separates a runner that never started from one that started but gave no result, so the
    // message points at the right cause.
    if (!ran.error().started) return std::unexpected(fmt::format("spawn sorbel-runner: {}", ran.error().reason));
    return std::unexpected(fmt::format("sorbel-runner build failed: {}", ran.error().reason));
  }
  // Standard error serves as the log on success as well; standard output is used only when a
  // failed build left this text empty.
  std::string log = runner_output_text(ran->err);
  if (!ran->succeeded())
    return std::unexpected(
        fmt::format("sorbel-runner build failed: {}", log.empty() ? runner_output_text(ran->out) : log));
  Json result = Json::object();
  result["ok"] = true;
  result["out"] = *out;
  result["secrets"] = secrets;
  result["log"] = log;
  return result;
}

ToolOutcome build_pipeline_tool(const Json& arguments) {
  BuildPipelineHost host{.runner_env = get_env_var("SORBEL_RUNNER_BIN"), .server_exe = current_exe_path()};
  std::error_code ec;
  // Fails, for instance, when TMPDIR names something that is not a directory; the build then falls
  // back to /tmp.
  host.temp_dir = fs::temp_directory_path(ec);
  if (ec) host.temp_dir = "/tmp";
  return build_pipeline_with(arguments, host);
}

// The schema only announces the rules; build_pipeline_with checks them itself. The secrets values
// and the required out therefore stand in both places and must change together.
ToolRow build_pipeline_tool_row() {
  return {.name = "build_pipeline",
          .handler = build_pipeline_tool,
          .description =
              "Build a pipeline into ONE self-contained executable for server deployment (the Talend Build Job equivalent). Needs the sorbel-runner binary (SORBEL_RUNNER_BIN or on PATH).",
          .properties = {
              {.name = "pipeline", .type = "object", .description = "Inline pipeline object."},
              {.name = "path", .type = "string", .description = "Path to a pipeline .json (use instead of 'pipeline')."},
              {.name = "name", .type = "string", .description = "Display/file name for the artifact."},
              {.name = "out", .type = "string", .description = "Output artifact file path.", .required = true},
              {.name = "secrets", .type = "string", .enum_values = {"env", "passphrase"}, .description = "Secret delivery mode. Default env. Passphrase needs SORBEL_BUNDLE_PASSPHRASE."},
              {.name = "duckdb", .type = "string", .description = "Path to the DuckDB CLI. Defaults to SORBEL_DUCKDB_BIN or 'duckdb' on PATH."}},
          .choices = {kPipelineOrPath}};
}

}  // namespace sorbel::mcp
