// `retention status|prune` as a user runs it: texts, exit codes, what goes and what stays.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/exec/run_records/store_lock.h"
#include "engine/orchestration/subscriptions/deliveries.h"
#include "engine/records/materialization_log.h"
#include "engine/records/run_receipts.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

using namespace std::chrono_literals;

// Ages are set through the modification time, counted back from now, so the tests do not depend on
// the calendar. Call it after the last write to the file, because writing resets that time.
void age_file(const fs::path& p, std::chrono::hours back) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - back);
}

// The size is exact because the tests add up bytes: files of 100 and 20 must be reported as 120.
void put_aged(const fs::path& p, std::size_t bytes, std::chrono::hours back) {
  write_text(p, std::string(bytes, 'x'));
  age_file(p, back);
}

// Every receipt carries the same "at" text, so receipts in one workspace differ in age by their
// file time alone. The content goes through the program's own serializer, so the command reads it
// like a receipt it wrote itself.
void put_receipt(const fs::path& ws, const std::string& run_id, const std::string& state,
                 std::chrono::hours back) {
  RunReceipt r;
  r.runId = run_id;
  r.trigger = "manual";
  r.state = state;
  r.at = "2026-01-01T00:00:00+00:00";
  r.status = state == "running" ? "running" : "ok";
  r.pipelineName = "p";
  const fs::path p = receipt_path(ws, run_id);
  write_text(p, json_to_pretty(run_receipt_to_json(r)));
  age_file(p, back);
}

// The date is fixed far enough back to exceed the 30-day limits used below, which leaves the state
// and the event id to decide whether a delivery stays.
Delivery old_delivery(const std::string& id, const std::string& event, DeliveryState state) {
  Delivery d;
  d.deliveryId = id;
  d.subscriptionId = "sub";
  d.eventId = event;
  d.pipelineId = "consumer";
  d.state = state;
  d.at = "2020-01-01T00:00:00+00:00";
  return d;
}

// The asset is named after the event, so events with different ids never share one. The run id
// matters too: a receipt is spared when an event that stays on the log names its run.
Event ledger_event(const std::string& id, const std::string& at, const std::string& run) {
  Event e;
  e.eventId = id;
  e.pipelineId = "producer";
  e.runId = run;
  e.trigger = "manual";
  e.committedAt = at;
  e.assets = {"raw." + id};
  return e;
}

