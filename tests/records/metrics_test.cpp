/*
 * Checks the Prometheus text document that describes the newest run of each pipeline, and the two
 * ways to produce it. render_prometheus_metrics builds it from every history in the workspace,
 * while updated_metrics_document rewrites one pipeline's lines in an existing document. The whole
 * render is first pinned as exact text and then serves as the reference the update must match, or
 * the update must decline. The last tests cover the file itself: writers in several processes, and
 * a copy read ahead of time that may have gone stale.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "engine/records/run_history.h"
#include "engine/records/run_metrics.h"
#include "engine/records/run_receipts.h"
#include "engine/records/run_recording.h"
#include "tests/records/run_records_support.h"

namespace sorbel {
namespace {

using namespace run_records_support;

class Metrics : public Workspace {
 protected:
  // Writes the history file directly, replacing what was there, so no event or metrics file comes
  // with it. It also skips the name check of record_run_history, which refuses a backslash such as
  // the one in the quoted name used below. Records go oldest first; the last one is the newest
  // run.
  void history(const std::string& pipeline, const std::vector<RunRecord>& records) {
    fs::create_directories(ws() / "runs");
    write_file(run_history_path(ws(), pipeline), run_history_text(records));
  }
};

// The headers of the ten families in document order. The index is what ties them to the sections
// given to document().
constexpr std::string_view kHelp[] = {
    "# HELP sorbel_run_last_status 1 when the pipeline's most recent run succeeded, 0 when it "
    "failed or was cancelled.\n# TYPE sorbel_run_last_status gauge\n",
    "# HELP sorbel_run_last_unchanged 1 when the most recent run checked its sources, found "
    "nothing changed and wrote nothing. Such a run is a success, so sorbel_run_last_status is 1 "
    "for it too - this is what separates a poll that is working and finding nothing from one "
    "that is ingesting.\n# TYPE sorbel_run_last_unchanged gauge\n",
    "# HELP sorbel_run_last_duration_seconds Wall-clock duration of the most recent run.\n"
    "# TYPE sorbel_run_last_duration_seconds gauge\n",
    "# HELP sorbel_run_last_rows Rows written across all sinks in the most recent run.\n"
    "# TYPE sorbel_run_last_rows gauge\n",
    "# HELP sorbel_run_last_timestamp_seconds Unix time the most recent run started.\n"
    "# TYPE sorbel_run_last_timestamp_seconds gauge\n",
    "# HELP sorbel_runs_window Runs by status within the retained history window (not a "
    "lifetime counter).\n# TYPE sorbel_runs_window gauge\n",
    "# HELP sorbel_node_last_duration_seconds Per-node duration of the most recent run, by "
    "component. \"The run got slower\" answered by which stage, not by polling the UI.\n"
    "# TYPE sorbel_node_last_duration_seconds gauge\n",
    "# HELP sorbel_node_last_rows Rows each node reported in the most recent run. Absent is not "
    "zero: a node the run never reached emits nothing.\n# TYPE sorbel_node_last_rows gauge\n",
    "# HELP sorbel_metrics_pipelines Pipelines contributing a label value to this document.\n"
    "# TYPE sorbel_metrics_pipelines gauge\n",
    "# HELP sorbel_metrics_pipelines_omitted Pipelines left out because the label budget was "
    "reached. Alert on this being above zero: those pipelines are not being monitored.\n"
    "# TYPE sorbel_metrics_pipelines_omitted gauge\n",
};

// Expects ten sections, one for each header and in the same order. An empty section leaves its
// header standing alone, as a family without lines is still announced.
std::string document(const std::vector<std::string>& section_lines) {
  std::string doc;
  for (std::size_t i = 0; i < 10; ++i) doc += std::string(kHelp[i]) + section_lines[i];
  return doc;
}

// Neither the receipts folder nor a history that does not parse counts as a pipeline, and neither
// is counted as omitted. A workspace that does not exist gives no document at all.
TEST_F(Metrics, ReceiptsOnlyGiveTheBareDocument) {
  fs::create_directories(ws() / "runs" / "receipts");
  write_file(ws() / "runs" / "broken.json", "{");
  auto doc = render_prometheus_metrics(ws());
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc, document({"", "", "", "", "", "", "", "", "sorbel_metrics_pipelines 0\n",
                            "sorbel_metrics_pipelines_omitted 0\n"}));
  EXPECT_FALSE(render_prometheus_metrics(ws() / "nowhere"));
}

TEST_F(Metrics, ExactDocumentWithEscapingOrderAndWindows) {
  // Three runs that fall into three different window counts: error, unchanged and ok. The
  // unchanged run has status "ok" but is counted under "unchanged" alone, so each count for this
  // pipeline is 1 except cancelled.
  RunRecord older = record_at("2026-03-01T07:00:00+00:00", "error");
  RunRecord unchanged = record_at("2026-03-01T07:00:01+00:00");
  unchanged.unchanged = true;
  RunRecord newest = record_at("2026-03-01T08:00:00.5+00:00");
  newest.duration_ms = 1500;
  newest.rows = 9;
  // Node a has everything, c lacks a component and a row count, and d has no measurements. So a
  // gives two lines, c one line without a component label, and d none. The 60000 ms become 60 and
  // the 7 ms become 0.007.
  newest.nodes = {{"a\nb", "snk.csv", 60000, 9}, {"c", std::nullopt, 7, std::nullopt},
                  {"d", std::nullopt, std::nullopt, std::nullopt}};
  history("q\"x\\n", {older, unchanged, newest});
  RunRecord cancelled = record_at("2026-03-01T08:00:00+00:00", "cancelled");
  history("b", {cancelled});
  // "interrupted" is none of the four statuses in the window, so this pipeline has four zeros
  // there, and its last status is 0.
  history("a", {record_at("2026-03-01T08:00:00.9+00:00", "interrupted")});
  // A start that cannot be read costs this pipeline its timestamp line and puts it last; its other
  // lines are written as usual.
  history("late", {record_at("not a time")});
  // The name holds a backslash and the letter n, not a newline, so the backslash is doubled. The
  // node name "a\nb" does hold a newline, which is written as a backslash and an n.
  const std::string q = R"(pipeline="q\"x\\n")";
  auto doc = render_prometheus_metrics(ws());
  ASSERT_TRUE(doc);
  // Pipelines are ordered by the whole second of their newest run. The fractions .9, 0 and .5 are
  // dropped, so a, b and the quoted name share 1772352000 and fall back to order by name, although
  // a started last.
  EXPECT_EQ(*doc, document({
      // Same second: by name; unreadable time last.
      "sorbel_run_last_status{pipeline=\"a\"} 0\nsorbel_run_last_status{pipeline=\"b\"} 0\n"
      "sorbel_run_last_status{" + q + "} 1\nsorbel_run_last_status{pipeline=\"late\"} 1\n",
      "sorbel_run_last_unchanged{pipeline=\"a\"} 0\nsorbel_run_last_unchanged{pipeline=\"b\"} 0\n"
      "sorbel_run_last_unchanged{" + q + "} 0\nsorbel_run_last_unchanged{pipeline=\"late\"} 0\n",
      "sorbel_run_last_duration_seconds{pipeline=\"a\"} 0\n"
      "sorbel_run_last_duration_seconds{pipeline=\"b\"} 0\n"
      "sorbel_run_last_duration_seconds{" + q + "} 1.5\n"
      "sorbel_run_last_duration_seconds{pipeline=\"late\"} 0\n",
      "sorbel_run_last_rows{pipeline=\"a\"} 0\nsorbel_run_last_rows{pipeline=\"b\"} 0\n"
      "sorbel_run_last_rows{" + q + "} 9\nsorbel_run_last_rows{pipeline=\"late\"} 0\n",
      "sorbel_run_last_timestamp_seconds{pipeline=\"a\"} 1772352000\n"
      "sorbel_run_last_timestamp_seconds{pipeline=\"b\"} 1772352000\n"
      "sorbel_run_last_timestamp_seconds{" + q + "} 1772352000\n",
      "sorbel_runs_window{pipeline=\"a\",status=\"ok\"} 0\n"
      "sorbel_runs_window{pipeline=\"a\",status=\"error\"} 0\n"
      "sorbel_runs_window{pipeline=\"a\",status=\"cancelled\"} 0\n"
      "sorbel_runs_window{pipeline=\"a\",status=\"unchanged\"} 0\n"
      "sorbel_runs_window{pipeline=\"b\",status=\"ok\"} 0\n"
      "sorbel_runs_window{pipeline=\"b\",status=\"error\"} 0\n"
      "sorbel_runs_window{pipeline=\"b\",status=\"cancelled\"} 1\n"
      "sorbel_runs_window{pipeline=\"b\",status=\"unchanged\"} 0\n"
      "sorbel_runs_window{" + q + ",status=\"ok\"} 1\n"
      "sorbel_runs_window{" + q + ",status=\"error\"} 1\n"
      "sorbel_runs_window{" + q + ",status=\"cancelled\"} 0\n"
      "sorbel_runs_window{" + q + ",status=\"unchanged\"} 1\n"
      "sorbel_runs_window{pipeline=\"late\",status=\"ok\"} 1\n"
      "sorbel_runs_window{pipeline=\"late\",status=\"error\"} 0\n"
      "sorbel_runs_window{pipeline=\"late\",status=\"cancelled\"} 0\n"
      "sorbel_runs_window{pipeline=\"late\",status=\"unchanged\"} 0\n",
      "sorbel_node_last_duration_seconds{" + q + ",node=\"a\\nb\",component=\"snk.csv\"} 60\n"
      "sorbel_node_last_duration_seconds{" + q + ",node=\"c\"} 0.007\n",
      "sorbel_node_last_rows{" + q + ",node=\"a\\nb\",component=\"snk.csv\"} 9\n",
      "sorbel_metrics_pipelines 4\n",
      "sorbel_metrics_pipelines_omitted 0\n"}));
}

// Pipeline i starts i seconds after midnight, so age follows the number: 1003 pipelines against a
// budget of 1000 leave out p0000, p0001 and p0002, and p0003 is the oldest one written. The
// four-digit names keep "p0002" from matching inside another name.
TEST_F(Metrics, LabelBudgetLeavesOutTheOldest) {
  for (int i = 0; i < 1003; ++i)
    history(fmt::format("p{:04}", i), {record_at(fmt::format("2026-03-01T{:02}:{:02}:{:02}+00:00",
                                                            i / 3600, i / 60 % 60, i % 60))});
  auto doc = render_prometheus_metrics(ws());
  ASSERT_TRUE(doc);
  EXPECT_NE(doc->find("sorbel_metrics_pipelines 1000\n"), std::string::npos);
  EXPECT_NE(doc->find("sorbel_metrics_pipelines_omitted 3\n"), std::string::npos);
  EXPECT_EQ(doc->find("pipeline=\"p0002\""), std::string::npos);
  EXPECT_NE(doc->find("pipeline=\"p0003\""), std::string::npos);
}

// record_run_history writes the file itself, with no separate call. 2000 ms come out as "2",
// without a decimal part, and no temporary file stays behind in the folder.
TEST_F(Metrics, WrittenAfterEachRecordedRun) {
  RunRecord r = record_at("2026-03-01T08:00:00+00:00");
  r.duration_ms = 2000;
  ASSERT_TRUE(record_run_history(ws(), "p", r));
  std::string prom = read_file(ws() / "logs" / "sorbel_metrics.prom");
  EXPECT_NE(prom.find("sorbel_run_last_duration_seconds{pipeline=\"p\"} 2\n"), std::string::npos);
  for (const auto& e : fs::directory_iterator(ws() / "logs"))
    EXPECT_EQ(e.path().filename(), "sorbel_metrics.prom");
}

// A run updates the document from its own history: the result is what a whole render of the
// workspace gives, and the other pipelines' histories are not read for it.
TEST_F(Metrics, ARunUpdatesTheDocumentFromItsOwnHistoryAlone) {
  // This state is rendered once as the starting document for each case and for the edits further
  // down. It has a pipeline with node lines, one without, and one whose time does not read.
  RunRecord newest = record_at("2026-03-01T08:00:00.5+00:00");
  newest.nodes = {{"a\nb", "snk.csv", 60000, 9}};
  history("q\"x\\n", {record_at("2026-03-01T07:00:00+00:00", "error"), newest});
  history("b", {record_at("2026-03-01T08:00:00+00:00", "cancelled")});
  history("late", {record_at("not a time")});
  auto before = render_prometheus_metrics(ws());
  ASSERT_TRUE(before);
  struct Case {
    const char* name;
    std::string pipeline;
    std::vector<RunRecord> records;
  };
  // Each case replaces one pipeline's history. Together they move its lines forward, to the end,
  // between others of the same second and to the front, and make node lines appear, change or go
  // away.
  const std::vector<Case> cases = {
      {"a pipeline it holds runs again, newest now", "b",
       {record_at("2026-03-01T08:00:00+00:00", "cancelled"), record_at("2026-03-02T09:00:00+00:00")}},
      {"a pipeline's first run, oldest of all", "new", {record_at("2026-02-01T00:00:00+00:00", "error")}},
      {"a run whose start does not read", "late", {record_at("not a time"), record_at("still not")}},
      // Same second as "b" and the quoted name: between them by name, after b's lines.
      {"a first run in the same second as others", "c", {record_at("2026-03-01T08:00:00.2+00:00")}},
      {"a first run in the same second, its name first", "a", {record_at("2026-03-01T08:00:00+00:00")}},
      {"a pipeline with node lines runs again without them", "q\"x\\n",
       {record_at("2026-03-01T07:00:00+00:00", "error"), record_at("2026-03-03T00:00:00+00:00", "error")}},
      {"a pipeline with node lines runs again with others", "q\"x\\n",
       [] {
         // The start stays within the same second, so the pipeline keeps its place while its node
         // lines change: z is new and comes first, in the record's order, and the other node loses
         // its component and its row count.
         RunRecord r = record_at("2026-03-01T08:00:00.7+00:00");
         r.nodes = {{"z", "src.csv", 5, 1}, {"a\nb", std::nullopt, 3, std::nullopt}};
         return std::vector<RunRecord>{r};
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the workspace back to the state that "before" was rendered from, so that a case does
    // not see the history left by the previous one.
    fs::remove_all(ws() / "runs");
    history("q\"x\\n", {record_at("2026-03-01T07:00:00+00:00", "error"), newest});
    history("b", {record_at("2026-03-01T08:00:00+00:00", "cancelled")});
    history("late", {record_at("not a time")});
    history(c.pipeline, c.records);
    auto whole = render_prometheus_metrics(ws());
    ASSERT_TRUE(whole);
    // The update is given the old document and the one changed history; the reference is rendered
    // from the files. KnownHistory holds a pointer, so the records must outlive the call.
    EXPECT_EQ(updated_metrics_document(*before, KnownHistory{c.pipeline, &c.records}), *whole);
  }

  // What it cannot read back as its own it leaves to a whole render.
  const std::vector<RunRecord> one = {record_at("2026-03-01T08:00:00+00:00")};
  // No document comes back here, which tells the caller to render the whole instead of patching
  // text it does not recognize.
  EXPECT_FALSE(updated_metrics_document("# HELP something else\n", KnownHistory{"b", &one}));
  struct Edit {
    const char* name;
    std::string from, to;
  };
  // Lines taken from the starting document as exact text. If its values or their format change,
  // these have to change with it.
  const std::string b_rows = "sorbel_run_last_rows{pipeline=\"b\"} 0\n";
  const std::string b_window = "sorbel_runs_window{pipeline=\"b\",status=\"error\"} 0\n";
  const std::string late_status = "sorbel_run_last_status{pipeline=\"late\"} 1\n";
  // Each edit damages the document in one way, and the update of "b" must then decline. Some of
  // the damage is in lines of other pipelines, so the whole document is checked and not just the
  // part being replaced. Four pipelines left out beside three written ones cannot be right either,
  // as the budget had room for them.
  for (const Edit& e : std::vector<Edit>{
           {"a pipeline count that is not the lines'", "sorbel_metrics_pipelines 3", "sorbel_metrics_pipelines 2"},
           {"pipelines left out", "sorbel_metrics_pipelines_omitted 0", "sorbel_metrics_pipelines_omitted 4"},
           {"the pipeline's lines twice", b_rows, b_rows + b_rows},
           {"the pipeline's lines apart", b_window, "sorbel_runs_window{pipeline=\"q\\\"x\\\\n\",status=\"ok\"} 1\n" + b_window},
           {"a line missing", b_rows, ""},
           {"another pipeline's line missing", late_status, ""},
           {"a line that names no pipeline", late_status, "sorbel_run_last_status 1\n"},
           {"a family out of order", "# HELP sorbel_run_last_rows", "# HELP sorbel_run_last_roes"},
       }) {
    SCOPED_TRACE(e.name);
    std::string edited = *before;
    const std::size_t at = edited.find(e.from);
    // Without this check an edit whose text is not found would go unnoticed as an edit.
    ASSERT_NE(at, std::string::npos);
    edited.replace(at, e.from.size(), e.to);
    EXPECT_FALSE(updated_metrics_document(edited, KnownHistory{"b", &one}));
  }

  // Through the file: another pipeline's history that has since become unreadable keeps its
  // lines, as that history is never read.
  fs::create_directories(ws() / "logs");
  write_file(ws() / "logs" / "sorbel_metrics.prom", *before);
  // A whole render would drop "late" now, as a history that does not parse gives no lines. Finding
  // it in the file shows that the update path was taken.
  write_file(run_history_path(ws(), "late"), "{");
  ASSERT_TRUE(write_metrics_file(ws(), KnownHistory{"b", &one}));
  EXPECT_NE(read_file(ws() / "logs" / "sorbel_metrics.prom").find("pipeline=\"late\""), std::string::npos);
}

// Past the label budget a run still updates the document from its own history alone, and the
// result is what a whole render gives: the pipeline last written makes way, or the run's own
// pipeline is the one left out, and the count of those left out follows.
TEST_F(Metrics, ARunUpdatesTheDocumentPastTheLabelBudget) {
  // Pipeline i's newest run starts i seconds into the day; the oldest two are left out of 1002.
  auto at = [](int i) {
    // For example, 500 gives 00:08:20. The time rises with the number, so among 1002 pipelines
    // p0000 and p0001 are left out and p0002 is the last one written.
    return fmt::format("2026-03-01T{:02}:{:02}:{:02}+00:00", i / 3600, i / 60 % 60, i % 60);
  };
  // Removes the histories of the previous case first, as a leftover "new" would shift every count.
  auto lay_out = [&](int pipelines) {
    fs::remove_all(ws() / "runs");
    for (int i = 0; i < pipelines; ++i) history(fmt::format("p{:04}", i), {record_at(at(i))});
  };
  struct Case {
    const char* name;
    int pipelines;  // before the run, each with a history
    std::string pipeline;
    std::vector<RunRecord> records;
    std::string omitted;  // after the run
  };
  const std::string newest = "2026-03-02T00:00:00+00:00", oldest = "2026-02-01T00:00:00+00:00";
  // The expected count is the number of pipelines after the run less 1000. With 1002 before it, a
  // first run makes 1003 and leaves out 3, whether "new" pushes p0002 out or is itself too old. A
  // pipeline that already has a history keeps the count at 2: when p0000 becomes the newest, p0002
  // takes its place among those left out. "p0700x" shares its second with p0700 and sorts right
  // after it by name.
  const std::vector<Case> cases = {
      {"a written pipeline runs again, newest now", 1002, "p0500", {record_at(at(500)), record_at(newest)}, "2"},
      {"a written pipeline runs again in its place", 1002, "p0500", {record_at(at(500)), record_at(at(500))}, "2"},
      {"the last written runs again, newest now", 1002, "p0002", {record_at(at(2)), record_at(newest)}, "2"},
      {"a first run makes the last written go", 1002, "new", {record_at(newest)}, "3"},
      {"a first run among them, its name between", 1002, "p0700x", {record_at(at(700))}, "3"},
      {"a first run older than all is left out", 1002, "new", {record_at(oldest)}, "3"},
      {"a left-out pipeline runs again, newest now", 1002, "p0000", {record_at(at(0)), record_at(newest)}, "2"},
      {"a left-out pipeline runs again, still oldest", 1002, "p0000", {record_at(at(0)), record_at(oldest)}, "2"},
      {"a first run past a full document", 1000, "new", {record_at(newest)}, "1"},
      {"a first run older than a full document", 1000, "new", {record_at(oldest)}, "1"},
      {"a written pipeline runs again in a full document", 1000, "p0000", {record_at(at(0)), record_at(oldest)}, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lay_out(c.pipelines);
    auto before = render_prometheus_metrics(ws());
    ASSERT_TRUE(before);
    // Comes after "before" was rendered, so the old document does not know of the run.
    history(c.pipeline, c.records);
    auto whole = render_prometheus_metrics(ws());
    ASSERT_TRUE(whole);
    // Checks the case itself: if the whole render did not leave out the stated number, the
    // comparison below would test something else.
    ASSERT_NE(whole->find("sorbel_metrics_pipelines_omitted " + c.omitted + "\n"), std::string::npos);
    auto updated = updated_metrics_document(*before, KnownHistory{c.pipeline, &c.records});
    // Declining is not accepted here; these are the cases the update has to solve without a whole
    // render.
    ASSERT_TRUE(updated);
    EXPECT_EQ(*updated, *whole);
  }

  // A written pipeline that now falls last may fall behind one left out: a whole render says.
  lay_out(1002);
  auto before = render_prometheus_metrics(ws());
  ASSERT_TRUE(before);
  // p0500 falls back to February, behind p0001, which starts on 1 March and was left out. p0001
  // should now be written, but the old document has no lines for it, so the update cannot know
  // them.
  const std::vector<RunRecord> behind = {record_at(at(500)), record_at(oldest)};
  EXPECT_FALSE(updated_metrics_document(*before, KnownHistory{"p0500", &behind}));
  // Pipelines left out of a document that had room for them.
  std::string short_of_budget;
  // Copies the document line by line without the lines of p1001 and lowers the count to 999 to
  // match. What stays wrong is that 2 pipelines are still reported as left out although one place
  // is free.
  for (std::size_t from = 0; from < before->size();) {
    // Takes the newline along with the line. This relies on the document ending in one, since npos
    // + 1 would be 0 and the loop would start over.
    const std::size_t end = before->find('\n', from) + 1;
    const std::string_view line = std::string_view(*before).substr(from, end - from);
    if (line == "sorbel_metrics_pipelines 1000\n") short_of_budget += "sorbel_metrics_pipelines 999\n";
    else if (line.find("pipeline=\"p1001\"") == std::string_view::npos) short_of_budget += line;
    from = end;
  }
  const std::vector<RunRecord> one = {record_at(newest)};
  EXPECT_FALSE(updated_metrics_document(short_of_budget, KnownHistory{"new", &one}));
}

// Runs of several pipelines ending at once, each in its own process, leave the document a whole
// render gives: every update starts from the one placed before it.
TEST_F(Metrics, RunsEndingTogetherLeaveTheWholeDocument) {
  // Each writer makes 4 runs of "shared" and 4 of its own pipeline, so "shared" gets 16 runs in
  // all and no history reaches the limit of 50.
  constexpr int kMetricsWriters = 4, kRunsEach = 8;
  std::vector<pid_t> writers;
  for (int w = 0; w < kMetricsWriters; ++w) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // As in the history tests, the child reports through its exit status and leaves by _exit, so
      // that it does not clean up the folder the others are using.
      bool ok = true;
      for (int i = 0; i < kRunsEach; ++i) {
        RunRecord r = record_at(rfc3339_now(), i % 3 == 0 ? "error" : "ok");
        // The node name changes with each run, so node lines left over from an earlier run would
        // show up as a difference from the whole render.
        r.nodes = {{fmt::format("n{}", i), "src.csv", static_cast<std::uint64_t>(i), 1}};
        // Two pipelines per writer, one of them shared by all.
        ok = record_run_history(ws(), i % 2 ? fmt::format("own{}", w) : "shared", r).has_value() && ok;
      }
      ::_exit(ok ? 0 : 1);
    }
    writers.push_back(pid);
  }
  for (pid_t pid : writers) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto whole = render_prometheus_metrics(ws());
  ASSERT_TRUE(whole);
  // Four pipelines of their own and the shared one. An update that started from an outdated file
  // would have lost one of them or brought back older lines.
  EXPECT_NE(whole->find("sorbel_metrics_pipelines 5\n"), std::string::npos);
  EXPECT_EQ(read_file(ws() / "logs" / "sorbel_metrics.prom"), *whole);
  for (const auto& e : fs::directory_iterator(ws() / "logs"))
    EXPECT_EQ(e.path().filename(), "sorbel_metrics.prom");
}

// The file read ahead of the lock stands for the file only while that file is in place: a copy
// taken before another run replaced it would drop that run's pipeline.
TEST_F(Metrics, AFileReadAheadIsUsedOnlyWhileItIsInPlace) {
  history("a", {record_at("2026-03-01T08:00:00+00:00")});
  ASSERT_TRUE(write_metrics_file(ws()));
  // The copy remembers the text it read, and current() gives that text back while the file is
  // still the one that was read.
  const MetricsFileCopy early = MetricsFileCopy::read(ws());
  ASSERT_TRUE(early.current(ws()));
  EXPECT_EQ(*early.current(ws()), read_file(ws() / "logs" / "sorbel_metrics.prom"));

  // The history is on disk as well as in "own", so that the whole render below has the same
  // records to work from.
  const std::vector<RunRecord> own = {record_at("2026-03-02T08:00:00+00:00")};
  history("p", own);
  {
    // Preparing and placing are two steps, and the file in the logs folder is replaced by place().
    auto prepared = prepare_metrics_file(ws(), KnownHistory{"p", &own}, &early);
    ASSERT_TRUE(prepared);
    ASSERT_TRUE(prepared->place());
  }
  auto whole = render_prometheus_metrics(ws());
  ASSERT_TRUE(whole);
  EXPECT_EQ(read_file(ws() / "logs" / "sorbel_metrics.prom"), *whole);

  // Replaced since: "b" is in the file now, not in the copy.
  history("b", {record_at("2026-03-03T08:00:00+00:00")});
  // Read before "b" is written to the file, which makes this copy outdated on purpose.
  const MetricsFileCopy stale = MetricsFileCopy::read(ws());
  // The records pointer is null, so the lines of "b" have to come from its history on disk.
  ASSERT_TRUE(write_metrics_file(ws(), KnownHistory{"b", nullptr}));
  EXPECT_FALSE(stale.current(ws()));
  {
    // The stale copy is handed over all the same and must be passed over. Building on it would
    // give a document with "a" and "p" but without "b", even though placing it would succeed.
    auto prepared = prepare_metrics_file(ws(), KnownHistory{"p", &own}, &stale);
    ASSERT_TRUE(prepared);
    ASSERT_TRUE(prepared->place());
  }
  whole = render_prometheus_metrics(ws());
  ASSERT_TRUE(whole);
  EXPECT_NE(whole->find("pipeline=\"b\""), std::string::npos);
  EXPECT_EQ(read_file(ws() / "logs" / "sorbel_metrics.prom"), *whole);

  // Nothing to read: no copy, and a whole render.
  fs::remove(ws() / "logs" / "sorbel_metrics.prom");
  // Reading a file that is not there is no error; the copy just never counts as current.
  EXPECT_FALSE(MetricsFileCopy::read(ws()).current(ws()));
}

// Backslashes have to be escaped before quotes and newlines. In the other order the backslash put
// before a quote would itself be doubled, and the quote would then end the label early.
TEST(PrometheusLabels, EscapeInOrder) {
  EXPECT_EQ(escape_prometheus_label("a\\nb"), "a\\\\nb");
  EXPECT_EQ(escape_prometheus_label("say \"hi\"\n"), "say \\\"hi\\\"\\n");
}

}  // namespace
}  // namespace sorbel
