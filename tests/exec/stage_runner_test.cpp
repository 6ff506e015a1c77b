/*
 * Checks how a plan of SQL stages is run through the DuckDB program, using either the real binary
 * or small shell scripts that take its place. A test builds stages with stage() and sink(), runs
 * them in a RunDir, and compares the events a Recorder gathered, turned into text by describe(),
 * with the RunResult and with what is left on disk. The fake programs lean on the runner's marker
 * files: the SQL script arrives on standard input and holds COPY statements to numbered .json
 * files, and a stage counts as finished once its marker is there. The later tests leave DuckDB out
 * and call the outcome functions directly on hand-made statuses.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "engine/exec/run_records/log.h"
#include "engine/exec/duckdb/stage_runner.h"
#include "exec_test_support.h"

using namespace sorbel;
using namespace sorbel::testing_support;
namespace fs = std::filesystem;

namespace {

// Leaves the sink member empty, which is what makes the events call the stage a "view", even where
// its SQL creates a table.
PlanStage stage(std::string id, std::string label, std::string sql) {
  PlanStage s;
  s.node_id = std::move(id);
  s.component_id = "xf.sql";
  s.label = std::move(label);
  s.sql = std::move(sql);
  return s;
}

// Engages the optional sink with default contents, which turns the stage's kind into "sink". The
// input is the node id whose rows the sink writes; tests that need a sink path or target set them
// afterwards.
PlanStage sink(std::string id, std::string label, std::string input, std::string sql) {
  PlanStage s = stage(std::move(id), std::move(label), std::move(sql));
  s.component_id = "snk.csv";
  s.sink.emplace();
  s.main_input = std::move(input);
  return s;
}

// An unknown count prints as "-", so it can't be mistaken for a real count of 0.
std::string rows_text(const std::optional<std::uint64_t>& rows) {
  return rows ? std::to_string(*rows) : "-";
}

// One line per event, enough to compare order and the values that matter.
std::string describe(const RunLogEvent& event) {
  // Branches are picked by exact type at compile time, so an event type added to the variant needs
  // a branch of its own here to yield a line.
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, RunStarted>) return "run_started";
        if constexpr (std::is_same_v<T, StageStarted>) return "started " + e.node_id + " " + e.label + " " + e.kind;
        // An error shows up as the bare word "error" at the end of the line. Its text is left out,
        // so tests that care about the message check it on the RunResult.
        if constexpr (std::is_same_v<T, StageFinished>)
          return "finished " + e.node_id + " " + e.kind + " " + std::string(status_name(e.status)) + " rows=" + rows_text(e.rows) +
                 (e.error ? " error" : "");
        if constexpr (std::is_same_v<T, RunCancelled>) return "cancelled";
        if constexpr (std::is_same_v<T, LogMessage>) return "log " + e.node_id + " " + e.level + " " + e.message;
        if constexpr (std::is_same_v<T, RunFinished>) return "run_finished " + std::string(status_name(e.status));
      },
      event);
}

// Collects events in the order they are sent. The vector is public so that a test with its own
// callback can push into it as well.
struct Recorder {
  std::vector<RunLogEvent> events;
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(describe(e));
    return out;
  }
  // The callback holds a pointer to this Recorder, so the Recorder must stay in place and outlive
  // the run that uses it.
  EventCallback callback() {
    return [this](RunLogEvent e) { events.push_back(std::move(e)); };
  }
};

// A run's private folder, as the run loop makes it.
struct RunDir {
  // Must stay declared before folder, whose initializer reads it: members are built in declaration
  // order.
  ScratchDir scratch;
  fs::path folder = scratch / "run";
  // The explicit chmod gives exactly owner-only access, because the mode create_directory gives
  // depends on the process umask.
  RunDir() { fs::create_directory(folder); ::chmod(folder.c_str(), 0700); }
  // Gives the path without creating the file, so a test can tell from its existence whether the
  // run needed a database on disk.
  fs::path database() const { return folder / "run.duckdb"; }
  // Looks at the direct entries of the run folder for a leftover marker directory. Tests call it
  // after the run, on success, failure and cancel alike, to see that the runner cleaned up.
  bool marker_dirs_left() const {
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().filename().string().starts_with("sorbel_marks_")) return true;
    }
    return false;
  }
};

// Shortcut for tests that need no input graph: sources_of stays unset. The two kinds of masking
// are separate: masks replaces secret text in errors and SQL, while mask_plan names the preview
// columns to mask.
RunResult run(const EngineContext& ctx, const RunDir& dir, const std::vector<PlanStage>& stages,
              Recorder& rec, const StageSecretMasks& masks = {}, const MaskPlan& mask_plan = {},
              const NoteMaps& notes = {}) {
  LoopSetup setup{ctx, dir.database().string()};
  setup.masks = masks;
  return run_duckdb_stage(setup, stages,
                          {std::chrono::steady_clock::now(), mask_plan, notes, rec.callback()});
}

// The order of the keys is part of what is compared, so Json has to keep insertion order. An
// object type that sorts its keys would put "component" ahead of "event" on a started line.
std::vector<std::string> keys_of(const std::string& line) {
  std::vector<std::string> keys;
  Json parsed = Json::parse(line);
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  return keys;
}

}  // namespace

TEST(StageRunner, ThreeStagesRunAsOneProcessWithEventsAndLogLinesInOrder) {
  RunDir dir;
  auto calls = dir.scratch / "calls.txt";
  // Appends its arguments as one line per start, so comparing the whole file with a single line
  // also proves that DuckDB was started once. The exec then replaces the shell, which leaves the
  // real program as the runner's direct child with the same pipes.
  auto wrapper = write_script(dir.scratch / "duckdb",
                              "echo \"$@\" >> '" + calls.string() + "'\nexec '" + real_duckdb().string() + "' \"$@\"");
  EngineContext ctx = new_run_handle(wrapper);
  ctx.capture_previews = false;
  auto out_csv = dir.scratch / "out.csv";
  // The first and last statements have no closing semicolon and the middle one has, so the script
  // the runner builds must keep statements apart either way. Of the rows 0 to 4, the filter keeps
  // 0, 1 and 2, hence the count of 3 below.
  std::vector<PlanStage> stages = {
      stage("src", "Source", "CREATE OR REPLACE VIEW src AS SELECT * FROM range(5) t(i)"),
      stage("flt", "Filter", "CREATE OR REPLACE TABLE flt AS SELECT i FROM src WHERE i < 3;"),
      sink("out", "Out", "flt", "COPY flt TO '" + out_csv.string() + "' (HEADER)"),
  };

  ScratchDir logs;
  // Has to be in force before read_engine_settings() is called on the next line, or the log would
  // not go to the scratch folder that is read back further down.
  EnvOverride log_dir("SORBEL_LOG_DIR", logs.path().string());
  RunLog log = open_runtime_log(read_engine_settings().log_dir, "pipe", "run-1",
                                {{"src", {"src.sql", "Source"}}, {"flt", {"xf.filter", "Filter"}},
                                 {"out", {"snk.csv", "Out"}}});
  Recorder rec;
  RunResult result = run_duckdb_stage(LoopSetup{ctx, dir.database().string()}, stages,
                                      {std::chrono::steady_clock::now(), {}, {}, [&](RunLogEvent e) {
                                         // Must come before the push below, which moves the event
                                         // away and would leave nothing reliable to log.
                                         write_run_event(log, e);
                                         rec.events.push_back(std::move(e));
                                       }});

  EXPECT_EQ(status_name(result.status), "ok") << result.error.value_or("");
  EXPECT_FALSE(result.error);
  EXPECT_EQ(rec.lines(), (std::vector<std::string>{
                             // The view the table reads keeps no count: nothing of the one
                             // pass says it, and it is neither copied nor read twice.
                             "started src Source view", "finished src view ok rows=-",
                             "started flt Filter view", "finished flt view ok rows=3",
                             "started out Out sink",
                             // The sink's input was counted: its rows are the sink's rows.
                             "finished out sink ok rows=3", "run_finished ok"}));
  ASSERT_EQ(result.nodes.size(), 3u);
  EXPECT_EQ(result.nodes["out"].kind, "sink");
  EXPECT_EQ(result.nodes["out"].component, "snk.csv");
  // Reached through the count of flt, the sink's main input.
  EXPECT_EQ(result.nodes["out"].rows, 3u);
  EXPECT_TRUE(result.nodes["src"].duration_ms.has_value());
  EXPECT_TRUE(result.preview.empty());
  EXPECT_TRUE(fs::exists(out_csv));

  // One DuckDB process for the whole plan, with the documented arguments. The stage that makes a
  // table keeps the session in the run database's file.
  EXPECT_EQ(read_file(calls), dir.database().string() + " -storage-version v1.5.0 -no-init -bail -open-after-script\n");
  EXPECT_FALSE(dir.marker_dirs_left());
  EXPECT_TRUE(fs::exists(dir.database()));

  std::vector<std::vector<std::string>> keys;
  // The pipeline name given to open_runtime_log becomes the folder under the log directory.
  std::istringstream in(read_file(logs / "pipe" / "runtime.log"));
  for (std::string line; std::getline(in, line);) keys.push_back(keys_of(line));
  using K = std::vector<std::string>;
  const K started = {"event", "level", "node_id", "label", "kind", "component", "ts", "run_id"};
  // Keys are there even when they have no value: the line for src has no row count and no stage
  // here fails, yet "rows" and "error" are expected on each finished line.
  const K finished = {"event", "level", "node_id", "kind", "status", "rows", "duration_ms", "error",
                      "component", "label", "ts", "run_id"};
  // Seven lines in all: a started and a finished line for the three stages, then the end of the
  // run, which carries no node fields.
  EXPECT_EQ(keys, (std::vector<K>{started, finished, started, finished, started, finished,
                                  {"event", "level", "status", "duration_ms", "ts", "run_id"}}));
}

// A run of views and a sink makes no run database file: the counts come from the one session,
// and a failure found there is still laid on the view whose rows failed, the search rebuilding
// in a session of its own what the first one held.
TEST(StageRunner, ARunOfViewsStaysInMemoryAndItsFailingViewIsStillFound) {
  // Both passes use the same plan apart from one expression, so a difference in the outcome comes
  // from the bad cast alone.
  for (const bool failing : {false, true}) {
    RunDir dir;
    EngineContext ctx = new_run_handle(real_duckdb());
    ctx.capture_previews = false;
    const fs::path out_csv = dir.scratch / "out.csv";
    // The bad cast turns 0 into 'x0', which is no integer. Creating the view still succeeds,
    // because DuckDB evaluates the expression when rows are read; the error therefore surfaces in
    // the sink's COPY and not in the stage that is at fault.
    const std::string cast = failing ? "CAST('x' || i AS INTEGER)" : "i";
    std::vector<PlanStage> stages = {
        stage("src", "Source", "CREATE OR REPLACE VIEW \"src\" AS SELECT * FROM range(5) t(i)"),
        stage("conv", "Convert", "CREATE OR REPLACE VIEW \"conv\" AS SELECT " + cast + " AS v FROM src"),
        sink("out", "Out", "conv", "COPY conv TO '" + out_csv.string() + "' (HEADER)"),
    };
    Recorder rec;
    LoopSetup setup{ctx, dir.database().string()};
    // Names the inputs of the nodes: out reads conv, and conv reads src. This is why the test
    // fills a LoopSetup itself instead of calling run().
    setup.sources_of = {{"conv", {"src"}}, {"out", {"conv"}}};
    RunResult result = run_duckdb_stage(setup, stages, {std::chrono::steady_clock::now(), {}, {}, rec.callback()});
    // The streamed value tells which of the two passes broke the expectation. The write-ahead log
    // is checked as well, since DuckDB keeps it beside the database file.
    EXPECT_FALSE(fs::exists(dir.database())) << failing;
    EXPECT_FALSE(fs::exists(fs::path(dir.database().string() + ".wal"))) << failing;
    if (!failing) {
      EXPECT_EQ(status_name(result.status), "ok") << result.error.value_or("");
      EXPECT_EQ(result.nodes["out"].rows, 5u);
      EXPECT_EQ(result.nodes["conv"].rows, 5u);
      // The file holds the header and the rows 0 to 4, so the counting done on the way must
      // neither drop nor repeat a row.
      EXPECT_EQ(read_file(out_csv), "v\n0\n1\n2\n3\n4\n");
      continue;
    }
    EXPECT_EQ(status_name(result.status), "error");
    // The error is laid on conv although the statement that raised it belongs to out.
    EXPECT_EQ(status_name(result.nodes["conv"].status), "error");
    EXPECT_NE(result.nodes["conv"].error.value_or("").find("Conversion Error"), std::string::npos)
        << result.nodes["conv"].error.value_or("");
    // The sink is reported as not run, with the label and id of the stage to look at, even though
    // its COPY is where the failure was met.
    EXPECT_EQ(result.nodes["out"].note, "not run: Convert (conv) failed");
    EXPECT_FALSE(fs::exists(out_csv));
  }
}

TEST(StageRunner, FailingStageIsAttributedByItsMarkerFilesWithSecretsMasked) {
  RunDir dir;
  EngineContext ctx = new_run_handle(real_duckdb());
  ctx.capture_previews = false;
  // The column nope does not exist, so DuckDB rejects the second view when it is created. The
  // secret sits inside a longer literal, which means masking has to replace parts of a string and
  // not just whole values.
  std::vector<PlanStage> stages = {
      stage("src", "Source", "CREATE VIEW src AS SELECT * FROM range(4) t(i);"),
      stage("bad", "Broken", "CREATE VIEW bad AS SELECT 'xhunter2x' AS pw, nope FROM src;"),
      stage("after", "Never", "CREATE VIEW after AS SELECT 1;"),
  };
  Recorder rec;
  // The pair maps the secret to the text that takes its place in messages and in the reported SQL.
  RunResult result = run(ctx, dir, stages, rec, {{"hunter2", "${SORBEL_PASSWORD}"}});

  EXPECT_EQ(status_name(result.status), "error");
  // The stage after the failure sends no event at all; it can be found in result.nodes alone.
  EXPECT_EQ(rec.lines(), (std::vector<std::string>{
                             "started src Source view", "finished src view ok rows=-",
                             "started bad Broken view", "finished bad view error rows=- error",
                             "run_finished error"}));
  ASSERT_TRUE(result.nodes.contains("bad"));
  // The stage the failure left unrun is listed, as skipped.
  ASSERT_TRUE(result.nodes.contains("after"));
  EXPECT_EQ(status_name(result.nodes["after"].status), "skipped");
  EXPECT_EQ(result.nodes["after"].note, "not run: an earlier stage failed");
  const NodeRunStatus& bad = result.nodes["bad"];
  EXPECT_EQ(status_name(bad.status), "error");
  // A failed stage carries no count, not a count of 0.
  EXPECT_FALSE(bad.rows);
  // Stops the test here when a value is absent, because the lines below dereference all three.
  ASSERT_TRUE(bad.error && bad.sql && bad.category);
  EXPECT_NE(bad.error->find("nope"), std::string::npos) << *bad.error;
  // DuckDB quotes the offending SQL line in such errors, so the secret could reach the message
  // that way.
  EXPECT_EQ(bad.error->find("hunter2"), std::string::npos) << *bad.error;
  // 'xhunter2x' becomes 'x${SORBEL_PASSWORD}x'; the rest of the statement is unchanged.
  EXPECT_EQ(*bad.sql, "CREATE VIEW bad AS SELECT 'x${SORBEL_PASSWORD}x' AS pw, nope FROM src;");
  EXPECT_EQ(*bad.category, "schema");
  ASSERT_TRUE(result.error);
  // The run's error is the stage's own error, already masked, behind the stage's label and id.
  EXPECT_EQ(*result.error, "Broken (bad): " + *bad.error);
  EXPECT_TRUE(result.category);
  EXPECT_FALSE(dir.marker_dirs_left());
}

TEST(StageRunner, FailureWithoutDiagnosticNamesTheFirstUnfinishedStage) {
  RunDir dir;
  // Reading standard input to its end lets the runner deliver the whole script; then the program
  // exits with 3, having written no marker and no message. The first stage without a marker takes
  // the blame.
  EngineContext ctx = new_run_handle(write_script(dir.scratch / "duckdb", "cat >/dev/null\nexit 3"));
  Recorder rec;
  RunResult result = run(ctx, dir, {stage("a", "First", "SELECT 1"), stage("b", "Second", "SELECT 2")}, rec);
  EXPECT_EQ(status_name(result.status), "error");
  EXPECT_EQ(result.nodes["a"].error, "duckdb exited with error (no diagnostic on stderr)");
  EXPECT_EQ(result.error, "First (a): duckdb exited with error (no diagnostic on stderr)");
  EXPECT_EQ(status_name(result.nodes["b"].status), "skipped");
}

TEST(StageRunner, ExitZeroWithoutTheMarkersIsAnError) {
  // Programs that end well without running the script: the exit code proves nothing, the
  // first stage without its completion marker fails the run.
  struct Case { const char* name; std::string body; };
  // The first program exits without reading the script, so the runner may be writing to a pipe
  // nobody reads and must still report the missing marker. The second prints error-like text on
  // both outputs, which must not become the reported error when the exit code is 0.
  for (const Case& c : {Case{"ignores_its_input", "exit 0"},
                        Case{"prints_garbage", "cat >/dev/null\necho 'Error: garbage'\necho garbage >&2\nexit 0"}}) {
    SCOPED_TRACE(c.name);
    RunDir dir;
    EngineContext ctx = new_run_handle(write_script(dir.scratch / "duckdb", c.body));
    ctx.capture_previews = false;
    Recorder rec;
    RunResult result = run(ctx, dir, {stage("a", "First", "SELECT 1"), stage("b", "Second", "SELECT 2")}, rec);
    EXPECT_EQ(status_name(result.status), "error");
    // The same message is expected from both programs, so what they printed has no influence on
    // it.
    const std::string message =
        "DuckDB ended without finishing node 'a': its completion marker was not written";
    EXPECT_EQ(result.error, "First (a): " + message);
    EXPECT_EQ(status_name(result.nodes["a"].status), "error");
    EXPECT_EQ(result.nodes["a"].error, message);
    EXPECT_EQ(status_name(result.nodes["b"].status), "skipped");
    EXPECT_EQ(rec.lines(), (std::vector<std::string>{"started a First view", "finished a view error rows=- error",
                                                     "run_finished error"}));
    EXPECT_FALSE(dir.marker_dirs_left());
  }
}

TEST(StageRunner, ExitZeroAfterSomeStagesNamesTheFirstUnfinishedOne) {
  RunDir dir;
  // The fake DuckDB saves its standard input here to search it for marker paths. Markers are
  // numbered from 0 in stage order, so matching 0.json finishes the first stage alone. The sed
  // call turns a match such as TO '/m/0.json' into /m/0.json, and the JSON written there reports
  // one row.
  auto script = dir.scratch / "script.sql";
  // Writes the first stage's count file only, then ends well.
  EngineContext ctx = new_run_handle(write_script(
      dir.scratch / "duckdb",
      "cat > '" + script.string() + "'\n"
      "grep -o \"TO '[^']*/0\\.json'\" '" + script.string() + "' | sed \"s/^TO '//; s/'\\$//\" |\n"
      "  while read f; do echo '{\"_sorbel_r\":1}' > \"$f\"; done\nexit 0"));
  ctx.capture_previews = false;
  Recorder rec;
  RunResult result = run(ctx, dir, {stage("a", "A", "SELECT 1"), stage("b", "B", "SELECT 2")}, rec);
  EXPECT_EQ(status_name(result.status), "error");
  // The marker decides stage by stage: a keeps its success, and the blame moves on to b.
  EXPECT_EQ(status_name(result.nodes["a"].status), "ok");
  EXPECT_EQ(status_name(result.nodes["b"].status), "error");
  EXPECT_EQ(result.error,
            "B (b): DuckDB ended without finishing node 'b': its completion marker was not written");
}

