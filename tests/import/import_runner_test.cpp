// `sorbel-runner import` as a user runs it: the real program in a temporary folder, its report,
// its exit codes, and an imported job that the runner then validates and runs on CSV files,
// its output read back with our duckdb.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/import/import_run_support.h"

namespace sorbel::e2e {
namespace {

using import_test::Component;
using import_test::Connection;
using import_test::job_file;

constexpr std::string_view kUsageStart = "sorbel-runner import - convert a folder of legacy job files\n\nUSAGE:\n";

TEST(ImportRunner, UsageAndArgumentErrors) {
  TempDir dir;
  fs::create_directories(dir.path() / "jobs");
  write_text(dir.path() / "file.txt", "x");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"import"}, {"import", "-h"}, {"import", "--help"}, {"import", ""}}) {
    auto r = run_runner(args, dir.path());
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.size(), 871u);
    EXPECT_TRUE(r.out.starts_with(kUsageStart));
    EXPECT_TRUE(r.out.ends_with("--strict exits 1 when any job needs attention, for a CI gate.\n\n"));
    EXPECT_EQ(r.err, "");
  }
  struct ErrorCase {
    std::vector<std::string> args;
    const char* err;
  };
  const ErrorCase errors[] = {
      {{"import", "jobs", "--out"}, "sorbel-runner: --out needs a directory\n"},
      {{"import", "jobs", "--limit", "5"}, "sorbel-runner: unknown option --limit\n"},
      {{"import", "jobs", "-h"}, "sorbel-runner: unknown option -h\n"},
      {{"import", "--json"}, "sorbel-runner: --json is not a directory\n"},
      {{"import", "missing"}, "sorbel-runner: missing is not a directory\n"},
      {{"import", "file.txt", "--strict"}, "sorbel-runner: file.txt is not a directory\n"},
  };
  for (const ErrorCase& c : errors) {
    auto r = run_runner(c.args, dir.path());
    EXPECT_EQ(r.code, 2) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(dir.path() / "imported"));
}

TEST(ImportRunner, ReportsAndTheStrictGate) {
  TempDir dir;
  write_text(dir.path() / "notes" / "routine.item", "package routines;");
  write_text(dir.path() / "mixed" / "routine.item", "package routines;");
  write_text(dir.path() / "mixed" / "Review.item", job_file({Component{"tFooBar", "tFooBar_1"}, Component{"tFooBar", "tFooBar_2"}}));

  auto only_skips = run_runner({"import", "notes", "--strict", "--out", "o1"}, dir.path());
  EXPECT_EQ(only_skips.code, 0) << only_skips.err;
  EXPECT_EQ(only_skips.out,
            "  skip    routine  not a job (no process declaration)\n\n"
            "1 file(s): 0 held a job, 1 were not jobs\n0 job(s): 0 clean, 0 need review, 0 failed -> o1\n");

  auto review = run_runner({"import", "mixed", "--out", "o2"}, dir.path());
  EXPECT_EQ(review.code, 0);
  const std::string warning =
      ": no Sorbel equivalent for tFooBar; the node was imported as a placeholder and needs replacing by hand\n";
  EXPECT_EQ(review.out, "  review  Review  (2 to resolve)\n            tFooBar_1" + warning + "            tFooBar_2" +
                            warning + "  skip    routine  not a job (no process declaration)\n\n"
                            "2 file(s): 1 held a job, 1 were not jobs\n1 job(s): 0 clean, 1 need review, 0 failed -> o2\n"
                            "\nno equivalent yet, most used first:\n     2  tFooBar\n");
  EXPECT_TRUE(fs::exists(dir.path() / "o2" / "Review.json"));
  EXPECT_EQ(run_runner({"import", "mixed", "--out", "o2", "--strict"}, dir.path()).code, 1);

  auto json = run_runner({"import", "mixed", "--json", "--out", "o3", "--strict"}, dir.path());
  EXPECT_EQ(json.code, 1);
  const Json doc = Json::parse(json.out);
  EXPECT_EQ(doc["summary"].dump(), R"({"total":2,"clean":0,"needsAttention":1,"failed":0,"skipped":1,"expandedJoblets":0,"unmapped":{"tFooBar":2}})");
  EXPECT_EQ(doc["jobs"][0]["written"], "o3/Review.json");
  EXPECT_EQ(doc["jobs"][0]["source"], "mixed/Review.item");
  EXPECT_EQ(doc["jobs"][1]["written"], nullptr);

  write_text(dir.path() / "broken" / "Cut.item", "<ProcessType><node componentName=");
  auto failed = run_runner({"import", "broken", "--strict", "--out", "o4"}, dir.path());
  EXPECT_EQ(failed.code, 1);
  EXPECT_TRUE(failed.out.starts_with("  FAILED  Cut  talend import: malformed XML at ")) << failed.out;
  EXPECT_FALSE(fs::exists(dir.path() / "o4" / "Cut.json"));
}


