/*
 * Checks how run records and plan stages are read around a run: which stages may share a session,
 * which node statuses become error rows, and which files hold rows returned by child pipelines.
 * The return-file tests build stages whose native settings carry a SORBEL_RETURN entry, then list,
 * filter or move those paths. TMPDIR is overridden where the result depends on the temporary
 * folder. The last test sends events to callbacks that have no log file behind them.
 */
#include "engine/exec/run_records/events.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/exec/run_records/log.h"
#include "tests/exec/exec_test_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_support::EnvOverride;
using testing_support::ScratchDir;

// A stage that fits the shared session as it stands, so in the gate test a refusal comes from the
// one change a case makes. The return-file tests add their native settings to it.
PlanStage sql_stage() {
  PlanStage s;
  s.node_id = "n";
  s.component_id = "xf.filter";
  s.sql = "CREATE VIEW n AS SELECT 1";
  return s;
}

TEST(SharedSessionGate, Cases) {
  ScratchDir dir;
  testing_support::write_file(dir / "exists.csv", "a\n");
  struct C {
    const char* name;
    // A plain function pointer: the lambdas in the table capture nothing, so the scratch folder
    // has to reach them as an argument.
    void (*change)(PlanStage&, const std::filesystem::path&);
    bool fits;
  };
  const C cases[] = {
      {"plain", [](PlanStage&, const auto&) {}, true},
      {"native", [](PlanStage& s, const auto&) { s.native = NativeStage{"rest", JsonValue()}; }, false},
      {"excel", [](PlanStage& s, const auto&) { s.component_id = "snk.excel"; }, false},
      {"two_attempts", [](PlanStage& s, const auto&) { s.limits.retry_attempts = 2; }, false},
      {"time_limit", [](PlanStage& s, const auto&) { s.limits.time_limit_ms = 10; }, false},
      // The script bounds the statements that compute the stage's rows by its limit.
      {"memory_limit", [](PlanStage& s, const auto&) { s.limits.memory_limit_mb = 10; }, true},
      {"continue", [](PlanStage& s, const auto&) { s.limits.continue_on_failure = true; }, false},
      {"legacy_counter", [](PlanStage& s, const auto&) { s.sql += " -- ${x_NB_LINE}"; }, false},
      {"error_mode_s3", [](PlanStage& s, const auto&) {
         // The scheme is in capitals on purpose: the path must still count as remote, although its
         // file name is the same as that of the local file created above.
         s.sink.emplace().mode = "error"; s.sink->path = "S3://bucket/exists.csv"; }, true},
      {"error_mode_existing_local", [](PlanStage& s, const auto& d) {
         // Only a local target that already exists keeps the stage out: exists.csv was written at
         // the top of the test, while the same mode with new.csv fits.
         s.sink.emplace().mode = "error"; s.sink->path = (d / "exists.csv").string(); }, false},
      {"error_mode_new_local", [](PlanStage& s, const auto& d) {
         s.sink.emplace().mode = "error"; s.sink->path = (d / "new.csv").string(); }, true},
      {"error_mode_no_path", [](PlanStage& s, const auto&) { s.sink.emplace().mode = "error"; }, true},
  };
  for (const auto& c : cases) {
    PlanStage s = sql_stage();
    c.change(s, dir.path());
    EXPECT_EQ(stage_fits_shared_session(s), c.fits) << c.name;
  }
}

TEST(FailedNodeRows, OnlyErrorsInNodeOrderWithEmptyDefaults) {
  std::map<std::string, NodeRunStatus> st;
  // The fields are filled by position, so inserting a member into NodeRunStatus shifts these
  // values. Here 12 is the duration, "boom" the message and "query" the category, as the expected
  // row for b shows.
  st["b"] = NodeRunStatus{NodeStatus::Error, "view", {}, {}, {}, 12, "boom", "query", {}};
  // An error with nothing else recorded: its row must hold empty strings and a duration of 0, not
  // nulls or missing keys.
  st["a"] = NodeRunStatus{NodeStatus::Error, {}, {}, {}, {}, {}, {}, {}, {}};
  st["c"] = NodeRunStatus{NodeStatus::Ok, "view", {}, {}, 5, 1, {}, {}, {}};
  st["d"] = NodeRunStatus{NodeStatus::Skipped, {}, {}, {}, {}, {}, {}, {}, {}};
  auto rows = node_report_json(st);
  ASSERT_EQ(rows.size(), 2u);
  // Node a comes first although b was inserted first, because the map is ordered by node id.
  // Comparing the dumped text checks the order of the keys as well as their values.
  EXPECT_EQ(rows[0]->dump(),
            R"({"node_id":"a","kind":"","status":"error","message":"","category":"","duration_ms":0})");
  EXPECT_EQ(rows[1]->dump(),
            R"({"node_id":"b","kind":"view","status":"error","message":"boom","category":"query","duration_ms":12})");
  EXPECT_TRUE(node_report_json({}).empty());
}

