/*
 * Turns the JSON arguments of a tool call into typed values, loaded pipeline documents and engine
 * settings. Readers of single arguments go through one member lookup and treat a value of the
 * wrong type like a missing one, while the loaders return an error text instead of throwing.
 * Choosing the DuckDB program links three parts: the search reads an environment variable that
 * another function here sets, and the handle for analysis runs uses its result. Two pieces of
 * process-wide state are touched, the environment and the current folder, and the folder is put
 * back by a scope object.
 */
#include "mcp/tools/args.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/files/file_text.h"
#include "engine/base/json/text.h"
#include "engine/base/files/pipeline_bytes.h"
#include "engine/base/text.h"
#include "engine/base/utf8.h"
#include "engine/context/process_env.h"
#include "engine/doc/doc_reader.h"
#include "engine/context/workspace/protected_files.h"
#include "engine/context/workspace/workspace_confinement.h"
#include "engine/exec/engine_context.h"

namespace sorbel::mcp {
namespace {

// The pointer points into `arguments`, so it lasts only as long as that value stays alive and
// unchanged. A member holding JSON null is found and returned; the callers' type checks turn it
// down.
const Json* tool_arg_member(const Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(key);
  return it == arguments.end() ? nullptr : &*it;
}

// The error_code overload makes a path that cannot be examined count as absent instead of
// throwing.
bool tool_arg_path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return !p.empty() && std::filesystem::exists(p, ec);
}

}  // namespace

// An empty string counts as absent, so callers need a single test for "not given".
std::optional<std::string> string_arg(const Json& arguments, std::string_view key) {
  const Json* v = tool_arg_member(arguments, key);
  if (!v || !v->is_string()) return std::nullopt;
  const auto& s = v->get_ref<const std::string&>();
  if (s.empty()) return std::nullopt;
  return s;
}

// Only a JSON boolean counts: the string "true" or the number 1 gives `fallback`.
bool bool_arg(const Json& arguments, std::string_view key, bool fallback) {
  const Json* v = tool_arg_member(arguments, key);
  if (!v || !v->is_boolean()) return fallback;
  return v->get<bool>();
}

std::expected<JsonValue, std::string> read_pipeline_json_file(const std::filesystem::path& path,
                                                              std::string_view shown) {
  // Checked before the file is opened, so a refused file's text can never end up in a parse error.
  if (auto kind = protected_file_kind_anywhere(path))
    return std::unexpected(fmt::format("read {}: that path holds {}, which sorbel-mcp does not read", shown,
                                       protected_file_contents(*kind)));
  auto text = read_utf8_text_file(path, kMaxPipelineBytes);
  if (!text) return std::unexpected(fmt::format("read {}: {}", shown, text.error().reason));
  auto parsed = parse_json_text(strip_bom(*text));
  if (!parsed) return std::unexpected(fmt::format("parse {}: {}", shown, parsed.error()));
  return JsonValue(std::move(*parsed));
}

