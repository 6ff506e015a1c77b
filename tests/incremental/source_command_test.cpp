// The source command's pieces that need no source: reading a probe's row into bounds, the
// probe's document, the column as DuckDB predicates carry it, the printed plan and the lines an
// extract prints.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/incremental/chunk_bounds_probe.h"
#include "engine/incremental/chunk_plan.h"
#include "engine/incremental/source_extract.h"
#include "engine/incremental/source_plan.h"

using namespace sorbel;

namespace {

// Checks the parts of a chunked extract that work on values alone. A probe's row becomes bounds
// and a null count, a strategy with its bounds becomes one predicate per chunk, and the set of
// predicates becomes the printed or JSON plan. The probe document and the constrained read show
// how a query is put into a pipeline node. The last tests follow the events of an extract to its
// summary, which offers a combined read only when the chunks are all done.
struct ProbeRowCase {
  std::string name;
  std::string row;  // JSON
  ChunkStrategy strategy;
  std::string bounds;  // chunk_bounds_text of the result, or the error
  // Not compared in a case that expects an error, since the test returns before it gets here.
  std::uint64_t nulls = 0;
};

class ProbeRows : public testing::TestWithParam<ProbeRowCase> {};

TEST_P(ProbeRows, ReadsBoundsAndNulls) {
  const auto& c = GetParam();
  // The strategy decides how lo and hi are read: as integers for a range, as dates for time, and
  // not at all for a hash.
  auto got = read_probe_row(Json::parse(c.row), c.strategy, "orders");
  if (!got) {
    EXPECT_EQ(got.error(), c.bounds);
    return;
  }
  EXPECT_EQ(chunk_bounds_text(got->bounds), c.bounds);
  EXPECT_EQ(got->nulls, c.nulls);
}

const RangeStrategy kRangeId{"id", 10};
// The column has blanks around it, while the error for missing dates names it as plain day: the
// name is trimmed on the way.
const TimeStrategy kTimeDay{" day ", Cadence::Day};

// One bound that cannot be read is enough to refuse the row: with lo "abc" and hi 3 there is
// nothing to chunk. An unreadable or negative null count only falls back to 0, and the bounds
// stand. Integers past the signed 64-bit range stop at its end, and a time of day is cut from a
// date bound.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeRows,
    testing::Values(
        ProbeRowCase{"integers", R"({"lo": 1, "hi": 30, "nulls": 0})", kRangeId, "1..30"},
        ProbeRowCase{"text_numbers_trimmed", R"({"lo": " 42 ", "hi": "+50", "nulls": " 2 "})", kRangeId,
                     "42..50", 2},
        // A double would make 2^53 + 1 into 2^53, and the last row would fall outside every chunk.
        ProbeRowCase{"large_integers_exact", R"({"lo": 9007199254740993, "hi": 9223372036854775807})",
                     kRangeId, "9007199254740993..9223372036854775807"},
        ProbeRowCase{"unsigned_saturates", R"({"lo": -5, "hi": 18446744073709551615})", kRangeId,
                     "-5..9223372036854775807"},
        // Fractional keys widen outwards, so that 1.5 and 9.5 both lie inside the chunks.
        ProbeRowCase{"fractions_widen", R"({"lo": 1.5, "hi": 9.5, "nulls": 1.0})", kRangeId, "1..10", 1},
        ProbeRowCase{"huge_float_saturates", R"({"lo": -1e30, "hi": 1e30})", kRangeId,
                     "-9223372036854775808..9223372036854775807"},
        ProbeRowCase{"negative_nulls_are_none", R"({"lo": 1, "hi": 2, "nulls": -3})", kRangeId, "1..2", 0},
        ProbeRowCase{"nulls_not_a_number", R"({"lo": 1, "hi": 2, "nulls": "many"})", kRangeId, "1..2", 0},
        ProbeRowCase{"empty_source", R"({"lo": null, "hi": null, "nulls": 0})", kRangeId,
                     "orders has no non-null values in id, so there is nothing to chunk"},
        ProbeRowCase{"text_that_is_no_number", R"({"lo": "abc", "hi": 3})", kRangeId,
                     "orders has no non-null values in id, so there is nothing to chunk"},
        ProbeRowCase{"dates", R"({"lo": "2024-01-02", "hi": "2024-02-01 10:00:00", "nulls": 0})", kTimeDay,
                     "2024-01-02..2024-02-01"},
        ProbeRowCase{"dates_missing", R"({"lo": 20240102, "hi": "2024-02-01"})", kTimeDay,
                     "orders has no non-null values in day, so there is nothing to chunk"},
        ProbeRowCase{"hash_needs_only_nulls", R"({"nulls": 7})", HashStrategy{"id", 4}, "", 7}),
    [](const auto& i) { return i.param.name; });

