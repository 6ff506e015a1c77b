// The headless run: one pipeline file to a finished run, its summary on standard output and
// its outcome as the exit code.

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "engine/context/context_vars.h"
#include "engine/context/process_env.h"
#include "engine/context/run_params.h"
#include "engine/context/vault.h"
#include "engine/doc/doc_reader.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/run_entry.h"
#include "engine/exec/run_types.h"
#include "runner/commands.h"
#include "secrets/connection_refs.h"

namespace sorbel {

namespace {

std::string not_in_this_build(std::string_view flag, std::string_view what) {
  return std::string(flag) + " is not available in this build: " + std::string(what) +
         " are not built yet";
}

// Flags whose work belongs to subsystems this build does not have refuse before anything is
// read, rather than running the pipeline without what they ask for.
std::optional<std::string> refuse_unbuilt_options(const RunOptions& o) {
  if (o.list_watermarks) return not_in_this_build("--list-watermarks", "saved watermarks");
  if (!o.set_watermarks.empty()) return not_in_this_build("--set-watermark", "saved watermarks");
  if (!o.set_snapshots.empty()) return not_in_this_build("--set-snapshot", "saved snapshots");
  if (!o.clear_watermarks.empty())
    return not_in_this_build("--clear-watermark", "saved watermarks");
  if (o.verify_manifest) return not_in_this_build("--verify-manifest", "provenance manifests");
  if (o.write_manifest) return not_in_this_build("--manifest", "provenance manifests");
  if (!o.bindings.empty() || !o.skip_nodes.empty() || o.parent_run_id)
    return std::string("retrying a run is not available in this build: run receipts are not built yet");
  return std::nullopt;
}

// Steps of a run that belong to subsystems this build does not have yet. Each leaves the
// document and the workspace as they are, so a pipeline that needs them fails at the stage
// that reads the unresolved value, with that stage's own error.
// The bundle secrets file (secrets.env) comes with single-file builds; vault references and
// environment placeholders are resolved here already.
std::expected<void, std::string> load_bundle_secrets(PipelineDoc& doc) {
  for (const auto& note : resolve_vault_refs(doc.nodes)) {
    std::fprintf(stderr, "sorbel: %s\n", note.c_str());
  }
  apply_env_refs(doc.nodes);
  return {};
}
// No run lock yet: two runs of one pipeline in one workspace are not kept apart.
void skip_run_lock(const std::filesystem::path&, const std::string&) {}
// No receipts, history or interrupted-run reconciliation yet: the run leaves only its
// outputs and run log.
void skip_run_records(const std::filesystem::path&, const std::string&) {}

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int err = errno;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(err)));
    }
  }
  ::close(fd);
  return out;
}

std::string run_id_for(const std::string& trigger, const std::string& run_name) {
  std::string safe = run_name;
  for (char& c : safe) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!keep) c = '-';
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return "run-" + trigger + "-" + safe + "-" + std::to_string(ms);
}

bool blank(std::string_view s) {
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

void print_summary(const RunResult& r) {
  std::printf("status   : %s\n", std::string(status_name(r.status)).c_str());
  std::printf("duration : %llu ms\n", static_cast<unsigned long long>(r.duration_ms));
  if (r.error) std::printf("error    : %s\n", r.error->c_str());
  if (r.incomplete) {
    std::string reason = r.incomplete_reason.value_or("stopped early");
    std::printf(
        "incomplete: %s - the rows produced are correct and are not all of them; nothing "
        "downstream ran\n",
        reason.c_str());
  }
  for (const auto& [id, node] : r.nodes) {
    std::string line = "  " + id;
    if (id.size() < 20) line.append(20 - id.size(), ' ');
    line += " " + std::string(status_name(node.status));
    if (node.rows) line += " (" + std::to_string(*node.rows) + " rows)";
    if (node.note && !blank(*node.note)) line += " - " + *node.note;
    std::printf("%s\n", line.c_str());
  }
}

std::string preview_cell(const Json& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void print_target_rows(const RunResult& r, const std::string& target) {
  for (const auto& p : r.preview) {
    if (p.node_id != target) continue;
    std::string out = "\n";
    for (std::size_t i = 0; i < p.columns.size(); ++i) out += (i ? "\t" : "") + p.columns[i];
    out += "\n";
    for (const auto& row : p.rows) {
      const Json& j = *row;
      for (std::size_t i = 0; i < p.columns.size(); ++i) {
        if (i) out += "\t";
        if (j.is_object()) {
          auto it = j.find(p.columns[i]);
          if (it != j.end()) out += preview_cell(*it);
        } else if (j.is_array() && i < j.size()) {
          out += preview_cell(j[i]);
        }
      }
      out += "\n";
    }
    std::fputs(out.c_str(), stdout);
    return;
  }
  if (r.status == RunStatus::Ok)
    std::printf("\n(no rows to show for %s: it produces no output relation)\n", target.c_str());
}

// The time limit of a partial run: raises the run's cancel flag when maxRunSeconds pass
// before the run ends. The whole-run entry arms its own.
class DeadlineWatchdog {
 public:
  DeadlineWatchdog(EngineContext& ctx, std::uint64_t seconds) : ctx_(ctx) {
    ctx_.deadline = std::make_shared<RunDeadline>();
    ctx_.deadline->seconds = seconds;
    thread_ = std::thread([this, seconds] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return stop_; })) {
        ctx_.deadline->fired = true;
        ctx_.cancel->store(true);
      }
    });
  }
  // Stops the watchdog; when it had fired, lowers the cancel flag again so that the
  // bookkeeping after the run is not treated as cancelled.
  ~DeadlineWatchdog() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    if (ctx_.deadline->fired) ctx_.cancel->store(false);
  }

 private:
  EngineContext& ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

