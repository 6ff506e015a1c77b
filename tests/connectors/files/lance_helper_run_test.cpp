// The LanceDB stages through the real Lance helper program: the runner finds the sorbel-lance
// launcher beside itself, which runs tools/lance/sorbel-lance.mjs over @lancedb/lancedb (the
// modules scripts/setup.sh installs into third_party/lance). Tables are written and read back by
// pipelines; the rows are compared with the DuckDB program.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "engine/base/json/value.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using e2e::TempDir;

// Every kind of value the hand-over carries, nulls in every column of the second row, and a
// fixed-size float vector.
const char* kTypedRows = R"SQL(
COPY (SELECT * FROM (VALUES
  (1, 9223372036854775807::BIGINT, (-128)::TINYINT, 0.1::DOUBLE, 5e-324::DOUBLE, 3.4028235e38::FLOAT,
   12345678901234567890.123456789012345678::DECIMAL(38,18), -0.05::DECIMAL(9,2), 'héllo ''"\'::VARCHAR,
   '\xAB\x00\xFF'::BLOB, true, DATE '1969-12-31', TIMESTAMP '2024-02-29 23:59:59.999999',
   TIMESTAMPTZ '1900-01-01 00:00:00.000001+00', TIMESTAMP_NS '2024-01-01 00:00:00.123456789',
   [1, NULL, -3]::INTEGER[], ['a', NULL]::VARCHAR[], [0.5, -1.25, 1e-7, 3]::FLOAT[4]),
  (2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
   [1, 2, 3, 4]::FLOAT[4]),
  (3, (-9223372036854775808)::BIGINT, 127::TINYINT, -1.7976931348623157e308::DOUBLE, 'nan'::DOUBLE,
   -0.0::FLOAT, -99999999999999999999.999999999999999999::DECIMAL(38,18), 9999999.99::DECIMAL(9,2), '',
   ''::BLOB, false, DATE '2262-04-11', TIMESTAMP '0001-01-01 00:00:00', TIMESTAMPTZ '2024-06-30 12:00:00+00',
   TIMESTAMP_NS '1677-09-22 00:00:00', []::INTEGER[], []::VARCHAR[], [0, 0, 0, 0]::FLOAT[4])
) v(id, big, tiny, dbl, tiny_dbl, flt, dec38, dec9, txt, bin, flag, day, ts, tstz, tsns, ints, texts, vec))
TO 'rows.parquet' (FORMAT parquet)
)SQL";

// Returns the node as text for run() to splice into its document. run() draws its one edge from
// "a" to "b", so the source must be given the id a and the sink the id b.
std::string lance_node(const std::string& id, const std::string& type, const std::string& component,
                       const Json& props) {
  return Json{{"id", id}, {"type", type}, {"position", {{"x", 0}, {"y", 0}}},
              {"data", {{"label", id}, {"componentId", component}, {"properties", props}}}}
      .dump();
}

// gtest builds a new fixture for each test, so each starts with an empty folder, no database and a
// fresh rows.parquet. Within a test, the table docs in db, the file back.parquet and the pipeline
// file are shared by all the helper methods, so the order of calls matters.
class RealLanceHelper : public testing::Test {
 protected:
  void SetUp() override {
    // Missing modules fail the test instead of skipping it. FAIL returns from SetUp at once, and
    // gtest does not run a test body after a fatal failure there.
    if (!fs::exists(e2e::bin_dir() / "lance" / "node_modules" / "@lancedb" / "lancedb"))
      FAIL() << "the Lance helper's modules are not installed (scripts/setup.sh fills third_party/lance)";
    duck(kTypedRows);
  }

  // Runs in the same folder as the pipelines, so a relative name in SQL and in a node is the same
  // file. A failed statement marks the test as failed but does not stop it; the result goes back
  // so that rows() can tell.
  e2e::ProcResult duck(const std::string& sql) {
    auto r = e2e::run_program(e2e::duckdb_bin(), {"-c", sql}, dir_.path());
    EXPECT_EQ(r.code, 0) << sql << "\n" << r.err;
    return r;
  }

