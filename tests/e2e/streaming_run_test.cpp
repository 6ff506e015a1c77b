// A source read by one stage stays a view through the real runner: DuckDB plans the chain down
// to the sink as one query, and the counts the run records come from that one pass. A program
// in DuckDB's place keeps the script and the profile of the sink's write, which the run removes
// with its marker folder.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

// Stands in for DuckDB: keeps each script in script.sql and, once the real DuckDB has run it,
// copies every profile the script wrote into the folder `profiles`.
fs::path keeping_duckdb(const fs::path& dir) {
  const fs::path program = dir / "keeping-duckdb";
  const std::string d = dir.string();
  write_text(program, "#!/bin/sh\n"
                      "cat > '" + d + "/script.sql'\n"
                      "'" + duckdb_bin().string() + "' \"$@\" < '" + d + "/script.sql'\n"
                      "code=$?\n"
                      "mkdir -p '" + d + "/profiles'\n"
                      "for f in $(grep -o \"[^']*_profile.json\" '" + d + "/script.sql'); do\n"
                      "  [ -f \"$f\" ] && cp \"$f\" '" + d + "/profiles/'\n"
                      "done\n"
                      "exit $code\n");
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

std::string duck(const fs::path& dir, const std::string& sql) {
  ProcResult r = run_program(duckdb_bin(), {"-json", "-c", sql}, dir);
  EXPECT_EQ(r.code, 0) << r.err;
  return r.out;
}

std::uint64_t duck_count(const fs::path& dir, const std::string& from) {
  auto rows = nlohmann::json::parse(duck(dir, "SELECT count(*) AS n FROM " + from));
  return rows.at(0).at("n").get<std::uint64_t>();
}

// Every scan in a profile: its function and the columns it read.
void collect_scans(const nlohmann::json& node, std::vector<std::pair<std::string, nlohmann::json>>& out) {
  if (!node.is_object()) return;
  if (node.value("operator_type", "") == "TABLE_SCAN") {
    const auto& info = node.at("extra_info");
    out.emplace_back(info.value("Function", ""), info.value("Projections", nlohmann::json()));
  }
  if (auto c = node.find("children"); c != node.end())
    for (const auto& child : *c) collect_scans(child, out);
}

TEST(StreamingRun, ASingleConsumerParquetScanReadsOnlyTheColumnsThePipelineUses) {
  TempDir ws;
  duck(ws.path(), "COPY (SELECT i AS id, i % 10 AS g, md5(i::VARCHAR) AS a, md5((i + 1)::VARCHAR) AS b "
                  "FROM range(1000) t(i)) TO 'wide.parquet' (FORMAT parquet)");
  write_text(ws.path() / "p.json",
             "{\"nodes\": [" + pipeline_node("src", "src.parquet", R"({"path": "wide.parquet"})") + ", " +
                 pipeline_node("q", "code.sql",
                               R"({"sql": "SELECT g, count(*) AS n FROM input WHERE id % 7 = 0 GROUP BY g"})") +
                 ", " + pipeline_node("out", "snk.csv", R"({"path": "out.csv"})") + "], \"edges\": [" +
                 pipeline_edge("src", "q") + ", " + pipeline_edge("q", "out") + "]}");
  const fs::path duckdb = keeping_duckdb(ws.path());
  ProcResult r = run_runner({"--pipeline", "p.json"}, ws.path(), {{"SORBEL_DUCKDB_BIN", duckdb.string()}});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(lines_of(read_text(ws.path() / "out.csv")).size(), 11u) << read_text(ws.path() / "out.csv");
  EXPECT_EQ(node_line(r.out, "src"), "ok (1000 rows)") << r.out;
  EXPECT_EQ(node_line(r.out, "q"), "ok (10 rows)") << r.out;

  const std::string script = read_text(ws.path() / "script.sql");
  EXPECT_EQ(script.find("TABLE"), std::string::npos) << script;
  std::vector<std::pair<std::string, nlohmann::json>> scans;
  for (const auto& entry : fs::directory_iterator(ws.path() / "profiles"))
    collect_scans(nlohmann::json::parse(read_text(entry.path())), scans);
  // The sink's write scanned the file, for the two columns the query uses and no other.
  ASSERT_EQ(scans.size(), 1u) << script;
  EXPECT_EQ(scans[0].first, "READ_PARQUET");
  EXPECT_EQ(scans[0].second, nlohmann::json::parse(R"(["id", "g"])")) << scans[0].second.dump();
}

// A source that two stages read is read once: the one statement that makes it a table parses the
// file, and both branches and their sinks count what they took from it.
TEST(StreamingRun, ASourceReadByTwoStagesIsMadeATableOnce) {
  TempDir ws;
  duck(ws.path(), "COPY (SELECT i AS id, i % 4 AS amount FROM range(100) t(i)) TO 'in.csv' (HEADER)");
  write_text(ws.path() / "p.json",
             "{\"nodes\": [" + pipeline_node("src", "src.csv", R"({"path": "in.csv"})") + ", " +
                 pipeline_node("a", "xf.filter", R"({"predicate": "amount >= 1"})") + ", " +
                 pipeline_node("b", "xf.filter", R"({"predicate": "amount >= 2"})") + ", " +
                 pipeline_node("oa", "snk.csv", R"({"path": "a.csv"})") + ", " +
                 pipeline_node("ob", "snk.csv", R"({"path": "b.csv"})") + "], \"edges\": [" +
                 pipeline_edge("src", "a") + ", " + pipeline_edge("src", "b") + ", " + pipeline_edge("a", "oa") + ", " +
                 pipeline_edge("b", "ob") + "]}");
  const fs::path duckdb = keeping_duckdb(ws.path());
  ProcResult r = run_runner({"--pipeline", "p.json"}, ws.path(), {{"SORBEL_DUCKDB_BIN", duckdb.string()}});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(node_line(r.out, "src"), "ok (100 rows)") << r.out;
  EXPECT_EQ(node_line(r.out, "oa"), "ok (75 rows)") << r.out;
  EXPECT_EQ(node_line(r.out, "ob"), "ok (50 rows)") << r.out;
  const std::string script = read_text(ws.path() / "script.sql");
  auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = script.find(what); at != std::string::npos; at = script.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("TABLE \"src\""), 1u) << script;
  EXPECT_EQ(count("read_csv"), 1u) << script;
  EXPECT_EQ(count("TABLE"), 1u) << script;
}

