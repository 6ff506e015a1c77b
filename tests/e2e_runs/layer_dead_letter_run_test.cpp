// validateBeforeInsert on the database layer's sinks (PostgreSQL, MariaDB, SQLite): the rows whose
// values do not convert to the node's declared types go to its dead-letter file, the others to
// the table, read back with the peer's own client; the run counts every row its source read.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace sorbel::e2e
