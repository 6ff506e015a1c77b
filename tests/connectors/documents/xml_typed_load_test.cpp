// The XML source's path mode with declared columns, which hands DuckDB only the columns' values
// through a pipe as the document is parsed: the table it makes must be the one DuckDB makes by
// reading each row's JSON text with the same columns (the element-to-row rule of rows.h), value
// for value, for the members a column can name (attributes, repeated and nested children, the
// text, names that differ only in case or carry a prefix) and the values CSV must carry intact
// (delimiters, quotes, line breaks, blanks at the ends, control characters). Rows too long for
// the pipe, a document without rows and failures mid-document are covered too.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "engine/connectors/documents/xml/document_reader.h"
#include "engine/connectors/documents/xml/source.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/duckdb/stage_probes.h"
#include "engine/exec/duckdb/typed_columns.h"
#include "tests/exec/exec_test_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDir;
using testing_support::write_file;

const fs::path kTypedLoadDuckdb = fs::path(SORBEL_BIN_DIR) / "duckdb";

std::vector<Column> typed_load_columns(const std::vector<std::pair<std::string, std::string>>& names_types) {
  std::vector<Column> columns;
  for (const auto& [name, type] : names_types) {
    Column c;
    c.name = name;
    c.type = *column_type_from_name(type);
    columns.push_back(std::move(c));
  }
  return columns;
}

class XmlTypedLoad : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(scratch_.path() / "run");
    database_ = (scratch_.path() / "run" / "run.duckdb").string();
  }

  // Runs the executor as the run loop does, the document's rows typed by `columns`.
  Result<std::string> run(const std::string& xml, const std::string& row_path, const std::vector<Column>& columns) {
    write_file(scratch_.path() / "doc.xml", xml);
    XmlSourceSettings s;
    s.node_id = "feed";
    s.path = (scratch_.path() / "doc.xml").string();
    s.row_path = row_path;
    s.columns = columns;
    const JsonValue settings(xml_source_settings_to_json(s));
    EngineContext ctx = new_run_handle(kTypedLoadDuckdb);
    PlanStage stage;
    stage.node_id = "feed";
    return run_xml_source(NativeCall{ctx, database_, {}, stage, settings, "feed", nullptr, nullptr, nullptr});
  }

  // The table DuckDB makes of the rows' JSON texts read with the same columns and select list.
  void make_reference(const std::string& row_path, const std::vector<Column>& columns) {
    const fs::path lines = scratch_.path() / "rows.json";
    std::ofstream out(lines, std::ios::binary);
    XmlPathDocument doc;
    doc.path = (scratch_.path() / "doc.xml").string();
    doc.row_path = row_path;
    auto parsed = read_xml_path_document(doc, nullptr, [&](std::string_view row) -> Result<void> {
      out << row << '\n';
      return {};
    });
    ASSERT_TRUE(parsed) << parsed.error().display();
    out.close();
    const TypedColumnSql sql = typed_column_sql(columns);
    auto made = run_duckdb_sql(kTypedLoadDuckdb, database_,
                               fmt::format("CREATE OR REPLACE TABLE ref AS SELECT {} FROM read_json('{}', "
                                           "format='newline_delimited', columns={{{}}})",
                                           sql.select_list, sql_path_text(lines), sql.read_map));
    ASSERT_TRUE(made) << made.error().display();
  }

  std::string rows_of(const std::string& table) {
    auto out = run_duckdb_sql_json(kTypedLoadDuckdb, database_, fmt::format("SELECT * FROM {};", table));
    return out ? *out : "!" + out.error().display();
  }
  std::string types_of(const std::string& table) {
    auto out = run_duckdb_sql_json(
        kTypedLoadDuckdb, database_,
        fmt::format("SELECT column_name, data_type FROM duckdb_columns() WHERE table_name = '{}' ORDER BY column_index;",
                    table));
    return out ? *out : "!" + out.error().display();
  }
  // What the run's folder holds besides the database: nothing, whichever way the stage ended.
  std::vector<std::string> left_in_run_folder() {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(scratch_.path() / "run")) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("run.duckdb")) left.push_back(name);
    }
    return left;
  }

  ScratchDir scratch_;
  std::string database_;
};

TEST_F(XmlTypedLoad, TakesEveryValueAsDuckdbReadsItFromTheRowsJson) {
  const std::string xml = R"(<?xml version="1.0"?>
<feed xmlns:ns="urn:x">
  <row id="1" empty="" flag=" a,b " id="9"><name>plain</name><amount>1.5</amount><ts>2024-01-02T03:04:05</ts>
    <Name>other case</Name><ns:tag>prefixed</ns:tag><skip><deep>x</deep></skip></row>
  <row id="2"><name>with, comma and "quotes"</name><amount>abc</amount>
    <rep>one</rep><rep/><rep k="v">two</rep><rep><in>&#1;&#x1F;</in></rep></row>
  <row id="3"><name><![CDATA[  blanks kept  ]]></name><nested a="&amp;" b="x&#10;y"><c>line
break</c><c>tab	</c><d/><d>é/€ ctl&#2;</d></nested>loose text<amount>-0</amount></row>
  <row id="x4"><name>0123456789a
b&#13;c</name><_text>child</_text></row>
  <row><_text>only child</_text></row>
  <row/>
  <row>   </row>
  <row id="8"><unused>u</unused><name>long value past one word, with a comma</name></row>
  <row id="9"><name>0123456789abcdef"quoted late"</name></row>
</feed>)";
  const std::vector<Column> columns = typed_load_columns({{"@id", "int64"},
                                                          {"@empty", "string"},
                                                          {"@flag", "string"},
                                                          {"name", "string"},
                                                          {"amount", "float64"},
                                                          {"ts", "timestamp"},
                                                          {"ns:tag", "string"},
                                                          {"rep", "string"},
                                                          {"nested", "string"},
                                                          {"_text", "string"},
                                                          {"missing", "int32"}});
  auto summary = run(xml, "feed/row", columns);
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(*summary, with_rows_read_marker(9, "xml: materialized 9 rows into feed"));
  make_reference("feed/row", columns);
  const std::string loaded = rows_of("feed");
  EXPECT_EQ(loaded, rows_of("ref"));
  EXPECT_EQ(types_of("feed"), types_of("ref"));
  // The reference is not vacuous: the texts that need care are in it.
  for (const char* part : {R"("with, comma and \"quotes\"")", R"("@flag":" a,b ")", R"(\\u0001\\u001F)",
                           R"(\"@k\":\"v\",\"_text\":\"two\")", "\"_text\":\"loose text\"", "\"only child\""})
    EXPECT_NE(loaded.find(part), std::string::npos) << part << " in " << loaded;
  EXPECT_TRUE(left_in_run_folder().empty());
}

