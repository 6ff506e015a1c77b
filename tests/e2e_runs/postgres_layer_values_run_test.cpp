// Values of the PostgreSQL layer (tests/support/layer_run_fixture.h) that a double, a guessed line
// end or a shorter clock would change: numerics wider than a double, in a table, a query's sum
// and arrays; a watermark on such a column; texts whose first rows hold carriage returns;
// nanoseconds written to a server that keeps microseconds.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/e2e/e2e_support.h"
#include "tests/support/layer_run_fixture.h"

namespace sorbel::e2e {
namespace {

class PostgresLayerValues : public testing_layer::LayerRunTest<testing_layer::LayerPeer::Postgres> {};

using testing_layer::plain_decimals;

TEST_F(PostgresLayerValues, NumericsWiderThanADoubleLandExactlyOrTheReadFailsNamingTheValue) {
  sql("DROP TABLE IF EXISTS num; CREATE TABLE num (id int, n numeric, w numeric(50,10), "
      "arr numeric(38,10)[], loose_arr numeric[]);"
      "INSERT INTO num VALUES (1, 12345678901234567891, 1234567890123456789012345.1234567890, "
      "'{9999999999999999999999999999.9999999999, NULL}', '{12345678901234567891, 0.25}'),"
      "(2, 0.5, NULL, NULL, '{}'), (3, -0.0001, -1, '{}', NULL), (4, 0, NULL, NULL, NULL), "
      "(5, NULL, NULL, NULL, NULL)");
  ProcResult r = run("src.postgres", props(R"("tableName": "num")"), "snk.duckdb",
                     R"({"database": "out.duckdb", "tableName": "num", "mode": "overwrite"})");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // The narrowest DECIMAL of each column's values: 20 digits before the point and 4 after; 25 and
  // the declared 10.
  EXPECT_EQ(duck("SELECT string_agg(column_name || ' ' || column_type, ', ') AS c FROM (DESCRIBE o.num)"),
            "[{\"c\":\"id INTEGER, n DECIMAL(24,4), w DECIMAL(35,10), arr DECIMAL(38,10)[], loose_arr DECIMAL(22,2)[]\"}]\n");
  const std::string in_duckdb = [&] {
    e2e::ProcResult q = e2e::run_program(
        e2e::duckdb_bin(),
        {":memory:", "-list", "-noheader", "-c",
         "ATTACH 'out.duckdb' AS o (READ_ONLY); SELECT id, coalesce(n::VARCHAR, ''), coalesce(w::VARCHAR, ''), "
         "coalesce(arr::VARCHAR, ''), coalesce(loose_arr::VARCHAR, '') FROM o.num ORDER BY id"},
        dir_.path(), env_);
    EXPECT_EQ(q.code, 0) << q.err;
    return q.out;
  }();
  // psql's text of the same values, arrays in DuckDB's brackets and spacing.
  const std::string in_psql = psql(
      "SELECT id, coalesce(n::text, ''), coalesce(w::text, ''), "
      "coalesce(replace(replace(replace(replace(arr::text, '{', '['), '}', ']'), ',', ', '), 'NULL', 'NULL'), ''), "
      "coalesce(replace(replace(replace(loose_arr::text, '{', '['), '}', ']'), ',', ', '), '') FROM num ORDER BY id");
  EXPECT_EQ(plain_decimals(in_duckdb), plain_decimals(in_psql)) << in_duckdb << in_psql;

  // A query's sum of money is as exact as the server's: 12344999999999876.55, which a double
  // makes 12344999999999876.
  r = run("src.postgres",
          props(R"("mode": "sql", "sql": "SELECT sum(m) AS total, avg(m) AS mean FROM (SELECT 999999999999.99::numeric(14,2) AS m FROM generate_series(1, 12345)) s")"),
          "snk.duckdb", R"({"database": "out.duckdb", "tableName": "total", "mode": "overwrite"})");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(duck("SELECT total::VARCHAR AS t, mean = 999999999999.99 AS m FROM o.total"),
            "[{\"t\":\"12344999999999876.55\",\"m\":true}]\n");

  struct Refused {
    std::string name, values, shown;
  };
  const std::vector<Refused> refused = {
      {"scale past 38", "(1, 1e-400)", "column n holds 0.0000000000000000000000000000000000000000000000000000000000... in row 1, "
                                       "which needs 400 digits, more than the 38 a DuckDB DECIMAL has"},
      {"39 digits", "(1, 1), (2, 123456789012345678901234567890.123456789)",
       "column n holds 123456789012345678901234567890.123456789 in row 2, which needs 39 digits"},
      {"two values no DECIMAL holds together", "(1, 12345678901234567891), (2, 0.1000000000000000000001)",
       "column n holds 12345678901234567891 in row 1 and 0.1000000000000000000001 in row 2: a DECIMAL that holds both "
       "needs 42 digits"},
      {"not a number", "(1, 2), (2, 'NaN')", "column n holds NaN in row 2, which no DECIMAL holds"},
      {"infinity", "(1, '-Infinity')", "column n holds -Infinity in row 1, which no DECIMAL holds"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    sql("DROP TABLE IF EXISTS wide; CREATE TABLE wide (id int, n numeric); INSERT INTO wide VALUES " + c.values);
    ProcResult failed = run("src.postgres", props(R"("tableName": "wide")"), "snk.csv", R"({"path": "wide.csv"})");
    EXPECT_EQ(failed.code, 1) << failed.out << failed.err;
    const std::string shown = failed.out + failed.err;
    EXPECT_NE(shown.find("In (src)"), std::string::npos) << shown;
    EXPECT_NE(shown.find("postgres: " + c.shown), std::string::npos) << shown;
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "wide.csv"));
  }
}

// src.postgres (a table) -> xf.incremental on n -> out.csv.
std::string incremental_on_n(const std::string& source_props) {
  return R"({"nodes":[
    {"id":"src","type":"source","position":{"x":0,"y":0},"data":{"label":"In","componentId":"src.postgres",
     "properties":)" + source_props + R"(}},
    {"id":"fresh","type":"transform","position":{"x":1,"y":0},"data":{"label":"Fresh","componentId":"xf.incremental",
     "properties":{"column":"n"}}},
    {"id":"out","type":"sink","position":{"x":2,"y":0},"data":{"label":"Out","componentId":"snk.csv",
     "properties":{"path":"out.csv"}}}],
    "edges":[{"id":"e1","source":"src","target":"fresh"},{"id":"e2","source":"fresh","target":"out"}]})";
}

