#include "engine/incremental/managed_run.h"

#include <cctype>
#include <chrono>
#include <deque>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/context/placeholders/context_vars.h"
#include "engine/context/run_params.h"
#include "engine/context/credentials/vault.h"
#include "engine/doc/doc_writer.h"
#include "engine/base/sql/text.h"
#include "engine/base/unix_clock.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/loop/run_entry.h"
#include "engine/records/run_receipts.h"
#include "engine/records/run_recording.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// Releases the pool slot on every path once taken.
class SlotGuard {
 public:
  explicit SlotGuard(PoolSlot slot) : slot_(std::move(slot)) {}
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  ~SlotGuard() { release_pool_slot(*slot_.pool); }
  const PoolSlot& slot() const { return slot_; }

 private:
  PoolSlot slot_;
};

std::mutex g_ids_mu;
std::set<std::string> g_ids;
std::deque<std::string> g_ids_order;
constexpr std::size_t kRememberedIds = 65536;

}  // namespace

std::string new_run_id(const std::string& pipeline_name, const std::string& trigger) {
  std::string name;
  for (std::size_t i = 0; i < pipeline_name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(pipeline_name[i]);
    if ((c & 0xC0) == 0x80) continue;  // one "-" per character, not per byte
    bool keep = (c < 0x80 && std::isalnum(c)) || c == '_';
    name += keep ? static_cast<char>(c) : '-';
  }
  std::string base = fmt::format("run-{}-{}-{}", trigger, name, unix_time_ms());
  // Two runs of one pipeline started in the same millisecond (parallel slices) would share a
  // receipt file; the second and later get a counter.
  std::lock_guard lock(g_ids_mu);
  std::string id = base;
  for (unsigned n = 2; g_ids.contains(id); ++n) id = fmt::format("{}-{}", base, n);
  g_ids.insert(id);
  g_ids_order.push_back(id);
  if (g_ids_order.size() > kRememberedIds) {
    g_ids.erase(g_ids_order.front());
    g_ids_order.pop_front();
  }
  return id;
}

ManagedRunOutcome run_pipeline_managed(const fs::path& workspace, const fs::path& duckdb_bin,
                                       const PrepareStep& prepare, PipelineDoc doc,
                                       const fs::path& pipeline_path,
                                       const std::string& pipeline_name,
                                       const std::string& parent_run_id, const PartitionRun& slice,
                                       const std::optional<std::string>& release_id,
                                       const PoolTable* pools,
                                       const std::string& trigger, bool below_admin) {
  std::optional<SlotGuard> guard;
  if (pools) guard.emplace(*acquire_pool_slot(*pools, doc.resourcePool));
  std::string pool_name = guard ? guard->slot().pool_name : std::string("default");
  std::uint64_t waited = guard ? guard->slot().queue_ms : 0;

  std::vector<ParamInput> inputs;
  for (const auto& [name, value] : slice.params) inputs.push_back({name, value, trigger});
  // The parameters are checked first, on a copy: a bad slice fails before the caller's step.
  {
    PipelineDoc probe = doc;
    auto checked = resolve_run_parameters(probe, inputs);
    if (!checked) return ManagedRunOutcome{false, std::nullopt, std::nullopt, checked.error().message()};
  }
  if (prepare)
    if (auto msg = prepare(doc)) return ManagedRunOutcome{false, std::nullopt, std::nullopt, *msg};
  apply_env_refs(doc.nodes);
  (void)resolve_vault_refs(doc.nodes);
  // Parameter values go in with the context and date passes in one pass, after the environment
  // and vault passes, so a value is data and never read as a placeholder by a later pass.
  auto resolved = resolve_run_placeholders(doc, inputs, workspace);
  if (!resolved) return ManagedRunOutcome{false, std::nullopt, std::nullopt, resolved.error().message()};

  std::string hash = pipeline_hash(doc);
  std::string run_id = new_run_id(pipeline_name, trigger);
  RunReceipt receipt = start_run_record(workspace, run_id, trigger, pipeline_name,
                                        pipeline_path.string(), hash, parent_run_id);
  receipt.queueMs = waited;
  receipt.resourcePool = pool_name;
  receipt.partitionKey = slice.key;
  receipt.parameters = resolved->parameters;
  receipt.parameterSources = resolved->parameterSources;
  receipt.components = collect_component_uses(workspace, serialize_pipeline_doc(doc));
  if (release_id) receipt.releaseId = release_id;
  (void)write_run_receipt(workspace, receipt);

  EngineContext ctx = new_run_handle(duckdb_bin);
  set_run_id(ctx, run_id);
  ctx.below_admin = below_admin;
  ctx.pipeline_file = pipeline_path;
  RunResult result = run_engine_pipeline(ctx, doc, pipeline_name);
  // A slice is a run of the pipeline like any other: the history the console reads holds it,
  // under the name every run of that file is recorded by.
  (void)record_finished_run(workspace, pipeline_file_run_name(pipeline_path), std::move(receipt), result, trigger);

  if (result.status == RunStatus::Ok) {
    std::optional<std::uint64_t> rows;
    for (const auto& [_, st] : result.nodes)
      if (st.rows && (!rows || *st.rows > *rows)) rows = st.rows;
    return ManagedRunOutcome{true, run_id, rows, {}};
  }
  return ManagedRunOutcome{false, run_id, std::nullopt,
                           result.error && !result.error->empty() ? *result.error
                                                                  : std::string("the run failed")};
}

}  // namespace sorbel
