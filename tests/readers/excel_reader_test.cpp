/*
 * Checks how Excel workbooks are turned into DuckDB SQL, from the list of sheets to the conversion
 * of each typed column. Small zip files written into a TempDir stand in for workbooks, because the
 * sheet names come from the single member xl/workbook.xml. Most tests compare the built SQL as
 * text and need no DuckDB. The day-count test instead takes the conversion expressions out of the
 * built SQL and runs them through the duckdb program, so it is skipped where that program is
 * absent.
 */
#include "engine/readers/excel_reader.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zip.h>

#include "engine/readers/excel_files.h"
#include "tests/readers/duckdb_cli_util.h"
#include "tests/support/columns.h"

namespace sorbel {
namespace {

using testing_util::TempDir;

// A zip container holding the given members, written with libzip as a workbook would be.
bool write_zip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members) {
  // ZIP_TRUNCATE starts from an empty archive even when the path already exists, so no member of
  // an earlier file survives.
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) return false;
  for (const auto& [name, data] : members) {
    // The final 0 tells libzip not to free the buffer. It doesn't copy the bytes either, so
    // `members` must stay alive until zip_close has read them.
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    // On success the archive owns the source. On failure it still belongs to this function and has
    // to be freed here; zip_source_free accepts the null left by a failed zip_source_buffer.
    // zip_discard then drops the archive without writing a file.
    if (!src || zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(src);
      zip_discard(z);
      return false;
    }
  }
  // libzip writes the file only at this point, so the result of the close tells whether the
  // workbook exists on disk.
  return zip_close(z) == 0;
}

// Holds what a sheet-list reader can trip over: a namespace prefix on the elements, a named and a
// numeric character reference (`&amp;` and `&#49;` make the first name "Summary & Q1"), one
// self-closed and one separately closed sheet, and a definedName whose name attribute must not be
// taken for a sheet.
const std::string kWorkbookXml =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<x:workbook xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main"
            xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">
  <x:bookViews><x:workbookView/></x:bookViews>
  <x:sheets>
    <x:sheet name="Summary &amp; Q&#49;" sheetId="1" r:id="rId1"/>
    <x:sheet name="Data" sheetId="2" r:id="rId2"></x:sheet>
  </x:sheets>
  <x:definedNames><x:definedName name="NotASheet">Data!A1</x:definedName></x:definedNames>
</x:workbook>)";

using testing_util::col;

TEST(ExcelSheetNames, ReadsTheWorkbookSheetListInOrder) {
  TempDir dir;
  std::string book = dir.file("book.xlsx");
  ASSERT_TRUE(write_zip(book, {{"[Content_Types].xml", "<Types/>"}, {"xl/workbook.xml", kWorkbookXml}}));
  EXPECT_EQ(excel_sheet_names(book), (std::vector<std::string>{"Summary & Q1", "Data"}));

  // Unprefixed names and a sheet list nested deeper still count; only the first list is read.
  std::string plain = dir.file("plain.xlsx");
  ASSERT_TRUE(write_zip(plain, {{"xl/workbook.xml",
                                 "<workbook><sheets><sheet name=\"A\"/><sheet name=\"B\"/></sheets>"
                                 "<sheets><sheet name=\"C\"/></sheets></workbook>"}}));
  EXPECT_EQ(excel_sheet_names(plain), (std::vector<std::string>{"A", "B"}));
}

// Four ways to fail: a file that is no zip, a zip without xl/workbook.xml, XML that breaks off
// inside an attribute, and a file that does not exist. Each gives an empty list instead of an
// error, which the allSheets fallback in the next test builds on.
TEST(ExcelSheetNames, UnreadableWorkbooksHaveNoSheets) {
  TempDir dir;
  std::ofstream(dir.file("text.xlsx")) << "not a zip";
  ASSERT_TRUE(write_zip(dir.file("nomember.xlsx"), {{"xl/other.xml", "<a/>"}}));
  ASSERT_TRUE(write_zip(dir.file("badxml.xlsx"), {{"xl/workbook.xml", "<workbook><sheets><sheet name="}}));
  for (const char* name : {"text.xlsx", "nomember.xlsx", "badxml.xlsx", "missing.xlsx"})
    EXPECT_TRUE(excel_sheet_names(dir.file(name)).empty()) << name;
}