// A delimited-file input, a mapper and a delimited output, as the designer writes them.
std::string orders_job(const std::string& filter) {
  const std::string columns =
      "    <metadata connector=\"FLOW\"><column name=\"id\" type=\"id_Integer\"/>"
      "<column name=\"customer\" type=\"id_String\"/><column name=\"amount\" type=\"id_String\"/></metadata>\n";
  std::string filter_attrs;
  if (!filter.empty())
    filter_attrs = " activateExpressionFilter=\"true\" expressionFilter=\"" + import_test::xml_attr(filter) + "\"";
  const std::string mapper =
      "    <nodeData><inputTables name=\"row1\"><mapperTableEntries name=\"id\" type=\"id_Integer\"/>"
      "<mapperTableEntries name=\"customer\" type=\"id_String\"/><mapperTableEntries name=\"amount\" type=\"id_String\"/>"
      "</inputTables><outputTables name=\"out1\"" + filter_attrs + ">"
      "<mapperTableEntries name=\"id\" expression=\"row1.id\" type=\"id_Integer\"/>"
      "<mapperTableEntries name=\"who\" expression=\"row1.customer.toUpperCase()\" type=\"id_String\"/>"
      "<mapperTableEntries name=\"amount\" expression=\"row1.amount\" type=\"id_String\"/>"
      "</outputTables></nodeData>\n";
  return job_file(
      {Component{"tFileInputDelimited", "tFileInputDelimited_1",
                 {{"FILENAME", "\"orders.csv\""}, {"FIELDSEPARATOR", "\",\""}, {"HEADER", "1"}}, columns, 100, 100},
       Component{"tMap", "tMap_1", {}, mapper, 300, 100},
       Component{"tFileOutputDelimited", "tFileOutputDelimited_1",
                 {{"FILENAME", "\"out.csv\""}, {"FIELDSEPARATOR", "\",\""}, {"INCLUDEHEADER", "true"}}, "", 500, 100}},
      {Connection{"tFileInputDelimited_1", "tMap_1", "FLOW", "row1"},
       Connection{"tMap_1", "tFileOutputDelimited_1", "FLOW", "out1"}},
      {"tFileInputDelimited_1"});
}

TEST(ImportRunner, AnImportedJobValidatesAndRuns) {
  TempDir dir;
  write_text(dir.path() / "jobs" / "Orders_0.1.item", orders_job(""));
  write_text(dir.path() / "orders.csv", "id,customer,amount\n1,alice,10.5\n2,bob,3\n");
  auto imported = run_runner({"import", "jobs", "--strict"}, dir.path());
  ASSERT_EQ(imported.code, 0) << imported.out << imported.err;
  EXPECT_EQ(imported.out, "  ok      Orders\n\n1 file(s): 1 held a job, 0 were not jobs\n"
                          "1 job(s): 1 clean, 0 need review, 0 failed -> imported\n");

  auto valid = run_runner({"validate", "imported/Orders.json"}, dir.path());
  EXPECT_EQ(valid.code, 0) << valid.out << valid.err;
  auto run = run_runner({"--pipeline", "imported/Orders.json"}, dir.path());
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  auto rows = run_program(duckdb_bin(), {"-list", "-noheader", "-c",
                                         "SELECT id, who, amount FROM read_csv('out.csv', all_varchar=true) ORDER BY id"},
                          dir.path());
  EXPECT_EQ(rows.code, 0) << rows.err;
  EXPECT_EQ(rows.out, "1|ALICE|10.5\n2|BOB|3\n");
}

// Imports the one job in jobs/ clean, validates and runs it, and returns out.csv as written.
std::string import_and_run(const fs::path& dir) {
  import_clean_and_run(dir);
  return fs::exists(dir / "out.csv") ? read_text(dir / "out.csv") : std::string("(no out.csv)");
}