  // One pipeline: `from` -> `to`, run by the real runner with the helper found beside it.
  e2e::ProcResult run(const std::string& from, const std::string& to, e2e::EnvChanges extra = {}) {
    e2e::write_text(dir_.path() / "p.json", R"({"nodes":[)" + from + "," + to +
                                                R"(],"edges":[{"id":"e","source":"a","target":"b"}]})");
    // The variables that could lead the runner elsewhere get no value, so settings in the
    // developer's shell do not decide which helper runs or which key it sees.
    e2e::EnvChanges env{{"SORBEL_WORKSPACE", std::nullopt}, {"SORBEL_LANCE_BIN", std::nullopt},
                        {"SORBEL_LANCE_API_KEY", std::nullopt}};
    // Applied after the defaults, so a test can replace one of them, as the case with a helper
    // that cannot start does with SORBEL_LANCE_BIN.
    for (auto& [k, v] : extra) env[k] = v;
    return e2e::run_runner({"--pipeline", "p.json"}, dir_.path(), env);
  }

  // Always writes to the table docs in db, which stays there between calls. What a mode does
  // therefore depends on the writes before it in the same test.
  e2e::ProcResult write_table(const std::string& file, const std::string& mode) {
    return run(lance_node("a", "source", "src.parquet", Json{{"path", file}}),
               lance_node("b", "sink", "snk.lancedb", Json{{"uri", "db"}, {"table", "docs"}, {"mode", mode}}));
  }

  // Each read replaces back.parquet, so compare its rows before the next call. The extra
  // properties are merged over the defaults; the empty object changes nothing.
  e2e::ProcResult read_table(const Json& extra_props = Json::object()) {
    Json props{{"uri", "db"}, {"table", "docs"}};
    props.update(extra_props);
    return run(lance_node("a", "source", "src.lancedb", props),
               lance_node("b", "sink", "snk.parquet", Json{{"path", "back.parquet"}}));
  }

  // The rows of `query`, one line each, as the DuckDB program prints them.
  std::string rows(const std::string& query) {
    // A failed query gives an empty string. Two failed queries would then compare equal, but
    // duck() has already failed the test by that time.
    return duck("COPY (" + query + ") TO 'rows.csv' (HEADER false)").code == 0 ? e2e::read_text(dir_.path() / "rows.csv")
                                                                              : "";
  }

  TempDir dir_;
};

// One table goes through all the modes in turn, and each step counts on what the previous one left
// behind, so the blocks cannot be reordered freely.
TEST_F(RealLanceHelper, WritesCreateAppendOverwriteAndReadsEveryValueBackExactly) {
  auto created = write_table("rows.parquet", "create");
  ASSERT_EQ(created.code, 0) << created.out << created.err;
  EXPECT_NE(created.out.find("lancedb: wrote docs (create)"), std::string::npos) << created.out;

  auto back = read_table();
  ASSERT_EQ(back.code, 0) << back.out << back.err;
  EXPECT_NE(back.out.find("lancedb: materialized docs into a"), std::string::npos) << back.out;
  // Same columns, same types, same values: nothing rounded, no null lost, no row added.
  EXPECT_EQ(rows("SELECT column_name, column_type FROM (DESCRIBE SELECT * FROM 'back.parquet')"),
            rows("SELECT column_name, column_type FROM (DESCRIBE SELECT * FROM 'rows.parquet')"));
  // Both sides are sorted by id, which is unique in the input, because the order in which the
  // table returns its rows is not part of the promise.
  EXPECT_EQ(rows("SELECT * FROM 'rows.parquet' ORDER BY id"), rows("SELECT * FROM 'back.parquet' ORDER BY id"));
  // The comparison above sends both files through the same printing, so this one pins literal
  // text. The decimal has 38 digits, far more than the 17 or so a double can carry, and big is the
  // lowest BIGINT; a detour through floating point would show here.
  EXPECT_EQ(rows("SELECT id, dec38::VARCHAR, big::VARCHAR, dbl::VARCHAR FROM 'back.parquet' WHERE id = 3"),
            "3,-99999999999999999999.999999999999999999,-9223372036854775808,-1.7976931348623157e+308\n");

  // The table exists now, so a second create must be refused. The counts after the append also
  // show that the refusal added nothing: each id would otherwise appear three times.
  auto again = write_table("rows.parquet", "create");
  EXPECT_NE(again.code, 0);
  EXPECT_NE((again.out + again.err).find("lancedb write: table docs already exists (mode create); use overwrite or append"),
            std::string::npos)
      << again.out << again.err;

  ASSERT_EQ(write_table("rows.parquet", "append").code, 0);
  ASSERT_EQ(read_table().code, 0);
  // Three rows from create and three from append give each id exactly twice.
  EXPECT_EQ(rows("SELECT id, count(*) FROM 'back.parquet' GROUP BY id ORDER BY id"), "1,2\n2,2\n3,2\n");

  // A single row replaces the six now in the table, so any old row that survived the overwrite
  // would show up in the comparison.
  duck("COPY (SELECT * FROM 'rows.parquet' WHERE id = 2) TO 'one.parquet' (FORMAT parquet)");
  ASSERT_EQ(write_table("one.parquet", "overwrite").code, 0);
  ASSERT_EQ(read_table().code, 0);
  EXPECT_EQ(rows("SELECT * FROM 'back.parquet'"), rows("SELECT * FROM 'one.parquet'"));

  ASSERT_EQ(write_table("rows.parquet", "overwrite").code, 0);
  // The table holds three rows, so a limit of 2 really cuts. Only the count is checked, as no
  // order says which two come back.
  ASSERT_EQ(read_table(Json{{"limit", 2}}).code, 0);
  EXPECT_EQ(rows("SELECT count(*) FROM 'back.parquet'"), "2\n");

  // A JSON document keeps its text (DuckDB's JSON lands as VARCHAR).
  duck(R"(COPY (SELECT '{"a": [1, 2.50], "b": null}'::JSON AS doc) TO 'json.parquet' (FORMAT parquet))");
  // This overwrite also changes the schema: a single doc column takes the place of all the earlier
  // ones.
  ASSERT_EQ(write_table("json.parquet", "overwrite").code, 0);
  ASSERT_EQ(read_table().code, 0);
  // The casts make this a comparison of text alone. A helper that parsed and rewrote the document
  // could turn 2.50 into 2.5 and fail here.
  EXPECT_EQ(rows("SELECT doc::VARCHAR FROM 'back.parquet'"), rows("SELECT doc::VARCHAR FROM 'json.parquet'"));

  // No rows: the columns and their types still come back.
  duck("COPY (SELECT * FROM 'rows.parquet' LIMIT 0) TO 'none.parquet' (FORMAT parquet)");
  ASSERT_EQ(write_table("none.parquet", "overwrite").code, 0);
  ASSERT_EQ(read_table().code, 0);
  EXPECT_EQ(rows("SELECT count(*) FROM 'back.parquet'"), "0\n");
  // With no values to infer from, the types can only come from the schema. rows.parquet serves as
  // the reference because none.parquet was selected from it.
  EXPECT_EQ(rows("SELECT column_name, column_type FROM (DESCRIBE SELECT * FROM 'back.parquet')"),
            rows("SELECT column_name, column_type FROM (DESCRIBE SELECT * FROM 'rows.parquet')"));
}

