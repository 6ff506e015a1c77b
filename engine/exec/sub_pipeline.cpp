#include "engine/exec/sub_pipeline.h"

#include <cerrno>
#include <cstdio>
#include <expected>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "engine/context/context_vars.h"
#include "engine/context/engine_settings.h"
#include "engine/doc/doc_reader.h"
#include "engine/base/json_text.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/base/sql_text.h"
#include "engine/base/workspace_containment.h"
#include "engine/exec/run_entry.h"
#include "engine/plan/plan_helpers.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::expected<std::string, std::error_code> read_whole_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::string out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  bool failed = std::ferror(f) != 0;
  int err = errno;
  std::fclose(f);
  if (failed) return std::unexpected(std::error_code(err ? err : EIO, std::generic_category()));
  return out;
}

bool skipped_folder(const std::string& name) {
  return name == ".sorbel" || name == "logs" || name == "runs" || name == "out" ||
         name == "target" || name.starts_with(".");
}

std::optional<fs::path> search_tree(const fs::path& workspace, const std::string& base) {
  constexpr std::size_t kMaxFolders = 4096;
  const std::string a = base + ".json", b = base + ".pipeline.json";
  std::vector<fs::path> stack{workspace};
  std::vector<fs::path> matches;
  std::size_t listed = 0;
  while (!stack.empty() && listed < kMaxFolders && matches.size() <= 1) {
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) continue;
    ++listed;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      std::string name = it->path().filename().string();
      std::error_code tec;
      if (it->is_directory(tec)) {
        if (!skipped_folder(name)) stack.push_back(it->path());
      } else if (name == a || name == b) {
        matches.push_back(it->path());
      }
    }
  }
  if (matches.size() == 1) return matches.front();
  return std::nullopt;
}

// A sub-pipeline is another pipeline *of the workspace*: with a workspace set, a name that
// leads out of it (an absolute path, "../", a symbolic link) is refused.
Result<void> check_inside_workspace(std::string_view name, const std::string& path) {
  auto ws = current_engine_settings().workspace_text();
  if (!ws || !is_file(path)) return {};  // a missing file is reported by the read
  std::error_code ec;
  // The path is as the lookup found it, relative to the current folder when not absolute.
  fs::path absolute = fs::absolute(fs::path(path), ec);
  if (ec) absolute = fs::path(path);
  auto inside = resolve_inside_workspace(fs::path(*ws), absolute.native());
  if (inside || inside.error().fault == ContainmentFault::NotFound) return {};
  fs::path root = fs::weakly_canonical(fs::path(*ws), ec);
  if (ec) root = fs::path(*ws);
  return config_error(
      fmt::format("sub-pipeline '{}' is outside the workspace {}", name, root.string()));
}

}  // namespace

std::string resolve_sub_pipeline_path(std::string_view name_view) {
  std::string name(name_view);
  if (is_file(name)) return name;
  auto ws_text = current_engine_settings().workspace_text();
  if (!ws_text) return name;
  fs::path ws(*ws_text);
  std::string base = fs::path(name).stem().string();
  if (base.empty()) base = name;
  if (base.ends_with(".pipeline")) base.resize(base.size() - 9);
  for (const fs::path& candidate :
       {ws / name, ws / "pipelines" / (base + ".json"), ws / "pipelines" / (base + ".pipeline.json")})
    if (is_file(candidate)) return candidate.string();
  if (auto found = search_tree(ws, base)) return found->string();
  return name;
}

std::string substitute_sub_pipeline_vars(std::string_view text, const SubPipelineVars& vars) {
  std::map<std::string, std::string> all;
  if (auto ws = current_engine_settings().workspace_text()) all = build_context_vars(fs::path(*ws));
  for (const auto& [k, v] : vars) all.insert_or_assign(k, v);
  std::string out(text);
  for (const auto& [k, v] : all) {
    std::string placeholder = "${" + k + "}";
    if (out.find(placeholder) == std::string::npos) continue;
    // A value is data: escaped by the JSON writer's rules, control characters included, it
    // stays inside its string and the child document stays readable.
    std::string escaped;
    append_json_escaped(escaped, v);
    replace_all(out, placeholder, escaped);
  }
  return out;
}

