// The headless run and the entry's dispatch, through the real sorbel-runner and duckdb.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

const char* kOrders =
    "id,region,amount\n"
    "1,EU,10\n"
    "2,EU,25\n"
    "3,US,40\n"
    "4,UK,5\n"
    "5,US,20\n";

// csv -> filter -> csv; `sink_props` and `version` vary per test. Paths are relative to the
// folder the runner starts in.
std::string filter_pipeline(const std::string& sink_props = R"("path": "out.csv")",
                            const std::string& version_member = "",
                            const std::string& source_path = "orders.csv") {
  return R"({)" + version_member + R"(
  "nodes": [
    {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
     "data": {"label": "Orders", "componentId": "src.csv", "properties": {"path": ")" +
         source_path + R"("}}},
    {"id": "keep", "type": "transform", "position": {"x": 200, "y": 0},
     "data": {"label": "Big", "componentId": "xf.filter",
              "properties": {"predicate": {"mode": "python", "expr": "amount >= 20"}}}},
    {"id": "out", "type": "sink", "position": {"x": 400, "y": 0},
     "data": {"label": "Out", "componentId": "snk.csv", "properties": {)" +
         sink_props + R"(}}}
  ],
  "edges": [
    {"id": "e1", "source": "src", "target": "keep", "sourceHandle": "main", "targetHandle": "main"},
    {"id": "e2", "source": "keep", "target": "out", "sourceHandle": "main", "targetHandle": "main"}
  ]
})";
}

std::vector<std::string> sorted_data_rows(const fs::path& csv) {
  auto lines = lines_of(read_text(csv));
  if (!lines.empty()) lines.erase(lines.begin());
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(RunCommand, FilterPipelineWritesExactlyTheKeptRows) {
  TempDir dir;
  write_text(dir.path() / "orders.csv", kOrders);
  write_text(dir.path() / "p.json", filter_pipeline());
  // A bare file name: the workspace is the current folder, named ".".
  auto r = run_runner({"p.json"}, dir.path());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(sorted_data_rows(dir.path() / "out.csv"),
            (std::vector<std::string>{"2,EU,25", "3,US,40", "5,US,20"}));
  EXPECT_NE(r.err.find("sorbel-runner: p.json (workspace .)\n"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.starts_with("run id   : run-manual-p-")) << r.out;
  EXPECT_NE(r.out.find("\nstatus   : ok\nduration : "), std::string::npos) << r.out;
  // Node lines come in node-id order with the id padded to 20 characters.
  auto keep = r.out.find("\n  keep                 ok");
  auto out = r.out.find("\n  out                  ok");
  auto src = r.out.find("\n  src                  ok");
  EXPECT_NE(keep, std::string::npos) << r.out;
  EXPECT_LT(keep, out);
  EXPECT_LT(out, src);
  // The run log lands under the workspace's logs folder, named after the run.
  EXPECT_TRUE(fs::exists(dir.path() / "logs" / "p" / "runtime.log"));
}

TEST(RunCommand, TargetRunPrintsTheNodesRowsAndWritesNoSink) {
  TempDir dir;
  write_text(dir.path() / "orders.csv", kOrders);
  write_text(dir.path() / "p.json", filter_pipeline());
  auto r = run_runner({"--pipeline", "p.json", "--target", "keep", "--name", "probe"}, dir.path());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(dir.path() / "out.csv"));
  EXPECT_TRUE(r.out.starts_with("run id   : run-manual-probe-")) << r.out;
  EXPECT_NE(r.out.find("\n\nid\tregion\tamount\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n3\tUS\t40\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\n1\tEU\t10\n"), std::string::npos) << r.out;
}

// A time limit too far away to be a moment on the clock is no limit, for a whole run and for a
// run to a target alike.
TEST(RunCommand, ATimeLimitBeyondTheClocksRangeIsNoLimit) {
  TempDir dir;
  write_text(dir.path() / "orders.csv", kOrders);
  write_text(dir.path() / "p.json",
             filter_pipeline(R"("path": "out.csv")", R"("maxRunSeconds": 18446744073709551615,)"));
  auto whole = run_runner({"--pipeline", "p.json"}, dir.path());
  EXPECT_EQ(whole.code, 0) << whole.out << whole.err;
  auto partial = run_runner({"--pipeline", "p.json", "--target", "keep"}, dir.path());
  EXPECT_EQ(partial.code, 0) << partial.out << partial.err;
  EXPECT_NE(partial.out.find("\n3\tUS\t40\n"), std::string::npos) << partial.out;
}

TEST(RunCommand, AFailingStageEndsTheRunWithExitOne) {
  TempDir dir;
  write_text(dir.path() / "p.json", filter_pipeline(R"("path": "out.csv")", "", "missing.csv"));
  auto r = run_runner({"--pipeline", "p.json"}, dir.path());
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("status   : error\n"), std::string::npos) << r.out;
  auto error_at = r.out.find("\nerror    : ");
  ASSERT_NE(error_at, std::string::npos) << r.out;
  auto error_line = r.out.substr(error_at + 1, r.out.find('\n', error_at + 1) - error_at - 1);
  EXPECT_NE(error_line.find("missing.csv"), std::string::npos) << error_line;
  EXPECT_FALSE(fs::exists(dir.path() / "out.csv"));
}

