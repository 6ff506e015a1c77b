// `deliveries` and `freshness` as a new user tries them: the real runner on small workspaces,
// their texts and exit codes.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

const std::string kDeliveriesUsage =
    "usage: sorbel-runner deliveries status|retry [--workspace DIR] [--json] [--id ID]\n"
    "                 \n"
    "                 status  what the subscription pump owes, delivered and failed\n"
    "                 retry   make failed deliveries owed again. A DELIVERED publication is\n"
    "                         never re-delivered - that is the duplicate run the delivery id\n"
    "                         exists to prevent. --id names a subscription or a delivery.\n";

std::string ledger_entry(const std::string& id, const std::string& sub, const std::string& state,
                         const std::string& extra = "") {
  return "\"" + id + R"(": {"deliveryId": ")" + id + R"(", "subscriptionId": ")" + sub +
         R"(", "eventId": "mat-1", "pipelineId": "consumer", "state": ")" + state +
         R"(", "attempts": 1, "at": "2026-12-17T07:00:00+00:00")" + extra + "}";
}

ProcResult deliveries(const fs::path& ws, std::vector<std::string> extra) {
  std::vector<std::string> args{"deliveries"};
  args.insert(args.end(), extra.begin(), extra.end());
  return run_runner(args, ws);
}

TEST(DeliveriesCommand, ArgumentsAndUsage) {
  TempDir dir;
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"list"}}) {
    auto r = deliveries(dir.path(), args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, kDeliveriesUsage);
    EXPECT_EQ(r.out, "");
  }
  auto flag_first = deliveries(dir.path(), {"--json", "status"});
  EXPECT_EQ(flag_first.code, 2);
  EXPECT_EQ(flag_first.err, "sorbel-runner deliveries: unknown argument status\n");
  auto positional = deliveries(dir.path(), {"retry", "dlv-1"});
  EXPECT_EQ(positional.code, 2);
  EXPECT_EQ(positional.err, "sorbel-runner deliveries: unknown argument dlv-1\n");
  // Help after the verb is an answer too: the usage, exit 0.
  auto help = deliveries(dir.path(), {"status", "--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_FALSE(help.out.empty());
}

TEST(DeliveriesCommand, StatusCountsAndListsFailures) {
  TempDir dir;
  auto empty = deliveries(dir.path(), {"status"});
  EXPECT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(empty.out, "no deliveries recorded\n");
  auto empty_json = deliveries(dir.path(), {"status", "--json"});
  EXPECT_EQ(empty_json.out,
            "{\n  \"schemaVersion\": 1,\n  \"command\": \"deliveries.status\",\n  \"counts\": {},\n"
            "  \"deliveries\": []\n}\n");

  write_text(dir.path() / ".sorbel" / "deliveries.json",
             "{" + ledger_entry("dlv-a", "s1", "pending") + "," + ledger_entry("dlv-b", "s1", "pending") +
                 "," + ledger_entry("dlv-c", "s2", "pending") + "," +
                 ledger_entry("dlv-d", "nightly-orders", "failed",
                              R"(, "lastError": "no pipeline \"consumer\" in this workspace")") +
                 "," + ledger_entry("dlv-e", "s3", "failed") + "}");
  auto text = deliveries(dir.path(), {"status", "--workspace", dir.path().string()});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out,
            "failed     2\n"
            "pending    3\n"
            "  FAILED  nightly-orders   consumer         no pipeline \"consumer\" in this workspace\n"
            "  FAILED  s3               consumer         no reason recorded\n");
  auto json = deliveries(dir.path(), {"status", "--json"});
  const auto doc = nlohmann::ordered_json::parse(json.out);
  EXPECT_EQ(doc["counts"].dump(), R"({"failed":2,"pending":3})");
  ASSERT_EQ(doc["deliveries"].size(), 5u);
  EXPECT_EQ(doc["deliveries"][0].dump(),
            R"({"deliveryId":"dlv-a","subscriptionId":"s1","eventId":"mat-1","pipelineId":"consumer",)"
            R"("state":"pending","attempts":1,"at":"2026-12-17T07:00:00+00:00"})");
}

TEST(DeliveriesCommand, RetryRemovesOnlyTheSelectedFailures) {
  TempDir dir;
  const fs::path ledger = dir.path() / ".sorbel" / "deliveries.json";
  write_text(ledger, "{" + ledger_entry("dlv-a", "s1", "failed") + "," + ledger_entry("dlv-b", "s1", "delivered") +
                         "," + ledger_entry("dlv-c", "s2", "failed") + "," +
                         ledger_entry("dlv-d", "s3", "failed") + "}");
  auto by_subscription = deliveries(dir.path(), {"retry", "--id", "s1", "--id", "dlv-d"});
  EXPECT_EQ(by_subscription.code, 0) << by_subscription.err;
  EXPECT_EQ(by_subscription.out, "2 delivery(ies) will be attempted again on the next tick\n");
  const auto left = nlohmann::ordered_json::parse(read_text(ledger));
  std::vector<std::string> ids;
  for (const auto& [id, unused] : left.items()) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"dlv-b", "dlv-c"}));

  auto delivered_only = deliveries(dir.path(), {"retry", "--id", "dlv-b"});
  EXPECT_EQ(delivered_only.code, 0);
  EXPECT_EQ(delivered_only.out, "no failed deliveries to retry\n");
  auto all = deliveries(dir.path(), {"retry", "--json"});
  EXPECT_EQ(all.out, "1 delivery(ies) will be attempted again on the next tick\n");

  // Nothing recorded yet: nothing to retry, and an empty ledger is written.
  TempDir fresh;
  auto nothing = deliveries(fresh.path(), {"retry"});
  EXPECT_EQ(nothing.code, 0) << nothing.err;
  EXPECT_EQ(nothing.out, "no failed deliveries to retry\n");
  EXPECT_EQ(read_text(fresh.path() / ".sorbel" / "deliveries.json"), "{}");
}

