// xf.ai.vector_search through the real runner, checked against the same exact search computed
// in Python. Where DuckDB's vss extension cannot be loaded (as in the test environment), the
// node runs on DuckDB's built-in array functions.

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

std::string vector_search_pipeline(const std::string& props) {
  // `props` is spliced in unquoted and must be a whole JSON object. The CSV paths are relative, so
  // in.csv has to lie in the folder handed to run_runner.
  return R"({"nodes":[
    {"id":"src","type":"source","position":{"x":0,"y":0},"data":{"label":"In","componentId":"src.csv","properties":{"path":"in.csv"}}},
    {"id":"vs","type":"transform","position":{"x":1,"y":0},"data":{"label":"VS","componentId":"xf.ai.vector_search","properties":)" +
         props + R"(}},
    {"id":"out","type":"sink","position":{"x":2,"y":0},"data":{"label":"Out","componentId":"snk.csv","properties":{"path":"out.csv"}}}],
    "edges":[{"id":"e1","source":"src","target":"vs"},{"id":"e2","source":"vs","target":"out"}]})";
}

// The vectors are chosen so that the metrics disagree. Against [0.8, 0.3, 0.1] the inner products
// of rows 1, 2 and 4 are 0.8, 0.75 and 0.31, giving the order 1, 2, 4; cosine and l2 both put row
// 2 first and give 2, 1, 4.
TEST(VectorSearchRun, NearestRowsByEachMetricAgreeWithPython) {
  TempDir dir;
  write_text(dir.path() / "in.csv",
             "id,emb\n1,\"[1, 0, 0]\"\n2,\"[0.9, 0.1, 0]\"\n3,\"[0, 1, 0]\"\n4,\"[0.2, 0.2, 0.9]\"\n5,\"[-1, 0, 0.5]\"\n");
  // A smaller l2 distance is nearer, so only that metric sorts ascending. The id lists are
  // compared whole before the scores, because zip alone would overlook missing rows.
  write_text(dir.path() / "check.py", R"(import csv, json, math, sys
metric, k = sys.argv[1], int(sys.argv[2])
q = [0.8, 0.3, 0.1]
def score(v):
    dot = sum(a * b for a, b in zip(v, q))
    if metric == "l2": return math.dist(v, q)
    if metric == "inner_product": return dot
    return dot / (math.hypot(*v) * math.hypot(*q))
rows = [(r["id"], score(json.loads(r["emb"]))) for r in csv.DictReader(open("in.csv"))]
rows.sort(key=lambda r: r[1], reverse=(metric != "l2"))
got = [(r["id"], float(r["similarity_score"])) for r in csv.DictReader(open("out.csv"))]
want = rows[:k]
ok = [g[0] for g in got] == [w[0] for w in want] and all(abs(g[1] - w[1]) < 1e-5 for g, w in zip(got, want))
print("ok" if ok else "got %s want %s" % (got, want))
)");
  for (const std::string metric : {"cosine", "l2", "inner_product"}) {
    write_text(dir.path() / "p.json",
               vector_search_pipeline(R"({"vectorColumn":"emb","targetVector":"[0.8, 0.3, 0.1]","dimension":3,"topK":3,)"
                               R"("distanceMetric":")" + metric + R"("})"));
    auto run = run_runner({"--pipeline", "p.json"}, dir.path(), {{"SORBEL_WORKSPACE", std::nullopt}});
    // Must end the test on failure: out.csv from the previous metric is still in the folder and
    // would be checked instead.
    ASSERT_EQ(run.code, 0) << metric << run.out << run.err;
    // The "3" has to equal topK in the pipeline above.
    auto check = run_program("/usr/bin/python3", {"check.py", metric, "3"}, dir.path());
    // The script reports a mismatch by printing it, not by its exit code, so its output is what
    // gets compared.
    EXPECT_EQ(check.out, "ok\n") << metric << check.err << read_text(dir.path() / "out.csv");
  }
}

TEST(VectorSearchRun, VectorOfAnotherLengthFailsTheRun) {
  TempDir dir;
  // Row 2 has two numbers where the dimension is 3.
  write_text(dir.path() / "in.csv", "id,emb\n1,\"[1, 0, 0]\"\n2,\"[1, 0]\"\n");
  write_text(dir.path() / "p.json", vector_search_pipeline(R"({"vectorColumn":"emb","targetVector":"[1,0,0]","dimension":3})"));
  auto run = run_runner({"--pipeline", "p.json"}, dir.path(), {{"SORBEL_WORKSPACE", std::nullopt}});
  EXPECT_NE(run.code, 0);
  // Both streams are joined, so the message may arrive on either.
  EXPECT_NE((run.out + run.err).find("the size of the array must match"), std::string::npos)
      << run.out << run.err;
}

}  // namespace
}  // namespace sorbel::e2e