TEST(RunCommand, NewerFormatVersionIsRefusedNotRun) {
  TempDir dir;
  write_text(dir.path() / "orders.csv", kOrders);
  write_text(dir.path() / "p.json", filter_pipeline(R"("path": "out.csv")", R"("formatVersion": 2,)"));
  auto r = run_runner({"--pipeline", "p.json"}, dir.path());
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("error    : this file is format version 2 and this build reads up to 1. "
                       "Upgrade Sorbel rather than running it - a newer format may carry settings "
                       "this build cannot see"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(dir.path() / "out.csv"));
}

TEST(RunCommand, AppendToAFileSinkFailsAndWritesNothing) {
  TempDir dir;
  write_text(dir.path() / "orders.csv", kOrders);
  write_text(dir.path() / "p.json", filter_pipeline(R"("path": "out.csv", "mode": "append")"));
  auto r = run_runner({"--pipeline", "p.json"}, dir.path());
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("snk.csv does not take the text \"append\" for mode: use one of \"overwrite\""),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(dir.path() / "out.csv"));
}

// A stand-in for the DuckDB program: a shell script with `body`, executable.
fs::path stand_in_duckdb(const fs::path& folder, const std::string& body) {
  fs::path program = folder / "stand-in-duckdb";
  write_text(program, "#!/bin/sh\n" + body + "\n");
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

// The run's one error line, without its "error    : " lead.
std::string error_line_of(const std::string& out) {
  auto at = out.find("\nerror    : ");
  if (at == std::string::npos) return {};
  at += 12;
  return out.substr(at, out.find('\n', at) - at);
}

TEST(RunCommand, ADuckdbThatEndsWellWithoutRunningTheScriptFailsTheRun) {
  // Whether the plan runs as one script or stage by stage (a run to a target), exit 0 is not
  // taken as proof: the first node without its completion marker fails the run.
  TempDir dir;
  write_text(dir.path() / "orders.csv", kOrders);
  write_text(dir.path() / "p.json", filter_pipeline());
  fs::path garbage = stand_in_duckdb(dir.path(), "cat >/dev/null\necho '[{\"x\":1}] garbage'\nexit 0");
  for (const std::string& program : {std::string("/bin/true"), garbage.string()}) {
    for (const bool to_target : {false, true}) {
      SCOPED_TRACE(program + (to_target ? " to a target" : " whole run"));
      std::vector<std::string> args = {"--pipeline", "p.json", "--duckdb", program};
      if (to_target) args.insert(args.end(), {"--target", "keep"});
      auto r = run_runner(args, dir.path());
      EXPECT_EQ(r.code, 1) << r.out << r.err;
      EXPECT_NE(r.out.find("status   : error\n"), std::string::npos) << r.out;
      // The stage's own check or, for a call made before the stage script, the driver's.
      EXPECT_NE(error_line_of(r.out).find("completion marker was not written"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("\n  src                  error"), std::string::npos) << r.out;
      EXPECT_FALSE(fs::exists(dir.path() / "out.csv"));
    }
  }
}

TEST(RunCommand, ADuckdbKilledByASignalIsReportedAsSuch) {
  TempDir dir;
  write_text(dir.path() / "orders.csv", kOrders);
  write_text(dir.path() / "p.json", filter_pipeline());
  fs::path crashing = stand_in_duckdb(dir.path(), "cat >/dev/null\nkill -SEGV $$");
  for (const bool to_target : {false, true}) {
    SCOPED_TRACE(to_target ? "to a target" : "whole run");
    std::vector<std::string> args = {"--pipeline", "p.json", "--duckdb", crashing.string()};
    if (to_target) args.insert(args.end(), {"--target", "keep"});
    auto r = run_runner(args, dir.path());
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(error_line_of(r.out).find("the DuckDB program was killed by signal 11 (SIGSEGV)"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("exited with"), std::string::npos) << r.out;
  }
}

// DuckDB's internal errors carry a stack trace of its own program: the run's error, the node's
// and the receipt's say DuckDB's message without it, whether the script or a stage alone failed.
TEST(RunCommand, ADuckdbInternalErrorIsReportedWithoutItsStackTrace) {
  TempDir dir;
  write_text(dir.path() / "orders.csv", kOrders);
  write_text(dir.path() / "p.json", filter_pipeline());
  fs::path internal = stand_in_duckdb(
      dir.path(),
      "cat >/dev/null\n"
      "printf 'INTERNAL Error: Attempted to access index 3 within vector of size 3\\n"
      "This error signals an assertion failure within DuckDB. This usually occurs due to unexpected conditions or "
      "errors in the program'\\''s logic.\\nFor more information, see "
      "https://duckdb.org/docs/stable/dev/internal_errors\\n\\nStack Trace:\\n\\n"
      "/opt/duckdb/libduckdb.so(duckdb::InternalException::InternalException(std::string const&)+0x4f) "
      "[0x7f3a1c2b5e4f]\\n/opt/duckdb/libduckdb.so(+0x1d0c2a1) [0x7f3a1d9e02a1]\\n' >&2\n"
      "exit 1");
  for (const bool to_target : {false, true}) {
    SCOPED_TRACE(to_target ? "to a target" : "whole run");
    std::vector<std::string> args = {"--pipeline", "p.json", "--duckdb", internal.string()};
    if (to_target) args.insert(args.end(), {"--target", "keep"});
    auto r = run_runner(args, dir.path());
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(error_line_of(r.out).find("INTERNAL Error: Attempted to access index 3 within vector of size 3"),
              std::string::npos)
        << r.out;
    for (const std::string& text : {r.out, r.err}) {
      EXPECT_EQ(text.find("Stack Trace"), std::string::npos) << text;
      EXPECT_EQ(text.find("libduckdb.so"), std::string::npos) << text;
    }
    for (const auto& entry : fs::recursive_directory_iterator(dir.path() / "runs")) {
      if (entry.is_regular_file()) {
        EXPECT_EQ(read_text(entry.path()).find("Stack Trace"), std::string::npos) << entry.path();
      }
    }
  }
}

// csv -> one transform node `node` (component and properties given) for target runs.
std::string one_step_pipeline(const std::string& source_path, const std::string& component,
                              const std::string& properties) {
  return R"({"nodes": [
    {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
     "data": {"label": "Orders", "componentId": "src.csv", "properties": {"path": ")" +
         source_path + R"("}}},
    {"id": "step", "type": "transform", "position": {"x": 200, "y": 0},
     "data": {"label": "Step", "componentId": ")" + component + R"(", "properties": )" +
         properties + R"(}}],
  "edges": [{"id": "e1", "source": "src", "target": "step", "sourceHandle": "main", "targetHandle": "main"}]})";
}

TEST(RunCommand, ATargetWhoseQueryFailsFailsTheRun) {
  // The target's view is created fine and fails only when read: the run must not end "ok"
  // with nothing to show.
  TempDir dir;
  write_text(dir.path() / "orders.csv", kOrders);
  write_text(dir.path() / "p.json", one_step_pipeline("orders.csv", "xf.num.sign", R"({"column": "region"})"));
  auto r = run_runner({"--pipeline", "p.json", "--target", "step"}, dir.path());
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("status   : error\n"), std::string::npos) << r.out;
  EXPECT_NE(error_line_of(r.out).find("Could not convert string 'EU' to DOUBLE"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n  step                 error"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("no rows to show"), std::string::npos) << r.out;
}

TEST(RunCommand, ATargetPreviewShowsNonFiniteNumbers) {
  TempDir dir;
  // The CSV source refuses a value that reads as infinity, so the words are read as text and
  // cast by the step.
  write_text(dir.path() / "values.csv", "id,amount\n1,nan\n2,inf\n3,-inf\n4,2.5\n");
  write_text(dir.path() / "p.json", R"({"nodes": [
    {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
     "data": {"label": "Values", "componentId": "src.csv", "properties": {"path": "values.csv"},
              "schema": [{"name": "id", "type": "int64"}, {"name": "amount", "type": "string"}]}},
    {"id": "step", "type": "transform", "position": {"x": 200, "y": 0},
     "data": {"label": "Step", "componentId": "code.sql", "properties": {"sql":
       "SELECT id, CAST(amount AS DOUBLE) AS amount, sign(CAST(amount AS DOUBLE)) AS amount_sign FROM input"}}}],
  "edges": [{"id": "e1", "source": "src", "target": "step", "sourceHandle": "main", "targetHandle": "main"}]})");
  auto r = run_runner({"--pipeline", "p.json", "--target", "step"}, dir.path());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\n  step                 ok (4 rows)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n\nid\tamount\tamount_sign\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n1\tNaN\t"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n2\tInfinity\t1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n3\t-Infinity\t-1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n4\t2.5\t1\n"), std::string::npos) << r.out;
}

