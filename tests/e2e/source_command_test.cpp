// `sorbel-runner source plan|extract` over a DuckDB database file made with our duckdb: the plan
// a probe makes, an extract whose parts hold every source row exactly once, its resume through
// `backfill retry`, and the refusals an operator meets.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

class SourceCommand : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp());
    // ids 1..28; the row with id 13 fails to read whenever `fail_13` holds a row.
    duckdb_sql("CREATE TABLE t AS SELECT range::BIGINT AS id, 'r' || range AS name, "
               "DATE '2024-01-01' + range::INT AS day FROM range(1, 29);"
               "CREATE TABLE fail_13 (x INT);"
               "CREATE TABLE e (id BIGINT, day DATE);"
               "CREATE TABLE holes AS SELECT * FROM (VALUES (1), (NULL), (3), (NULL)) v(id);");
    // The source names its database only through the workspace's connection file, so the probe
    // and every chunk (first run and retry) must merge it in to read anything.
    write_text(ws() / "connections" / "srcdb.json",
               R"({"kind": "duckdb", "database": ")" + (ws() / "src.duckdb").string() + R"("})");
  }

  const fs::path& ws() const { return dir_.path(); }
  fs::path tmp() const { return ws() / "tmp"; }

  void duckdb_sql(const std::string& sql) {
    auto made = run_program(duckdb_bin(), {(ws() / "src.duckdb").string(), "-c", sql}, ws());
    ASSERT_EQ(made.code, 0) << made.err;
  }

  // A pipeline of one src.duckdb node "n" reading `sql` with `chunking`, written to `file`.
  void pipeline(const std::string& file, const std::string& sql, const std::string& chunking,
                const std::string& component = "src.duckdb") {
    write_text(ws() / file, R"({"nodes": [{"id": "n", "type": "source", "position": {"x": 0, "y": 0},
      "data": {"label": "Orders", "componentId": ")" + component + R"(", "properties": {
        "connectionRef": "srcdb", "sql": ")" + sql + R"(", "chunking": )" + chunking + R"(}}}], "edges": []})");
  }

  // The runner with its temporary folder inside the test's, so that leftovers can be seen.
  ProcResult source(const std::vector<std::string>& args) {
    std::vector<std::string> all{"source"};
    all.insert(all.end(), args.begin(), args.end());
    return run_runner(all, ws(), {{"TMPDIR", tmp().string()}});
  }

  std::string query(const std::string& sql) {
    auto r = run_program(duckdb_bin(), {"-c", sql}, ws());
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
  }

  TempDir dir_;
};

