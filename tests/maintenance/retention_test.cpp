// Retention's ledger planning, its file functions, and the ledger rewrite under concurrent
// appenders and broken files.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "engine/maintenance/ledger_retention.h"
#include "engine/maintenance/retention_files.h"
#include "engine/maintenance/workspace_retention.h"
#include "tests/exec/exec_test_support.h"
#include "tests/support/gone_process.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScratchDir;

void ret_write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  testing_support::write_file(p, text);
}

// 2026-12-17T12:00:00Z.
const auto kRetNow = std::chrono::system_clock::time_point(std::chrono::seconds(1797508800));

Delivery ret_delivery(std::string id, std::string event, DeliveryState state, std::string at,
                      std::optional<std::string> run = std::nullopt) {
  Delivery d;
  d.deliveryId = std::move(id);
  d.subscriptionId = "sub";
  d.eventId = std::move(event);
  d.pipelineId = "consumer";
  d.state = state;
  d.at = std::move(at);
  d.runId = std::move(run);
  return d;
}

Event ret_event(std::string id, std::string at, std::vector<std::string> assets,
                std::optional<std::string> run = std::nullopt) {
  Event e;
  e.eventId = std::move(id);
  e.pipelineId = "producer";
  e.runId = std::move(run);
  e.trigger = "manual";
  e.committedAt = std::move(at);
  e.assets = std::move(assets);
  return e;
}

std::vector<std::string> kept_event_ids(const LedgerPlan& plan) {
  std::vector<std::string> ids;
  for (const Event& e : plan.kept_events) ids.push_back(e.eventId);
  return ids;
}

std::vector<std::string> kept_delivery_ids(const LedgerPlan& plan) {
  std::vector<std::string> ids;
  for (const Delivery& d : plan.kept_deliveries) ids.push_back(d.deliveryId);
  return ids;
}

constexpr const char* kOld = "2026-01-01T00:00:00+00:00";
constexpr const char* kNew = "2026-12-17T11:00:00+00:00";