TEST(RetentionCommand, RefusalsAndTheirExitCodes) {
  // One folder serves every case, so the emptiness check after the loop covers them all at once.
  TempDir ws;
  const std::string usage =
      "usage: sorbel-runner retention status|prune [--workspace DIR] [--json] [--dry-run] "
      "[--cache-days N] [--logs-days N] [--receipts-keep N] [--materializations-days N] "
      "[--deliveries-days N]\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The subcommand is recognised only directly after "retention": following --json, the word
  // status is reported as an unknown argument. The last value is the largest unsigned 64-bit
  // number with a plus sign; it must be refused as too far back rather than wrap round to a small
  // limit, and the message drops the sign.
  const Case cases[] = {
      {{"retention"}, usage},
      {{"retention", "list"}, usage},
      {{"retention", "--json", "--dry-run"}, usage},
      {{"retention", "status", "--force"}, "sorbel-runner retention: unknown argument --force\n"},
      {{"retention", "--json", "status"}, "sorbel-runner retention: unknown argument status\n"},
      {{"retention", "prune", "--deliveries-days", "99999999999"},
       "sorbel-runner retention: --deliveries-days: 99999999999 days reach back past the "
       "earliest date (0001-01-01)\n"},
      {{"retention", "prune", "--materializations-days", "+18446744073709551615"},
       "sorbel-runner retention: --materializations-days: 18446744073709551615 days reach back "
       "past the earliest date (0001-01-01)\n"},
  };
  for (const Case& c : cases) {
    auto r = run_runner(c.args, ws.path());
    EXPECT_EQ(r.code, 2) << c.args.back();
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(fs::is_empty(ws.path())) << "a refused command touches nothing";
}

TEST(RetentionCommand, StatusOfAnEmptyAndAFilledWorkspace) {
  TempDir ws;
  auto empty = run_runner({"retention", "status"}, ws.path());
  EXPECT_EQ(empty.code, 0) << empty.err;
  // Categories without files keep their row, with a dash for the oldest age; the JSON form below
  // uses null for the same thing.
  EXPECT_EQ(empty.out,
            "category          files        bytes  oldest\n"
            "cache                 0            0  -\n"
            "logs                  0            0  -\n"
            "runs                  0            0  -\n"
            "receipts              0            0  -\n"
            "partials              0            0  -\n");

  // Ages are reported in whole days: 24 * 3 + 1 = 73 hours gives 3, and the file of 2 hours under
  // runs gives 0. The spare hour keeps a value clear of the day boundary.
  put_aged(ws.path() / "cache/p/n/a.parquet", 100, 1h);
  put_aged(ws.path() / "cache/p/n/b.parquet", 20, 24h * 3 + 1h);
  put_aged(ws.path() / "logs/p/run.log", 7, 24h * 40);
  put_aged(ws.path() / "runs/p.json", 5, 2h);
  put_receipt(ws.path(), "run-1", "finished", 24h * 2 + 1h);
  // The receipt's size follows from its serialized form, so it is measured here and not written
  // out as a number.
  const auto receipt_bytes = fs::file_size(receipt_path(ws.path(), "run-1"));
  // A link to a folder elsewhere adds neither files nor bytes.
  TempDir outside;
  // The target is large and very old so that following either link would show at once: cache would
  // exceed 120 bytes or 3 days, and logs would exceed 7 bytes or 40 days. One link points to a
  // folder and the other to a file.
  put_aged(outside.path() / "huge", 5000, 24h * 900);
  fs::create_symlink(outside.path(), ws.path() / "cache" / "elsewhere");
  fs::create_symlink(outside.path() / "huge", ws.path() / "logs" / "huge.log");

  // Started from the root folder, so the workspace can only come from --workspace.
  auto json = run_runner({"retention", "status", "--json", "--workspace", ws.path().string()}, "/");
  EXPECT_EQ(json.code, 0) << json.err;
  auto doc = nlohmann::ordered_json::parse(json.out);
  // Both sides are parsed and dumped again, which ignores white space but keeps key order
  // significant, as ordered_json preserves it. The two checks on the raw text then cover the
  // indentation and the final newline.
  EXPECT_EQ(doc.dump(), nlohmann::ordered_json::parse(R"({"schemaVersion":1,"command":"retention.status","categories":[
      {"category":"cache","files":2,"bytes":120,"oldestDays":3},
      {"category":"logs","files":1,"bytes":7,"oldestDays":40},
      {"category":"runs","files":1,"bytes":5,"oldestDays":0},
      {"category":"receipts","files":1,"bytes":)" + std::to_string(receipt_bytes) +
                                                             R"(,"oldestDays":2},
      {"category":"partials","files":0,"bytes":0,"oldestDays":null}]})")
                            .dump());
  EXPECT_TRUE(json.out.starts_with("{\n  \"schemaVersion\": 1,\n  \"command\": \"retention.status\""));
  EXPECT_TRUE(json.out.ends_with("}\n"));
}

