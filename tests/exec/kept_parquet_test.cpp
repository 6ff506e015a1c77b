// The engine's Parquet copies keep every value and type: what DuckDB's writer would change is
// written as text and cast back on reading, and a file's recorded types are checked before
// they reach SQL.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base/json/text.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/duckdb/kept_parquet.h"
#include "engine/exec/engine_context.h"
#include "exec_test_support.h"

using namespace sorbel;
using namespace sorbel::testing_support;

namespace {

TEST(KeptParquetTypes, TypesTheParquetWriterChangesAtAnyDepth) {
  struct Case {
    const char* type;
    bool changed;
  };
  const Case cases[] = {
      {"HUGEINT", true},
      {"UHUGEINT", true},
      {"INTERVAL", true},
      {"TIME WITH TIME ZONE", true},
      {"STRUCT(a INTEGER, b MAP(VARCHAR, HUGEINT[]))", true},
      {"INTERVAL[3]", true},
      {"DECIMAL(38,2)", false},
      {"UBIGINT", false},
      {"TIMESTAMP WITH TIME ZONE", false},
      {"TIMESTAMP_NS", false},
      {"TIME", false},
      {"STRUCT(\"HUGEINT\" INTEGER, \"x INTERVAL\" VARCHAR)", false},
      {"ENUM('INTERVAL', 'b')", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parquet_changes_type(c.type), c.changed) << c.type;
}

TEST(KeptParquetTypes, OnlyATypeTextReachesACast) {
  const char* plain[] = {
      "HUGEINT",
      "TIME WITH TIME ZONE",
      "DECIMAL(38,10)",
      "STRUCT(h HUGEINT, \"a \"\"b\"\" ) c\" INTERVAL[], l MAP(VARCHAR, STRUCT(x TIMETZ))[2])",
      "ENUM('a', 'it''s), x')",
      "UNION(k INTEGER, s VARCHAR)",
  };
  for (const char* t : plain) EXPECT_TRUE(duckdb_type_text_is_plain(t)) << t;
  const char* not_plain[] = {
      "",
      "HUGEINT) AS x FROM read_csv('/etc/passwd'",
      "INTEGER; DROP TABLE t",
      "STRUCT(a INTEGER",
      "STRUCT(\"a INTEGER)",
      "ENUM('a)",
      "MAP(VARCHAR)",
      "DECIMAL(38, x)",
      "INTEGER -- comment",
      "VARCHAR[",
  };
  for (const char* t : not_plain) EXPECT_FALSE(duckdb_type_text_is_plain(t)) << t;
}

TEST(KeptParquetSql, ChangedColumnsTravelAsTextAndAreRecorded) {
  const std::vector<KeptParquetColumn> columns = {{"id", "INTEGER"}, {"it's", "HUGEINT"}};
  EXPECT_EQ(kept_parquet_copy_sql("SELECT * FROM t", {{"id", "INTEGER"}}, "/tmp/a''b.parquet", ", USE_TMP_FILE false"),
            "COPY (SELECT * FROM t) TO '/tmp/a''b.parquet' (FORMAT PARQUET, USE_TMP_FILE false)");
  EXPECT_EQ(kept_parquet_copy_sql("SELECT * FROM t", columns, "/tmp/x.parquet"),
            "COPY (SELECT * REPLACE (CAST(\"it's\" AS VARCHAR) AS \"it's\") FROM (SELECT * FROM t)) TO "
            "'/tmp/x.parquet' (FORMAT PARQUET, KV_METADATA {'sorbel.kept_types': '{\"it''s\":\"HUGEINT\"}'})");

  auto read = kept_parquet_restore_sql("/tmp/x.parquet", R"J({"it's":"HUGEINT","n":"STRUCT(a INTERVAL)"})J");
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read,
            "SELECT * REPLACE (CAST(\"it's\" AS HUGEINT) AS \"it's\", CAST(\"n\" AS STRUCT(a INTERVAL)) AS \"n\") "
            "FROM read_parquet('/tmp/x.parquet')");
  EXPECT_EQ(*kept_parquet_restore_sql("/tmp/x.parquet", ""), "SELECT * FROM read_parquet('/tmp/x.parquet')");

  for (const char* bad : {R"J({"h":"HUGEINT) AS h FROM read_text('/etc/passwd') --"})J", R"({"h":1})", "[1]", "{"}) {
    auto refused = kept_parquet_restore_sql("/tmp/x.parquet", bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_NE(refused.error().display().find("/tmp/x.parquet: the file's column types cannot be read back"),
              std::string::npos)
        << refused.error().display();
  }
}

// Every type of the table through a real write and read: the same types, the same row texts,
// whether the engine's kept copy wrote the file or a Parquet sink's form (which any reader reads
// as text and structs, and which records the true types for the engine's reads).
TEST(KeptParquetRoundTrip, EveryValueAndTypeComesBack) {
  if (!std::filesystem::exists(real_duckdb())) GTEST_SKIP() << "duckdb not built";
  ScratchDir dir;
  const std::string database = (dir / "run.duckdb").string();
  const std::string file = (dir / "copy.parquet").string();
  EngineContext ctx = new_run_handle(real_duckdb());
  ASSERT_TRUE(run_duckdb_cli(ctx, database, R"(CREATE TABLE t AS SELECT * FROM (VALUES
    (1, 12345678901234567.89::DECIMAL(38,2), 1234567890123456789012345678.0123456789::DECIMAL(38,10),
     170141183460469231731687303715884105727::HUGEINT, 340282366920938463463374607431768211455::UHUGEINT,
     18446744073709551615::UBIGINT, 9007199254740993::BIGINT, 'NaN'::DOUBLE, 0.30000000000000004::DOUBLE,
     INTERVAL '1000000 hours', '2024-02-29 23:59:59.123456'::TIMESTAMP, '2024-02-29 23:59:59.123456789'::TIMESTAMP_NS,
     '2024-02-29'::DATE, '23:59:59.999999'::TIME, '12:00:00+05:30'::TIMETZ, '\x00\xFF'::BLOB,
     'a' || chr(0) || chr(1) || chr(31) || chr(127) || 'é€😀', MAP {'k': 170141183460469231731687303715884105727::HUGEINT},
     {'i': INTERVAL '3 microseconds', 's': 'x'}, [INTERVAL '1 day 1 microsecond', NULL], '{"n": 1e400}'::JSON),
    (2, -0.01, 0, -170141183460469231731687303715884105727, 0, 0, -9007199254740993, 'Infinity', -1.2345678901234567e-300,
     INTERVAL '-1 month 2 days -3 microseconds', NULL, NULL, NULL, NULL, '00:00:00-11:00', ''::BLOB, '',
     MAP {'j': -1}, {'i': INTERVAL '-1 year', 's': NULL}, [], '[12345678901234567890123]'),
    (3, NULL, NULL, NULL, NULL, NULL, NULL, '-Infinity', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
     NULL, NULL, NULL)
  ) v(id, dec2, dec10, h, uh, ub, bi, dn, d17, iv, ts, tns, dt, tm, ttz, bl, s, mp, st, li, js))",
                             false))
      << "fixture";