TEST(ExcelReadSql, ExpandsFilesAndSheets) {
  TempDir dir;
  const std::string d = dir.path().string();
  std::filesystem::create_directories(dir.path() / "in");
  // The content is irrelevant, since a folder is expanded by file name alone. The upper-case
  // extension must be found and the .txt file left out.
  for (const char* name : {"in/b.xlsx", "in/A.XLSX", "in/notes.txt"}) std::ofstream(dir.file(name)) << "x";

  // A folder becomes one SELECT per workbook, in name order. UNION ALL BY NAME lines columns up by
  // name, so the workbooks may order their columns differently.
  EXPECT_EQ(build_excel_read_sql(Json{{"path", d + "/in"}}, {}),
            "SELECT * FROM read_xlsx('" + d + "/in/A.XLSX') UNION ALL BY NAME SELECT * FROM read_xlsx('" + d +
                "/in/b.xlsx')");
  // The pattern is expanded before the SQL is built, so b.xlsx appears by its full name. Options
  // follow the path, and only those that are set are written out.
  EXPECT_EQ(build_excel_read_sql(Json{{"path", d + "/in/b*.xlsx"}, {"hasHeader", false}, {"range", "A1:C9"}}, {}),
            "SELECT * FROM read_xlsx('" + d + "/in/b.xlsx', header = false, range = 'A1:C9')");
  // No match: the pattern itself is read, and DuckDB reports it.
  EXPECT_EQ(build_excel_read_sql(Json{{"path", d + "/in/*.xlsm"}}, {}),
            "SELECT * FROM read_xlsx('" + d + "/in/*.xlsm')");
  // The trailing comma leaves an empty piece, which is dropped, so "Jan, Feb," gives two reads and
  // not three. sheetColumn adds the sheet's name as a literal, which tells the rows apart after
  // the union.
  EXPECT_EQ(build_excel_read_sql(Json{{"path", "x.xlsx"}, {"sheet", "Jan, Feb,"}, {"sheetColumn", true}}, {}),
            "SELECT *, 'Jan' AS sheet_name FROM read_xlsx('x.xlsx', sheet = 'Jan') UNION ALL BY NAME "
            "SELECT *, 'Feb' AS sheet_name FROM read_xlsx('x.xlsx', sheet = 'Feb')");

  std::string book = dir.file("book.xlsx");
  ASSERT_TRUE(write_zip(book, {{"xl/workbook.xml", kWorkbookXml}}));
  // allSheets wins over `sheet`: "Ignored" appears nowhere, and the names come decoded from the
  // workbook.
  EXPECT_EQ(build_excel_read_sql(Json{{"path", book}, {"allSheets", true}, {"sheet", "Ignored"}}, {}),
            "SELECT * FROM read_xlsx('" + book + "', sheet = 'Summary & Q1') UNION ALL BY NAME SELECT * FROM read_xlsx('" +
                book + "', sheet = 'Data')");
  // A workbook whose sheet list cannot be read is read without a sheet name.
  EXPECT_EQ(build_excel_read_sql(Json{{"path", d + "/in/b.xlsx"}, {"allSheets", true}}, {}),
            "SELECT * FROM read_xlsx('" + d + "/in/b.xlsx')");
}

