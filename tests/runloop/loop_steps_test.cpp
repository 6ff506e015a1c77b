// Runs through the staged run loop with control steps, native stages and state pieces, against
// the real duckdb program. Plans with control steps are compiled here with the control-step
// compilers and handed to the loop after the planning step.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "engine/base/sql/text.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/loop/internal.h"
#include "engine/exec/loop/native.h"
#include "engine/exec/loop/run_entry.h"
#include "engine/plan/compilers/control_compilers.h"
#include "engine/state/state_piece.h"
#include "tests/support/pipeline_fixtures.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using testing_util::kDuckdb;
using testing_util::make_edge;
using testing_util::make_node;
using testing_util::read_file;

// Turns an event into a short text that has_event and std::count can match exactly. Log events
// keep both level and message, so a test can ask for "log warn 3 rows seen" as a whole.
std::string describe(const RunLogEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        // The branches are chosen at compile time. An alternative not named in the chain falls
        // into the last branch, which compiles only if that type has a status member.
        if constexpr (std::is_same_v<T, RunStarted>) return "started";
        else if constexpr (std::is_same_v<T, StageStarted>) return "stage_started " + e.node_id;
        else if constexpr (std::is_same_v<T, StageFinished>) return "stage_finished " + e.node_id + " " + std::string(status_name(e.status));
        else if constexpr (std::is_same_v<T, RunCancelled>) return "cancelled";
        else if constexpr (std::is_same_v<T, LogMessage>) return "log " + e.level + " " + e.message;
        else return "finished " + std::string(status_name(e.status));
      },
      event);
}

// A child pipeline file: csv source -> filter -> csv sink.
std::string child_pipeline(const fs::path& input, const std::string& predicate, const std::string& out) {
  // The predicate and the output path go in as given, so placeholders such as ${ITER_INDEX} stay
  // in the file's text and get their values when the child is run.
  Json doc{{"nodes",
            Json::array({Json{{"id", "s"}, {"type", "source"}, {"position", {{"x", 0}, {"y", 0}}}, {"data", {{"label", "S"}, {"componentId", "src.csv"},
                                                     {"properties", {{"path", input.string()}}}}}},
                         Json{{"id", "f"}, {"type", "transform"}, {"position", {{"x", 1}, {"y", 0}}}, {"data", {{"label", "F"}, {"componentId", "xf.filter"},
                                                     {"properties", {{"predicate", predicate}}}}}},
                         Json{{"id", "o"}, {"type", "sink"}, {"position", {{"x", 2}, {"y", 0}}}, {"data", {{"label", "O"}, {"componentId", "snk.csv"},
                                                     {"properties", {{"path", out}}}}}}})},
           {"edges", Json::array({Json{{"id", "e1"}, {"source", "s"}, {"target", "f"}},
                                  Json{{"id", "e2"}, {"source", "f"}, {"target", "o"}}})}};
  return doc.dump(2);
}

// Gives each test its own temporary directory, which is also the workspace, and records the events
// of its runs as text. The workspace is set through a process-wide environment variable, so these
// tests cannot share a process with others that run at the same time.
class LoopSteps : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so it needs a writable string, and templ holds the
    // real directory name afterwards.
    std::string templ = (fs::temp_directory_path() / "sorbel_loopsteps_XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root_ = templ;
    // old_ws_ stays empty when the variable was not set. TearDown then unsets it again, since
    // setting it to an empty string would leave a different environment behind.
    if (const char* old = std::getenv("SORBEL_WORKSPACE")) old_ws_ = old;
    ::setenv("SORBEL_WORKSPACE", root_.c_str(), 1);
    // Most expectations rest on these three rows. "amount > 15" keeps ids 2 and 3, and "amount <
    // 15" keeps id 1 alone.
    std::ofstream(root_ / "in.csv") << "id,name,amount\n1,a,10\n2,b,20\n3,c,30\n";
  }
  void TearDown() override {
    if (old_ws_) ::setenv("SORBEL_WORKSPACE", old_ws_->c_str(), 1);
    else ::unsetenv("SORBEL_WORKSPACE");
    // The error_code overload does not throw when a file cannot be removed, so a failed cleanup
    // does not turn into a test failure.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  bool have_duckdb() const { return fs::exists(kDuckdb); }

  // The output name is joined to root_ here, so the child file holds an absolute path and the
  // results land in the test's directory. The name may itself hold a placeholder, as in
  // "row_${ITER_ITEM_ID}.csv".
  void write_child(const std::string& name, const std::string& predicate, const std::string& out) {
    std::ofstream(root_ / name) << child_pipeline(root_ / "in.csv", predicate, (root_ / out).string());
  }

  // A SQL stage that makes the relation `id` from literal rows.
  static PlanStage sql_stage(std::string id, std::string sql) {
    PlanStage s;
    s.node_id = id;
    s.component_id = "xf.sql";
    s.label = "Label " + id;
    s.sql = std::move(sql);
    return s;
  }
  // Builds a table with columns id and name. For n = 2 the list is "(1, 'r1'), (2, 'r2')". n must
  // be at least 1, because an empty VALUES list is not valid SQL.
  static PlanStage rows_stage(std::string id, int n) {
    std::string values;
    for (int i = 1; i <= n; ++i) values += fmt::format("{}({}, 'r{}')", i > 1 ? ", " : "", i, i);
    return sql_stage(id, fmt::format("CREATE OR REPLACE TABLE {} AS SELECT * FROM (VALUES {}) t(id, name)",
                                     quote_ident(id), values));
  }
  // Runs the real control-step compiler on a one-node step, then adds the ids and label that the
  // loop reports. The optional input names the relation the step reads on its "main" port, so a
  // stage that makes that relation has to come earlier in the plan.
  static PlanStage control(std::string id, std::string component, Json props,
                           std::optional<std::string> input = std::nullopt) {
    PlanStage s;
    NodeInputs inputs;
    if (input) inputs["main"] = {*input};
    PipelineNode n = make_node(id, component, std::move(props));
    auto r = compile_control_step(n, component, inputs, s);
    // Both parts matter: the compiler must not return an error, and its value must be true. The
    // check does not stop the helper, so after a failure the half-filled stage is still returned
    // and the run that follows may fail as well.
    EXPECT_TRUE(r.has_value() && *r) << (r ? "" : r.error().message());
    s.node_id = id;
    s.component_id = component;
    s.label = "Label " + id;
    return s;
  }

  // Hands ready-made stages to the loop, past the planning step. The events of an earlier run are
  // cleared first, so a test that runs twice sees just the second run's events afterwards. With
  // target set, the run goes to the last stage's node, which needs a non-empty list.
  RunResult run_plan(std::vector<PlanStage> stages, EngineContext ctx, bool target = false) {
    events_.clear();
    std::optional<std::string> to;
    // Has to be read before the stages are moved into the plan, since the vector's contents are
    // gone after that.
    if (target) to = stages.back().node_id;
    RunPlan plan;
    plan.stages = std::move(stages);
    // The document carries just an id and a component for each stage, without properties or edges.
    // What the stages execute comes from the plan.
    PipelineDoc doc;
    for (const auto& s : plan.stages) doc.nodes.push_back(make_node(s.node_id, s.component_id, Json::object()));
    return run_compiled_plan(ctx, doc, std::move(plan), to, std::string("steps"),
                             [this](RunLogEvent e) { events_.push_back(describe(e)); }, Clock::now(),
                             RunStart::begin(ctx, doc, to));
  }

  // Compares whole texts, not parts: "stage_started c" does not match an event for a node named
  // "c2".
  bool has_event(const std::string& text) const {
    return std::find(events_.begin(), events_.end(), text) != events_.end();
  }

  fs::path root_;
  std::optional<std::string> old_ws_;
  std::vector<std::string> events_;
};

