// Incremental watermarks through the real sorbel-runner and duckdb: a mark on a column of any
// timestamp unit is read back by the next run, a type is never SQL, and a state file that cannot
// be read stops the run and stays as it is instead of being taken for no state (which would load
// every row again and then write over the only record of the position).

#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

// in.csv -> typed (code.sql, `ts` cast to `ts_type`) -> inc (xf.incremental on `column`) -> out.csv
std::string typed_incremental_pipeline(const std::string& ts_type, const std::string& column) {
  return R"({"formatVersion":1,"nodes":[
    {"id":"src","position":{"x":0,"y":0},"data":{"label":"Source","componentId":"src.csv",
     "properties":{"path":"in.csv"}}},
    {"id":"typed","position":{"x":1,"y":0},"data":{"label":"Typed","componentId":"code.sql",
     "properties":{"sql":"SELECT id, CAST(ts AS )" + ts_type + R"() AS ts FROM input"}}},
    {"id":"inc","position":{"x":2,"y":0},"data":{"label":"Inc","componentId":"xf.incremental",
     "properties":{"column":")" + column + R"("}}},
    {"id":"out","position":{"x":3,"y":0},"data":{"label":"Out","componentId":"snk.csv",
     "properties":{"path":"out.csv"}}}],
   "edges":[{"id":"e1","source":"src","target":"typed"},{"id":"e2","source":"typed","target":"inc"},
            {"id":"e3","source":"inc","target":"out"}]})";
}

class TimestampUnitWatermark : public testing::TestWithParam<const char*> {};

TEST_P(TimestampUnitWatermark, SecondRunReadsTheMarkBackAndPassesOnlyNewRows) {
  TempDir dir;
  const std::string type = GetParam();
  const fs::path state = dir.path() / "state" / "p" / "inc.json";
  write_text(dir.path() / "in.csv", "id,ts\n1,2024-01-01 00:00:01\n2,2024-01-01 00:00:02\n");
  write_text(dir.path() / "p.json", typed_incremental_pipeline(type, "ts"));

  auto first = run_runner({"p.json"}, dir.path());
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  EXPECT_NE(read_text(state).find("\"type\": \"" + type + "\""), std::string::npos) << read_text(state);

  write_text(dir.path() / "in.csv",
             "id,ts\n1,2024-01-01 00:00:01\n2,2024-01-01 00:00:02\n3,2024-01-01 00:00:03\n");
  auto second = run_runner({"p.json"}, dir.path());
  ASSERT_EQ(second.code, 0) << second.out << second.err;
  auto lines = lines_of(read_text(dir.path() / "out.csv"));
  ASSERT_EQ(lines.size(), 2u) << read_text(dir.path() / "out.csv");
  EXPECT_EQ(lines[1].substr(0, 2), "3,");
}

INSTANTIATE_TEST_SUITE_P(Units, TimestampUnitWatermark,
                         testing::Values("TIMESTAMP_NS", "TIMESTAMP_S", "TIMESTAMP_MS"),
                         [](const auto& i) { return std::string(i.param); });

TEST(WatermarkStateRun, ATypeThatIsNotADuckDbTypeIsNeverSet) {
  TempDir dir;
  write_text(dir.path() / "p.json", typed_incremental_pipeline("BIGINT", "id"));
  auto r = run_runner({"p.json", "--watermark-type", "BIGINT) OR (1=1", "--set-watermark", "inc=1"}, dir.path());
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("set watermark inc: \"BIGINT) OR (1=1\" is not a DuckDB type a watermark can hold; "
                       "expected one of: BIGINT, "),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(dir.path() / "state" / "p" / "inc.json"));
}

// A mark no later row could pass, or none at all where every loaded row would load again, fails
// the step naming the column and the row, and saves nothing; the rows around it are fine.
TEST(WatermarkStateRun, ANaNOrAnAllNullColumnGivesNoMarkAndFailsTheStep) {
  struct Case {
    std::string name, type, csv, message;
  };
  const Case cases[] = {
      {"nan", "DOUBLE", "id,ts\n1,1.5\n2,NaN\n3,2.5\n",
       "inc: the watermark column ts holds NaN in row 2 of the rows loaded"},
      {"nan_float", "FLOAT", "id,ts\n1,nan\n", "inc: the watermark column ts holds NaN in row 1 of the rows loaded"},
      {"all_null", "DOUBLE", "id,ts\n1,\n2,\n",
       "inc: the watermark column ts is NULL in every one of the 2 rows loaded, so no mark can be saved"},
      {"some_null", "DOUBLE", "id,ts\n1,\n2,2.5\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path state = dir.path() / "state" / "p" / "inc.json";
    write_text(dir.path() / "in.csv", c.csv);
    write_text(dir.path() / "p.json", typed_incremental_pipeline(c.type, "ts"));
    auto r = run_runner({"p.json"}, dir.path());
    if (c.message.empty()) {
      ASSERT_EQ(r.code, 0) << r.out << r.err;
      EXPECT_TRUE(fs::exists(state));
      continue;
    }
    EXPECT_NE(r.code, 0) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
    EXPECT_FALSE(fs::exists(state));
    EXPECT_FALSE(fs::exists(dir.path() / "out.csv"));
  }
}

// in.csv -> inc (xf.incremental on `column`) -> out.csv
std::string watermark_column_pipeline(const std::string& column) {
  return R"({"formatVersion":1,"nodes":[
    {"id":"src","position":{"x":0,"y":0},"data":{"label":"Source","componentId":"src.csv",
     "properties":{"path":"in.csv"}}},
    {"id":"inc","position":{"x":1,"y":0},"data":{"label":"Inc","componentId":"xf.incremental",
     "properties":{"column":")" + column + R"("}}},
    {"id":"out","position":{"x":2,"y":0},"data":{"label":"Out","componentId":"snk.csv",
     "properties":{"path":"out.csv"}}}],
   "edges":[{"id":"e1","source":"src","target":"inc"},{"id":"e2","source":"inc","target":"out"}]})";
}