TEST(ChunkProbeDocument, OneNodeIntoAParquetSink) {
  Json pipeline = Json::parse(R"({"formatVersion": 1, "nodes": [
    {"id": "a", "type": "source", "position": {"x": 5, "y": 6}, "data": {"label": "A", "componentId": "src.duckdb",
     "properties": {"sql": "SELECT 1"}}},
    {"id": "b", "data": {"label": "B"}}], "edges": [{"id": "e", "source": "a", "target": "b"}]})");
  // Only the chosen node is carried over, with its properties replaced by the probe's. Node b and
  // the edge to it stay behind, so the probe runs nothing else of the pipeline.
  Json doc = chunk_probe_document(pipeline, pipeline["nodes"][0], Json{{"sql", "SELECT 2"}},
                                  "/tmp/x/probe.parquet");
  EXPECT_EQ(doc["formatVersion"], 1);
  ASSERT_EQ(doc["nodes"].size(), 2u);
  EXPECT_EQ(doc["nodes"][0]["position"], pipeline["nodes"][0]["position"]);
  EXPECT_EQ(doc["nodes"][0]["data"]["label"], "A");
  EXPECT_EQ(doc["nodes"][0]["data"]["properties"], Json({{"sql", "SELECT 2"}}));
  // Comparing the dumped text fixes the order of the members as well as their values.
  EXPECT_EQ(doc["nodes"][1].dump(),
            R"({"id":"sorbel_probe_out","type":"sink","position":{"x":320,"y":0},"data":{"label":"probe",)"
            R"("componentId":"snk.parquet","properties":{"path":"/tmp/x/probe.parquet"}}})");
  EXPECT_EQ(doc["edges"].dump(), R"([{"id":"sorbel_probe_edge","source":"a","target":"sorbel_probe_out"}])");
}

