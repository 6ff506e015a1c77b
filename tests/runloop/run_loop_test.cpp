/*
 * Runs small pipelines through the run loop and checks the returned result, the sequence of events
 * and what is left on disk. The fixture builds a CSV source, a filter and a sink in a folder of
 * its own, and its run() helper turns every event into a line of text that tests compare with an
 * expected list. Tests that need a real DuckDB skip themselves when the program is missing; others
 * use a shell script or /bin/sh in its place. The later plain tests cover refusals before any
 * stage, then smaller pieces such as counter substitution and the run folder.
 */
#include "engine/exec/loop/run_loop.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "engine/exec/duckdb/driver.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/loop/run_entry.h"
#include "tests/exec/exec_test_support.h"
#include "tests/support/pipeline_fixtures.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using testing_util::kDuckdb;
using testing_util::make_edge;
using testing_util::make_node;
using testing_util::read_file;
using testing_support::process_gone;

// One line per event, with stage kinds, total and row counts, enough to compare a run's sequence
// of events.
std::string describe_with_kinds(const RunLogEvent& event) {
  // The lambda names std::string as its return type because std::visit needs the same type from
  // every alternative, and "cancelled" alone would otherwise give a const char*.
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        // if constexpr discards the branches for other event types, so each branch may use fields
        // that only its own type has.
        if constexpr (std::is_same_v<T, RunStarted>) {
          return "started " + std::to_string(e.total_stages);
        } else if constexpr (std::is_same_v<T, StageStarted>) {
          return "stage_started " + e.node_id + " " + e.kind;
        } else if constexpr (std::is_same_v<T, StageFinished>) {
          // The row count is added only when the event has one: a stage with three rows ends in
          // "ok rows=3", a failed one without a count just in "error".
          return "stage_finished " + e.node_id + " " + e.kind + " " + std::string(status_name(e.status)) +
                 (e.rows ? " rows=" + std::to_string(*e.rows) : "");
        } else if constexpr (std::is_same_v<T, RunCancelled>) {
          return "cancelled";
        } else if constexpr (std::is_same_v<T, LogMessage>) {
          return "log " + e.level + " " + e.message;
        } else {
          return "finished " + std::string(status_name(e.status));
        }
      },
      event);
}

// A workspace folder of its own, and TMPDIR pointed at an empty folder so that the run's
// private folder can be seen and its removal checked.
class RunLoopTest : public testing::Test {
 protected:
  // Order matters here: the system temp folder is looked up before TMPDIR is changed, and tmp_
  // lies under root_ so that removing root_ clears both.
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "sorbel_runloop_test_XXXXXX").string();
    // mkdtemp overwrites the X's in place, so it needs a writable buffer, and root_ can be set
    // only after it has succeeded.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root_ = templ;
    tmp_ = root_ / "tmp";
    fs::create_directories(tmp_);
    // The old value is copied into a string because the setenv that follows may invalidate the
    // pointer from getenv.
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    // Amounts are 10, 20 and 30, so the predicate "amount > 15" used below keeps two of the three
    // rows. The temporary stream closes at the end of the statement, which puts the data on disk
    // before a run reads it.
    std::ofstream(root_ / "in.csv") << "id,name,amount\n1,a,10\n2,b,20\n3,c,30\n";
  }
  void TearDown() override {
    // The optional tells a TMPDIR that was unset from one that was set to an empty string; the
    // first must be unset again, not set to "".
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    // With an error code, remove_all reports trouble without throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  bool have_duckdb() const { return fs::exists(kDuckdb); }

  // csv source -> xf.filter -> snk.csv
  PipelineDoc filter_pipeline(const std::string& predicate, Json filter_extra = Json::object()) {
    PipelineDoc doc;
    doc.formatVersion = 1;
    Json filter_props{{"predicate", predicate}};
    // update() overwrites keys that already exist, so an extra "predicate" would win over the
    // argument.
    filter_props.update(filter_extra);
    // Tests depend on this order: one replaces nodes[2] to change the sink, another shrinks the
    // list to one node to keep just the source. The "out" folder is not created by the fixture, so
    // an output file there also shows that the run made its folder.
    doc.nodes = {make_node("src", "src.csv", Json{{"path", (root_ / "in.csv").string()}}),
                 make_node("flt", "xf.filter", filter_props),
                 make_node("out", "snk.csv", Json{{"path", (root_ / "out" / "out.csv").string()}})};
    doc.edges = {make_edge("src", "flt"), make_edge("flt", "out")};
    return doc;
  }

  // Events of an earlier run are dropped first, so events_ describes the latest call. The context
  // is passed by value, but its cancel flag is reached through a pointer, so a flag set on the
  // caller's context still counts.
  RunResult run(const PipelineDoc& doc, EngineContext ctx) {
    events_.clear();
    // The fixed run id "loop-test" is also the name of the folder in which the log test looks for
    // runtime.log.
    return execute_run_loop(ctx, doc, std::nullopt, std::string("loop-test"),
                            [this](RunLogEvent e) { events_.push_back(describe_with_kinds(e)); });
  }

  std::vector<std::string> tmp_entries() const {
    std::vector<std::string> names;
    // Directory iteration has no defined order, so callers should test for emptiness or membership
    // and not compare positions.
    for (const auto& e : fs::directory_iterator(tmp_)) names.push_back(e.path().filename());
    return names;
  }

  fs::path root_, tmp_;
  std::optional<std::string> old_tmpdir_;
  std::vector<std::string> events_;
};