TEST(RunEventsSource, DeclaresSixColumns) {
  auto cols = runevents_columns();
  ASSERT_EQ(cols.size(), 6u);
  // The first and last columns carry the same names as the first and last keys of the rows that
  // node_report_json builds, so a rename has to be made on both sides.
  EXPECT_EQ(cols[0].name, "node_id");
  EXPECT_EQ(cols[5].name, "duration_ms");
  EXPECT_EQ(cols[5].type, ColumnType::Int64);
  for (const auto& c : cols) EXPECT_TRUE(c.nullable);
}

// Three of the six stages give a path, in stage order. The plain SQL stage has no native settings,
// the first runjob has an empty env, and the rest stage is passed over although it carries the
// variable. Entries may be name and value objects or two-element arrays, and sub_pipeline_step
// keeps them under params instead of env.
TEST(ReturnFiles, OnlySubPipelineStepsWithAReturnEntry) {
  auto native = [](std::string kind, Json settings) {
    PlanStage s = sql_stage();
    s.native = NativeStage{std::move(kind), JsonValue(std::move(settings))};
    return s;
  };
  std::vector<PlanStage> stages = {
      sql_stage(),
      native("sub_pipeline", Json{{"env", Json::array({Json{{"name", "A"}, {"value", "x"}},
                                                        Json{{"name", "SORBEL_RETURN"}, {"value", "/t/r1.ndjson"}},
                                                        Json{{"name", "SORBEL_RETURN"}, {"value", "/t/second"}}})}}),
      native("runjob", Json{{"env", Json::array()}}),
      native("rest", Json{{"env", Json::array({Json::array({"SORBEL_RETURN", "/t/no"})})}}),
      native("runjob", Json{{"env", Json::array({Json::array({"SORBEL_RETURN", "/t/r2"})})}}),
      native("sub_pipeline_step",
             Json{{"pipeline_ref", "child"},
                  {"params", Json::array({Json::array({"x", "1"}),
                                          Json::array({"SORBEL_RETURN", "/t/r3.parquet"})})}}),
  };
  auto paths = return_file_paths(stages);
  ASSERT_EQ(paths.size(), 3u);
  // The first stage lists SORBEL_RETURN twice; the first entry wins and /t/second is not reported.
  EXPECT_EQ(paths[0], "/t/r1.ndjson");
  EXPECT_EQ(paths[1], "/t/r2");
  EXPECT_EQ(paths[2], "/t/r3.parquet");
}