TEST(StageRunner, ASignalEndingDuckdbIsNamed) {
  // The scripts signal their own shell through $$, which is the process the runner started, so the
  // signal shows in its wait status. In the second case the stderr text is added after the
  // signal's name, with its secret masked: "out of hunter2" becomes "out of ***".
  struct Case { const char* name; std::string body; std::string stage_error; std::string run_error; };
  for (const Case& c :
       {Case{"before_any_marker", "cat >/dev/null\nkill -SEGV $$",
             "the DuckDB program was killed by signal 11 (SIGSEGV)",
             "First (a): the DuckDB program was killed by signal 11 (SIGSEGV)"},
        Case{"with_a_diagnostic", "cat >/dev/null\necho 'out of hunter2' >&2\nkill -KILL $$",
             "the DuckDB program was killed by signal 9 (SIGKILL): out of ***",
             "First (a): the DuckDB program was killed by signal 9 (SIGKILL): out of ***"}}) {
    SCOPED_TRACE(c.name);
    RunDir dir;
    EngineContext ctx = new_run_handle(write_script(dir.scratch / "duckdb", c.body));
    Recorder rec;
    RunResult result = run(ctx, dir, {stage("a", "First", "SELECT 1"), stage("b", "Second", "SELECT 2")},
                           rec, {{"hunter2", "***"}});
    EXPECT_EQ(status_name(result.status), "error");
    EXPECT_EQ(result.nodes["a"].error, c.stage_error);
    EXPECT_EQ(result.error, c.run_error);
  }
}

