// `listen` into a spool and `follow` of a pipeline that reads it with src.spool and appends to
// a DuckDB table, both real programs running side by side, the follower started first on a
// spool that does not exist yet: its empty batches create nothing, the first batch with
// records creates the table from their columns, and every later batch lands in it.

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_support.h"
#include "tests/support/loopback_peer.h"

namespace sorbel::e2e {
namespace {

using namespace std::chrono_literals;

// spool.ndjson -> sp (src.spool) -> hooks (snk.duckdb, append into out.duckdb)
constexpr const char* kSpoolToTable = R"({"nodes": [
 {"id": "sp", "position": {"x": 0, "y": 0},
  "data": {"label": "Hooks in", "componentId": "src.spool", "properties": {"path": "spool.ndjson"}}},
 {"id": "hooks", "position": {"x": 1, "y": 0},
  "data": {"label": "Hooks table", "componentId": "snk.duckdb",
           "properties": {"database": "out.duckdb", "tableName": "hooks", "mode": "append"}}}],
 "edges": [{"id": "e1", "source": "sp", "target": "hooks"}]})";

// The body and status curl saw: "{body} {code}".
std::string post_to_listener(int port, const std::string& body) {
  return run_program("/usr/bin/curl",
                     {"-s", "-o", "-", "-w", " %{http_code}", "--max-time", "30", "-H",
                      "Content-Type: application/json", "--data-binary", body,
                      "http://127.0.0.1:" + std::to_string(port) + "/hook"},
                     fs::temp_directory_path())
      .out;
}

// The answer of one query against out.duckdb, as DuckDB's JSON rows. Asked only once the
// follower has stopped: a reader holding the database could make a pass fail on its lock.
nlohmann::json table_rows(const fs::path& dir, const std::string& sql) {
  auto r = run_program(duckdb_bin(), {"out.duckdb", "-json", "-c", sql}, dir);
  EXPECT_EQ(r.code, 0) << r.err;
  return nlohmann::json::parse(r.out, nullptr, false);
}

// The rows the follower has reported landing so far: the sum over its "batch {n} {rows} rows"
// lines.
std::uint64_t rows_landed(const fs::path& out_file) {
  std::uint64_t total = 0;
  for (const auto& line : lines_of(read_text(out_file))) {
    const auto rows = line.find(" rows ");
    if (!line.starts_with("batch ") || rows == std::string::npos) continue;
    const auto start = line.find_last_of(' ', rows - 1);
    total += std::stoull(line.substr(start + 1, rows - start - 1));
  }
  return total;
}

TEST(SpoolFollow, AFollowerStartedOnAnEmptySpoolLandsEveryLaterBatch) {
  TempDir dir;
  write_text(dir.path() / "p.json", kSpoolToTable);
  BackgroundProgram follower(runner_bin(), {"follow", "p.json", "--idle-ms", "100"}, dir.path(), {},
                             dir.path() / "f.out", dir.path() / "f.err");
  ASSERT_TRUE(follower.started());
  // Several passes over a spool that does not exist yet, then over an empty one.
  ASSERT_TRUE(wait_until([&] { return read_text(dir.path() / "f.err").find("  session ") != std::string::npos; },
                         30s))
      << read_text(dir.path() / "f.err");
  std::this_thread::sleep_for(1500ms);
  write_text(dir.path() / "spool.ndjson", "");
  std::this_thread::sleep_for(1000ms);
  // An empty batch writes nothing and creates nothing.
  EXPECT_FALSE(fs::exists(dir.path() / "out.duckdb")) << read_text(dir.path() / "f.err");

  const int port = testing_peers::free_loopback_port();
  BackgroundProgram listener(runner_bin(), {"listen", "--port", std::to_string(port), "--spool", "spool.ndjson"},
                             dir.path(), {}, dir.path() / "l.out", dir.path() / "l.err");
  ASSERT_TRUE(wait_until([&] { return read_text(dir.path() / "l.err").find("Ctrl-C to stop.") != std::string::npos; },
                         30s))
      << read_text(dir.path() / "l.err");

  EXPECT_EQ(post_to_listener(port, R"({"event": "a", "n": 1})"), "ok 200");
  EXPECT_EQ(post_to_listener(port, R"({"event": "b", "n": 2})"), "ok 200");
  const fs::path followed_out = dir.path() / "f.out";
  ASSERT_TRUE(wait_until([&] { return rows_landed(followed_out) >= 2; }, 60s))
      << read_text(followed_out) << read_text(dir.path() / "f.err");
  // A later batch lands too: the table the first batch created has the records' columns.
  EXPECT_EQ(post_to_listener(port, R"({"event": "c", "n": 3})"), "ok 200");
  ASSERT_TRUE(wait_until([&] { return rows_landed(followed_out) >= 3; }, 60s))
      << read_text(followed_out) << read_text(dir.path() / "f.err");

  ASSERT_TRUE(follower.signal(SIGTERM));
  auto followed = follower.wait_for(30s);
  ASSERT_TRUE(followed) << "follow did not stop";
  EXPECT_EQ(followed->code, 0) << followed->err;
  EXPECT_EQ(followed->out.find("FAILED"), std::string::npos) << followed->out;
  EXPECT_NE(followed->err.find(" 0 failed, "), std::string::npos) << followed->err;
  ASSERT_TRUE(listener.signal(SIGTERM));
  auto listened = listener.wait_for(30s);
  ASSERT_TRUE(listened);
  EXPECT_EQ(listened->code, 0) << listened->err;

  EXPECT_EQ(rows_landed(followed_out), 3u) << followed->out;
  EXPECT_EQ(table_rows(dir.path(), "SELECT count(*) AS n FROM hooks"), nlohmann::json::parse(R"([{"n": 3}])"));
  // The table has the records' own columns, not a placeholder column from an empty batch.
  auto columns = table_rows(dir.path(), "SELECT column_name FROM information_schema.columns "
                                        "WHERE table_name = 'hooks' ORDER BY ordinal_position");
  std::vector<std::string> names;
  for (const auto& c : columns) names.push_back(c["column_name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"received_at", "method", "path", "headers", "json"}));
}

}  // namespace
}  // namespace sorbel::e2e
