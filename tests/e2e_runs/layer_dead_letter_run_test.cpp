// validateBeforeInsert on the database layer's sinks (PostgreSQL, MariaDB, SQLite): the rows whose
// values do not convert to the node's declared types go to its dead-letter file, the others to
// the table, read back with the peer's own client; the run counts every row its source read.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "tests/e2e/e2e_support.h"
#include "tests/support/layer_run_fixture.h"

namespace sorbel::e2e {
namespace {

template <testing_layer::LayerPeer P>
class LayerDeadLetter : public testing_layer::LayerRunTest<P> {
 protected:
  // A CSV of three rows, one of them not an integer, into `sink` (its properties' extra members)
  // with id declared an integer.
  ProcResult write(const std::string& sink, const std::string& sink_props) {
    write_text(this->dir_.path() / "typed.csv", "id,name\n1,a\nx,b\n3,c\n");
    return this->run_pipeline(fmt::format(
        R"({{"nodes":[
          {{"id":"src","position":{{"x":0,"y":0}},"data":{{"label":"Src","componentId":"src.csv","properties":{{"path":"typed.csv"}}}}}},
          {{"id":"out","position":{{"x":1,"y":0}},"data":{{"label":"Out","componentId":"{}",
            "schema":[{{"name":"id","type":"int32"}},{{"name":"name","type":"string"}}],"properties":{}}}}}],
          "edges":[{{"id":"e1","source":"src","target":"out"}}]}})",
        sink, sink_props));
  }
  void check(const ProcResult& r, const std::string& table_rows) {
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("src                  ok (3 rows)"), std::string::npos) << r.out;
    const std::string bad = read_text(this->dir_.path() / "bad.csv");
    EXPECT_TRUE(bad.starts_with("id,name,__rejected_at\nx,b,")) << bad;
    EXPECT_EQ(std::count(bad.begin(), bad.end(), '\n'), 2) << bad;
    EXPECT_EQ(table_rows, "1|a\n3|c\n");
  }
  static constexpr const char* kDeadLetter =
      R"("tableName": "typed", "mode": "overwrite", "validateBeforeInsert": true, "deadLetterPath": "bad.csv", "deadLetterFormat": "csv")";
};

using PostgresDeadLetter = LayerDeadLetter<testing_layer::LayerPeer::Postgres>;
using MariaDbDeadLetter = LayerDeadLetter<testing_layer::LayerPeer::MariaDb>;
using SqliteDeadLetter = LayerDeadLetter<testing_layer::LayerPeer::Sqlite>;

TEST_F(PostgresDeadLetter, RowsThatDoNotConvertGoToTheDeadLetterFile) {
  ProcResult r = write("snk.postgres", props(kDeadLetter));
  check(r, psql("SELECT id || '|' || name FROM typed ORDER BY id"));
}

TEST_F(MariaDbDeadLetter, RowsThatDoNotConvertGoToTheDeadLetterFile) {
  ProcResult r = write("snk.mariadb", props(kDeadLetter));
  std::string rows = mariadb("SELECT concat(id, '|', name) FROM typed ORDER BY id");
  check(r, rows);
}

TEST_F(SqliteDeadLetter, RowsThatDoNotConvertGoToTheDeadLetterFile) {
  ProcResult r = write("snk.sqlite", fmt::format(R"({{"database": "out.sqlite", {}}})", kDeadLetter));
  std::string rows = sqlite3("out.sqlite", "SELECT id || '|' || name FROM typed ORDER BY id");
  // sqlite3 -quote quotes the text.
  check(r, rows == "'1|a'\n'3|c'\n" ? "1|a\n3|c\n" : rows);
}