// A double mark of 12345678901234567890 is every value up to ...7168: the rows past it that a
// double rounds to it would be lost for good.
TEST_F(PostgresLayerValues, AMarkOnAWideNumericTakesEveryRowPastItExactly) {
  sql("DROP TABLE IF EXISTS marks; CREATE TABLE marks (id int, n numeric);"
      "INSERT INTO marks VALUES (1, 12345678901234567889), (2, 12345678901234567890)");
  ProcResult first = run_pipeline(incremental_on_n(props(R"("tableName": "marks")")));
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("postgres: read 2 rows"), std::string::npos) << first.out;
  sql("INSERT INTO marks VALUES (3, 12345678901234567891), (4, 12345678901234567890.5), (5, 12345678901234567000)");
  ProcResult second = run_pipeline(incremental_on_n(props(R"("tableName": "marks")")));
  ASSERT_EQ(second.code, 0) << second.out << second.err;
  // The server is asked for the rows past the exact mark, and both arrive whole.
  EXPECT_NE(second.out.find("postgres: read 2 rows"), std::string::npos) << second.out;
  EXPECT_EQ(plain_decimals(read_text(dir_.path() / "out.csv")), "id,n\n3,12345678901234567891\n4,12345678901234567890.5\n");
}

// The first rows decide DuckDB's guess at a file's line end: a text with "\r\n" or a lone "\r"
// there made it take the carriage return for the rows' end ("unterminated quote").
TEST_F(PostgresLayerValues, TextsWithCarriageReturnsInTheFirstRowsReadAsTheyAre) {
  sql("DROP TABLE IF EXISTS letters; CREATE TABLE letters (id int, body text);"
      "INSERT INTO letters VALUES (1, E'Dear customer,\\r\\nthanks'), (2, E'a\\rb'), (3, E'\\r')");
  // Each query's bodies in hex, as DuckDB's hex() writes them.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT * FROM letters WHERE id = 1", "4465617220637573746F6D65722C0D0A7468616E6B73"},
      {"SELECT * FROM letters", "4465617220637573746F6D65722C0D0A7468616E6B73 610D62 0D"},
  };
  for (const auto& [query, hex] : cases) {
    SCOPED_TRACE(query);
    ProcResult r = run("src.postgres", props(fmt::format(R"("mode": "sql", "sql": "{}")", query)), "snk.duckdb",
                       R"({"database": "out.duckdb", "tableName": "letters", "mode": "overwrite"})");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(duck("SELECT string_agg(hex(body), ' ' ORDER BY id) AS h FROM o.letters"),
              fmt::format("[{{\"h\":\"{}\"}}]\n", hex));
  }
}

