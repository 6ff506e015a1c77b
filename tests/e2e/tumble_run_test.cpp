// Tumbling windows across runs through the real sorbel-runner and duckdb: rows wait until the
// watermark closes their window, a closed window is delivered once, and rows that arrive for a
// window already delivered are dropped and counted.

#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

// events.csv -> win (xf.tumble, 1 hour windows on ts) -> out.csv
std::string tumble_pipeline() {
  return R"({"formatVersion":1,"nodes":[
    {"id":"src","position":{"x":0,"y":0},"data":{"label":"Source","componentId":"src.csv",
     "properties":{"path":"events.csv"}}},
    {"id":"win","position":{"x":1,"y":0},"data":{"label":"Win","componentId":"xf.tumble",
     "properties":{"timeColumn":"ts","size":"1 hour"}}},
    {"id":"out","position":{"x":2,"y":0},"data":{"label":"Out","componentId":"snk.csv",
     "properties":{"path":"out.csv"}}}],
   "edges":[{"id":"e1","source":"src","target":"win"},{"id":"e2","source":"win","target":"out"}]})";
}

std::size_t buffer_files(const fs::path& folder) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with("buf-")) ++n;
  return n;
}

TEST(TumbleRun, WindowsCloseByTheWatermarkAndLateRowsAreDropped) {
  TempDir dir;
  const fs::path state = dir.path() / "state" / "p" / "win.json";
  write_text(dir.path() / "p.json", tumble_pipeline());

  write_text(dir.path() / "events.csv", "ts,v\n2025-01-01 10:05:00,1\n2025-01-01 10:20:00,2\n");
  auto first = run_runner({"p.json"}, dir.path());
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("tumble: 0 row(s) in closed windows into win, 2 still open (watermark 2025-01-01 10:20:00)"),
            std::string::npos)
      << first.out;
  EXPECT_EQ(read_text(dir.path() / "out.csv"), "ts,v,window_start,window_end\n");
  EXPECT_NE(read_text(state).find("\"emitted_through\": null"), std::string::npos) << read_text(state);

  // A row far ahead closes 10:00-11:00, whose two buffered rows are delivered once.
  write_text(dir.path() / "events.csv", "ts,v\n2025-01-01 12:30:00,3\n");
  auto second = run_runner({"p.json"}, dir.path());
  ASSERT_EQ(second.code, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("tumble: 2 row(s) in closed windows into win, 1 still open (watermark 2025-01-01 12:30:00)"),
            std::string::npos)
      << second.out;
  EXPECT_EQ(read_text(dir.path() / "out.csv"),
            "ts,v,window_start,window_end\n"
            "2025-01-01 10:05:00,1,2025-01-01 10:00:00,2025-01-01 11:00:00\n"
            "2025-01-01 10:20:00,2,2025-01-01 10:00:00,2025-01-01 11:00:00\n");
  EXPECT_NE(read_text(state).find("\"emitted_through\": \"2025-01-01 12:30:00\""), std::string::npos);

  // 10:45 belongs to a window already delivered: dropped and counted, in neither output nor
  // buffer. 12:40 waits with 12:30; an event time older than the watermark does not move it.
  write_text(dir.path() / "events.csv", "ts,v\n2025-01-01 10:45:00,4\n2025-01-01 12:40:00,5\n");
  auto third = run_runner({"p.json"}, dir.path());
  ASSERT_EQ(third.code, 0) << third.out << third.err;
  EXPECT_NE(third.out.find("tumble: 0 row(s) in closed windows into win, 2 still open, 1 dropped as too late "
                           "(watermark 2025-01-01 12:40:00)"),
            std::string::npos)
      << third.out;
  EXPECT_EQ(read_text(dir.path() / "out.csv"), "ts,v,window_start,window_end\n");
  // The committed buffer and the one before it stay; older ones are swept.
  EXPECT_LE(buffer_files(dir.path() / "state" / "p" / "win.tumble"), 2u);
}

TEST(TumbleRun, AFailedRunKeepsTheBufferAndWatermark) {
  TempDir dir;
  const fs::path state = dir.path() / "state" / "p" / "win.json";
  write_text(dir.path() / "p.json", tumble_pipeline());
  write_text(dir.path() / "events.csv", "ts,v\n2025-01-01 10:05:00,1\n");
  ASSERT_EQ(run_runner({"p.json"}, dir.path()).code, 0);
  const std::string saved = read_text(state);

  // An event time that will not cast to TIMESTAMP fails the stage; nothing moves.
  write_text(dir.path() / "events.csv", "ts,v\nnot a time,2\n");
  auto failed = run_runner({"p.json"}, dir.path());
  EXPECT_EQ(failed.code, 1) << failed.out;
  EXPECT_EQ(read_text(state), saved);

  write_text(dir.path() / "events.csv", "ts,v\n2025-01-01 11:30:00,3\n");
  auto next = run_runner({"p.json"}, dir.path());
  ASSERT_EQ(next.code, 0) << next.out << next.err;
  EXPECT_EQ(read_text(dir.path() / "out.csv"),
            "ts,v,window_start,window_end\n2025-01-01 10:05:00,1,2025-01-01 10:00:00,2025-01-01 11:00:00\n");
}

