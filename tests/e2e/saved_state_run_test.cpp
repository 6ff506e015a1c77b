// Saved positions of stateful stages through the real sorbel-runner and duckdb: they move only
// when the whole run succeeds, a state file edited during the run wins, and partial runs save
// nothing. The pipeline file is given by its bare name, so the workspace is the current folder.

#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

// in.csv -> inc (xf.incremental on id) -> [calc (code.sql with `calc_sql`)] -> out.csv
std::string saved_state_pipeline(const std::string& calc_sql = "") {
  std::string calc_node, edges;
  if (calc_sql.empty()) {
    edges = R"({"id":"e1","source":"src","target":"inc"},{"id":"e2","source":"inc","target":"out"})";
  } else {
    calc_node = R"({"id":"calc","position":{"x":2,"y":0},"data":{"label":"Calc","componentId":"code.sql",
       "properties":{"sql":")" + calc_sql + R"("}}},)";
    edges = R"({"id":"e1","source":"src","target":"inc"},{"id":"e2","source":"inc","target":"calc"},
               {"id":"e3","source":"calc","target":"out"})";
  }
  return R"({"formatVersion":1,"nodes":[
    {"id":"src","position":{"x":0,"y":0},"data":{"label":"Source","componentId":"src.csv",
     "properties":{"path":"in.csv"}}},
    {"id":"inc","position":{"x":1,"y":0},"data":{"label":"Inc","componentId":"xf.incremental",
     "properties":{"column":"id"}}},)" +
         calc_node + R"(
    {"id":"out","position":{"x":3,"y":0},"data":{"label":"Out","componentId":"snk.csv",
     "properties":{"path":"out.csv"}}}],
   "edges":[)" + edges + "]}";
}

// spool.ndjson -> sp (src.spool) -> out.csv
std::string spool_pipeline(const std::string& extra_props = "") {
  return R"({"formatVersion":1,"nodes":[
    {"id":"sp","position":{"x":0,"y":0},"data":{"label":"Spool","componentId":"src.spool",
     "properties":{"path":"spool.ndjson")" + extra_props + R"(}}},
    {"id":"out","position":{"x":1,"y":0},"data":{"label":"Out","componentId":"snk.csv",
     "properties":{"path":"out.csv"}}}],
   "edges":[{"id":"e1","source":"sp","target":"out"}]})";
}

void append_text(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::app) << text;
}

TEST(SavedStateRun, IncrementalOverAGrowingCsvPassesOnlyNewRows) {
  TempDir dir;
  const fs::path state = dir.path() / "state" / "p" / "inc.json";
  write_text(dir.path() / "in.csv", "id,name\n1,a\n2,b\n");
  write_text(dir.path() / "p.json", saved_state_pipeline());

  auto first = run_runner({"p.json"}, dir.path());
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  // The first run has no watermark yet, and says so instead of claiming to have compared.
  EXPECT_NE(first.out.find("incremental: no saved id watermark yet, so every row was loaded"), std::string::npos)
      << first.out;
  EXPECT_EQ(first.out.find("past the saved"), std::string::npos) << first.out;
  EXPECT_EQ(read_text(dir.path() / "out.csv"), "id,name\n1,a\n2,b\n");
  EXPECT_EQ(read_text(state), "{\n  \"column\": \"id\",\n  \"value\": \"2\",\n  \"type\": \"BIGINT\"\n}");
  EXPECT_FALSE(fs::exists(dir.path() / "state" / "p" / "inc.json.tmp"));

  append_text(dir.path() / "in.csv", "3,c\n2,again\n10,d\n");
  auto second = run_runner({"p.json"}, dir.path());
  ASSERT_EQ(second.code, 0) << second.out << second.err;
  // Typed comparison: 10 is past 2 as a number although "10" < "2" as text; equal marks stay out.
  EXPECT_EQ(read_text(dir.path() / "out.csv"), "id,name\n3,c\n10,d\n");
  EXPECT_NE(second.out.find("incremental: loaded rows past the saved id watermark"), std::string::npos) << second.out;
  EXPECT_NE(read_text(state).find("\"value\": \"10\""), std::string::npos);

  const std::string before = read_text(state);
  auto third = run_runner({"p.json"}, dir.path());
  ASSERT_EQ(third.code, 0) << third.out << third.err;
  EXPECT_EQ(read_text(dir.path() / "out.csv"), "id,name\n");
  EXPECT_EQ(read_text(state), before);
}