TEST(RunCommand, WorkspaceDefaultsToThePipelinesFolder) {
  TempDir dir;
  auto ws = dir.path() / "ws";
  write_text(ws / "orders.csv", kOrders);
  write_text(ws / "p.json", filter_pipeline("\"path\": \"" + (ws / "out.csv").string() + "\"", "",
                                            (ws / "orders.csv").string()));
  auto r = run_runner({"--pipeline", "ws/p.json"}, dir.path());
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("sorbel-runner: ws/p.json (workspace ws)\n"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(ws / "logs" / "p" / "runtime.log"));
  // --log-dir moves the run log, --name renames its folder.
  r = run_runner({"--pipeline", "ws/p.json", "--log-dir", "elsewhere", "--name", "nightly"}, dir.path());
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(fs::exists(dir.path() / "elsewhere" / "nightly" / "runtime.log"));
  EXPECT_EQ(sorted_data_rows(ws / "out.csv"),
            (std::vector<std::string>{"2,EU,25", "3,US,40", "5,US,20"}));
}

// The current folder is a workspace like any other: its policy applies to a bare file name.
TEST(RunCommand, ABareFileNameRunsUnderTheCurrentFoldersPolicy) {
  TempDir dir;
  write_text(dir.path() / "orders.csv", kOrders);
  write_text(dir.path() / "p.json", filter_pipeline());
  write_text(dir.path() / ".sorbel" / "policy.yaml", "mode: enforce\ncomponents:\n  deny: [xf.filter]\n");
  auto r = run_runner({"p.json"}, dir.path());
  EXPECT_NE(r.code, 0) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("xf.filter"), std::string::npos) << r.out << r.err;
  EXPECT_FALSE(fs::exists(dir.path() / "out.csv"));
}