TEST(LedgerRetention, KeepsWhatDeliveriesAndFreshnessStillNeed) {
  Owners owners;
  OwnerRule watched;
  watched.match = "sales.*";
  watched.owner = "team";
  watched.maximumAge = "1d";
  OwnerRule plain;  // the first matching rule decides: "raw.*" is not watched
  plain.match = "raw.*";
  plain.owner = "team";
  OwnerRule late = watched;
  late.match = "raw.orders";
  owners.assets = {watched, plain, late};

  const std::vector<Event> events = {
      ret_event("e-sales-1", "2026-01-01T00:00:00+00:00", {"sales.orders"}),
      ret_event("e-sales-2", "2026-02-01T00:00:00+00:00", {"sales.orders"}),
      ret_event("e-sales-tie", "2026-02-01T00:00:00+00:00", {"sales.orders"}),
      ret_event("e-raw", kOld, {"raw.orders"}),
      ret_event("e-ref", kOld, {"raw.x"}),
      ret_event("e-new", kNew, {"raw.y"}),
      ret_event("e-empty", "", {"raw.z"}),
  };
  const std::vector<Delivery> deliveries = {
      ret_delivery("d-old-gone", "e-raw", DeliveryState::Delivered, kOld, "run-a"),
      ret_delivery("d-old-new-event", "e-new", DeliveryState::Delivered, kOld, "run-b"),
      ret_delivery("d-pending", "e-ref", DeliveryState::Pending, kOld, "run-c"),
      ret_delivery("d-failed", "e-sales-1", DeliveryState::Failed, kOld),
      ret_delivery("d-no-time", "e-raw", DeliveryState::Delivered, ""),
      ret_delivery("d-recent", "e-raw", DeliveryState::Delivered, kNew),
  };

  struct Case {
    std::optional<std::uint64_t> deliveries_days, materializations_days;
    std::vector<std::string> kept_deliveries, kept_events;
    std::uint64_t removed_deliveries, removed_events;
  };
  const std::vector<std::string> all_events = {"e-sales-1", "e-sales-2", "e-sales-tie", "e-raw",
                                               "e-ref",     "e-new",     "e-empty"};
  const Case cases[] = {
      // No limits: nothing goes.
      {std::nullopt, std::nullopt,
       {"d-old-gone", "d-old-new-event", "d-pending", "d-failed", "d-no-time", "d-recent"},
       all_events, 0, 0},
      // Deliveries only: every event stays, so every delivered one is rescued by its event.
      {30, std::nullopt,
       {"d-pending", "d-failed", "d-no-time", "d-recent", "d-old-gone", "d-old-new-event"},
       all_events, 0, 0},
      // Events only: e-raw is referenced by kept deliveries, e-sales-1 by a failed one; of the
      // two latest sales publications (a tie) the first in the log is protected.
      {std::nullopt, 30,
       {"d-old-gone", "d-old-new-event", "d-pending", "d-failed", "d-no-time", "d-recent"},
       {"e-sales-1", "e-sales-2", "e-raw", "e-ref", "e-new", "e-empty"}, 0, 1},
      // Both: d-old-gone stays because d-no-time and d-recent keep e-raw on the log.
      {30, 30,
       {"d-pending", "d-failed", "d-no-time", "d-recent", "d-old-gone", "d-old-new-event"},
       {"e-sales-1", "e-sales-2", "e-raw", "e-ref", "e-new", "e-empty"}, 0, 1},
  };
  for (const Case& c : cases) {
    LedgerRetentionOptions o{c.deliveries_days, c.materializations_days, kRetNow};
    auto plan = plan_ledgers(deliveries, events, owners, o);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(kept_delivery_ids(*plan), c.kept_deliveries);
    EXPECT_EQ(kept_event_ids(*plan), c.kept_events);
    EXPECT_EQ(plan->removed_deliveries, c.removed_deliveries);
    EXPECT_EQ(plan->removed_events, c.removed_events);
  }

  // Without the deliveries that hold e-raw, it goes (raw.orders' first matching rule does not
  // watch it, even though a later one would), and so does its delivered delivery; an unwatched
  // asset's only publication goes as well.
  const std::vector<Delivery> fewer = {deliveries[0], deliveries[1]};
  auto plan = plan_ledgers(fewer, events, owners, {30, 30, kRetNow});
  ASSERT_TRUE(plan);
  EXPECT_EQ(kept_event_ids(*plan),
            (std::vector<std::string>{"e-sales-2", "e-new", "e-empty"}));
  EXPECT_EQ(kept_delivery_ids(*plan), std::vector<std::string>{"d-old-new-event"});
  EXPECT_EQ(plan->removed_delivery_ids, std::set<std::string>{"d-old-gone"});
  EXPECT_EQ(plan->removed_events, 4u);
  EXPECT_EQ(plan->event_kept,
            (std::vector<bool>{false, true, false, false, false, true, true}));

  auto report = ledger_prune_report({30, 7, kRetNow}, *plan);
  ASSERT_EQ(report.size(), 2u);
  EXPECT_EQ(report[0].category, "deliveries");
  EXPECT_EQ(report[0].removed, 1u);
  EXPECT_EQ(report[0].kept, 1u);
  EXPECT_EQ(report[0].reason, deliveries_retention_reason(30));
  EXPECT_EQ(report[1].category, "materializations");
  EXPECT_EQ(report[1].removed, 4u);
  EXPECT_EQ(report[1].kept, 3u);
  EXPECT_TRUE(report[1].reason.starts_with("published more than 7 days ago, unreferenced"));
  EXPECT_EQ(ledger_prune_report({std::nullopt, 7, kRetNow}, *plan).size(), 1u);
}

TEST(LedgerRetention, CutoffTextAndItsLimits) {
  EXPECT_EQ(*retention_cutoff(0, kRetNow), "2026-12-17T12:00:00+00:00");
  EXPECT_EQ(*retention_cutoff(30, kRetNow + std::chrono::milliseconds(250)),
            "2026-11-17T12:00:00.250+00:00");
  EXPECT_EQ(*retention_cutoff(1, kRetNow + std::chrono::microseconds(1)),
            "2026-12-16T12:00:00.000001+00:00");
  // 2026-12-17T12:00Z is 739966 days and 12 hours after 0001-01-01T00:00Z.
  EXPECT_EQ(*retention_cutoff(739966, kRetNow), "0001-01-01T12:00:00+00:00");
  for (std::uint64_t days : {739967ull, 1ull << 62, ~0ull}) {
    auto refused = retention_cutoff(days, kRetNow);
    ASSERT_FALSE(refused) << days;
    EXPECT_EQ(refused.error(),
              fmt::format("{} days reach back past the earliest date (0001-01-01)", days));
  }
  ScratchDir ws;
  EXPECT_FALSE(plan_ledger_retention(ws.path(), {std::nullopt, 739967, kRetNow}));
}

