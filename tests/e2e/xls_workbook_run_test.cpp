// The older .xls workbooks through the real runner: src.excel reads what Python's xlwt wrote
// through GDAL's XLS driver, with the types it gives an xlsx workbook's cells; snk.excel, which
// writes xlsx only, refuses an .xls name before anything runs.

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

std::string pipeline(const std::string& source_props, const std::string& sink, const std::string& sink_props) {
  return R"({"nodes":[
    {"id":"src","type":"source","position":{"x":0,"y":0},"data":{"label":"In","componentId":"src.excel","properties":)" +
         source_props + R"(}},
    {"id":"out","type":"sink","position":{"x":1,"y":0},"data":{"label":"Out","componentId":")" + sink +
         R"(","properties":)" + sink_props + R"(}}],
    "edges":[{"id":"e1","source":"src","target":"out"}]})";
}

// A workbook with a header row, numbers, text with blanks, a date, a date-time, an empty cell and
// a second sheet.
constexpr const char* kXlsBookScript = R"(import datetime, xlwt
book = xlwt.Workbook()
data = book.add_sheet("Data")
day = xlwt.easyxf(num_format_str="YYYY-MM-DD")
at = xlwt.easyxf(num_format_str="YYYY-MM-DD HH:MM:SS")
for col, name in enumerate(["id", "name", "price", "day", "at"]):
    data.write(0, col, name)
rows = [(1, "  apple ", 1.5, datetime.date(2024, 5, 6), datetime.datetime(2024, 1, 2, 3, 4, 5)),
        (2, "pear", None, datetime.date(2024, 7, 8), datetime.datetime(2024, 2, 3, 4, 5, 6))]
for r, (i, name, price, d, t) in enumerate(rows, 1):
    data.write(r, 0, i)
    data.write(r, 1, name)
    if price is not None:
        data.write(r, 2, price)
    data.write(r, 3, d, day)
    data.write(r, 4, t, at)
other = book.add_sheet("Other")
for r, (k, v) in enumerate([("k", "v"), ("a", 10), ("b", 20)]):
    other.write(r, 0, k)
    other.write(r, 1, v)
book.save("book.xls")
)";

class XlsWorkbookRun : public testing::Test {
 protected:
  void SetUp() override {
    write_text(dir_.path() / "script.py", kXlsBookScript);
    ProcResult made = run_program("/usr/bin/python3", {"script.py"}, dir_.path());
    ASSERT_EQ(made.code, 0) << made.err;
  }
  ProcResult run(const std::string& doc) {
    write_text(dir_.path() / "p.json", doc);
    return run_runner({"--pipeline", "p.json"}, dir_.path(), env_);
  }
  TempDir dir_;
  const EnvChanges env_{{"SORBEL_WORKSPACE", std::nullopt},
                        {"SORBEL_EXTENSION_DOWNLOADS", std::nullopt},
                        {"HOME", dir_.path().string()}};
};

TEST_F(XlsWorkbookRun, SheetsReadWithTheTypesOfAnXlsxWorkbook) {
  struct Case {
    std::string props, csv;
  };
  const Case cases[] = {
      {R"({"path":"book.xls"})",
       "id,name,price,day,at\n1.0,  apple ,1.5,2024-05-06,2024-01-02 03:04:05\n2.0,pear,,2024-07-08,2024-02-03 04:05:06\n"},
      {R"({"path":"book.xls","sheet":"Other"})", "k,v\na,10.0\nb,20.0\n"},
      {R"({"path":"book.xls","sheet":"Other","hasHeader":false})", "Field1,Field2\nk,v\na,10\nb,20\n"},
  };
  for (const Case& c : cases) {
    ProcResult r = run(pipeline(c.props, "snk.csv", R"({"path":"back.csv"})"));
    ASSERT_EQ(r.code, 0) << c.props << r.out << r.err;
    EXPECT_EQ(read_text(dir_.path() / "back.csv"), c.csv) << c.props;
  }
  // Declared columns type the read as they type an xlsx one.
  write_text(dir_.path() / "p.json", R"({"nodes":[
    {"id":"src","position":{"x":0,"y":0},"data":{"label":"In","componentId":"src.excel","properties":{"path":"book.xls"},
     "schema":[{"name":"id","type":"int64"},{"name":"day","type":"date"}]}},
    {"id":"out","position":{"x":1,"y":0},"data":{"label":"Out","componentId":"snk.csv","properties":{"path":"typed.csv"}}}],
    "edges":[{"id":"e1","source":"src","target":"out"}]})");
  ProcResult typed = run_runner({"--pipeline", "p.json"}, dir_.path(), env_);
  ASSERT_EQ(typed.code, 0) << typed.out << typed.err;
  EXPECT_EQ(read_text(dir_.path() / "typed.csv"), "id,day\n1,2024-05-06\n2,2024-07-08\n");
}

TEST_F(XlsWorkbookRun, WhatAnXlsWorkbookCannotDoIsSaid) {
  ProcResult range = run(pipeline(R"({"path":"book.xls","range":"A1:B2"})", "snk.csv", R"({"path":"r.csv"})"));
  EXPECT_NE(range.code, 0);
  EXPECT_NE(range.out.find("a range cannot be read from the .xls workbook 'book.xls'"), std::string::npos) << range.out;

  // snk.excel writes xlsx: under an .xls name it is refused before the source runs.
  ProcResult write = run(pipeline(R"({"path":"book.xls"})", "snk.excel", R"({"path":"copy.xls"})"));
  EXPECT_NE(write.code, 0);
  EXPECT_NE(write.out.find("snk.excel writes xlsx workbooks, not the older .xls format: name the file copy.xlsx"),
            std::string::npos)
      << write.out;
  EXPECT_EQ(write.out.find("src "), std::string::npos) << write.out;
  EXPECT_FALSE(fs::exists(dir_.path() / "copy.xls"));
}

}  // namespace
}  // namespace sorbel::e2e
