// xlsx workbooks through the real runner: src.excel reads what Python's openpyxl wrote, snk.excel
// writes what openpyxl reads back. Where DuckDB's excel extension cannot be loaded (as in the
// test environment), both run on the functions of our duckdb program.

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

std::string pipeline(const std::string& source, const std::string& source_props, const std::string& sink,
                     const std::string& sink_props) {
  return R"({"nodes":[
    {"id":"src","type":"source","position":{"x":0,"y":0},"data":{"label":"In","componentId":")" + source +
         R"(","properties":)" + source_props + R"(}},
    {"id":"out","type":"sink","position":{"x":1,"y":0},"data":{"label":"Out","componentId":")" + sink +
         R"(","properties":)" + sink_props + R"(}}],
    "edges":[{"id":"e1","source":"src","target":"out"}]})";
}

ProcResult python(const TempDir& dir, const std::string& code) {
  write_text(dir.path() / "script.py", code);
  return run_program("/usr/bin/python3", {"script.py"}, dir.path());
}

// A workbook with a header row, numbers, text with blanks, a date, a date-time, booleans, an
// empty cell, a formula with its cached value, and a second sheet.
constexpr const char* kBookScript = R"(import datetime, openpyxl, zipfile
wb = openpyxl.Workbook()
ws = wb.active
ws.title = "Data"
ws.append(["id", "name", "price", "day", "at", "ok"])
ws.append([1, "  apple ", 1.5, datetime.date(2024, 5, 6), datetime.datetime(2024, 1, 2, 3, 4, 5), True])
ws.append([2, "pear", None, datetime.date(2024, 7, 8), datetime.datetime(2024, 2, 3, 4, 5, 6), False])
ws.append([3, "fig", "=C2*2", None, None, None])
other = wb.create_sheet("Other")
other.append(["k", "v"])
other.append(["a", 10])
other.append(["b", 20])
wb.save("raw.xlsx")
# openpyxl writes no cached value for a formula; give it the one a spreadsheet program stores.
with zipfile.ZipFile("raw.xlsx") as src, zipfile.ZipFile("book.xlsx", "w", zipfile.ZIP_DEFLATED) as dst:
    for item in src.infolist():
        data = src.read(item.filename)
        if item.filename == "xl/worksheets/sheet1.xml":
            data = data.replace(b"<f>C2*2</f><v></v>", b"<f>C2*2</f><v>3</v>").replace(b"<f>C2*2</f><v />", b"<f>C2*2</f><v>3</v>")
        dst.writestr(item, data)
)";

TEST(WorkbookRun, SourceReadsOpenpyxlWorkbookWithTypesAndCachedFormulaValue) {
  TempDir dir;
  auto made = python(dir, kBookScript);
  ASSERT_EQ(made.code, 0) << made.err;
  struct Case {
    std::string props;
    std::string csv;
  };
  const Case cases[] = {
      {R"({"path":"book.xlsx"})",
       "id,name,price,day,at,ok\n1.0,  apple ,1.5,2024-05-06,2024-01-02 03:04:05,true\n"
       "2.0,pear,,2024-07-08,2024-02-03 04:05:06,false\n3.0,fig,3.0,,,\n"},
      {R"({"path":"book.xlsx","sheet":"Other"})", "k,v\na,10.0\nb,20.0\n"},
      {R"({"path":"book.xlsx","sheet":"Other","range":"A2:B3","hasHeader":false})", "A,B\na,10.0\nb,20.0\n"},
      {R"({"path":"book.xlsx","allSheets":true,"sheetColumn":true,"range":"A1:B3"})",
       "id,name,sheet_name,k,v\n1.0,  apple ,Data,,\n2.0,pear,Data,,\n,,Other,a,10.0\n,,Other,b,20.0\n"},
  };
  for (const Case& c : cases) {
    write_text(dir.path() / "read.json", pipeline("src.excel", c.props, "snk.csv", R"({"path":"back.csv"})"));
    auto read = run_runner({"--pipeline", "read.json"}, dir.path(), {{"SORBEL_WORKSPACE", std::nullopt}});
    ASSERT_EQ(read.code, 0) << c.props << read.out << read.err;
    EXPECT_EQ(read_text(dir.path() / "back.csv"), c.csv) << c.props;
  }
}