RunResult run_partial(EngineContext ctx, const PipelineDoc& doc, const std::string& target,
                      const std::string& run_name) {
  std::optional<DeadlineWatchdog> watchdog;
  if (doc.maxRunSeconds && *doc.maxRunSeconds > 0 && !ctx.deadline)
    watchdog.emplace(ctx, *doc.maxRunSeconds);
  RunResult result = execute_run_loop(ctx, doc, target, run_name, [](RunLogEvent) {});
  watchdog.reset();
  return result;
}

}  // namespace

std::expected<bool, std::string> run_pipeline_command(RunOptions o) {
  if (auto refusal = refuse_unbuilt_options(o)) return std::unexpected(*refusal);

  // 1-3: read and parse the document.
  if (!o.pipeline) return std::unexpected(std::string("--pipeline is required"));
  const std::filesystem::path pipeline = *o.pipeline;
  std::error_code ec;
  if (!std::filesystem::exists(pipeline, ec))
    return std::unexpected("pipeline file not found: " + pipeline.string());
  auto text = read_whole_file(pipeline);
  if (!text) return std::unexpected("read " + pipeline.string() + ": " + text.error());
  auto parsed = parse_pipeline_doc(strip_bom(*text));
  if (!parsed) return std::unexpected("parse " + pipeline.string() + ": " + parsed.error());
  PipelineDoc doc = std::move(*parsed);

  // 5: the workspace is the pipeline's folder unless given.
  std::filesystem::path workspace =
      o.workspace ? *o.workspace : pipeline.parent_path();

  // 6: connection files merged into the nodes that name them.
  if (auto merged = resolve_connection_refs(workspace, doc); !merged)
    return std::unexpected(merged.error().message());
  // 7: vault references and environment placeholders.
  if (auto loaded = load_bundle_secrets(doc); !loaded) return std::unexpected(loaded.error());
  // 8-9: parameters, context variables and date tokens in one pass, so that a parameter value
  // is never itself read as a placeholder.
  std::vector<ParamInput> inputs;
  for (const auto& [name, value] : o.params) inputs.push_back({name, value, o.param_source});
  auto resolved = resolve_run_placeholders(doc, inputs, workspace);
  if (!resolved) return std::unexpected(resolved.error().message());

  // 10: the engine and child jobs learn the workspace and log folder from the environment.
  std::filesystem::path log_dir = o.log_dir ? *o.log_dir : workspace / "logs";
  set_workspace_env(workspace.string());
  set_log_dir_env(log_dir.string());

  // 11
  auto duckdb = resolve_duckdb_bin(o.duckdb);
  if (!duckdb) return std::unexpected(duckdb.error());

  // 12
  std::string run_name;
  if (o.name) {
    run_name = *o.name;
  } else if (auto stem = pipeline.stem().string(); !stem.empty()) {
    run_name = stem;
  } else {
    run_name = "pipeline";
  }
  skip_run_lock(workspace, run_name);

  // 13-16
  std::fprintf(stderr, "sorbel-runner: %s (workspace %s)\n", pipeline.c_str(), workspace.c_str());
  EngineContext ctx = new_run_handle(*duckdb);
  if (!o.target) ctx.capture_previews = false;
  skip_run_records(workspace, run_name);
  std::string run_id = run_id_for(o.parent_run_id ? "retry" : "manual", run_name);
  std::printf("run id   : %s\n", run_id.c_str());
  std::fflush(stdout);
  set_run_id(ctx, run_id);

  // 22
  RunResult result = o.target ? run_partial(ctx, doc, *o.target, run_name)
                              : run_engine_pipeline(ctx, doc, run_name);

  // 25-26
  print_summary(result);
  if (o.target) print_target_rows(result, *o.target);

  // 27: SORBEL_MANIFEST asks for a manifest this build cannot write; the outcome stands.
  if (result.status == RunStatus::Ok && get_env_var("SORBEL_MANIFEST"))
    std::fprintf(stderr, "manifest : skipped (provenance manifests are not built yet)\n");
  std::fflush(stdout);
  return result.status == RunStatus::Ok;
}

}  // namespace sorbel
