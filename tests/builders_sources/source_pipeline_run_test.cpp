// Source nodes run for real through sorbel-runner: the node's setup statements and its reader
// reach DuckDB through the node compiler, and a CSV sink shows what the source produced.

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

// One source node (component and properties JSON, and `data_extra` members of its data such as
// a declared schema) into a CSV sink at out.csv.
std::string source_to_csv(const std::string& component, const std::string& props, const std::string& data_extra = "") {
  return R"({
  "nodes": [
    {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
     "data": {"label": "Source", "componentId": ")" + component + R"(", "properties": )" + props + data_extra + R"(}},
    {"id": "out", "type": "sink", "position": {"x": 200, "y": 0},
     "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "out.csv"}}}
  ],
  "edges": [
    {"id": "e1", "source": "src", "target": "out", "sourceHandle": "main", "targetHandle": "main"}
  ]
})";
}

std::vector<std::string> csv_lines(const fs::path& csv) {
  auto lines = lines_of(read_text(csv));
  if (lines.size() > 1) std::sort(lines.begin() + 1, lines.end());
  return lines;
}

class SourcePipelineRun : public testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(runner_bin()) || !fs::exists(duckdb_bin())) GTEST_SKIP() << "programs not built";
  }
  ProcResult run(const std::string& component, const std::string& props, const std::string& data_extra = "") {
    write_text(dir_.path() / "p.json", source_to_csv(component, props, data_extra));
    return run_runner({"--pipeline", "p.json"}, dir_.path());
  }
  TempDir dir_;
};

TEST_F(SourcePipelineRun, DuckDbFileTableThroughTheAttachedSource) {
  auto made = run_program(duckdb_bin(), {"src.duckdb", "-c",
                                         "CREATE TABLE t AS SELECT * FROM (VALUES (1, 'a'), (2, 'b')) v(id, name);"},
                          dir_.path());
  ASSERT_EQ(made.code, 0) << made.err;
  auto r = run("src.duckdb", R"({"database": "src.duckdb", "tableName": "t"})");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(csv_lines(dir_.path() / "out.csv"), (std::vector<std::string>{"id,name", "1,a", "2,b"}));
}

TEST_F(SourcePipelineRun, InlineRows) {
  auto r = run("src.inline", R"({"columns": {"k": "v", "n": 7}, "rowCount": 2})");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(csv_lines(dir_.path() / "out.csv"), (std::vector<std::string>{"k,n", "v,7", "v,7"}));
}

TEST_F(SourcePipelineRun, JsonRecordsPath) {
  write_text(dir_.path() / "doc.json", R"({"data": {"items": [{"id": 1, "tag": "x"}, {"id": 2, "tag": "y"}]}})");
  auto r = run("src.json", R"({"path": "doc.json", "recordsPath": "data.items"})");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(csv_lines(dir_.path() / "out.csv"), (std::vector<std::string>{"id,tag", "1,x", "2,y"}));
}

// DuckDB's CSV and JSON readers turn a number past a 64-bit float into infinity; the run fails
// showing the row instead of landing inf, and the same file with a string column reads as text.
TEST_F(SourcePipelineRun, NumbersPastAFloatAreRefusedNotLandedAsInfinity) {
  write_text(dir_.path() / "in.csv", "id,amount,label\n1,2.5,a\n2,1e999,b\n");
  write_text(dir_.path() / "in.jsonl", "{\"id\": 1, \"amount\": 2.5}\n{\"id\": 2, \"amount\": -1e999}\n");
  struct Case {
    const char* component;
    const char* props;
    const char* row;
  } cases[] = {
      {"src.csv", R"({"path": "in.csv"})", R"({"id":2,"amount":Infinity,"label":"b"})"},
      {"src.tsv", R"({"path": "in.csv", "delimiter": ","})", nullptr},  // tab-delimited: one text column
      {"src.jsonl", R"({"path": "in.jsonl"})", R"({"id":2,"amount":-Infinity})"},
      {"src.json", R"({"path": "in.jsonl", "format": "jsonl"})", R"({"id":2,"amount":-Infinity})"},
  };
  for (const Case& c : cases) {
    fs::remove(dir_.path() / "out.csv");
    auto r = run(c.component, c.props);
    if (!c.row) {
      EXPECT_EQ(r.code, 0) << c.component << r.out << r.err;
      continue;
    }
    EXPECT_NE(r.code, 0) << c.component << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(std::string(c.component) +
                                   ": a value reads as infinity (a number past a 64-bit float such as 1e999, or "
                                   "the word inf) in the row " + c.row +
                                   ". Declare that column as a string to keep the text as written."),
              std::string::npos)
        << c.component << r.out << r.err;
    EXPECT_FALSE(fs::exists(dir_.path() / "out.csv")) << c.component;
  }
  // Declared as a string, the text is kept as written.
  auto kept = run("src.csv", R"({"path": "in.csv"})", R"(, "schema": [{"name": "amount", "type": "string"}])");
  ASSERT_EQ(kept.code, 0) << kept.out << kept.err;
  EXPECT_EQ(csv_lines(dir_.path() / "out.csv"), (std::vector<std::string>{"id,amount,label", "1,2.5,a", "2,1e999,b"}));
}