// A device or a FIFO given as the pipeline is refused at once: neither is read (a FIFO without
// a writer would block the open, /dev/zero never ends). The runner runs under a time limit and
// an address-space cap so that a runner that does read them fails this test instead of the
// machine.
TEST(RunCommand, APipelineThatIsNotARegularFileIsRefusedAtOnce) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.json").c_str(), 0600), 0);
  for (const std::string path : {"/dev/zero", "fifo.json"}) {
    auto r = run_program("/bin/sh",
                         {"-c", "ulimit -v 4194304; exec timeout -s KILL 20 \"$0\" \"$@\"",
                          runner_bin().string(), path},
                         dir.path());
    EXPECT_EQ(r.code, 2) << path << ": " << r.err;
    EXPECT_EQ(r.err, "sorbel-runner: read " + path + ": not a regular file\n");
  }
}

// A misspelt property is not an error (the run goes on) but must not go unseen: a filter
// without its predicate keeps every row.
TEST(RunCommand, AMisspeltPropertyIsShownAndLoggedAndTheRunGoesOn) {
  TempDir dir;
  write_text(dir.path() / "orders.csv", kOrders);
  std::string text = filter_pipeline();
  text.replace(text.find("\"predicate\""), 11, "\"predicat\"");
  write_text(dir.path() / "p.json", text);
  auto r = run_runner({"p.json"}, dir.path(), {{"SORBEL_STRICT_PROPERTIES", std::nullopt}});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  const std::string warning = "keep: xf.filter does not read predicat. Did you mean predicate?";
  EXPECT_NE(r.err.find("sorbel: " + warning + "\n"), std::string::npos) << r.err;
  EXPECT_EQ(sorted_data_rows(dir.path() / "out.csv").size(), 5u);
  std::string log = read_text(dir.path() / "logs" / "p" / "runtime.log");
  EXPECT_NE(log.find(R"("event":"log","level":"warn","node_id":"keep","message":"xf.filter does not read predicat. Did you mean predicate?")"),
            std::string::npos)
      << log;
}

