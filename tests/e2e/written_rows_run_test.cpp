// The rows a run records as written, through the real runner, where the SQL feeding a sink holds
// a materialized CTE: DuckDB's profile of the write then shows a CTE operator between the writer
// and the rows, and the receipt, the history and the printed summary must still give the rows
// the sink wrote.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

TEST(WrittenRowsRun, ASinkAfterAMaterializedCteRecordsTheRowsItWrote) {
  struct Case {
    std::string name, nodes, edges;
    int written;
  };
  const std::string shapes = pipeline_node("src", "src.csv", R"({"path": "shapes.csv"})") + ", " +
                             pipeline_node("mk", "xf.geo.create", R"({"source": "wkt", "wktColumn": "wkt", "crs": "EPSG:3857"})") +
                             ", " + pipeline_node("csrc", "src.csv", R"({"path": "cut.csv"})") + ", " +
                             pipeline_node("cmk", "xf.geo.create", R"({"source": "wkt", "wktColumn": "wkt", "outputColumn": "cg"})");
  const std::vector<Case> cases = {
      {"spatial join",
       shapes + ", " + pipeline_node("q", "xf.join.spatial", R"({"leftGeomColumn": "geom", "rightGeomColumn": "cg"})") + ", " +
           pipeline_node("out", "snk.csv", R"({"path": "out.csv"})"),
       pipeline_edge("src", "mk") + ", " + pipeline_edge("csrc", "cmk") + ", " + pipeline_edge("mk", "q") + ", " + pipeline_edge("cmk", "q", "lookup") +
           ", " + pipeline_edge("q", "out"),
       3},
      {"code.sql",
       pipeline_node("src", "src.csv", R"({"path": "shapes.csv"})") + ", " +
           pipeline_node("q", "code.sql",
                R"J({"sql": "SELECT * FROM (WITH a AS MATERIALIZED (SELECT * FROM input WHERE id > 1) SELECT * FROM a)"})J") +
           ", " + pipeline_node("out", "snk.csv", R"({"path": "out.csv"})"),
       pipeline_edge("src", "q") + ", " + pipeline_edge("q", "out"), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir ws;
    // Four shapes, three of them inside the one cutter.
    write_text(ws.path() / "shapes.csv",
               "id,wkt\n1,\"POINT(1 1)\"\n2,\"POINT(2 2)\"\n3,\"POINT(3 3)\"\n4,\"POINT(50 50)\"\n");
    write_text(ws.path() / "cut.csv", "id,wkt\n9,\"POLYGON((0 0,10 0,10 10,0 10,0 0))\"\n");
    write_text(ws.path() / "p.json", "{\"nodes\": [" + c.nodes + "], \"edges\": [" + c.edges + "]}");
    ProcResult r = run_runner({"p.json"}, ws.path(), {{"SORBEL_EXTENSION_DOWNLOADS", "0"}});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const auto lines = lines_of(read_text(ws.path() / "out.csv"));
    int data_lines = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) data_lines += lines[i].empty() ? 0 : 1;
    ASSERT_EQ(data_lines, c.written) << read_text(ws.path() / "out.csv");

    EXPECT_EQ(node_line(r.out, "out"), "ok (" + std::to_string(c.written) + " rows)") << r.out;
    const std::string run_id = printed_run_id(r.out);
    auto receipt = nlohmann::json::parse(read_text(ws.path() / "runs" / "receipts" / (run_id + ".json")));
    EXPECT_EQ(receipt["nodes"]["out"]["rows"], c.written) << receipt.dump();
    EXPECT_EQ(receipt["nodes"]["q"]["rows"], c.written) << receipt.dump();
    auto history = nlohmann::json::parse(read_text(ws.path() / "runs" / "p.json"));
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["rows"], c.written) << history.dump();
  }
}

}  // namespace
}  // namespace sorbel::e2e
