/*
 * Checks the append-only log of materialization events, one JSON object per line, and the helpers
 * that tell which runs are still referred to. Events made by the fixture are appended to a log in
 * the workspace and read back, with damaged lines and a held lock in the way.
 */
#include <gtest/gtest.h>

#include "engine/exec/run_records/store_lock.h"
#include "engine/records/materialization_log.h"
#include "tests/records/run_records_support.h"

namespace sorbel {
namespace {

using namespace run_records_support;

class MaterializationLog : public Workspace {
 protected:
  // Leaves releaseId and partitionKey unset, so a written line has no key for them.
  static Event event(std::string id, std::optional<std::string> run = std::nullopt) {
    return Event{std::move(id), "p", std::move(run), std::nullopt, std::nullopt, "manual",
                 "2026-03-01T00:00:00+00:00", {"a"}};
  }
};

// Six lines end up in the log and two of them are events. mat-1 is read despite its unknown key,
// null run id and "\r\n"; the others fail as no JSON, a repeated key, missing assets and a torn
// end.
TEST_F(MaterializationLog, AppendsEndATornLineAndReadingSkipsBadLines) {
  fs::create_directories(ws() / ".sorbel");
  write_file(materializations_log_path(ws()),
             R"({"eventId":"mat-1","pipelineId":"p","runId":null,"trigger":"manual",)"
             R"("committedAt":"t","assets":[],"extra":{"x":1}})" "\r\n"
             "not json\n"
             R"({"eventId":"mat-2","eventId":"mat-2","pipelineId":"p","trigger":"m","committedAt":"t","assets":[]})" "\n"
             R"({"eventId":"mat-3","pipelineId":"p","trigger":"m","committedAt":"t"})" "\n"
             R"({"eventId":"torn)");
  ASSERT_TRUE(append_materialization_event(ws(), event("mat-4", "run-4")));
  std::string text = read_file(materializations_log_path(ws()));
  // The append first ends the torn line. Without that newline mat-4 would be glued to it and lost
  // as well.
  EXPECT_TRUE(text.ends_with(
      "{\"eventId\":\"torn\n"
      R"({"eventId":"mat-4","pipelineId":"p","runId":"run-4","trigger":"manual",)"
      R"("committedAt":"2026-03-01T00:00:00+00:00","assets":["a"]})" "\n"))
      << text;
  auto events = read_materialization_events(ws());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].eventId, "mat-1");
  EXPECT_FALSE(events[0].runId);
  EXPECT_EQ(events[1], event("mat-4", "run-4"));
}

TEST_F(MaterializationLog, AppendWaitsForTheLogsStoreLockAndNeverWritesWithoutIt) {
  LockHolder holder(store_lock_path(ws(), "store", kMaterializationLogStore));
  ASSERT_TRUE(holder.holding());
  auto blocked = append_materialization_event(ws(), event("mat-1"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Timed out waiting to write materializations");
  // The log is not even created while the lock is held elsewhere.
  EXPECT_FALSE(fs::exists(materializations_log_path(ws())));
  holder.kill_holder();
  EXPECT_TRUE(append_materialization_event(ws(), event("mat-1")));
  EXPECT_EQ(read_materialization_events(ws()).size(), 1u);
}

TEST_F(MaterializationLog, PruneMarkerAndReferencedRuns) {
  EXPECT_FALSE(read_pruned_marker(ws()));
  fs::create_directories(ws() / ".sorbel");
  write_file(pruned_marker_path(ws()), " \n\t");
  // A marker of nothing but whitespace counts as none, and whitespace around a time is trimmed.
  EXPECT_FALSE(read_pruned_marker(ws()));
  write_file(pruned_marker_path(ws()), " 2026-01-01T00:00:00+00:00\n");
  EXPECT_EQ(read_pruned_marker(ws()), "2026-01-01T00:00:00+00:00");

  // The union of both sources: r2 is in each and comes out once, and absent ids are dropped.
  EXPECT_EQ(collect_referenced_run_ids({event("e1", "r2"), event("e2"), event("e3", "r1")},
                                       {std::string("r2"), std::nullopt, std::string("r0")}),
            (std::set<std::string>{"r0", "r1", "r2"}));
  write_file(ws() / ".sorbel" / "deliveries.json",
             R"({"d1":{"deliveryId":"d1","runId":"r9"},"d2":{"deliveryId":"d2","runId":null}})");
  EXPECT_EQ(delivery_ledger_run_ids(ws()),
            (std::vector<std::optional<std::string>>{"r9", std::nullopt}));
  // One run id of the wrong type empties the whole answer.
  write_file(ws() / ".sorbel" / "deliveries.json", R"({"d1":{"runId":5}})");
  EXPECT_TRUE(delivery_ledger_run_ids(ws()).empty());
}

}  // namespace
}  // namespace sorbel