// ----- session layout -----

TEST_F(LoopSteps, ThreePlainSqlStagesRunInOneDuckdbProcess) {
  if (!have_duckdb()) GTEST_SKIP() << "duckdb program not built";
  // A stand-in program that notes every start and then runs the real one.
  fs::path log = root_ / "starts.log";
  fs::path wrapper = root_ / "duckdb-counting";
  // exec replaces the shell with the real program, so standard input, arguments and exit status
  // pass straight through and each process adds exactly one line to the log. The temporary stream
  // closes at the end of the statement, so the script is complete before it is run.
  std::ofstream(wrapper) << "#!/bin/sh\necho start >> '" << log.string() << "'\nexec '" << kDuckdb.string()
                         << "' \"$@\"\n";
  // A file made by ofstream has no execute permission, and without it the wrapper could not be
  // started.
  fs::permissions(wrapper, fs::perms::owner_all);

  PipelineDoc doc;
  doc.formatVersion = 1;
  doc.nodes = {make_node("src", "src.csv", Json{{"path", (root_ / "in.csv").string()}}),
               make_node("flt", "xf.filter", Json{{"predicate", "amount > 15"}}),
               make_node("out", "snk.csv", Json{{"path", (root_ / "out.csv").string()}})};
  doc.edges = {make_edge("src", "flt"), make_edge("flt", "out")};
  // No target node is given here, and none of the three nodes sets retries, so the plan can go to
  // DuckDB as one script.
  RunResult whole = execute_run_loop(new_run_handle(wrapper), doc, std::nullopt, std::nullopt, EventCallback());
  ASSERT_EQ(status_name(whole.status), "ok") << whole.error.value_or("");
  EXPECT_EQ(whole.nodes.at("out").rows, 2u);
  std::string starts = read_file(log);
  EXPECT_EQ(std::count(starts.begin(), starts.end(), '\n'), 1) << starts;

  // The same plan walked to one node starts a process per step.
  fs::remove(log);
  // The wrapper appends to its log, which is why the log was removed before this run. Otherwise
  // the line from the whole run would be counted again here.
  RunResult partial = execute_run_loop(new_run_handle(wrapper), doc, std::string("out"), std::nullopt, EventCallback());
  ASSERT_EQ(status_name(partial.status), "ok") << partial.error.value_or("");
  starts = read_file(log);
  EXPECT_GT(std::count(starts.begin(), starts.end(), '\n'), 3) << starts;
}

// ----- retries -----

TEST_F(LoopSteps, BackoffSleepWakesForCancel) {
  if (!have_duckdb()) GTEST_SKIP() << "duckdb program not built";
  // The table does not exist, so each attempt fails and the loop goes on to its pause before the
  // next one.
  PlanStage bad = sql_stage("bad", "SELECT * FROM no_such_table");
  bad.limits.retry_attempts = 3;
  bad.limits.retry_backoff_ms = 120000;
  EngineContext ctx = new_run_handle(kDuckdb);
  // The flag is raised after 800 ms, by which time the first attempt should have failed and the
  // 120000 ms pause begun. The thread captures the cancel handle itself and not the whole context.
  std::thread canceller([cancel = ctx.cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    cancel->store(true);
  });
  auto start = Clock::now();
  RunResult r = run_plan({bad}, ctx);
  // The thread must be joined before it goes out of scope, because destroying a joinable
  // std::thread ends the program. An ASSERT placed above this line could return early and cause
  // just that.
  canceller.join();
  EXPECT_EQ(status_name(r.status), "cancelled");
  // The stop found the stage between attempts: it is listed as stopped.
  EXPECT_EQ(status_name(r.nodes.at("bad").status), "stopped");
  // Far below the two-minute pause: the sleep noticed the cancel.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
}

// ----- fakes standing in for executors that do not exist in this build -----

fs::path g_state_file;
// Text that the stateful fake writes over the state file in the middle of the run; empty means no
// edit. It is a global, like the path above, because an executor receives nothing but its
// NativeCall.
std::string g_edit_during_run;

// Plays a stage that resumes from saved state. It notes the text it found, queues a new document
// with watermark 7, and makes its relation. It does not write the new document to the file: that
// is left to the run, which is what the state tests check.
Result<std::string> fake_stateful_executor(const NativeCall& call) {
  StatePiece piece;
  piece.path = g_state_file;
  // Ties the queued piece to the text on disk at this moment. The later edit must come after this
  // line, or the expectation would already include it and no conflict would be seen at commit.
  expect_state_text(piece, read_state_text(g_state_file));
  piece.document = JsonValue(Json{{"watermark", 7}});
  push_pending_state(*call.pending, std::move(piece));
  if (!g_edit_during_run.empty()) std::ofstream(g_state_file, std::ios::trunc) << g_edit_during_run;
  // The stage has to leave a relation under its name, here with one row. TRY returns the error to
  // the loop if DuckDB refuses the statement.
  TRY(run_duckdb_cli(call.ctx, call.database,
                     fmt::format("CREATE OR REPLACE TABLE {} AS SELECT 1 AS x", quote_ident(call.relation)), false));
  return std::string("incremental: loaded rows past the saved watermark");
}

// Plays a stage that stops at its spending limit: it still makes its relation and returns
// normally, and the stop is told through a marked note and not through an error.
Result<std::string> fake_budget_executor(const NativeCall& call) {
  EXPECT_EQ(call.pending, nullptr);  // pattern D gets no state list
  TRY(run_duckdb_cli(call.ctx, call.database,
                     fmt::format("CREATE OR REPLACE TABLE {} AS SELECT 1 AS x", quote_ident(call.relation)), false));
  // The text after the marker splits at its first space: "budget:maxRequests" becomes the run's
  // incomplete_reason and the rest becomes the stage's note. The literal is in two pieces because
  // a hex escape takes in all hex digits that follow, so "\x01" directly before "budget" would
  // swallow the b.
  return std::string("\x01incomplete\x01" "budget:maxRequests ai.llm: stopped at the maxRequests ceiling");
}

