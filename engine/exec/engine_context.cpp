#include "engine/exec/engine_context.h"

#include <algorithm>
#include <cctype>

namespace sorbel {

EngineContext new_run_handle(std::filesystem::path duckdb_bin) {
  EngineContext ctx;
  ctx.duckdb_bin = std::move(duckdb_bin);
  ctx.cancel = std::make_shared<std::atomic<bool>>(false);
  ctx.vars = std::make_shared<Locked<std::map<std::string, std::string>>>();
  ctx.component_artifacts = std::make_shared<Locked<std::vector<ArtifactRef>>>();
  ctx.node_outputs = std::make_shared<Locked<std::vector<std::pair<std::string, NodeOutput>>>>();
  return ctx;
}

EngineContext clone_engine_context(const EngineContext& ctx) { return ctx; }

void set_run_id(EngineContext& ctx, std::string_view run_id) {
  bool blank = std::all_of(run_id.begin(), run_id.end(),
                           [](unsigned char c) { return std::isspace(c) != 0; });
  if (blank) {
    ctx.run_id.reset();
  } else {
    ctx.run_id = std::string(run_id);
  }
}

void record_node_output(const EngineContext& ctx, NodeOutput output) {
  std::lock_guard lock(ctx.node_outputs->mu);
  auto& list = ctx.node_outputs->value;
  for (auto& [id, existing] : list) {
    if (id == output.nodeId) {
      existing = std::move(output);
      return;
    }
  }
  std::string id = output.nodeId;
  list.emplace_back(std::move(id), std::move(output));
}

}  // namespace sorbel