// A ledger that cannot be read is never rewritten as empty: its entries are what stops a
// publication from being delivered twice.
TEST(DeliveriesCommand, ABrokenLedgerIsNamedAndLeftAlone) {
  TempDir dir;
  const fs::path ledger = dir.path() / ".sorbel" / "deliveries.json";
  const std::string broken = "{" + ledger_entry("dlv-a", "s1", "failed") + ", \"dlv-b\": {";
  write_text(ledger, broken);
  for (const std::string verb : {"retry", "status"}) {
    auto r = deliveries(dir.path(), {verb});
    EXPECT_EQ(r.code, 2) << verb;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("sorbel-runner deliveries " + verb + ": ./.sorbel/deliveries.json: ")) << r.err;
  }
  EXPECT_EQ(read_text(ledger), broken);
}

std::string utc_text(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buf;
}

ProcResult freshness(const fs::path& ws, std::vector<std::string> extra) {
  std::vector<std::string> args{"freshness"};
  args.insert(args.end(), extra.begin(), extra.end());
  return run_runner(args, ws);
}

const std::string kFreshnessHeader =
    "asset                                    state    age        limit      owner\n";

TEST(FreshnessCommand, AnEmptyWorkspaceHasNothingStale) {
  TempDir dir;
  auto text = freshness(dir.path(), {});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out, kFreshnessHeader + "\n0 asset(s), 0 stale\n");
  auto json = freshness(dir.path(), {"--json"});
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(json.out, "{\n  \"schemaVersion\": 1,\n  \"command\": \"freshness\",\n  \"stale\": 0,\n"
                      "  \"assets\": []\n}\n");
  for (const std::string bad : {"orders", "--env", "--force"}) {
    auto r = freshness(dir.path(), {bad});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "sorbel-runner freshness: unknown argument " + bad + "\n");
  }
}

TEST(FreshnessCommand, StatesAgesLimitsAndOwners) {
  TempDir dir;
  const auto now = std::chrono::system_clock::now();
  const std::string long_id = "lake/a/very/long/asset/name/that/passes/forty/characters.parquet";
  const std::string written_59m = utc_text(now - std::chrono::minutes(59));
  const std::string written_3h = utc_text(now - std::chrono::hours(3));
  write_text(dir.path() / ".sorbel" / "materializations.ndjson",
             R"({"eventId":"mat-1","pipelineId":"load","trigger":"manual","committedAt":")" + written_59m +
                 R"(","assets":["lake/orders","lake/free"]})" + "\n" +
                 R"({"eventId":"mat-2","pipelineId":"load","trigger":"manual","committedAt":")" + written_3h +
                 R"(","assets":[")" + long_id + R"("]})" + "\n");
  write_text(dir.path() / "owners.json", R"({"assets": [
    {"match": "warehouse.orders", "owner": "Finance", "maximumAge": "2h"},
    {"match": "lake/orders", "owner": "Sales", "maximumAge": " 2H ", "tags": ["pii"]},
    {"match": "lake/**", "owner": "Data Platform", "maximumAge": "1h"}]})");

  auto text = freshness(dir.path(), {});
  EXPECT_EQ(text.code, 1) << text.err;
  EXPECT_EQ(text.out,
            kFreshnessHeader +
                "lake/a/very/long/asset/name/that/passes/forty/characters.parquet stale    3h         1h         Data Platform\n"
                "lake/free                                fresh    0h         1h         Data Platform\n"
                "lake/orders                              fresh    0h          2H        Sales\n"
                "warehouse.orders                         stale    never      2h         Finance\n"
                "\n4 asset(s), 2 stale\n");

  auto stale = freshness(dir.path(), {"--stale", "--json"});
  EXPECT_EQ(stale.code, 1);
  const auto doc = nlohmann::ordered_json::parse(stale.out);
  EXPECT_EQ(doc["stale"], 2);
  ASSERT_EQ(doc["assets"].size(), 2u);
  EXPECT_EQ(doc["assets"][1].dump(),
            R"({"asset":"warehouse.orders","state":"stale","owner":"Finance","maximumAge":"2h"})");
  EXPECT_EQ(doc["assets"][0]["producer"], "load");
  EXPECT_EQ(doc["assets"][0]["lastWrittenAt"], written_3h);

  // Only fresh assets left: --stale prints the header and the summary, exit 0.
  write_text(dir.path() / "owners.json", R"({"assets": [{"match": "lake/**", "owner": "x", "maximumAge": "1d"}]})");
  auto none = freshness(dir.path(), {"--stale"});
  EXPECT_EQ(none.code, 0) << none.out;
  EXPECT_EQ(none.out, kFreshnessHeader + "\n0 asset(s), 0 stale\n");
  EXPECT_EQ(none.err, "");

  // A broken owners.json leaves every asset without a rule, and says why.
  write_text(dir.path() / "owners.json", R"({"assets": [{"match": "lake/**"}]})");
  auto unruled = freshness(dir.path(), {});
  EXPECT_EQ(unruled.code, 0);
  EXPECT_EQ(unruled.err, "sorbel: parse owners.json: missing field `owner` at line 1 column 32; every asset is "
                         "shown without an owner rule\n");
  EXPECT_NE(unruled.out.find("lake/free                                unknown  0h         -          -\n"),
            std::string::npos)
      << unruled.out;
}

}  // namespace
}  // namespace sorbel::e2e