// A stage with an executor kind and empty arguments in place of SQL. Whether it can run depends on
// what is bound to that kind at the time.
PlanStage native_stage(std::string id, std::string kind, std::string component) {
  PlanStage s;
  s.node_id = id;
  s.component_id = component;
  s.label = "Label " + id;
  s.native = NativeStage{kind, JsonValue(Json::object())};
  return s;
}

// Binds the two fakes for the length of one test. The bindings belong to the process and not to
// the fixture, so TearDown has to take them back, or a later test would run a fake.
class NativeFakes : public LoopSteps {
 protected:
  void SetUp() override {
    // The base part comes first because the state path below is built from root_, which it sets.
    LoopSteps::SetUp();
    g_state_file = root_ / "state" / "steps" / "inc.json";
    g_edit_during_run.clear();
    ASSERT_TRUE(bind_native_executor("run_incremental_filter", fake_stateful_executor));
    // Bound under the kind's name, while the budget test asks for "run_ai_llm". Both spellings
    // lead to the same kind, just as the other fake is bound by its executor name.
    ASSERT_TRUE(bind_native_executor("AiLlm", fake_budget_executor));
  }
  void TearDown() override {
    bind_native_executor("run_incremental_filter", nullptr);
    bind_native_executor("AiLlm", nullptr);
    LoopSteps::TearDown();
  }
};

TEST_F(NativeFakes, StateIsCommittedAfterASuccessfulRun) {
  if (!have_duckdb()) GTEST_SKIP() << "duckdb program not built";
  // The second stage has nothing to do with state. It makes the run go on after the piece was
  // queued, so the file seen below is the result of the whole run.
  RunResult r = run_plan({native_stage("inc", "run_incremental_filter", "xf.incremental"), rows_stage("b", 2)},
                         new_run_handle(kDuckdb));
  ASSERT_EQ(status_name(r.status), "ok") << r.error.value_or("");
  // The document is written with two-space indents and no newline at its end. The test never makes
  // the "state/steps" directories, so the commit has to create them.
  EXPECT_EQ(read_file(g_state_file), "{\n  \"watermark\": 7\n}");
  EXPECT_EQ(r.nodes.at("inc").note, "incremental: loaded rows past the saved watermark");
}

TEST_F(NativeFakes, BudgetStopSkipsLaterStagesAndWritesNoState) {
  if (!have_duckdb()) GTEST_SKIP() << "duckdb program not built";
  // The state piece is queued by inc before llm stops at its budget. The run still ends ok, but as
  // an incomplete one, and the queued piece must then be dropped: a saved watermark would claim
  // rows that c and d never handled.
  RunResult r = run_plan({native_stage("inc", "run_incremental_filter", "xf.incremental"),
                          native_stage("llm", "run_ai_llm", "xf.ai.llm"), rows_stage("c", 2), rows_stage("d", 2)},
                         new_run_handle(kDuckdb));
  EXPECT_EQ(status_name(r.status), "ok");
  EXPECT_TRUE(r.incomplete);
  EXPECT_EQ(r.incomplete_reason, "budget:maxRequests");
  EXPECT_EQ(status_name(r.nodes.at("llm").status), "ok");
  EXPECT_EQ(r.nodes.at("llm").note, "ai.llm: stopped at the maxRequests ceiling");
  // Stages after the stop still get a record with a kind and a note, so the result lists the full
  // plan, but no start event is sent for them.
  for (const char* id : {"c", "d"}) {
    const auto& rec = r.nodes.at(id);
    EXPECT_EQ(status_name(rec.status), "skipped");
    EXPECT_EQ(rec.kind, "view");
    EXPECT_EQ(rec.note, "not run: an earlier stage stopped at its budget");
    EXPECT_FALSE(has_event(std::string("stage_started ") + id));
  }
  EXPECT_FALSE(fs::exists(g_state_file));
}

TEST_F(NativeFakes, StateEditedDuringTheRunIsNotOverwritten) {
  if (!have_duckdb()) GTEST_SKIP() << "duckdb program not built";
  fs::create_directories(g_state_file.parent_path());
  // The trace: the stage reads watermark 1 and queues 7 against that text, the fake then puts 500
  // in the file, and the commit finds text it did not expect and leaves the 500 in place.
  std::ofstream(g_state_file) << "{\"watermark\": 1}";
  g_edit_during_run = "{\"watermark\": 500}";
  RunResult r = run_plan({native_stage("inc", "run_incremental_filter", "xf.incremental")}, new_run_handle(kDuckdb));
  // The stage itself succeeded; the error comes from the commit alone. A run whose position could
  // not be saved must not report ok, since the next run would start from a different place than
  // the caller thinks.
  EXPECT_EQ(status_name(r.status), "error");
  EXPECT_EQ(r.error, "the pipeline ran, but its state could not be recorded: " + g_state_file.string() +
                         ": changed while this run was in flight, so the run's position was NOT written - the "
                         "change made during the run stands, and the next run resumes from it");
  EXPECT_EQ(read_file(g_state_file), "{\"watermark\": 500}");
  // The finished event carries the commit's failure, so it has to be sent after the commit was
  // tried.
  EXPECT_EQ(events_.back(), "finished error");
}

TEST_F(NativeFakes, RunToOneNodeAndProbeRunsNeverCommit) {
  if (!have_duckdb()) GTEST_SKIP() << "duckdb program not built";
  // A run to a chosen node covers part of the pipeline, so moving the saved position would be
  // wrong even though the stage succeeded and queued its piece.
  RunResult partial = run_plan({native_stage("inc", "run_incremental_filter", "xf.incremental")},
                               new_run_handle(kDuckdb), /*target=*/true);
  EXPECT_EQ(status_name(partial.status), "ok");
  EXPECT_FALSE(fs::exists(g_state_file));
  EngineContext probe = new_run_handle(kDuckdb);
  // The same rule by another way: the run has no target here, and the flag on the context alone
  // holds the commit back.
  probe.no_state_commit = true;
  EXPECT_EQ(status_name(run_plan({native_stage("inc", "run_incremental_filter", "xf.incremental")}, probe).status), "ok");
  EXPECT_FALSE(fs::exists(g_state_file));
}