TEST(SavedStateRun, ACopiedPipelineIsToldItStartsOverAndWhereTheStateIs) {
  TempDir dir;
  write_text(dir.path() / "in.csv", "id\n1\n2\n");
  write_text(dir.path() / "p.json", saved_state_pipeline());
  // Alone in the workspace, the first run starts from nothing and says nothing of other pipelines.
  auto first = run_runner({"p.json"}, dir.path());
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  EXPECT_EQ((first.out + first.err).find("no saved state for this pipeline"), std::string::npos)
      << first.out << first.err;

  fs::copy_file(dir.path() / "p.json", dir.path() / "q.json");
  auto copy = run_runner({"q.json"}, dir.path());
  ASSERT_EQ(copy.code, 0) << copy.out << copy.err;
  const std::string warning =
      "inc: no saved state for this pipeline, so this run started inc from the beginning; pipeline p keeps state "
      "for a node inc (";
  const std::string both = copy.out + copy.err;
  EXPECT_NE(both.find(warning), std::string::npos) << both;
  EXPECT_NE(both.find("/state/p/inc.json). If this pipeline is a copy of it, copy that file to "), std::string::npos)
      << both;
  EXPECT_NE(both.find("/state/q/inc.json to carry its position over"), std::string::npos) << both;
  // Said once, and in the run log on the node whose state it is.
  EXPECT_EQ(both.find(warning, both.find(warning) + 1), std::string::npos) << both;
  const std::string log = read_text(dir.path() / "logs" / "q" / "runtime.log");
  EXPECT_NE(log.find(R"("level":"warn","node_id":"inc","message":")" + warning), std::string::npos) << log;

  // Once the copy keeps its own state, there is nothing more to say.
  auto again = run_runner({"q.json"}, dir.path());
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_EQ((again.out + again.err).find("no saved state for this pipeline"), std::string::npos) << again.out;
}

TEST(SavedStateRun, AMarkInheritedFromTheUnnamedFolderIsNoStartingOver) {
  TempDir dir;
  write_text(dir.path() / "in.csv", "id\n1\n2\n3\n");
  write_text(dir.path() / "p.json", saved_state_pipeline());
  // A mark saved before sub-pipeline runs were named sits in the unnamed folder.
  write_text(dir.path() / "state" / "pipeline" / "inc.json", R"({"column":"id","value":"2","type":"BIGINT"})");
  auto r = run_runner({"p.json"}, dir.path());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(read_text(dir.path() / "out.csv"), "id\n3\n");
  EXPECT_EQ((r.out + r.err).find("no saved state for this pipeline"), std::string::npos) << r.out << r.err;
}

TEST(SavedStateRun, ALaterStageFailingLeavesStateFilesByteIdentical) {
  TempDir dir;
  const fs::path state = dir.path() / "state" / "p" / "inc.json";
  write_text(dir.path() / "in.csv", "id\n1\n2\n3\n");
  // A hand-written mark, in the form the watermark commands write (no "column").
  const std::string saved = "{\"value\": \"1\",\"type\":\"BIGINT\"}";
  write_text(state, saved);
  write_text(dir.path() / "p.json", saved_state_pipeline("SELECT no_such_column FROM input"));

  auto r = run_runner({"p.json"}, dir.path());
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("\n  inc                  ok"), std::string::npos) << r.out;
  EXPECT_EQ(read_text(state), saved);
  EXPECT_EQ(fs::directory_iterator(dir.path() / "state" / "p")->path().filename(), "inc.json");

  // The same rows are seen again once the pipeline is fixed.
  write_text(dir.path() / "p.json", saved_state_pipeline("SELECT * FROM input"));
  auto fixed = run_runner({"p.json"}, dir.path());
  ASSERT_EQ(fixed.code, 0) << fixed.out << fixed.err;
  EXPECT_EQ(read_text(dir.path() / "out.csv"), "id\n2\n3\n");
  EXPECT_NE(read_text(state).find("\"value\": \"3\""), std::string::npos);
}