// Dates in the file's own patterns are read with them and written with the output's: the
// import once dropped the patterns, so the job imported clean and failed on its first row.
TEST(ImportRunner, DatePatternsOfTheJobReadAndWriteItsFiles) {
  TempDir dir;
  const std::string mapper =
      "    <nodeData><inputTables name=\"row1\"><mapperTableEntries name=\"id\" type=\"id_Integer\"/>"
      "<mapperTableEntries name=\"born\" type=\"id_Date\"/><mapperTableEntries name=\"seen\" type=\"id_Date\"/>"
      "</inputTables><outputTables name=\"out1\">"
      "<mapperTableEntries name=\"id\" expression=\"row1.id\" type=\"id_Integer\"/>"
      "<mapperTableEntries name=\"born\" expression=\"row1.born\" type=\"id_Date\"/>"
      "<mapperTableEntries name=\"seen\" expression=\"row1.seen\" type=\"id_Date\"/>"
      "</outputTables></nodeData>\n";
  write_text(dir.path() / "jobs" / "Job.item",
             job_file({Component{"tFileInputDelimited", "in_1",
                                 {{"FILENAME", "\"people.csv\""}, {"FIELDSEPARATOR", "\";\""}, {"HEADER", "1"}},
                                 metadata({{"id", "id_Integer"},
                                           {"born", "id_Date", "\"dd-MM-yyyy\""},
                                           {"seen", "id_Date", "\"dd-MM-yyyy HH:mm\""}})},
                       Component{"tMap", "tMap_1", {}, mapper},
                       Component{"tFileOutputDelimited", "out_1",
                                 {{"FILENAME", "\"out.csv\""}, {"FIELDSEPARATOR", "\",\""}, {"INCLUDEHEADER", "true"}},
                                 metadata({{"id", "id_Integer"},
                                           {"born", "id_Date", "\"yyyy/MM/dd\""},
                                           {"seen", "id_Date", "\"dd.MM.yyyy HH:mm\""}})}},
                      {Connection{"in_1", "tMap_1", "FLOW", "row1"}, Connection{"tMap_1", "out_1", "FLOW", "out1"}}));
  write_text(dir.path() / "people.csv", "id;born;seen\n1;31-01-1990;01-02-2024 10:30\n2;01-12-1985;02-02-2024 23:05\n");
  EXPECT_EQ(import_and_run(dir.path()), "id,born,seen\n1,1990/01/31,01.02.2024 10:30\n2,1985/12/01,02.02.2024 23:05\n");
}

// A uniqueness check between a delimited input and two delimited outputs, run on 200,000 rows
// over 5,000 keys. The job keeps the first row read of each key and sends every later one down
// its DUPLICATE flow with the input's columns. The import once sent the unique rows down that
// flow too, and kept an arbitrary row of each key.
TEST(ImportRunner, AUniqueCheckKeepsTheFirstRowReadAndSendsTheDuplicatesOn) {
  TempDir dir;
  std::string data = "k;seq\n";
  std::uint64_t x = 7;
  for (int i = 0; i < 200000; ++i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    data += std::to_string((x >> 33) % 5000) + ";" + std::to_string(i) + "\n";
  }
  write_text(dir.path() / "in.csv", data);
  auto output = [](const std::string& unique, const std::string& file) {
    return Component{"tFileOutputDelimited", unique,
                     {{"FILENAME", "\"" + file + "\""}, {"FIELDSEPARATOR", "\",\""}, {"INCLUDEHEADER", "true"}},
                     metadata({{"k", "id_Integer"}, {"seq", "id_Integer"}})};
  };
  write_text(dir.path() / "jobs" / "Job.item",
             job_file({Component{"tFileInputDelimited", "in_1",
                                 {{"FILENAME", "\"in.csv\""}, {"FIELDSEPARATOR", "\";\""}, {"HEADER", "1"}},
                                 metadata({{"k", "id_Integer"}, {"seq", "id_Integer"}})},
                       Component{"tUniqRow", "uniq_1", {},
                                 metadata({{"k", "id_Integer"}, {"seq", "id_Integer"}}) +
                                     import_test::table_param("UNIQUE_KEY",
                                                              {{{"SCHEMA_COLUMN", "k"}, {"KEY_ATTRIBUTE", "true"},
                                                                {"CASE_SENSITIVE", "false"}},
                                                               {{"SCHEMA_COLUMN", "seq"}, {"KEY_ATTRIBUTE", "false"},
                                                                {"CASE_SENSITIVE", "false"}}})},
                       output("out_1", "out.csv"), output("dup_1", "dups.csv")},
                      {Connection{"in_1", "uniq_1", "FLOW", "row1"}, Connection{"uniq_1", "out_1", "UNIQUE", "uniques"},
                       Connection{"uniq_1", "dup_1", "DUPLICATE", "duplicates"}}));
  const std::string out = import_and_run(dir.path());
  ASSERT_TRUE(fs::exists(dir.path() / "dups.csv")) << out;
  EXPECT_TRUE(read_text(dir.path() / "dups.csv").starts_with("k,seq\n"));
  auto rows = run_program(duckdb_bin(),
                          {"-list", "-noheader", "-c",
                           "CREATE VIEW i AS SELECT * FROM read_csv('in.csv', delim=';');"
                           "CREATE VIEW u AS SELECT * FROM read_csv('out.csv');"
                           "CREATE VIEW d AS SELECT * FROM read_csv('dups.csv');"
                           "SELECT (SELECT count(*) FROM u), "
                           "(SELECT count(*) FROM u JOIN (SELECT k, min(seq) AS seq FROM i GROUP BY k) USING (k, seq)), "
                           "(SELECT count(*) FROM d), (SELECT count(*) FROM d JOIN u USING (k, seq)), "
                           "(SELECT count(*) FROM (SELECT * FROM u UNION ALL SELECT * FROM d) JOIN i USING (k, seq))"},
                          dir.path());
  ASSERT_EQ(rows.code, 0) << rows.err;
  // Every key once, each with its first row; the others are the duplicates, none of them kept.
  EXPECT_EQ(rows.out, "5000|5000|195000|0|200000\n");
}

