// The batch work queue: backoff arithmetic (with saturation), item phases from a queue and its
// ledger at a given time, the batch summary with held claims, and the file formats.

#include "engine/orchestration/work/batch_queue.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "tests/context/context_test_support.h"

namespace sorbel {
namespace {

using testing_support::TempWorkspace;

UtcTime at_text(const std::string& text) { return *utc_time_from_text(text); }

LedgerLine attempt(std::uint64_t index, const std::string& status, const std::string& at,
                   std::optional<std::string> error = std::nullopt) {
  return LedgerLine{index, status, at, "host/1", std::move(error)};
}

WorkItem item_with(std::uint64_t index, std::optional<RetryPolicy> retry) {
  WorkItem w;
  w.batch = "b";
  w.index = index;
  w.child = "child.json";
  w.retry = std::move(retry);
  return w;
}

RetryPolicy policy(std::uint32_t max_attempts, std::string backoff, std::uint64_t initial,
                   std::uint64_t max_seconds) {
  return RetryPolicy{max_attempts, std::move(backoff), initial, max_seconds};
}

TEST(BatchQueue, RetryDelaysFollowTheBackoffRules) {
  const std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    RetryPolicy p;
    std::uint32_t attempts;
    std::uint64_t want;
  } cases[] = {
      {policy(0, "exponential", 10, 60), 1, 10},
      {policy(0, "exponential", 10, 60), 2, 20},
      {policy(0, "exponential", 10, 60), 3, 40},
      {policy(0, "exponential", 10, 60), 4, 60},
      {policy(0, "exponential", 10, 0), 4, 80},
      {policy(0, "exponential", 5, 0), 40, 5ull << 30},
      {policy(0, "fixed", 30, 10), 3, 30},        // the ceiling is for exponential waits only
      {policy(0, "Exponential", 10, 0), 3, 10},   // the word is compared exactly
      {policy(0, "exponential", 0, 0), 3, 0},
      {policy(0, "exponential", 10, 0), 0, 0},
      // Saturates instead of wrapping round to a short wait.
      {policy(0, "exponential", kMax / 2, 0), 3, kMax},
      {policy(0, "exponential", 1ull << 40, 0), 31, kMax},
      {policy(0, "exponential", 1ull << 40, 100), 31, 100},
  };
  for (const auto& c : cases)
    EXPECT_EQ(retry_delay_seconds(c.p, c.attempts), c.want)
        << c.p.backoff << " " << c.p.initialSeconds << " after " << c.attempts;
}

TEST(BatchQueue, ItemPhasesFollowTheLedgerWindowAndTheClock) {
  const auto now = at_text("2026-03-01T10:00:00+00:00");
  // No policy: failures leave the item ready, however many.
  {
    auto s = item_state(item_with(0, std::nullopt),
                        {attempt(0, "error", "2026-03-01T09:59:59+00:00", "boom"),
                         attempt(0, "error", "2026-03-01T09:59:59.5+00:00", "bang")},
                        now);
    EXPECT_EQ(s.phase, "ready");
    EXPECT_EQ(s.attempts, 2u);
    EXPECT_EQ(s.lastError, "bang");
    EXPECT_EQ(s.lastAttemptAt, "2026-03-01T09:59:59.5+00:00");
  }
  // A retry marker starts the count over; an error and a later ok is done.
  {
    auto s = item_state(item_with(0, policy(3, "fixed", 0, 0)),
                        {attempt(0, "error", "x"), attempt(0, "error", "x"),
                         attempt(0, "retry", "x"), attempt(0, "error", "x")},
                        now);
    EXPECT_EQ(s.attempts, 1u);
    EXPECT_EQ(s.phase, "ready");  // unparsable time: ready at once
    auto done = item_state(item_with(0, std::nullopt),
                           {attempt(0, "error", "a"), attempt(0, "ok", "b"), attempt(1, "error", "c")},
                           now);
    EXPECT_EQ(done.phase, "done");
    EXPECT_EQ(done.lastAttemptAt, "b");
    EXPECT_FALSE(done.lastError);
  }
  // Out of attempts, and never dead with maxAttempts 0.
  {
    std::vector<LedgerLine> three(3, attempt(4, "error", "2026-03-01T09:00:00+00:00"));
    EXPECT_EQ(item_state(item_with(4, policy(3, "fixed", 0, 0)), three, now).phase, "dead");
    EXPECT_EQ(item_state(item_with(4, policy(0, "fixed", 0, 0)), three, now).phase, "ready");
  }
  // A 300-second wait from 09:55:00: waiting one second before, ready on the dot.
  {
    auto item = item_with(2, policy(0, "fixed", 300, 0));
    std::vector<LedgerLine> l{attempt(2, "error", "2026-03-01T09:55:00+00:00")};
    auto before = item_state(item, l, at_text("2026-03-01T09:59:59+00:00"));
    EXPECT_EQ(before.phase, "waiting");
    EXPECT_EQ(before.nextAttemptAt, "2026-03-01T10:00:00+00:00");
    auto on_time = item_state(item, l, now);
    EXPECT_EQ(on_time.phase, "ready");
    EXPECT_EQ(on_time.nextAttemptAt, "2026-03-01T10:00:00+00:00");
  }
  // A wait past the last writable date holds the item there rather than wrapping round.
  {
    auto item = item_with(0, policy(0, "exponential", 1ull << 40, 0));
    std::vector<LedgerLine> l(31, attempt(0, "error", "2026-03-01T09:00:00.25+00:00"));
    auto s = item_state(item, l, now);
    EXPECT_EQ(s.phase, "waiting");
    EXPECT_EQ(s.nextAttemptAt, "9999-12-31T23:59:59+00:00");
  }
}

TEST(BatchQueue, StatusCountsItemsLedgerAndHeldClaims) {
  TempWorkspace ws;
  const std::string id = "fan-20260301T091502123";
  ws.write("batches/" + id + ".ndjson",
           "{\"v\":1,\"batch\":\"b\",\"index\":0,\"child\":\"c\",\"vars\":{}}\n"
           "{}\n"
           "\n"
           "{\"v\":1,\"batch\":\"b\",\"index\":1,\"item\":\"one\",\"child\":\"c\",\"vars\":{\"k\":\"v\"},"
           "\"retry\":{\"maxAttempts\":1}}\n"
           "{\"v\":2,\"batch\":\"b\",\"index\":9,\"child\":\"c\",\"vars\":{}}\n"
           "{\"v\":1,\"batch\":\"b\",\"index\":2,\"child\":\"c\",\"vars\":{},\"retry\":null}\n");
  ws.write("batches/" + id + ".ledger.ndjson",
           "{\"v\":1,\"index\":1,\"status\":\"error\",\"at\":\"2026-03-01T09:00:00+00:00\",\"worker\":\"w/1\",\"error\":\"no\"}\n"
           "not json\n"
           "{\"v\":1,\"index\":7,\"status\":\"ok\",\"at\":\"2026-03-01T09:30:00+00:00\",\"worker\":\"w/1\"}\n"
           "{\"v\":1,\"index\":0,\"status\":\"error\",\"at\":\"2026-03-01T08:00:00+00:00\",\"worker\":\"w/1\"}");
  auto items = read_batch_items(ws.path() / "batches" / (id + ".ndjson"));
  ASSERT_TRUE(items);
  ASSERT_EQ(items->items.size(), 3u);
  EXPECT_EQ(items->unreadable, 2u);
  EXPECT_EQ(items->items[1].vars.at("k"), "v");
  EXPECT_EQ(items->items[1].retry->backoff, "fixed");
  EXPECT_FALSE(items->items[2].retry);

  // Item 2 is being run by someone else right now.
  auto held = probe_item_claim(ws.path(), item_claim_key(id, 2));
  ASSERT_TRUE(held);
  EXPECT_FALSE(probe_item_claim(ws.path(), item_claim_key(id, 2)));

  BatchStatus s = batch_status(ws.path(), id);
  EXPECT_EQ(s.items, 3u);
  EXPECT_EQ(s.done, 1u);  // index 7 is not in the batch, but it is in the ledger
  EXPECT_EQ(s.failed, 2u);
  EXPECT_EQ(s.dead, 1u);
  EXPECT_EQ(s.waiting, 0u);
  EXPECT_EQ(s.pending, 2u);
  EXPECT_EQ(s.running, 1u);
  EXPECT_EQ(s.lastActivity, "2026-03-01T09:30:00+00:00");
  EXPECT_EQ(s.unreadable, 2u);
  // The probe released the free claims again.
  EXPECT_TRUE(probe_item_claim(ws.path(), item_claim_key(id, 0)));

  auto listed = list_batches(ws.path());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, id);
  EXPECT_FALSE(read_batch_items(ws.path() / "batches" / "missing.ndjson"));
  EXPECT_TRUE(batch_item_states(ws.path(), "missing", at_text("2026-03-01T10:00:00Z")).empty());
}

