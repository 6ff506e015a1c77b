// The key check of every upsert and merge, run by the real duckdb program over small batches:
// which batches pass, and the message naming the key of those that do not.

#include "engine/readers/upsert_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/readers/duckdb_cli_util.h"

namespace sorbel {
namespace {

using testing_util::run_duckdb_script;
using testing_util::TempDir;

struct KeyBatchCase {
  const char* name;
  const char* rows;  // a select of the batch
  std::vector<std::string> keys;
  std::string failure;  // the message, or a part of it; empty: passes
};

class UpsertKeyGuard : public testing::TestWithParam<KeyBatchCase> {};

TEST_P(UpsertKeyGuard, FailsNamingTheFirstBadKey) {
  if (!testing_util::duckdb_program_present()) GTEST_SKIP() << "duckdb not built";
  const KeyBatchCase& c = GetParam();
  TempDir dir;
  const std::string guard = upsert_key_guard_sql(UpsertKeyCheck{"batch rows", c.keys, "shop.t's", "upsert"});
  auto r = run_duckdb_script(dir, std::string("CREATE TABLE \"batch rows\" AS ") + c.rows + ";\n" + guard +
                                      "\nSELECT 'written' AS done;");
  if (c.failure.empty()) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("written"), std::string::npos) << r.out;
    return;
  }
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.out.find("written"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("Invalid Input Error: the rows to upsert into shop.t's "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(c.failure), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpsertKeyGuard,
    testing::Values(
        KeyBatchCase{"distinct", "SELECT * FROM (VALUES (1, 'a'), (2, 'a'), (3, 'b')) v(id, name)", {"id"}, ""},
        KeyBatchCase{"empty", "SELECT 1 AS id WHERE false", {"id"}, ""},
        // Texts compare byte by byte: case, accents and trailing spaces keep keys apart.
        KeyBatchCase{"texts apart by case, accent and padding",
                     "SELECT * FROM (VALUES ('aB3x'), ('Ab3X'), ('résumé'), ('resume'), ('k'), ('k ')) v(id)", {"id"},
                     ""},
        // Names bind as DuckDB binds them, without regard to case.
        KeyBatchCase{"key named in another case", "SELECT * FROM (VALUES (1), (2)) v(Id)", {"ID"}, ""},
        KeyBatchCase{"missing key column", "SELECT * FROM (VALUES (1, 1)) v(id, n)", {"id", "nope", "gone"},
                     "the rows to upsert into shop.t's have no key column nope: name columns of the rows in the "
                     "conflict columns"},
        KeyBatchCase{"composite apart", "SELECT * FROM (VALUES (1, 1), (1, 2), (2, 1)) v(a, b)", {"a", "b"}, ""},
        KeyBatchCase{"repeated", "SELECT * FROM (VALUES (1, 'x'), (2, 'y'), (1, 'z'), (1, 'w')) v(id, name)", {"id"},
                     "the rows to upsert into shop.t's repeat the key id = 1 in 3 rows: which of them the table keeps "
                     "would be left to chance; keep one row per key upstream"},
        KeyBatchCase{"composite repeated", "SELECT * FROM (VALUES ('a', 1, 0), ('a', 1, 9)) v(k, \"n m\", x)",
                     {"k", "n m"}, "repeat the key k = \"a\", n m = 1 in 2 rows"},
        // A NULL key is named before any repeat, whichever comes first in the rows.
        KeyBatchCase{"NULL after a repeat", "SELECT * FROM (VALUES (1), (1), (NULL)) v(id)", {"id"},
                     "the rows to upsert into shop.t's hold NULL in key column id: such a row matches no row of the "
                     "table, so each run would add it again; give every row its key, or filter such rows out upstream"},
        KeyBatchCase{"NULL in the second key column", "SELECT * FROM (VALUES (1, 2), (3, NULL)) v(a, b)", {"a", "b"},
                     "hold NULL in key column b:"},
        // Values keep every digit and show control characters escaped; a long one is cut.
        KeyBatchCase{"huge integer", "SELECT 170141183460469231731687303715884105727::HUGEINT AS id FROM range(2)",
                     {"id"}, "repeat the key id = 170141183460469231731687303715884105727 in 2 rows"},
        KeyBatchCase{"decimal", "SELECT 12345678901234567.89::DECIMAL(38,2) AS id FROM range(2)", {"id"},
                     "repeat the key id = 12345678901234567.89 in 2 rows"},
        KeyBatchCase{"control characters", "SELECT 'a' || chr(10) || chr(0) || 'b' AS id FROM range(2)", {"id"},
                     "repeat the key id = \"a\\n\\u0000b\" in 2 rows"},
        // The value's JSON text is cut after 120 characters, its opening quote one of them.
        KeyBatchCase{"long text", "SELECT repeat('x', 500) AS id FROM range(2)", {"id"},
                     "repeat the key id = \"" + std::string(119, 'x') + "... in 2 rows"}),
    [](const testing::TestParamInfo<KeyBatchCase>& info) {
      std::string name;
      for (const char* p = info.param.name; *p != '\0'; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

}  // namespace
}  // namespace sorbel