// Rows that wait in the buffer come back with every digit and their own types: DuckDB's
// Parquet writer would turn HUGEINT and UHUGEINT into DOUBLE, cut an INTERVAL to milliseconds
// (wrapping 1000000 hours), refuse a negative one and drop a TIME WITH TIME ZONE's offset.
TEST(TumbleRun, BufferedRowsKeepEveryValueAndType) {
  TempDir dir;
  const std::string typed =
      "SELECT ts, CAST(h[2:] AS HUGEINT) AS h, CAST(u[2:] AS UHUGEINT) AS u, CAST(iv AS INTERVAL) AS iv, "
      "CAST(tz AS TIMETZ) AS tz, {'h': CAST(h[2:] AS HUGEINT), 'l': [CAST(iv AS INTERVAL)]} AS nest, "
      "CAST(d[2:] AS DECIMAL(38,2)) AS d FROM input";
  write_text(dir.path() / "p.json", R"({"formatVersion":1,"nodes":[
    {"id":"src","position":{"x":0,"y":0},"data":{"label":"Source","componentId":"src.csv",
     "properties":{"path":"events.csv"}}},
    {"id":"typed","position":{"x":1,"y":0},"data":{"label":"Typed","componentId":"code.sql",
     "properties":{"sql":")" + typed + R"("}}},
    {"id":"win","position":{"x":2,"y":0},"data":{"label":"Win","componentId":"xf.tumble",
     "properties":{"timeColumn":"ts","size":"1 hour"}}},
    {"id":"out","position":{"x":3,"y":0},"data":{"label":"Out","componentId":"snk.duckdb",
     "properties":{"database":"out.duckdb","tableName":"t","mode":"overwrite"}}}],
   "edges":[{"id":"e1","source":"src","target":"typed"},{"id":"e2","source":"typed","target":"win"},
            {"id":"e3","source":"win","target":"out"}]})");
  // The numbers are led by "n" so that the source reads them as text.
  const std::string header = "ts,h,u,iv,tz,d\n";
  write_text(dir.path() / "events.csv",
             header +
                 "2025-01-01 10:05:00,n170141183460469231731687303715884105727,"
                 "n340282366920938463463374607431768211455,1000000 hours 3 microseconds,12:34:56.5+05:30,"
                 "n12345678901234567.89\n"
                 "2025-01-01 10:06:00,n-170141183460469231731687303715884105727,n0,"
                 "-1 month 2 days -3 microseconds,00:00:00-11:00,n-0.01\n");
  auto first = run_runner({"p.json"}, dir.path());
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  ASSERT_NE(first.out.find("0 row(s) in closed windows into win, 2 still open"), std::string::npos) << first.out;

  // A row far ahead closes the window: the two buffered rows come out of the buffer.
  write_text(dir.path() / "events.csv", header + "2025-01-01 12:30:00,n1,n1,1 second,00:00:00+00,n1\n");
  auto second = run_runner({"p.json"}, dir.path());
  ASSERT_EQ(second.code, 0) << second.out << second.err;
  ASSERT_NE(second.out.find("2 row(s) in closed windows into win"), std::string::npos) << second.out;

  auto rows = run_program(duckdb_bin(), {(dir.path() / "out.duckdb").string(), "-c",
                                         "SELECT typeof(h), typeof(u), typeof(iv), typeof(tz), typeof(nest), "
                                         "h::VARCHAR, u::VARCHAR, iv::VARCHAR, tz::VARCHAR, nest::VARCHAR, "
                                         "d::VARCHAR FROM t ORDER BY ts"},
                          dir.path());
  ASSERT_EQ(rows.code, 0) << rows.err;
  const std::string types = "HUGEINT\tUHUGEINT\tINTERVAL\tTIME WITH TIME ZONE\tSTRUCT(h HUGEINT, l INTERVAL[])\t";
  EXPECT_EQ(rows.out,
            "typeof(h)\ttypeof(u)\ttypeof(iv)\ttypeof(tz)\ttypeof(nest)\tCAST(h AS VARCHAR)\tCAST(u AS VARCHAR)\t"
            "CAST(iv AS VARCHAR)\tCAST(tz AS VARCHAR)\tCAST(nest AS VARCHAR)\tCAST(d AS VARCHAR)\n" +
                types +
                "170141183460469231731687303715884105727\t340282366920938463463374607431768211455\t"
                "1000000:00:00.000003\t12:34:56.5+05:30\t"
                "{'h': 170141183460469231731687303715884105727, 'l': ['1000000:00:00.000003']}\t"
                "12345678901234567.89\n" +
                types +
                "-170141183460469231731687303715884105727\t0\t-1 month 2 days -00:00:00.000003\t00:00:00-11\t"
                "{'h': -170141183460469231731687303715884105727, 'l': ['-1 month 2 days -00:00:00.000003']}\t"
                "-0.01\n");
}

}  // namespace
}  // namespace sorbel::e2e
