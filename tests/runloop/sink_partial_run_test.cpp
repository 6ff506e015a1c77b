// Local files written by real runs (sinks' and control steps'), stage by stage and as one
// whole-run script: the write goes into a hidden partial file of the run's own, never through a
// name planted in advance, and the target's folder holds the target alone once the run ends,
// however it ends.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/exec/engine_context.h"
#include "engine/exec/loop/run_entry.h"
#include "tests/support/pipeline_fixtures.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;

using testing_util::kDuckdb;
using testing_util::make_edge;
using testing_util::make_node;
using testing_util::read_file;

// How the run executes its stages: a retry setting on the sink keeps it out of the whole-run
// script, so the run walks stage by stage.
enum class SinkRunPath { StageByStage, WholeRunScript };

class SinkPartialRun : public testing::TestWithParam<SinkRunPath> {
 protected:
  void SetUp() override {
    if (!fs::exists(kDuckdb)) GTEST_SKIP() << "duckdb program not built";
    std::string templ = (fs::temp_directory_path() / "sorbel_sink_partial_XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root_ = templ;
    fs::create_directories(root_ / "out");
    std::ofstream(root_ / "in.csv") << "id,name\n1,a\n2,b\n3,c\n";
  }
  void TearDown() override {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  // csv source -> filter -> snk.parquet writing out/out.parquet.
  PipelineDoc pipeline(const std::string& predicate) const {
    Json sink_props{{"path", (root_ / "out" / "out.parquet").string()}};
    if (GetParam() == SinkRunPath::StageByStage) sink_props["retryAttempts"] = 2;
    PipelineDoc doc;
    doc.formatVersion = 1;
    doc.nodes = {make_node("src", "src.csv", Json{{"path", (root_ / "in.csv").string()}}),
                 make_node("flt", "xf.filter", Json{{"predicate", predicate}}),
                 make_node("out", "snk.parquet", sink_props)};
    doc.edges = {make_edge("src", "flt"), make_edge("flt", "out")};
    return doc;
  }

  RunResult run(const PipelineDoc& doc, bool previews = true) const {
    EngineContext ctx = new_run_handle(kDuckdb);
    ctx.capture_previews = previews;
    return execute_run_loop(ctx, doc, std::nullopt, std::string("sink-partial"), EventCallback());
  }

  std::vector<std::string> out_entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_ / "out")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The rows of the written file, read by DuckDB.
  std::string written_ids() const {
    EngineContext ctx = new_run_handle(kDuckdb);
    Json props{{"path", (root_ / "out" / "out.parquet").string()}};
    PipelineDoc doc;
    doc.formatVersion = 1;
    doc.nodes = {make_node("back", "src.parquet", props),
                 make_node("ids", "snk.csv", Json{{"path", (root_ / "ids.csv").string()}})};
    doc.edges = {make_edge("back", "ids")};
    RunResult r = execute_run_loop(ctx, doc, std::nullopt, std::string("read-back"), EventCallback());
    if (r.status != RunStatus::Ok) return "unreadable: " + r.error.value_or("");
    return read_file(root_ / "ids.csv");
  }

  fs::path root_;
};

TEST_P(SinkPartialRun, SuccessLeavesTheTargetAloneAndCountsWhatWasWritten) {
  std::ofstream(root_ / "out" / "out.parquet") << "old";
  RunResult r = run(pipeline("id > 1"));
  ASSERT_EQ(r.status, RunStatus::Ok) << r.error.value_or("");
  // The Parquet read-back counts the file this run wrote, before or after it was published.
  EXPECT_EQ(r.nodes.at("out").rows, 2u);
  EXPECT_EQ(out_entries(), std::vector<std::string>{"out.parquet"});
  EXPECT_EQ(written_ids(), "id,name\n2,b\n3,c\n");
}

TEST_P(SinkPartialRun, APlantedLinkAtTheOldTemporaryNameIsNeverFollowed) {
  std::ofstream(root_ / "outside.txt") << "keep";
  fs::create_symlink(root_ / "outside.txt", root_ / "out" / "tmp_out.parquet");
  RunResult r = run(pipeline("TRUE"));
  ASSERT_EQ(r.status, RunStatus::Ok) << r.error.value_or("");
  EXPECT_EQ(read_file(root_ / "outside.txt"), "keep");
  EXPECT_TRUE(fs::is_symlink(root_ / "out" / "tmp_out.parquet"));
  EXPECT_FALSE(fs::is_symlink(root_ / "out" / "out.parquet"));
  EXPECT_EQ(out_entries(), (std::vector<std::string>{"out.parquet", "tmp_out.parquet"}));
  EXPECT_EQ(written_ids(), "id,name\n1,a\n2,b\n3,c\n");
}

TEST_P(SinkPartialRun, AFailingWriteKeepsTheOldTargetAndLeavesNoPartial) {
  std::ofstream(root_ / "out" / "out.parquet") << "old";
  // Without previews nothing reads the filter before the sink: its error surfaces inside the
  // sink's COPY, after some rows may have been written. The error is the filter's, and the sink
  // that only read it did not run to its end.
  RunResult r = run(pipeline("CASE WHEN id = 3 THEN error('boom') ELSE TRUE END"), false);
  ASSERT_EQ(r.status, RunStatus::Error);
  ASSERT_TRUE(r.nodes.contains("out"));
  EXPECT_EQ(r.nodes.at("flt").status, NodeStatus::Error);
  EXPECT_NE(r.nodes.at("flt").error.value_or("").find("boom"), std::string::npos)
      << r.nodes.at("flt").error.value_or("");
  EXPECT_EQ(r.nodes.at("out").status, NodeStatus::Skipped);
  EXPECT_EQ(read_file(root_ / "out" / "out.parquet"), "old");
  EXPECT_EQ(out_entries(), std::vector<std::string>{"out.parquet"});
}

// A database sink that diverts the rows failing its declared types writes them to a local
// dead-letter file: through a partial file too.
TEST_P(SinkPartialRun, ADatabaseSinksDeadLetterFileNeverFollowsAPlantedLink) {
  std::ofstream(root_ / "typed.csv") << "id,name\n1,a\nx,b\n3,c\n";
  std::ofstream(root_ / "out" / "bad.csv") << "old";
  std::ofstream(root_ / "outside.txt") << "keep";
  fs::create_symlink(root_ / "outside.txt", root_ / "out" / "tmp_bad.csv");
  Json sink_props{{"database", (root_ / "db.duckdb").string()},
                  {"tableName", "t"},
                  {"validateBeforeInsert", true},
                  {"deadLetterPath", (root_ / "out" / "bad.csv").string()},
                  {"deadLetterFormat", "csv"}};
  if (GetParam() == SinkRunPath::StageByStage) sink_props["retryAttempts"] = 2;
  PipelineNode sink = make_node("db", "snk.duckdb", sink_props);
  sink.data.schema = std::vector<Column>{Column{.name = "id", .type = ColumnType::Int32},
                                         Column{.name = "name", .type = ColumnType::String}};
  PipelineDoc doc;
  doc.formatVersion = 1;
  doc.nodes = {make_node("src", "src.csv", Json{{"path", (root_ / "typed.csv").string()}}),
               make_node("flt", "xf.filter", Json{{"predicate", "TRUE"}}), std::move(sink)};
  doc.edges = {make_edge("src", "flt"), make_edge("flt", "db")};
  RunResult r = run(doc);
  ASSERT_EQ(r.status, RunStatus::Ok) << r.error.value_or("");
  EXPECT_EQ(read_file(root_ / "outside.txt"), "keep");
  EXPECT_TRUE(fs::is_symlink(root_ / "out" / "tmp_bad.csv"));
  EXPECT_EQ(out_entries(), (std::vector<std::string>{"bad.csv", "tmp_bad.csv"}));
  // The rejected row, with the time it was refused after it.
  std::string bad = read_file(root_ / "out" / "bad.csv");
  EXPECT_TRUE(bad.starts_with("id,name,__rejected_at\nx,b,")) << bad;
  EXPECT_EQ(std::count(bad.begin(), bad.end(), '\n'), 2) << bad;
}

INSTANTIATE_TEST_SUITE_P(Paths, SinkPartialRun,
                         testing::Values(SinkRunPath::StageByStage, SinkRunPath::WholeRunScript),
                         [](const testing::TestParamInfo<SinkRunPath>& p) {
                           return p.param == SinkRunPath::StageByStage ? "StageByStage" : "WholeRunScript";
                         });

// The files control steps write (a checkpoint's Parquet file, a dead-letter CSV file) take
// the same way through a partial file as a sink's, whether the run walks stage by stage or
// runs one whole-run script.
enum class ControlFileStep { Checkpoint, DeadLetter };

struct ControlFileCase {
  ControlFileStep step;
  SinkRunPath path;
};

class ControlFilePartialRun : public testing::TestWithParam<ControlFileCase> {
 protected:
  void SetUp() override {
    if (!fs::exists(kDuckdb)) GTEST_SKIP() << "duckdb program not built";
    std::string templ = (fs::temp_directory_path() / "sorbel_control_partial_XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root_ = templ;
    fs::create_directories(root_ / "out");
    std::ofstream(root_ / "in.csv") << "id,name\n1,a\n2,b\n3,c\n";
  }
  void TearDown() override {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  bool checkpoint() const { return GetParam().step == ControlFileStep::Checkpoint; }
  std::string target_name() const { return checkpoint() ? "cp.parquet" : "dl.csv"; }
  fs::path target() const { return root_ / "out" / target_name(); }

  // csv source -> `middle` (fed by the source) -> the step writing out/cp.parquet or out/dl.csv.
  PipelineDoc pipeline(PipelineNode middle) const {
    Json step_props = checkpoint() ? Json{{"storage", target().string()}}
                                   : Json{{"destination", target().string()}, {"format", "csv"}};
    if (GetParam().path == SinkRunPath::StageByStage) step_props["retryAttempts"] = 2;
    PipelineDoc doc;
    doc.formatVersion = 1;
    doc.nodes = {make_node("src", "src.csv", Json{{"path", (root_ / "in.csv").string()}}),
                 std::move(middle),
                 make_node("step", checkpoint() ? "ctl.checkpoint" : "ctl.deadletter", step_props)};
    doc.edges = {make_edge("src", "mid"), make_edge("mid", "step")};
    return doc;
  }

  RunResult run(const PipelineDoc& doc, bool previews = true) const {
    EngineContext ctx = new_run_handle(kDuckdb);
    ctx.capture_previews = previews;
    return execute_run_loop(ctx, doc, std::nullopt, std::string("control-partial"), EventCallback());
  }

  std::vector<std::string> out_entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_ / "out")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The rows of the written file as CSV text: the dead-letter file itself, or the checkpoint
  // read back by DuckDB.
  std::string written_rows() const {
    if (!checkpoint()) return read_file(target());
    EngineContext ctx = new_run_handle(kDuckdb);
    PipelineDoc doc;
    doc.formatVersion = 1;
    doc.nodes = {make_node("back", "src.parquet", Json{{"path", target().string()}}),
                 make_node("rows", "snk.csv", Json{{"path", (root_ / "rows.csv").string()}})};
    doc.edges = {make_edge("back", "rows")};
    RunResult r = execute_run_loop(ctx, doc, std::nullopt, std::string("read-back"), EventCallback());
    if (r.status != RunStatus::Ok) return "unreadable: " + r.error.value_or("");
    return read_file(root_ / "rows.csv");
  }

  fs::path root_;
};

TEST_P(ControlFilePartialRun, APlantedLinkBesideAnExistingFileIsNeverFollowed) {
  // DuckDB left to itself writes "tmp_<name>" beside a file that exists, through any link there.
  std::ofstream(target()) << "old";
  std::ofstream(root_ / "outside.txt") << "keep";
  const std::string planted = "tmp_" + target_name();
  fs::create_symlink(root_ / "outside.txt", root_ / "out" / planted);
  RunResult r = run(pipeline(make_node("mid", "xf.filter", Json{{"predicate", "id > 1"}})));
  ASSERT_EQ(r.status, RunStatus::Ok) << r.error.value_or("");
  EXPECT_EQ(read_file(root_ / "outside.txt"), "keep");
  EXPECT_TRUE(fs::is_symlink(root_ / "out" / planted));
  EXPECT_FALSE(fs::is_symlink(target()));
  EXPECT_EQ(out_entries(), (std::vector<std::string>{target_name(), planted}));
  EXPECT_EQ(written_rows(), "id,name\n2,b\n3,c\n");
}

TEST_P(ControlFilePartialRun, AFailingWriteKeepsTheOldFileAndLeavesNoPartial) {
  std::ofstream(target()) << "old";
  // The failing column surfaces in the statement that first evaluates it: the step's write
  // when the step is what reads its input (a dead-letter write in the whole-run script), else
  // the copy of the input that its count and the step then read.
  Json failing_column{{"name", "bad"}, {"expression", "CASE WHEN id = 3 THEN error('boom') ELSE 1 END"}};
  RunResult r = run(pipeline(make_node("mid", "xf.addcol", Json{{"columns", Json::array({failing_column})}})), false);
  ASSERT_EQ(r.status, RunStatus::Error);
  ASSERT_TRUE(r.nodes.contains("mid"));
  ASSERT_TRUE(r.nodes.contains("step"));
  const std::string failed = r.nodes.at("mid").status == NodeStatus::Error ? "mid" : "step";
  EXPECT_EQ(r.nodes.at(failed).status, NodeStatus::Error);
  EXPECT_NE(r.nodes.at(failed).error.value_or("").find("boom"), std::string::npos)
      << r.nodes.at(failed).error.value_or("");
  EXPECT_NE(r.nodes.at("step").status, NodeStatus::Ok);
  EXPECT_EQ(read_file(target()), "old");
  EXPECT_EQ(out_entries(), std::vector<std::string>{target_name()});
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ControlFilePartialRun,
    testing::Values(ControlFileCase{ControlFileStep::Checkpoint, SinkRunPath::StageByStage},
                    ControlFileCase{ControlFileStep::Checkpoint, SinkRunPath::WholeRunScript},
                    ControlFileCase{ControlFileStep::DeadLetter, SinkRunPath::StageByStage},
                    ControlFileCase{ControlFileStep::DeadLetter, SinkRunPath::WholeRunScript}),
    [](const testing::TestParamInfo<ControlFileCase>& p) {
      return std::string(p.param.step == ControlFileStep::Checkpoint ? "Checkpoint" : "DeadLetter") +
             (p.param.path == SinkRunPath::StageByStage ? "StageByStage" : "WholeRunScript");
    });

}  // namespace
}  // namespace sorbel
