// Chunk planning: predicates per strategy and dialect, range stepping up to the largest 64-bit
// value, the refusals an operator sees, the constrained read of a node and the union read of a
// finished extract.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/incremental/chunk_exec.h"
#include "engine/incremental/chunk_plan.h"

using namespace sorbel;

namespace {

// The tests pass hand-built strategies, bounds and pipeline JSON straight to the chunk functions
// and compare the resulting SQL, keys and error texts literally, so a change of wording or spacing
// breaks them. The predicate tests go mainly through chunk_rows, which fixes the NULL count at 0
// and the concurrency at 1, then flattens the chunks into key and predicate pairs. A refusal there
// is recorded as a test failure and gives an empty list. The remaining tests follow the later
// steps: reading the chunking block of a node, putting a predicate around its query, and joining
// the finished parts.
std::vector<std::pair<std::string, std::string>> chunk_rows(const ChunkStrategy& s,
                                                            std::optional<ChunkBounds> b,
                                                            ChunkDialect d = ChunkDialect::Postgres) {
  auto set = chunk_predicates(s, b, 0, 1, false, d);
  EXPECT_TRUE(set) << (set ? "" : set.error());
  std::vector<std::pair<std::string, std::string>> rows;
  if (set)
    for (const auto& c : set->chunks) rows.emplace_back(c.key, c.predicate);
  return rows;
}

using Rows = std::vector<std::pair<std::string, std::string>>;

TEST(ChunkPredicates, HashRangeAndTime) {
  EXPECT_EQ(chunk_rows(HashStrategy{"id", 4}, std::nullopt),
            (Rows{{"bucket 0 of 4", "abs(hashtext(id::text)) % 4 = 0"},
                  {"bucket 1 of 4", "abs(hashtext(id::text)) % 4 = 1"},
                  {"bucket 2 of 4", "abs(hashtext(id::text)) % 4 = 2"},
                  {"bucket 3 of 4", "abs(hashtext(id::text)) % 4 = 3"}}));
  // The second argument of ORA_HASH is the highest bucket number, not the count, so 4 buckets are
  // written as 3 and the results run from 0 to 3.
  EXPECT_EQ(chunk_rows(HashStrategy{"id", 4}, std::nullopt, ChunkDialect::Oracle)[0].second,
            "ORA_HASH(id, 3) = 0");
  // A bucket count of zero still gives one chunk, which avoids both an empty plan and a modulo by
  // zero.
  EXPECT_EQ(chunk_rows(HashStrategy{"id", 0}, std::nullopt).size(), 1u);
  // Both bounds are inclusive. With a step of 4 the chunks start at 1, 5 and 9; the last is cut to
  // 10. Inner chunks use a half-open predicate while their key shows the last value inside, so
  // "1..4" pairs with "id < 5". Only the last chunk closes with "<=".
  EXPECT_EQ(chunk_rows(RangeStrategy{"id", 4}, RangeBounds{1, 10}),
            (Rows{{"1..4", "id >= 1 AND id < 5"}, {"5..8", "id >= 5 AND id < 9"},
                  {"9..10", "id >= 9 AND id <= 10"}}));
  EXPECT_EQ(chunk_rows(RangeStrategy{"id", 4}, RangeBounds{7, 7}), (Rows{{"7..7", "id >= 7 AND id <= 7"}}));
  auto time = chunk_rows(TimeStrategy{"ts", Cadence::Day}, TimeBounds{"2024-01-01", "2024-01-02"});
  // The end date is inclusive too, so two dates give two day chunks.
  ASSERT_EQ(time.size(), 2u);
  EXPECT_EQ(time[0], (std::pair<std::string, std::string>{
                         "2024-01-01", "ts >= TIMESTAMP '2024-01-01T00:00:00+00:00' AND ts < "
                                       "TIMESTAMP '2024-01-02T00:00:00+00:00'"}));
  auto set = chunk_predicates(HashStrategy{"id", 2}, std::nullopt, 0, 0, false, ChunkDialect::Duckdb);
  // The fourth argument asks for a concurrency of 0; it is raised to 1 and the set carries one
  // warning.
  EXPECT_EQ(set->concurrency, 1u);
  ASSERT_EQ(set->warnings.size(), 1u);
}

TEST(ChunkPredicates, RangesEndingAtTheLargestValueTerminate) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::string m = std::to_string(kMax);
  // Six values in steps of 4: the first chunk ends at kMax - 2 and the second starts at kMax - 1.
  // One more step would give kMax + 3, which does not fit, so the loop has to stop without
  // computing that start in signed arithmetic.
  auto rows = chunk_rows(RangeStrategy{"id", 4}, RangeBounds{kMax - 5, kMax});
  EXPECT_EQ(rows, (Rows{{std::to_string(kMax - 5) + ".." + std::to_string(kMax - 2),
                         "id >= " + std::to_string(kMax - 5) + " AND id < " + std::to_string(kMax - 1)},
                        {std::to_string(kMax - 1) + ".." + m,
                         "id >= " + std::to_string(kMax - 1) + " AND id <= " + m}}));
  // A step landing exactly on the largest value, a step beyond the signed range, and the whole
  // signed range in one chunk.
  auto exact = chunk_rows(RangeStrategy{"id", 4}, RangeBounds{kMax - 4, kMax});
  // Here kMax - 4 plus 4 is kMax itself, which leaves a last chunk of a single value.
  ASSERT_EQ(exact.size(), 2u);
  EXPECT_EQ(exact[1].first, m + ".." + m);
  // The signed range holds 2^64 values and the largest chunk size is 2^64 - 1, so the first chunk
  // ends at kMax - 1 and one value is left for a second chunk.
  auto huge = chunk_rows(RangeStrategy{"id", std::numeric_limits<std::uint64_t>::max()}, RangeBounds{kMin, kMax});
  EXPECT_EQ(huge, (Rows{{std::to_string(kMin) + ".." + std::to_string(kMax - 1),
                         "id >= " + std::to_string(kMin) + " AND id < " + m},
                        {m + ".." + m, "id >= " + m + " AND id <= " + m}}));
  auto beyond = chunk_rows(RangeStrategy{"id", std::numeric_limits<std::uint64_t>::max()}, RangeBounds{0, kMax});
  EXPECT_EQ(beyond, (Rows{{"0.." + m, "id >= 0 AND id <= " + m}}));
}