// A worker's phase snapshot can be stale by the time it takes the claim: an item another worker
// finished (or failed into a backoff) in between is not claimed a second time.
TEST(BatchQueue, AClaimLooksAtTheLedgerAgain) {
  TempWorkspace ws;
  const std::string id = "b-1";
  const auto now = at_text("2026-03-01T10:00:00+00:00");
  WorkItem plain = item_with(0, std::nullopt);
  WorkItem backoff = item_with(1, policy(0, "fixed", 600, 0));
  WorkItem fresh = item_with(2, std::nullopt);
  ws.write("batches/" + id + ".ledger.ndjson",
           ledger_line_to_json(attempt(0, "ok", "2026-03-01T09:59:00+00:00")) + "\n" +
               ledger_line_to_json(attempt(1, "error", "2026-03-01T09:59:00+00:00")) + "\n");
  EXPECT_FALSE(claim_work_item(ws.path(), id, plain, now));
  EXPECT_FALSE(claim_work_item(ws.path(), id, backoff, now));
  auto claimed = claim_work_item(ws.path(), id, fresh, now);
  ASSERT_TRUE(claimed);
  // Held: a second claim of the same item is refused; the refused claims held nothing.
  EXPECT_FALSE(claim_work_item(ws.path(), id, fresh, now));
  EXPECT_TRUE(probe_item_claim(ws.path(), item_claim_key(id, 0)));
}

TEST(BatchQueue, LedgerLinesAreCompactInKeyOrder) {
  EXPECT_EQ(ledger_line_to_json(attempt(3, "error", "2026-03-01T09:00:00.123+00:00", "x\"y")),
            "{\"v\":1,\"index\":3,\"status\":\"error\",\"at\":\"2026-03-01T09:00:00.123+00:00\","
            "\"worker\":\"host/1\",\"error\":\"x\\\"y\"}");
  EXPECT_EQ(ledger_line_to_json(attempt(0, "ok", "t")),
            "{\"v\":1,\"index\":0,\"status\":\"ok\",\"at\":\"t\",\"worker\":\"host/1\"}");
  EXPECT_EQ(utc_time_offset_text(at_text("2026-03-01T09:15:02.123456Z")),
            "2026-03-01T09:15:02.123456+00:00");
}

}  // namespace
}  // namespace sorbel
