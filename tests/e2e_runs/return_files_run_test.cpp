// The files through which sub-pipeline steps hand rows back: read during the run, gone after
// it, whether the run succeeded or failed; files a node names itself stay.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/doc/doc_reader.h"
#include "engine/exec/loop/run_entry.h"
#include "tests/e2e_runs/runs_support.h"

namespace sorbel {
namespace {

using namespace runs_support;

class ReturnFilesRun : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    if (IsSkipped()) return;
    // The engine names return files in the temporary folder; a folder of our own shows what
    // a run leaves there.
    tmp_env_.emplace("TMPDIR", tmp_.path().string());
    // The child copies the workspace's rows into whatever file SORBEL_RETURN names.
    write_file(ws() / "child.json", R"({"formatVersion":1,"nodes":[
      {"id":"src","position":{"x":0,"y":0},"data":{"label":"Source","componentId":"src.csv",
       "properties":{"path":")" + (ws() / "in.csv").string() + R"("}}},
      {"id":"ret","position":{"x":1,"y":0},"data":{"label":"Return","componentId":"snk.parquet",
       "properties":{"path":"${SORBEL_RETURN}"}}}],
      "edges":[{"id":"e1","source":"src","target":"ret"}]})");
  }

  // job (ctl.runjob on child.json) -> [extra stage] -> out.csv
  std::string parent(const std::string& job_props, const std::string& middle_sql = "") {
    std::string nodes = R"({"id":"job","position":{"x":0,"y":0},"data":{"label":"Job","componentId":"ctl.runjob",
       "properties":{"pipelineRef":"child.json")" + job_props + R"(}}})";
    std::string edges;
    std::string feed = "job";
    if (!middle_sql.empty()) {
      nodes += R"(,{"id":"mid","position":{"x":1,"y":0},"data":{"label":"Mid","componentId":"code.sql",
         "properties":{"sql":")" + middle_sql + R"("}}})";
      edges += R"({"id":"e0","source":"job","target":"mid"},)";
      feed = "mid";
    }
    nodes += R"(,{"id":"out","position":{"x":2,"y":0},"data":{"label":"Out","componentId":"snk.csv",
       "properties":{"path":")" + (ws() / "out.csv").string() + R"("}}})";
    edges += R"({"id":"e1","source":")" + feed + R"(","target":"out"})";
    return R"({"formatVersion":1,"nodes":[)" + nodes + R"(],"edges":[)" + edges + "]}";
  }

  RunResult run(const std::string& text) {
    auto doc = parse_pipeline_doc(text);
    EXPECT_TRUE(doc) << doc.error();
    if (!doc) return {};
    return run_engine_pipeline(handle(), *doc, std::string("parent"));
  }

  std::vector<std::string> return_files_left() const {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(tmp_.path())) {
      std::string name = entry.path().filename().string();
      if (name.starts_with("sorbel-return-")) left.push_back(name);
    }
    return left;
  }

  ScratchDir tmp_;
  std::optional<EnvOverride> tmp_env_;
};

TEST_F(ReturnFilesRun, ReturnedRowsAreReadAndTheFileIsGoneAfterTheRun) {
  RunResult r = run(parent(R"(,"returnsRows":true)"));
  ASSERT_EQ(status_name(r.status), "ok") << r.error.value_or("");
  // The parent's sink read the returned rows, so the file was there while the run went on.
  EXPECT_EQ(read_file(ws() / "out.csv"), "id,name\n1,a\n2,b\n3,c\n");
  EXPECT_EQ(r.nodes.at("job").rows, 3u);
  EXPECT_TRUE(return_files_left().empty()) << return_files_left().front();
}

TEST_F(ReturnFilesRun, AFailedRunRemovesItToo) {
  RunResult r = run(parent(R"(,"returnsRows":true)", "SELECT * FROM no_such_table"));
  ASSERT_EQ(status_name(r.status), "error");
  EXPECT_EQ(status_name(r.nodes.at("job").status), "ok");
  EXPECT_EQ(status_name(r.nodes.at("mid").status), "error");
  EXPECT_TRUE(return_files_left().empty()) << return_files_left().front();
}

// While the run goes on, the returned rows sit in the run's private folder: a stage after the
// step counts what the shared temporary folder holds under the return files' names (none) and
// what the run folders in it hold (the one file).
TEST_F(ReturnFilesRun, TheFileLivesInTheRunFolderNeverInTheSharedOne) {
  const std::string tmp = tmp_.path().string();
  RunResult r = run(parent(R"(,"returnsRows":true)",
                           "SELECT (SELECT count(*) FROM glob('" + tmp +
                               "/sorbel-return-*')) AS shared, (SELECT count(*) FROM glob('" + tmp +
                               "/sorbel_run_*/sorbel-return-*.parquet')) AS private FROM job LIMIT 1"));
  ASSERT_EQ(status_name(r.status), "ok") << r.error.value_or("");
  EXPECT_EQ(read_file(ws() / "out.csv"), "shared,private\n0,1\n");
  EXPECT_TRUE(return_files_left().empty()) << return_files_left().front();
}

// A SORBEL_RETURN the node hands its child itself may name any file of the user's: the run
// writes it through the child and must not delete it at the end.
TEST_F(ReturnFilesRun, AFileTheNodeNamesItselfStays) {
  fs::path keep = ws() / "keep.parquet";
  RunResult r = run(parent(R"(,"contextVariables":{"SORBEL_RETURN":")" + keep.string() + R"("})"));
  ASSERT_EQ(status_name(r.status), "ok") << r.error.value_or("");
  EXPECT_TRUE(fs::exists(keep));
}

}  // namespace
}  // namespace sorbel