// A delimited input's REJECT flow carries the rows whose typed columns do not read, as the
// job's did; it once carried the rows that did read, and the reject read of a file without its
// header line failed to bind.
TEST(ImportRunner, ADelimitedInputsRejectFlowCarriesTheRowsThatDoNotRead) {
  TempDir dir;
  auto output = [](const std::string& unique, const std::string& file) {
    return Component{"tFileOutputDelimited", unique,
                     {{"FILENAME", "\"" + file + "\""}, {"FIELDSEPARATOR", "\",\""}, {"INCLUDEHEADER", "true"}}};
  };
  write_text(dir.path() / "jobs" / "Job.item",
             job_file({Component{"tFileInputDelimited", "in_1",
                                 {{"FILENAME", "\"in.csv\""}, {"FIELDSEPARATOR", "\";\""}, {"HEADER", "1"}},
                                 metadata({{"id", "id_Integer"}, {"born", "id_Date", "\"dd-MM-yyyy\""}})},
                       output("ok_1", "ok.csv"), output("bad_1", "bad.csv")},
                      {Connection{"in_1", "ok_1", "FLOW", "row1"}, Connection{"in_1", "bad_1", "REJECT", "row2"}}));
  write_text(dir.path() / "in.csv", "id;born\n1;31-01-2000\n2;2000-01-31\n");
  auto imported = run_runner({"import", "jobs"}, dir.path());
  ASSERT_EQ(imported.code, 0) << imported.err;
  EXPECT_NE(imported.out.find("in_1: the rows its REJECT flow takes to bad_1 carry __node_id"), std::string::npos)
      << imported.out;
  auto valid = run_runner({"validate", "imported/Job.json"}, dir.path());
  EXPECT_EQ(valid.code, 0) << valid.out << valid.err;
  auto run = run_runner({"--pipeline", "imported/Job.json"}, dir.path());
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(read_text(dir.path() / "ok.csv"), "id,born\n1,2000-01-31\n");
  EXPECT_TRUE(read_text(dir.path() / "bad.csv")
                  .starts_with("id,born,__node_id,__error_code,__rejected_at\n2,2000-01-31,in_1,parse_error,"))
      << read_text(dir.path() / "bad.csv");
}

// Fixed rows in each of the job's three modes, sorted and written to a file. The import once
// made one row of empty texts of the table and text modes, dropped the number of rows, and
// dropped the sort's criteria, so the rows came out unsorted; a numeric criterion must compare
// the file's texts as numbers (10 after 9 descending would be text order).
struct FixedRowsCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> params;
  std::string tables;
  std::vector<std::vector<std::pair<std::string, std::string>>> criteria;
  const char* out;
};

class ImportedFixedRows : public testing::TestWithParam<FixedRowsCase> {};