TEST(StageRunner, NonZeroExitAfterEveryStageFinishedIsAPipelineError) {
  RunDir dir;
  // Holds the received SQL for the search below. This pattern accepts any number before .json, so
  // both stages get their marker, and the program then fails with a message.
  auto script = dir.scratch / "script.sql";
  // Stands in for a DuckDB that finishes every stage and still fails at the end.
  EngineContext ctx = new_run_handle(write_script(
      dir.scratch / "duckdb",
      "cat > '" + script.string() + "'\n"
      "grep -o \"TO '[^']*/[0-9]*\\.json'\" '" + script.string() + "' | sed \"s/^TO '//; s/'\\$//\" |\n"
      "  while read f; do echo '{\"_sorbel_r\":1}' > \"$f\"; done\n"
      "echo 'boom hunter2' >&2\nexit 1"));
  ctx.capture_previews = false;
  Recorder rec;
  RunResult result = run(ctx, dir, {stage("a", "A", "SELECT 1"), stage("b", "B", "SELECT 2")}, rec,
                         {{"hunter2", "***"}});
  EXPECT_EQ(status_name(result.status), "error");
  // With both stages finished there is none to blame, so the error has no "label (id)" in front,
  // but the stderr text is still masked.
  EXPECT_EQ(result.error, "duckdb pipeline error: boom ***");
  EXPECT_EQ(status_name(result.nodes["a"].status), "ok");
  EXPECT_EQ(status_name(result.nodes["b"].status), "ok");
  // The count comes from the {"_sorbel_r":1} the fake program wrote into the marker.
  EXPECT_EQ(result.nodes["b"].rows, 1u);
}