// A nearest-neighbour search by the helper, which the source stage has no property for, is
// checked against distances computed here: squared Euclidean distance (LanceDB's l2), top k.
TEST_F(RealLanceHelper, VectorSearchFindsTheBruteForceNearest) {
  std::vector<std::array<float, 3>> vectors;
  std::string values;
  for (int i = 0; i < 40; ++i) {
    // All components are multiples of 0.5, 0.25 or 0.125, which a float holds exactly, so printing
    // them into SQL loses nothing. For i = 1 the vector is 3.5, 1.25, 0.125. The last component
    // grows with i, so no two vectors are equal.
    const std::array<float, 3> v{static_cast<float>((i * 7) % 11) * 0.5f, static_cast<float>((i * 5) % 13) * 0.25f,
                                 static_cast<float>(i) * 0.125f};
    vectors.push_back(v);
    values += fmt::format("{}({}, [{}, {}, {}]::FLOAT[3])", i ? "," : "", i, v[0], v[1], v[2]);
  }
  duck("COPY (SELECT * FROM (VALUES " + values + ") v(id, vec)) TO 'vectors.parquet' (FORMAT parquet)");
  ASSERT_EQ(write_table("vectors.parquet", "create").code, 0);

  // Must stay equal to the --vector argument below, which repeats these numbers as text.
  const std::array<float, 3> query{2.0f, 1.5f, 2.25f};
  std::vector<std::pair<double, int>> brute;
  for (int i = 0; i < 40; ++i) {
    double d = 0;
    // For i = 0 the vector is all zeros, which gives 4 + 2.25 + 5.0625 = 11.3125. No square root
    // is taken.
    for (int k = 0; k < 3; ++k) d += (vectors[i][k] - query[k]) * (vectors[i][k] - query[k]);
    // With the distance first, the pairs sort by distance and then by id, the same order the query
    // on near.parquet asks for.
    brute.push_back({d, i});
  }
  std::sort(brute.begin(), brute.end());
  ASSERT_LT(brute[4].first, brute[5].first);  // no tie at the cut

  // The launcher is started directly, so the test itself passes the path of the DuckDB program.
  // The limit of 5 must match the cut between brute[4] and brute[5] checked above.
  auto searched = e2e::run_program(
      e2e::bin_dir() / "sorbel-lance",
      {"read", "--uri", "db", "--table", "docs", "--out", "near.parquet", "--vector", "[2, 1.5, 2.25]", "--limit", "5"},
      dir_.path(), {{"SORBEL_DUCKDB_BIN", e2e::duckdb_bin().string()}});
  ASSERT_EQ(searched.code, 0) << searched.err;
  const auto found = e2e::lines_of(rows("SELECT id, _distance FROM 'near.parquet' ORDER BY _distance, id"));
  ASSERT_EQ(found.size(), 5u);
  for (size_t i = 0; i < found.size(); ++i) {
    // Each line has the form id,distance, so the first comma separates the two.
    const auto comma = found[i].find(',');
    EXPECT_EQ(std::stoi(found[i].substr(0, comma)), brute[i].second) << found[i];
    // The ids must match exactly, but the distance gets a small tolerance because it passes
    // through the helper's own arithmetic and through text.
    EXPECT_NEAR(std::stod(found[i].substr(comma + 1)), brute[i].first, 1e-4) << found[i];
  }
}

