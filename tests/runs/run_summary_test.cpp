// The texts every front end shows for a run: the summary block and a partial run's rows.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "engine/runs/run_summary.h"

namespace sorbel {
namespace {

// A nullopt row count stands for rows that were not counted, which the summary has to keep apart
// from a count of 0.
NodeRunStatus node(NodeStatus status, std::optional<std::uint64_t> rows,
                   std::optional<std::string> note = std::nullopt) {
  NodeRunStatus n;
  n.status = status;
  n.rows = rows;
  n.note = std::move(note);
  return n;
}

// The id a_node_id_of_twenty_ has exactly 20 characters, the width of the id column, so one space
// follows it, while src gets 17 spaces of padding before that space. The second line of the error
// is printed as it is, without indent.
TEST(RunSummaryText, FailedIncompleteUnrecordedRun) {
  RunResult r;
  r.status = RunStatus::Error;
  r.duration_ms = 42;
  r.error = "first line\nsecond line";
  r.incomplete = true;
  r.nodes["a_node_id_of_twenty_"] = node(NodeStatus::Ok, 3);
  r.nodes["src"] = node(NodeStatus::Ok, std::nullopt, " \t\n");  // a blank note is not shown
  r.nodes["zz"] = node(NodeStatus::Error, 0, "bad cast");
  r.nodes["zzz_skipped"] = node(NodeStatus::Skipped, std::nullopt, "not run: zz failed");
  EXPECT_EQ(run_summary_text(r, /*recorded=*/false),
            "status   : error\n"
            "recorded : no - see the message above; the run itself is not repeated\n"
            "duration : 42 ms\n"
            "error    : first line\nsecond line\n"
            "incomplete: stopped early - the rows produced are correct and are not all of them; "
            "nothing downstream ran\n"
            "  a_node_id_of_twenty_ ok (3 rows)\n"
            // An ok node whose rows were not counted says so; one that did not run has none.
            "  src                  ok (rows not counted)\n"
            "  zz                   error (0 rows) - bad cast\n"
            "  zzz_skipped          skipped - not run: zz failed\n");
}

// The status is left at its default, which prints as ok. A given reason replaces the words
// "stopped early"; the rest of that line stays the same.
TEST(RunSummaryText, RecordedRunShowsNoRecordedLineAndNamesTheStopReason) {
  RunResult r;
  r.duration_ms = 7;
  r.incomplete = true;
  r.incomplete_reason = "row limit reached";
  EXPECT_EQ(run_summary_text(r, /*recorded=*/true),
            "status   : ok\n"
            "duration : 7 ms\n"
            "incomplete: row limit reached - the rows produced are correct and are not all of "
            "them; nothing downstream ran\n");
}

// Another node's preview goes in first, so a lookup that took the first entry instead of matching
// the id t would print column x and fail.
RunResult with_preview(std::vector<std::string> columns, std::vector<Json> rows) {
  RunResult r;
  NodePreview p;
  p.node_id = "t";
  p.columns = std::move(columns);
  for (auto& row : rows) p.rows.emplace_back(std::move(row));
  r.preview.push_back(NodePreview{"other", {"x"}, {JsonValue(Json::array({1}))}, {}});
  r.preview.push_back(std::move(p));
  return r;
}

// nlohmann's dump writes null for infinities and NaN, so these cells need texts of their own. A
// null, a missing member and a column past the end of an array row all give an empty cell that
// keeps its tab.
TEST(TargetRowsText, CellsAsDuckdbShowsThem) {
  const double inf = std::numeric_limits<double>::infinity();
  RunResult r = with_preview(
      {"a", "b", "c"},
      {Json{{"a", "text"}, {"b", nullptr}, {"c", 1.5}},
       Json{{"c", Json::array({1, "x"})}, {"a", -inf}},  // members in any order, "b" missing
       Json::array({inf, std::nan("")}),                // an array row shorter than the columns
       Json{{"a", Json{{"k", "v"}}}, {"b", true}, {"c", 12}}});
  EXPECT_EQ(target_rows_text(r, "t"),
            "\na\tb\tc\n"
            "text\t\t1.5\n"
            "-Infinity\t\t[1,\"x\"]\n"
            "Infinity\tNaN\t\n"
            "{\"k\":\"v\"}\ttrue\t12\n");
}

// A preview without rows still prints its header. With no preview at all, the note appears after
// an ok run, and a failed run prints nothing.
TEST(TargetRowsText, WithoutAPreviewOnlyASuccessfulRunSaysSo) {
  RunResult r = with_preview({"a"}, {});
  EXPECT_EQ(target_rows_text(r, "t"), "\na\n");
  EXPECT_EQ(target_rows_text(r, "sink"),
            "\n(no rows to show for sink: it produces no output relation)\n");
  r.status = RunStatus::Error;
  EXPECT_EQ(target_rows_text(r, "sink"), "");
}

}  // namespace
}  // namespace sorbel