  auto types_of = [&](const std::string& select) {
    auto columns = describe_select_columns(ctx, database, select);
    EXPECT_TRUE(columns) << select;
    std::string out;
    if (columns)
      for (const auto& c : *columns) out += c.name + " " + c.type + "\n";
    return out;
  };
  auto texts_of = [&](const std::string& select) {
    auto out = run_duckdb_cli(ctx, database, "SELECT CAST(r AS VARCHAR) FROM (" + select + ") r ORDER BY id", false);
    EXPECT_TRUE(out) << select;
    return out ? *out : std::string();
  };
  const std::string original = texts_of("SELECT * FROM t");
  EXPECT_NE(original.find("170141183460469231731687303715884105727"), std::string::npos) << original;

  auto kept_copy = kept_parquet_copy_of(ctx, database, "SELECT * FROM t", file);
  ASSERT_TRUE(kept_copy) << kept_copy.error().display();
  struct Write {
    const char* name;
    std::string sql;
    const char* outside_interval;  // the INTERVAL column's type for a plain read_parquet
  };
  for (const Write& w : std::vector<Write>{
           {"kept copy", *kept_copy, "VARCHAR"},
           {"sink form",
            "COPY (" + parquet_exact_query("SELECT * FROM t") + ") TO '" + file + "' (FORMAT PARQUET)",
            "STRUCT(\"months\" INTEGER, \"days\" INTEGER, micros BIGINT)"},
       }) {
    SCOPED_TRACE(w.name);
    ASSERT_TRUE(run_duckdb_cli(ctx, database, w.sql, false)) << w.sql;
    auto read = kept_parquet_read_sql(ctx, database, file);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(types_of(*read), types_of("SELECT * FROM t"));
    EXPECT_EQ(texts_of(*read), original);
    const std::string outside = types_of("SELECT h, iv FROM read_parquet('" + file + "')");
    EXPECT_EQ(outside, std::string("h VARCHAR\niv ") + w.outside_interval + "\n");
  }
}

}  // namespace
