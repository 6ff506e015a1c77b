// The run's event path ends each stage once: a view whose rows its readers compute, and a sink
// without its count, end when the run settles them, with the status and rows of their records;
// a later failure of a waiting view takes its place; a count learnt after an end is not a
// second end.

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "engine/exec/loop/internal.h"

namespace sorbel {
namespace {

StageFinished loop_end(const std::string& node, const std::string& kind, NodeStatus status,
                       std::optional<std::uint64_t> rows) {
  StageFinished f;
  f.node_id = node;
  f.kind = kind;
  f.status = status;
  f.rows = rows;
  return f;
}

// Flattens an event to one line so that a whole sequence compares with a single EXPECT_EQ. A
// missing row count prints as "-", which keeps it apart from a count of zero, printed as "0". An
// event of a type not named here shows as "other" and so breaks the comparison.
std::string loop_event_text(const RunLogEvent& event) {
  if (const auto* f = std::get_if<StageFinished>(&event))
    return fmt::format("end {} {} {}", f->node_id, status_name(f->status),
                       f->rows ? std::to_string(*f->rows) : std::string("-"));
  if (const auto* s = std::get_if<StageStarted>(&event)) return "start " + s->node_id;
  if (std::holds_alternative<RunFinished>(event)) return "finished";
  return "other";
}

NodeRunStatus loop_record(NodeStatus status, std::optional<std::uint64_t> rows) {
  NodeRunStatus r;
  r.status = status;
  r.rows = rows;
  return r;
}

// One scenario: emitted goes through LoopEvents in order, records is what release_held gets
// afterwards, and seen is the text expected at the callback, with the closing "finished" that the
// test body emits itself.
struct LoopEventsCase {
  std::string name;
  std::vector<RunLogEvent> emitted;
  std::map<std::string, NodeRunStatus> records;  // as the run settled them
  std::vector<std::string> seen;
};

// In the first case v's end without a count is held back, out's end with 2 passes at once, and v's
// second end, now with 2, is the one that gets through.
TEST(LoopEventsTest, EachStageEndsOnceWithItsFinalWord) {
  const std::vector<LoopEventsCase> cases = {
      {"the sink's count fills the view's one end",
       {StageStarted{"v", "V", "view"}, loop_end("v", "view", NodeStatus::Ok, {}), StageStarted{"out", "Out", "sink"},
        loop_end("out", "sink", NodeStatus::Ok, 2), loop_end("v", "view", NodeStatus::Ok, 2)},
       {{"v", loop_record(NodeStatus::Ok, 2)}, {"out", loop_record(NodeStatus::Ok, 2)}},
       {"start v", "start out", "end out ok 2", "end v ok 2", "finished"}},
      {"a count after an end is not a second end",
       {loop_end("src", "view", NodeStatus::Ok, 3), loop_end("src", "view", NodeStatus::Ok, 3)},
       {{"src", loop_record(NodeStatus::Ok, 3)}},
       {"end src ok 3", "finished"}},
      {"a waiting view that is blamed ends in error, once",
       {loop_end("chk", "view", NodeStatus::Ok, {}), loop_end("chk", "view", NodeStatus::Error, {}),
        loop_end("out", "sink", NodeStatus::Skipped, {})},
       {{"chk", loop_record(NodeStatus::Error, {})}, {"out", loop_record(NodeStatus::Skipped, {})}},
       {"end chk error -", "end out skipped -", "finished"}},
      {"a view no stage read ends as the run settled it",
       {loop_end("v", "view", NodeStatus::Ok, {}), loop_end("out", "sink", NodeStatus::Stopped, {})},
       {{"v", loop_record(NodeStatus::Stopped, {})}, {"out", loop_record(NodeStatus::Stopped, {})}},
       {"end out stopped -", "end v stopped -", "finished"}},
      {"a sink's count from its profile comes in its one end",
       {loop_end("out", "sink", NodeStatus::Ok, {}), loop_end("out", "sink", NodeStatus::Ok, 7)},
       {{"out", loop_record(NodeStatus::Ok, 7)}},
       {"end out ok 7", "finished"}},
  };
  for (const LoopEventsCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> seen;
    const EventCallback callback = [&](RunLogEvent e) { seen.push_back(loop_event_text(e)); };
    LoopEvents events(callback);
    // One map serves all cases: v, chk and src are each views read by out. In the second case src
    // already has its count of 3, so its first end passes at once and the repeat is dropped.
    events.hold_view_ends({{"v", {"out"}}, {"chk", {"out"}}, {"src", {"out"}}});
    for (const RunLogEvent& e : c.emitted) events.emit(e);
    // Must come before RunFinished, or ends still held would follow "finished". In the fourth case
    // v was emitted as ok, but its record says stopped, so the release prints "end v stopped -"
    // after out's own end.
    events.release_held(c.records);
    events.emit(RunFinished{});
    EXPECT_EQ(seen, c.seen);
  }
}

}  // namespace
}  // namespace sorbel