TEST_F(RunLoopTest, RunsFilterPipelineEndToEnd) {
  // GTEST_SKIP returns from the test body, so nothing after it runs without the program.
  if (!have_duckdb()) GTEST_SKIP() << "duckdb program not built";
  RunResult r = run(filter_pipeline("amount > 15"), new_run_handle(kDuckdb));

  // This must be an ASSERT: the lookups with at() below would throw if the run had failed before
  // recording its nodes.
  ASSERT_EQ(status_name(r.status), "ok") << r.error.value_or("");
  EXPECT_FALSE(r.error);
  ASSERT_EQ(r.nodes.size(), 3u);
  const auto& src = r.nodes.at("src");
  EXPECT_EQ(status_name(src.status), "ok");
  EXPECT_EQ(src.kind, "view");
  EXPECT_EQ(src.component, "src.csv");
  EXPECT_EQ(src.rows, 3u);
  EXPECT_TRUE(src.duration_ms.has_value());
  EXPECT_EQ(r.nodes.at("flt").rows, 2u);
  EXPECT_EQ(r.nodes.at("out").kind, "sink");
  EXPECT_EQ(r.nodes.at("out").rows, 2u);
  EXPECT_FALSE(r.unchanged);

  // Each stage finishes before the next starts, so three stages give 3 x 2 events plus one at each
  // end, eight in all.
  EXPECT_EQ(events_, (std::vector<std::string>{
                         "started 3", "stage_started src view", "stage_finished src view ok rows=3",
                         "stage_started flt view", "stage_finished flt view ok rows=2",
                         "stage_started out sink", "stage_finished out sink ok rows=2",
                         "finished ok"}));

  // Previews of the two relations, in stage order; the sink has none.
  ASSERT_EQ(r.preview.size(), 2u);
  EXPECT_EQ(r.preview[1].node_id, "flt");
  EXPECT_EQ(r.preview[1].columns, (std::vector<std::string>{"id", "name", "amount"}));
  EXPECT_EQ(r.preview[1].sql_types.size(), 3u);
  ASSERT_EQ(r.preview[1].rows.size(), 2u);
  // Row "a" with amount 10 was filtered out, which makes "b" the first row of the filter's
  // preview.
  EXPECT_EQ(r.preview[1].rows[0]->at("name"), "b");

  std::string written = read_file(root_ / "out" / "out.csv");
  EXPECT_NE(written.find("3,c,30"), std::string::npos) << written;
  EXPECT_EQ(written.find("1,a,10"), std::string::npos) << written;

  EXPECT_TRUE(tmp_entries().empty()) << "run folder left behind";
}

TEST_F(RunLoopTest, EventsAreWrittenToRunLog) {
  if (!have_duckdb()) GTEST_SKIP() << "duckdb program not built";
  ::setenv("SORBEL_LOG_DIR", (root_ / "logs").c_str(), 1);
  RunResult r = run(filter_pipeline("amount > 15"), new_run_handle(kDuckdb));
  ::unsetenv("SORBEL_LOG_DIR");
  // SORBEL_LOG_DIR is already unset at this point. A failing ASSERT returns at once, and unsetting
  // it any later could leave the variable in place for other tests.
  ASSERT_EQ(status_name(r.status), "ok") << r.error.value_or("");
  std::stringstream log(read_file(root_ / "logs" / "loop-test" / "runtime.log"));
  std::vector<std::string> kinds;
  for (std::string line; std::getline(log, line);) {
    // Each line has to be a complete JSON object by itself; parse() throws on a broken or partial
    // line and fails the test.
    kinds.push_back(nlohmann::ordered_json::parse(line).at("event").get<std::string>());
  }
  // The log and the callback must receive the same number of events.
  EXPECT_EQ(kinds.size(), events_.size());
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front(), "run_started");
  EXPECT_EQ(kinds.back(), "run_finished");
}