TEST_F(XmlTypedLoad, RowsTooLongForThePipeFollowThroughAFileInOrder) {
  const std::string big(1500000, 'z');
  const std::vector<Column> columns = typed_load_columns({{"@n", "int32"}, {"v", "string"}});
  struct LongRowCase {
    const char* name;
    std::vector<bool> long_rows;
  };
  for (const LongRowCase& c : {LongRowCase{"in the middle", {false, false, true, false}},
                               LongRowCase{"first", {true, false, true}},
                               LongRowCase{"last", {false, true}}}) {
    SCOPED_TRACE(c.name);
    std::string xml = "<r>";
    for (std::size_t i = 0; i < c.long_rows.size(); ++i)
      xml += fmt::format(R"(<i n="{}"><v>{}</v></i>)", i, c.long_rows[i] ? big : "short");
    xml += "</r>";
    auto summary = run(xml, "i", columns);
    ASSERT_TRUE(summary) << summary.error().display();
    EXPECT_EQ(*summary, with_rows_read_marker(c.long_rows.size(), fmt::format("xml: materialized {} rows into feed",
                                                                            c.long_rows.size())));
    auto out = run_duckdb_sql_json(kTypedLoadDuckdb, database_,
                                   "SELECT string_agg(\"@n\"::VARCHAR || ':' || length(v)::VARCHAR, ',') AS s FROM feed;");
    ASSERT_TRUE(out);
    std::string want;
    for (std::size_t i = 0; i < c.long_rows.size(); ++i)
      want += fmt::format("{}{}:{}", i > 0 ? "," : "", i, c.long_rows[i] ? big.size() : 5);
    EXPECT_NE(out->find(want), std::string::npos) << *out;
    EXPECT_TRUE(left_in_run_folder().empty());
  }
}

TEST_F(XmlTypedLoad, NoRowsGiveTheEmptyTypedTable) {
  const std::vector<Column> columns = typed_load_columns({{"@id", "int64"}, {"when", "timestamp"}});
  auto summary = run("<r><other/></r>", "r/i", columns);
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(*summary, with_rows_read_marker(0, "xml: materialized 0 rows into feed"));
  const std::string types = types_of("feed");
  EXPECT_NE(types.find(R"("column_name":"@id","data_type":"BIGINT")"), std::string::npos) << types;
  EXPECT_NE(types.find(R"("column_name":"when","data_type":"TIMESTAMP")"), std::string::npos) << types;
  EXPECT_TRUE(left_in_run_folder().empty());
}

// With one column, a row without its value is an empty line of the CSV, which must stay a row
// (first, between and last).
TEST_F(XmlTypedLoad, OneColumnRowsWithoutTheirValueStayRows) {
  const std::vector<Column> columns = typed_load_columns({{"v", "int32"}});
  auto summary = run("<r><i/><i><v>1</v></i><i x='1'/><i><v>2</v></i><i><w/></i></r>", "i", columns);
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(*summary, with_rows_read_marker(5, "xml: materialized 5 rows into feed"));
  EXPECT_EQ(rows_of("feed"), R"([{"v":null},
{"v":1},
{"v":null},
{"v":2},
{"v":null}]
)");
}

// A failure after rows went to DuckDB makes no table of the rows before it, and leaves nothing.
TEST_F(XmlTypedLoad, AFailureMidDocumentNamesItAndMakesNoTable) {
  const std::vector<Column> columns = typed_load_columns({{"@id", "int64"}, {"v", "string"}});
  std::string rows;
  for (int i = 0; i < 60000; ++i) rows += fmt::format(R"(<i id="{}"><v>value {}</v></i>)", i, i);
  struct FailureCase {
    const char* name;
    std::string xml;
    std::string error;
  };
  const std::string doc = (scratch_.path() / "doc.xml").string();
  for (const FailureCase& c :
       {FailureCase{"cut short", "<r>" + rows + "<i id='x'><v>", "xml: parse " + doc + ": the input ends inside <v>"},
        FailureCase{"text only row", "<r>" + rows + "<i>just text</i></r>",
                    "xml: parse " + doc + ": row 60001 <i> holds only text; declared columns are read from a row's "
                                          "attributes and child elements"}}) {
    SCOPED_TRACE(c.name);
    auto summary = run(c.xml, "i", columns);
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().kind(), ErrorKind::Query);
    EXPECT_TRUE(summary.error().message().starts_with(c.error)) << summary.error().message();
    EXPECT_NE(rows_of("feed").find("does not exist"), std::string::npos);
    EXPECT_TRUE(left_in_run_folder().empty());
  }
}

}  // namespace
}  // namespace sorbel