TEST(ChunkPredicates, Refusals) {
  struct Case {
    ChunkStrategy strategy;
    std::optional<ChunkBounds> bounds;
    // The number of NULLs in the chunk column, as counted by the caller. The hash case passes 3
    // and is refused even though its strategy is otherwise valid.
    std::uint64_t nulls;
    std::string error;
  } cases[] = {
      {TimeStrategy{"ts", Cadence::Day}, RangeBounds{1, 2}, 0, "the time strategy needs bounds of a matching kind"},
      {RangeStrategy{"id", 1}, std::nullopt, 0, "the range strategy needs bounds of a matching kind"},
      {RangeStrategy{"id", 1}, RangeBounds{5, 4}, 0, "id has no rows to chunk (max < min)"},
      {RangeStrategy{"id; drop", 1}, RangeBounds{1, 2}, 0,
       "\"id; drop\" is not a plain column name, and a chunk column is interpolated into SQL"},
      {RangeStrategy{"  ", 1}, RangeBounds{1, 2}, 0, "\"  \" is not a plain column name"},
      {HashStrategy{"id", 2}, std::nullopt, 3,
       "id has 3 NULL row(s), and every chunk predicate excludes NULL - the extract would silently "
       "come out 3 row(s) short. Use a NOT NULL key, or add a chunk for the NULLs deliberately."},
  };
  for (const auto& c : cases) {
    auto set = chunk_predicates(c.strategy, c.bounds, c.nulls, 1, false, ChunkDialect::Postgres);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), c.error);
  }
}

