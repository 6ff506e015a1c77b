/*
 * Checks the JSON lines of a run's log and the file they are appended to. The line tests call
 * run_event_line with a fixed timestamp on a log without a file, so whole lines can be compared as
 * text. The file tests set SORBEL_LOG_DIR, open a log through the engine settings, write events
 * and read runtime.log back. A log that could not be opened must accept events and do nothing.
 */
#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "engine/context/engine_settings.h"
#include "engine/exec/run_records/log.h"
#include "exec_test_support.h"

using namespace sorbel;
using namespace sorbel::testing_support;

namespace {

// The nodes differ in what they can add to an event: n1 has a component and a label, n2 has both
// but empty, and n3 has a component only. The id zz, used below, is missing here to stand for an
// unknown node.
RunLogNodes sample_nodes() {
  return {{"n1", {"xf.sql", "My node"}}, {"n2", {"", ""}}, {"n3", {"snk.csv", ""}}};
}

// A final newline adds no empty element, so the size of the result equals the number of events
// written.
std::vector<std::string> file_lines(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::istringstream in(read_file(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

struct LineCase { const char* name; RunLogEvent event; std::string line; };
class RunEventLine : public testing::TestWithParam<LineCase> {};

// Descriptor -1 gives a log without a file, and "TS" replaces the clock. The expected text has no
// newline at its end, so run_event_line must not add one.
TEST_P(RunEventLine, KeysInFixedOrder) {
  RunLog log(-1, "run-1", sample_nodes());
  EXPECT_EQ(run_event_line(log, GetParam().event, "TS"), GetParam().line);
}

// The level follows the outcome: error for a failed stage or run, warn for the cancelled event,
// info for a skipped stage and even for a run that finished as cancelled. A failed stage also gets
// a category derived from its message, as "Binder Error: x" gives schema, and its SQL. A label the
// event already has is replaced where it stands; otherwise the node's label goes after the
// component. An unknown node adds neither key, while a known node with an empty component still
// writes "component":"".
INSTANTIATE_TEST_SUITE_P(
    Cases, RunEventLine,
    testing::Values(
        LineCase{"run_started", RunStarted{3},
                 R"({"event":"run_started","level":"info","total_stages":3,"ts":"TS","run_id":"run-1"})"},
        LineCase{"stage_started_label_replaced_in_place", StageStarted{"n1", "event label", "view"},
                 R"({"event":"stage_started","level":"info","node_id":"n1","label":"My node","kind":"view","component":"xf.sql","ts":"TS","run_id":"run-1"})"},
        LineCase{"stage_started_empty_node_label_keeps_event_label", StageStarted{"n2", "event label", "sink"},
                 R"({"event":"stage_started","level":"info","node_id":"n2","label":"event label","kind":"sink","component":"","ts":"TS","run_id":"run-1"})"},
        LineCase{"stage_started_unknown_node", StageStarted{"zz", "lbl", "view"},
                 R"({"event":"stage_started","level":"info","node_id":"zz","label":"lbl","kind":"view","ts":"TS","run_id":"run-1"})"},
        LineCase{"stage_finished_ok", StageFinished{std::nullopt, "n3", "sink", NodeStatus::Ok, std::nullopt, std::nullopt, 12},
                 R"({"event":"stage_finished","level":"info","node_id":"n3","kind":"sink","status":"ok","rows":null,"duration_ms":12,"error":null,"component":"snk.csv","ts":"TS","run_id":"run-1"})"},
        LineCase{"stage_finished_error",
                 StageFinished{7, "n1", "view", NodeStatus::Error, "Binder Error: x", "SELECT 1", 5},
                 R"({"event":"stage_finished","level":"error","node_id":"n1","kind":"view","status":"error","rows":7,"duration_ms":5,"error":"Binder Error: x","category":"schema","sql":"SELECT 1","component":"xf.sql","label":"My node","ts":"TS","run_id":"run-1"})"},
        LineCase{"stage_finished_skipped_is_info",
                 StageFinished{1, "zz", "view", NodeStatus::Skipped, std::nullopt, std::nullopt, 0},
                 R"({"event":"stage_finished","level":"info","node_id":"zz","kind":"view","status":"skipped","rows":1,"duration_ms":0,"error":null,"ts":"TS","run_id":"run-1"})"},
        LineCase{"cancelled", RunCancelled{}, R"({"event":"cancelled","level":"warn","ts":"TS","run_id":"run-1"})"},
        LineCase{"log", LogMessage{"n1", "debug", "hello \"there\"\n"},
                 R"({"event":"log","level":"debug","node_id":"n1","message":"hello \"there\"\n","component":"xf.sql","label":"My node","ts":"TS","run_id":"run-1"})"},
        LineCase{"run_finished_error", RunFinished{RunStatus::Error, 99},
                 R"({"event":"run_finished","level":"error","status":"error","duration_ms":99,"ts":"TS","run_id":"run-1"})"},
        LineCase{"run_finished_cancelled_is_info", RunFinished{RunStatus::Cancelled, 1},
                 R"({"event":"run_finished","level":"info","status":"cancelled","duration_ms":1,"ts":"TS","run_id":"run-1"})"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(RunEventLine, BytesThatAreNotUtf8DoNotLoseTheLine) {
  RunLog log(-1, "r", {});
  // The byte 0xFF can never occur in UTF-8, and nlohmann's default dump throws on it. The line
  // must instead carry U+FFFD, the bytes EF BF BD, so that one bad message does not cost the
  // event.
  std::string line = run_event_line(log, LogMessage{"x", "info", "bad \xff byte"}, "TS");
  EXPECT_NE(line.find("bad \xEF\xBF\xBD byte"), std::string::npos);
}

TEST(RunLogTimestamp, Rfc3339WithMilliseconds) {
  // regex_match has to match the whole string, so extra digits or a numeric offset in place of Z
  // would fail.
  EXPECT_TRUE(std::regex_match(run_log_timestamp(),
                               std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)")));
}

TEST(OpenRuntimeLog, NoLogDirWritesNothing) {
  ScratchDir dir;
  EnvOverride env("SORBEL_LOG_DIR", std::nullopt);
  auto cwd = std::filesystem::current_path();
  // Working from an empty folder exposes a log written to a relative path by mistake. The working
  // directory belongs to the whole process, so it is restored before the checks and before the
  // scratch folder goes away.
  std::filesystem::current_path(dir.path());
  RunLog log = open_runtime_log(read_engine_settings().log_dir, "pipe", "r1", {});
  write_run_event(log, RunStarted{1});
  std::filesystem::current_path(cwd);
  EXPECT_FALSE(log.has_file());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  EnvOverride empty("SORBEL_LOG_DIR", "");
  EXPECT_FALSE(open_runtime_log(read_engine_settings().log_dir, "pipe", "r1", {}).has_file());
}

// The pipeline name is optional because a run may have none; folder is the directory expected
// under the log directory.
struct FolderCase { const char* name; std::optional<std::string> pipeline; const char* folder; };
class RuntimeLogFolder : public testing::TestWithParam<FolderCase> {};
TEST_P(RuntimeLogFolder, SanitisesName) {
  ScratchDir dir;
  // The logs folder does not exist yet, so opening the log has to create it as well as the
  // pipeline's own folder.
  EnvOverride env("SORBEL_LOG_DIR", (dir / "logs").string());
  {
    // The inner scope ends the log's life before the file is read back.
    RunLog log = open_runtime_log(read_engine_settings().log_dir, GetParam().pipeline, "r1", {});
    ASSERT_TRUE(log.has_file());
    write_run_event(log, RunStarted{2});
  }
  auto file = dir / "logs" / GetParam().folder / "runtime.log";
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(file_lines(file).size(), 1u);
}
// Blanks around the name are trimmed, leading dots are dropped and separators become underscores.
// So "../data" turns into "_data" and cannot leave the log directory, and "  a:b  " turns into
// "a_b". A name with nothing left, such as "...", falls back to "pipeline", as an absent one does.
// Bytes outside ASCII pass through unchanged.
INSTANTIATE_TEST_SUITE_P(Cases, RuntimeLogFolder,
                         testing::Values(FolderCase{"parent_escape", "../data", "_data"},
                                         FolderCase{"colon_spaces", "  a:b  ", "a_b"},
                                         FolderCase{"only_dots", "...", "pipeline"},
                                         FolderCase{"absent", std::nullopt, "pipeline"},
                                         FolderCase{"blank", "   ", "pipeline"},
                                         FolderCase{"tab_trimmed_first", "\tsales\t", "sales"},
                                         FolderCase{"unicode_kept", "d\xC3\xA9j\xC3\xA0 vu", "d\xC3\xA9j\xC3\xA0 vu"}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(WriteRunEvent, RunsAppendToOneFile) {
  ScratchDir dir;
  EnvOverride env("SORBEL_LOG_DIR", dir.path().string());
  // Each run opens the same file anew, so opening must append: three events from each of two runs
  // make six lines, with run-a's still in front. Truncating on open would leave three.
  for (const char* run : {"run-a", "run-b"}) {
    RunLog log = open_runtime_log(read_engine_settings().log_dir, "p", run, sample_nodes());
    write_run_event(log, RunStarted{1});
    write_run_event(log, StageFinished{std::nullopt, "n1", "view", NodeStatus::Error, "timed out", std::nullopt, 3});
    write_run_event(log, RunFinished{RunStatus::Error, 4});
  }
  auto lines = file_lines(dir / "p" / "runtime.log");
  ASSERT_EQ(lines.size(), 6u);
  std::vector<std::string> run_ids;
  for (const auto& l : lines) {
    // Parsing line by line proves that each one is a complete JSON document.
    Json j = Json::parse(l);
    run_ids.push_back(j["run_id"]);
    EXPECT_TRUE(j.contains("ts"));
  }
  EXPECT_EQ(run_ids, (std::vector<std::string>{"run-a", "run-a", "run-a", "run-b", "run-b", "run-b"}));
  EXPECT_EQ(Json::parse(lines[1])["category"], "timeout");
}

TEST(WriteRunEvent, UnwritableFolderIsSilent) {
  ScratchDir dir;
  // A regular file stands where the log directory should be, so no folder can be made below it.
  // Unlike a permission bit, this also stops a test run as root.
  write_file(dir / "blocker", "x");
  EnvOverride env("SORBEL_LOG_DIR", (dir / "blocker").string());
  RunLog log = open_runtime_log(read_engine_settings().log_dir, "p", "r", {});
  EXPECT_FALSE(log.has_file());
  write_run_event(log, RunStarted{1});  // nothing to write to, nothing thrown
}