TEST_F(RunLoopTest, FailingStageEndsRunWithError) {
  if (!have_duckdb()) GTEST_SKIP() << "duckdb program not built";
  // The unknown column makes the filter fail after the source has succeeded, so the three nodes
  // end as ok, error and skipped.
  RunResult r = run(filter_pipeline("no_such_column > 1"), new_run_handle(kDuckdb));

  EXPECT_EQ(status_name(r.status), "error");
  const auto& flt = r.nodes.at("flt");
  EXPECT_EQ(status_name(flt.status), "error");
  EXPECT_EQ(flt.kind, "view");
  ASSERT_TRUE(flt.error.has_value());
  EXPECT_NE(flt.error->find("no_such_column"), std::string::npos) << *flt.error;
  EXPECT_EQ(flt.category, "schema");
  // The failed node keeps its SQL for diagnosis, while its row count stays empty and does not
  // become 0.
  EXPECT_TRUE(flt.sql.has_value());
  EXPECT_FALSE(flt.rows.has_value());
  // The walk stops at the failure: the sink never ran, and is listed as skipped.
  EXPECT_EQ(status_name(r.nodes.at("out").status), "skipped");
  EXPECT_EQ(r.nodes.at("out").note, "not run: an earlier stage failed");
  // The run's error is the node's own error with the node's label and id in front, here "Label
  // flt" and "flt".
  EXPECT_EQ(r.error, "Label flt (flt): " + *flt.error);
  EXPECT_EQ(r.category, "schema");
  EXPECT_EQ(events_.back(), "finished error");
  // The failing stage still gets its finish event, right before the one that ends the run.
  EXPECT_EQ(events_[events_.size() - 2], "stage_finished flt view error");
  EXPECT_FALSE(fs::exists(root_ / "out" / "out.csv"));
  EXPECT_TRUE(tmp_entries().empty()) << "run folder left behind";
}

TEST_F(RunLoopTest, ContinueOnFailureRunsLaterStagesAndKeepsFirstError) {
  if (!have_duckdb()) GTEST_SKIP() << "duckdb program not built";
  // The option is set on the filter, the node that fails. It lets the walk go on to the sink but
  // does not turn the run into a success.
  RunResult r = run(filter_pipeline("no_such_column > 1", Json{{"continueOnFailure", true}}),
                    new_run_handle(kDuckdb));
  EXPECT_EQ(status_name(r.status), "error");
  EXPECT_EQ(status_name(r.nodes.at("flt").status), "error");
  // The sink ran (and failed, its input relation is missing).
  ASSERT_TRUE(r.nodes.contains("out"));
  EXPECT_EQ(status_name(r.nodes.at("out").status), "error");
  ASSERT_TRUE(r.error.has_value());
  // Two stages failed, and the run must report the filter's error and not the sink's later one.
  EXPECT_TRUE(r.error->starts_with("Label flt (flt): ")) << *r.error;
}

TEST_F(RunLoopTest, CancelFlagSetBeforeFirstStage) {
  if (!have_duckdb()) GTEST_SKIP() << "duckdb program not built";
  EngineContext ctx = new_run_handle(kDuckdb);
  // The flag is raised before the run begins, so the outcome does not depend on timing.
  ctx.cancel->store(true);
  RunResult r = run(filter_pipeline("TRUE"), ctx);
  EXPECT_EQ(status_name(r.status), "cancelled");
  ASSERT_EQ(r.nodes.size(), 3u);
  for (const auto& [id, node] : r.nodes) {
    EXPECT_EQ(status_name(node.status), "skipped") << id;
    EXPECT_EQ(node.note, "not run: the run was cancelled before it got here") << id;
  }
  EXPECT_FALSE(r.error);
  // The start event with its stage count is still sent; the flag is noticed after it and before
  // any stage_started.
  EXPECT_EQ(events_, (std::vector<std::string>{"started 3", "cancelled", "finished cancelled"}));
  EXPECT_TRUE(tmp_entries().empty());
}