TEST(LedgerRetention, PlansTheWorkspaceAndNamesTheRunsStillReferenced) {
  ScratchDir ws;
  ASSERT_TRUE(append_materialization_event(ws.path(), ret_event("e1", kOld, {"a"}, "run-old")));
  ASSERT_TRUE(append_materialization_event(ws.path(), ret_event("e2", kNew, {"a"}, "run-new")));
  DeliveryLedger ledger;
  ledger["d1"] = ret_delivery("d1", "e1", DeliveryState::Delivered, kOld, "run-d1");
  ledger["d2"] = ret_delivery("d2", "e2", DeliveryState::Pending, kOld, "run-d2");
  ASSERT_TRUE(save_deliveries(ws.path(), ledger));
  auto r = plan_ledger_retention(ws.path(), {30, 30, kRetNow});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->referenced_run_ids, (std::set<std::string>{"run-d2", "run-new"}));
  ASSERT_EQ(r->report.size(), 2u);
  EXPECT_EQ(r->report[0].removed, 1u);
  EXPECT_EQ(r->report[1].removed, 1u);
}

TEST(RetentionFiles, ListsRegularFilesWithoutFollowingLinks) {
  ScratchDir ws, outside;
  ret_write(outside.path() / "secret.txt", "0123456789");
  fs::create_directories(outside.path() / "deep");
  ret_write(outside.path() / "deep" / "x", "abc");
  ret_write(ws.path() / "cache" / "p" / "n" / "k.parquet", "12345");
  ret_write(ws.path() / "cache" / "top", "1");
  fs::create_symlink(outside.path(), ws.path() / "cache" / "dirlink");
  fs::create_symlink(outside.path() / "secret.txt", ws.path() / "cache" / "p" / "filelink");
  std::vector<FileEntry> files;
  collect_files_recursive(ws.path() / "cache", files);
  std::set<std::pair<std::string, std::uint64_t>> seen;
  for (const FileEntry& f : files) seen.insert({f.path.lexically_relative(ws.path()).string(), f.bytes});
  EXPECT_EQ(seen, (std::set<std::pair<std::string, std::uint64_t>>{{"cache/p/n/k.parquet", 5},
                                                                   {"cache/top", 1}}));
  std::vector<FileEntry> none;
  collect_files_recursive(ws.path() / "missing", none);
  EXPECT_TRUE(none.empty());

  // Ages: whole days, from the file itself, never in the future.
  const auto now = std::chrono::system_clock::now();
  const fs::path f = ws.path() / "cache" / "top";
  const auto set_age = [&](std::chrono::seconds back) {
    fs::last_write_time(f, fs::file_time_type::clock::now() - back);
  };
  set_age(std::chrono::hours(1));
  EXPECT_EQ(file_age_days(f, now), 0u);
  set_age(std::chrono::hours(24 * 3 + 1));
  EXPECT_EQ(file_age_days(f, now), 3u);
  set_age(-std::chrono::hours(2));
  EXPECT_EQ(file_age_days(f, now), std::nullopt);
  EXPECT_EQ(file_age_days(ws.path() / "nope", now), std::nullopt);
}