TEST(RetentionCommand, PruneWithoutLimitsRemovesNothing) {
  TempDir ws;
  put_aged(ws.path() / "cache/p/n/a.parquet", 10, 24h * 100);
  // Three ways to end up with no limit: none given, a value that is not a number, and a repeated
  // flag with no value, which cancels the earlier 1. The file is 100 days old, so a limit of 1 day
  // in force would have removed it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"retention", "prune"}, {"retention", "prune", "--cache-days", "abc"},
        {"retention", "prune", "--cache-days", "1", "--cache-days"}}) {
    auto r = run_runner(args, ws.path());
    EXPECT_EQ(r.code, 0) << r.err;
    // The blank first line is where the list of removals ends, and here that list is empty. The
    // planned total and the removed total follow it.
    EXPECT_EQ(r.out, "\n0 file(s), 0 bytes\nremoved 0 file(s), 0 bytes\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(fs::exists(ws.path() / "cache/p/n/a.parquet"));
  EXPECT_FALSE(fs::exists(ws.path() / "logs/audit.ndjson")) << "nothing removed, nothing audited";
}

// One workspace with every kind of artefact: a dry run changes nothing, the real run removes
// exactly the plan, spares what ledgers and running runs still need, and never reaches through
// a link.
TEST(RetentionCommand, PrunesFilesAndLedgersWithinTheLimits) {
  TempDir ws, outside;
  const fs::path w = ws.path();
  put_aged(w / "cache/p/n/old.parquet", 30, 24h * 10);
  put_aged(w / "cache/p/n/fresh.parquet", 40, 1h);
  // As old as old.log and past the same limit, yet it must survive, because the prune writes its
  // own entries to this file.
  put_aged(w / "logs/audit.ndjson", 3, 24h * 50);
  put_aged(w / "logs/p/old.log", 4, 24h * 50);
  // With --logs-days 0 a log from an hour ago stays, while one of 50 days goes.
  put_aged(w / "logs/p/today.log", 5, 1h);
  put_aged(outside.path() / "ancient.parquet", 500, 24h * 900);
  fs::create_symlink(outside.path(), w / "cache" / "linked");
  // With --receipts-keep 1, run-newest fills the single place. run-running is spared by its state
  // and run-named because the event e-new names it. run-old and run-broken have no such
  // protection, and run-broken shows that a receipt which is not valid JSON can still be pruned.
  put_receipt(w, "run-newest", "finished", 1h);
  put_receipt(w, "run-running", "running", 24h * 20);
  put_receipt(w, "run-named", "finished", 24h * 21);
  put_receipt(w, "run-old", "finished", 24h * 22);
  put_aged(w / "runs/receipts/run-broken.json", 6, 24h * 23);
  // e-old is past the 30-day limit and names a run without a receipt. e-new is dated far in the
  // future, so it stays on the log however late the test is run.
  ASSERT_TRUE(append_materialization_event(w, ledger_event("e-old", "2020-01-01T00:00:00+00:00", "run-gone")));
  ASSERT_TRUE(append_materialization_event(w, ledger_event("e-new", "2999-01-01T00:00:00+00:00", "run-named")));
  // d-gone can go because its publication e-old is pruned too. d-kept is just as old and also
  // delivered, but e-new stays on the log and holds it. d-pending stays because of its state.
  DeliveryLedger ledger{{"d-gone", old_delivery("d-gone", "e-old", DeliveryState::Delivered)},
                        {"d-pending", old_delivery("d-pending", "e-old", DeliveryState::Pending)},
                        {"d-kept", old_delivery("d-kept", "e-new", DeliveryState::Delivered)}};
  // The pending delivery is kept, so if it still named e-old that event would be referenced and
  // could not be pruned. Pointing it at another id frees e-old.
  ledger["d-pending"].eventId = "e-elsewhere";
  ASSERT_TRUE(save_deliveries(w, ledger));
  const std::string deliveries_before = read_text(deliveries_path(w));
  const std::string log_before = read_text(materializations_log_path(w));

  // The dry run and the real run share these limits, so what the first one plans can be held
  // against what the second one does.
  const std::vector<std::string> limits = {"--cache-days", "1", "--logs-days", "0", "--receipts-keep",
                                           "1", "--deliveries-days", "30", "--materializations-days", "30"};
  std::vector<std::string> dry = {"retention", "prune", "--dry-run", "--json"};
  dry.insert(dry.end(), limits.begin(), limits.end());
  auto planned = run_runner(dry, w);
  ASSERT_EQ(planned.code, 0) << planned.err;
  auto doc = nlohmann::json::parse(planned.out);
  EXPECT_EQ(doc["dryRun"], true);
  // The four are old.parquet (30 bytes), old.log (4), run-broken.json (6) and run-old.json, whose
  // size is measured.
  EXPECT_EQ(doc["files"], 4);
  EXPECT_EQ(doc["bytes"].get<std::uint64_t>(),
            30 + 4 + 6 + fs::file_size(receipt_path(w, "run-old")));
  EXPECT_EQ(doc["ledgers"], nlohmann::json::parse(R"([
      {"category":"deliveries","removed":1,"kept":2,"reason":"delivered more than 30 days ago; pending and failed are kept, and so is anything whose publication is still on the log"},
      {"category":"materializations","removed":1,"kept":1,"reason":"published more than 30 days ago, unreferenced, and superseded; a subscription can only replay what is still here, and the last publication of each asset is kept so freshness can still see it"}])"));
  EXPECT_TRUE(fs::exists(w / "cache/p/n/old.parquet"));
  EXPECT_EQ(read_text(deliveries_path(w)), deliveries_before);
  EXPECT_EQ(read_text(materializations_log_path(w)), log_before);

  std::vector<std::string> real = {"retention", "prune"};
  real.insert(real.end(), limits.begin(), limits.end());
  auto pruned = run_runner(real, w);
  ASSERT_EQ(pruned.code, 0) << pruned.err;
  EXPECT_EQ(pruned.err, "");
  auto lines = lines_of(pruned.out);
  // Four removals, a blank line, the planned file total, two ledger lines, the removed file total
  // and two ledger results make 11.
  ASSERT_EQ(lines.size(), 11u) << pruned.out;
  // The order of the removals is not part of the check, so they are sorted first. Both receipts
  // start alike, and the one of 6 bytes sorts ahead because its number is padded with more spaces.
  std::vector<std::string> removals(lines.begin(), lines.begin() + 4);
  std::sort(removals.begin(), removals.end());
  EXPECT_EQ(removals[0],
            "cache              30  ./cache/p/n/old.parquet  (not used for more than 1 days)");
  EXPECT_EQ(removals[1], "logs                4  ./logs/p/old.log  (older than 0 days)");
  EXPECT_TRUE(removals[2].starts_with("receipts   ")) << removals[2];
  EXPECT_TRUE(removals[2].ends_with("  ./runs/receipts/run-broken.json  (beyond the newest 1)"));
  EXPECT_TRUE(removals[3].ends_with("  ./runs/receipts/run-old.json  (beyond the newest 1)"));
  EXPECT_EQ(lines[4], "");
  EXPECT_TRUE(lines[5].starts_with("4 file(s), "));
  EXPECT_EQ(lines[6],
            "deliveries          1 record(s), 2 kept  (delivered more than 30 days ago; pending and "
            "failed are kept, and so is anything whose publication is still on the log)");
  EXPECT_TRUE(lines[7].starts_with("materializations          1 record(s), 1 kept  (published"));
  // This replace inserts at position 0 and changes lines[5] itself, so it has to come after the
  // check on that line. The removed total must repeat the planned one exactly.
  EXPECT_EQ(lines[8], lines[5].replace(0, 0, "removed "));
  EXPECT_EQ(lines[9], "removed 1 deliveries record(s)");
  EXPECT_EQ(lines[10], "removed 1 materializations record(s)");

  EXPECT_FALSE(fs::exists(w / "cache/p/n/old.parquet"));
  EXPECT_TRUE(fs::exists(w / "cache/p/n/fresh.parquet"));
  // Neither the file behind the link nor the link itself is touched, although the file is 900 days
  // old and the cache limit is 1 day.
  EXPECT_TRUE(fs::exists(outside.path() / "ancient.parquet"));
  EXPECT_TRUE(fs::is_symlink(w / "cache" / "linked"));
  EXPECT_TRUE(fs::exists(w / "logs/p/today.log"));
  for (const char* kept : {"run-newest", "run-running", "run-named"})
    EXPECT_TRUE(fs::exists(w / "runs/receipts" / (std::string(kept) + ".json"))) << kept;
  EXPECT_FALSE(fs::exists(w / "runs/receipts/run-old.json"));
  const auto deliveries = read_deliveries(w);
  ASSERT_TRUE(deliveries);
  EXPECT_EQ(deliveries->size(), 2u);
  EXPECT_FALSE(deliveries->contains("d-gone"));
  auto events = read_materialization_events(w);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].eventId, "e-new");
  // Pruning the log also leaves a marker in the workspace, which can be read back afterwards.
  EXPECT_TRUE(read_pruned_marker(w).has_value());

  auto audit = lines_of(read_text(w / "logs/audit.ndjson"));
  // Files and ledgers get one audit entry each. The old content is three characters without a
  // newline, so the first new entry has to start on a line of its own to be found at index 1.
  ASSERT_EQ(audit.size(), 3u) << "the old audit log is kept and two entries are added";
  EXPECT_NE(audit[1].find("\"action\":\"retention.prune\",\"target\":\"workspace\""), std::string::npos);
  EXPECT_NE(audit[1].find("\"detail\":\"removed 4 files, "), std::string::npos);
  EXPECT_NE(audit[2].find("\"detail\":\"removed 1 deliveries, 1 materializations\""),
            std::string::npos)
      << audit[2];
}

