#include <gtest/gtest.h>

#include <algorithm>

#include "engine/doc/doc_reader.h"
#include "engine/exec/loop/run_entry.h"
#include "tests/e2e_runs/runs_support.h"

namespace sorbel {
namespace {

using namespace runs_support;
using testing_support::write_script;

class FileSourceCountRun : public WorkspaceTest {};

// A CSV source, a view over it and a sink: the source's count comes from the pass that writes
// the sink (one DuckDB process, no second parse) when DuckDB's profile proves it; when it
// cannot (a limit may stop the scan early) the source has no count, as the file is never
// parsed a second time for one. A count shown is always the true one.
TEST_F(FileSourceCountRun, EveryNodeShowsItsTrueCountOrNoneWithoutASecondPass) {
  std::string rows = "id,amount\n";
  for (int i = 0; i < 100; ++i) rows += std::to_string(i) + "," + std::to_string(i % 10) + "\n";
  write_file(ws() / "big.csv", rows);
  // Our duckdb program, each start noted in starts.log and each script kept in scripts.log.
  const fs::path duckdb = write_script(
      ws() / "counting-duckdb",
      "echo start >> '" + (ws() / "starts.log").string() + "'\ntee -a '" +
          (ws() / "scripts.log").string() + "' | '" + real_duckdb().string() + "' \"$@\"");

  struct Case {
    const char* name;
    const char* middle_component;
    const char* middle_props;
    const char* sink;
    std::uint64_t middle_rows;
    std::optional<std::uint64_t> source_rows;
  };
  const Case cases[] = {
      {"filter into parquet", "xf.filter", R"({"predicate":"amount >= 5"})", "snk.parquet", 50, 100},
      {"filter into csv", "xf.filter", R"({"predicate":"amount >= 5"})", "snk.csv", 50, 100},
      {"a limit: the scan stops early", "xf.limit", R"({"limit":7})", "snk.parquet", 7, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(ws() / "starts.log");
    fs::remove(ws() / "scripts.log");
    const std::string out = (ws() / (std::string(c.name) + ".out")).string();
    std::string text = R"({"formatVersion":1,"nodes":[
      {"id":"src","position":{"x":0,"y":0},"data":{"label":"Source","componentId":"src.csv",
       "properties":{"path":")" + (ws() / "big.csv").string() + R"("}}},
      {"id":"mid","position":{"x":1,"y":0},"data":{"label":"Mid","componentId":")" +
                       c.middle_component + R"(","properties":)" + c.middle_props + R"(}},
      {"id":"out","position":{"x":2,"y":0},"data":{"label":"Out","componentId":")" + c.sink +
                       R"(","properties":{"path":")" + out + R"("}}}],
     "edges":[{"id":"e1","source":"src","target":"mid"},{"id":"e2","source":"mid","target":"out"}]})";
    auto doc = parse_pipeline_doc(text);
    ASSERT_TRUE(doc) << doc.error();
    // As a headless run: previews would read the source on their own.
    EngineContext ctx = new_run_handle(duckdb);
    ctx.capture_previews = false;
    RunResult r = run_engine_pipeline(ctx, *doc, std::string("counts"));
    ASSERT_EQ(status_name(r.status), "ok") << r.error.value_or("");
    EXPECT_EQ(r.nodes.at("src").rows, c.source_rows);
    EXPECT_EQ(r.nodes.at("mid").rows, std::optional<std::uint64_t>(c.middle_rows));
    EXPECT_EQ(r.nodes.at("out").rows, std::optional<std::uint64_t>(c.middle_rows));
    // The source itself is never counted in the run's script: the file is parsed once there.
    EXPECT_EQ(read_file(ws() / "scripts.log").find(R"(COUNT(*) AS _sorbel_r FROM "src")"), std::string::npos);
    std::string starts = read_file(ws() / "starts.log");
    EXPECT_EQ(static_cast<int>(std::count(starts.begin(), starts.end(), '\n')), 1) << starts;
  }
}

}  // namespace
}  // namespace sorbel
