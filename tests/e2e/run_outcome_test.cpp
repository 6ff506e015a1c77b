// What a headless run reports about each node when it does not go all the way: the nodes a
// failure, a stop or the time limit left unrun are listed (in the summary and the receipt),
// node errors name the node by label and id, an external component without outputs ends a run
// cleanly, and a run to a target checks the target and says when its preview is cut.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

std::string outcome_node(const std::string& id, const std::string& label, const std::string& component,
                         const std::string& properties) {
  return R"({"id": ")" + id + R"(", "position": {"x": 0, "y": 0}, "data": {"label": ")" + label +
         R"(", "componentId": ")" + component + R"(", "properties": )" + properties + "}}";
}

std::string outcome_doc(const std::vector<std::string>& nodes,
                        const std::vector<std::pair<std::string, std::string>>& edges,
                        const std::string& extra = "") {
  std::string out = "{" + extra + R"("nodes": [)";
  for (std::size_t i = 0; i < nodes.size(); ++i) out += (i ? ", " : "") + nodes[i];
  out += R"(], "edges": [)";
  for (std::size_t i = 0; i < edges.size(); ++i)
    out += std::string(i ? ", " : "") + R"({"id": "e)" + std::to_string(i) + R"(", "source": ")" + edges[i].first +
           R"(", "target": ")" + edges[i].second + R"("})";
  return out + "]}";
}

nlohmann::json receipt_of(const fs::path& ws, const std::string& out) {
  return nlohmann::json::parse(read_text(ws / "runs" / "receipts" / (printed_run_id(out) + ".json")));
}

struct FailedRunCase {
  const char* name;
  bool walked;  // a native stage in the plan makes the run go stage by stage
};

class FailedRunOutcome : public testing::TestWithParam<FailedRunCase> {};

