// The order rows leave a run in, where the order they were read in decides what it gives: a file
// copied row for row, and a limit that takes the first rows of a file.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "engine/doc/doc_reader.h"
#include "engine/exec/loop/run_entry.h"
#include "tests/e2e_runs/runs_support.h"

namespace sorbel {
namespace {

using namespace runs_support;

class RowOrderRun : public WorkspaceTest {};

// The ids of a CSV file's rows after its header, in the file's order.
std::vector<long> row_order_ids(const fs::path& file) {
  std::istringstream lines(read_file(file));
  std::vector<long> ids;
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line))
    if (!line.empty()) ids.push_back(std::stol(line.substr(0, line.find(','))));
  return ids;
}

// Large enough (24 MB) that DuckDB reads the file with several threads: without the order kept, a copy
// moved rows and a limit took rows from all over the file.
TEST_F(RowOrderRun, AFileCopiedRowForRowOrCutByALimitKeepsTheFileOrder) {
  constexpr long kRows = 300000;
  const std::string pad(60, 'x');
  std::string rows = "id,name,amount,pad\n";
  for (long i = 0; i < kRows; ++i)
    rows += std::to_string(i) + ",name " + std::to_string(i % 977) + "," + std::to_string(i % 100) + ".5," + pad + "\n";
  write_file(ws() / "rows.csv", rows);
  const std::string source = R"({"id":"src","position":{"x":0,"y":0},"data":{"label":"Source","componentId":"src.csv",
      "properties":{"path":")" + (ws() / "rows.csv").string() + R"("},
      "schema":[{"name":"id","type":"int64"},{"name":"name","type":"string"},{"name":"amount","type":"float64"},{"name":"pad","type":"string"}]}})";
  auto sink = [&](const std::string& file) {
    return R"({"id":"out","position":{"x":2,"y":0},"data":{"label":"Out","componentId":"snk.csv",
        "properties":{"path":")" + (ws() / file).string() + R"("}}})";
  };
  struct Case {
    const char* name;
    std::string pipeline;
    const char* file;
    long rows;
  };
  const Case cases[] = {
      {"typed copy", R"({"formatVersion":1,"nodes":[)" + source + "," + sink("copy.csv") +
                         R"(],"edges":[{"id":"e1","source":"src","target":"out"}]})",
       "copy.csv", kRows},
      {"first rows", R"({"formatVersion":1,"nodes":[)" + source + R"(,
          {"id":"mid","position":{"x":1,"y":0},"data":{"label":"First","componentId":"xf.limit",
           "properties":{"limit":150000}}},)" + sink("first rows.csv") +
                         R"(],"edges":[{"id":"e1","source":"src","target":"mid"},{"id":"e2","source":"mid","target":"out"}]})",
       "first rows.csv", 150000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = parse_pipeline_doc(c.pipeline);
    ASSERT_TRUE(doc) << doc.error();
    EngineContext ctx = handle();
    ctx.capture_previews = false;
    RunResult r = run_engine_pipeline(ctx, *doc, std::string("order"));
    ASSERT_EQ(status_name(r.status), "ok") << r.error.value_or("");
    const std::vector<long> ids = row_order_ids(ws() / c.file);
    ASSERT_EQ(static_cast<long>(ids.size()), c.rows);
    long moved = 0;
    for (long i = 0; i < c.rows; ++i) moved += ids[static_cast<std::size_t>(i)] != i;
    EXPECT_EQ(moved, 0);
  }
}

}  // namespace
}  // namespace sorbel