TEST(SavedStateRun, AStateFileWrittenDuringTheRunWins) {
  TempDir dir;
  const fs::path state = dir.path() / "state" / "p" / "inc.json";
  fs::create_directories(state.parent_path());
  write_text(dir.path() / "in.csv", "id\n1\n2\n");
  // A step after the filter writes the node's state file after the filter read it (absent then),
  // as another process editing the saved position would (a run's sink writes no saved state).
  write_text(dir.path() / "p.json", R"({"formatVersion":1,"nodes":[
    {"id":"src","position":{"x":0,"y":0},"data":{"label":"Source","componentId":"src.csv",
     "properties":{"path":"in.csv"}}},
    {"id":"inc","position":{"x":1,"y":0},"data":{"label":"Inc","componentId":"xf.incremental",
     "properties":{"column":"id"}}},
    {"id":"edit","position":{"x":2,"y":0},"data":{"label":"Edit","componentId":"code.shell",
     "properties":{"code":"printf 'id\\n1\\n2\\n' > state/p/inc.json"}}}],
   "edges":[{"id":"e1","source":"src","target":"inc"},{"id":"e2","source":"inc","target":"edit"}]})");
  auto r = run_runner({"p.json"}, dir.path());
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("the pipeline ran, but its state could not be recorded: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("inc.json: changed while this run was in flight, so the run's position was NOT written - "
                       "the change made during the run stands, and the next run resumes from it"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(read_text(state), "id\n1\n2\n");
  EXPECT_FALSE(fs::exists(dir.path() / "state" / "p" / "inc.json.tmp"));
}

TEST(SavedStateRun, TargetRunsCommitNothing) {
  TempDir dir;
  write_text(dir.path() / "in.csv", "id\n1\n");
  write_text(dir.path() / "p.json", saved_state_pipeline());
  auto r = run_runner({"p.json", "--target", "inc"}, dir.path());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(dir.path() / "state" / "p" / "inc.json")) << r.out;
}

TEST(SavedStateRun, SpoolKeepsAPartialLineForTheNextRunAndRereadsATruncatedFile) {
  TempDir dir;
  const fs::path spool = dir.path() / "spool.ndjson";
  const fs::path state = dir.path() / "state" / "p" / "sp.json";
  // A blank line and a CRLF line are no records and not unparseable; "oops" is.
  write_text(spool, "{\"n\":1}\n\r\n{\"n\":2}\r\noops\n{\"n\":");
  write_text(dir.path() / "p.json", spool_pipeline());

  auto first = run_runner({"p.json"}, dir.path());
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("spool: materialized 2 record(s) into sp (1 unparseable line(s) skipped) "
                           "(resumes at byte 24 if this run succeeds)"),
            std::string::npos)
      << first.out;
  EXPECT_EQ(read_text(dir.path() / "out.csv"), "n\n1\n2\n");
  EXPECT_EQ(read_text(state), "{\n  \"path\": \"spool.ndjson\",\n  \"next_offset\": 24\n}");

  // The partial record is completed: it is read from its first byte.
  append_text(spool, "3}\n");
  auto second = run_runner({"p.json"}, dir.path());
  ASSERT_EQ(second.code, 0) << second.out << second.err;
  EXPECT_EQ(read_text(dir.path() / "out.csv"), "n\n3\n");
  EXPECT_NE(read_text(state).find("\"next_offset\": 32"), std::string::npos);

  // Nothing new: no records, so the sink behind the spool neither runs nor rewrites its file.
  auto idle = run_runner({"p.json"}, dir.path());
  ASSERT_EQ(idle.code, 0) << idle.out << idle.err;
  EXPECT_NE(idle.out.find("spool: no new records in spool.ndjson"), std::string::npos) << idle.out;
  EXPECT_EQ(read_text(dir.path() / "out.csv"), "n\n3\n");

  // Replaced by a shorter file: read from the start, and said so.
  write_text(spool, "{\"n\":7}\n");
  auto shorter = run_runner({"p.json"}, dir.path());
  ASSERT_EQ(shorter.code, 0) << shorter.out << shorter.err;
  EXPECT_NE(shorter.out.find("(the file was shorter than the saved position, so it was read from the start)"),
            std::string::npos)
      << shorter.out;
  EXPECT_EQ(read_text(dir.path() / "out.csv"), "n\n7\n");
  EXPECT_NE(read_text(state).find("\"next_offset\": 8"), std::string::npos);
}