TEST_F(LoopSteps, KindsWithoutAnExecutorAnswerUnsupported) {
  if (!have_duckdb()) GTEST_SKIP() << "duckdb program not built";
  // This kind is in the table but nothing is bound to it. The answer names the component and the
  // family it belongs to, so a user can tell what is lacking.
  RunResult r = run_plan({native_stage("k", "run_kafka_source", "src.kafka")}, new_run_handle(kDuckdb));
  EXPECT_EQ(status_name(r.status), "error");
  const auto& err = *r.nodes.at("k").error;
  EXPECT_TRUE(err.starts_with("unsupported: ")) << err;
  EXPECT_NE(err.find("src.kafka"), std::string::npos) << err;
  EXPECT_NE(err.find("messaging and streaming connectors"), std::string::npos) << err;
  // A kind that is not in the table at all takes the same "unsupported: " prefix, so callers can
  // test for one prefix in both situations.
  RunResult unknown = run_plan({native_stage("u", "no_such_kind", "x.y")}, new_run_handle(kDuckdb));
  EXPECT_TRUE(unknown.nodes.at("u").error->starts_with("unsupported: ")) << *unknown.nodes.at("u").error;
}

// Works on the static table alone, so it needs neither DuckDB nor the fixture.
TEST(NativeKindTable, FixedOrderAndLookups) {
  auto table = native_kind_table();
  // Fatal on purpose of the indexing below: with a shorter table, table[120] would read past its
  // end.
  ASSERT_EQ(table.size(), 133u);
  // Each entry's index equals its place in the table, so adding or removing an entry in the middle
  // shifts all later indexes and breaks the fixed numbers checked here.
  for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(table[i].index, i);
  EXPECT_EQ(table[0].name, "UpsertSink");
  EXPECT_EQ(table[65].executor, "snapshot_attached_source");
  EXPECT_EQ(table[120].name, "JqTransform");
  // An entry can be found by its executor name as well as by its kind name. The next check
  // compares the returned pointers, so both names must give the very same entry and not an equal
  // copy.
  EXPECT_EQ(find_native_kind("run_parallelize")->index, 7u);
  EXPECT_EQ(find_native_kind("Foreach"), find_native_kind(kForeachStepKind));
  EXPECT_EQ(find_native_kind(kRunEventsStepKind)->index, 104u);
  EXPECT_EQ(find_native_kind(kFileStepKind)->args, NativeArgs::G);
  for (const char* kind : {kSubPipelineStepKind, kTryStepKind, kIterateStepKind, kForeachStepKind,
                           kLogStepKind, kDieStepKind}) {
    // Fatal, because the next line dereferences the result.
    ASSERT_NE(find_native_kind(kind), nullptr) << kind;
    EXPECT_TRUE(is_control_kind(*find_native_kind(kind))) << kind;
  }
  EXPECT_EQ(find_native_kind("nope"), nullptr);
}

// ----- control steps -----

TEST_F(LoopSteps, SetvarReachesTheChildPipeline) {
  if (!have_duckdb()) GTEST_SKIP() << "duckdb program not built";
  // The placeholder is filled when the child is started. With limit = 15 set by the stage before
  // it, the filter reads "amount > 15" and rows 2 and 3 remain. Were the two stages swapped, the
  // child would start before limit had a value.
  write_child("child.json", "amount > ${limit}", "child_out.csv");
  RunResult r = run_plan({control("lim", "ctl.setvar", Json{{"name", "limit"}, {"value", "15"}}),
                          control("job", "ctl.runjob", Json{{"pipelineRef", (root_ / "child.json").string()}})},
                         new_run_handle(kDuckdb));
  ASSERT_EQ(status_name(r.status), "ok") << r.error.value_or("");
  EXPECT_EQ(read_file(root_ / "child_out.csv"), "id,name,amount\n2,b,20\n3,c,30\n");
}

TEST_F(LoopSteps, ChildValuesCannotChangeTheChildDocument) {
  if (!have_duckdb()) GTEST_SKIP() << "duckdb program not built";
  // A value that would close the JSON string and add a member if it were pasted raw.
  write_child("child.json", "name = '${who}'", "child_out.csv");
  // Here the value comes from the step's own contextVariables and not from a setvar stage. Its
  // quotes, newline, tab and control character each need escaping inside a JSON string, or the
  // child document would not parse or would gain a member.
  RunResult r = run_plan({control("job", "ctl.runjob",
                                  Json{{"pipelineRef", (root_ / "child.json").string()},
                                       {"contextVariables", Json{{"who", "a\", \"x\": \"\n\t\u0001"}}}})},
                         new_run_handle(kDuckdb));
  ASSERT_EQ(status_name(r.status), "ok") << r.error.value_or("");
  // The value stayed one string: no row matches it, and the child wrote just its header.
  EXPECT_EQ(read_file(root_ / "child_out.csv"), "id,name,amount\n");
}

TEST_F(LoopSteps, IterateStopsAtTheFailingIteration) {
  if (!have_duckdb()) GTEST_SKIP() << "duckdb program not built";
  // ITER_INDEX counts from 0, so a count of 3 gives 0, 1 and 2. The second iteration raises the
  // error, and the index in the output name shows which iterations got as far as writing.
  write_child("child.json", "CASE WHEN ${ITER_INDEX} = 1 THEN error('boom') ELSE true END",
              "iter_${ITER_INDEX}.csv");
  RunResult r = run_plan({control("it", "ctl.iterate", Json{{"pipelineRef", (root_ / "child.json").string()},
                                                            {"count", 3}})},
                         new_run_handle(kDuckdb));
  EXPECT_EQ(status_name(r.status), "error");
  const std::string& err = *r.nodes.at("it").error;
  // The error is nested: the step's own prefix with its reference and the iteration number, then
  // the child's message with a prefix of its own.
  std::string head = "query: ctl.iterate(" + (root_ / "child.json").string() + ")[iteration 1]: query: ";
  EXPECT_TRUE(err.starts_with(head)) << err;
  EXPECT_NE(err.find("boom"), std::string::npos) << err;
  // iter_0.csv shows that the first iteration finished and its output is kept; the missing
  // iter_2.csv shows that nothing was started after the failure.
  EXPECT_TRUE(fs::exists(root_ / "iter_0.csv"));
  EXPECT_FALSE(fs::exists(root_ / "iter_2.csv"));
}

// A row's values reach the child as the digits DuckDB gave them.
TEST_F(LoopSteps, ForeachHandsChildrenEveryDigitOfANumber) {
  if (!have_duckdb()) GTEST_SKIP() << "duckdb program not built";
  // A row's column arrives as ITER_ITEM_ plus the column name in capitals, so amt becomes
  // ITER_ITEM_AMT. The values go into the file name, and any lost digit would give another name.
  write_child("amt.json", "true", "amt_${ITER_ITEM_AMT}_${ITER_ITEM_H}.csv");
  // Both numbers have more digits than a double can hold. The second is the largest HUGEINT, 2^127
  // - 1, so a detour through floating point would show at once.
  RunResult r = run_plan({sql_stage("src", "CREATE OR REPLACE TABLE src AS SELECT 12345678901234567.89::DECIMAL(38,2) "
                                           "AS amt, 170141183460469231731687303715884105727::HUGEINT AS h"),
                          control("fe", "ctl.foreach", Json{{"pipelineRef", (root_ / "amt.json").string()}}, "src")},
                         new_run_handle(kDuckdb));
  ASSERT_EQ(status_name(r.status), "ok") << r.error.value_or("");
  EXPECT_TRUE(fs::exists(root_ / "amt_12345678901234567.89_170141183460469231731687303715884105727.csv"));
}