TEST_F(RealLanceHelper, FailuresNameTheStepAndTheCause) {
  // The file exists but has no execute permission, so starting it gives "Permission denied" and
  // not a missing-file error.
  e2e::write_text(dir_.path() / "not-a-program", "");
  // The value is the largest HUGEINT, 2^127 - 1, which a double cannot hold exactly. The case
  // below reads this table, so the setup has to succeed.
  ASSERT_EQ(e2e::run_program(e2e::duckdb_bin(),
                             {"huge.duckdb", "-c", "CREATE TABLE t AS SELECT 170141183460469231731687303715884105727::HUGEINT AS big"},
                             dir_.path())
                .code,
            0);
  // The message is a part of the expected output, not all of it, and env is laid over the defaults
  // in run().
  struct Case {
    const char* what;
    std::string from, to;
    e2e::EnvChanges env;
    const char* message;
  };
  const std::string parquet = lance_node("a", "source", "src.parquet", Json{{"path", "rows.parquet"}});
  const std::string out = lance_node("b", "sink", "snk.parquet", Json{{"path", "back.parquet"}});
  // The cases share one folder. "db" stays absent because the writes aimed at it fail, which the
  // missing-database case needs as it follows one of them. The missing-table case uses ".", a
  // folder that does exist, so it gets past the database check.
  const Case cases[] = {
      {"a helper that cannot start", parquet, lance_node("b", "sink", "snk.lancedb", Json{{"uri", "db"}, {"table", "t"}}),
       {{"SORBEL_LANCE_BIN", (dir_.path() / "not-a-program").string()}},
       "lancedb: cannot run sorbel-lance: Permission denied (set SORBEL_LANCE_BIN or bundle the sidecar)"},
      {"a database that is not there", lance_node("a", "source", "src.lancedb", Json{{"uri", "db"}, {"table", "t"}}),
       out, {}, "lancedb read: database db does not exist"},
      {"a table that is not there", lance_node("a", "source", "src.lancedb", Json{{"uri", "."}, {"table", "nope"}}),
       out, {}, "lancedb read: table nope does not exist in ."},
      {"a HUGEINT, which Parquet would round", lance_node("a", "source", "src.duckdb", Json{{"database", "huge.duckdb"},
                                                                                          {"tableName", "t"}}),
       lance_node("b", "sink", "snk.lancedb", Json{{"uri", "db"}, {"table", "t"}}), {},
       "column big is HUGEINT, which the Parquet hand-over keeps only as a double; cast it to DECIMAL(38,0) or "
       "BIGINT first"},
      {"vortex", parquet, lance_node("b", "sink", "snk.vortex", Json{{"path", "rows.vortex"}}), {},
       "vortex write: vortex is not supported by this helper"},
  };
  // EXPECT instead of ASSERT lets the remaining cases run after one fails, and the what text tells
  // which one it was.
  for (const Case& c : cases) {
    auto r = run(c.from, c.to, c.env);
    EXPECT_NE(r.code, 0) << c.what;
    EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << c.what << "\n" << r.out << r.err;
  }
  // The input of that case is a good Parquet file, so only the output format is refused, and not
  // even an empty file may be left in its place.
  EXPECT_FALSE(fs::exists(dir_.path() / "rows.vortex"));
  EXPECT_FALSE(fs::exists(dir_.path() / "db"));  // neither a failed write nor a read made one
}

}  // namespace
}  // namespace sorbel
