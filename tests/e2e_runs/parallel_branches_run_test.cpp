#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "engine/base/sql/text.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/loop/native.h"
#include "engine/exec/loop/parallel_branches.h"
#include "tests/e2e_runs/runs_support.h"

namespace sorbel {
namespace {

using namespace runs_support;

class ParallelRun : public WorkspaceTest {
 protected:
  // A snapshot the branches read through ${__PSNAP__}.
  std::string snapshot() {
    std::string path = (ws() / "snap.csv").string();
    write_file(path, "id\n1\n2\n");
    return path;
  }
  std::string branch(int i) {
    return copy_pipeline("${__PSNAP__}", (ws() / "b" / ("out" + std::to_string(i) + ".csv")).string());
  }
};

TEST_F(ParallelRun, BranchesRunInChunksAndResultsKeepBranchOrder) {
  std::vector<std::string> branches;
  for (int i = 0; i < 5; ++i) branches.push_back(branch(i));
  auto r = run_parallelize(handle(), branches, snapshot(), 2);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(status_name((*r)[i].status), "ok");
    EXPECT_EQ(read_file(ws() / "b" / ("out" + std::to_string(i) + ".csv")), "id\n1\n2\n") << i;
  }
}

TEST_F(ParallelRun, FailuresAndEmptyLists) {
  auto none = run_parallelize(handle(), {}, snapshot(), 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto parse = run_parallelize(handle(), {branch(0), "{not json"}, snapshot(), 0);
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error().kind(), ErrorKind::Query);
  EXPECT_TRUE(parse.error().message().starts_with("branch parse: ")) << parse.error().message();

  // The second branch fails; the third chunk never starts.
  std::vector<std::string> branches = {
      branch(10), copy_pipeline((ws() / "missing.csv").string(), (ws() / "x.csv").string()),
      branch(12)};
  auto failed = run_parallelize(handle(), branches, snapshot(), 1);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("missing.csv"), std::string::npos);
  EXPECT_TRUE(fs::exists(ws() / "b" / "out10.csv"));
  EXPECT_FALSE(fs::exists(ws() / "b" / "out12.csv"));
}

TEST_F(ParallelRun, ReturnsOnlyAfterEveryBranchHasStopped) {
  // A slow branch beside a failing one: when run_parallelize returns, the slow branch must have
  // been stopped and joined (its run folder is gone), so the caller may delete the snapshot.
  ScratchDir tmp;
  EnvOverride tmpdir("TMPDIR", tmp.path().string());
  std::string slow = R"({"formatVersion":1,"nodes":[
    {"id":"src","position":{"x":0,"y":0},"data":{"label":"Source","componentId":"src.csv",
     "properties":{"path":"${__PSNAP__}"}}},
    {"id":"slow","position":{"x":1,"y":0},"data":{"label":"Slow","componentId":"code.sql",
     "properties":{"sql":"SELECT count(*) AS n FROM range(20000000000) a, input"}}},
    {"id":"out","position":{"x":2,"y":0},"data":{"label":"Out","componentId":"snk.csv",
     "properties":{"path":")" + (ws() / "slow.csv").string() + R"("}}}],
    "edges":[{"id":"e1","source":"src","target":"slow"},{"id":"e2","source":"slow","target":"out"}]})";
  std::string failing = copy_pipeline((ws() / "missing.csv").string(), (ws() / "x.csv").string());
  EngineContext ctx = handle();
  auto start = std::chrono::steady_clock::now();
  auto r = run_parallelize(ctx, {failing, slow}, snapshot(), 2);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("missing.csv"), std::string::npos) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(fs::is_empty(tmp.path())) << "a branch run was still going";
  EXPECT_FALSE(fs::exists(ws() / "slow.csv"));
  // The parent run itself was not cancelled by the failing branch.
  EXPECT_FALSE(ctx.cancelled());
}

// Stands in for a step that changes the run's variables (as running a sub-pipeline does): it
// sets SHARED to its own node id, waits until every branch has done the same, then reads SHARED
// back. Branches sharing one variable holder would read a sibling's value.
struct VariableProbe {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  int expected = 0;
  std::map<std::string, std::string> seen_shared, seen_parent;
};
VariableProbe* g_probe = nullptr;

