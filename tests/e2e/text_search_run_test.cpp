// xf.ai.text_search through the real runner, its BM25 scores checked against the formula
// computed in Python. Where DuckDB's fts extension cannot be loaded (as in the test
// environment), the step builds its own index in the run database.

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

// Builds a three-node pipeline, docs.csv through the search step to out.csv, and runs it in a
// temporary folder per test. The first test has a Python script recompute the scores from the same
// docs.csv, so the runner must finish before the script reads out.csv. The second compares the
// output text directly. The props text is pasted into the JSON unescaped, so it must be a complete
// JSON object.
std::string search_pipeline(const std::string& props) {
  return R"({"nodes":[
    {"id":"src","type":"source","position":{"x":0,"y":0},"data":{"label":"In","componentId":"src.csv","properties":{"path":"docs.csv"}}},
    {"id":"ts-1.x","type":"transform","position":{"x":1,"y":0},"data":{"label":"TS","componentId":"xf.ai.text_search","properties":)" +
         props + R"(}},
    {"id":"out","type":"sink","position":{"x":2,"y":0},"data":{"label":"Out","componentId":"snk.csv","properties":{"path":"out.csv"}}}],
    "edges":[{"id":"e1","source":"src","target":"ts-1.x"},{"id":"e2","source":"ts-1.x","target":"out"}]})";
}

TEST(TextSearchRun, Bm25ScoresOverStemmedTermsAgreeWithPython) {
  TempDir dir;
  // Row 5 covers an accent, punctuation and an empty body. Both query terms occur in three of the
  // five documents, so each idf is log10(2.5 / 3.5 + 1), about 0.234. Lengths after stop words are
  // 6, 7, 6, 6 and 2, average 5.4.
  write_text(dir.path() / "docs.csv",
             "id,title,body\n1,Running shoes,\"Lightweight running shoes for the road\"\n"
             "2,Hiking boots,\"Sturdy boots for trails and running water\"\n3,Rain coat,\"Keeps you dry, on every day\"\n"
             "4,Trail runner,\"Shoes built to run on trails\"\n5,Caf\xc3\xa9 SHOES!,\"\"\n");
  // Four rows match, scoring about 0.624 (row 1), 0.448 (4), 0.315 (5) and 0.209 (2), so a topK of
  // 3 must cut row 2.
  write_text(dir.path() / "p.json",
             search_pipeline(R"({"idColumn":"id","textColumns":"title, body","query":"Running SHOES","topK":3})"));
  auto run = run_runner({"--pipeline", "p.json"}, dir.path(), {{"SORBEL_WORKSPACE", std::nullopt}});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  // BM25 with k1 1.2, b 0.75 and idf log10((N - df + 0.5) / (df + 0.5) + 1); stop words and
  // the stems of the words that matter here written out.
  write_text(dir.path() / "check.py", R"(import csv, math, re, unicodedata
stop = {"for", "the", "and", "you", "to", "on"}
stems = {"running": "run", "shoes": "shoe"}
def terms(text):
    text = unicodedata.normalize("NFKD", text).encode("ascii", "ignore").decode().lower()
    return [stems.get(t, t) for t in re.sub(r"[^a-z]+", " ", text).split() if t not in stop]
docs = {r["id"]: terms(r["title"]) + terms(r["body"]) for r in csv.DictReader(open("docs.csv"))}
n, avgdl = len(docs), sum(len(d) for d in docs.values()) / len(docs)
query = set(terms("Running SHOES"))
def score(d):
    s = None
    for q in query:
        tf, df = d.count(q), sum(1 for x in docs.values() if q in x)
        if tf:
            s = (s or 0) + math.log10((n - df + 0.5) / (df + 0.5) + 1) * tf * 2.2 / (tf + 1.2 * (0.25 + 0.75 * len(d) / avgdl))
    return s
want = sorted(((i, score(d)) for i, d in docs.items() if score(d) is not None), key=lambda x: -x[1])[:3]
got = [(r["id"], float(r["score"])) for r in csv.DictReader(open("out.csv"))]
ok = [g[0] for g in got] == [w[0] for w in want] and all(abs(g[1] - w[1]) < 1e-9 for g, w in zip(got, want))
print("ok" if ok else "got %s want %s" % (got, want))
)");
  // The id lists are compared whole because zip alone would hide a missing or extra row. New words
  // in docs.csv may need entries in stop or stems, since they change the document lengths and so
  // every score.
  auto check = run_program("/usr/bin/python3", {"check.py"}, dir.path());
  EXPECT_EQ(check.out, "ok\n") << check.err << read_text(dir.path() / "out.csv");
}

TEST(TextSearchRun, EmptyCorpusGivesNoRowsWithTheScoreColumn) {
  TempDir dir;
  write_text(dir.path() / "docs.csv", "id,title,body\n");
  // Here textColumns is a JSON array, where the test above passes one comma-separated string.
  write_text(dir.path() / "p.json", search_pipeline(R"({"idColumn":"id","textColumns":["title","body"],"query":"shoes"})"));
  auto run = run_runner({"--pipeline", "p.json"}, dir.path(), {{"SORBEL_WORKSPACE", std::nullopt}});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(read_text(dir.path() / "out.csv"), "id,title,body,score\n");
}

}  // namespace
}  // namespace sorbel::e2e