TEST_F(SourceCommand, PlanOfSevenChunksFromTheProbe) {
  pipeline("p.json", "SELECT * FROM sorbel_src.main.t", R"({"type": "range", "column": "id", "chunkSize": 4})");
  // What a killed runner's probe left behind (no process has that id) is cleared by the next.
  fs::create_directories(tmp() / "sorbel_probe_4194305_n_Ab12Cd" / "x");
  fs::create_directories(tmp() / "sorbel_probe_notes");
  auto r = source({"plan", "p.json", "--node", "n"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(fs::remove(tmp() / "sorbel_probe_notes"));  // not a probe folder: kept
  EXPECT_EQ(r.out,
            "strategy    range on id\n"
            "connector   src.duckdb\n"
            "chunks      7\n"
            "concurrency 1\n"
            "snapshot    best effort - each chunk reads when it runs\n"
            "fallback    one query, as today, if chunking is removed\n"
            "\nnote        chunks are separate queries: a row written while the extract runs is in one "
            "chunk or none. This source cannot pin a snapshot across them.\n"
            "\npredicates:\n"
            "  1..4             \"id\" >= 1 AND \"id\" < 5\n"
            "  5..8             \"id\" >= 5 AND \"id\" < 9\n"
            "  9..12            \"id\" >= 9 AND \"id\" < 13\n"
            "  13..16           \"id\" >= 13 AND \"id\" < 17\n"
            "  17..20           \"id\" >= 17 AND \"id\" < 21\n"
            "  21..24           \"id\" >= 21 AND \"id\" < 25\n"
            "  ... and 1 more\n"
            "\nto run it:  sorbel-runner source extract p.json --node n\n");
  EXPECT_NE(r.err.find("probed n: 1..28\n"), std::string::npos) << r.err;
  // The probe's private folder is gone, and plan stored nothing.
  EXPECT_TRUE(fs::is_empty(tmp()));
  EXPECT_FALSE(fs::exists(ws() / ".sorbel" / "backfills"));

  // Flags replace the probe; a hash key needs no bounds at all.
  auto flagged = source({"plan", "p.json", "--node", "n", "--min", "10", "--max", "12", "--json"});
  ASSERT_EQ(flagged.code, 0) << flagged.err;
  EXPECT_EQ(flagged.err.find("probed"), std::string::npos);
  auto plan = nlohmann::json::parse(flagged.out);
  EXPECT_EQ(plan["chunks"].size(), 1u);
  EXPECT_EQ(plan["chunks"][0]["key"], "10..12");
}

TEST_F(SourceCommand, ExtractPartsHoldEveryRowOnceAndRetryResumes) {
  pipeline("p.json", "SELECT * FROM sorbel_src.main.t",
           R"({"type": "range", "column": "id", "chunkSize": 5, "concurrency": 2})");
  auto r = source({"extract", "p.json", "--node", "n"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  auto ledgers = fs::directory_iterator(ws() / ".sorbel" / "backfills");
  const std::string id = ledgers->path().stem().string();
  EXPECT_TRUE(id.starts_with("bf-p-n-")) << id;
  EXPECT_NE(r.err.find(id + ": 6 chunk(s)\n"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("\n" + id + ": 6 succeeded\n\nread it with:\n  SELECT * FROM read_parquet(["),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\nresume with: sorbel-runner backfill retry " + id + "\n")) << r.out;
  EXPECT_TRUE(fs::is_empty(tmp()));

  // The printed read, run by our duckdb from elsewhere: every source row exactly once.
  const std::string read = r.out.substr(r.out.find("SELECT * FROM read_parquet"));
  const std::string union_read = read.substr(0, read.find('\n'));
  const std::string check = "SELECT count(*) AS n, count(DISTINCT id) AS d, sum(id) AS s, "
                            "count(*) FILTER (WHERE name = 'r' || id) AS ok FROM (" + union_read + ")";
  EXPECT_EQ(query(check), "n\td\ts\tok\n28\t28\t406\t28\n");

  // A lost part is redone by `backfill retry`, which merges the connection file as extract did.
  const fs::path staging = ws() / ".sorbel" / "chunks" / id;
  ASSERT_TRUE(fs::exists(staging / "part-11--15.parquet"));
  fs::remove(staging / "part-11--15.parquet");
  auto retried = run_runner({"backfill", "retry", id}, ws());
  EXPECT_EQ(retried.code, 0) << retried.out << retried.err;
  EXPECT_EQ(query(check), "n\td\ts\tok\n28\t28\t406\t28\n");
}

TEST_F(SourceCommand, ExtractWithAFailedChunkIsNotReadable) {
  duckdb_sql("INSERT INTO fail_13 VALUES (1)");
  pipeline("p.json",
           "SELECT id, CASE WHEN id = 13 AND EXISTS (SELECT 1 FROM sorbel_src.main.fail_13) "
           "THEN error('row 13 is unreadable') ELSE name END AS name FROM sorbel_src.main.t",
           R"({"type": "range", "column": "id", "chunkSize": 10})");
  auto r = source({"extract", "p.json", "--node", "n", "--min", "1", "--max", "28"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("  11..20             FAILED  "), std::string::npos) << r.err;
  EXPECT_NE(r.out.find(": 1 failed, 2 succeeded\n\nnot yet readable as one relation: 1 of 3 chunks are not done"),
            std::string::npos)
      << r.out;

  // Once the source is mended, the ledger resumes where it stopped: only the failed chunk runs.
  duckdb_sql("DELETE FROM fail_13");
  const std::string id = fs::directory_iterator(ws() / ".sorbel" / "backfills")->path().stem().string();
  auto retried = run_runner({"backfill", "retry", id, "--json"}, ws());
  ASSERT_EQ(retried.code, 0) << retried.out << retried.err;
  // What retry retries is said on standard error; standard output is the record alone.
  EXPECT_NE(retried.err.find("retrying 1 partition(s) of " + id + "\n"), std::string::npos) << retried.err;
  auto ledger = nlohmann::json::parse(retried.out);
  EXPECT_EQ(ledger["kind"], "chunk");
  EXPECT_EQ(ledger["chunkNode"], "n");
  std::vector<std::uint64_t> attempts;
  for (const auto& p : ledger["partitions"]) attempts.push_back(p["attempts"]);
  EXPECT_EQ(attempts, (std::vector<std::uint64_t>{1, 2, 1}));
}

TEST_F(SourceCommand, ExtractJsonPrintsTheLedger) {
  pipeline("p.json", "SELECT * FROM sorbel_src.main.t", R"({"type": "hash", "column": "name", "buckets": 3, "concurrency": "4"})");
  auto r = source({"extract", "p.json", "--node", "n", "--json"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  auto ledger = nlohmann::json::parse(r.out);
  EXPECT_EQ(ledger["pipeline"], "p");
  // Named by its absolute path, so that a retry from another folder reads the same pipeline.
  EXPECT_EQ(ledger["pipelinePath"], (ws() / "p.json").lexically_normal().string());
  EXPECT_EQ(ledger["maxConcurrent"], 1);  // a concurrency given as text counts as none
  ASSERT_EQ(ledger["partitions"].size(), 3u);
  EXPECT_EQ(ledger["partitions"][2]["key"], "bucket 2 of 3");
  std::string parts;
  for (const auto& p : ledger["partitions"]) {
    EXPECT_EQ(p["state"], "succeeded");
    parts += (parts.empty() ? "'" : ", '") + p["artifact"]["uri"].get<std::string>() + "'";
  }
  EXPECT_EQ(query("SELECT count(DISTINCT id) AS d, count(*) AS n FROM read_parquet([" + parts + "])"),
            "d\tn\n28\t28\n");
}

struct SourceRefusal {
  std::string name;
  std::vector<std::string> args;
  int code;
  std::string err;  // the standard error begins with it
  std::string out = {};  // the standard output begins with it
};

class SourceRefusals : public SourceCommand, public testing::WithParamInterface<SourceRefusal> {};

TEST_P(SourceRefusals, ExitCodeAndMessage) {
  pipeline("p.json", "SELECT * FROM sorbel_src.main.t", R"({"type": "range", "column": "id", "chunkSize": 4})");
  pipeline("time.json", "SELECT * FROM sorbel_src.main.t", R"({"type": "time", "column": "day", "interval": "week"})");
  pipeline("empty.json", "SELECT * FROM sorbel_src.main.e", R"({"type": "range", "column": "id", "chunkSize": 4})");
  pipeline("holes.json", "SELECT * FROM sorbel_src.main.holes", R"({"type": "range", "column": "id", "chunkSize": 4})");
  pipeline("hash_holes.json", "SELECT * FROM sorbel_src.main.holes", R"({"type": "hash", "column": "id", "buckets": 2})");
  pipeline("empty_time.json", "SELECT * FROM sorbel_src.main.e", R"({"type": "time", "column": "day", "interval": "day"})");
  pipeline("strategy.json", "SELECT 1", R"({"type": "ranges", "column": "id"})");
  pipeline("csv.json", "SELECT 1", R"({"type": "range", "column": "id", "chunkSize": 4})", "src.csv");
  write_text(ws() / "plain.json", R"({"nodes": [{"id": "n", "data": {"componentId": "src.duckdb",
    "properties": {"sql": "SELECT 1"}}}], "edges": []})");
  const auto& c = GetParam();
  auto r = source(c.args);
  EXPECT_EQ(r.code, c.code) << r.out << r.err;
  EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  EXPECT_TRUE(r.out.starts_with(c.out)) << r.out;
  EXPECT_TRUE(fs::is_empty(tmp()));
  EXPECT_FALSE(fs::exists(ws() / ".sorbel" / "backfills"));
}

const std::string kSourceUsageLine = "usage: sorbel-runner source plan|extract <pipeline.json> --node ID [--json]\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, SourceRefusals,
    testing::Values(
        SourceRefusal{"no_mode", {}, 2, kSourceUsageLine},
        SourceRefusal{"unknown_mode", {"run", "p.json", "--node", "n"}, 2,
                      "sorbel-runner source: \"run\" is not a mode; choose plan or extract\n" + kSourceUsageLine},
        SourceRefusal{"no_node_flag", {"plan", "p.json"}, 2, kSourceUsageLine},
        SourceRefusal{"unknown_flag_in_extract", {"extract", "p.json", "--node", "n", "--nodes"}, 2,
                      "sorbel-runner source plan: unknown flag --nodes\n"},
        SourceRefusal{"missing_file", {"plan", "nope.json", "--node", "n"}, 2, "sorbel-runner source plan: nope.json: "},
        SourceRefusal{"missing_node", {"extract", "p.json", "--node", "x\ty"}, 2,
                      "sorbel-runner source plan: no node \"x\\ty\" in p.json\n"},
        SourceRefusal{"no_chunking", {"plan", "plain.json", "--node", "n"}, 2,
                      "sorbel-runner source plan: node n declares no `chunking`. Without it the source is "
                      "read with one query, which is the default and is fine until it is not.\n"},
        SourceRefusal{"bad_strategy", {"plan", "strategy.json", "--node", "n"}, 2,
                      "sorbel-runner source plan: chunking on n: unknown variant `ranges`, expected one of "
                      "`range`, `time`, `hash`\n"},
        SourceRefusal{"component_cannot_chunk", {"plan", "csv.json", "--node", "n"}, 1,
                      "sorbel-runner source plan: src.csv does not support chunked extraction."},
        SourceRefusal{"time_bounds_for_a_range_key",
                      {"extract", "p.json", "--node", "n", "--from", "2024-01-01", "--to", "2024-01-09"}, 1,
                      "sorbel-runner source extract: the range strategy needs bounds of a matching kind\n"},
        SourceRefusal{"given_nulls", {"plan", "p.json", "--node", "n", "--min", "1", "--max", "9", "--nulls", "2"}, 1,
                      "sorbel-runner source plan: id has 2 NULL row(s), and every chunk predicate excludes NULL"},
        SourceRefusal{"probed_nulls", {"extract", "holes.json", "--node", "n", "--min", "x", "--max", "9"}, 1,
                      "probed n: 1..3\nsorbel-runner source extract: id has 2 NULL row(s)"},
        // NULL keys fall in no hash bucket: they are probed even though a hash needs no bounds.
        SourceRefusal{"probed_hash_nulls", {"extract", "hash_holes.json", "--node", "n"}, 1,
                      "probed n: 2 NULL key(s)\nsorbel-runner source extract: id has 2 NULL row(s)"},
        SourceRefusal{"empty_source", {"plan", "empty.json", "--node", "n"}, 1,
                      "sorbel-runner source plan: could not probe: n has no non-null values in id, so there is "
                      "nothing to chunk\n\n",
                      "run this against the source and pass the result back:\n\n"
                      "  SELECT MIN(\"id\") AS lo, MAX(\"id\") AS hi, COUNT(*) - COUNT(\"id\") AS nulls FROM <table>\n\n"
                      "  sorbel-runner source plan empty.json --node n \\\n"
                      "      --min <lo> --max <hi> --nulls <nulls>\n"},
        // --from without --to is no bounds: the probe runs, and its manual query asks for dates.
        SourceRefusal{"empty_time_source",
                      {"extract", "empty_time.json", "--node", "n", "--from", "2024-01-01"}, 1,
                      "sorbel-runner source extract: could not probe: n has no non-null values in day",
                      "run this against the source and pass the result back:\n\n"
                      "  SELECT CAST(MIN(\"day\") AS DATE) AS lo, CAST(MAX(\"day\") AS DATE) AS hi, "
                      "COUNT(*) - COUNT(\"day\") AS nulls FROM <table>\n\n"
                      "  sorbel-runner source extract empty_time.json --node n \\\n"
                      "      --from <lo> --to <hi> --nulls <nulls>\n"}),
    [](const auto& i) { return i.param.name; });

}  // namespace
}  // namespace sorbel::e2e
