// `validate --affected` / `validate --base <rev>` in a throwaway git repository: only what the
// change affects is validated, in run order, and an incomplete or impossible selection is
// refused rather than reported clean.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/support/git_repo.h"

namespace sorbel::e2e {
namespace {

using testing_support::GitRepo;

// csv -> parquet or parquet -> csv: two compiling stages.
std::string vaff_pipeline(const std::string& source, const std::string& in,
                          const std::string& sink, const std::string& out) {
  return R"({"nodes": [
  {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
   "data": {"label": "In", "componentId": ")" +
         source + R"(", "properties": {"path": ")" + in + R"("}}},
  {"id": "out", "type": "sink", "position": {"x": 200, "y": 0},
   "data": {"label": "Out", "componentId": ")" +
         sink + R"(", "properties": {"path": ")" + out + R"("}}}
 ],
 "edges": [{"id": "e1", "source": "src", "target": "out", "sourceHandle": "main",
            "targetHandle": "main"}]})";
}

// z_load writes staged.parquet, which a_report reads; other stands apart.
void vaff_seed(const GitRepo& repo) {
  repo.write("pipelines/z_load.json",
             vaff_pipeline("src.csv", "in.csv", "snk.parquet", "staged.parquet"));
  repo.write("pipelines/a_report.json",
             vaff_pipeline("src.parquet", "staged.parquet", "snk.csv", "report.csv"));
  repo.write("pipelines/other.json", vaff_pipeline("src.csv", "x.csv", "snk.csv", "y.csv"));
  repo.commit("seed");
}

TEST(ValidateAffected, NothingAffectedIsCleanWithoutAReport) {
  GitRepo repo;
  vaff_seed(repo);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"validate", "--base", "HEAD"},
        std::vector<std::string>{"validate", "--json", "--affected", "--base", "HEAD"}}) {
    auto r = run_runner(args, repo.path());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "nothing affected against HEAD\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(ValidateAffected, TheAffectedPipelinesAreValidatedInRunOrder) {
  GitRepo repo;
  vaff_seed(repo);
  repo.write("pipelines/z_load.json",
             vaff_pipeline("src.csv", "in2.csv", "snk.parquet", "staged.parquet"));
  auto r = run_runner({"validate", "--base", "main"}, repo.path());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "ok    ./pipelines/z_load.json  (2 stages)\n"
            "ok    ./pipelines/a_report.json  (2 stages)\n"
            "\n2 pipeline(s) checked, 0 failed\n");

  // Paths named as well come first.
  r = run_runner({"validate", "pipelines/other.json", "--affected", "--base", "main"},
                 repo.path());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "ok    pipelines/other.json  (2 stages)\n"
            "ok    ./pipelines/z_load.json  (2 stages)\n"
            "ok    ./pipelines/a_report.json  (2 stages)\n"
            "\n3 pipeline(s) checked, 0 failed\n");
}

// A file that no longer parses drops out of the working tree's pipelines, so the change set
// counts it as deleted; validating must still look at it and fail.
TEST(ValidateAffected, APipelineBrokenInTheWorkingTreeFailsInsteadOfPassingUnseen) {
  GitRepo repo;
  vaff_seed(repo);
  repo.write("pipelines/other.json", "{ \"nodes\": [");
  auto r = run_runner({"validate", "--base", "HEAD"}, repo.path());
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_TRUE(r.out.starts_with("FAIL  ./pipelines/other.json\n      parse: ")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n1 pipeline(s) checked, 1 failed\n")) << r.out;
}

TEST(ValidateAffected, AnUnreadableRevisionIsRefused) {
  GitRepo repo;
  vaff_seed(repo);
  auto r = run_runner({"validate", "--base", "nope"}, repo.path());
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "sorbel-runner validate --affected: cannot read nope: git ls-tree: fatal: Not a "
            "valid object name nope\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace sorbel::e2e