// An object in 'pipeline' wins over 'path'. A 'pipeline' of another type is passed over, and
// 'path' is tried next.
std::expected<LoadedPipeline, std::string> load_pipeline_arg(const Json& arguments) {
  if (const Json* inline_doc = tool_arg_member(arguments, "pipeline"); inline_doc && inline_doc->is_object()) {
    LoadedPipeline loaded{.document = *inline_doc, .name = "pipeline"};
    // A missing or non-string "name" leaves the default "pipeline" in place.
    if (auto it = inline_doc->find("name"); it != inline_doc->end() && it->is_string())
      loaded.name = it->get<std::string>();
    return loaded;
  }
  auto path_text = string_arg(arguments, "path");
  if (!path_text) return std::unexpected(std::string("provide either 'pipeline' (object) or 'path' (string)"));
  std::filesystem::path path(*path_text);
  auto parsed = read_pipeline_json_file(path, *path_text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  LoadedPipeline loaded{.document = std::move(*parsed)};
  // A file's run is named as the runner and the console name it, whatever its display name.
  loaded.name = pipeline_file_run_name(path);
  return loaded;
}

std::expected<PipelineDoc, std::string> pipeline_doc_from_arg(const Json& document) {
  auto doc = pipeline_doc_from_value(document);
  if (!doc) return std::unexpected(fmt::format("not a valid pipeline: {}", doc.error()));
  return std::move(*doc);
}

// The first candidate that exists wins: argument, environment value, then a "duckdb" beside the
// server. One that names nothing on disk is skipped without an error, and the bare name "duckdb"
// is the last resort, returned unchecked.
std::filesystem::path find_duckdb_bin_from(const std::optional<std::string>& duckdb_arg,
                                           const std::optional<std::string>& env_value,
                                           const std::optional<std::filesystem::path>& server_dir) {
  if (duckdb_arg && tool_arg_path_exists(*duckdb_arg)) return *duckdb_arg;
  if (env_value && tool_arg_path_exists(*env_value)) return *env_value;
  if (server_dir) {
    auto beside = *server_dir / "duckdb";
    if (tool_arg_path_exists(beside)) return beside;
  }
  return "duckdb";
}

std::filesystem::path find_duckdb_bin(const std::optional<std::string>& duckdb_arg) {
  std::optional<std::filesystem::path> server_dir;
  if (auto exe = current_exe_path(); exe && exe->has_parent_path()) server_dir = exe->parent_path();
  return find_duckdb_bin_from(duckdb_arg, get_env_var("SORBEL_DUCKDB_BIN"), server_dir);
}

// Writes the variable that find_duckdb_bin reads, so later searches without a usable argument try
// this program first.
std::expected<void, std::string> set_duckdb_bin_env(const std::filesystem::path& program) {
  return try_set_env_var("SORBEL_DUCKDB_BIN", program.string());
}

// With both arguments missing, the error names only 'workspace'.
std::expected<WorkspacePipeline, std::string> workspace_pipeline_args(const Json& arguments) {
  auto workspace = string_arg(arguments, "workspace");
  if (!workspace) return std::unexpected(std::string("missing 'workspace'"));
  auto name = string_arg(arguments, "pipelineName");
  if (!name) return std::unexpected(std::string("missing 'pipelineName'"));
  return WorkspacePipeline{.workspace = *workspace, .pipeline_name = *name};
}

std::string generate_item_id(std::string_view prefix) {
  static std::atomic<std::uint64_t> item_counter{0};
  // Relaxed order is enough, since the ids need only distinct numbers and guard no other data. In
  // process 4321 the first call with prefix "node" gives "node_4321_1". The count restarts with
  // each process, and the process id keeps concurrent ones apart.
  const std::uint64_t n = item_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  return fmt::format("{}_{}_{}", prefix, static_cast<std::uint32_t>(::getpid()), n);
}

std::optional<std::uint64_t> unsigned_arg(const Json& arguments, std::string_view key) {
  const Json* v = tool_arg_member(arguments, key);
  if (!v) return std::nullopt;
  // 2.5 and 8.0 are floats and do not count, nor does a negative integer.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // Reached by values stored as signed integers, such as an int put into the JSON by code; the
  // parser stores non-negative whole numbers as unsigned.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// A returned text means the name is refused; nullopt means it is accepted. "a..b" passes because
// only the whole names "." and ".." are refused, while "a/b" fails on its separator.
std::optional<std::string> plain_name_fault(std::string_view key, std::string_view value) {
  const bool plain = value != "." && value != ".." && value.find('/') == std::string_view::npos &&
                     value.find('\\') == std::string_view::npos && value.find('\0') == std::string_view::npos;
  if (plain) return std::nullopt;
  return fmt::format("'{}' must be a plain name (no '/', '\\', '.' or '..'), got {}", key, debug_quoted(value));
}

EngineContext analysis_run_handle(const Json& arguments, const std::optional<std::filesystem::path>& workspace) {
  EngineContext ctx = new_run_handle(find_duckdb_bin(string_arg(arguments, "duckdb")));
  std::optional<std::filesystem::path> root;
  std::error_code ec;
  if (workspace) {
    root = std::filesystem::canonical(*workspace, ec);
    // A workspace that cannot be resolved still holds the call to nothing outside it.
    if (ec) root = workspace->lexically_normal();
  } else {
    // Without a workspace, the nearest folder upwards that holds a ".sorbel" directory becomes the
    // root: from /a/b/c with only /a/.sorbel present, it is /a. If none is found, `root` stays
    // empty and the handle's confinement is left as it was created.
    for (std::filesystem::path folder = std::filesystem::current_path(ec); !ec && !folder.empty();
         folder = folder.parent_path()) {
      // Kept apart from `ec`, which the loop condition tests; a failed probe of one folder would
      // otherwise end the climb.
      std::error_code st_ec;
      if (std::filesystem::is_directory(folder / ".sorbel", st_ec)) {
        root = folder;
        break;
      }
      // The parent of "/" is "/" itself, so without this stop the loop would never end.
      if (folder == folder.parent_path()) break;
    }
  }
  // The server's environment is its host's own, as in a run of the same pipeline.
  if (root)
    ctx.confinement = confine_to_workspace(*root, "the MCP server's checks do not do (run_pipeline runs it)", true);
  return ctx;
}

// The current folder belongs to the whole process, so every thread sees the change while the scope
// lives. Nested scopes must end in reverse order to get back to the first folder. On failure the
// folder is unchanged.
std::expected<WorkingFolderScope, std::string> WorkingFolderScope::enter(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::path previous = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(fmt::format("workspace: cannot enter {}: {}", folder.string(), ec.message()));
  std::filesystem::current_path(folder, ec);
  if (ec) return std::unexpected(fmt::format("workspace: cannot enter {}: {}", folder.string(), ec.message()));
  // Made only after the change has succeeded, so an error return has nothing to restore.
  WorkingFolderScope scope;
  scope.previous_ = std::move(previous);
  return scope;
}

WorkingFolderScope::WorkingFolderScope(WorkingFolderScope&& other) noexcept : previous_(std::move(other.previous_)) {
  // A moved-from optional still holds a value. Without the reset, the local scope in enter() would
  // switch the folder back as soon as it returned.
  other.previous_.reset();
}

WorkingFolderScope::~WorkingFolderScope() {
  if (!previous_) return;
  std::error_code ec;
  // A failure to go back is dropped, because a destructor must not throw.
  std::filesystem::current_path(*previous_, ec);
}

}  // namespace sorbel::mcp