Result<std::string> variable_probe(const NativeCall& call) {
  std::string me(call.relation);
  if (!call.ctx.vars) return query_error("no variable holder");
  auto& holder = *call.ctx.vars;
  {
    std::lock_guard lock(holder.mu);
    auto it = holder.value.find("FROM_PARENT");
    std::lock_guard probe_lock(g_probe->mu);
    g_probe->seen_parent[me] = it == holder.value.end() ? "<none>" : it->second;
  }
  {
    std::lock_guard lock(holder.mu);
    holder.value["SHARED"] = me;
  }
  {
    std::unique_lock lock(g_probe->mu);
    ++g_probe->arrived;
    g_probe->cv.notify_all();
    // Bounded so that a branch that never starts fails the test instead of hanging it.
    g_probe->cv.wait_for(lock, std::chrono::seconds(30),
                         [] { return g_probe->arrived >= g_probe->expected; });
  }
  std::string shared;
  {
    std::lock_guard lock(holder.mu);
    shared = holder.value["SHARED"];
  }
  {
    std::lock_guard lock(g_probe->mu);
    g_probe->seen_shared[me] = shared;
  }
  TRY(run_duckdb_cli(call.ctx, call.database,
                     fmt::format("CREATE OR REPLACE TABLE {} AS SELECT 1 AS x", quote_ident(me)), false));
  return std::string("probed");
}

class ParallelVariables : public ParallelRun {
 protected:
  void SetUp() override {
    ParallelRun::SetUp();
    if (IsSkipped()) return;
    g_probe = &probe_;
    // A node materialized into DuckDB compiles to this native kind; the probe stands in for its
    // executor for this test only, and whatever was bound before comes back afterwards.
    const NativeKind* kind = find_native_kind("run_duckdb_materialize_sink");
    ASSERT_NE(kind, nullptr);
    saved_ = native_executor(*kind);
    ASSERT_TRUE(bind_native_executor("run_duckdb_materialize_sink", variable_probe));
  }
  void TearDown() override {
    bind_native_executor("run_duckdb_materialize_sink", saved_);
    g_probe = nullptr;
    ParallelRun::TearDown();
  }
  std::string probe_branch(const std::string& id) {
    return R"({"formatVersion":1,"nodes":[
      {"id":")" + id + R"(","position":{"x":0,"y":0},"data":{"label":")" + id +
           R"(","componentId":"src.csv","properties":{"path":"${__PSNAP__}","materialize":"duckdb"}}}],
      "edges":[]})";
  }
  VariableProbe probe_;
  NativeExecutor saved_ = nullptr;
};

TEST_F(ParallelVariables, BranchesSeeTheirOwnVariablesAndLeaveTheParentsAlone) {
  EngineContext ctx = handle();
  ctx.vars->value["FROM_PARENT"] = "p";
  probe_.expected = 3;
  auto r = run_parallelize(ctx, {probe_branch("a"), probe_branch("b"), probe_branch("c")}, snapshot(), 3);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ(probe_.arrived, 3) << "the branches did not run side by side";
  for (const char* id : {"a", "b", "c"}) {
    EXPECT_EQ(probe_.seen_shared[id], id) << "branch " << id << " saw a sibling's value";
    EXPECT_EQ(probe_.seen_parent[id], "p") << "branch " << id << " did not start from the parent's variables";
  }
  EXPECT_EQ(ctx.vars->value, (std::map<std::string, std::string>{{"FROM_PARENT", "p"}}));
}

TEST(ParallelChunks, AutomaticSize) {
  std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
  EXPECT_EQ(parallel_chunk_size(3, 10), 3u);
  EXPECT_EQ(parallel_chunk_size(0, 1), 1u);
  EXPECT_EQ(parallel_chunk_size(0, 0), 1u);
  EXPECT_EQ(parallel_chunk_size(0, 1000), cpus);
}

}  // namespace
}  // namespace sorbel