// The engine's own DuckLake layer splits the same way; its table is read back with src.ducklake.
TEST_F(SqliteDeadLetter, DuckLakeRowsThatDoNotConvertGoToTheDeadLetterFile) {
  const std::string lake = fmt::format(R"("path": "lake.ducklake", "dataPath": "{}/data/")", dir_.path().string());
  ProcResult r = write("snk.ducklake", fmt::format(R"({{{}, {}}})", lake, kDeadLetter));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  ProcResult read = run("src.ducklake", fmt::format(R"({{{}, "tableName": "typed"}})", lake), "snk.csv",
                        R"({"path": "out.csv", "delimiter": "|"})");
  ASSERT_EQ(read.code, 0) << read.out << read.err;
  const std::string rows = read_text(dir_.path() / "out.csv");
  EXPECT_TRUE(rows.starts_with("id|name\n")) << rows;
  check(r, rows.substr(std::min(rows.size(), std::string("id|name\n").size())));
}

// Two DuckLake sinks of one publish group over one source, each with its own declared columns
// and dead-letter file: the group's commit splits off each member's rows by its own columns
// before it writes both tables in one snapshot.
TEST_F(SqliteDeadLetter, DuckLakePublishGroupMembersEachSplitTheirRows) {
  write_text(dir_.path() / "typed.csv", "id,name\nx,b\n1,a\n3,\n");
  const std::string lake = fmt::format(R"("path": "lake.ducklake", "dataPath": "{}/data/")", dir_.path().string());
  auto member = [&](const std::string& id, const std::string& schema) {
    return fmt::format(
        R"({{"id":"{0}","position":{{"x":1,"y":0}},"data":{{"label":"{0}","componentId":"snk.ducklake","schema":{1},
          "properties":{{{2}, "tableName": "t{0}", "mode": "append", "publishGroup": "g", "validateBeforeInsert": true,
                         "deadLetterPath": "bad_{0}.csv", "deadLetterFormat": "csv"}}}}}})",
        id, schema, lake);
  };
  // a: id must be an integer; b: name must be set.
  ProcResult r = run_pipeline(fmt::format(
      R"({{"nodes":[
        {{"id":"src","position":{{"x":0,"y":0}},"data":{{"label":"Src","componentId":"src.csv","properties":{{"path":"typed.csv"}}}}}},
        {}, {}],
        "edges":[{{"id":"e1","source":"src","target":"a"}},{{"id":"e2","source":"src","target":"b"}}]}})",
      member("a", R"([{"name":"id","type":"int32"},{"name":"name","type":"string"}])"),
      member("b", R"([{"name":"id","type":"string"},{"name":"name","type":"string","nullable":false}])")));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("publish group 'g' committed as snapshot 1: "), std::string::npos) << r.out;
  for (const char* part : {"main.ta 2 rows", "main.tb 2 rows"}) EXPECT_NE(r.out.find(part), std::string::npos) << r.out;
  const std::pair<const char*, const char*> rejected[] = {{"bad_a.csv", "x,b,"}, {"bad_b.csv", "3,,"}};
  for (const auto& [file, row] : rejected) {
    const std::string bad = read_text(dir_.path() / file);
    EXPECT_TRUE(bad.starts_with(std::string("id,name,__rejected_at\n") + row)) << file << ": " << bad;
    EXPECT_EQ(std::count(bad.begin(), bad.end(), '\n'), 2) << file << ": " << bad;
  }
  const std::pair<const char*, const char*> kept[] = {{"ta", "id|name\n1|a\n3|\n"}, {"tb", "id|name\nx|b\n1|a\n"}};
  for (const auto& [table, rows] : kept) {
    ProcResult read = run("src.ducklake", fmt::format(R"({{{}, "tableName": "{}"}})", lake, table), "snk.csv",
                          R"({"path": "out.csv", "delimiter": "|"})");
    ASSERT_EQ(read.code, 0) << read.out << read.err;
    EXPECT_EQ(read_text(dir_.path() / "out.csv"), rows) << table;
  }
}