TEST(SavedStateRun, SpoolRecordLongerThanTheCapFailsAndMovesNothing) {
  TempDir dir;
  write_text(dir.path() / "spool.ndjson", "{\"text\":\"a long record\"}\n{\"n\":2}\n");
  write_text(dir.path() / "p.json", spool_pipeline(R"(,"maxBytes":8)"));
  auto r = run_runner({"p.json"}, dir.path());
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("spool: the next record in spool.ndjson is longer than maxBytes (8 bytes), so no whole "
                       "line can ever be read and the position will never advance. Raise maxBytes above the "
                       "size of one record."),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(dir.path() / "state" / "p" / "sp.json"));

  // A missing spool is not an error: nothing yet, nothing saved.
  TempDir empty;
  write_text(empty.path() / "p.json", spool_pipeline());
  auto missing = run_runner({"p.json"}, empty.path());
  ASSERT_EQ(missing.code, 0) << missing.out << missing.err;
  EXPECT_NE(missing.out.find("spool: spool.ndjson does not exist yet; 0 records into sp"), std::string::npos)
      << missing.out;
  EXPECT_FALSE(fs::exists(empty.path() / "state" / "p" / "sp.json"));
}

// DuckLake's extension cannot be installed in this environment (HOME is the test's folder, so
// DuckDB's extension folder is empty, and downloads are off): the engine's own layer reads the
// feed, and a catalog that does not exist fails the node, naming the catalog, and saves nothing.
TEST(SavedStateRun, DuckLakeFeedOfAMissingCatalogFailsAndSavesNothing) {
  TempDir dir;
  write_text(dir.path() / "p.json", R"({"formatVersion":1,"nodes":[
    {"id":"feed","position":{"x":0,"y":0},"data":{"label":"Feed","componentId":"src.ducklake.changes",
     "properties":{"path":"lake.ducklake","table":"orders"}}},
    {"id":"out","position":{"x":1,"y":0},"data":{"label":"Out","componentId":"snk.csv",
     "properties":{"path":"out.csv"}}}],
   "edges":[{"id":"e1","source":"feed","target":"out"}]})");
  auto r = run_runner({"p.json"}, dir.path(), {{"HOME", dir.path().string()}, {"SORBEL_EXTENSION_DOWNLOADS", std::nullopt}});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("\nerror    : Feed (feed): query: ducklake: the catalog lake.ducklake does not exist"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(dir.path() / "lake.ducklake"));
  EXPECT_FALSE(fs::exists(dir.path() / "state" / "p" / "feed.json"));
  EXPECT_FALSE(fs::exists(dir.path() / "out.csv"));
}

}  // namespace
}  // namespace sorbel::e2e