// Day counts before 1900-03-01: the 1900 date system counts a 29 February 1900 (serial 60), so
// serial 1 is 1900-01-01, the usual "no date" of workbook exports, and 59 is 1900-02-28, as
// openpyxl reads them; with the node's columns declared too. The phantom day fails naming it.
TEST(WorkbookRun, EarlySerialDatesReadAsOpenpyxlReadsThem) {
  TempDir dir;
  auto made = python(dir, R"(import openpyxl
wb = openpyxl.Workbook()
ws = wb.active
ws.append(["id", "day"])
for i, serial in enumerate([1, 2, 59, 61, 45292.5], start=1):
    ws.append([i, serial])
    ws.cell(row=i + 1, column=2).number_format = "yyyy-mm-dd hh:mm:ss"
wb.save("early.xlsx")
ws.append([9, 60])
ws.cell(row=7, column=2).number_format = "yyyy-mm-dd"
wb.save("phantom.xlsx")
back = openpyxl.load_workbook("early.xlsx").active
print("\n".join(str(r[1].value) for r in back.iter_rows(min_row=2)))
)");
  ASSERT_EQ(made.code, 0) << made.err;
  EXPECT_EQ(made.out, "1900-01-01 00:00:00\n1900-01-02 00:00:00\n1900-02-28 00:00:00\n1900-03-01 00:00:00\n"
                      "2024-01-01 12:00:00\n");
  const std::string read_days = "id,day\n1.0,1900-01-01 00:00:00\n2.0,1900-01-02 00:00:00\n3.0,1900-02-28 00:00:00\n"
                                "4.0,1900-03-01 00:00:00\n5.0,2024-01-01 12:00:00\n";
  const std::string declared =
      R"(, "schema": [{"name": "id", "type": "int64"}, {"name": "day", "type": "timestamp", "format": "excel"}])";
  struct Case {
    std::string name, path, schema, csv;
  };
  const Case cases[] = {
      {"types from the cells", "early.xlsx", "", read_days},
      {"declared columns", "early.xlsx", declared,
       "id,day\n1,1900-01-01 00:00:00\n2,1900-01-02 00:00:00\n3,1900-02-28 00:00:00\n4,1900-03-01 00:00:00\n"
       "5,2024-01-01 12:00:00\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = pipeline("src.excel", R"({"path":")" + c.path + R"("})", "snk.csv", R"({"path":"back.csv"})");
    if (!c.schema.empty()) p.replace(p.find("}}},"), 4, "}" + c.schema + "}},");
    write_text(dir.path() / "read.json", p);
    auto read = run_runner({"--pipeline", "read.json"}, dir.path(), {{"SORBEL_WORKSPACE", std::nullopt}});
    ASSERT_EQ(read.code, 0) << read.out << read.err;
    EXPECT_EQ(read_text(dir.path() / "back.csv"), c.csv);
  }
  for (const std::string& schema : {std::string(), declared}) {
    SCOPED_TRACE(schema);
    std::string p = pipeline("src.excel", R"({"path":"phantom.xlsx"})", "snk.csv", R"({"path":"phantom.csv"})");
    if (!schema.empty()) p.replace(p.find("}}},"), 4, "}" + schema + "}},");
    write_text(dir.path() / "read.json", p);
    auto read = run_runner({"--pipeline", "read.json"}, dir.path(), {{"SORBEL_WORKSPACE", std::nullopt}});
    EXPECT_EQ(read.code, 1) << read.out << read.err;
    EXPECT_NE((read.out + read.err).find("29 February 1900"), std::string::npos) << read.out << read.err;
    EXPECT_NE((read.out + read.err).find(schema.empty() ? "cell B7 holds the serial 60" : "column day: the serial 60"),
              std::string::npos)
        << read.out << read.err;
  }
}

// openpyxl keeps a date-time to the millisecond and writes its serial with 15 significant
// digits: every one reads back as the instant it wrote, with types from the cells and with the
// column declared, as openpyxl reads the CSV the run wrote.
TEST(WorkbookRun, MillisecondDateTimesReadBackAsOpenpyxlWroteThem) {
  TempDir dir;
  auto made = python(dir, R"(import datetime, openpyxl, random
random.seed(83)
wb = openpyxl.Workbook()
ws = wb.active
ws.append(["id", "at"])
start = datetime.datetime(1990, 1, 1)
with open("expected.txt", "w") as out:
    for i in range(2000):
        at = start + datetime.timedelta(milliseconds=random.randrange(0, 60 * 365 * 86400 * 1000))
        ws.append([i, at])
        out.write(at.isoformat(sep=" ") + "\n")
wb.save("ms.xlsx")
)");
  ASSERT_EQ(made.code, 0) << made.err;
  const std::string declared =
      R"(, "schema": [{"name": "id", "type": "int64"}, {"name": "at", "type": "timestamp", "format": "excel"}])";
  for (const std::string& schema : {std::string(), declared}) {
    SCOPED_TRACE(schema);
    std::string p = pipeline("src.excel", R"({"path":"ms.xlsx"})", "snk.csv", R"({"path":"back.csv"})");
    if (!schema.empty()) p.replace(p.find("}}},"), 4, "}" + schema + "}},");
    write_text(dir.path() / "read.json", p);
    auto read = run_runner({"--pipeline", "read.json"}, dir.path(), {{"SORBEL_WORKSPACE", std::nullopt}});
    ASSERT_EQ(read.code, 0) << read.out << read.err;
    auto compared = python(dir, R"(import csv, datetime
expected = [datetime.datetime.fromisoformat(l.strip()) for l in open("expected.txt")]
got = [datetime.datetime.fromisoformat(r["at"]) for r in csv.DictReader(open("back.csv"))]
off = [(e, g) for e, g in zip(expected, got) if e != g]
print(len(got), len(off), off[:3])
)");
    ASSERT_EQ(compared.code, 0) << compared.err;
    EXPECT_EQ(compared.out, "2000 0 []\n");
  }
}

// A declared decimal column keeps every digit the cell holds in the digits it is declared
// with; a bare decimal that would round a value fails naming the column and the value.
TEST(WorkbookRun, DeclaredDecimalColumnsKeepTheCellsDigitsOrFail) {
  TempDir dir;
  auto made = python(dir, R"(import openpyxl
wb = openpyxl.Workbook()
ws = wb.active
ws.append(["id", "amount"])
ws.append([1, 1.23456789])
ws.append([2, 0.5])
wb.save("amounts.xlsx")
)");
  ASSERT_EQ(made.code, 0) << made.err;
  struct Case {
    std::string type, csv, message;
  };
  const Case cases[] = {
      {"decimal(38,10)", "id,amount\n1,1.2345678900\n2,0.5000000000\n", ""},
      {"decimal", "", "column amount: the value '1.23456789' has more digits than a bare decimal (DECIMAL(18,3)) holds"},
      {"decimal(10,2)", "", "column amount: the value '1.23456789' has more digits than decimal(10,2) holds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    std::string p = pipeline("src.excel", R"({"path":"amounts.xlsx"})", "snk.csv", R"({"path":"back.csv"})");
    p.replace(p.find("}}},"), 4,
              R"(}, "schema": [{"name": "id", "type": "int64"}, {"name": "amount", "type": ")" + c.type + R"("}]}},)");
    write_text(dir.path() / "read.json", p);
    fs::remove(dir.path() / "back.csv");
    auto read = run_runner({"--pipeline", "read.json"}, dir.path(), {{"SORBEL_WORKSPACE", std::nullopt}});
    if (c.message.empty()) {
      ASSERT_EQ(read.code, 0) << read.out << read.err;
      EXPECT_EQ(read_text(dir.path() / "back.csv"), c.csv);
    } else {
      EXPECT_EQ(read.code, 1) << read.out << read.err;
      EXPECT_NE((read.out + read.err).find(c.message), std::string::npos) << read.out << read.err;
    }
  }
}

// GDAL writes its shared strings pretty-printed, a line break on each side of every <t>: only the
// text of the <t> elements is the string, as openpyxl reads it.
TEST(WorkbookRun, APrettyPrintedSharedStringsPartReadsWithoutItsLayout) {
  TempDir dir;
  write_text(dir.path() / "in.csv", "id,name\n1,alpha\n2,beta gamma\n");
  auto made = run_program("/usr/bin/ogr2ogr", {"-f", "XLSX", "gdal.xlsx", "in.csv"}, dir.path());
  if (made.code == 127) GTEST_SKIP() << "ogr2ogr not installed";
  ASSERT_EQ(made.code, 0) << made.err;
  auto seen = python(dir, R"(import openpyxl
print(repr([c.value for r in openpyxl.load_workbook("gdal.xlsx").active.iter_rows() for c in r]))
)");
  ASSERT_EQ(seen.code, 0) << seen.err;
  EXPECT_EQ(seen.out, "['id', 'name', '1', 'alpha', '2', 'beta gamma']\n");
  write_text(dir.path() / "read.json", pipeline("src.excel", R"({"path":"gdal.xlsx"})", "snk.csv", R"({"path":"back.csv"})"));
  auto read = run_runner({"--pipeline", "read.json"}, dir.path(), {{"SORBEL_WORKSPACE", std::nullopt}});
  ASSERT_EQ(read.code, 0) << read.out << read.err;
  EXPECT_EQ(read_text(dir.path() / "back.csv"), "id,name\n1,alpha\n2,beta gamma\n");
}

TEST(WorkbookRun, SinkWritesWhatOpenpyxlReadsWithBlanksAndTypes) {
  TempDir dir;
  write_text(dir.path() / "in.csv", "id,name,score,day,flag\n1,  alpha ,1.5,2024-03-04,true\n2,,2.25,2024-03-05,false\n");
  write_text(dir.path() / "write.json",
             pipeline("src.csv", R"({"path":"in.csv"})", "snk.excel", R"({"path":"out/w.xlsx"})"));
  auto wrote = run_runner({"--pipeline", "write.json"}, dir.path(), {{"SORBEL_WORKSPACE", std::nullopt}});
  ASSERT_EQ(wrote.code, 0) << wrote.out << wrote.err;
  EXPECT_EQ(wrote.err.find("whitespace finalize failed"), std::string::npos) << wrote.err;
  auto back = python(dir, R"(import openpyxl
ws = openpyxl.load_workbook("out/w.xlsx").active
for row in ws.iter_rows(values_only=True): print(repr(row))
)");
  ASSERT_EQ(back.code, 0) << back.err;
  EXPECT_EQ(back.out,
            "('id', 'name', 'score', 'day', 'flag')\n"
            "(1, '  alpha ', 1.5, datetime.datetime(2024, 3, 4, 0, 0), True)\n"
            "(2, None, 2.25, datetime.datetime(2024, 3, 5, 0, 0), False)\n");

  // And the source reads the sink's workbook back with the same types.
  write_text(dir.path() / "read.json",
             pipeline("src.excel", R"({"path":"out/w.xlsx"})", "snk.csv", R"({"path":"back.csv"})"));
  auto read = run_runner({"--pipeline", "read.json"}, dir.path(), {{"SORBEL_WORKSPACE", std::nullopt}});
  ASSERT_EQ(read.code, 0) << read.out << read.err;
  EXPECT_EQ(read_text(dir.path() / "back.csv"),
            "id,name,score,day,flag\n1.0,  alpha ,1.5,2024-03-04,true\n2.0,,2.25,2024-03-05,false\n");
}

TEST(WorkbookRun, BadWorkbooksFailTheRunNamingTheProblem) {
  TempDir dir;
  auto made = python(dir, kBookScript);
  ASSERT_EQ(made.code, 0) << made.err;
  write_text(dir.path() / "plain.xlsx", "id,name\n1,a\n");
  struct Case {
    std::string props;
    std::string message;
  };
  const Case cases[] = {
      {R"({"path":"plain.xlsx"})", "plain.xlsx is not an xlsx workbook"},
      {R"({"path":"book.xlsx","sheet":"Missing"})", "sheet \"Missing\" not found in book.xlsx"},
      {R"({"path":"book.xlsx","range":"A0:?"})", "Invalid range 'A0:?'"},
  };
  for (const Case& c : cases) {
    write_text(dir.path() / "read.json", pipeline("src.excel", c.props, "snk.csv", R"({"path":"back.csv"})"));
    auto read = run_runner({"--pipeline", "read.json"}, dir.path(), {{"SORBEL_WORKSPACE", std::nullopt}});
    EXPECT_NE(read.code, 0) << c.props;
    EXPECT_NE((read.out + read.err).find(c.message), std::string::npos) << c.props << read.out << read.err;
  }
}

// A value a workbook cannot hold as it is fails the sink, naming the column and the row, and
// leaves no workbook: never a rounded number, a blank for NaN or a date moved by a day.
TEST(WorkbookRun, AValueAWorkbookCannotHoldFailsTheSinkNamingTheColumn) {
  struct Case {
    std::string expression, message;
  };
  const Case cases[] = {
      {"9007199254740993::BIGINT",
       "writing column \"v\" of row 2: 9007199254740993 is beyond the integers a workbook number holds exactly"},
      {"-9007199254740993::HUGEINT", "-9007199254740993 is beyond the integers a workbook number holds exactly"},
      {"'NaN'::DOUBLE", "writing column \"v\" of row 2: NaN has no workbook form"},
      {"'-Infinity'::FLOAT", "-Infinity has no workbook form"},
      {"123456789012345.678::DECIMAL(18,3)", "123456789012345.678 has more digits than a workbook number"},
      {"TIMESTAMP '2024-01-02 03:04:05.123456'",
       "2024-01-02 03:04:05.123456 has digits below the millisecond, which a workbook date-time does not keep"},
      {"DATE '1900-02-28'", "1900-02-28 is outside 1900-03-01 to 9999-12-31"},
      {"repeat('x', 32768)", "a text of 32768 characters passes the 32767 a workbook cell holds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    TempDir dir;
    write_text(dir.path() / "in.csv", "id\n1\n");
    write_text(dir.path() / "p.json", R"({"nodes":[
    {"id":"src","type":"source","position":{"x":0,"y":0},"data":{"label":"In","componentId":"src.csv","properties":{"path":"in.csv"}}},
    {"id":"v","type":"transform","position":{"x":0,"y":0},"data":{"label":"V","componentId":"code.sql",
     "properties":{"sql":"SELECT id, )" + c.expression + R"( AS v FROM input"}}},
    {"id":"out","type":"sink","position":{"x":1,"y":0},"data":{"label":"Out","componentId":"snk.excel","properties":{"path":"w.xlsx"}}}],
    "edges":[{"id":"e1","source":"src","target":"v"},{"id":"e2","source":"v","target":"out"}]})");
    auto r = run_runner({"--pipeline", "p.json"}, dir.path(), {{"SORBEL_WORKSPACE", std::nullopt}});
    EXPECT_NE(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("error    : Out (out): "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dir.path() / "w.xlsx"));
  }
}

}  // namespace
}  // namespace sorbel::e2e