// orders.csv -> [inc] -> filter (a predicate on a column the file does not have) -> out.csv,
// and a second sink behind the filter: the filter fails, both sinks never run.
TEST_P(FailedRunOutcome, NamesTheNodeByLabelAndIdAndListsWhatNeverRan) {
  TempDir dir;
  write_text(dir.path() / "orders.csv", "id,amount\n1,10\n2,25\n");
  std::vector<std::string> nodes = {
      outcome_node("src", "Orders", "src.csv", R"({"path": "orders.csv"})"),
      outcome_node("filter", "Amount >= 20", "xf.filter", R"({"predicate": "Amount2 >= 20"})"),
      outcome_node("out", "Out", "snk.csv", R"({"path": "out.csv"})"),
      outcome_node("copy", "Copy", "snk.parquet", R"({"path": "copy.parquet"})")};
  std::vector<std::pair<std::string, std::string>> edges = {{"filter", "out"}, {"filter", "copy"}};
  if (GetParam().walked) {
    nodes.push_back(outcome_node("inc", "New rows", "xf.incremental", R"({"column": "id"})"));
    edges.push_back({"src", "inc"});
    edges.push_back({"inc", "filter"});
  } else {
    edges.push_back({"src", "filter"});
  }
  write_text(dir.path() / "p.json", outcome_doc(nodes, edges));

  auto r = run_runner({"p.json"}, dir.path());
  ASSERT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("\nerror    : Amount >= 20 (filter): "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Amount2"), std::string::npos) << r.out;
  EXPECT_EQ(node_line(r.out, "filter"), "error");
  EXPECT_EQ(node_line(r.out, "out"), "skipped - not run: an earlier stage failed");
  EXPECT_EQ(node_line(r.out, "copy"), "skipped - not run: an earlier stage failed");
  EXPECT_FALSE(fs::exists(dir.path() / "out.csv"));

  auto receipt = receipt_of(dir.path(), r.out);
  EXPECT_EQ(receipt["status"], "error");
  EXPECT_EQ(receipt["nodes"]["filter"]["status"], "error");
  EXPECT_EQ(receipt["nodes"]["out"]["status"], "skipped");
  EXPECT_EQ(receipt["nodes"]["copy"]["status"], "skipped");
  EXPECT_EQ(receipt["nodes"]["copy"]["kind"], "sink");
}

INSTANTIATE_TEST_SUITE_P(Layouts, FailedRunOutcome,
                         testing::Values(FailedRunCase{"one_script", false}, FailedRunCase{"stage_by_stage", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The time limit stops the stage that is running: it is listed as stopped, the ones after it
// as skipped, in the summary and in the receipt.
TEST(RunOutcome, TheTimeLimitListsTheStoppedNodeAndTheSkippedOnes) {
  TempDir dir;
  write_text(dir.path() / "orders.csv", "id\n1\n");
  write_text(dir.path() / "p.json",
             outcome_doc({outcome_node("src", "Orders", "src.csv", R"({"path": "orders.csv"})"),
                          outcome_node("slow", "Slow", "code.sql",
                                       R"j({"sql": "SELECT sum(i) AS n FROM range(200000000000) t(i)"})j"),
                          outcome_node("out", "Out", "snk.csv", R"({"path": "out.csv"})")},
                         {{"src", "slow"}, {"slow", "out"}}, R"("maxRunSeconds": 2, )"));
  auto r = run_runner({"p.json"}, dir.path());
  ASSERT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("error    : the run exceeded its time limit of 2s (maxRunSeconds) and was stopped\n"),
            std::string::npos)
      << r.out;
  const std::string stopped =
      "stopped - stopped by the run's time limit of 2s (maxRunSeconds) while it ran; what it wrote may be partial";
  const std::string skipped = "skipped - not run: the run's time limit of 2s (maxRunSeconds) ended it before it got here";
  // The sink writes through a file of its own, so its stop says that the target is untouched.
  const std::string sink_stopped =
      "stopped - stopped by the run's time limit of 2s (maxRunSeconds) while it ran; nothing was written to out.csv: "
      "the write went to a file of its own beside it, which the stop removed";
  // DuckDB evaluates the view when the sink reads it, so either of the two may be the one
  // running when the time is up; the one after it never runs. A view whose rows the stopped sink
  // was reading did not complete its work either.
  const std::string view_stopped =
      "stopped - stopped by the run's time limit of 2s (maxRunSeconds) while it ran; its rows were still being read";
  const std::string slow = node_line(r.out, "slow"), out = node_line(r.out, "out");
  EXPECT_TRUE((slow == stopped && out == skipped) || (slow == view_stopped && out == sink_stopped)) << r.out;
  auto receipt = receipt_of(dir.path(), r.out);
  EXPECT_EQ(receipt["nodes"].size(), 3u) << receipt.dump();
  EXPECT_TRUE(receipt["nodes"]["slow"]["status"] == "stopped" || receipt["nodes"]["out"]["status"] == "stopped")
      << receipt.dump();
}

// An external component that declares no outputs hands its rows to the outside: as the last
// node it ends the run cleanly, with no row count of a relation it never made.
TEST(RunOutcome, AnExternalComponentWithoutOutputsEndsTheRun) {
  TempDir dir;
  write_text(dir.path() / "orders.csv", "id\n1\n2\n");
  write_text(dir.path() / "components" / "deliver" / "sorbel-component.json",
             R"({"id": "ext.deliver", "version": "1.0.0",
                 "runtime": {"command": ["/bin/sh", "-c", "cat >/dev/null; echo '{\"ok\":true,\"rows\":2}'"]}})");
  write_text(dir.path() / "p.json",
             outcome_doc({outcome_node("src", "Orders", "src.csv", R"({"path": "orders.csv"})"),
                          outcome_node("n1", "Deliver", "ext.deliver", "{}")},
                         {{"src", "n1"}}));
  auto r = run_runner({"p.json"}, dir.path());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("status   : ok\n"), std::string::npos) << r.out;
  EXPECT_EQ(node_line(r.out, "n1"), "ok - ext.deliver: 2 row(s) delivered");
}

const char* kTargetPipeline = R"({"nodes": [
  {"id": "src", "position": {"x": 0, "y": 0},
   "data": {"label": "Numbers", "componentId": "src.csv", "properties": {"path": "n.csv"}}},
  {"id": "keep", "position": {"x": 1, "y": 0},
   "data": {"label": "Keep", "componentId": "xf.filter", "properties": {"predicate": "n > 0"}}},
  {"id": "out", "position": {"x": 2, "y": 0},
   "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "out.csv"}}}],
  "edges": [{"id": "e1", "source": "src", "target": "keep"}, {"id": "e2", "source": "keep", "target": "out"}]})";

// A target the pipeline does not have is bad usage: exit 2 and nothing recorded. A target's
// preview that stops at its 100 rows says so.
TEST(RunOutcome, ATargetIsCheckedAndACutPreviewSaysSo) {
  TempDir dir;
  std::string numbers = "n\n";
  for (int i = 1; i <= 150; ++i) numbers += std::to_string(i) + "\n";
  write_text(dir.path() / "n.csv", numbers);
  write_text(dir.path() / "p.json", kTargetPipeline);

  auto unknown = run_runner({"p.json", "--target", "nosuch"}, dir.path());
  EXPECT_EQ(unknown.code, 2) << unknown.out << unknown.err;
  EXPECT_EQ(unknown.err,
            "sorbel-runner: --target nosuch: p.json has no node with that id (its nodes: src, keep, out)\n");
  EXPECT_EQ(unknown.out, "");
  EXPECT_FALSE(fs::exists(dir.path() / "runs")) << "an unknown target was recorded as a run";

  auto cut = run_runner({"p.json", "--target", "keep"}, dir.path());
  ASSERT_EQ(cut.code, 0) << cut.out << cut.err;
  EXPECT_TRUE(cut.out.ends_with("\n100\n(the first 100 of 150 rows: the preview stops at 100)\n")) << cut.out;

  write_text(dir.path() / "n.csv", "n\n1\n2\n");
  auto whole = run_runner({"p.json", "--target", "keep"}, dir.path());
  ASSERT_EQ(whole.code, 0) << whole.out << whole.err;
  EXPECT_TRUE(whole.out.ends_with("\nn\n1\n2\n")) << whole.out;
}

}  // namespace
}  // namespace sorbel::e2e
