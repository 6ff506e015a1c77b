// Imported jobs run on local files give the rows the job computes from its own parameters:
// file masks, rejected and duplicate rows, letter case, missing values, quotes and bad values.
// Each job is written in the shape the designer writes it, imported with the real
// sorbel-runner, validated, run, and its output read back with our duckdb; the expected rows
// are worked out from the job's settings by hand.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace sorbel::e2e