std::optional<std::string> sub_pipeline_run_name(const std::string& path,
                                                 const std::optional<std::string>& label) {
  std::string stem = fs::path(path).stem().string();
  if (stem.empty()) return std::nullopt;
  if (label) {
    std::string_view t = trim_view(*label);
    if (!t.empty()) return fmt::format("{}@{}", stem, t);
  }
  return stem;
}

Result<void> run_sub_pipeline(const EngineContext& ctx, std::string_view name,
                              const SubPipelineVars& vars,
                              const std::optional<std::string>& label) {
  std::string path = resolve_sub_pipeline_path(name);
  TRY(check_inside_workspace(name, path));
  auto content = read_whole_file(path);
  if (!content)
    return config_error(fmt::format("sub-pipeline: read '{}': {}", path, content.error().message()));
  SubPipelineVars merged;
  if (ctx.vars) {
    std::lock_guard lock(ctx.vars->mu);
    merged = ctx.vars->value;
  }
  for (const auto& [k, v] : vars) merged.insert_or_assign(k, v);
  std::string text = substitute_sub_pipeline_vars(*content, merged);
  auto doc = parse_pipeline_doc(strip_bom(text));
  if (!doc) return config_error(fmt::format("sub-pipeline: parse '{}': {}", name, doc.error()));
  // The child's nodes get their connection files merged as the caller's did, read from the
  // workspace the run is confined to.
  if (ctx.merge_connections) {
    if (auto ws = current_engine_settings().workspace_text(); ws && !ws->empty()) {
      if (auto merged_refs = ctx.merge_connections(fs::path(*ws), *doc); !merged_refs)
        return config_error(fmt::format("sub-pipeline '{}': {}", name, merged_refs.error().message()));
    }
  }
  auto run_name = sub_pipeline_run_name(path, label);

  SubPipelineVars saved;
  if (ctx.vars) {
    std::lock_guard lock(ctx.vars->mu);
    saved = std::exchange(ctx.vars->value, std::move(merged));
  }
  // A retry's bindings and skipped nodes name the caller's nodes: a child document whose node
  // ids happen to match must still run its own nodes, not read or drop the caller's.
  EngineContext child = clone_engine_context(ctx);
  child.reused_outputs.clear();
  child.skipped_relations.clear();
  RunResult result;
  try {
    result = run_engine_pipeline(child, *doc, run_name);
  } catch (...) {
    if (ctx.vars) {
      std::lock_guard lock(ctx.vars->mu);
      ctx.vars->value = std::move(saved);
    }
    throw;
  }
  if (ctx.vars) {
    std::lock_guard lock(ctx.vars->mu);
    ctx.vars->value = std::move(saved);
  }
  if (result.status == RunStatus::Ok) return {};
  return query_error(result.error && !result.error->empty()
                         ? *result.error
                         : std::string("sub-pipeline failed (no error message)"));
}

Result<void> run_sub_pipeline_plain(const EngineContext& ctx, std::string_view name,
                                    const SubPipelineVars& vars) {
  return run_sub_pipeline(ctx, name, vars, std::nullopt);
}

Result<void> run_sub_pipeline_fresh(const EngineContext& ctx, std::string_view name) {
  return run_sub_pipeline_plain(ctx, name, SubPipelineVars());
}

std::expected<void, SubPipelineFailure> run_sub_pipeline_on_thread(SubPipelineWork work) {
  // Rows that run at the same time would otherwise swap one shared map in and out under each
  // other: each row gets a holder of its own, seeded with the caller's variables.
  auto own = std::make_shared<Locked<std::map<std::string, std::string>>>();
  if (work.ctx.vars) {
    std::lock_guard lock(work.ctx.vars->mu);
    own->value = work.ctx.vars->value;
  }
  work.ctx.vars = std::move(own);
  try {
    auto r = run_sub_pipeline(work.ctx, work.name, work.vars, work.label);
    if (r) return {};
    return std::unexpected(SubPipelineFailure{work.iteration, std::move(r).error()});
  } catch (const std::exception& e) {
    return std::unexpected(SubPipelineFailure{
        work.iteration, EngineError::other(fmt::format("sub-pipeline thread failed: {}", e.what()))});
  } catch (...) {
    return std::unexpected(
        SubPipelineFailure{work.iteration, EngineError::other("sub-pipeline thread failed")});
  }
}

}  // namespace sorbel