// In DuckDB a quoted name still matches in any case, and a key named like a number or a keyword
// stays a column; PostgreSQL and Oracle would turn a quoted name case-sensitive, so theirs stay
// bare (the checked characters cannot leave the name either way).
TEST(ChunkColumnQuoting, DuckdbPredicatesAndProbeQuoteTheKey) {
  // Bounds 1 to 7 in steps of 5 give 1..5 and 6..7. The first chunk stops short of 6, where the
  // second begins, so no key is read twice; the last one closes with <= on the upper bound itself.
  // The blanks are trimmed before quoting, because inside the quotes they would belong to the
  // name.
  auto set = chunk_predicates(RangeStrategy{" Order ", 5}, RangeBounds{1, 7}, 0, 1, false, ChunkDialect::Duckdb);
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(set->column, "Order");
  EXPECT_EQ(set->chunks[0].predicate, R"("Order" >= 1 AND "Order" < 6)");
  EXPECT_EQ(set->chunks[1].predicate, R"("Order" >= 6 AND "Order" <= 7)");
  // A hash needs no bounds, hence the nullopt: the remainder splits the rows, 0 for the first
  // chunk and 1 for the second. Without quotes, 1 would be the number, which hashes the same for
  // every row and would put them all into one chunk.
  auto hash = chunk_predicates(HashStrategy{"1", 2}, std::nullopt, 0, 1, false, ChunkDialect::Duckdb);
  EXPECT_EQ(hash->chunks[1].predicate, R"(abs(hash("1")) % 2 = 1)");
  // COUNT(*) counts rows and COUNT("id") only those with a value, so the difference is the number
  // of nulls.
  EXPECT_EQ(chunk_probe_sql(RangeStrategy{"id", 1}, "t", ChunkDialect::Duckdb).value(),
            R"(SELECT MIN("id") AS lo, MAX("id") AS hi, COUNT(*) - COUNT("id") AS nulls FROM t)");
  EXPECT_EQ(chunk_probe_sql(RangeStrategy{"id", 1}, "t", ChunkDialect::Oracle).value(),
            "SELECT MIN(id) AS lo, MAX(id) AS hi, COUNT(*) - COUNT(id) AS nulls FROM t");
  // A step of 5 reaches past the upper bound of 2, so the single chunk is also the last and ends
  // at the bound.
  EXPECT_EQ(chunk_predicates(RangeStrategy{"id", 5}, RangeBounds{1, 2}, 0, 1, false, ChunkDialect::Oracle)
                ->chunks[0].predicate,
            "id >= 1 AND id <= 2");
}

// A constrained read gives a component only properties it reads: an unknown one warns on every
// chunk run, and a run with strict properties refuses it.
TEST(ChunkConstrainedRead, KeepsOnlyPropertiesTheComponentReads) {
  // The query becomes a subquery, so the condition applies to its result whatever clauses it
  // contains.
  auto duck = constrain_node_read("src.duckdb", Json::parse(R"({"sql": "SELECT 1", "chunking": {}})"), "TRUE");
  ASSERT_TRUE(duck) << duck.error();
  EXPECT_EQ(duck->dump(), R"({"sql":"SELECT * FROM (SELECT 1) AS sorbel_chunk WHERE TRUE"})");
  auto pg = constrain_node_read("src.postgres", Json::parse(R"({"sql": "SELECT 1", "pushdown": true})"), "TRUE");
  ASSERT_TRUE(pg) << pg.error();
  EXPECT_EQ((*pg)["mode"], "sql");
}

TEST(ChunkPlanOutput, SevenChunksShowSixAndCountTheRest) {
  // 28 keys in steps of 4 give seven chunks, one more than the text lists.
  auto set = chunk_predicates(RangeStrategy{"id", 4}, RangeBounds{1, 28}, 0, 0, false, ChunkDialect::Postgres);
  ASSERT_TRUE(set) << set.error();
  // The path contains a blank, so the command at the end quotes it, while the node name n stays
  // bare.
  EXPECT_EQ(chunk_plan_text(*set, "src.postgres", "jobs/p 1.json", "n"),
            "strategy    range on id\n"
            "connector   src.postgres\n"
            "chunks      7\n"
            "concurrency 1\n"
            "snapshot    best effort - each chunk reads when it runs\n"
            "fallback    one query, as today, if chunking is removed\n"
            "\nnote        chunks are separate queries: a row written while the extract runs is in one "
            "chunk or none. This source cannot pin a snapshot across them.\n"
            "\npredicates:\n"
            "  1..4             id >= 1 AND id < 5\n"
            "  5..8             id >= 5 AND id < 9\n"
            "  9..12            id >= 9 AND id < 13\n"
            "  13..16           id >= 13 AND id < 17\n"
            "  17..20           id >= 17 AND id < 21\n"
            "  21..24           id >= 21 AND id < 25\n"
            "  ... and 1 more\n"
            "\nto run it:  sorbel-runner source extract 'jobs/p 1.json' --node n\n");
  Json json = Json::parse(chunk_plan_json(*set));
  std::vector<std::string> keys;
  // Collected in iteration order, so the comparison also fixes the order in which the members are
  // written.
  for (const auto& [k, _] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"strategy", "column", "chunks", "concurrency", "snapshot", "notes"}));
  // The JSON keeps the chunk that the text leaves out. Ids count from 0, so 6 is the seventh
  // chunk, and as the last it ends with <= 28.
  EXPECT_EQ(json["chunks"][6].dump(), R"({"id":6,"key":"25..28","predicate":"id >= 25 AND id <= 28"})");
  EXPECT_EQ(json["snapshot"], "bestEffort");
  EXPECT_EQ(json["notes"].size(), 1u);
}