// A sink's file is put in place as soon as every marker is there, while DuckDB still ends (it
// closes its database and stops its threads then); a DuckDB that fails after that still fails
// the run, its finished sink's file in place as before.
TEST(StageRunner, SinkFileIsPublishedOnceEveryMarkerIsThereBeforeDuckdbEnds) {
  // The exit code alone differs between the passes; the file must be in place early in both.
  for (const int exit_code : {0, 1}) {
    SCOPED_TRACE(exit_code);
    RunDir dir;
    auto script = dir.scratch / "script.sql";
    auto target = dir.scratch / "out.csv";
    // Created by the fake DuckDB if the target appears while it is still running. It polls at most
    // 100 times, 0.1 seconds apart, so a runner that published after the exit would make the test
    // fail after about ten seconds and not hang.
    auto seen = dir.scratch / "seen";
    // Stands in for a DuckDB that writes every marker, then takes its time to end, noting
    // whether the target is there meanwhile.
    EngineContext ctx = new_run_handle(write_script(
        dir.scratch / "duckdb",
        "cat > '" + script.string() + "'\n"
        "grep -o \"TO '[^']*/[0-9]*\\.json'\" '" + script.string() + "' | sed \"s/^TO '//; s/'\\$//\" |\n"
        "  while read f; do echo '{\"_sorbel_r\":1}' > \"$f\"; done\n"
        "i=0; while [ ! -e '" + target.string() + "' ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done\n"
        "[ -e '" + target.string() + "' ] && touch '" + seen.string() + "'\n"
        "exit " + std::to_string(exit_code)));
    ctx.capture_previews = false;
    PlanStage out = sink("out", "Out", "a", "COPY a TO '" + target.string() + "' (FORMAT csv);");
    // Names the same path as the COPY statement, which tells the runner which local file this sink
    // ends up in.
    out.local_target = target.string();
    Recorder rec;
    RunResult result = run(ctx, dir, {stage("a", "A", "SELECT 1"), out}, rec);
    EXPECT_TRUE(fs::exists(seen)) << "the file was not in place before DuckDB ended";
    EXPECT_TRUE(fs::exists(target));
    // The exit code settles the status of the run, while the sink's own status stays ok even when
    // DuckDB exits with 1.
    EXPECT_EQ(status_name(result.status), exit_code == 0 ? "ok" : "error") << result.error.value_or("");
    EXPECT_EQ(status_name(result.nodes["out"].status), "ok");
    // Staging files carry "sorbel-partial" in their names, and none may stay beside the target
    // after either exit code.
    for (const auto& entry : fs::directory_iterator(dir.scratch.path()))
      EXPECT_EQ(entry.path().filename().string().find("sorbel-partial"), std::string::npos) << entry.path();
  }
}