// Whatever the source, a count the run records is the number of rows DuckDB reads: in the
// printed summary, the receipt and the history, for the source, the filter and the sink.
TEST(StreamingRun, EachSourceKindCountsTheRowsDuckDbReads) {
  struct Case {
    std::string component, props, read;
    std::string schema = {};  // the node's declared columns, when it has them
  };
  // The XML file and the SQLite table hold the same rows, which DuckDB reads here from the CSV
  // file: its reader has no XML, and its sqlite extension cannot be loaded here (the engine's
  // own layer reads the file).
  const std::vector<Case> cases = {
      {"src.csv", R"({"path": "in.csv"})", "read_csv_auto('in.csv')"},
      {"src.tsv", R"({"path": "in.tsv"})", "read_csv_auto('in.tsv', delim='\t')"},
      {"src.json", R"({"path": "in.json"})", "read_json_auto('in.json')"},
      {"src.jsonl", R"({"path": "in.jsonl"})", "read_json_auto('in.jsonl')"},
      {"src.parquet", R"({"path": "in.parquet"})", "read_parquet('in.parquet')"},
      {"src.xml", R"({"path": "in.xml", "rowPath": "rows/row"})", "read_csv_auto('in.csv')"},
      {"src.xml", R"({"path": "in.xml", "rowPath": "rows/row"})", "read_csv_auto('in.csv')",
       R"([{"name": "id", "type": "int64"}, {"name": "amount", "type": "int64"}, {"name": "name", "type": "string"}])"},
      {"src.sqlite", R"({"database": "in.sqlite", "tableName": "t"})", "read_csv_auto('in.csv')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.component + (c.schema.empty() ? "" : " with declared columns"));
    TempDir ws;
    const std::string rows = "SELECT i AS id, i % 4 AS amount, 'n' || i AS name FROM range(37) t(i)";
    duck(ws.path(), "COPY (" + rows + ") TO 'in.csv' (HEADER); COPY (" + rows + ") TO 'in.tsv' (HEADER, DELIM '\t'); "
                    "COPY (" + rows + ") TO 'in.json' (FORMAT json, ARRAY true); COPY (" + rows +
                    ") TO 'in.jsonl' (FORMAT json); COPY (" + rows + ") TO 'in.parquet' (FORMAT parquet)");
    std::string xml = "<rows>";
    for (int i = 0; i < 37; ++i)
      xml += "<row><id>" + std::to_string(i) + "</id><amount>" + std::to_string(i % 4) + "</amount><name>n" +
             std::to_string(i) + "</name></row>";
    write_text(ws.path() / "in.xml", xml + "</rows>\n");
    ProcResult made = run_program("/usr/bin/sqlite3", {"in.sqlite", "CREATE TABLE t (id INTEGER, amount INTEGER, name TEXT);",
                                                       ".import --csv --skip 1 in.csv t"},
                                  ws.path());
    ASSERT_EQ(made.code, 0) << made.err;
    std::string source = pipeline_node("src", c.component, c.props);
    if (!c.schema.empty()) source.insert(source.size() - 2, ", \"schema\": " + c.schema);
    write_text(ws.path() / "p.json",
               "{\"nodes\": [" + source + ", " +
                   pipeline_node("keep", "xf.filter", R"({"predicate": "CAST(amount AS BIGINT) >= 1"})") + ", " +
                   pipeline_node("out", "snk.csv", R"({"path": "out.csv"})") + "], \"edges\": [" +
                   pipeline_edge("src", "keep") + ", " + pipeline_edge("keep", "out") + "]}");
    ProcResult r = run_runner({"--pipeline", "p.json"}, ws.path());
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::uint64_t read = duck_count(ws.path(), c.read);
    const std::uint64_t kept = duck_count(ws.path(), "read_csv_auto('out.csv')");
    ASSERT_EQ(read, 37u);
    ASSERT_EQ(kept, duck_count(ws.path(), c.read + " WHERE amount >= 1"));
    // A native source's summary follows its count.
    EXPECT_TRUE(node_line(r.out, "src").starts_with("ok (" + std::to_string(read) + " rows)")) << r.out;
    EXPECT_EQ(node_line(r.out, "keep"), "ok (" + std::to_string(kept) + " rows)") << r.out;
    EXPECT_EQ(node_line(r.out, "out"), "ok (" + std::to_string(kept) + " rows)") << r.out;
    auto receipt = nlohmann::json::parse(read_text(ws.path() / "runs" / "receipts" / (printed_run_id(r.out) + ".json")));
    EXPECT_EQ(receipt["nodes"]["src"]["rows"], read) << receipt.dump();
    EXPECT_EQ(receipt["nodes"]["keep"]["rows"], kept) << receipt.dump();
    EXPECT_EQ(receipt["nodes"]["out"]["rows"], kept) << receipt.dump();
    auto history = nlohmann::json::parse(read_text(ws.path() / "runs" / "p.json"));
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["rows"], kept) << history.dump();
  }
}

}  // namespace
}  // namespace sorbel::e2e