TEST_P(ImportedFixedRows, AreTheRowsTheJobWrites) {
  const FixedRowsCase& c = GetParam();
  TempDir dir;
  const std::string columns = metadata({{"name", "id_String"}, {"amount", "id_Integer"}});
  write_text(dir.path() / "jobs" / "Job.item",
             job_file({Component{"tFixedFlowInput", "rows_1", c.params, columns + c.tables},
                       Component{"tSortRow", "sort_1", {}, columns + import_test::table_param("CRITERIA", c.criteria)},
                       Component{"tFileOutputDelimited", "out_1",
                                 {{"FILENAME", "\"out.csv\""}, {"FIELDSEPARATOR", "\",\""}, {"INCLUDEHEADER", "true"}},
                                 columns}},
                      {Connection{"rows_1", "sort_1", "FLOW", "row1"}, Connection{"sort_1", "out_1", "FLOW", "row2"}}));
  EXPECT_EQ(import_and_run(dir.path()), c.out);
}

using Criterion = std::vector<std::pair<std::string, std::string>>;
const Criterion kAmountDown = {{"COLNAME", "amount"}, {"SORT", "num"}, {"ORDER", "desc"}};
const Criterion kNameUp = {{"COLNAME", "name"}, {"SORT", "alpha"}, {"ORDER", "asc"}};