// A ledger that cannot be pruned is left exactly as it was and reported, and the command still
// succeeds: a deliveries lock held by another process, then a ledger that does not parse.
TEST(RetentionCommand, ALedgerThatCannotBePrunedIsLeftAsItWas) {
  TempDir ws;
  const fs::path w = ws.path();
  // d-1 is delivered and long past 30 days, so what holds it back in the first half is the lock.
  DeliveryLedger ledger{{"d-1", old_delivery("d-1", "e-gone", DeliveryState::Delivered)},
                        {"d-2", old_delivery("d-2", "e-gone", DeliveryState::Failed)}};
  ASSERT_TRUE(save_deliveries(w, ledger));
  const std::string before = read_text(deliveries_path(w));
  {
    const fs::path lock = store_lock_path(w, "store", "deliveries");
    fs::create_directories(lock.parent_path());
    // With --no-fork, flock becomes the sleep process itself instead of starting a child, so the
    // lock belongs to the very process that holder started. The 30 seconds must outlast the time
    // the command waits before it gives up.
    BackgroundProgram holder("/usr/bin/flock", {"--no-fork", lock.string(), "sleep", "30"}, w, {},
                             w / "holder.out", w / "holder.err");
    ASSERT_TRUE(holder.started());
    // A started process does not yet hold the lock. Without this wait the command could get there
    // first and prune the ledger.
    ASSERT_TRUE(wait_until([&] { return !try_open_lock_file(lock, "deliveries").value(); }, 10s));
    auto r = run_runner({"retention", "prune", "--deliveries-days", "30", "--json"}, w);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err,
              "sorbel: retention: deliveries not pruned: Timed out waiting to write deliveries\n");
    auto doc = nlohmann::json::parse(r.out);
    // Both records are still counted as kept, since the ledger can be read while another process
    // holds its write lock.
    EXPECT_EQ(doc["ledgers"], nlohmann::json::parse(R"([{"category":"deliveries","removed":0,"kept":2,
        "reason":"not pruned: Timed out waiting to write deliveries"}])"));
    EXPECT_EQ(read_text(deliveries_path(w)), before);
  }

  // JSON that breaks off in the middle, so the ledger cannot be parsed. It must stay byte for byte
  // as it is and not be replaced by an empty one.
  write_text(deliveries_path(w), "{\"d-1\": [");
  // This event is old enough to go, but what may leave the log depends on which events deliveries
  // still refer to. With that ledger unreadable the log has to stay whole as well.
  ASSERT_TRUE(append_materialization_event(w, ledger_event("e-old", "2020-01-01T00:00:00+00:00", "r")));
  const std::string log_before = read_text(materializations_log_path(w));
  auto r = run_runner({"retention", "prune", "--deliveries-days", "30", "--materializations-days", "30"}, w);
  EXPECT_EQ(r.code, 0);
  const std::string reason = "./.sorbel/deliveries.json: ";
  EXPECT_TRUE(r.err.starts_with("sorbel: retention: deliveries not pruned: " + reason)) << r.err;
  EXPECT_NE(r.err.find("\nsorbel: retention: materializations not pruned: the deliveries ledger"),
            std::string::npos)
      << r.err;
  // Here 0 are reported as kept, because the records cannot be counted; under the lock above it
  // was 2.
  EXPECT_NE(r.out.find("deliveries          0 record(s), 0 kept  (not pruned: " + reason),
            std::string::npos)
      << r.out;
  // The output ends at the file total: a ledger from which nothing was removed adds no closing
  // line, unlike the full prune above.
  EXPECT_TRUE(r.out.ends_with("removed 0 file(s), 0 bytes\n")) << r.out;
  EXPECT_EQ(read_text(deliveries_path(w)), "{\"d-1\": [");
  EXPECT_EQ(read_text(materializations_log_path(w)), log_before);
}

}  // namespace
}  // namespace sorbel::e2e