TEST_F(LoopSteps, ForeachWavesGiveEachRowItsOwnVariables) {
  if (!have_duckdb()) GTEST_SKIP() << "duckdb program not built";
  write_child("row.json", "id = ${ITER_ITEM_ID}", "row_${ITER_ITEM_ID}.csv");
  // A stand-in program that notes when a row's child starts and ends (its script writes a
  // row_ file) and runs the real one. A row's start waits until the other row of its pair has
  // started too (the fifth row is alone), for at most ten seconds: rows of one wave then
  // overlap however the threads happen to be timed, and the log shows the waves exactly.
  fs::path log = root_ / "rows.log";
  fs::path wrapper = root_ / "duckdb-waves";
  // The wrapper reads the whole SQL script first, so that it can look for "row_", and then pipes
  // it on. It does not use exec, because it must log the end afterwards, and it keeps the real
  // exit status in rc. The wait is 200 turns of 0.05 s. The first child of a pair sees an odd
  // count and waits; the second makes it even and frees both; the fifth passes by the -ge 5 test.
  std::ofstream(wrapper) << "#!/bin/sh\nscript=$(cat)\nchild=\ncase \"$script\" in *row_*) child=1 ;; esac\n"
                            "if [ -n \"$child\" ]; then\n  echo start >> '" << log.string() << "'\n  i=0\n"
                            "  while [ $i -lt 200 ]; do\n    n=$(grep -c start '" << log.string() << "')\n"
                            "    if [ $((n % 2)) -eq 0 ] || [ \"$n\" -ge 5 ]; then break; fi\n"
                            "    sleep 0.05; i=$((i + 1))\n  done\nfi\n"
                            "printf '%s\\n' \"$script\" | '" << kDuckdb.string() << "' \"$@\"\nrc=$?\n"
                            "if [ -n \"$child\" ]; then echo end >> '" << log.string() << "'; fi\nexit $rc\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  EngineContext ctx = new_run_handle(wrapper);
  {
    // The lock is confined to this block. If it were still held during run_plan, a run that takes
    // the same mutex to read its variables would wait on the test's own thread.
    std::lock_guard lock(ctx.vars->mu);
    ctx.vars->value["KEEP"] = "me";
  }
  // The source gives ids 1 to 5, while the child's CSV has ids 1 to 3. Rows 4 and 5 therefore run
  // a child that matches nothing.
  RunResult r = run_plan({rows_stage("src", 5),
                          control("fe", "ctl.foreach",
                                  Json{{"pipelineRef", (root_ / "row.json").string()}, {"concurrency", 2}}, "src")},
                         ctx);
  ASSERT_EQ(status_name(r.status), "ok") << r.error.value_or("");
  for (int i = 1; i <= 3; ++i) {
    // Each file must hold the one row of its own id, for i = 2 "2,b,20". If two children of a wave
    // shared their variables, a file would hold the wrong row or be missing.
    EXPECT_EQ(read_file(root_ / fmt::format("row_{}.csv", i)),
              fmt::format("id,name,amount\n{},{},{}\n", i, std::string(1, char('a' + i - 1)), i * 10));
  }
  // No input row has id 4, so the child still writes its file, with the header alone.
  EXPECT_EQ(read_file(root_ / "row_4.csv"), "id,name,amount\n");
  // Concurrency 2 over five rows: waves of two, two and one, each ended before the next starts.
  EXPECT_EQ(read_file(log), "start\nstart\nend\nend\nstart\nstart\nend\nend\nstart\nend\n");
  // The run's own variables are as they were.
  std::lock_guard lock(ctx.vars->mu);
  // Compares the full map, so an ITER_ITEM_ value left behind by a child would fail here too.
  EXPECT_EQ(ctx.vars->value, (std::map<std::string, std::string>{{"KEEP", "me"}}));
}

TEST_F(LoopSteps, ForeachRowFailureNamesTheRow) {
  if (!have_duckdb()) GTEST_SKIP() << "duckdb program not built";
  // Rows are numbered from 0 in the message, so the row with id 2 is reported as "[row 1]". The
  // row with id 3 must not have been started, hence no r_3.csv.
  write_child("row.json", "CASE WHEN ${ITER_ITEM_ID} = 2 THEN error('bad row') ELSE true END", "r_${ITER_ITEM_ID}.csv");
  RunResult r = run_plan({rows_stage("src", 4),
                          control("fe", "ctl.foreach", Json{{"pipelineRef", (root_ / "row.json").string()}}, "src")},
                         new_run_handle(kDuckdb));
  EXPECT_EQ(status_name(r.status), "error");
  EXPECT_TRUE(r.nodes.at("fe").error->starts_with("query: ctl.foreach(" + (root_ / "row.json").string() + ")[row 1]: "))
      << *r.nodes.at("fe").error;
  EXPECT_FALSE(fs::exists(root_ / "r_3.csv"));
}

TEST_F(LoopSteps, ForeachQueueWritesTheBatchAndRunsNothing) {
  if (!have_duckdb()) GTEST_SKIP() << "duckdb program not built";
  write_child("row.json", "true", "q_${ITER_ITEM_ID}.csv");
  // With dispatch set to queue the step ends ok once the rows are written out as a batch file, and
  // the child pipeline is left for later. The reference is a bare file name here, unlike the full
  // paths in the tests above.
  RunResult r = run_plan({rows_stage("src", 3),
                          control("fe", "ctl.foreach",
                                  Json{{"pipelineRef", "row.json"}, {"dispatch", "queue"}}, "src")},
                         new_run_handle(kDuckdb));
  ASSERT_EQ(status_name(r.status), "ok") << r.error.value_or("");
  std::vector<fs::path> batches;
  for (const auto& e : fs::directory_iterator(root_ / "batches")) batches.push_back(e.path());
  // Fatal, since batches[0] is read next. There is one file for the whole input, not one for each
  // row.
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].extension(), ".ndjson");
  std::string text = read_file(batches[0]);
  // Three newlines for three rows: one line per row, and the last line is ended as well.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
  for (int i = 1; i <= 3; ++i) EXPECT_FALSE(fs::exists(root_ / fmt::format("q_{}.csv", i)));
}