TEST(ChunkPlanReading, StrategyAndSupport) {
  // The chunking argument is spliced in as raw JSON, so a caller can pass an object or, with its
  // own quotes, a text value.
  auto doc = [](const std::string& component, const std::string& chunking) {
    return Json::parse(R"({"nodes": [{"id": "n", "data": {"componentId": ")" + component +
                       R"(", "properties": {"chunking": )" + chunking + "}}}]}");
  };
  auto ok = read_chunk_plan(doc("src.postgres", R"({"type": "hash", "column": "id", "buckets": 4, "concurrency": 0})"), "n");
  ASSERT_TRUE(ok) << ok.error();
  // Reading keeps the declared 0; raising it to 1 is left to chunk_predicates.
  EXPECT_EQ(ok->concurrency, 0u);
  EXPECT_NE(read_chunk_plan(doc("src.mariadb", R"({"type": "hash", "column": "id", "buckets": 4})"), "n")
                .error()
                .find("src.mariadb does not support chunked extraction."),
            std::string::npos);
  EXPECT_EQ(read_chunk_plan(doc("src.postgres", R"({"type": "modulo", "column": "id"})"), "n").error(),
            "chunking on n: unknown variant `modulo`, expected one of `range`, `time`, `hash`");
  EXPECT_EQ(read_chunk_plan(doc("src.postgres", R"({"type": "range", "column": "id"})"), "n").error(),
            "chunking on n: missing field `chunkSize`");
  EXPECT_EQ(read_chunk_plan(doc("src.postgres", "{}"), "m").error(), "no node \"m\" in this pipeline");
  // The text the form's text area stores reads as the object it holds; one that holds no
  // object is refused, and a blank one declares nothing.
  auto text = read_chunk_plan(doc("src.postgres", R"("{\"type\": \"hash\", \"column\": \"id\", \"buckets\": 4, \"concurrency\": 2}")"), "n");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->concurrency, 2u);
  // The text parses as JSON, but as an array, so it is refused for its kind and not as a syntax
  // error.
  EXPECT_EQ(read_chunk_plan(doc("src.postgres", R"("[1]")"), "n").error(),
            "chunking on n: chunking: the text is not a JSON object (it holds no object)");
  EXPECT_NE(read_chunk_plan(doc("src.postgres", R"(" ")"), "n").error().find("node n declares no `chunking`"),
            std::string::npos);
}

TEST(ChunkPlanReading, ConstrainedReads) {
  auto pushed = constrain_node_read(
      "src.postgres",
      Json::parse(R"({"sql": "SELECT * FROM t ;;", "pushdown": " YES ", "chunking": {}, "tableName": "t"})"),
      "id >= 1");
  ASSERT_TRUE(pushed);
  // The query becomes a subquery, where a trailing semicolon would be a syntax error, so both are
  // stripped along with the space before them. The pushdown flag is accepted despite its spaces
  // and capitals.
  EXPECT_EQ((*pushed)["sql"], "SELECT * FROM (SELECT * FROM t) sorbel_chunk WHERE id >= 1");
  EXPECT_EQ((*pushed)["mode"], "sql");
  EXPECT_FALSE(pushed->contains("chunking"));
  EXPECT_FALSE(pushed->contains("tableName"));
  EXPECT_FALSE(constrain_node_read("src.postgres", Json::array(), "x"));
}

TEST(ChunkUnionRead, RefusesPartialExtracts) {
  PartitionRun a;
  a.key = "0..9";
  a.state = PartitionState::Succeeded;
  // The apostrophe in the path checks that quotes are doubled inside the SQL literal.
  a.artifact = SliceArtifact{"/x/it's.parquet", "h", 1, std::nullopt};
  PartitionRun b = a;
  b.key = "10..19";
  b.artifact->uri = "/x/b.parquet";
  EXPECT_EQ(chunk_union_read({a, b}).value(), "SELECT * FROM read_parquet(['/x/it''s.parquet', '/x/b.parquet'])");
  // The artifact is still set here, so it is the state alone that makes the chunk count as not
  // done.
  b.state = PartitionState::Failed;
  EXPECT_EQ(chunk_union_read({a, b}).error(),
            "1 of 2 chunks are not done, and a partial extract read as though it were whole is the "
            "failure this exists to prevent");
  b.state = PartitionState::Cancelled;
  b.artifact.reset();
  EXPECT_TRUE(chunk_union_read({a, b}).error().starts_with("chunk 10..19 is marked succeeded"));
  // Each dot or space becomes its own dash, without merging, so two dots give two dashes.
  EXPECT_EQ(chunk_part_stem("0..99"), "part-0--99");
  EXPECT_EQ(chunk_part_stem("bucket 1 of 4"), "part-bucket-1-of-4");
}

}  // namespace
