// The workbook functions of our duckdb program on workbooks Python's openpyxl writes: where a
// read without a range stops, how a cell that does not fit its column's type is refused or
// read as NULL, and how an empty first data row types a column.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class XlsxFunctions : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("sorbel_xlsx_functions_" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    std::ofstream(*dir_ / "make.py") << R"(import openpyxl
wb = openpyxl.Workbook()
s = wb.active
s.title = "S"
for row in [["a", "b"], [1, "x"], [2, "y"], [], [3, "z"], ["text", "w"]]:
    s.append(row)
e = wb.create_sheet("E")
for row in [["p", "q"], [1, None], [2, "s"]]:
    e.append(row)
wb.save("w.xlsx")
)";
    ASSERT_EQ(std::system(("cd '" + dir_->string() + "' && /usr/bin/python3 make.py").c_str()), 0);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete dir_;
  }
  // Standard output, or "error: " and standard error when the program failed.
  static std::string query(const std::string& sql) {
    std::ofstream(*dir_ / "q.sql") << sql;
    const std::string cmd = "cd '" + dir_->string() + "' && '" + std::string(SORBEL_BIN_DIR) +
                            "/duckdb' < q.sql > out.txt 2> err.txt";
    if (std::system(cmd.c_str()) != 0) return "error: " + slurp(*dir_ / "err.txt");
    return slurp(*dir_ / "out.txt");
  }
  static fs::path* dir_;
};
fs::path* XlsxFunctions::dir_ = nullptr;

TEST_F(XlsxFunctions, ReadsStopCellsFailAndEmptyCellsTypeAsTheOptionsSay) {
  struct Case {
    const char* options;
    const char* want;  // the output, or the start of the error
  };
  const Case cases[] = {
      // Without a range the read stops at the first empty row.
      {"", "a\tb\n1.0\tx\n2.0\ty\n"},
      {", stop_at_empty = false", "error: Invalid Input Error: w.xlsx: cell A6 holds \"text\", which cannot be read as DOUBLE"},
      {", stop_at_empty = false, ignore_errors = true", "a\tb\n1.0\tx\n2.0\ty\nNULL\tNULL\n3.0\tz\nNULL\tw\n"},
      {", range = 'A5:B6', header = false, all_varchar = true", "A\tB\n3\tz\ntext\tw\n"},
      // The remedy src.excel has (it has no ignore_errors).
      {", sheet = 'E'", "error: Invalid Input Error: w.xlsx: cell B3 holds \"s\", which cannot be read as DOUBLE, the "
                        "type the column took from its first rows; declare the node's columns (a string column "
                        "keeps the text)"},
      {", sheet = 'E', empty_as_varchar = true", "p\tq\n1.0\tNULL\n2.0\ts\n"},
      {", sheet = 'E', range = 'A20:B30'", "error: Binder Error: w.xlsx: no cells to read in sheet \"E\""},
  };
  for (const Case& c : cases) {
    const std::string got = query(std::string("SELECT * FROM sorbel_read_xlsx('w.xlsx'") + c.options + ");");
    if (std::string_view(c.want).starts_with("error: "))
      EXPECT_TRUE(got.starts_with(c.want)) << c.options << "\n" << got;
    else
      EXPECT_EQ(got, c.want) << c.options;
  }
}

TEST_F(XlsxFunctions, WriterRefusesUnknownOptionsAndRowsPastTheSheetLimit) {
  EXPECT_TRUE(query("COPY (SELECT r FROM (SELECT 1 AS x) AS r) TO 'o.xlsx' (FORMAT 'sorbel_xlsx', COLOR 'red');")
                  .starts_with("error: Binder Error: Unrecognized option for xlsx: color"));
  EXPECT_NE(query("COPY (SELECT r FROM (SELECT i FROM range(5) t(i)) AS r) TO 'o.xlsx' "
                  "(FORMAT 'sorbel_xlsx', HEADER true, SHEET_ROW_LIMIT 3);")
                .find("the rows exceed the sheet row limit of 3"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(*dir_ / "o.xlsx"));
  EXPECT_NE(query("COPY (SELECT r FROM (SELECT INTERVAL 1 DAY AS i) AS r) TO 'o.xlsx' (FORMAT 'sorbel_xlsx');")
                .find("column \"i\" cannot be written to a workbook here; cast it to VARCHAR first"),
            std::string::npos);
}

}  // namespace