TEST(RetentionFiles, DeletesOnlyInsideThePrunedFoldersAndNeverThroughALink) {
  const fs::path ws = "/w/space";
  struct Case {
    fs::path path;
    bool prunable;
  };
  const Case cases[] = {
      {"/w/space/cache/p/x", true},     {"/w/space/logs/a.log", true},
      {"/w/space/runs/receipts/r.json", true}, {"/w/space/runs", false},
      {"/w/space/.sorbel/deliveries.json", false}, {"/w/space/cache/../.sorbel/x", false},
      {"/w/space/cachex/y", false},     {"/w/other/cache/y", false},
      {"/w/space/owners.json", false},  {"cache/x", false},
      // Partial files, wherever they lie inside the workspace.
      {"/w/space/out/.o.csv.sorbel-partial-7-AbCdEf012345", true},
      {"/w/space/.sorbel/.c.json.sorbel-partial-7-AbCdEf012345", true},
      {"/w/space/.o.csv.sorbel-partial-AbCdEf012345", true},
      {"/w/space/../x/.o.csv.sorbel-partial-7-AbCdEf012345", false},
      {"/w/other/.o.csv.sorbel-partial-7-AbCdEf012345", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_prunable_path(ws, c.path), c.prunable) << c.path;
  EXPECT_TRUE(is_prunable_path("/w/space/", "/w/space/./logs/x"));

  ScratchDir dir, outside;
  ret_write(outside.path() / "victim", "keep me");
  ret_write(dir.path() / "cache" / "p" / "old", "x");
  ASSERT_TRUE(remove_prunable_file(dir.path(), dir.path() / "cache" / "p" / "old"));
  EXPECT_FALSE(fs::exists(dir.path() / "cache" / "p" / "old"));
  // A folder swapped for a link after the listing: the deletion does not go through it.
  fs::remove_all(dir.path() / "cache" / "p");
  fs::create_symlink(outside.path(), dir.path() / "cache" / "p");
  EXPECT_FALSE(remove_prunable_file(dir.path(), dir.path() / "cache" / "p" / "victim"));
  // A link in the file's place is not removed as if it were the file.
  fs::create_symlink(outside.path() / "victim", dir.path() / "cache" / "ln");
  EXPECT_FALSE(remove_prunable_file(dir.path(), dir.path() / "cache" / "ln"));
  EXPECT_EQ(read_file(outside.path() / "victim"), "keep me");
  EXPECT_FALSE(remove_prunable_file(dir.path(), dir.path() / ".sorbel" / "x"));

  EXPECT_EQ(nonzero_tally_phrases({{"cache", 3}, {"logs", 0}, {"runs", 2}}),
            (std::vector<std::string>{"3 cache", "2 runs"}));
}

// Partial files of killed writers, wherever they lie in the workspace, are reported as a
// category of their own and pruned without a limit: those whose writer is gone, and those whose
// writer cannot be known once they have not been written for a day. A writer that runs keeps
// its file, and a partial name is pruned even inside .sorbel, but only as a file, never
// through a link.
TEST(RetentionPartials, ReportedAndPrunedWhenTheirWriterIsGone) {
  ScratchDir ws, outside;
  const std::uint32_t gone = testing_support::gone_process_id();
  const std::uint32_t alive = static_cast<std::uint32_t>(::getpid());
  auto owned = [](const std::string& target, std::uint32_t pid) {
    return "." + target + ".sorbel-partial-" + std::to_string(pid) + "-AbCdEf012345";
  };
  const fs::path dead_out = ws.path() / "out" / owned("orders.csv", gone);
  const fs::path dead_record = ws.path() / ".sorbel" / owned("catalog.json", gone);
  const fs::path dead_cache = ws.path() / "cache" / "p" / owned("k.parquet", gone);
  const fs::path live = ws.path() / "out" / owned("live.csv", alive);
  const fs::path unknown_old = ws.path() / "deep" / "er" / ".x.parquet.sorbel-partial-AbCdEf012345";
  const fs::path unknown_new = ws.path() / ".y.csv.sorbel-partial-ZyXwVu987654";
  for (const fs::path& p : {dead_out, dead_record, dead_cache, live, unknown_old, unknown_new}) ret_write(p, "half");
  ret_write(ws.path() / "cache" / "p" / "k.parquet", "12345");
  fs::last_write_time(unknown_old, fs::file_time_type::clock::now() - std::chrono::hours(30));
  fs::last_write_time(dead_cache, fs::file_time_type::clock::now() - std::chrono::hours(24 * 40));
  // A link under a dead writer's name: neither listed nor followed.
  ret_write(outside.path() / "victim", "keep me");
  fs::create_symlink(outside.path() / "victim", ws.path() / owned("link.csv", gone));

  const auto now = std::chrono::system_clock::now();
  const std::vector<CategoryUse> uses = retention_status(ws.path(), now);
  ASSERT_EQ(uses.size(), 5u);
  EXPECT_EQ(uses[0].category, "cache");
  EXPECT_EQ(uses[0].files, 1u) << "the cache counts its entry, not the partial file beside it";
  EXPECT_EQ(uses[4].category, "partials");
  EXPECT_EQ(uses[4].files, 6u);
  EXPECT_EQ(uses[4].bytes, 24u);
  EXPECT_EQ(uses[4].oldestDays, 40u);

  RetentionLimits limits;
  limits.ledgers.now = now;
  limits.cache_days = 1;  // the cache's own entry is new; its partial file is no cache entry
  auto plan = plan_workspace_prune(ws.path(), limits);
  ASSERT_TRUE(plan) << plan.error();
  std::set<std::pair<std::string, std::string>> planned;
  for (const Removal& r : plan->removals) {
    EXPECT_EQ(r.category, "partials") << r.path;
    planned.insert({r.path.lexically_relative(ws.path()).string(), r.reason});
  }
  const std::string gone_reason = fmt::format("left by process {}, which is gone", gone);
  EXPECT_EQ(planned, (std::set<std::pair<std::string, std::string>>{
                         {dead_out.lexically_relative(ws.path()).string(), gone_reason},
                         {dead_record.lexically_relative(ws.path()).string(), gone_reason},
                         {dead_cache.lexically_relative(ws.path()).string(), gone_reason},
                         {unknown_old.lexically_relative(ws.path()).string(),
                          "left by an unknown writer, not written for 1 day(s)"}}));

  const PruneOutcome outcome = apply_workspace_prune(ws.path(), limits, *plan);
  EXPECT_EQ(outcome.files, 4u);
  for (const fs::path& p : {dead_out, dead_record, dead_cache, unknown_old}) EXPECT_FALSE(fs::exists(p)) << p;
  for (const fs::path& p : {live, unknown_new, ws.path() / "cache" / "p" / "k.parquet"})
    EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_EQ(read_file(outside.path() / "victim"), "keep me");
  EXPECT_TRUE(fs::is_symlink(ws.path() / owned("link.csv", gone)));
}

// A broken deliveries ledger is never rewritten (as empty or otherwise), and the events its
// deliveries might name stay too.
TEST(LedgerRewrite, ABrokenDeliveriesLedgerIsLeftAsItIs) {
  ScratchDir ws;
  ASSERT_TRUE(append_materialization_event(ws.path(), ret_event("e1", kOld, {"a"})));
  const std::string log_before = read_file(materializations_log_path(ws.path()));
  const std::string broken = "{\"dlv-1\": {\"state\": \"delivered\", ";
  ret_write(deliveries_path(ws.path()), broken);

  RetentionLimits limits;
  limits.ledgers = {30, 30, kRetNow};
  auto plan = plan_workspace_prune(ws.path(), limits);
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->ledgers.size(), 2u);
  EXPECT_EQ(plan->ledgers[0].removed, 0u);
  EXPECT_TRUE(plan->ledgers[0].reason.starts_with("not pruned: " +
                                                  deliveries_path(ws.path()).string() + ": "))
      << plan->ledgers[0].reason;
  EXPECT_EQ(plan->ledgers[1].removed, 0u);
  EXPECT_EQ(plan->ledgers[1].kept, 1u);

  PruneOutcome out = apply_workspace_prune(ws.path(), limits, *plan);
  ASSERT_EQ(out.failures.size(), 2u);
  EXPECT_EQ(out.failures[0].category, "deliveries");
  EXPECT_EQ(out.failures[1].category, "materializations");
  EXPECT_EQ(read_file(deliveries_path(ws.path())), broken);
  EXPECT_EQ(read_file(materializations_log_path(ws.path())), log_before);
  EXPECT_FALSE(fs::exists(pruned_marker_path(ws.path())));
}

