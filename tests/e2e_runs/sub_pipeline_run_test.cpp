/*
 * Runs child pipelines from a caller's engine context, directly and on threads, and checks what
 * passes between the two. Call variables go in, while the caller's own variables and retry
 * bindings must neither change nor leak, and a failure comes back as an error with a kind and a
 * message. The child documents copy one CSV to another, so the path and rows of the output show
 * which values the child really used.
 */
#include <gtest/gtest.h>

#include <thread>

#include "engine/exec/loop/sub_pipeline.h"
#include "tests/e2e_runs/runs_support.h"

namespace sorbel {
namespace {

using namespace runs_support;

class SubPipelineRun : public WorkspaceTest {};

TEST_F(SubPipelineRun, RunsTheChildWithCallVariables) {
  fs::create_directories(ws() / "pipelines");
  write_file(ws() / "pipelines" / "child.pipeline.json",
             copy_pipeline("${input}", (ws() / "out" / "${name}.csv").string()));
  EngineContext ctx = handle();
  ctx.vars->value["name"] = "from-run";
  ctx.vars->value["keep"] = "me";
  // The bare name "child" finds pipelines/child.pipeline.json. Both sides set name, so the output
  // path tells which won: copy.csv for the call, from-run.csv for the caller.
  auto r = run_sub_pipeline(ctx, "child", {{"input", (ws() / "in.csv").string()}, {"name", "copy"}},
                            std::string(" nightly "));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(read_file(ws() / "out" / "copy.csv"), "id,name\n1,a\n2,b\n3,c\n");
  // The call variable won for the sub-run only; the caller's variables are as they were.
  EXPECT_EQ(ctx.vars->value, (std::map<std::string, std::string>{{"keep", "me"}, {"name", "from-run"}}));
}

// A retry binds and skips nodes of the caller's document; a child whose node ids happen to be
// the same runs its own nodes all the same.
TEST_F(SubPipelineRun, TheCallersRetryBindingsDoNotReachTheChild) {
  write_file(ws() / "child.json", copy_pipeline((ws() / "in.csv").string(), (ws() / "c.csv").string()));
  EngineContext ctx = handle();
  // This parquet file is not written here, so a child that took up the binding could not produce
  // the rows expected below.
  ctx.reused_outputs["src"] = (ws() / "recorded-elsewhere.parquet").string();
  ctx.skipped_relations.insert("src");
  auto r = run_sub_pipeline_fresh(ctx, "child.json");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(read_file(ws() / "c.csv"), "id,name\n1,a\n2,b\n3,c\n");
}

TEST_F(SubPipelineRun, AFailingChildIsAQueryErrorAndVariablesAreRestored) {
  write_file(ws() / "bad.json", copy_pipeline((ws() / "missing.csv").string(), (ws() / "o.csv").string()));
  EngineContext ctx = handle();
  ctx.vars->value["a"] = "1";
  auto r = run_sub_pipeline_fresh(ctx, "bad.json");
  ASSERT_FALSE(r);
  // The child document itself reads and parses, so a failure while it runs is Query; one that
  // cannot be read or is refused for its path is Config.
  EXPECT_EQ(r.error().kind(), ErrorKind::Query);
  EXPECT_NE(r.error().message().find("missing.csv"), std::string::npos) << r.error().message();
  EXPECT_EQ(ctx.vars->value, (std::map<std::string, std::string>{{"a", "1"}}));
}

TEST_F(SubPipelineRun, ReadAndParseErrors) {
  EngineContext ctx = handle();
  auto missing = run_sub_pipeline_fresh(ctx, "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Config);
  EXPECT_EQ(missing.error().message(), "sub-pipeline: read 'nowhere': No such file or directory")
      << missing.error().message();

  // The text starts with a UTF-8 byte order mark. The error must still mention nodes, so parsing
  // has to get past the mark to the missing key.
  write_file(ws() / "broken.json", "\xEF\xBB\xBF{\"edges\":[]}");
  auto broken = run_sub_pipeline_fresh(ctx, "broken");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("sub-pipeline: parse 'broken': "))
      << broken.error().message();
  EXPECT_NE(broken.error().message().find("nodes"), std::string::npos);
}

TEST_F(SubPipelineRun, PathsOutsideTheWorkspaceAreRefused) {
  ScratchDir elsewhere;
  // The child's input and output both lie inside the workspace, so only the document's own
  // location can cause the refusal.
  write_file(elsewhere / "p.json", copy_pipeline((ws() / "in.csv").string(), (ws() / "o.csv").string()));
  EngineContext ctx = handle();
  auto r = run_sub_pipeline_fresh(ctx, (elsewhere / "p.json").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Config);
  EXPECT_NE(r.error().message().find("outside the workspace"), std::string::npos);
  EXPECT_NE(r.error().message().find((elsewhere / "p.json").string()), std::string::npos);
  EXPECT_FALSE(fs::exists(ws() / "o.csv"));
}

TEST_F(SubPipelineRun, ParallelRowsEachGetTheirOwnVariables) {
  write_file(ws() / "row.json",
             copy_pipeline((ws() / "in.csv").string(), (ws() / "rows" / "${row}.csv").string()));
  EngineContext ctx = handle();
  ctx.vars->value["base"] = "b";
  std::vector<std::thread> threads;
  // Sized before any thread starts: each thread writes only its own slot, so no lock is needed,
  // and the slots are read after the joins.
  std::vector<std::optional<SubPipelineFailure>> failures(6);
  for (int i = 0; i < 6; ++i) {
    // Every row takes a clone of the context and its own row value, so i = 2 writes rows/r2.csv.
    SubPipelineWork work{clone_engine_context(ctx), "row", std::to_string(i), std::nullopt,
                         {{"row", "r" + std::to_string(i)}}};
    // Without mutable, w would be const and std::move(w) could not move from it.
    threads.emplace_back([&failures, i, w = std::move(work)]() mutable {
      auto r = run_sub_pipeline_on_thread(std::move(w));
      if (!r) failures[i] = r.error();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 6; ++i) {
    // The message is evaluated only when the check fails, so an empty optional is not
    // dereferenced.
    EXPECT_FALSE(failures[i]) << failures[i]->second.display();
    EXPECT_TRUE(fs::exists(ws() / "rows" / ("r" + std::to_string(i) + ".csv"))) << i;
  }
  EXPECT_EQ(ctx.vars->value, (std::map<std::string, std::string>{{"base", "b"}}));
}

TEST_F(SubPipelineRun, ThreadFailureCarriesTheIteration) {
  // The label "row-7" must come back as the first half of the failure, which tells a caller with
  // many threads which row failed.
  SubPipelineWork work{handle(), "nowhere", "row-7", std::nullopt, {}};
  auto r = run_sub_pipeline_on_thread(std::move(work));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().first, "row-7");
  EXPECT_EQ(r.error().second.kind(), ErrorKind::Config);
}

}  // namespace
}  // namespace sorbel