TEST(StageRunner, CancelKillsTheProcessGroupAndReapsIt) {
  struct Case { const char* name; bool deadline_fired; };
  for (Case c : {Case{"cancel", false}, Case{"time_limit", true}}) {
    SCOPED_TRACE(c.name);
    RunDir dir;
    // The script writes the helper's pid first and its own pid second. The canceller waits for
    // this file, so once it has content the child file is complete too.
    auto pid_file = dir.scratch / "pid";
    auto child_file = dir.scratch / "child";
    // Stands in for a DuckDB that is busy on a long statement, with a helper process of its own
    // that shares its pipes.
    EngineContext ctx = new_run_handle(write_script(
        dir.scratch / "duckdb", "sleep 1000 &\necho $! > '" + child_file.string() + "'\necho $$ > '" +
                                    pid_file.string() + "'\ncat >/dev/null\nwait"));
    // The deadline is marked as fired before the run starts, yet the stop itself still comes from
    // the cancel flag. What fired changes is the report: an error naming the limit instead of a
    // cancelled run.
    if (c.deadline_fired) {
      ctx.deadline = std::make_shared<RunDeadline>();
      ctx.deadline->seconds = 7;
      ctx.deadline->fired = true;
    }
    std::thread canceller([&] {
      // Waits until the fake DuckDB is running, for about 5 seconds at most (500 times 10 ms).
      // After that it cancels anyway, so a program that failed to start can't block the test.
      for (int i = 0; i < 500 && read_file(pid_file).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ctx.cancel->store(true);
    });
    Recorder rec;
    RunResult result = run(ctx, dir, {stage("a", "Slow", "SELECT 1"), stage("b", "Later", "SELECT 2")}, rec);
    // The thread uses locals of this loop pass by reference, so it must be finished before they go
    // out of scope.
    canceller.join();

    pid_t pid = std::stoi(read_file(pid_file));
    pid_t helper = std::stoi(read_file(child_file));
    // Signal 0 only asks whether the process exists. A zombie would still count as existing, so -1
    // shows that the process was reaped as well as killed.
    EXPECT_EQ(::kill(pid, 0), -1) << "the DuckDB process was left behind or not reaped";
    // The helper is not a child of this test, so its removal is up to another process and may take
    // a moment. It also holds the output pipes open, so a runner killing just the shell and
    // waiting for end of file would stay stuck.
    EXPECT_TRUE(process_gone_soon(helper)) << "the process group was not killed";
    if (c.deadline_fired) {
      EXPECT_EQ(status_name(result.status), "error");
      EXPECT_EQ(result.error, "the run exceeded its time limit of 7s (maxRunSeconds) and was stopped");
      EXPECT_EQ(rec.lines().back(), "run_finished error");
    } else {
      EXPECT_EQ(status_name(result.status), "cancelled");
      EXPECT_FALSE(result.error);
      // The cancel event comes before the end of the stage it interrupted, and the second stage
      // sends nothing.
      EXPECT_EQ(rec.lines(), (std::vector<std::string>{"started a Slow view", "cancelled",
                                                       "finished a view stopped rows=-", "run_finished cancelled"}));
    }
    // The stage that was running is listed as stopped, the one after it as skipped.
    ASSERT_EQ(result.nodes.size(), 2u);
    EXPECT_EQ(status_name(result.nodes["a"].status), "stopped");
    EXPECT_EQ(status_name(result.nodes["b"].status), "skipped");
    EXPECT_EQ(result.nodes["a"].note, c.deadline_fired
                                          ? "stopped by the run's time limit of 7s (maxRunSeconds) while it ran; "
                                            "what it wrote may be partial"
                                          : "stopped: the run was cancelled while it ran; what it wrote may be partial");
    EXPECT_FALSE(dir.marker_dirs_left());
  }
}

TEST(StageRunner, PreviewsAreMaskedAndReadBackSinkFillsItsInputAndPublishes) {
  RunDir dir;
  EngineContext ctx = new_run_handle(real_duckdb());
  ctx.capture_previews = true;
  auto final_file = dir.scratch / "final.parquet";
  // The COPY below writes to this name, and the runner is expected to move the file to its final
  // name once the run succeeds.
  auto staging = dir.scratch / "final.parquet.sorbel-partial";
  PlanStage src = stage("src", "Source",
                        "CREATE VIEW src AS SELECT * FROM (VALUES (1, 'a@b.c'), (2, 'x@y.z')) t(id, email);");
  PlanStage out = sink("out", "Out", "src", "COPY src TO '" + staging.string() + "' (FORMAT parquet);");
  out.component_id = "snk.parquet";
  out.sink->path = final_file.string();
  out.sink->target = staging.string();
  NoteMaps notes;
  // Asks for a row count message on src. Its text starts with the label stored here.
  notes.row_count["src"] = "Source";
  Recorder rec;
  // The empty braces mean no secrets to mask; the mask plan after them applies to the email column
  // of src's preview.
  RunResult result = run(ctx, dir, {src, out}, rec, {}, {{"src", {{"email", {"mask:last3"}}}}}, notes);

  EXPECT_EQ(status_name(result.status), "ok") << result.error.value_or("");
  EXPECT_EQ(rec.lines(), (std::vector<std::string>{
                             "started src Source view", "finished src view ok rows=-",
                             "started out Out sink", "finished out sink ok rows=2",
                             // The input was not counted on its own: it gets what its sink wrote.
                             "finished src view ok rows=2", "log src info Source: 2 rows",
                             "run_finished ok"}));
  // src first finishes without a count, then a second finished event brings the 2 rows its sink
  // wrote. The result keeps the later value.
  EXPECT_EQ(result.nodes["src"].rows, 2u);
  EXPECT_TRUE(fs::exists(final_file));
  EXPECT_FALSE(fs::exists(staging));

  ASSERT_EQ(result.preview.size(), 1u);  // sinks get none
  const NodePreview& p = result.preview[0];
  EXPECT_EQ(p.node_id, "src");
  EXPECT_EQ(p.columns, (std::vector<std::string>{"id", "email"}));
  EXPECT_EQ(p.sql_types, (std::vector<std::string>{"INTEGER", "VARCHAR"}));
  ASSERT_EQ(p.rows.size(), 2u);
  EXPECT_EQ(*p.rows[0], Json::parse(R"({"id":1,"email":"***b.c"})"));
  EXPECT_FALSE(dir.marker_dirs_left());
}

TEST(StageRunner, FailuresBeforeDuckdbStartsSendNoEvent) {
  RunDir dir;
  Recorder rec;
  // The program does not exist, so the start itself fails and the error belongs to the run, with
  // no stage named in front.
  RunResult missing = run(new_run_handle(dir.scratch / "no-such-duckdb"), dir, {stage("a", "A", "SELECT 1")}, rec);
  EXPECT_EQ(status_name(missing.status), "error");
  EXPECT_TRUE(missing.error && missing.error->starts_with("could not start duckdb: ")) << missing.error.value_or("");

  // A line starting with a dot is a command to the DuckDB shell and not SQL, so the plan is
  // refused on policy grounds before the program is started.
  RunResult refused = run(new_run_handle(real_duckdb()), dir, {stage("a", "A", ".shell touch x")}, rec);
  EXPECT_EQ(status_name(refused.status), "error");
  EXPECT_TRUE(refused.error && refused.error->starts_with("policy: ")) << refused.error.value_or("");

  // Both runs above share this recorder, so one check covers the two of them.
  EXPECT_TRUE(rec.events.empty());
  EXPECT_FALSE(dir.marker_dirs_left());
}

// ----- outcome notes -----

namespace {

// Makes a finished node's status from nothing but its count, state and kind, which is what the
// note and outcome functions are tested on.
NodeRunStatus counted(std::optional<std::uint64_t> rows, NodeStatus status = NodeStatus::Ok, std::string kind = "view") {
  NodeRunStatus s;
  s.status = status;
  s.kind = std::move(kind);
  s.rows = rows;
  return s;
}

}  // namespace

// One row of the table below: the counts before and after the check, whether the reject port has
// an edge, the note already on the check, then the expected note and events.
struct NoteCase {
  const char* name;
  std::optional<std::uint64_t> input_rows, check_rows;
  bool reject_connected;
  std::optional<std::string> old_note;
  std::optional<std::string> note;
  std::vector<std::string> events;
};
class RunNotes : public testing::TestWithParam<NoteCase> {};

TEST_P(RunNotes, WritesDropNotes) {
  const NoteCase& c = GetParam();
  std::map<std::string, NodeRunStatus> statuses = {{"in", counted(c.input_rows)}, {"qa", counted(c.check_rows)}};
  statuses["qa"].note = c.old_note;
  NoteMaps maps;
  // Ties the check to the node whose count is its input; the failed rows are the input count minus
  // the check's own count.
  maps.quality["qa"] = QualityRoute{"Check", "in", c.reject_connected};
  Recorder rec;
  // Writes the notes straight into statuses, which is why the map is compared after the call.
  emit_run_notes({stage("in", "In", ""), stage("qa", "Check", "")}, statuses, maps, rec.callback());
  EXPECT_EQ(statuses["qa"].note, c.note);
  EXPECT_EQ(rec.lines(), c.events);
}

// With 120 rows in and 100 left, 20 failed. A warning is sent just when those rows were dropped,
// not when a reject port took them. Equal counts, a missing count or more rows after the check
// give no note; the counts are unsigned, so 5 minus 6 must not be worked out as a loss. An old
// note is kept in front, and one of blanks counts as none. The names become test names, so they
// must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunNotes,
    testing::Values(
        NoteCase{"reject_port", 120, 100, true, std::nullopt,
                 "20 rows failed the check and went to its reject port", {}},
        NoteCase{"dropped", 120, 100, false, std::nullopt,
                 "20 rows failed the check and were dropped: nothing is connected to its reject port",
                 {"log qa warn Check: 20 rows failed the check and were dropped: nothing is connected "
                  "to its reject port"}},
        NoteCase{"after_old_note", 5, 4, true, "kept",
                 "kept; 1 rows failed the check and went to its reject port", {}},
        NoteCase{"blank_old_note_replaced", 5, 4, true, "  ",
                 "1 rows failed the check and went to its reject port", {}},
        NoteCase{"equal_counts", 5, 5, false, std::nullopt, std::nullopt, {}},
        NoteCase{"more_after_check", 5, 6, false, std::nullopt, std::nullopt, {}},
        NoteCase{"uncounted_check", 5, std::nullopt, false, std::nullopt, std::nullopt, {}}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(RunNotes, RowCountLogOnlyForCountedNodes) {
  std::map<std::string, NodeRunStatus> statuses = {{"a", counted(7)}, {"b", counted(std::nullopt)}};
  NoteMaps maps;
  // The message uses the label from this map, "Orders", and not the stage's label "A". Node b is
  // listed too but has no count, so it must stay silent.
  maps.row_count = {{"a", "Orders"}, {"b", "Uncounted"}};
  Recorder rec;
  emit_run_notes({stage("a", "A", ""), stage("b", "B", "")}, statuses, maps, rec.callback());
  EXPECT_EQ(rec.lines(), std::vector<std::string>{"log a info Orders: 7 rows"});
}

TEST(RunNotes, BuiltFromTheDocument) {
  PipelineDoc doc;
  // Adds a node labelled "L" plus its id, so the expected label of src is "Lsrc".
  auto add = [&](std::string id, std::string component, Json props) {
    PipelineNode n;
    n.id = id;
    n.data.label = "L" + id;
    n.data.componentId = component;
    n.data.properties = JsonValue(props);
    doc.nodes.push_back(n);
  };
  add("src", "src.csv", Json{{"logRowCount", true}});
  // Without an onFail setting q1 gets a drop note route, while q2, set to "warn", gets none
  // although it reads the same input.
  add("q1", "qa.range", Json::object());
  add("q2", "qa.range", Json{{"onFail", "warn"}});
  // The string "true" is not the boolean true, so this node must not appear among the row counts.
  add("txt", "xf.sql", Json{{"logRowCount", "true"}});
  PipelineEdge e1{"e1", "src", "q1"}, e2{"e2", "src", "q2"}, e3{"e3", "q1", "txt"};
  // Makes the edge leave q1 through its reject port, which is what reject_connected reports.
  e3.sourceHandle = "reject";
  doc.edges = {e1, e2, e3};
  NoteMaps maps = build_note_maps(doc);
  EXPECT_EQ(maps.row_count, (std::map<std::string, std::string>{{"src", "Lsrc"}}));
  ASSERT_EQ(maps.quality.size(), 1u);
  EXPECT_EQ(maps.quality["q1"].input, "src");
  EXPECT_TRUE(maps.quality["q1"].reject_connected);
}

TEST(RunOutcome, UnchangedAndArtifactCap) {
  // A sink that wrote 0 rows is not enough by itself: at least one node has to be marked
  // Unchanged. Beside such a node, a sink with 0 rows or no count leaves the run unchanged, and
  // one that wrote 5 rows does not.
  EXPECT_FALSE(run_is_unchanged({{"a", counted(0, NodeStatus::Ok, "sink")}}));
  EXPECT_TRUE(run_is_unchanged({{"a", counted(std::nullopt, NodeStatus::Unchanged)}, {"s", counted(0, NodeStatus::Ok, "sink")}}));
  EXPECT_TRUE(run_is_unchanged({{"a", counted(std::nullopt, NodeStatus::Unchanged)}, {"s", counted(std::nullopt, NodeStatus::Ok, "sink")}}));
  EXPECT_FALSE(run_is_unchanged({{"a", counted(std::nullopt, NodeStatus::Unchanged)}, {"s", counted(5, NodeStatus::Ok, "sink")}}));

  // The limit itself is allowed: 1000 entries are left alone and the call returns false. With 1001
  // the list is cut back to 1000 and the call returns true.
  std::vector<ArtifactRef> artifacts(1000);
  EXPECT_FALSE(cap_artifacts(artifacts));
  EXPECT_EQ(artifacts.size(), 1000u);
  artifacts.resize(1001);
  EXPECT_TRUE(cap_artifacts(artifacts));
  EXPECT_EQ(artifacts.size(), 1000u);
}
