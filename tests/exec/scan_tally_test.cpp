/*
 * Checks how a DuckDB run learns row counts without extra reads, and how it guesses a CSV file's
 * format once per script. Small helpers build PlanStage values by hand, linked by the names in
 * their SQL, main_input or reads, and a stage's index in its vector is how plans and readers refer
 * to it. The planning and script tests compare plans or text without running anything. The
 * GuessedRead tests write real files and run the generated SQL through DuckDB, where the guess has
 * to come before the view in the same session. The profile tests feed hand-written JSON to the
 * functions that read counts back.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/readers/sink_sql.h"
#include "engine/readers/source_helpers.h"
#include "engine/base/sql/text.h"
#include "engine/exec/duckdb/count_plan.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/duckdb/guessed_read.h"
#include "engine/exec/duckdb/scan_tally.h"
#include "engine/exec/duckdb/stage_script.h"
#include "engine/plan/compilers/node_compiler.h"
#include "exec_test_support.h"

using namespace sorbel;
using namespace sorbel::testing_support;

namespace {

// The id goes between double quotes as it is, so it must not hold a double quote itself. The
// component is a filter unless the caller overwrites it, as the sort and source stages below do.
PlanStage tally_view(std::string id, std::string body) {
  PlanStage s;
  s.node_id = id;
  s.component_id = "xf.filter";
  s.label = id;
  s.sql = "CREATE OR REPLACE VIEW \"" + id + "\" AS " + body;
  return s;
}

// A CSV source as its builder declares it: the view of read_csv_auto over `file` with `options`
// after the file's literal.
PlanStage csv_source(std::string id, std::string file = "/d/in.csv", std::string options = ", header=true") {
  PlanStage s;
  s.node_id = id;
  s.component_id = "src.csv";
  s.label = id;
  // This also fills in s.sql, which is why a test can append to the SQL afterwards. The file goes
  // in twice: raw as the path, and escaped inside quotes as the literal, so a name like it's.csv
  // still gives a valid statement.
  declare_view_scan(s, file_scan(ScanReader::Csv, "read_csv_auto", "*", file,
                                 "'" + escape_sql_literal(file) + "'" + options, true));
  return s;
}

// The COPY writes Parquet whatever component is named, and to a fixed path. Tests that depend on
// the shape of the write statement replace sql after the call.
PlanStage tally_sink(std::string id, std::string input, std::string component) {
  PlanStage s;
  s.node_id = id;
  s.component_id = component;
  s.label = id;
  s.main_input = input;
  s.sink.emplace().path = "/o/out";
  s.sql = "COPY (SELECT * FROM \"" + input + "\") TO '/o/out' (FORMAT PARQUET)";
  return s;
}

// Leaves out the set of views whose counts are needed elsewhere; the test that needs "keep"
// counted calls plan_row_counts itself.
std::vector<StageCountPlan> plans_of(const std::vector<PlanStage>& stages, bool previews = false) {
  return plan_row_counts(stages, previews, false);
}

}  // namespace

// How each stage's count is learnt without running a query twice.
TEST(CountPlan, TakesEachCountFromAStatementThatReadsTheRowsAnyway) {
  using W = RowCountWay;
  // reader is the index of the stage whose statement yields the count. It is compared for
  // FromReader and Tally alone, so the default 0 means nothing for the other ways.
  struct Want {
    W way;
    std::size_t reader = 0;
  };
  // want[i] belongs to stages[i], and the stages stand in the order they would run, so both lists
  // need the same length.
  struct Case {
    const char* name;
    std::vector<PlanStage> stages;
    std::vector<Want> want;
  };
  // These stages find each other by name: keep reads src, while more and srt read keep. A case
  // forms a chain by listing the stages it wants, and a variant that reuses the id "keep" can
  // stand in the filter's place without changing what reads it.
  PlanStage filter = tally_view("keep", "SELECT * FROM \"src\" WHERE (amount >= 50)");
  PlanStage second = tally_view("more", "SELECT * FROM \"keep\" WHERE (amount < 90)");
  PlanStage sorted = tally_view("srt", "SELECT * FROM \"keep\" ORDER BY amount");
  sorted.component_id = "xf.sort";
  PlanStage joined = tally_view("j", "SELECT * FROM \"src\" JOIN \"other\" USING (id)");
  PlanStage two_statements = tally_view("keep", "SELECT * FROM \"src\"; CREATE VIEW x AS SELECT 1");
  PlanStage aliased = filter;
  // The SQL stays the filter's, so the alias alone accounts for the difference: with it the source
  // gets None where the plain filter into the same Parquet sink lets it be tallied by stage 2.
  aliased.sql_alias = "Kept";
  PlanStage table = filter;
  // A table holds its rows once made, so it can be counted as it stands, and the statement that
  // fills it has already read the whole source.
  table.sql = "CREATE OR REPLACE TABLE \"keep\" AS SELECT * FROM \"src\"";
  // With the WHERE inside the source's own view, the rows scanned are not the rows it gives: a
  // file of 100 rows might yield 99 here, so a tally of the scan would be the wrong count.
  PlanStage filtered_source = tally_view("src", "SELECT * FROM read_csv_auto('/d/in.csv') WHERE id > 1");
  filtered_source.component_id = "src.csv";
  // The same text as a declared read, but never declared: nothing tallies it.
  PlanStage undeclared_source = tally_view("src", "SELECT * FROM read_csv_auto('/d/in.csv', header=true)");
  undeclared_source.component_id = "src.csv";
  // The empty body is a placeholder; declare_view_scan puts the real view text in its place.
  PlanStage parquet_source = tally_view("src", "");
  declare_view_scan(parquet_source, file_scan(ScanReader::Parquet, "read_parquet", "*", "/d/in.parquet",
                                              "'/d/in.parquet'", false));
  // A view rewritten after its scan was declared is no longer that scan.
  PlanStage rewritten_source = csv_source("src");
  rewritten_source.sql += " WHERE id > 1";
  PlanStage two_statement_sink = tally_sink("out", "keep", "snk.csv");
  // No single statement here stands for the whole write, so the expected plan copies keep into a
  // table, counts that, and lets the sink take its input's count. The copy is also the one
  // statement that reads src, hence the source's tally at stage 1.
  two_statement_sink.sql = "DELETE FROM t; INSERT INTO t SELECT * FROM \"keep\"";
  // A table in an attached database, with no file scan declared. It is expected to get no count,
  // and neither is the csv sink fed straight from it, although the same sink over a file is
  // counted from its profile.
  PlanStage pg = tally_view("pg", "SELECT * FROM sorbel_src.public.t");
  pg.component_id = "src.postgres";

  PlanStage parquet_filter = tally_view("keep", "SELECT * FROM \"src\" WHERE (amount >= 50)");
  // A sort gives out as many rows as it takes in, so counts can pass through it both ways. Before
  // a filter, srt takes its input's count (FromInput); after one, the filter takes the sort's
  // count (FromReader).
  PlanStage sorted_src = tally_view("srt", "SELECT * FROM \"src\" ORDER BY amount");
  sorted_src.component_id = "xf.sort";
  PlanStage filter_sorted = tally_view("keep", "SELECT * FROM \"srt\" WHERE (amount >= 50)");

  // The file sinks whose checks fail inside their write: the line of a JSON write set first and
  // the failure's detail after it leave the write the one statement profiled, nothing copied.
  PlanStage jsonl_sink = tally_sink("out", "keep", "snk.jsonl");
  // Takes the text build_sink_sql really produces instead of the fixed COPY, since what matters is
  // whether the statements around the write still let the plan choose SinkProfile. The
  // two-statement sink above shows the opposite outcome.
  jsonl_sink.sql = build_sink_sql("snk.jsonl", Json::parse(R"({"path": "/o/o.jsonl"})"), "keep", {}, {}).value();
  PlanStage parts_sink = tally_sink("out", "keep", "snk.csv");
  parts_sink.sql = build_sink_sql("snk.csv", Json::parse(R"({"path": "/o/p", "partitionBy": ["region"], "maxPartitions": 0})"),
                                  "keep", {}, {})
                       .value();

  // A csv sink checking a column declared not nullable inside its write, through a view.
  PipelineNode nn_node;
  nn_node.id = "out";
  nn_node.data.label = "Out";
  nn_node.data.componentId = "snk.csv";
  nn_node.data.properties = JsonValue(Json::parse(R"({"path": "/o/nn.csv"})"));
  Column nn_id{"id", ColumnType::Int64};
  // A column declared not nullable is what brings the check into the write; the compiled text
  // reads src directly, so one scan serves both the check and the count.
  nn_id.nullable = false;
  nn_node.data.schema = std::vector<Column>{nn_id};
  PlanStage not_null_sink = tally_sink("out", "src", "snk.csv");
  // Only the SQL is taken from the compiled stage. The id, main_input and sink settings remain
  // those of tally_sink, so they must agree with the node: id "out", input "src".
  not_null_sink.sql = compile_node_stage(nn_node, "snk.csv", NodeInputs{{"main", {"src"}}}, {{"out", 1}}, {}, {"id"})->sql;

  // Example for source, filter and Parquet sink: the sink's COPY at index 2 is the one statement
  // run. If it scans 1000 rows and 400 pass the filter, the scan in its profile gives src 1000
  // (Tally, 2), the write gives out 400 (SinkProfile), and keep takes the sink's 400 (FromReader,
  // 2). None marks a stage left without a count, as when a second filter hides how many rows the
  // first let through.
  const std::vector<Case> cases = {
      {"straight into a csv sink checking a column declared not nullable, counted from the write's profile",
       {csv_source("src"), not_null_sink}, {{W::FromReader, 1}, {W::SinkProfile}}},
      {"a filter into a JSON lines sink, counted from the write's profile",
       {csv_source("src"), filter, jsonl_sink}, {{W::Tally, 2}, {W::FromReader, 2}, {W::SinkProfile}}},
      {"a filter into a partitioned csv sink, counted from the write's profile",
       {csv_source("src"), filter, parts_sink}, {{W::Tally, 2}, {W::FromReader, 2}, {W::SinkProfile}}},
      {"a filter into a parquet sink, the source from the sink's profile",
       {csv_source("src"), filter, tally_sink("out", "keep", "snk.parquet")},
       {{W::Tally, 2}, {W::FromReader, 2}, {W::SinkProfile}}},
      {"straight into a csv sink, counted from the write's profile",
       {csv_source("src"), tally_sink("out", "src", "snk.csv")}, {{W::FromReader, 1}, {W::SinkProfile}}},
      {"a filter before a sort takes the sort's count, the sort the sink's",
       {csv_source("src"), filter, sorted, tally_sink("out", "srt", "snk.csv")},
       {{W::Tally, 3}, {W::FromReader, 2}, {W::FromReader, 3}, {W::SinkProfile}}},
      {"a filter before a filter keeps no count and no copy; the source is tallied by the sink",
       {csv_source("src"), filter, second, tally_sink("out", "more", "snk.parquet")},
       {{W::Tally, 3}, {W::None}, {W::FromReader, 3}, {W::SinkProfile}}},
      {"read by two views: neither copied; the one nothing reads is counted by its one read",
       {csv_source("src"), filter, tally_sink("a", "keep", "snk.parquet"),
        tally_view("b", "SELECT * FROM src")},
       {{W::None}, {W::FromReader, 2}, {W::SinkProfile}, {W::Statement}}},
      {"a join and the sources under it, all from the sink",
       {csv_source("src"), tally_view("other", "SELECT 1 AS id"), joined,
        tally_sink("out", "j", "snk.parquet")},
       {{W::Tally, 3}, {W::None}, {W::FromReader, 3}, {W::SinkProfile}}},
      {"a view of two statements ends the tally",
       {csv_source("src"), two_statements, tally_sink("out", "keep", "snk.csv")},
       {{W::None}, {W::FromReader, 2}, {W::SinkProfile}}},
      {"a sink of two statements has its input copied and counted",
       {csv_source("src"), filter, two_statement_sink},
       {{W::Tally, 1}, {W::Materialize}, {W::SinkInput}}},
      {"a table is counted as it is, the source from the statement that makes it",
       {csv_source("src"), table, tally_sink("out", "keep", "snk.csv")},
       {{W::Tally, 1}, {W::Statement}, {W::SinkProfile}}},
      {"an alias may be read under another name",
       {csv_source("src"), aliased, tally_sink("out", "keep", "snk.parquet")},
       {{W::None}, {W::FromReader, 2}, {W::SinkProfile}}},
      {"a source with its own filter",
       {filtered_source, filter, second, tally_sink("out", "more", "snk.csv")},
       {{W::None}, {W::None}, {W::FromReader, 3}, {W::SinkProfile}}},
      {"a source that reads like a csv file but declares no scan",
       {undeclared_source, filter, second, tally_sink("out", "more", "snk.csv")},
       {{W::None}, {W::None}, {W::FromReader, 3}, {W::SinkProfile}}},
      {"a source rewritten after its scan was declared",
       {rewritten_source, filter, second, tally_sink("out", "more", "snk.csv")},
       {{W::None}, {W::None}, {W::FromReader, 3}, {W::SinkProfile}}},
      {"a parquet source", {parquet_source, tally_sink("out", "src", "snk.csv")},
       {{W::FromReader, 1}, {W::SinkProfile}}},
      {"a parquet source under a filter counts its footers",
       {parquet_source, parquet_filter, tally_sink("out", "keep", "snk.csv")},
       {{W::Statement}, {W::FromReader, 2}, {W::SinkProfile}}},
      {"a live database source is not counted, nor its csv sink",
       {pg, tally_sink("out", "pg", "snk.csv")}, {{W::None}, {W::None}}},
      {"nothing reads it", {csv_source("src")}, {{W::Statement}}},
      {"a sort before a filter passes its input's count on",
       {csv_source("src"), sorted_src, filter_sorted, tally_sink("out", "keep", "snk.csv")},
       {{W::Tally, 3}, {W::FromInput}, {W::FromReader, 3}, {W::SinkProfile}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = plans_of(c.stages);
    // Has to stop the test on a mismatch, because the loop below indexes want with got's positions
    // and would run past its end.
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(c.stages[i].node_id);
      // Cast to int so that a failure prints plain numbers for the enum.
      EXPECT_EQ(static_cast<int>(got[i].way), static_cast<int>(c.want[i].way));
      if (c.want[i].way == W::FromReader || c.want[i].way == W::Tally) {
        EXPECT_EQ(got[i].reader, c.want[i].reader);
      }
      // Assumes the input is the stage just before, which holds for the one FromInput case here
      // (srt at 1, src at 0). A case with a stage between them would need its input spelled out.
      if (c.want[i].way == W::FromInput) { EXPECT_EQ(got[i].input, i - 1); }
    }
  }
  // A count the notes read is kept: that view alone is copied, and the copy tallies the source.
  auto needed = plan_row_counts({csv_source("src"), filter, second, tally_sink("out", "more", "snk.csv")},
                                false, false, {"keep"});
  // The two flags belong together: profile_count has the copy of keep profiled, and
  // reader_is_count tells the source that its tally comes from that counting step, not from the
  // reader's own final statement. Without "keep" in the set, the same four stages give keep no
  // count and tally src from the sink.
  EXPECT_EQ(needed[0].way, W::Tally);
  EXPECT_TRUE(needed[0].reader_is_count);
  EXPECT_EQ(needed[1].way, W::Materialize);
  EXPECT_TRUE(needed[1].profile_count);
  // Previews read every relation on their own: every view is copied once instead.
  auto previewed = plans_of({csv_source("src"), filter, tally_sink("out", "keep", "snk.csv")}, true);
  // The source itself is copied here, so its count comes from its own table and no tally is
  // needed. The sink then reads a relation already counted and takes that count, without a profile
  // of its own.
  EXPECT_EQ(previewed[0].way, W::Materialize);
  EXPECT_EQ(previewed[1].way, W::Materialize);
  EXPECT_EQ(previewed[2].way, W::SinkInput);
}

// Looks for the planner's choices in the generated script text. The first call passes no plan,
// while the second hands in one where keep's count is needed, so the two scripts differ by that
// alone.
TEST(CountPlan, ScriptNeverCopiesAViewOnlyToCountIt) {
  std::vector<PlanStage> stages = {
      csv_source("src"), tally_view("keep", "SELECT * FROM \"src\" WHERE (amount >= 50)"),
      tally_view("more", "SELECT * FROM \"keep\" WHERE (amount < 90)"),
      tally_sink("out", "more", "snk.csv")};
  std::string script = build_stage_script("/m", "/r/db.duckdb", "", stages, false, false);
  EXPECT_EQ(script.find("TEMP TABLE"), std::string::npos) << script;
  EXPECT_EQ(script.find("COUNT(*)"), std::string::npos) << script;
  // Files are named after the stage's index. A stage whose count is learnt later still writes its
  // own file, holding NULL in place of a number, so 0.json exists although src is counted from
  // 3_profile.json.
  EXPECT_NE(script.find("COPY (SELECT NULL AS _sorbel_r) TO '/m/0.json'"), std::string::npos);
  // The sink's write is the one statement that runs the chain: its profile counts the source.
  EXPECT_NE(script.find("SET profiling_output='/m/3_profile.json';\nCOPY (SELECT * FROM \"more\") TO "),
            std::string::npos)
      << script;
  // A view whose count the notes need runs once into a table, profiled for the source's count.
  std::string needed = build_stage_script("/m", "/r/db.duckdb", "", stages,
                                          plan_row_counts(stages, false, false, {"keep"}), false, false);
  // The order matters: profiling is switched on just before the copy and off right after it. Left
  // on, the COUNT(*) statement would be profiled to the same path and replace the profile that
  // holds the scan of src.
  EXPECT_NE(needed.find("PRAGMA enable_profiling='json';\nSET profiling_output='/m/1_profile.json';\n"
                        "CREATE OR REPLACE TEMP TABLE \"keep\" AS SELECT * FROM \"src\" WHERE (amount >= 50);\n"
                        "PRAGMA disable_profiling;\n"
                        "COPY (SELECT COUNT(*) AS _sorbel_r FROM \"keep\") TO '/m/1.json' "
                        "(FORMAT 'json', ARRAY false);\n"),
            std::string::npos)
      << needed;
}

// A CSV source's format is guessed once per script where sniff_csv describes the same read: one
// local, non-empty file and options it carries over.
TEST(GuessedRead, OnlyReadsThatSniffCsvDescribesWhole) {
  // The files must exist before guess_csv_once is called, since its answer depends on the file as
  // well as on the options: in.csv is accepted while the empty and the missing file are turned
  // down.
  ScratchDir dir;
  write_file(dir / "in.csv", "id,name\n1,a\n2,b\n");
  write_file(dir / "empty.csv", "");
  const std::string in = (dir / "in.csv").string();
  struct Case {
    const char* name;
    std::string file, options;
    bool guessed;
  };
  const std::vector<Case> cases = {
      {"options it carries", in, ", header=true, delim=',', nullstr='NA'", true},
      {"declared text columns", in, ", header=true, types = {'id': 'VARCHAR'}", true},
      {"a file name column it would drop", in, ", filename=true", false},
      {"a glob", (dir / "*.csv").string(), "", false},
      {"an empty file, which sniff_csv refuses", (dir / "empty.csv").string(), "", false},
      {"a missing file", (dir / "gone.csv").string(), "", false},
      {"columns given, nothing guessed", in, ", columns = {'id': 'VARCHAR'}, auto_detect=false", false},
      {"a remote file", "s3://b/in.csv", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlanStage stage = csv_source("src", c.file, c.options);
    // The second argument numbers the read and ends up in the variable's name (3 gives
    // sorbel_read_3_guess), so sources in one script need different numbers to keep their guesses
    // apart.
    EXPECT_EQ(guess_csv_once(stage, 3).has_value(), c.guessed);
  }
  // The same read, undeclared, is not one the run may replace.
  EXPECT_FALSE(guess_csv_once(tally_view("src", "SELECT * FROM read_csv_auto('" + in + "', header=true)"), 3));

  // The guess and the view read what the guessing read reads; a later session, without the
  // variable, reads the file as the stage wrote it.
  PlanStage stage = csv_source("src", in);
  // No options are passed, so the default header=true applies; the sniff_csv call checked below
  // must repeat it, or the guess would describe a different read.
  auto guessed = guess_csv_once(stage, 3);
  ASSERT_TRUE(guessed);
  EXPECT_TRUE(guessed->guess_sql.starts_with("SET VARIABLE sorbel_read_3_guess = (SELECT {'prompt': Prompt, "))
      << guessed->guess_sql;
  EXPECT_NE(guessed->guess_sql.find("FROM sniff_csv('" + in + "', header=true));\n"), std::string::npos)
      << guessed->guess_sql;
  EngineContext ctx = new_run_handle(real_duckdb());
  // The database is a file on disk so that the view outlives the first run and can be read by the
  // second.
  const std::string db = (dir / "run.duckdb").string();
  // The guess sets the variable before the view is created and read. view_sql carries no closing
  // semicolon, so one is added before the SELECT.
  auto first = run_duckdb_cli(ctx, db, guessed->guess_sql + guessed->view_sql + "; SELECT * FROM src ORDER BY id;", true);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, "[{\"id\":1,\"name\":\"a\"},\n{\"id\":2,\"name\":\"b\"}]\n");
  // A second run is a new session. DuckDB variables end with their session while the view stays in
  // the database, so this passes only if the view can do without the guess.
  auto later = run_duckdb_cli(ctx, db, "SELECT * FROM src ORDER BY id;", true);
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(*later, *first);
}

// With the check for numbers read as infinity around the read, the guess also says whether the
// file has a floating-point column: one without reads without the check, one with is still
// refused a value past a double's range, and so is a later session without the guess.
TEST(GuessedRead, TheInfinityCheckStaysWhereTheFileHasFloatingPointColumns) {
  ScratchDir dir;
  write_file(dir / "ints.csv", "id,name\n1,a\n2,b\n");
  // 1e999 is past the largest double, about 1.8e308, so it would read as infinity, while 2.5 makes
  // the column floating-point in the first place.
  write_file(dir / "floats.csv", "id,amount\n1,2.5\n2,1e999\n");
  EngineContext ctx = new_run_handle(real_duckdb());
  struct Case {
    const char* file;
    bool checked;
  };
  for (const Case& c : {Case{"ints.csv", false}, Case{"floats.csv", true}}) {
    SCOPED_TRACE(c.file);
    const std::string file = (dir / c.file).string();
    StageScan scan = file_scan(ScanReader::Csv, "read_csv_auto", "*", file, "'" + file + "', header=true", true);
    PlanStage stage = csv_source("src", file);
    const std::string wrapped = refuse_infinite_numbers_sql(scan.select, "src.csv");
    // Splits the wrapped query into the text before and after the plain read, so that the
    // declaration knows which part is the scan and which is the check around it. This relies on
    // the wrapper holding scan.select word for word.
    const std::size_t at = wrapped.find(scan.select);
    // Replaces the unwrapped declaration that csv_source made a few lines up; the guess has to be
    // taken after this, or it would describe a read with no check.
    declare_view_scan(stage, scan, wrapped.substr(0, at), wrapped.substr(at + scan.select.size()));
    auto guessed = guess_csv_once(stage, 0);
    ASSERT_TRUE(guessed);
    const std::string db = (dir / (std::string(c.file) + ".duckdb")).string();
    // The variable holds the text of the read that was chosen, so searching it for isinf shows
    // whether the check is part of it. For ints.csv the expected answer is false.
    auto first = run_duckdb_cli(ctx, db,
                                guessed->guess_sql + guessed->view_sql +
                                    "; SELECT getvariable('sorbel_read_0') LIKE '%isinf%' AS checked; "
                                    "SELECT * FROM src ORDER BY id;",
                                true);
    if (!c.checked) {
      ASSERT_TRUE(first) << first.error().message();
      EXPECT_EQ(*first, "[{\"checked\":false}]\n[{\"id\":1,\"name\":\"a\"},\n{\"id\":2,\"name\":\"b\"}]\n");
      continue;
    }
    // One refused value fails the whole run, so no output is left to compare and the checked flag
    // is not looked at in this case; the error message stands in for it.
    ASSERT_FALSE(first);
    EXPECT_NE(first.error().message().find("a value reads as infinity"), std::string::npos) << first.error().message();
    // The view was created before the SELECT failed, so it is still in the database. Reading it
    // without the guess must be refused as well, not return infinity.
    auto later = run_duckdb_cli(ctx, db, "SELECT * FROM src;", true);
    ASSERT_FALSE(later);
    EXPECT_NE(later.error().message().find("a value reads as infinity"), std::string::npos) << later.error().message();
  }
}

// A plain guess (no quote in the file's name, its delimiter, quote or escape, or a column's name,
// and no floating-point column) is DuckDB's read as it stands; every other goes the full way. The
// rows are what the file holds either way.
TEST(GuessedRead, APlainGuessIsDuckDbsReadAndEveryOtherIsChecked) {
  ScratchDir dir;
  EngineContext ctx = new_run_handle(real_duckdb());
  struct Case {
    const char* name;
    std::string file_name, text, options;
    // Whether the guess struct's read field is set. rows is the expected output after LIMIT 2, so
    // the long file lists only ids 0 and 1.
    bool plain;
    std::string rows;
  };
  std::string long_file = "id,name\n";
  for (int i = 0; i < 5000; ++i) long_file += std::to_string(i) + ",row\n";
  // The quote that rules out a plain guess is the single one, as in it's. The lookalike header
  // decodes to x"type":"DOUBLE", which copies how a type would be spelled in the guess; it stays
  // plain because the column really holds text, so types must not be found by a bare text search.
  const std::vector<Case> cases = {
      {"whole numbers and text", "ints.csv", "id,name\n1,a\n2,b\n", ", header=true", true,
       R"([{"id":1,"name":"a"},)" "\n" R"({"id":2,"name":"b"}])" "\n"},
      {"a tab delimiter", "tabs.csv", "id\tname\n1\ta\n", ", header=true, delim='\\t'", true,
       R"([{"id":1,"name":"a"}])" "\n"},
      {"a column guessed DOUBLE", "doubles.csv", "id,amt\n1,2.5\n", ", header=true", false,
       R"([{"id":1,"amt":2.5}])" "\n"},
      {"a quote in a column's name", "quoted.csv", "id,it's\n1,a\n", ", header=true", false,
       R"([{"id":1,"it's":"a"}])" "\n"},
      {"a name that spells a floating-point type", "lookalike.csv", "id,\"x\"\"type\"\":\"\"DOUBLE\"\"\"\n1,a\n",
       ", header=true", true, R"([{"id":1,"x\"type\":\"DOUBLE\"":"a"}])" "\n"},
      {"a quote in the file's name", "it's.csv", "id,name\n1,a\n", ", header=true", false,
       R"([{"id":1,"name":"a"}])" "\n"},
      // Longer than the rows sampled: the sample's statements run, on no guess of theirs.
      {"a long file", "long.csv", long_file, ", header=true", true,
       R"([{"id":0,"name":"row"},)" "\n" R"({"id":1,"name":"row"}])" "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = (dir / c.file_name).string();
    write_file(dir / c.file_name, c.text);
    PlanStage stage = csv_source("src", file, c.options);
    auto guessed = guess_csv_once(stage, 0);
    ASSERT_TRUE(guessed);
    // One database per file, so that no case finds the src view of the one before.
    const std::string db = (dir / (c.file_name + ".duckdb")).string();
    auto out = run_duckdb_cli(ctx, db,
                              guessed->guess_sql + guessed->view_sql +
                                  "; SELECT getvariable('sorbel_read_0_guess').read IS NOT NULL AS plain; "
                                  "SELECT * FROM src ORDER BY id LIMIT 2;",
                              true);
    ASSERT_TRUE(out) << out.error().message();
    // Two results are printed one after the other, the flag first. Comparing the whole output ties
    // each route to the right rows.
    EXPECT_EQ(*out, std::string("[{\"plain\":") + (c.plain ? "true" : "false") + "}]\n" + c.rows);
  }
}

// A profile proves the source's count only when the scan ran whole and unfiltered.
TEST(ScanTally, CountsOnlyWhatTheProfileProves) {
  ScratchDir dir;
  // Builds a leaf operator. info is inserted as raw JSON, so it has to be a complete object.
  auto scan = [](const std::string& info, int rows) {
    return R"({"operator_type":"TABLE_SCAN","operator_cardinality":)" + std::to_string(rows) +
           R"(,"extra_info":)" + info + R"(,"children":[]})";
  };
  // The estimate of 9 differs from the real cardinality of 1000, so a count taken from the wrong
  // field would show.
  const std::string csv_scan = scan(
      R"x({"Function":"READ_CSV_AUTO","Projections":["a"],"Estimated Cardinality":"9","Total Files Read":"1","Filename(s)":"in.csv"})x",
      1000);
  // Cardinality is fixed at 1 so that a number taken from this operator cannot be mistaken for the
  // scan's 1000. An empty child leaves an empty children array.
  auto op = [](const std::string& type, const std::string& child) {
    return R"({"operator_type":")" + type + R"(","operator_cardinality":1,"extra_info":{},"children":[)" +
           child + "]}";
  };
  // Its path, in.csv, is what a scan's Filename(s) must match; the cases with other.csv and x.csv
  // depend on it.
  const StageScan kSource = file_scan(ScanReader::Csv, "read_csv_auto", "*", "in.csv", "'in.csv', header=true", true);
  auto query = [](const std::string& top) { return R"({"extra_info":{},"children":[)" + top + "]}"; };

  struct Case {
    const char* name;
    std::string profile;
    std::optional<std::uint64_t> rows;
  };
  // A scan's row count is the file's only if nothing cut it short. A pushed-down filter reports 10
  // rows after filtering, a LIMIT may stop early, and a join with an empty build side may never
  // finish its probe. Two scans of one file prove a count when they agree, 1000 and 1000, but not
  // when they say 1000 and 7.
  const std::vector<Case> cases = {
      {"copy over a filter over the scan",
       query(op("BATCH_COPY_TO_FILE", op("PROJECTION", op("FILTER", csv_scan)))), 1000},
      {"a count", query(op("COPY_TO_FILE", op("UNGROUPED_AGGREGATE", op("PROJECTION", csv_scan)))), 1000},
      {"a filter pushed into the scan",
       query(op("COPY_TO_FILE", scan(R"({"Function":"READ_CSV","Filters":"a>1"})", 10))), std::nullopt},
      {"a limit may stop the scan early", query(op("COPY_TO_FILE", op("LIMIT", csv_scan))), std::nullopt},
      {"a join over two whole scans of the file",
       query(op("COPY_TO_FILE", R"({"operator_type":"HASH_JOIN","children":[)" + csv_scan + "," +
                                    csv_scan + "]}")),
       1000},
      {"a join whose empty build side may have cut the probe short",
       query(op("COPY_TO_FILE", R"({"operator_type":"HASH_JOIN","children":[)" + csv_scan + "," +
                                    scan(R"x({"Function":"READ_CSV_AUTO","Filename(s)":"other.csv"})x", 0) +
                                    "]}")),
       std::nullopt},
      {"two scans of the file that disagree",
       query(op("COPY_TO_FILE", R"({"operator_type":"HASH_JOIN","children":[)" + csv_scan + "," +
                                    scan(R"x({"Function":"READ_CSV_AUTO","Filename(s)":"in.csv"})x", 7) +
                                    "]}")),
       std::nullopt},
      {"the scan of another file only", query(op("COPY_TO_FILE",
                                               scan(R"x({"Function":"READ_CSV_AUTO","Filename(s)":"x.csv"})x", 5))),
       std::nullopt},
      {"a table scan", query(op("COPY_TO_FILE", scan(R"({"Function":"SEQ_SCAN "})", 5))), std::nullopt},
      {"no scan", query(op("COPY_TO_FILE", op("PROJECTION", ""))), std::nullopt},
      {"not JSON", "{\"children\": [", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "p.json", c.profile);
    EXPECT_EQ(scan_tally_count(dir / "p.json", kSource), c.rows);
  }
  // A missing file and a directory give no count rather than an error, the same as broken JSON.
  EXPECT_EQ(scan_tally_count(dir / "missing.json", kSource), std::nullopt);
  EXPECT_EQ(scan_tally_count(dir.path(), kSource), std::nullopt);

  // What a sink's write statement handed to its writer.
  write_file(dir / "w.json", query(op("BATCH_COPY_TO_FILE", op("FILTER", csv_scan))));
  // The answer is the cardinality of the operator right under the writer: here the filter's 1, not
  // the scan's 1000. With the scan directly under the writer, as next, it is 1000.
  EXPECT_EQ(profiled_write_rows(dir / "w.json"), 1u);
  write_file(dir / "w.json", query(op("BATCH_INSERT", csv_scan)));
  EXPECT_EQ(profiled_write_rows(dir / "w.json"), 1000u);
  write_file(dir / "w.json", query(op("PROJECTION", csv_scan)));
  // With no writing operator at the top there is nothing to report.
  EXPECT_EQ(profiled_write_rows(dir / "w.json"), std::nullopt);
  // A NOT EXISTS over a materialized CTE: the delim join says 0 rows whatever it gave.
  const std::string delim = R"({"operator_type":"LEFT_DELIM_JOIN","operator_cardinality":0,"children":[)" + csv_scan +
                            "," + csv_scan + "]}";
  write_file(dir / "w.json", query(op("COPY_TO_FILE", R"({"operator_type":"CTE","operator_cardinality":0,"children":[)" +
                                                          csv_scan + "," + delim + "]}")));
  // Expects no count, because taking the reported 0 at face value would claim that an empty file
  // was written.
  EXPECT_EQ(profiled_write_rows(dir / "w.json"), std::nullopt);
}

// The readers of a relation are the stages that declare reading it; a mention in a stage's text
// counts only where the text may name any relation (user SQL, an expression).
TEST(StageReaders, AMentionCountsOnlyInTextNoCompilerWrote) {
  PlanStage wired = tally_view("keep", "SELECT * FROM \"src\" WHERE (amount >= 50)");
  wired.reads = {"src"};
  // Only the bare Src counts as a mention, compared without regard to case; the quoted 'src' is a
  // string and the last src is in a comment. Stage 3 holds just such a string and so reads
  // nothing.
  PlanStage user_sql = tally_view("q", "SELECT count(*) FROM Src, 'src' AS s -- src");
  PlanStage literal_only = tally_view("lit", "SELECT 'src' AS s");
  // A file reader's view names its options in words a relation could be called by.
  PlanStage header = csv_source("header");
  PlanStage reader_of_header = tally_view("h", "SELECT 1");
  reader_of_header.reads = {"other"};
  // Closes the text to searching, so only declared names count: "other" is read although SELECT 1
  // never mentions it.
  reader_of_header.reads_open = false;
  // The upper-case input shows that a declared main_input also matches src without regard to case,
  // even with the text closed.
  PlanStage sink = tally_sink("out", "SRC", "snk.csv");
  sink.reads_open = false;
  // A name of more than one word is looked for in the text as it is; a longer word is another name.
  PlanStage spaced = tally_view("sp", "SELECT * FROM \"My Node\" JOIN src2 USING (id)");
  // The positions are used as numbers below: 0 src, 1 keep, 2 q, 3 lit, 4 header, 5 h, 6 out, 7
  // sp. Insert new stages at the end, or renumber.
  const std::vector<PlanStage> stages = {csv_source("src"), wired, user_sql, literal_only, header, reader_of_header, sink,
                                         spaced};
  const StageReaders readers(stages);
  struct Case {
    std::size_t stage;
    const char* relation;
    bool reads;
  };
  for (const Case& c : {Case{1, "src", true}, Case{2, "src", true}, Case{3, "src", false}, Case{0, "header", false},
                        Case{5, "header", false}, Case{5, "other", true}, Case{6, "src", true}}) {
    SCOPED_TRACE(std::to_string(c.stage) + " " + c.relation);
    EXPECT_EQ(readers.reads(c.stage, c.relation), c.reads);
  }
  // src is read by the filter, the user's SQL and the sink: no one reader, and read later.
  EXPECT_EQ(readers.only_reader(0, "src"), std::nullopt);
  EXPECT_TRUE(readers.read_later(0, "src"));
  // The search starts after the given stage. Stage 2 reads src itself but is left out, and stage 7
  // names only src2, so the sink at 6 is the one reader left.
  EXPECT_EQ(readers.only_reader(2, "src"), 6u);
  EXPECT_FALSE(readers.read_later(4, "header"));
  EXPECT_TRUE(readers.reads(7, "my node"));
  EXPECT_EQ(readers.only_reader(0, "My Node"), 7u);
  EXPECT_EQ(readers.only_reader(0, "src2"), 7u);
  // Stage 7 does read My Node, but nothing comes after it.
  EXPECT_FALSE(readers.read_later(7, "my node"));
  // A name must match whole: "my nod" is only the beginning of My Node.
  EXPECT_FALSE(readers.read_later(0, "my nod"));
}