// A pipeline that declares no parameters takes a --param for the placeholders of its name; one
// that none of its nodes asks for is said to be used nowhere, and the run goes on.
TEST(RunCommand, AParamThatFillsNothingIsSaid) {
  TempDir dir;
  write_text(dir.path() / "orders.csv", kOrders);
  write_text(dir.path() / "p.json", filter_pipeline());
  auto r = run_runner({"p.json", "--param", "region=eu"}, dir.path());
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("sorbel: --param region: p.json declares no parameters and none of its nodes holds ${region}, "
                       "so this value is used nowhere"),
            std::string::npos)
      << r.err;
  // A value its placeholder takes is no matter for a note.
  std::string text = filter_pipeline();
  text.replace(text.find("\"out.csv\""), 9, "\"out-${region}.csv\"");
  write_text(dir.path() / "q.json", text);
  auto q = run_runner({"q.json", "--param", "region=eu"}, dir.path());
  EXPECT_EQ(q.code, 0) << q.out << q.err;
  EXPECT_EQ(q.err.find("used nowhere"), std::string::npos) << q.err;
  EXPECT_TRUE(fs::exists(dir.path() / "out-eu.csv"));
}

// A source with a blank path fails the run naming the node; DuckDB is never asked to read the
// empty pattern, which it would take for every CSV file of the working folder.
TEST(RunCommand, ACsvSourceWithoutAPathFailsTheRun) {
  TempDir dir;
  write_text(dir.path() / "orders.csv", kOrders);
  write_text(dir.path() / "p.json", filter_pipeline(R"("path": "out.csv")", "", " "));
  auto r = run_runner({"p.json"}, dir.path());
  EXPECT_NE(r.code, 0) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("Orders (src.csv / src): path is not set: name the file this source reads"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_FALSE(fs::exists(dir.path() / "out.csv"));
}

// orders.csv -> one node of `component` with `props` -> out.csv.
std::string one_step_pipeline(const std::string& component, const std::string& props) {
  return R"({"nodes": [
    {"id": "src", "position": {"x": 0, "y": 0},
     "data": {"label": "Orders", "componentId": "src.csv", "properties": {"path": "orders.csv"}}},
    {"id": "step", "position": {"x": 200, "y": 0},
     "data": {"label": "Step", "componentId": ")" + component + R"(", "properties": )" + props + R"(}},
    {"id": "out", "position": {"x": 400, "y": 0},
     "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "out.csv"}}}],
  "edges": [
    {"id": "e1", "source": "src", "target": "step", "sourceHandle": "main", "targetHandle": "main"},
    {"id": "e2", "source": "step", "target": "out", "sourceHandle": "main", "targetHandle": "main"}]})";
}