// A DuckDB stand-in that creates its database file (the first argument), writes its process
// id, then waits for its script as the real one does.
fs::path announcing_duckdb(const fs::path& dir) {
  const fs::path program = dir / "announcing-duckdb";
  // The script writes the process id to a partial file and then renames it, so whoever sees
  // duckdb.pid reads a whole number. The final cat blocks until its input is closed or the process
  // is killed.
  std::ofstream(program) << "#!/bin/sh\n: > \"$1\"\necho $$ > '" << (dir / "duckdb.pid.partial").string()
                         << "'\nmv '" << (dir / "duckdb.pid.partial").string() << "' '"
                         << (dir / "duckdb.pid").string() << "'\ncat > /dev/null\n";
  // Without execute permission the script could not be started as a program.
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

// DuckDB started ahead of the plan: a run that goes stage by stage stops it and removes the
// database it began, keeping the folder; a run that ends before any script kills it and removes
// the folder. Only a whole run of several nodes starts it at all.
TEST_F(RunLoopTest, DuckdbStartedAheadIsStoppedAndItsFilesRemovedWhenNoScriptTakesIt) {
  const fs::path program = announcing_duckdb(root_);
  EngineContext ctx = new_run_handle(program);
  const PipelineDoc doc = filter_pipeline("TRUE");
  // Waits up to 20 seconds for the process id. If the file never appears, the read fails and pid
  // stays 0, which the caller's ASSERT_GT catches. The file is removed after reading so that the
  // second pass of the loop waits for its own process and does not pick up the first one's id.
  auto started_pid = [&]() -> pid_t {
    const fs::path pid_file = root_ / "duckdb.pid";
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (!fs::exists(pid_file) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    fs::remove(pid_file);
    return pid;
  };
  for (bool stage_by_stage : {true, false}) {
    auto start = RunStart::begin(ctx, doc, std::nullopt);
    ASSERT_TRUE(start.has_value()) << start.error().display();
    const pid_t duckdb = started_pid();
    ASSERT_GT(duckdb, 0);
    // The paths are copied out because start is overwritten below, while they are still needed to
    // check that the files are gone.
    const fs::path folder = start->folder().folder();
    const fs::path database = start->folder().database();
    EXPECT_TRUE(start->duckdb_waiting());
    // The script creates the database before it announces its id, so after started_pid() the file
    // must exist and there is no race.
    EXPECT_TRUE(fs::exists(database));
    if (stage_by_stage) {
      start->stop_duckdb();
      EXPECT_TRUE(process_gone(duckdb));
      EXPECT_FALSE(start->duckdb_waiting());
      EXPECT_FALSE(fs::exists(database));
      EXPECT_TRUE(fs::exists(folder));
    }
    // Assigning an error to the expected destroys the RunStart it held, and that cleanup is what
    // is tested. On the first pass DuckDB has already stopped and only the folder remains to go;
    // on the second the process is still waiting and must be ended too.
    start = std::unexpected(EngineError::other("dropped"));
    EXPECT_TRUE(process_gone(duckdb));
    EXPECT_FALSE(fs::exists(folder));
  }
  // Naming a target makes this a partial run, even though "out" is the last node and all three
  // would be needed.
  auto partial = RunStart::begin(ctx, doc, std::string("out"));
  ASSERT_TRUE(partial.has_value());
  EXPECT_FALSE(partial->duckdb_waiting());
  PipelineDoc single = doc;
  single.nodes.resize(1);
  // The edges name nodes that were just cut off, so they have to go as well.
  single.edges.clear();
  auto alone = RunStart::begin(ctx, single, std::nullopt);
  ASSERT_TRUE(alone.has_value());
  EXPECT_FALSE(alone->duckdb_waiting());
}

// A run refused before its plan ran (a property value its component does not take) leaves no
// DuckDB and no folder behind, though DuckDB was started on its database first.
TEST_F(RunLoopTest, RunRefusedBeforeItsScriptLeavesNothingBehind) {
  const fs::path program = announcing_duckdb(root_);
  PipelineDoc doc = filter_pipeline("TRUE");
  doc.nodes[2] = make_node("out", "snk.parquet",
                           Json{{"path", (root_ / "out.parquet").string()}, {"compression", "sideways"}});
  RunResult r = run(doc, new_run_handle(program));
  EXPECT_EQ(status_name(r.status), "error");
  EXPECT_NE(r.error.value_or("").find("sideways"), std::string::npos) << r.error.value_or("");
  // DuckDB may not have got as far as announcing itself before it was killed.
  if (pid_t duckdb = 0; std::ifstream(root_ / "duckdb.pid") >> duckdb) {
    EXPECT_TRUE(process_gone(duckdb));
  }
  EXPECT_TRUE(tmp_entries().empty());
}

TEST_F(RunLoopTest, PartialRunStopsAtTarget) {
  if (!have_duckdb()) GTEST_SKIP() << "duckdb program not built";
  events_.clear();
  // An empty callback is accepted: the run goes through without anyone listening to its events.
  RunResult r = execute_run_loop(new_run_handle(kDuckdb), filter_pipeline("amount > 15"),
                                 std::string("flt"), std::nullopt, EventCallback());
  ASSERT_EQ(status_name(r.status), "ok") << r.error.value_or("");
  EXPECT_EQ(r.nodes.size(), 2u);
  EXPECT_FALSE(r.nodes.contains("out"));

  // An unknown target comes back as a failed result with a message, not as an exception.
  RunResult missing = execute_run_loop(new_run_handle(kDuckdb), filter_pipeline("TRUE"),
                                       std::string("nope"), std::nullopt, EventCallback());
  EXPECT_EQ(status_name(missing.status), "error");
  EXPECT_EQ(missing.error, "config: Target node 'nope' not found");
}

TEST_F(RunLoopTest, ReusedOutputReplacesStageWithParquetView) {
  if (!have_duckdb()) GTEST_SKIP() << "duckdb program not built";
  EngineContext ctx = new_run_handle(kDuckdb);
  // A quote in the path must reach the view's SQL doubled.
  fs::path saved = root_ / "src's rows.parquet";
  std::string literal;
  // Each single quote becomes two, as SQL string literals require: "src's" turns into "src''s".
  // All other characters are copied unchanged.
  for (char c : saved.string()) literal += c == '\'' ? std::string("''") : std::string(1, c);
  ASSERT_TRUE(run_duckdb_cli(ctx, std::nullopt,
                             "COPY (SELECT 7 AS id, 'z' AS name, 70 AS amount) TO '" + literal +
                                 "' (FORMAT PARQUET);",
                             false)
                  .has_value());
  // The map is keyed by node id, so this entry replaces the source's stage and leaves the filter
  // and sink as they are.
  ctx.reused_outputs["src"] = saved.string();
  RunResult r = run(filter_pipeline("amount > 15"), ctx);
  ASSERT_EQ(status_name(r.status), "ok") << r.error.value_or("");
  // The CSV has three rows and the saved file one, so a count of 1 proves that the saved file was
  // read. Its amount of 70 passes the filter, so the sink also gets one row.
  EXPECT_EQ(r.nodes.at("src").rows, 1u);
  EXPECT_EQ(r.nodes.at("out").rows, 1u);
}

TEST_F(RunLoopTest, TimeLimitStopsSlowRun) {
  if (!have_duckdb()) GTEST_SKIP() << "duckdb program not built";
  // The filter's predicate sums 10^13 numbers: far beyond one second.
  PipelineDoc doc =
      filter_pipeline("(SELECT sum(i) FROM range(10000000000000) t(i)) > 0");
  doc.maxRunSeconds = 1;
  EngineContext ctx = new_run_handle(kDuckdb);
  auto started = Clock::now();
  // The context stays with the caller here, so the test can look at its cancel flag after the run.
  RunResult r = run_engine_pipeline(ctx, doc, std::nullopt);
  auto took = Clock::now() - started;

  EXPECT_EQ(status_name(r.status), "error");
  EXPECT_EQ(r.error, "the run exceeded its time limit of 1s (maxRunSeconds) and was stopped");
  // The stage the limit stopped is listed as stopped, the sink after it as skipped.
  EXPECT_EQ(status_name(r.nodes.at("out").status), "skipped");
  EXPECT_EQ(r.nodes.at("out").note, "not run: the run's time limit of 1s (maxRunSeconds) ended it before it got here");
  // A wide margin over the one-second limit: it allows for a slow machine but still fails if the
  // query is left to run.
  EXPECT_LT(took, std::chrono::seconds(20));
  // The handle can serve a further run.
  EXPECT_FALSE(ctx.cancel->load());
  EXPECT_TRUE(tmp_entries().empty());
}

TEST_F(RunLoopTest, RunWithinItsTimeLimitLeavesCancelFlagAlone) {
  if (!have_duckdb()) GTEST_SKIP() << "duckdb program not built";
  PipelineDoc doc = filter_pipeline("amount > 15");
  // Ten minutes is far more than this small run needs, so the limit does not fire.
  doc.maxRunSeconds = 600;
  EngineContext ctx = new_run_handle(kDuckdb);
  RunResult r = run_engine_pipeline(ctx, doc, std::string("loop-test"));
  EXPECT_EQ(status_name(r.status), "ok") << r.error.value_or("");
  EXPECT_FALSE(ctx.cancel->load());
  EXPECT_FALSE(ctx.deadline);  // the deadline belonged to the run, not to the caller's handle
}

TEST_F(RunLoopTest, RetriesWithGrowingBackoffAndReportsLastErrorOnce) {
  if (!have_duckdb()) GTEST_SKIP() << "duckdb program not built";
  RunResult r = run(filter_pipeline("no_such_column > 1",
                                    Json{{"retryAttempts", 3}, {"retryBackoffMs", 200}}),
                    new_run_handle(kDuckdb));
  EXPECT_EQ(status_name(r.status), "error");
  // Pauses of 200 ms and then 400 ms between the three attempts.
  EXPECT_GE(r.nodes.at("flt").duration_ms.value_or(0), 600u);
  // Retries happen inside one pair of stage events; listeners see one start and one final error,
  // not three of each.
  EXPECT_EQ(std::count(events_.begin(), events_.end(), "stage_started flt view"), 1);
  EXPECT_EQ(std::count(events_.begin(), events_.end(), "stage_finished flt view error"), 1);
}

TEST_F(RunLoopTest, NativeStageFailsAsUnsupported) {
  // A file step compiles to a native step whose executor is not part of this build; it runs
  // first, triggering the source. DuckDB is never started for it, so any existing program
  // will do.
  PipelineDoc doc = filter_pipeline("TRUE");
  // Inserting at the front moves the other nodes up by one, so from here on they are better found
  // by id than by position.
  doc.nodes.insert(doc.nodes.begin(),
                   make_node("first", "ctl.file",
                             Json{{"op", "copy"},
                                  {"source", (root_ / "in.csv").string()},
                                  {"destination", (root_ / "copy.csv").string()}}));
  PipelineEdge trigger = make_edge("first", "src");
  // Marking the edge as a trigger makes "first" a matter of order for the source, which still
  // reads its own CSV file.
  trigger.data = EdgeData{"trigger", std::nullopt, std::nullopt};
  doc.edges.push_back(trigger);
  RunResult r = run(doc, new_run_handle("/bin/sh"));
  EXPECT_EQ(status_name(r.status), "error");
  const auto& first = r.nodes.at("first");
  EXPECT_EQ(status_name(first.status), "error");
  ASSERT_TRUE(first.error.has_value());
  EXPECT_TRUE(first.error->starts_with("unsupported: ")) << *first.error;
  EXPECT_NE(first.error->find("ctl.file"), std::string::npos) << *first.error;
  // The failure reaches past the direct successor: the filter, two steps on, is skipped as well.
  EXPECT_EQ(status_name(r.nodes.at("src").status), "skipped");
  EXPECT_EQ(status_name(r.nodes.at("flt").status), "skipped");
  EXPECT_TRUE(tmp_entries().empty());
}

// ----- exits before any stage (no DuckDB needed) -----

TEST(RunLoopEarlyExit, MissingDuckdbProgram) {
  PipelineDoc doc;
  RunResult r = execute_run_loop(new_run_handle("/nonexistent/duckdb"), doc, std::nullopt,
                                 std::nullopt, EventCallback());
  EXPECT_EQ(status_name(r.status), "error");
  // error is an optional, so this comparison holds only if it has a value and the text matches
  // exactly, including the configured path.
  EXPECT_EQ(r.error,
            "DuckDB engine not found at /nonexistent/duckdb. In the desktop app, install it from "
            "Setup. Otherwise point SORBEL_DUCKDB_BIN (or --duckdb) at a DuckDB CLI, or install "
            "one on PATH.");
  EXPECT_TRUE(r.nodes.empty());
}

TEST(RunLoopEarlyExit, NewerFormatVersionRefusedWithoutEvents) {
  PipelineDoc doc;
  doc.formatVersion = 2;
  int events = 0;
  RunResult r = execute_run_loop(new_run_handle("/bin/sh"), doc, std::nullopt, std::nullopt,
                                 [&](RunLogEvent) { ++events; });
  EXPECT_EQ(status_name(r.status), "error");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(r.error->starts_with("this file is format version 2 and this build reads up to 1."))
      << *r.error;
  // The refusal comes before the start event, so a listener hears nothing and must rely on the
  // returned result.
  EXPECT_EQ(events, 0);
}

TEST(RunLoopEarlyExit, PlanErrorIsFailedResultInDisplayForm) {
  PipelineDoc doc;
  doc.formatVersion = 1;
  PipelineNode a;
  // The node gets an id and no componentId, which the planner rejects by name before any stage
  // exists.
  a.id = "a";
  doc.nodes = {a};
  RunResult r =
      execute_run_loop(new_run_handle("/bin/sh"), doc, std::nullopt, std::nullopt, EventCallback());
  EXPECT_EQ(status_name(r.status), "error");
  EXPECT_EQ(r.error, "config: Node 'a' has no componentId; can't execute");
  EXPECT_EQ(r.category, "other");
}

TEST(FailedRunResult, DurationAndCategory) {
  // The start is moved 1.5 seconds into the past, so the duration can be checked without sleeping;
  // the upper bound leaves 100 ms for the call itself.
  auto start = Clock::now() - std::chrono::milliseconds(1500);
  RunResult r = failed_run_result(start, "Binder Error: column x does not exist");
  EXPECT_EQ(status_name(r.status), "error");
  EXPECT_GE(r.duration_ms, 1500u);
  EXPECT_LT(r.duration_ms, 1600u);
  // Only a start time and a message are passed in, so the category is worked out from the message
  // text.
  EXPECT_EQ(r.category, "schema");
  EXPECT_TRUE(r.nodes.empty());
  EXPECT_FALSE(r.incomplete);
}

// ----- pieces -----

TEST(LegacyCounters, ReplacesKnownValuesOnly) {
  std::map<std::string, NodeRunStatus> records;
  records["orders"].rows = 42;
  records["orders"].duration_ms = 1500;
  records["failed"].duration_ms = 7;  // a failed stage has a duration and no rows
  // NB_LINE and NB_FILE both yield the row count, 42. A placeholder stays as written when its node
  // has no record ("other") or the record lacks that value ("failed" has no rows), while the
  // duration of "failed" is still replaced by 7.
  EXPECT_EQ(substitute_legacy_counters(
                "${orders_NB_LINE} ${orders_NB_FILE} ${orders_DURATION} ${other_NB_LINE} "
                "${failed_NB_LINE} ${failed_DURATION}",
                records),
            "42 42 1500 ${other_NB_LINE} ${failed_NB_LINE} 7");
  // Without braces the name is not a placeholder, so the SQL passes through unchanged.
  EXPECT_EQ(substitute_legacy_counters("SELECT '$orders_NB_LINE'", records),
            "SELECT '$orders_NB_LINE'");
}

TEST(RunFolderTest, PrivateAndRemovedWithContents) {
  fs::path folder, db;
  {
    auto f = RunFolder::create();
    ASSERT_TRUE(f.has_value()) << f.error().display();
    folder = f->folder();
    db = f->database();
    EXPECT_EQ(db.parent_path(), folder);
    EXPECT_TRUE(db.filename().string().starts_with("sorbel_run_"));
    EXPECT_EQ(db.extension(), ".duckdb");
    auto perms = fs::status(folder).permissions();
    // Masking with the group and others bits must leave nothing: a mode of 0700 gives none, while
    // 0750 would leave group bits behind.
    EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    std::ofstream(db) << "x";
    // A second file next to the database shows that the whole folder is cleared and not just the
    // database file.
    std::ofstream(db.string() + ".wal") << "x";
    auto second = RunFolder::create();
    ASSERT_TRUE(second.has_value());
    // Both folders are alive at this moment, so their database names must differ as well as their
    // paths.
    EXPECT_NE(second->database().filename(), db.filename());
  }
  // Leaving the inner scope destroyed the RunFolder objects, and with them the folder and both
  // files in it.
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace sorbel
