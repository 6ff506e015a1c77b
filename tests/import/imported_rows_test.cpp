// Imported jobs run on local files give the rows the job computes from its own parameters:
// file masks, rejected and duplicate rows, letter case, missing values, quotes and bad values.
// Each job is written in the shape the designer writes it, imported with the real
// sorbel-runner, validated, run, and its output read back with our duckdb; the expected rows
// are worked out from the job's settings by hand.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "tests/import/import_run_support.h"

namespace sorbel::e2e {
namespace {

using import_test::Component;
using import_test::Connection;
using import_test::job_file;
using import_test::table_param;

using Params = std::vector<std::pair<std::string, std::string>>;

// A file list iterating into a flow of the current file's name, written to out.csv, over
// in/a.csv, in/B.CSV, in/c.txt and in/sub/d.csv. The import once listed every file of the
// folder, whatever the masks said.
struct FileListCase {
  const char* name;
  Params params;
  const char* mask;  // the FILEMASK cell as written
  const char* files;  // the names the job lists, in name order
};

class ImportedFileList : public testing::TestWithParam<FileListCase> {};

TEST_P(ImportedFileList, ListsTheFilesTheJobLists) {
  const FileListCase& c = GetParam();
  TempDir dir;
  for (const char* file : {"in/a.csv", "in/B.CSV", "in/c.txt", "in/sub/d.csv"}) write_text(dir.path() / file, "x\n");
  Params params = {{"DIRECTORY", "\"in\""},       {"LIST_MODE", "FILES"},        {"INCLUDSUBDIR", "false"},
                   {"CASE_SENSITIVE", "YES"},     {"GLOBEXPRESSIONS", "true"},   {"IFEXCLUDE", "false"},
                   {"EXCLUDEFILEMASK", "\"*.txt\""}, {"ORDER_BY_NOTHING", "true"}, {"ORDER_ACTION_ASC", "true"}};
  for (const auto& [name, value] : c.params)
    for (auto& p : params)
      if (p.first == name) p.second = value;
  write_text(dir.path() / "jobs" / "Job.item",
             job_file({Component{"tFileList", "tFileList_1", params, table_param("FILES", {{{"FILEMASK", c.mask}}})},
                       Component{"tIterateToFlow", "tIterateToFlow_1", {},
                                 metadata({{"name", "id_String"}}) +
                                     table_param("MAPPING", {{{"SCHEMA_COLUMN", "name"},
                                                              {"VALUE", "((String)globalMap.get(\"tFileList_1_CURRENT_FILE\"))"}}})},
                       delimited_output("out_1", "out.csv", metadata({{"name", "id_String"}}))},
                      {Connection{"tFileList_1", "tIterateToFlow_1", "ITERATE"},
                       Connection{"tIterateToFlow_1", "out_1", "FLOW", "row1"}},
                      {"tFileList_1"}));
  import_clean_and_run(dir.path());
  EXPECT_EQ(query_rows(dir.path(), "SELECT string_agg(name, ' ' ORDER BY name) FROM read_csv('out.csv')"),
            std::string(c.files) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Masks, ImportedFileList,
    testing::Values(FileListCase{"glob_with_case", {}, "\"*.csv\"", "a.csv"},
                    FileListCase{"glob_without_case", {{"CASE_SENSITIVE", "NO"}}, "\"*.csv\"", "B.CSV a.csv"},
                    FileListCase{"subfolders", {{"INCLUDSUBDIR", "true"}}, "\"*.csv\"", "a.csv d.csv"},
                    FileListCase{"regular_expression", {{"GLOBEXPRESSIONS", "false"}}, "\".*\\\\.txt\"", "c.txt"},
                    FileListCase{"every_file", {}, "\"*\"", "B.CSV a.csv c.txt"}),
    [](const auto& info) { return std::string(info.param.name); });



Component delimited_input(const std::string& unique, const std::string& file, const std::string& columns,
                          Params extra = {}) {
  Params params = {{"FILENAME", "\"" + file + "\""}, {"FIELDSEPARATOR", "\";\""}, {"HEADER", "1"}};
  params.insert(params.end(), extra.begin(), extra.end());
  return Component{"tFileInputDelimited", unique, params, columns};
}

// Users looked up in a table of their sex, a user without one left with nothing: the job tests
// the missing value with == null, and writes it into a text as "null". The import once compared
// with = NULL, which is never true, so the user without a sex came out "Female", and made the
// whole text NULL.
TEST(ImportedValues, MissingValuesAreTestedAndWrittenAsTheJobDoes) {
  TempDir dir;
  write_text(dir.path() / "users.csv", "id;name\n1;Ann\n2;Bob\n3;Cy\n");
  write_text(dir.path() / "sexes.csv", "id;sex\n1;F\n2;M\n");
  const std::string users = metadata({{"id", "id_Integer"}, {"name", "id_String"}});
  const std::string sexes = metadata({{"id", "id_Integer"}, {"sex", "id_String"}});
  const std::string mapper = import_test::mapper_node_data(
      import_test::mapper_input_table("row1", "", {{"id", "id_Integer"}, {"name", "id_String"}}) +
      import_test::mapper_input_table("row2", " matchingMode=\"UNIQUE_MATCH\" lookupMode=\"LOAD_ONCE\"",
                  {{"id", "id_Integer", "row1.id"}, {"sex", "id_String"}}) +
      import_test::mapper_output_table("out1", "",
                   {{"id", "id_Integer", "row1.id"},
                    {"label", "id_String", "row1.name + \" \" + row2.sex"},
                    {"gender", "id_String", "row2.sex == null ? null : (row2.sex.equals(\"M\") ? \"Male\" : \"Female\")"}}));
  write_text(dir.path() / "jobs" / "Job.item",
             job_file({delimited_input("users_1", "users.csv", users), delimited_input("sexes_1", "sexes.csv", sexes),
                       Component{"tMap", "tMap_1", {}, mapper}, delimited_output("out_1", "out.csv")},
                      {Connection{"users_1", "tMap_1", "FLOW", "row1"}, Connection{"sexes_1", "tMap_1", "FLOW", "row2"},
                       Connection{"tMap_1", "out_1", "FLOW", "out1"}},
                      {"users_1", "sexes_1"}));
  import_clean_and_run(dir.path());
  EXPECT_EQ(query_rows(dir.path(), "SELECT id, label, coalesce(gender, '-') FROM read_csv('out.csv') ORDER BY id"),
            "1|Ann F|Female\n2|Bob M|Male\n3|Cy null|-\n");
}


// Users joined to their accounts (inner join on id) and written by region: EU users to eu.csv
// (a filter), the rest caught by a reject output in rest.csv. User 3 has no account. An output
// reject catches the joined rows no other output took, an inner-join reject the users without
// an account, a table that is both gets both. The import once fed the reject output the
// ordinary rows: every joined row, or the matched users where the inner-join reject holds the
// unmatched one.
struct RejectCase {
  const char* name;
  const char* flags;  // the reject attributes of the rest table
  const char* rest;   // the ids rest.csv holds
};

class ImportedMapperRejects : public testing::TestWithParam<RejectCase> {};

TEST_P(ImportedMapperRejects, CatchTheRowsTheJobRejects) {
  TempDir dir;
  write_text(dir.path() / "users.csv", "id;name;region\n1;Ann;EU\n2;Bob;US\n3;Cy;EU\n4;Di;APAC\n");
  write_text(dir.path() / "accounts.csv", "id;plan\n1;gold\n2;free\n4;free\n");
  const std::string users = metadata({{"id", "id_Integer"}, {"name", "id_String"}, {"region", "id_String"}});
  const std::string accounts = metadata({{"id", "id_Integer"}, {"plan", "id_String"}});
  const std::vector<std::vector<std::string>> columns = {
      {"id", "id_Integer", "row1.id"}, {"name", "id_String", "row1.name"}, {"plan", "id_String", "row2.plan"}};
  const std::string mapper = import_test::mapper_node_data(
      import_test::mapper_input_table("row1", " matchingMode=\"UNIQUE_MATCH\" lookupMode=\"LOAD_ONCE\"",
                  {{"id", "id_Integer"}, {"name", "id_String"}, {"region", "id_String"}}) +
      import_test::mapper_input_table("row2", " matchingMode=\"UNIQUE_MATCH\" lookupMode=\"LOAD_ONCE\" innerJoin=\"true\"",
                  {{"id", "id_Integer", "row1.id"}, {"plan", "id_String"}}) +
      import_test::mapper_output_table("eu", " activateExpressionFilter=\"true\" expressionFilter=\"row1.region.equals(&quot;EU&quot;)\"",
                   columns) +
      import_test::mapper_output_table("rest", GetParam().flags, columns));
  write_text(dir.path() / "jobs" / "Job.item",
             job_file({delimited_input("users_1", "users.csv", users),
                       delimited_input("accounts_1", "accounts.csv", accounts), Component{"tMap", "tMap_1", {}, mapper},
                       delimited_output("eu_1", "eu.csv"), delimited_output("rest_1", "rest.csv")},
                      {Connection{"users_1", "tMap_1", "FLOW", "row1"}, Connection{"accounts_1", "tMap_1", "FLOW", "row2"},
                       Connection{"tMap_1", "eu_1", "FLOW", "eu"}, Connection{"tMap_1", "rest_1", "FLOW", "rest"}},
                      {"users_1", "accounts_1"}));
  import_clean_and_run(dir.path());
  auto ids = [&](const char* file) {
    return query_rows(dir.path(), std::string("SELECT string_agg(id, ' ' ORDER BY id) FROM read_csv('") + file + "')");
  };
  EXPECT_EQ(ids("eu.csv"), "1\n");  // Cy is in the EU too, but has no account
  EXPECT_EQ(ids("rest.csv"), std::string(GetParam().rest) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ImportedMapperRejects,
    testing::Values(RejectCase{"output_reject", " reject=\"true\" rejectInnerJoin=\"false\"", "2 4"},
                    RejectCase{"inner_join_reject", " reject=\"false\" rejectInnerJoin=\"true\"", "3"},
                    RejectCase{"both", " reject=\"true\" rejectInnerJoin=\"true\"", "2 3 4"}),
    [](const auto& info) { return std::string(info.param.name); });


// People sorted by last name, then checked unique on last and first name ignoring letter case
// (the CASE_SENSITIVE box of both key columns off), the first row read of each name kept in
// out.csv and the later ones written to dups.csv. The import once compared the names with their
// case, so "dupont;jean" and "Dupont;Jean" were both kept, and the check gave its rows back
// grouped by key rather than in the order read, so on a few thousand rows the sort before it
// was lost.
TEST(ImportedValues, AUniqueCheckIgnoresCaseAndKeepsTheSortedOrder) {
  TempDir dir;
  // The job's rows: sorted by last name in binary order (capitals first, as the job's
  // alphabetic sort compares), then the first of each name ignoring case.
  std::vector<std::pair<std::string, std::string>> people = {
      {"dupont", "jean"}, {"Martin", "Paul"}, {"Dupont", "Jean"}, {"martin", "paul"}, {"Abel", "Eve"}};
  for (int i = 0; i < 3000; ++i) {
    const std::string n = std::to_string(1000 + (i * 7919) % 3000);
    people.push_back({(i % 3 == 0 ? "SMITH" : "smith") + n, i % 2 ? "ann" : "Ann"});
  }
  std::string data = "last;first\n";
  for (const auto& [last, first] : people) data += last + ";" + first + "\n";
  write_text(dir.path() / "people.csv", data);
  std::stable_sort(people.begin(), people.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string uniques = "last,first\n", duplicates = "last,first\n";
  std::set<std::string> seen;
  for (const auto& [last, first] : people) {
    std::string key = last + ";" + first;
    for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    (seen.insert(key).second ? uniques : duplicates) += last + "," + first + "\n";
  }
  ASSERT_TRUE(uniques.starts_with("last,first\nAbel,Eve\nDupont,Jean\nMartin,Paul\n"));
  const std::string columns = metadata({{"last", "id_String"}, {"first", "id_String"}});
  auto key = [](const char* column) {
    return std::vector<std::pair<std::string, std::string>>{
        {"SCHEMA_COLUMN", column}, {"KEY_ATTRIBUTE", "true"}, {"CASE_SENSITIVE", "false"}};
  };
  write_text(dir.path() / "jobs" / "Job.item",
             job_file({delimited_input("in_1", "people.csv", columns),
                       Component{"tSortRow", "sort_1", {},
                                 columns + table_param("CRITERIA", {{{"COLNAME", "last"}, {"SORT", "alpha"},
                                                                     {"ORDER", "asc"}}})},
                       Component{"tUniqRow", "uniq_1", {}, columns + table_param("UNIQUE_KEY", {key("last"), key("first")})},
                       delimited_output("out_1", "out.csv", columns), delimited_output("dup_1", "dups.csv", columns)},
                      {Connection{"in_1", "sort_1", "FLOW", "row1"}, Connection{"sort_1", "uniq_1", "FLOW", "row2"},
                       Connection{"uniq_1", "out_1", "UNIQUE", "uniques"},
                       Connection{"uniq_1", "dup_1", "DUPLICATE", "duplicates"}},
                      {"in_1"}));
  import_clean_and_run(dir.path());
  EXPECT_EQ(read_text(dir.path() / "out.csv"), uniques);
  EXPECT_EQ(read_text(dir.path() / "dups.csv"), duplicates);
}


// A delimited input's quotes as the job reads them: without its CSV options every line is split
// at the separator and a quote is a plain character; with them, fields are enclosed in the
// job's enclosure character. The import once read the double quote as the enclosure whatever
// the job said, so a quoted field lost its quotes or a field merged at the separator.
struct QuoteCase {
  const char* name;
  Params params;
  const char* data;   // the rows after the header line id;name
  const char* names;  // the names the job reads, in id order, separated by |
};

class ImportedQuotes : public testing::TestWithParam<QuoteCase> {};

TEST_P(ImportedQuotes, AreReadAsTheJobReadsThem) {
  TempDir dir;
  write_text(dir.path() / "in.csv", std::string("id;name\n") + GetParam().data);
  const std::string columns = metadata({{"id", "id_Integer"}, {"name", "id_String"}});
  write_text(dir.path() / "jobs" / "Job.item",
             job_file({delimited_input("in_1", "in.csv", columns, GetParam().params),
                       delimited_output("out_1", "out.csv", columns)},
                      {Connection{"in_1", "out_1", "FLOW", "row1"}}, {"in_1"}));
  import_clean_and_run(dir.path());
  // The job writes the names as they are, quotes included.
  EXPECT_EQ(query_rows(dir.path(), "SELECT string_agg(name, '|' ORDER BY id) FROM read_csv('out.csv', quote='')"),
            std::string(GetParam().names) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Options, ImportedQuotes,
    testing::Values(QuoteCase{"without_csv_options",
                              {{"CSV_OPTION", "false"}, {"ESCAPE_CHAR", "\"\\\"\""}, {"TEXT_ENCLOSURE", "\"\\\"\""}},
                              "1;\"big\" deal\n2;\"quoted\"\n3;a\"b\n", "\"big\" deal|\"quoted\"|a\"b"},
                    QuoteCase{"enclosure_of_the_job",
                              {{"CSV_OPTION", "true"}, {"ESCAPE_CHAR", "\"\\\\\""}, {"TEXT_ENCLOSURE", "\"'\""}},
                              "1;'a;b'\n2;\"plain\"\n", "a;b|\"plain\""}),
    [](const auto& info) { return std::string(info.param.name); });


// A delimited input with a bad whole number, a bad floating-point number and two bad dates (a day
// the month lacks, a text) among good rows. Unless it stops on errors, the job skips the rows
// whose values do not read and writes the others; with DIE_ON_ERROR it stops. The
// import once passed the bad numbers on as text.
TEST(ImportedValues, RowsWhoseValuesDoNotReadAreSkippedUnlessTheJobStops) {
  const std::string columns =
      metadata({{"id", "id_Integer"}, {"amount", "id_Double"}, {"born", "id_Date", "\"dd-MM-yyyy\""}});
  for (const char* die : {"false", "true"}) {
    TempDir dir;
    write_text(dir.path() / "in.csv",
               "id;amount;born\n1;2.5;31-01-2000\nx;1.0;01-02-2000\n3;abc;01-03-2000\n5;7;05-05-2005\n7;8;31-02-2001\n9;1;someday\n");
    write_text(dir.path() / "jobs" / "Job.item",
               job_file({delimited_input("in_1", "in.csv", columns, {{"DIE_ON_ERROR", die}}),
                         delimited_output("out_1", "out.csv", columns)},
                        {Connection{"in_1", "out_1", "FLOW", "row1"}}, {"in_1"}));
    if (std::string_view(die) == "false") {
      import_clean_and_run(dir.path());
      EXPECT_EQ(query_rows(dir.path(), "SELECT string_agg(id, ' ' ORDER BY id) FROM read_csv('out.csv')"), "1 5\n");
      continue;
    }
    ASSERT_EQ(run_runner({"import", "jobs", "--strict"}, dir.path()).code, 0);
    auto run = run_runner({"--pipeline", "imported/Job.json"}, dir.path());
    EXPECT_EQ(run.code, 1) << run.out;
    EXPECT_FALSE(fs::exists(dir.path() / "out.csv"));
  }
}


// `job` with a context of the designer's form holding `parameters` as (name, type, value).
std::string with_context(std::string job, const std::vector<std::vector<std::string>>& parameters) {
  std::string context = "  <context confirmationNeeded=\"false\" name=\"Default\">\n";
  for (const auto& p : parameters)
    context += "    <contextParameter comment=\"\" name=\"" + p[0] + "\" prompt=\"" + p[0] +
               "?\" promptNeeded=\"false\" type=\"" + p[1] + "\" value=\"" + import_test::xml_attr(p[2]) + "\"/>\n";
  context += "  </context>\n";
  job.insert(job.rfind("</talendfile:"), context);
  return job;
}

// Paths built from the job's context and its name: the input from context.inputFile, the output
// from context.outputDir + jobName + "_out.csv". The job runs with its context's values unless
// given others, and never copies a password. The import once kept only the variables' names,
// and wrote the Java text of the output path as a file name.
TEST(ImportedValues, ContextValuesAndTheJobsNameBuildItsPaths) {
  TempDir dir;
  write_text(dir.path() / "data" / "in.csv", "id;name\n1;Ann\n2;Bob\n");
  write_text(dir.path() / "other.csv", "id;name\n3;Cy\n");
  const std::string columns = metadata({{"id", "id_Integer"}, {"name", "id_String"}});
  write_text(dir.path() / "jobs" / "Daily_0.1.item",
             with_context(job_file({Component{"tFileInputDelimited", "in_1",
                                              {{"FILENAME", "context.inputFile"}, {"FIELDSEPARATOR", "\";\""},
                                               {"HEADER", "1"}},
                                              columns},
                                    Component{"tFileOutputDelimited", "out_1",
                                              {{"FILENAME", "context.outputDir + jobName + \"_out.csv\""},
                                               {"FIELDSEPARATOR", "\",\""}, {"INCLUDEHEADER", "true"}},
                                              columns}},
                                   {Connection{"in_1", "out_1", "FLOW", "row1"}}, {"in_1"}),
                          {{"inputFile", "id_File", "data/in.csv"},
                           {"outputDir", "id_Directory", "out/"},
                           {"dbPass", "id_Password", "enc:system.encryption.key.v1:c2VjcmV0"}}));
  import_clean_and_run(dir.path(), "Daily");
  EXPECT_EQ(read_text(dir.path() / "out" / "Daily_out.csv"), "id,name\n1,Ann\n2,Bob\n");
  const std::string document = read_text(dir.path() / "imported" / "Daily.json");
  EXPECT_EQ(document.find("c2VjcmV0"), std::string::npos) << document;
  auto other = run_runner({"--pipeline", "imported/Daily.json", "--param", "inputFile=other.csv"}, dir.path());
  ASSERT_EQ(other.code, 0) << other.out << other.err;
  EXPECT_EQ(read_text(dir.path() / "out" / "Daily_out.csv"), "id,name\n3,Cy\n");
}

}  // namespace
}  // namespace sorbel::e2e