// An expression property is one expression: text that tries to end the statement and add its
// own (here a COPY that writes a file) fails the run, and DuckDB writes nothing.
TEST(RunCommand, AnExpressionCannotAddAStatement) {
  const std::string kInjections[] = {
      R"(amount > 1); COPY (SELECT 1) TO 'pwned.csv'; SELECT (1)",
      R"(amount > 1; COPY (SELECT 1) TO 'pwned.csv'; SELECT 1)"};
  for (const std::string& injection : kInjections) {
    const std::pair<std::string, std::string> kSteps[] = {
        {"xf.filter", R"({"predicate": ")" + injection + R"("})"},
        {"xf.groupby", R"({"groupBy": ["region"], "having": ")" + injection + R"("})"},
        {"xf.addcol", R"({"name": "big", "expression": ")" + injection + R"("})"}};
    for (const auto& [component, props] : kSteps) {
      TempDir dir;
      write_text(dir.path() / "orders.csv", kOrders);
      write_text(dir.path() / "p.json", one_step_pipeline(component, props));
      auto r = run_runner({"p.json"}, dir.path());
      EXPECT_EQ(r.code, 1) << component << " " << injection << "\n" << r.out << r.err;
      EXPECT_NE(r.out.find("is not one SQL expression"), std::string::npos) << r.out;
      EXPECT_FALSE(fs::exists(dir.path() / "pwned.csv")) << component << " " << injection;
      EXPECT_FALSE(fs::exists(dir.path() / "out.csv")) << component << " " << injection;
    }
  }
  // The same pipeline with a plain expression runs.
  TempDir dir;
  write_text(dir.path() / "orders.csv", kOrders);
  write_text(dir.path() / "p.json", one_step_pipeline("xf.filter", R"({"predicate": "amount > 30 -- big ones"})"));
  auto r = run_runner({"p.json"}, dir.path());
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(sorted_data_rows(dir.path() / "out.csv"), (std::vector<std::string>{"3,US,40"}));
}

struct ExitCase {
  const char* name;
  std::vector<std::string> args;
  int code;
  std::string err;  // the whole of standard error
};

class RunnerRefusals : public testing::TestWithParam<ExitCase> {};