// Only the files the engine names for returned rows are deleted at the end of a run: a
// SORBEL_RETURN handed to a child through the node's own variables may name a file of the user's.
TEST(ReturnFiles, OnlyEngineReturnFilesAreDeletedAtRunEnd) {
  ScratchDir tmp;
  // The trailing slash is deliberate: a file directly in the temporary folder must be recognised
  // however TMPDIR is spelled. The next test sets it without one.
  EnvOverride tmpdir("TMPDIR", tmp.path().string() + "/");
  fs::create_directories(tmp / "sub");
  struct Case {
    std::string name;
    fs::path path;
    bool deleted;
  };
  // Deletion needs the engine's prefix, the .parquet suffix and a place directly in the temporary
  // folder, all at once. The dot_dot case starts inside that folder, but its two steps up from sub
  // end in the parent, so comparing only the start of the path would wrongly accept it.
  const std::vector<Case> cases = {
      {"engine_name", tmp / "sorbel-return-1-0-node.parquet", true},
      {"other_name", tmp / "keep.parquet", false},
      {"other_suffix", tmp / "sorbel-return-1-0-node.csv", false},
      {"nested_folder", tmp / "sub" / "sorbel-return-1-0-node.parquet", false},
      {"other_folder", fs::path("/var/data/sorbel-return-1-0-node.parquet"), false},
      {"relative", fs::path("sorbel-return-1-0-node.parquet"), false},
      {"dot_dot", tmp / "sub" / ".." / ".." / "sorbel-return-1-0-node.parquet", false},
  };
  std::vector<PlanStage> stages;
  // Each path is checked alone and then again as a stage's setting, so the list from
  // run_return_files must agree with is_engine_return_file: one path out of seven.
  for (const auto& c : cases) {
    EXPECT_EQ(is_engine_return_file(c.path), c.deleted) << c.name;
    PlanStage s = sql_stage();
    s.native = NativeStage{"sub_pipeline_step",
                           JsonValue(Json{{"params", Json::array({Json::array({"SORBEL_RETURN", c.path.string()})})}})};
    stages.push_back(std::move(s));
  }
  auto kept = run_return_files(stages);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], cases[0].path);
}

// The engine's name moves into the run folder, created there exclusively, with the step's SQL and
// variable following it; a file the node names itself is neither moved nor created.
TEST(ReturnFiles, EngineReturnFilesArePlacedInTheRunFolder) {
  ScratchDir tmp;
  ScratchDir run;
  EnvOverride tmpdir("TMPDIR", tmp.path().string());
  // The file name appears in both the SQL and the SORBEL_RETURN parameter. Both have to change
  // together, or the view would read a different file from the one the child is told to write.
  auto step = [](const fs::path& file) {
    PlanStage s = sql_stage();
    s.sql = "CREATE OR REPLACE VIEW n AS SELECT * FROM read_parquet('" + file.string() + "')";
    s.native = NativeStage{"sub_pipeline_step",
                           JsonValue(Json{{"params", Json::array({Json::array({"SORBEL_RETURN", file.string()})})}})};
    return s;
  };
  const fs::path engine_name = tmp / "sorbel-return-1-0-node.parquet";
  // This file is already in the run folder but does not have an engine name, so its folder alone
  // must not cause it to be created or listed as placed.
  const fs::path own = run / "keep.parquet";
  std::vector<PlanStage> stages{step(engine_name), step(own)};
  // Copied before placement, to show later that rewriting one plan's stages leaves an earlier copy
  // alone.
  const PlanStage shared_copy = stages[0];

  auto placed = place_return_files(stages, run.path());
  ASSERT_TRUE(placed) << placed.error().display();
  const fs::path moved = run / "sorbel-return-1-0-node.parquet";
  ASSERT_EQ(*placed, std::vector<fs::path>{moved});
  EXPECT_TRUE(fs::is_regular_file(moved));
  // Owner read and write only, that is 0600: returned rows must not be readable by other users,
  // whatever the umask.
  EXPECT_EQ(fs::status(moved).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(engine_name));
  EXPECT_FALSE(fs::exists(own));
  // Reads the paths back from the stages' settings, so it proves that the variable was rewritten,
  // not just the returned list. The second step keeps its own path.
  EXPECT_EQ(return_file_paths(stages), (std::vector<fs::path>{moved, own}));
  EXPECT_EQ(stages[0].sql, "CREATE OR REPLACE VIEW n AS SELECT * FROM read_parquet('" + moved.string() + "')");
  // Another copy of the plan keeps the compiler's name.
  EXPECT_EQ(return_file_paths({shared_copy}), std::vector<fs::path>{engine_name});

  // A file already there under that name is never taken over.
  std::vector<PlanStage> again{step(engine_name)};
  EXPECT_FALSE(place_return_files(again, run.path()));
}

TEST(EngineEventCallback, DropsEventsWithoutALog) {
  engine_event_callback(nullptr, RunFinished{RunStatus::Ok, 1});  // must not crash
  // A log with descriptor -1 has no file, which is a different case from the null pointer above:
  // the callback has a log to reach, but the event has nowhere to go.
  RunLog closed(-1, "run-1", {});
  make_engine_event_callback(&closed)(LogMessage{"n", "warn", "x"});
}

}  // namespace
}  // namespace sorbel