INSTANTIATE_TEST_SUITE_P(
    Modes, ImportedFixedRows,
    testing::Values(
        FixedRowsCase{"table_by_number_then_name",
                      {{"USE_SINGLEMODE", "false"}, {"USE_INTABLE", "true"}, {"NB_ROWS", "1"}},
                      import_test::table_param("INTABLE", {{{"name", "\"bob\""}, {"amount", "9"}},
                                                           {{"name", "\"ann\""}, {"amount", "10"}},
                                                           {{"name", "\"cy\""}, {"amount", "9"}}}),
                      {kAmountDown, kNameUp},
                      "name,amount\nann,10\nbob,9\ncy,9\n"},
        FixedRowsCase{"inline_text_twice",
                      {{"USE_INLINECONTENT", "true"}, {"NB_ROWS", "2"}, {"ROWSEPARATOR", "\"\\n\""},
                       {"FIELDSEPARATOR", "\";\""}, {"INLINECONTENT", "cy;9\nann;10\nbob;9\n"}},
                      "", {kNameUp},
                      "name,amount\nann,10\nann,10\nbob,9\nbob,9\ncy,9\ncy,9\n"},
        FixedRowsCase{"single_row_three_times",
                      {{"USE_SINGLEMODE", "true"}, {"NB_ROWS", "3"}},
                      import_test::table_param("VALUES", {{{"SCHEMA_COLUMN", "name"}, {"VALUE", "\"ann\""}},
                                                          {{"SCHEMA_COLUMN", "amount"}, {"VALUE", "10"}}}),
                      {kAmountDown}, "name,amount\nann,10\nann,10\nann,10\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A job whose mapper looks the orders (id, cust) up in the customers (id, name) and writes
// id and name to out.csv. `lookup_attributes` go on the lookup table, whose key entry is
// id = row1.cust when `keyed`.
void write_lookup_job(const fs::path& dir, const std::string& lookup_attributes, bool keyed) {
  const std::string key = keyed ? "<mapperTableEntries name=\"id\" type=\"id_Integer\" expression=\"row1.cust\"/>"
                                : "<mapperTableEntries name=\"id\" type=\"id_Integer\"/>";
  const std::string mapper =
      "    <nodeData><inputTables name=\"row1\"><mapperTableEntries name=\"id\" type=\"id_Integer\"/>"
      "<mapperTableEntries name=\"cust\" type=\"id_Integer\"/></inputTables>"
      "<inputTables name=\"row2\"" + lookup_attributes + ">" + key +
      "<mapperTableEntries name=\"name\" type=\"id_String\"/></inputTables>"
      "<outputTables name=\"out1\">"
      "<mapperTableEntries name=\"id\" expression=\"row1.id\" type=\"id_Integer\"/>"
      "<mapperTableEntries name=\"name\" expression=\"row2.name\" type=\"id_String\"/>"
      "</outputTables></nodeData>\n";
  write_text(dir / "jobs" / "Job.item",
             job_file({Component{"tFileInputDelimited", "orders",
                                 {{"FILENAME", "\"orders.csv\""}, {"FIELDSEPARATOR", "\",\""}, {"HEADER", "1"}},
                                 metadata({{"id", "id_Integer"}, {"cust", "id_Integer"}})},
                       Component{"tFileInputDelimited", "customers",
                                 {{"FILENAME", "\"customers.csv\""}, {"FIELDSEPARATOR", "\",\""}, {"HEADER", "1"}},
                                 metadata({{"id", "id_Integer"}, {"name", "id_String"}})},
                       Component{"tMap", "tMap_1", {}, mapper},
                       Component{"tFileOutputDelimited", "out_1",
                                 {{"FILENAME", "\"out.csv\""}, {"FIELDSEPARATOR", "\",\""}, {"INCLUDEHEADER", "true"}},
                                 metadata({{"id", "id_Integer"}, {"name", "id_String"}})}},
                      {Connection{"orders", "tMap_1", "FLOW", "row1"}, Connection{"customers", "tMap_1", "FLOW", "row2"},
                       Connection{"tMap_1", "out_1", "FLOW", "out1"}}));
}

// out.csv's rows as id|name in order, a missing name shown as "-".
std::string written_lookup_rows(const fs::path& dir) {
  return run_program(duckdb_bin(), {"-list", "-noheader", "-c",
                                    "SELECT id, coalesce(name, '-') FROM read_csv('out.csv', all_varchar=true) "
                                    "ORDER BY id, name"},
                     dir)
      .out;
}

// A lookup keyed by a column the job declares id_Integer matches as numbers: "02" is the key 2,
// as it was in the job. Compared as text it matched nothing and the run still said ok.
TEST(ImportRunner, LookupKeysAreComparedAsTheTypesTheJobDeclares) {
  TempDir dir;
  write_lookup_job(dir.path(), " innerJoin=\"true\"", true);
  write_text(dir.path() / "orders.csv", "id,cust\n1,02\n2,3\n3,9\n");
  write_text(dir.path() / "customers.csv", "id,name\n2,Ann\n3,Bob\n");
  const std::string out = import_and_run(dir.path());
  EXPECT_EQ(written_lookup_rows(dir.path()), "1|Ann\n2|Bob\n") << out;
}

// A lookup that lists a key twice ("02" and "2", one Integer key), run in each matching mode:
// the job's unique match meets the last row read of a key, a first match the first, all
// matches every row, and a lookup without keys every row of the lookup. The import once joined
// every match whatever the mode (4 rows for the job's 3), and refused a lookup without keys.
struct MatchCase {
  const char* name;
  const char* mode;
  bool keyed;
  const char* rows;  // id|name, ordered
};

class ImportedLookupMatches : public testing::TestWithParam<MatchCase> {};

TEST_P(ImportedLookupMatches, MeetTheRowsTheJobMeets) {
  const MatchCase& c = GetParam();
  TempDir dir;
  write_lookup_job(dir.path(), " matchingMode=\"" + std::string(c.mode) + "\"", c.keyed);
  write_text(dir.path() / "orders.csv", "id,cust\n1,2\n2,3\n3,9\n");
  write_text(dir.path() / "customers.csv", "id,name\n02,Ann\n3,Bob\n2,Annie\n");
  const std::string out = import_and_run(dir.path());
  EXPECT_EQ(written_lookup_rows(dir.path()), c.rows) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ImportedLookupMatches,
    testing::Values(MatchCase{"unique_match_meets_the_last_row", "UNIQUE_MATCH", true, "1|Annie\n2|Bob\n3|-\n"},
                    MatchCase{"first_match_meets_the_first_row", "FIRST_MATCH", true, "1|Ann\n2|Bob\n3|-\n"},
                    MatchCase{"all_matches", "ALL_MATCHES", true, "1|Ann\n1|Annie\n2|Bob\n3|-\n"},
                    MatchCase{"all_rows_without_keys", "ALL_ROWS", false,
                              "1|Ann\n1|Annie\n1|Bob\n2|Ann\n2|Annie\n2|Bob\n3|Ann\n3|Annie\n3|Bob\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The columns of a delimited file are read as the types the job declares, so a number
// comparison compares numbers: 10 is above 9. Read as text, the comparison once failed the run.
TEST(ImportRunner, ANumberComparisonComparesTheNumbersTheJobReads) {
  TempDir dir;
  write_text(dir.path() / "jobs" / "Big.item", orders_job("row1.id > 9"));
  write_text(dir.path() / "orders.csv", "id,customer,amount\n9,alice,10.5\n10,bob,3\n");
  ASSERT_EQ(run_runner({"import", "jobs"}, dir.path()).code, 0);
  auto run = run_runner({"--pipeline", "imported/Big.json"}, dir.path());
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(read_text(dir.path() / "out.csv"), "id,who,amount\n10,BOB,3\n");
}

}  // namespace
}  // namespace sorbel::e2e