// Each row's variables hold its values as DuckDB prints them, every digit kept: read as JSON
// numbers, a DECIMAL(38,2) reached the child as 1.2345678901234568e+16.
TEST_F(LoopSteps, ForeachItemsHoldDuckdbsOwnDigits) {
  if (!have_duckdb()) GTEST_SKIP() << "duckdb program not built";
  // The same columns as in the source below, in the same order and in capitals. The expected
  // header and row follow this order.
  const std::vector<std::string> names = {"AMT", "D", "H", "UB", "BIG", "DBL", "NAN", "IV", "TS", "L", "ST", "S", "NUL"};
  std::string select;
  // Doubled braces in a format string stand for single ones, so AMT gives '${ITER_ITEM_AMT}' AS
  // AMT. The quotes make the value a string in the child's SQL, and so DuckDB does not convert it
  // again on the way out.
  for (const auto& n : names) select += fmt::format("{}'${{ITER_ITEM_{}}}' AS {}", select.empty() ? "" : ", ", n, n);
  auto node = [](const char* id, const char* component, Json props) {
    return Json{{"id", id}, {"position", {{"x", 0}, {"y", 0}}},
                {"data", {{"label", id}, {"componentId", component}, {"properties", std::move(props)}}}};
  };
  // The CSV source is there to give the SQL step an input; none of its columns are used. LIMIT 1
  // cuts its three rows to one, so each value appears once in the output.
  Json child{{"nodes", Json::array({node("s", "src.csv", Json{{"path", (root_ / "in.csv").string()}}),
                                    node("c", "code.sql", Json{{"sql", "SELECT " + select + " FROM input LIMIT 1"}}),
                                    node("o", "snk.csv", Json{{"path", (root_ / "item.csv").string()}})})},
             {"edges", Json::array({Json{{"id", "e1"}, {"source", "s"}, {"target", "c"}},
                                    Json{{"id", "e2"}, {"source", "c"}, {"target", "o"}}})}};
  std::ofstream(root_ / "item.json") << child.dump();
  // Each column is a value that a careless conversion would change: 9007199254740993 is 2^53 + 1,
  // the first whole number a double cannot hold, 1.50 could lose its last zero, and
  // 18446744073709551615 is the largest unsigned 64-bit value.
  PlanStage src = sql_stage(
      "src",
      "CREATE OR REPLACE TABLE src AS SELECT 12345678901234567.89::DECIMAL(38,2) AS amt, 1.50::DECIMAL(5,2) AS d, "
      "170141183460469231731687303715884105727::HUGEINT AS h, 18446744073709551615::UBIGINT AS ub, "
      "9007199254740993::BIGINT AS big, 0.30000000000000004::DOUBLE AS dbl, 'NaN'::DOUBLE AS nan, "
      "INTERVAL '1000000 hours 3 microseconds' AS iv, '2024-02-29 23:59:59.123456'::TIMESTAMP AS ts, "
      "[-170141183460469231731687303715884105727::HUGEINT] AS l, {'a': 12345678901234567.89::DECIMAL(38,2)} AS st, "
      "'Ann' AS s, NULL::INTEGER AS nul");
  RunResult r = run_plan({src, control("fe", "ctl.foreach", Json{{"pipelineRef", (root_ / "item.json").string()}}, "src")},
                         new_run_handle(kDuckdb));
  ASSERT_EQ(status_name(r.status), "ok") << r.error.value_or("");
  // The struct arrives as JSON text, and CSV quoting doubles the quotes inside it. A NULL reaches
  // the child as the word null, and NaN as nan.
  EXPECT_EQ(read_file(root_ / "item.csv"),
            "AMT,D,H,UB,BIG,DBL,NAN,IV,TS,L,ST,S,NUL\n"
            "12345678901234567.89,1.50,170141183460469231731687303715884105727,18446744073709551615,"
            "9007199254740993,0.30000000000000004,nan,1000000:00:00.000003,2024-02-29 23:59:59.123456,"
            "[-170141183460469231731687303715884105727],\"{\"\"a\"\":12345678901234567.89}\",Ann,null\n");
}