// The rewrite keeps lines it cannot read, moves the marker forward only, and drops exactly the
// planned deliveries while keeping one added after the plan.
TEST(LedgerRewrite, RewritesBothLedgersFromAFreshReadUnderTheirLocks) {
  ScratchDir ws;
  ASSERT_TRUE(append_materialization_event(ws.path(), ret_event("e-old", kOld, {"a"})));
  ASSERT_TRUE(append_materialization_event(ws.path(), ret_event("e-new", kNew, {"a"})));
  {
    std::string log = read_file(materializations_log_path(ws.path()));
    ret_write(materializations_log_path(ws.path()), log + "{\"eventId\":\"future-format\"}\n");
  }
  DeliveryLedger ledger;
  ledger["d-old"] = ret_delivery("d-old", "e-old", DeliveryState::Delivered, kOld);
  ledger["d-new"] = ret_delivery("d-new", "e-new", DeliveryState::Delivered, kOld);
  ASSERT_TRUE(save_deliveries(ws.path(), ledger));
  ret_write(pruned_marker_path(ws.path()), "2026-01-01T00:00:00+00:00");

  RetentionLimits limits;
  limits.ledgers = {30, 30, kRetNow};
  auto plan = plan_workspace_prune(ws.path(), limits);
  ASSERT_TRUE(plan);
  ledger["d-late"] = ret_delivery("d-late", "e-old", DeliveryState::Pending, kNew);
  ASSERT_TRUE(save_deliveries(ws.path(), ledger));
  // With d-late pending on e-old, e-old stays, and so does d-old: the rewrite follows the
  // ledgers as they are now, not the plan.
  PruneOutcome out = apply_workspace_prune(ws.path(), limits, *plan);
  EXPECT_TRUE(out.failures.empty());
  ASSERT_EQ(out.ledgers.size(), 2u);
  EXPECT_EQ(out.ledgers[0].removed, 0u);
  EXPECT_EQ(out.ledgers[1].removed, 0u);
  EXPECT_EQ(read_deliveries(ws.path())->size(), 3u);

  ledger.erase("d-late");
  ASSERT_TRUE(save_deliveries(ws.path(), ledger));
  out = apply_workspace_prune(ws.path(), limits, *plan);
  EXPECT_TRUE(out.failures.empty());
  EXPECT_EQ(out.ledgers[0].removed, 1u);
  EXPECT_EQ(out.ledgers[0].kept, 1u);
  EXPECT_EQ(out.ledgers[1].removed, 1u);
  EXPECT_EQ(out.ledgers[1].kept, 1u);
  const auto kept = read_deliveries(ws.path());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 1u);
  EXPECT_TRUE(kept->contains("d-new"));
  const std::string log = read_file(materializations_log_path(ws.path()));
  EXPECT_EQ(log.find("e-old"), std::string::npos);
  EXPECT_NE(log.find("\"e-new\""), std::string::npos);
  EXPECT_NE(log.find("{\"eventId\":\"future-format\"}\n"), std::string::npos);
  EXPECT_EQ(read_pruned_marker(ws.path()), "2026-11-17T12:00:00+00:00");

  // A marker already past the cutoff stays where it is.
  ret_write(pruned_marker_path(ws.path()), "2030-01-01T00:00:00+00:00");
  ASSERT_TRUE(append_materialization_event(ws.path(), ret_event("e-old2", kOld, {"b"})));
  out = apply_workspace_prune(ws.path(), limits, *plan_workspace_prune(ws.path(), limits));
  EXPECT_EQ(out.ledgers[1].removed, 1u);
  EXPECT_EQ(read_pruned_marker(ws.path()), "2030-01-01T00:00:00+00:00");
}