// A typed column is checked as its text: the split never casts '' to the column's type (a
// BIGINT id whose value does not fit the declared int32 goes to the file, the others are written).
TEST_F(SqliteDeadLetter, ATypedColumnIsSplitWithoutACastError) {
  duckdb_source("SELECT * FROM (VALUES (1::BIGINT, 'a'), (3000000000, 'b'), (3, 'c')) v(id, name)");
  ProcResult r = run_pipeline(fmt::format(
      R"({{"nodes":[
        {{"id":"src","position":{{"x":0,"y":0}},"data":{{"label":"Src","componentId":"src.duckdb","properties":{}}}}},
        {{"id":"out","position":{{"x":1,"y":0}},"data":{{"label":"Out","componentId":"snk.duckdb",
          "schema":[{{"name":"id","type":"int32"}},{{"name":"name","type":"string"}}],
          "properties":{{"database": "out.duckdb", {}}}}}}}],
        "edges":[{{"id":"e1","source":"src","target":"out"}}]}})",
      kDuckdbSourceTable, kDeadLetter));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string bad = read_text(dir_.path() / "bad.csv");
  EXPECT_TRUE(bad.starts_with("id,name,__rejected_at\n3000000000,b,")) << bad;
  EXPECT_EQ(duck("SELECT string_agg(id || '|' || name, ',' ORDER BY id) AS r FROM o.typed"), "[{\"r\":\"1|a,3|c\"}]\n");
}

// A value the declared type would hold only rounded does not conform either: 1.5 as an int32, the
// digits past a declared decimal's scale. Each such row goes to the file, the others are written.
TEST_F(SqliteDeadLetter, ValuesTheDeclaredTypeWouldRoundGoToTheDeadLetterFile) {
  struct RoundCase {
    const char* name;
    const char* rows;      // a SELECT of columns id and name
    const char* declared;  // the type of id
    const char* rejected;  // the line of the dead-letter file, up to its time
  };
  const RoundCase cases[] = {
      {"double_into_int32", "SELECT * FROM (VALUES (1.0::DOUBLE, 'a'), (1.5, 'b'), (3.0, 'c')) v(id, name)", "int32",
       "1.5,b,"},
      {"text_into_int32", "SELECT * FROM (VALUES ('1', 'a'), ('1.5', 'b'), ('3', 'c')) v(id, name)", "int32", "1.5,b,"},
      {"decimal_into_decimal", "SELECT * FROM (VALUES (1.0::DECIMAL(38,2), 'a'), (1.25, 'b'), (3.0, 'c')) v(id, name)",
       "decimal(10,1)", "1.25,b,"},
  };
  for (const std::string sink : {"snk.duckdb", "snk.sqlite"}) {
    for (const RoundCase& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", sink, c.name));
      std::error_code ec;
      for (const char* f : {"out.duckdb", "out.sqlite", "bad.csv"}) std::filesystem::remove(dir_.path() / f, ec);
      duckdb_source(c.rows);
      ProcResult r = run_pipeline(fmt::format(
          R"({{"nodes":[
            {{"id":"src","position":{{"x":0,"y":0}},"data":{{"label":"Src","componentId":"src.duckdb","properties":{}}}}},
            {{"id":"out","position":{{"x":1,"y":0}},"data":{{"label":"Out","componentId":"{}",
              "schema":[{{"name":"id","type":"{}"}},{{"name":"name","type":"string"}}],
              "properties":{{"database": "{}", {}}}}}}}],
            "edges":[{{"id":"e1","source":"src","target":"out"}}]}})",
          kDuckdbSourceTable, sink, c.declared, sink == "snk.duckdb" ? "out.duckdb" : "out.sqlite", kDeadLetter));
      ASSERT_EQ(r.code, 0) << r.out << r.err;
      const std::string bad = read_text(dir_.path() / "bad.csv");
      EXPECT_TRUE(bad.starts_with(fmt::format("id,name,__rejected_at\n{}", c.rejected))) << bad;
      EXPECT_EQ(std::count(bad.begin(), bad.end(), '\n'), 2) << bad;
      const std::string names = sink == "snk.duckdb" ? duck("SELECT string_agg(name, ',' ORDER BY name) AS r FROM o.typed")
                                                     : sqlite3("out.sqlite", "SELECT group_concat(name, ',') FROM typed");
      EXPECT_EQ(names, sink == "snk.duckdb" ? "[{\"r\":\"a,c\"}]\n" : "'a,c'\n");
    }
  }
}