TEST_F(PostgresLayerValues, NanosecondsRoundedToTheServersMicrosecondsAreSaidOncePerColumn) {
  duckdb_source("SELECT TIMESTAMP_NS '2024-01-01 00:00:00.123456789' AS at_ns, TIMESTAMP '2024-01-01 00:00:00.5' AS at, "
                "TIMESTAMP_NS '2024-01-02 00:00:00' AS again_ns UNION ALL SELECT TIMESTAMP_NS '2024-01-01 00:00:00.000000001', "
                "NULL, NULL");
  sql("DROP TABLE IF EXISTS stamps");
  ProcResult r = run("src.duckdb", kDuckdbSourceTable, "snk.postgres", props(R"("tableName": "stamps", "mode": "overwrite")"));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("postgres: wrote 2 rows to public.stamps; column at_ns holds nanoseconds, which PostgreSQL "
                       "rounds to microseconds; column again_ns holds nanoseconds, which PostgreSQL rounds to microseconds"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(psql("SELECT at_ns FROM stamps ORDER BY at_ns"), "2024-01-01 00:00:00\n2024-01-01 00:00:00.123457\n");
}

// The first run of an upsert makes its table with the key ON CONFLICT needs, so three runs of
// the same rows leave one copy of each; a table of the database's own without a unique index
// over the conflict columns is refused before anything is written.
TEST_F(PostgresLayerValues, UpsertMakesItsTableWithTheKeyOrIsRefusedWithoutOne) {
  sql("DROP TABLE IF EXISTS people, keyless");
  duckdb_source("SELECT * FROM (VALUES (1, 'ann', 'a'), (2, 'bob', 'b')) v(id, name, code)");
  const std::string sink = R"("tableName": "people", "mode": "upsert", "conflictColumns": ["code", "id"])";
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    ProcResult r = run("src.duckdb", kDuckdbSourceTable, "snk.postgres", props(sink));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(psql("SELECT count(*) FROM people"), "2\n");
  }
  duckdb_source("SELECT * FROM (VALUES (2, 'bobby', 'b'), (3, 'cy', 'c')) v(id, name, code)");
  ProcResult r = run("src.duckdb", kDuckdbSourceTable, "snk.postgres", props(sink));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(psql("SELECT id, name, code FROM people ORDER BY id"), "1|ann|a\n2|bobby|b\n3|cy|c\n");

  sql("CREATE TABLE keyless (id int PRIMARY KEY, name text, code text); INSERT INTO keyless VALUES (9, 'old', 'z')");
  r = run("src.duckdb", kDuckdbSourceTable, "snk.postgres",
          props(R"("tableName": "keyless", "mode": "upsert", "conflictColumns": ["id", "code"])"));
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("postgres: upsert into public.keyless needs a unique index over its conflict columns "
                                 "(id, code), which the table does not have"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_EQ(psql("SELECT id, name FROM keyless"), "9|old\n");
  EXPECT_EQ(psql("SELECT count(*) FROM pg_tables WHERE tablename LIKE 'sorbel%'"), "0\n");
}

// Two pipelines whose sinks and inputs have the same names upsert into one schema at once: each
// stages its rows in a table of its own, and both succeed.
TEST_F(PostgresLayerValues, UpsertsAtOnceKeepToTheirOwnStagingTables) {
  sql("DROP TABLE IF EXISTS up_a, up_b");
  auto upsert = [&](const std::string& table) {
    return testing_util::source_to_sink_pipeline(
        "src.duckdb", kDuckdbSourceTable, "snk.postgres",
        props(fmt::format(R"("tableName": "{}", "mode": "upsert", "conflictColumns": ["id"])", table)));
  };
  const std::string rows = "SELECT range AS id FROM range(200000)";
  for (const ProcResult& r : run_together({{"a", upsert("up_a")}, {"b", upsert("up_b")}}, {rows, rows}))
    EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(psql("SELECT (SELECT count(*) FROM up_a), (SELECT count(*) FROM up_b)"), "200000|200000\n");
  EXPECT_EQ(psql("SELECT count(*) FROM pg_tables WHERE tablename LIKE 'sorbel%'"), "0\n");
}

// A CSV file without declared columns into a table the sink makes: a column of long decimals is
// numeric with every digit (DuckDB's own guess made it double precision, 1.2345678901234568e16),
// one of short decimals stays double precision.
TEST_F(PostgresLayerValues, CsvDecimalsWithoutDeclaredColumnsKeepEveryDigit) {
  e2e::write_text(dir_.path() / "amounts.csv",
                  "id,amt,rate\n1,12345678901234567.89,0.5\n2,-98765432109876543.21,1.25\n3,0.01,2.5E-3\n");
  sql("DROP TABLE IF EXISTS amounts");
  ProcResult r = run("src.csv", R"({"path": "amounts.csv"})", "snk.postgres",
                     props(R"("tableName": "amounts", "mode": "overwrite")"));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(psql("SELECT string_agg(column_name || ' ' || data_type, ', ' ORDER BY ordinal_position) FROM "
                 "information_schema.columns WHERE table_name = 'amounts'"),
            "id bigint, amt numeric, rate double precision\n");
  EXPECT_EQ(psql("SELECT id, amt, rate FROM amounts ORDER BY id"),
            "1|12345678901234567.89|0.5\n2|-98765432109876543.21|1.25\n3|0.01|0.0025\n");
}

}  // namespace
}  // namespace sorbel::e2e