// The rows a step hands its children (passesRows, the branches of ctl.parallelize) travel
// through Parquet, whose writer would turn HUGEINT into DOUBLE, cut an INTERVAL to
// milliseconds and refuse a negative one: the children read them with their own types.
TEST_F(LoopSteps, RowsHandedToChildrenKeepTheirTypes) {
  if (!have_duckdb()) GTEST_SKIP() << "duckdb program not built";
  // One row of types that are hard to carry, shared by both halves of the test so that each path
  // is held to the same expected text. The nested column checks that HUGEINT and INTERVAL are also
  // kept inside a struct and a list.
  const std::string typed =
      "SELECT 170141183460469231731687303715884105727::HUGEINT AS h, "
      "340282366920938463463374607431768211455::UHUGEINT AS u, INTERVAL '1000000 hours 3 microseconds' AS iv, "
      "INTERVAL '-1 month 2 days -3 microseconds' AS neg, '12:00:00+05:30'::TIMETZ AS tz, "
      "{'h': -170141183460469231731687303715884105727::HUGEINT, 'l': [INTERVAL '1 microsecond']} AS nest, "
      "12345678901234567.89::DECIMAL(38,2) AS d";
  // typeof shows that the type survived, and the cast to VARCHAR that the value did. Both are
  // needed: a HUGEINT turned into text would print the same digits.
  const std::string check =
      "SELECT typeof(h), typeof(u), typeof(iv), typeof(tz), typeof(nest), typeof(d), h::VARCHAR, u::VARCHAR, "
      "iv::VARCHAR, neg::VARCHAR, tz::VARCHAR, nest::VARCHAR, d::VARCHAR FROM t";
  const std::string expected =
      "HUGEINT\tUHUGEINT\tINTERVAL\tTIME WITH TIME ZONE\tSTRUCT(h HUGEINT, l INTERVAL[])\tDECIMAL(38,2)\t"
      "170141183460469231731687303715884105727\t340282366920938463463374607431768211455\t1000000:00:00.000003\t"
      "-1 month 2 days -00:00:00.000003\t12:00:00+05:30\t"
      "{'h': -170141183460469231731687303715884105727, 'l': ['00:00:00.000001']}\t12345678901234567.89\n";
  // Opens a database that a sink wrote and returns the query's output without its header line. On
  // an error it reports the message and returns an empty string, so the comparison at the call
  // fails as well.
  auto rows_of = [&](const fs::path& db) {
    auto out = run_duckdb_cli(new_run_handle(kDuckdb), db.string(), check, false);
    EXPECT_TRUE(out) << (out ? "" : out.error().display());
    if (!out) return std::string();
    // If the output had no newline, find gives npos, adding 1 wraps to 0, and the whole text is
    // returned, so substr does not throw.
    return out->substr(out->find('\n') + 1);  // past the header
  };

  // passesRows: the child reads ${SORBEL_INPUT} with an ordinary Parquet source.
  Json child{{"nodes", Json::array({Json{{"id", "in"}, {"position", {{"x", 0}, {"y", 0}}},
                                         {"data", {{"label", "in"}, {"componentId", "src.parquet"},
                                                   {"properties", {{"path", "${SORBEL_INPUT}"}}}}}},
                                    Json{{"id", "o"}, {"position", {{"x", 1}, {"y", 0}}},
                                         {"data", {{"label", "o"}, {"componentId", "snk.duckdb"},
                                                   {"properties", {{"database", (root_ / "child.duckdb").string()},
                                                                   {"tableName", "t"}}}}}}})},
             {"edges", Json::array({Json{{"id", "e1"}, {"source", "in"}, {"target", "o"}}})}};
  std::ofstream(root_ / "child.json") << child.dump();
  // The source stage makes one typed row. passesRows hands it to the child as a file whose path
  // the child finds in SORBEL_INPUT, and the child's sink writes it to child.duckdb, which rows_of
  // then opens.
  RunResult passed = run_plan({sql_stage("src", "CREATE OR REPLACE TABLE src AS " + typed),
                               control("run", "ctl.runpipeline",
                                       Json{{"pipelineRef", (root_ / "child.json").string()}, {"passesRows", true}}, "src")},
                              new_run_handle(kDuckdb));
  ASSERT_EQ(status_name(passed.status), "ok") << passed.error.value_or("");
  EXPECT_EQ(rows_of(root_ / "child.duckdb"), expected);

  // ctl.parallelize: each branch reads the snapshot of the rows before it.
  PipelineDoc doc;
  doc.formatVersion = 1;
  // code.sql reads its upstream rows under the name input. LIMIT 1 leaves one of the three CSV
  // rows, so the branches get the same single typed row as the first half of the test.
  doc.nodes = {make_node("src", "src.csv", Json{{"path", (root_ / "in.csv").string()}}),
               make_node("typed", "code.sql", Json{{"sql", typed + " FROM input LIMIT 1"}}),
               make_node("par", "ctl.parallelize", Json::object()),
               make_node("a", "snk.duckdb", Json{{"database", (root_ / "a.duckdb").string()}, {"tableName", "t"}}),
               make_node("b", "snk.duckdb", Json{{"database", (root_ / "b.duckdb").string()}, {"tableName", "t"}})};
  // Two edges leave par, which makes two branches. Each writes its own database, so one cannot
  // hide a mistake in the other.
  doc.edges = {make_edge("src", "typed"), make_edge("typed", "par"), make_edge("par", "a"), make_edge("par", "b")};
  RunResult branched = execute_run_loop(new_run_handle(kDuckdb), doc, std::nullopt, std::string("doc"), {});
  ASSERT_EQ(status_name(branched.status), "ok") << branched.error.value_or("");
  EXPECT_EQ(rows_of(root_ / "a.duckdb"), expected);
  EXPECT_EQ(rows_of(root_ / "b.duckdb"), expected);
}

TEST_F(LoopSteps, CancelDuringAChildEndsTheRunCancelled) {
  if (!have_duckdb()) GTEST_SKIP() << "duckdb program not built";
  // Hashing fifty billion numbers keeps DuckDB busy far beyond the 1500 ms after which the flag is
  // raised, so the cancel arrives while the child is at work.
  write_child("slow.json", "(SELECT sum(hash(i)) FROM range(50000000000) t(i)) <> 0", "slow_out.csv");
  EngineContext ctx = new_run_handle(kDuckdb);
  std::thread canceller([cancel = ctx.cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    cancel->store(true);
  });
  PlanStage job = control("job", "ctl.runjob", Json{{"pipelineRef", (root_ / "slow.json").string()}});
  // Further attempts are allowed, so this also checks that a cancelled child does not count as a
  // failure to be tried again.
  job.limits.retry_attempts = 3;
  RunResult r = run_plan({job}, ctx);
  canceller.join();
  EXPECT_EQ(status_name(r.status), "cancelled") << r.error.value_or("");
  // The step is listed as stopped and not as failed, which sets the user's cancel apart from an
  // error in the child.
  EXPECT_EQ(status_name(r.nodes.at("job").status), "stopped");
  EXPECT_TRUE(has_event("cancelled"));
}

TEST_F(LoopSteps, DieFiresWithItsMessage) {
  if (!have_duckdb()) GTEST_SKIP() << "duckdb program not built";
  // Both {rows} marks take the input's count, here 4, which gives "found 4 rows (4)". The source
  // stage must run first, since the step counts the relation src.
  PlanStage die = control("die", "ctl.die",
                          Json{{"condition", "has-rows"}, {"message", "found {rows} rows ({rows})"}}, "src");
  die.limits.retry_attempts = 2;
  RunResult r = run_plan({rows_stage("src", 4), die}, new_run_handle(kDuckdb));
  EXPECT_EQ(status_name(r.status), "error");
  EXPECT_EQ(r.nodes.at("die").error, "query: ctl.die: found 4 rows (4)");
  // The run's error is the stage's error with the label and node id put before it.
  EXPECT_EQ(r.error, "Label die (die): query: ctl.die: found 4 rows (4)");
  // Every attempt fires again.
  EXPECT_EQ(std::count(events_.begin(), events_.end(), "log error found 4 rows (4)"), 2);

  // The opposite condition on the same four rows does not fire. This run clears the recorded
  // events, so the count of log lines has to be taken before it.
  RunResult quiet = run_plan({rows_stage("src", 4), control("die", "ctl.die", Json{{"condition", "no-rows"}}, "src")},
                             new_run_handle(kDuckdb));
  EXPECT_EQ(status_name(quiet.status), "ok") << quiet.error.value_or("");
}

TEST_F(LoopSteps, LogCountsItsInputAndPassesRowsOn) {
  if (!have_duckdb()) GTEST_SKIP() << "duckdb program not built";
  // The step counts src for its message and offers the same three rows under its own name, so its
  // record has a count of 3 as well.
  RunResult r = run_plan({rows_stage("src", 3),
                          control("lg", "ctl.warn", Json{{"message", "{rows} rows seen"}}, "src")},
                         new_run_handle(kDuckdb));
  ASSERT_EQ(status_name(r.status), "ok") << r.error.value_or("");
  EXPECT_TRUE(has_event("log warn 3 rows seen"));
  EXPECT_EQ(r.nodes.at("lg").rows, 3u);
}