// A mark measured over one column is not applied to another: renaming the node's column from
// other to id stops the run (rather than filtering id by other's values and loading nothing),
// the file stays, and clearing the mark as the message says starts id over. A file that names no
// column (as the watermark commands write it) is still read as the node's mark.
TEST(WatermarkStateRun, AMarkOfAnotherColumnStopsTheRunUntilItIsCleared) {
  TempDir dir;
  const fs::path state = dir.path() / "state" / "p" / "inc.json";
  const fs::path out = dir.path() / "out.csv";
  write_text(dir.path() / "in.csv", "id,other\n1,500\n2,600\n");
  write_text(dir.path() / "p.json", watermark_column_pipeline("other"));
  auto first = run_runner({"p.json"}, dir.path());
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  const std::string saved = read_text(state);
  EXPECT_NE(saved.find("\"column\": \"other\""), std::string::npos) << saved;

  write_text(dir.path() / "p.json", watermark_column_pipeline("ID"));
  fs::remove(out);
  auto stopped = run_runner({"p.json"}, dir.path());
  EXPECT_EQ(stopped.code, 1) << stopped.out << stopped.err;
  EXPECT_NE(stopped.out.find("inc: its saved watermark 600 (in "), std::string::npos) << stopped.out;
  EXPECT_NE(stopped.out.find("state/p/inc.json) belongs to the column other, but the node now reads the column ID; a mark of other "
                             "says nothing about ID, so the run stops rather than filter by it, and the file is left "
                             "as it is. To load ID from the start, clear the mark: sorbel-runner backfill clear "
                             "--name p --node inc."),
            std::string::npos)
      << stopped.out;
  EXPECT_EQ(read_text(state), saved);
  EXPECT_FALSE(fs::exists(out));

  // The same name in another letter case is the same column to DuckDB; a hand-set mark names none.
  for (const char* mark : {R"({"column": "id", "value": "1", "type": "BIGINT"})", R"({"value": "1", "type": "BIGINT"})"}) {
    write_text(state, mark);
    auto r = run_runner({"p.json"}, dir.path());
    ASSERT_EQ(r.code, 0) << mark << r.out << r.err;
    EXPECT_EQ(lines_of(read_text(out)), (std::vector<std::string>{"id,other", "2,600"})) << mark;
  }

  // Cleared as the message says, the node starts over on its new column.
  write_text(state, saved);
  auto cleared = run_runner({"backfill", "clear", "--name", "p", "--node", "inc"}, dir.path());
  ASSERT_EQ(cleared.code, 0) << cleared.out << cleared.err;
  auto again = run_runner({"p.json"}, dir.path());
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_EQ(lines_of(read_text(out)).size(), 3u) << read_text(out);
  EXPECT_NE(read_text(state).find("\"column\": \"ID\""), std::string::npos) << read_text(state);
}

struct DamagedStateRunCase {
  const char* name;
  std::string saved;
  const char* reason;
};

class DamagedStateRun : public testing::TestWithParam<DamagedStateRunCase> {};

TEST_P(DamagedStateRun, StopsNamingTheFileAndLeavesIt) {
  TempDir dir;
  const fs::path state = dir.path() / "state" / "p" / "inc.json";
  write_text(dir.path() / "in.csv", "id,ts\n1,2024-01-01\n2,2024-01-02\n");
  write_text(dir.path() / "p.json", typed_incremental_pipeline("DATE", "id"));
  write_text(state, GetParam().saved);

  auto r = run_runner({"p.json"}, dir.path());
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("state/p/inc.json is damaged (" + std::string(GetParam().reason)), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Repair it, or remove it to start the node over: sorbel-runner backfill clear --name p "
                       "--node inc"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(read_text(state), GetParam().saved);
  EXPECT_FALSE(fs::exists(dir.path() / "out.csv"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedStateRun,
    testing::Values(DamagedStateRunCase{"cut_short", R"({"column": "id", "value": "1", "ty)", "it is not JSON"},
                    DamagedStateRunCase{"not_utf8", "{\"value\": \"1\xFF\"}", "stream did not contain valid UTF-8"},
                    DamagedStateRunCase{"value_not_text", R"({"value": 1, "type": "BIGINT"})",
                                        "its \"value\" is missing or not a text"},
                    DamagedStateRunCase{"type_carries_sql", R"({"value": "1", "type": "BIGINT) OR (1=1"})",
                                        "its \"type\" \"BIGINT) OR (1=1\" is not a DuckDB type"}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace sorbel::e2e