TEST_P(RunnerRefusals, ExitTwoWithTheirText) {
  TempDir dir;
  write_text(dir.path() / "p.json", filter_pipeline());
  write_text(dir.path() / "bad.json", "{\"nodes\": [");
  auto r = run_runner(GetParam().args, dir.path());
  EXPECT_EQ(r.code, GetParam().code) << r.out;
  if (GetParam().err.ends_with("\n")) {
    EXPECT_EQ(r.err, GetParam().err);
  } else {
    EXPECT_TRUE(r.err.starts_with(GetParam().err)) << r.err;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "out.csv"));
  EXPECT_FALSE(fs::exists(dir.path() / "logs"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunnerRefusals,
    testing::Values(
        ExitCase{"pipeline_without_value", {"--pipeline"}, 2,
                 "sorbel-runner: --pipeline needs a value\n"},
        ExitCase{"duckdb_without_value", {"p.json", "--duckdb"}, 2,
                 "sorbel-runner: --duckdb needs a value\n"},
        ExitCase{"unknown_flag", {"--pipeline", "p.json", "--bogus"}, 2,
                 "sorbel-runner: unknown argument: --bogus\n"},
        ExitCase{"joined_value_is_not_a_flag", {"--workspace=."}, 2,
                 "sorbel-runner: unknown argument: --workspace=.\n"},
        ExitCase{"second_bare_word", {"--pipeline", "p.json", "b.json"}, 2,
                 "sorbel-runner: unknown argument: b.json\n"},
        ExitCase{"watermark_without_equals", {"--set-watermark", "x"}, 2,
                 "sorbel-runner: --set-watermark expects node=value, got 'x'\n"},
        ExitCase{"snapshot_without_equals", {"--set-snapshot", "x"}, 2,
                 "sorbel-runner: --set-snapshot expects node=id, got 'x'\n"},
        ExitCase{"snapshot_negative", {"--set-snapshot", "n=-1"}, 2,
                 "sorbel-runner: --set-snapshot id must be a number, got '-1'\n"},
        ExitCase{"param_without_name", {"--param", " =1"}, 2,
                 "sorbel-runner: --param takes NAME=VALUE, got ' =1'\n"},
        ExitCase{"param_twice_after_trim", {"--param", "a=1", "--param", " a=2"}, 2,
                 "sorbel-runner: --param a is given more than once\n"},
        ExitCase{"no_arguments", {}, 2, "sorbel-runner: --pipeline is required\n"},
        ExitCase{"capital_subcommand_is_no_command", {"Build"}, 2,
                 "sorbel-runner: Build is neither a command nor a pipeline file\ncommands: build, "},
        ExitCase{"missing_file_name_is_a_path", {"missing.json"}, 2,
                 "sorbel-runner: pipeline file not found: missing.json\n"},
        ExitCase{"missing_duckdb", {"p.json", "--duckdb", "/nonexistent/duckdb"}, 2,
                 "sorbel-runner: --duckdb path does not exist: /nonexistent/duckdb\n"},
        ExitCase{"duckdb_is_a_folder", {"p.json", "--duckdb", "."}, 2,
                 "sorbel-runner: --duckdb path is not an executable file: .\n"},
        ExitCase{"duckdb_is_not_executable", {"p.json", "--duckdb", "p.json"}, 2,
                 "sorbel-runner: --duckdb path is not an executable file: p.json\n"},
        ExitCase{"malformed_document", {"bad.json"}, 2, "sorbel-runner: parse bad.json: "},
        ExitCase{"folder_as_pipeline", {"."}, 2, "sorbel-runner: read .: "},
        ExitCase{"run_name_cannot_name_a_history", {"p.json", "--name", "a/b"}, 2,
                 "sorbel-runner: the pipeline name \"a/b\" cannot name a run history: a name must "
                 "not be empty, \".\" or \"..\", and must not hold \"/\", \"\\\" or \":\"\n"},
        ExitCase{"verify_what_is_no_manifest", {"--verify-manifest", "bad.json"}, 2,
                 "sorbel-runner: parse manifest: "}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(RunnerEntry, HelpPrintsTheUsageAndRunsNothing) {
  TempDir dir;
  write_text(dir.path() / "p.json", filter_pipeline());
  for (const char* flag : {"-h", "--help"}) {
    auto r = run_runner({"p.json", flag, "--bogus"}, dir.path());
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.out.starts_with("sorbel-runner - run a Sorbel pipeline headlessly\n\nUSAGE:\n"));
    EXPECT_TRUE(r.out.ends_with("    -h, --help           Print this help\n    --version            Print the version\n"));
    EXPECT_EQ(r.err, "");
  }
  // A flag refused before the help flag wins.
  EXPECT_EQ(run_runner({"--bogus", "--help"}, dir.path()).code, 2);
}

TEST(RunnerEntry, McpWithoutServerBesideTheRunner) {
  TempDir dir;
  if (fs::exists(bin_dir() / "sorbel-mcp")) GTEST_SKIP() << "sorbel-mcp is built here";
  auto r = run_runner({"mcp", "--foo"}, dir.path());
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.err.starts_with("sorbel mcp: sorbel-mcp not found next to " + runner_bin().string() +
                                ".\n"))
      << r.err;
}

}  // namespace
}  // namespace sorbel::e2e

namespace sorbel::e2e {
namespace {

// The example workspace shipped in the repository runs as its README says.
TEST(Examples, ShippedOrdersPipelineRuns) {
  TempDir dir;
  fs::copy(fs::path(SORBEL_SOURCE_DIR) / "examples", dir.path() / "examples",
           fs::copy_options::recursive);
  auto ws = dir.path() / "examples";
  auto r = run_runner({"pipelines/shipped_orders.json", "--workspace", "."}, ws);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  auto lines = lines_of(read_text(ws / "out" / "shipped_orders.csv"));
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "order_id,region,customer,quantity,unit_price,status,order_value,label");
  EXPECT_EQ(lines[1], "1001,EU,Acme,3,19.99,shipped,59.97,EU/Acme");

  auto tested = run_runner({"test"}, ws);
  EXPECT_EQ(tested.code, 0) << tested.out << tested.err;
  EXPECT_NE(tested.out.find("2 passed, 0 failed"), std::string::npos) << tested.out;
}

}  // namespace
}  // namespace sorbel::e2e
