// Near-duplicate removal: which rows stay by a table of vectors, then the step over a real run
// database with its summary, its empty input and its row limit.

#include "engine/code/ai/dedupe_step.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/code/code_test_support.h"

namespace sorbel {
namespace {

// Checks near-duplicate removal at two levels: dedupe_kept_rows on rows built in memory, which
// returns the indexes of the rows that stay, and the run_ai_dedupe step on tables in a run
// database. Each case of the table gives the vectors as JSON text, a similarity threshold and the
// expected indexes. The step tests share one settings object that reads src and lands out.
struct DedupeCase {
  const char* name;
  std::vector<std::string> embeddings;  // JSON text of each row's value; "-" for a missing column
  double threshold;
  std::vector<std::size_t> kept;
};

class DedupeKept : public testing::TestWithParam<DedupeCase> {};

TEST_P(DedupeKept, KeepsTheEarliestOfEachGroup) {
  std::vector<JsonValue> rows;
  for (const std::string& e : GetParam().embeddings) {
    Json row = Json::object();
    // "-" leaves the column out of the row altogether, while "null" puts a JSON null in it; both
    // must be treated as a row with no vector.
    if (e != "-") row["v"] = Json::parse(e);
    rows.emplace_back(row);
  }
  auto kept = dedupe_kept_rows(rows, "v", GetParam().threshold, nullptr);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, GetParam().kept);
}

// In only_kept_rows_count the second row scores 0.94 against the first and is dropped at 0.9. The
// third scores about 0.94 against the second but 0.77 against the first, and stays, because a
// dropped row is no longer compared with. Vectors of different length act as similarity 0, which
// meets a threshold of 0 but not one of 0.95.
INSTANTIATE_TEST_SUITE_P(
    Cases, DedupeKept,
    testing::Values(
        DedupeCase{"identical_vectors", {"[1,0]", "[1,0]"}, 0.95, {0}},
        DedupeCase{"only_kept_rows_count", {"[1,0]", "[0.94,0.34]", "[0.77,0.64]"}, 0.9, {0, 2}},
        DedupeCase{"rows_without_a_vector_stay_and_compare_with_nothing", {"null", "-", "\"x\"", "[1]", "[1]"}, 0.95, {0, 1, 2, 3}},
        DedupeCase{"vector_as_text", {"[1,2]", "\"[1,2]\""}, 0.95, {0}},
        DedupeCase{"non_numbers_are_skipped", {"[1,\"a\",2]", "[1,2]"}, 0.95, {0}},
        DedupeCase{"zero_vector_is_never_similar", {"[0,0]", "[0,0]"}, 0.5, {0, 1}},
        DedupeCase{"lengths_differ", {"[1,0]", "[1,0,0]"}, 0.95, {0, 1}},
        DedupeCase{"threshold_zero_drops_other_lengths", {"[1,0]", "[1,0,0]"}, 0.0, {0}},
        DedupeCase{"threshold_two_drops_nothing", {"[1,0]", "[1,0]"}, 2.0, {0, 1}}),
    [](const auto& i) { return std::string(i.param.name); });

class DedupeStep : public testing_support::RunDatabase {
 protected:
  Json settings() {
    Json s = Json::object();
    s["node_id"] = "out";
    s["upstream"] = "src";
    s["embedding_column"] = "embedding";
    s["threshold"] = 0.95;
    return s;
  }
};

TEST_F(DedupeStep, LandsTheKeptRowsUnchanged) {
  // Rows 1 and 2 are equal and row 3 is at a right angle to them, so 1 stands for the pair and 3
  // stays.
  sql("CREATE TABLE src AS SELECT * FROM (VALUES (1, [1.0, 0.0]), (2, [1.0, 0.0]), (3, [0.0, 1.0])) t(id, embedding)");
  auto r = call("run_ai_dedupe", settings());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "ai.dedupe: 3 -> 2 row(s) (threshold 0.95) into out");
  EXPECT_EQ(rows("SELECT id FROM out ORDER BY id"), (std::vector<std::string>{R"({"id":1})", R"({"id":3})"}));
}

TEST_F(DedupeStep, EmptyInputAndTheRowLimit) {
  sql("CREATE TABLE src (id INTEGER, embedding DOUBLE[])");
  auto r = call("run_ai_dedupe", settings());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "ai.dedupe: 0 upstream rows -> out");

  // One row over the limit of 25000. This table has no embedding column, yet the error is about
  // the count, so the limit is checked before the vectors matter.
  sql("CREATE OR REPLACE TABLE src AS SELECT i AS id FROM range(25001) t(i)");
  // The empty run did create out; without this drop the count of tables below could not show that
  // the refused run landed nothing.
  sql("DROP TABLE out");
  r = call("run_ai_dedupe", settings());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Config);
  EXPECT_EQ(r.error().message(),
            "ai.dedupe compares every row against all kept rows (O(N^2)); 25001 input rows exceeds the 25000 row "
            "limit. Pre-filter or aggregate upstream, or split the input before semantic dedupe.");
  EXPECT_EQ(rows("SELECT count(*) AS n FROM duckdb_tables() WHERE table_name = 'out'"),
            (std::vector<std::string>{R"({"n":0})"}));
}

}  // namespace
}  // namespace sorbel