// The declared columns of the docs' movies feed: a title that is a number in one record (which
// DuckDB's guess types JSON, quotes and all), a day in its own pattern, a decimal; the same
// through a records path; a value that is no date fails naming it.
TEST_F(SourcePipelineRun, JsonSourcesReadTheirDeclaredColumns) {
  write_text(dir_.path() / "movies.jsonl",
             "{\"id\": 1, \"title\": \"Heat\", \"released\": \"15-12-1995\", \"rating\": 8.3}\n"
             "{\"id\": 2, \"title\": 1917, \"released\": \"10-01-2020\", \"rating\": 1234567890123.125}\n");
  write_text(dir_.path() / "doc.json",
             R"({"data": [{"id": 1, "title": "Heat", "released": "15-12-1995", "rating": 8.3, "extra": true},
                          {"id": 2, "title": 1917, "released": "10-01-2020", "rating": 1.5, "extra": false}]})");
  const std::string schema = R"(, "schema": [{"name": "id", "type": "int64"}, {"name": "title", "type": "string"},
      {"name": "released", "type": "date", "format": "%d-%m-%Y"}, {"name": "rating", "type": "decimal"}])";
  for (const char* component : {"src.jsonl", "src.json"}) {
    SCOPED_TRACE(component);
    auto r = run(component, R"({"path": "movies.jsonl"})", schema);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(csv_lines(dir_.path() / "out.csv"),
              (std::vector<std::string>{"id,title,released,rating", "1,Heat,1995-12-15,8.300",
                                        "2,1917,2020-01-10,1234567890123.125"}));
  }
  auto nested = run("src.json", R"({"path": "doc.json", "recordsPath": "data"})", schema);
  ASSERT_EQ(nested.code, 0) << nested.out << nested.err;
  EXPECT_EQ(csv_lines(dir_.path() / "out.csv"),
            (std::vector<std::string>{"id,title,released,rating,extra", "1,Heat,1995-12-15,8.300,true",
                                      "2,1917,2020-01-10,1.500,false"}));

  write_text(dir_.path() / "bad.jsonl", "{\"id\": 1, \"released\": \"1995-12-15\"}\n");
  auto bad = run("src.jsonl", R"({"path": "bad.jsonl"})", schema);
  EXPECT_NE(bad.code, 0) << bad.out << bad.err;
  EXPECT_NE((bad.out + bad.err).find("column released: the value '1995-12-15' is not a DATE"), std::string::npos)
      << bad.out << bad.err;
}

// A declared decimal column holds every digit of the file's number in the digits it is declared
// with, through each reader; a value the column would round, bare decimal (DuckDB's (18,3)) or
// not, fails naming the column and the value. (DuckDB's JSON reader holds a fraction as a double,
// so the JSON files keep to the digits a double holds.)
TEST_F(SourcePipelineRun, DeclaredDecimalsKeepEveryDigitOrFailNamingTheColumn) {
  struct Case {
    std::string amount, type;
    bool csv_only;
    std::string value;  // empty: the read fails with `message`
    std::string message;
  };
  const Case cases[] = {
      {"12345678901234567.89", "decimal(38,2)", true, "12345678901234567.89", ""},
      {"-1234567890123.45", "decimal(38,2)", false, "-1234567890123.45", ""},
      {"1.23456789", "DECIMAL(38,10)", false, "1.2345678900", ""},
      {"0.5", "decimal", false, "0.500", ""},
      {"1.23456789", "decimal", false, "",
       "column amount: the value '1.23456789' has more digits than a bare decimal (DECIMAL(18,3)) holds"},
      {"12345678901234567.89", "decimal(18,2)", true, "",
       "column amount: the value '12345678901234567.89' has more digits than decimal(18,2) holds"},
      {"1.005", "decimal(18,2)", false, "", "column amount: the value '1.005' has more digits than decimal(18,2) holds"},
  };
  for (const char* component : {"src.csv", "src.jsonl", "src.json"}) {
    const bool csv = std::string(component) == "src.csv";
    for (const Case& c : cases) {
      if (c.csv_only && !csv) continue;
      SCOPED_TRACE(std::string(component) + " " + c.type + " " + c.amount);
      fs::remove(dir_.path() / "out.csv");
      write_text(dir_.path() / "in.txt", csv ? "id,amount\n1," + c.amount + "\n" : "{\"id\": 1, \"amount\": " + c.amount + "}\n");
      auto r = run(component, R"({"path": "in.txt"})",
                   R"(, "schema": [{"name": "id", "type": "int64"}, {"name": "amount", "type": ")" + c.type + R"("}])");
      if (c.value.empty()) {
        EXPECT_NE(r.code, 0) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
        EXPECT_FALSE(fs::exists(dir_.path() / "out.csv"));
      } else {
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_EQ(csv_lines(dir_.path() / "out.csv"), (std::vector<std::string>{"id,amount", "1," + c.value}));
      }
    }
  }
}

TEST_F(SourcePipelineRun, MissingTableNameIsAConfigurationError) {
  auto r = run("src.duckdb", R"({"database": "src.duckdb"})");
  EXPECT_NE(r.code, 0);
  EXPECT_NE((r.out + r.err).find("DuckDB source: set a table name, or a SQL query to run against the database"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_FALSE(fs::exists(dir_.path() / "out.csv"));
}

}  // namespace
}  // namespace sorbel::e2e
