// A file one sink of a run writes and a later source of the same run reads, through the real
// runner: the source reads what the sink wrote, not the file as it was when the run started, nor
// "No files found" when there was none.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

struct HandoffCase {
  const char* name;
  // The sink that writes first (component, properties) and the source that reads its output.
  const char* sink_component;
  const char* sink_props;
  const char* reader_component;
  const char* reader_props;
  bool trigger_edge;  // a trigger edge from the sink to the reader; without, the plan order alone
  bool old_output;    // the sink's output exists, with other rows, before the run
};

// w_src -> w_out writes; r_src -> r_out reads w_out's file into final.csv. The greatest ready id
// runs first, so without the trigger edge "w_*" still runs before "r_*".
std::string handoff_pipeline(const HandoffCase& c) {
  std::string edges = pipeline_edge("w_src", "w_out") + ", " + pipeline_edge("r_src", "r_out");
  if (c.trigger_edge)
    edges += R"(, {"id": "t1", "source": "w_out", "target": "r_src", "sourceHandle": "main", "targetHandle": "main",
                   "data": {"connectionType": "on-subjob-ok"}})";
  return R"({"formatVersion": 1, "nodes": [)" + pipeline_node("w_src", "src.csv", R"({"path": "in.csv"})") + ", " +
         pipeline_node("w_out", c.sink_component, c.sink_props) + ", " +
         pipeline_node("r_src", c.reader_component, c.reader_props) + ", " +
         pipeline_node("r_out", "snk.csv", R"({"path": "final.csv"})") + R"(], "edges": [)" + edges + "]}";
}

TEST(SinkFileHandoffRun, ALaterSourceReadsWhatAnEarlierSinkOfTheRunWrote) {
  const std::vector<HandoffCase> cases = {
      {"trigger edge, file replaced", "snk.csv", R"({"path": "out.csv"})", "src.csv", R"({"path": "out.csv"})", true,
       true},
      {"trigger edge, no file before", "snk.csv", R"({"path": "out.csv"})", "src.csv", R"({"path": "out.csv"})", true,
       false},
      {"plan order, file replaced", "snk.csv", R"({"path": "out.csv"})", "src.csv", R"({"path": "out.csv"})", false,
       true},
      {"plan order, no file before", "snk.csv", R"({"path": "out.csv"})", "src.csv", R"({"path": "out.csv"})", false,
       false},
      {"a pattern read", "snk.csv", R"({"path": "out.csv"})", "src.csv", R"({"path": "out*.csv"})", true, true},
      {"partitioned write", "snk.parquet", R"({"path": "parts", "partitionBy": ["k"]})", "src.parquet",
       R"({"path": "parts/*/*.parquet"})", true, false},
  };
  for (const HandoffCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_text(dir.path() / "in.csv", "id,k\n1,a\n2,b\n3,a\n");
    if (c.old_output) write_text(dir.path() / "out.csv", "id,k\n9,old\n");
    write_text(dir.path() / "p.json", handoff_pipeline(c));
    ProcResult r = run_runner({"--pipeline", "p.json"}, dir.path());
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(node_line(r.out, "r_src"), "ok (3 rows)") << r.out;
    std::vector<std::string> rows = lines_of(read_text(dir.path() / "final.csv"));
    ASSERT_FALSE(rows.empty());
    rows.erase(rows.begin());  // the header: a partitioned read puts the partition column last
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<std::string>{"1,a", "2,b", "3,a"}));
  }
}

// The writer's file is placed when its stage ends, as before: a later stage that fails leaves
// what the finished sink wrote, and the run fails on the node whose work failed.
TEST(SinkFileHandoffRun, AFailureAfterTheSinkKeepsItsFileAndNamesTheFailingNode) {
  TempDir dir;
  write_text(dir.path() / "in.csv", "id,k\n1,a\n");
  write_text(dir.path() / "out.csv", "id,k\n9,old\n");
  const std::string doc = R"({"formatVersion": 1, "nodes": [)" +
                          pipeline_node("w_src", "src.csv", R"({"path": "in.csv"})") + ", " +
                          pipeline_node("w_out", "snk.csv", R"({"path": "out.csv"})") + ", " +
                          pipeline_node("r_src", "src.csv", R"({"path": "out.csv"})") + ", " +
                          pipeline_node("r_bad", "code.sql", R"({"sql": "SELECT error('boom') AS x FROM input"})") +
                          ", " + pipeline_node("r_out", "snk.csv", R"({"path": "final.csv"})") +
                          R"(], "edges": [)" + pipeline_edge("w_src", "w_out") + ", " +
                          pipeline_edge("r_src", "r_bad") + ", " + pipeline_edge("r_bad", "r_out") + "]}";
  write_text(dir.path() / "p.json", doc);
  ProcResult r = run_runner({"--pipeline", "p.json"}, dir.path());
  EXPECT_NE(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("boom"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(lines_of(read_text(dir.path() / "out.csv")), (std::vector<std::string>{"id,k", "1,a"}));
  EXPECT_FALSE(fs::exists(dir.path() / "final.csv"));
}

}  // namespace
}  // namespace sorbel::e2e