// With declared columns the sheet is read entirely as text (all_varchar) in an inner SELECT, and
// the outer one converts column by column. For dates and timestamps the format decides: "excel" in
// any letter case takes the cell as a day count, another format goes to try_strptime, and no
// format tries the text as a date first and falls back to the day count.
TEST(ExcelReadSql, TypedColumns) {
  std::vector<Column> cols{col("name", ColumnType::String),
                           col("d1", ColumnType::Date, "Excel"),
                           col("d2", ColumnType::Date, "%d/%m/%Y"),
                           col("d3", ColumnType::Date),
                           col("t1", ColumnType::Timestamp, "EXCEL"),
                           col("t2", ColumnType::Timestamp, "%Y"),
                           col("t3", ColumnType::Timestamp),
                           col("n", ColumnType::Int64)};
  // Which conversion each column takes; what the day counts give is run below.
  const std::string sql = build_excel_read_sql(Json{{"path", "x.xlsx"}}, cols);
  EXPECT_TRUE(sql.starts_with("SELECT \"name\", (CASE WHEN try_cast(\"d1\" AS DOUBLE)")) << sql;
  // Several fragments span the end of one column and the start of the next, so they check the
  // order of the columns as well as their conversions.
  for (const char* part : {"::DATE AS \"d1\", try_strptime(\"d2\", '%d/%m/%Y')::DATE AS \"d2\", "
                           "COALESCE(try_cast(\"d3\" AS DATE), (CASE WHEN try_cast(\"d3\" AS DOUBLE)",
                           "::DATE) AS \"d3\", (CASE WHEN try_cast(\"t1\" AS DOUBLE)",
                           " END) AS \"t1\", try_strptime(\"t2\", '%Y')::TIMESTAMP AS \"t2\", "
                           "COALESCE(try_cast(\"t3\" AS TIMESTAMP), (CASE WHEN try_cast(\"t3\" AS DOUBLE)"})
    EXPECT_NE(sql.find(part), std::string::npos) << part << "\n" << sql;
  // An integer column gets a plain CAST, so a cell that is no integer stops the query, whereas
  // try_strptime and try_cast give null.
  EXPECT_TRUE(sql.ends_with(" END)) AS \"t3\", CAST(\"n\" AS BIGINT) AS \"n\" "
                            "FROM (SELECT * FROM read_xlsx('x.xlsx', all_varchar = true))"))
      << sql;
}

// The conversions of day counts and date texts are DuckDB SQL that computes the right dates.
TEST(ExcelReadSql, DayCountConversionsRun) {
  SKIP_WITHOUT_DUCKDB();
  TempDir dir;
  std::vector<Column> cols{col("d", ColumnType::Date), col("t", ColumnType::Timestamp, "excel")};
  std::string sql = build_excel_read_sql(Json{{"path", "x.xlsx"}}, cols);
  // Keeps the SELECT list and swaps the workbook read for literal rows, so the conversions run
  // without any workbook. The alias v(d, t) must repeat the declared column names. Serial 45292 is
  // 2024-01-01 and the half day makes it noon; 'x' is no number and gives null.
  std::string outer = sql.substr(0, sql.find(" FROM (")) +
                      " FROM (VALUES ('45292', '45292.5'), ('2024-03-05', 'x')) v(d, t);";
  auto run = testing_util::run_duckdb_script(dir, outer);
  // Stops here on failure, because parsing the output of a failed run as JSON could throw and hide
  // the error text.
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(Json::parse(run.out), Json::parse(R"([{"d":"2024-01-01","t":"2024-01-01 12:00:00"},
                                                  {"d":"2024-03-05","t":null}])"));
  // The 1900 date system counts a 29 February 1900 (serial 60): the days before it stand one
  // later than the count from 1899-12-30, and the phantom day itself is refused.
  const std::string early = sql.substr(0, sql.find(" FROM (")) +
                            " FROM (VALUES ('1', '1.25'), ('2', '59.5'), ('59', '61'), ('61', '0')) v(d, t);";
  // Serial 59 counted from 1899-12-30 lands on 27 February, so one day is added and gives the
  // 28th. Serial 61 is past the phantom day and gives 1 March without the shift, and serial 0
  // stays at 1899-12-30.
  run = testing_util::run_duckdb_script(dir, early);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(Json::parse(run.out), Json::parse(R"([{"d":"1900-01-01","t":"1900-01-01 06:00:00"},
                                                  {"d":"1900-01-02","t":"1900-02-28 12:00:00"},
                                                  {"d":"1900-02-28","t":"1900-03-01 00:00:00"},
                                                  {"d":"1900-03-01","t":"1899-12-30 00:00:00"}])"));
  // A fraction does not get round the refusal: 60.5 is noon of the phantom day. The whole query
  // fails, and the message names the column and the serial.
  run = testing_util::run_duckdb_script(dir, sql.substr(0, sql.find(" FROM (")) + " FROM (VALUES ('60.5', '1')) v(d, t);");
  EXPECT_NE(run.exit_code, 0);
  EXPECT_NE(run.err.find("column d: the serial 60.5 stands for 29 February 1900"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace sorbel