TEST(ShellWord, QuotesOnlyWhatAShellWouldRead) {
  EXPECT_EQ(shell_word("pipelines/orders.json"), "pipelines/orders.json");
  EXPECT_EQ(shell_word("my node"), "'my node'");
  // A shell has no escape inside single quotes, so the word is closed, an escaped quote is added
  // and the word is opened again.
  EXPECT_EQ(shell_word("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_word("$(rm -rf x)"), "'$(rm -rf x)'");
  // Without the quotes an empty argument would vanish from the command line and the next one would
  // take its place.
  EXPECT_EQ(shell_word(""), "''");
}

TEST(ExtractOutput, ProgressLinesAndTheSummary) {
  // The fields are filled by position: artifact, key, run, error and reusedFrom.
  SliceEvent failed{std::nullopt, "1..4", std::nullopt, "boom", std::nullopt};
  // This event has an artifact too, yet its line names the earlier backfill instead of the size
  // and path: reuse is looked at first.
  SliceEvent reused{SliceArtifact{"/p/a.parquet", "h", 10, 1}, "5..8", std::nullopt, std::nullopt, "bf-old"};
  SliceEvent done{SliceArtifact{"/p/it's.parquet", "h", 478, 4}, "9..12", "run-1", std::nullopt, std::nullopt};
  EXPECT_EQ(extract_progress_line(failed), "  1..4               FAILED  boom\n");
  EXPECT_EQ(extract_progress_line(reused), "  5..8               already done by bf-old\n");
  EXPECT_EQ(extract_progress_line(done), "  9..12              478 bytes  /p/it's.parquet\n");
  EXPECT_EQ(extract_progress_line(SliceEvent{std::nullopt, "x", std::nullopt, std::nullopt, std::nullopt}),
            "  x                  ok\n");

  Backfill ledger;
  ledger.id = "bf-p-n-1";
  PartitionRun a;
  a.key = "1..4";
  a.state = PartitionState::Succeeded;
  a.artifact = SliceArtifact{"/w/a.parquet", "h", 1, 1};
  PartitionRun b = a;
  b.key = "5..8";
  // The path ends up inside a SQL string literal, where a quote is doubled. The form shell_word
  // gives would not be valid there.
  b.artifact->uri = "/w/it's.parquet";
  ledger.partitions = {a, b};
  EXPECT_EQ(source_extract_summary(ledger),
            "\nbf-p-n-1: 2 succeeded\n"
            "\nread it with:\n  SELECT * FROM read_parquet(['/w/a.parquet', '/w/it''s.parquet'])\n"
            "\nresume with: sorbel-runner backfill retry bf-p-n-1\n");
  // One failed chunk withholds the read_parquet statement, although the first chunk's file is
  // complete: the query would run and return only part of the rows.
  ledger.partitions[1].state = PartitionState::Failed;
  EXPECT_EQ(source_extract_summary(ledger),
            "\nbf-p-n-1: 1 failed, 1 succeeded\n"
            "\nnot yet readable as one relation: 1 of 2 chunks are not done, and a partial extract read "
            "as though it were whole is the failure this exists to prevent\n"
            "\nresume with: sorbel-runner backfill retry bf-p-n-1\n");
}

}  // namespace