// A column declared nullable: false takes no NULL: the write fails before anything is written,
// whichever way the sink writes (a file, DuckDB, the layer's SQLite and DuckLake, a native
// writer); with
// validateBeforeInsert the row goes to the dead-letter file instead.
TEST_F(SqliteDeadLetter, AColumnDeclaredNotNullableTakesNoNull) {
  duckdb_source("SELECT * FROM (VALUES (1, 'a'), (2, NULL), (3, NULL)) v(id, name)");
  auto pipeline = [&](const std::string& sink, const std::string& props) {
    return fmt::format(
        R"({{"nodes":[
          {{"id":"src","position":{{"x":0,"y":0}},"data":{{"label":"Src","componentId":"src.duckdb","properties":{}}}}},
          {{"id":"out","position":{{"x":1,"y":0}},"data":{{"label":"Out","componentId":"{}",
            "schema":[{{"name":"id","type":"int32"}},{{"name":"name","type":"string","nullable":false}}],"properties":{}}}}}],
          "edges":[{{"id":"e1","source":"src","target":"out"}}]}})",
        kDuckdbSourceTable, sink, props);
  };
  const std::string lake = fmt::format(R"("path": "lake.ducklake", "dataPath": "{}/data/", "tableName": "t")",
                                       dir_.path().string());
  struct SinkCase {
    const char* sink;
    std::string props;
    const char* written;  // what must not exist after the refusal
  };
  const SinkCase sinks[] = {
      {"snk.csv", R"({"path": "nn.csv"})", "nn.csv"},
      // Writes with failure details of their own, which come first and find nothing.
      {"snk.jsonl", R"({"path": "nn.jsonl"})", "nn.jsonl"},
      {"snk.parquet", R"({"path": "nn_parts", "partitionBy": ["id"]})", "nn_parts"},
      {"snk.duckdb", R"({"database": "nn.duckdb", "tableName": "t"})", "nn.duckdb"},
      {"snk.sqlite", R"({"database": "nn.sqlite", "tableName": "t"})", "nn.sqlite"},
      {"snk.ducklake", "{" + lake + "}", "data"},
      // Native sinks: the run loop checks before their executors write.
      {"snk.delta", R"({"path": "nn_delta"})", "nn_delta"},
      {"snk.iceberg", R"({"path": "nn_iceberg"})", "nn_iceberg"},
      {"snk.avro", R"({"path": "nn.avro"})", "nn.avro"},
      {"snk.xml", R"({"path": "nn.xml"})", "nn.xml"},
      {"snk.yaml", R"({"path": "nn.yaml"})", "nn.yaml"},
  };
  for (const SinkCase& c : sinks) {
    SCOPED_TRACE(c.sink);
    ProcResult r = run_pipeline(pipeline(c.sink, c.props));
    EXPECT_NE(r.code, 0) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("column name is declared not nullable, but 2 row(s) hold NULL (the first is row 2)"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / c.written));
  }
  ProcResult split = run_pipeline(pipeline(
      "snk.sqlite",
      R"({"database": "nn.sqlite", "tableName": "t", "validateBeforeInsert": true, "deadLetterPath": "bad.csv", "deadLetterFormat": "csv"})"));
  ASSERT_EQ(split.code, 0) << split.out << split.err;
  const std::string bad = read_text(dir_.path() / "bad.csv");
  EXPECT_EQ(std::count(bad.begin(), bad.end(), '\n'), 3) << bad;
  EXPECT_EQ(sqlite3("nn.sqlite", "SELECT id, name FROM t"), "1,'a'\n");
}

}  // namespace
}  // namespace sorbel::e2e