// Runs append events while retention rewrites the log over and over: every appended line
// survives, and only the old ones go.
TEST(LedgerRewrite, LinesAppendedDuringTheRewriteAreKept) {
  ScratchDir ws;
  constexpr int kAppends = 150;
  std::atomic<bool> done{false};
  std::atomic<int> failed_appends{0};
  std::atomic<int> rewrites{0};
  std::thread appender([&] {
    for (int i = 0; i < kAppends; ++i) {
      if (!append_materialization_event(ws.path(), ret_event(fmt::format("old-{}", i), kOld, {"a"})))
        ++failed_appends;
      if (!append_materialization_event(
              ws.path(), ret_event(fmt::format("keep-{}", i), "2999-01-01T00:00:00+00:00", {"a"})))
        ++failed_appends;
      // Every so often the appends wait (a few seconds at most) for a rewrite to end, so that
      // rewrites fall among them however the machine schedules the two threads.
      if (i % 50 == 49) {
        const int seen = rewrites;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (rewrites == seen && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    done = true;
  });
  RetentionLimits limits;
  limits.ledgers.materializations_days = 1;
  while (!done) {
    limits.ledgers.now = std::chrono::system_clock::now();
    auto plan = plan_workspace_prune(ws.path(), limits);
    ASSERT_TRUE(plan);
    PruneOutcome out = apply_workspace_prune(ws.path(), limits, *plan);
    EXPECT_TRUE(out.failures.empty()) << out.failures.front().error;
    ++rewrites;
  }
  appender.join();
  EXPECT_EQ(failed_appends, 0);
  EXPECT_GT(rewrites, 1);
  std::set<std::string> kept;
  for (const Event& e : read_materialization_events(ws.path())) {
    if (e.eventId.starts_with("keep-")) {
      EXPECT_TRUE(kept.insert(e.eventId).second) << e.eventId;
    }
  }
  EXPECT_EQ(kept.size(), static_cast<std::size_t>(kAppends));
}

}  // namespace
}  // namespace sorbel