TEST_F(LoopSteps, SwitchIsCountedByItsCasesOnly) {
  if (!have_duckdb()) GTEST_SKIP() << "duckdb program not built";
  PlanStage sw;
  PipelineNode n = make_node("sw", "ctl.switch", Json{{"branches", Json{{"a", "id <= 2"}}}});
  // Called directly and not through control(), because that helper has no way to pass the extra
  // map with the entry for sw__case_1. The id, component and label are then set by hand below.
  ASSERT_TRUE(*compile_control_step(n, "ctl.switch", NodeInputs{{"main", {"src"}}},
                                    std::map<std::string, std::uint64_t>{{"sw__case_1", 1}}, sw));
  sw.node_id = "sw";
  sw.component_id = "ctl.switch";
  sw.label = "Switch";
  // Reads the relation of the first case. Its condition is "id <= 2", so two of the three source
  // rows arrive.
  PlanStage take = sql_stage("take", "CREATE OR REPLACE TABLE take AS SELECT * FROM sw__case_1");
  take.limits.retry_attempts = 2;  // keeps the run walked stage by stage
  RunResult r = run_plan({rows_stage("src", 3), sw, take}, new_run_handle(kDuckdb));
  ASSERT_EQ(status_name(r.status), "ok") << r.error.value_or("");
  EXPECT_EQ(status_name(r.nodes.at("sw").status), "ok");
  // The rows of a switch are in its case relations, so its own record has no count. That is an
  // empty optional, not a zero.
  EXPECT_FALSE(r.nodes.at("sw").rows.has_value());
  EXPECT_EQ(r.nodes.at("take").rows, 2u);
}

TEST_F(LoopSteps, RunEventsListsEarlierFailures) {
  if (!have_duckdb()) GTEST_SKIP() << "duckdb program not built";
  PlanStage bad = sql_stage("zz_bad", "SELECT * FROM missing_table");
  // Without this the walk would end at the failed stage and ev would not be reached.
  bad.limits.continue_on_failure = true;
  PlanStage events = control("ev", "src.runevents", Json::object());
  // ev has one row, and this filter also finds one, so that row must be the failure of zz_bad. The
  // run as a whole still ends in error, even though the later stages succeed.
  PlanStage check = sql_stage("chk", "CREATE OR REPLACE TABLE chk AS SELECT * FROM ev WHERE status = 'error'");
  RunResult r = run_plan({bad, events, check}, new_run_handle(kDuckdb));
  EXPECT_EQ(status_name(r.status), "error");
  EXPECT_EQ(status_name(r.nodes.at("ev").status), "ok");
  EXPECT_EQ(r.nodes.at("ev").rows, 1u);
  EXPECT_EQ(r.nodes.at("chk").rows, 1u);
}

TEST_F(LoopSteps, TryInstallsAFallbackForLaterFailures) {
  if (!have_duckdb()) GTEST_SKIP() << "duckdb program not built";
  // Lies in the workspace directory, because the step below refers to it by its bare name.
  write_child("rescue.json", "true", "rescued.csv");
  PlanStage bad = sql_stage("bad", "SELECT * FROM missing_table");
  bad.limits.continue_on_failure = true;
  // ctl.try runs nothing by itself; it takes effect when a later stage fails. Here bad fails, the
  // fallback runs and writes rescued.csv, and the walk goes on to after because bad has
  // continue_on_failure.
  RunResult r = run_plan({control("try", "ctl.try", Json{{"fallbackPipelineRef", "rescue.json"}}), bad,
                          rows_stage("after", 1)},
                         new_run_handle(kDuckdb));
  // A fallback that worked does not clear the failure: the run still reports the error of bad,
  // without a word on the fallback.
  EXPECT_EQ(status_name(r.status), "error");
  EXPECT_TRUE(fs::exists(root_ / "rescued.csv"));
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(r.error->starts_with("Label bad (bad): ")) << *r.error;
  EXPECT_EQ(r.error->find("also failed"), std::string::npos) << *r.error;
  EXPECT_EQ(status_name(r.nodes.at("after").status), "ok");

  // A fallback that fails itself stops the walk even under continueOnFailure.
  RunResult worse = run_plan({control("try", "ctl.try", Json{{"fallbackPipelineRef", "nowhere.json"}}), bad,
                              rows_stage("after", 1)},
                             new_run_handle(kDuckdb));
  ASSERT_TRUE(worse.error.has_value());
  // The expected text stops at "read", because what follows depends on how the file could not be
  // read.
  EXPECT_NE(worse.error->find("(and fallback 'nowhere.json' also failed: config: sub-pipeline: read"),
            std::string::npos)
      << *worse.error;
  EXPECT_EQ(status_name(worse.nodes.at("after").status), "skipped");
}

// The whole document path: the node compiler hands control steps to their compilers, the plan
// builder forms the parallel branches, and the walk runs them.
TEST_F(LoopSteps, ControlStepsRunFromADocument) {
  if (!have_duckdb()) GTEST_SKIP() << "duckdb program not built";
  PipelineDoc doc;
  doc.formatVersion = 1;
  // The log step stands between the source and the split, so this also checks that it passes its
  // rows on: without them both branches would be empty.
  doc.nodes = {make_node("src", "src.csv", Json{{"path", (root_ / "in.csv").string()}}),
               make_node("say", "ctl.log", Json{{"message", "{rows} in"}}),
               make_node("par", "ctl.parallelize", Json::object()),
               make_node("lo", "xf.filter", Json{{"predicate", "amount < 15"}}),
               make_node("lo_out", "snk.csv", Json{{"path", (root_ / "lo.csv").string()}}),
               make_node("hi", "xf.filter", Json{{"predicate", "amount > 15"}}),
               make_node("hi_out", "snk.csv", Json{{"path", (root_ / "hi.csv").string()}})};
  // Each edge out of par starts a branch that runs to its own sink. Of the amounts 10, 20 and 30,
  // the first goes to lo and the other two go to hi.
  doc.edges = {make_edge("src", "say"), make_edge("say", "par"), make_edge("par", "lo"),
               make_edge("lo", "lo_out"), make_edge("par", "hi"), make_edge("hi", "hi_out")};
  // run_plan clears the events itself, but this test calls the loop directly and so does it here.
  events_.clear();
  RunResult r = execute_run_loop(new_run_handle(kDuckdb), doc, std::nullopt, std::string("doc"),
                                 [this](RunLogEvent e) { events_.push_back(describe(e)); });
  ASSERT_EQ(status_name(r.status), "ok") << r.error.value_or("");
  EXPECT_TRUE(has_event("log info 3 in"));
  EXPECT_EQ(read_file(root_ / "lo.csv"), "id,name,amount\n1,a,10\n");
  EXPECT_EQ(read_file(root_ / "hi.csv"), "id,name,amount\n2,b,20\n3,c,30\n");
  // Branch records join the run's records.
  EXPECT_EQ(status_name(r.nodes.at("hi_out").status), "ok");
  // The count comes from a sink inside a branch, so the branch's row counts must be carried over
  // along with its statuses.
  EXPECT_EQ(r.nodes.at("hi_out").rows, 2u);
}

}  // namespace
}  // namespace sorbel
