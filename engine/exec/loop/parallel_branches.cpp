#include "engine/exec/loop/parallel_branches.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "engine/doc/doc_reader.h"
#include "engine/base/sql/text.h"
#include "engine/exec/loop/run_entry.h"

namespace sorbel {

namespace {

std::shared_ptr<Locked<std::map<std::string, std::string>>> own_variables(
    const EngineContext& ctx) {
  auto holder = std::make_shared<Locked<std::map<std::string, std::string>>>();
  if (ctx.vars) {
    std::lock_guard lock(ctx.vars->mu);
    holder->value = ctx.vars->value;
  }
  return holder;
}

struct BranchThread {
  std::shared_ptr<std::atomic<bool>> cancel;  // the branch's own flag
  std::future<std::expected<RunResult, std::string>> result;
  std::thread thread;
};

}  // namespace

std::size_t parallel_chunk_size(std::size_t requested, std::size_t branches) {
  if (requested != 0) return requested;
  std::size_t cpus = std::thread::hardware_concurrency();
  if (cpus == 0) cpus = 4;
  return std::min(std::max<std::size_t>(branches, 1), cpus);
}

std::expected<RunResult, std::string> run_parallel_branch(std::string branch, EngineContext ctx) {
  auto doc = parse_pipeline_doc(strip_bom(branch));
  if (!doc) return std::unexpected(fmt::format("branch parse: {}", doc.error()));
  RunResult result = run_engine_pipeline(ctx, *doc, std::nullopt);
  if (result.status == RunStatus::Ok) return result;
  return std::unexpected(result.error && !result.error->empty() ? *result.error
                                                                 : std::string("branch failed"));
}

Result<std::vector<RunResult>> run_parallelize(const EngineContext& ctx,
                                               const std::vector<std::string>& branches,
                                               const std::string& snapshot_path,
                                               std::size_t chunk_size) {
  std::string snapshot = snapshot_path;
  std::replace(snapshot.begin(), snapshot.end(), '\\', '/');
  const std::size_t chunk = parallel_chunk_size(chunk_size, branches.size());
  std::vector<RunResult> results;
  results.reserve(branches.size());

  for (std::size_t start = 0; start < branches.size(); start += chunk) {
    std::size_t end = std::min(branches.size(), start + chunk);
    std::vector<BranchThread> threads;
    threads.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) {
      // Each branch gets a cancel flag of its own so that a failing sibling can stop it
      // without cancelling the parent run; the parent's flag is forwarded while we wait.
      EngineContext branch_ctx = clone_engine_context(ctx);
      auto flag = std::make_shared<std::atomic<bool>>(ctx.cancelled());
      branch_ctx.cancel = flag;
      // Running a sub-pipeline swaps the run's variables in and out of its holder; branches
      // sharing the parent's holder would swap it under each other and could leave one
      // branch's values behind in the parent. Each branch starts from a copy instead.
      branch_ctx.vars = own_variables(ctx);
      std::string text = branches[i];
      replace_all(text, "${__PSNAP__}", snapshot);
      std::promise<std::expected<RunResult, std::string>> promise;
      BranchThread bt{flag, promise.get_future(), {}};
      bt.thread = std::thread(
          [p = std::move(promise), t = std::move(text), c = std::move(branch_ctx)]() mutable {
            try {
              p.set_value(run_parallel_branch(std::move(t), std::move(c)));
            } catch (...) {
              p.set_exception(std::current_exception());
            }
          });
      threads.push_back(std::move(bt));
    }

    std::optional<EngineError> failure;
    for (auto& bt : threads) {
      if (failure) break;
      // Wait for this branch, passing a cancel of the parent run on to every branch.
      while (bt.result.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        if (ctx.cancelled())
          for (auto& other : threads) other.cancel->store(true);
      }
      try {
        auto r = bt.result.get();
        if (r) {
          results.push_back(std::move(*r));
        } else {
          failure = EngineError::query(std::move(r).error());
        }
      } catch (...) {
        failure = EngineError::query("branch thread panicked");
      }
    }
    if (failure) {
      // The caller deletes the snapshot once we return: no branch may still be reading it.
      for (auto& bt : threads) bt.cancel->store(true);
      for (auto& bt : threads)
        if (bt.thread.joinable()) bt.thread.join();
      return std::unexpected(std::move(*failure));
    }
    for (auto& bt : threads)
      if (bt.thread.joinable()) bt.thread.join();
  }
  return results;
}

}  // namespace sorbel
