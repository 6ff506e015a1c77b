// asset_freshness over a temporary workspace: one written asset per state, the listing and its
// counts, the stale-only filter and the lookup of one asset by its exact name.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/records/run_history.h"
#include "mcp/tools/lineage/freshness_tools.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel::mcp {
namespace {

namespace fs = std::filesystem;

// Runs asset_freshness_tool over a temporary workspace whose owners.json holds the age rules and
// whose run history holds one record, so each asset's state follows from its rule, its last write,
// or the lack of either. The fixture writes both files before each test, and its args() points the
// tool at them. Successful outcomes are unwrapped here into plain JSON, with a failure recorded
// and null returned, while the error cases read the outcome's error text directly. A test outside
// the fixture covers the workspace argument itself and a folder that does not exist.
Json freshness_ok(const ToolOutcome& outcome) {
  EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error());
  return outcome ? *outcome.value() : Json();
}

// Keeps the order of the listing, so comparing the result with a vector checks the sorting as well
// as the membership.
std::vector<std::string> freshness_names(const Json& listing) {
  std::vector<std::string> names;
  for (const Json& a : listing["assets"]) names.push_back(a["asset"].get<std::string>());
  return names;
}

// "orders" is fresh (written long ago, allowed a century), "ledger" stale (declared, never
// written), "scratch" unknown (written, no rule), "Orders_Archive" stale (written, 1 s allowed).
class FreshnessToolsWs : public testing::Test {
 protected:
  void SetUp() override {
    // A rule with a plain name puts its asset in the listing even if nothing wrote it, which is
    // how "ledger" appears. The pattern "Orders_*" adds no entry of its own, or the count would be
    // 5 instead of 4.
    e2e::write_text(ws_.path() / "owners.json", R"({"assets": [
      {"match": "orders", "owner": "Finance", "maximumAge": "36500d", "tags": ["core"]},
      {"match": "ledger", "owner": "Finance", "maximumAge": "1h"},
      {"match": "Orders_*", "owner": "Archive", "maximumAge": "1s"}]})");
    RunRecord run;
    // A fixed past instant keeps the states stable: 36500 days from here ends in late 2125, while
    // the 1 s allowance of "Orders_Archive" has long run out.
    run.at = "2026-01-05T08:00:00+00:00";
    run.status = "ok";
    run.assets = {{"orders", "write", 10}, {"scratch", "write", 2}, {"Orders_Archive", "write", 1}};
    e2e::write_text(run_history_path(ws_.path(), "daily"), run_history_text({run}));
  }
  // `extra` is raw JSON member text without the braces. It must be valid, because the parse result
  // is dereferenced without a check.
  Json args(const std::string& extra = "") const {
    Json a = *parse_json_text("{" + extra + "}");
    a["workspace"] = ws_.path().string();
    return a;
  }
  e2e::TempDir ws_;
};

TEST_F(FreshnessToolsWs, ListsEveryAssetWithItsCounts) {
  Json all = freshness_ok(asset_freshness_tool(args()));
  EXPECT_EQ(all["count"], 4);
  EXPECT_EQ(all["stale"], 2);
  // The order is by byte value, not by alphabet regardless of case: the capital "O" puts
  // "Orders_Archive" before "ledger".
  EXPECT_EQ(freshness_names(all), (std::vector<std::string>{"Orders_Archive", "ledger", "orders", "scratch"}));
  std::vector<std::string> keys;
  for (auto it = all.begin(); it != all.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"count", "stale", "assets"}));

  const Json& ledger = all["assets"][1];
  // Comparing the whole entry also proves that an asset never written carries no producer, write
  // time or age.
  EXPECT_EQ(json_to_compact(ledger), R"({"asset":"ledger","state":"stale","owner":"Finance","maximumAge":"1h"})");
  const Json& scratch = all["assets"][3];
  EXPECT_EQ(scratch["state"], "unknown");
  EXPECT_EQ(scratch["producer"], "daily");
  EXPECT_EQ(scratch["lastWrittenAt"], "2026-01-05T08:00:00+00:00");
  // The age depends on the clock at the time of the run, so only its type can be checked.
  EXPECT_TRUE(scratch["ageSeconds"].is_number_integer());
  for (const char* absent : {"owner", "tags", "maximumAge", "staleSince"}) EXPECT_FALSE(scratch.contains(absent)) << absent;
  EXPECT_EQ(all["assets"][2]["state"], "fresh");
  EXPECT_EQ(all["assets"][2]["tags"], Json::array({"core"}));

  // Only the literal true filters.
  for (const char* not_true : {R"("staleOnly":"true")", R"("staleOnly":1)", R"("staleOnly":false)"})
    EXPECT_EQ(freshness_ok(asset_freshness_tool(args(not_true)))["count"], 4) << not_true;
  Json stale = freshness_ok(asset_freshness_tool(args(R"("staleOnly":true)")));
  // `count` follows the filter and drops from 4 to 2, so here it equals `stale`.
  EXPECT_EQ(stale["count"], 2);
  EXPECT_EQ(stale["stale"], 2);
  EXPECT_EQ(freshness_names(stale), (std::vector<std::string>{"Orders_Archive", "ledger"}));
}

TEST_F(FreshnessToolsWs, OneAssetByItsExactName) {
  // Naming an asset overrides staleOnly: "orders" is fresh and is still returned, as a bare entry
  // without the listing around it.
  Json orders = freshness_ok(asset_freshness_tool(args(R"("asset":"orders","staleOnly":true)")));
  EXPECT_EQ(orders["asset"], "orders");
  EXPECT_EQ(orders["state"], "fresh");
  EXPECT_FALSE(orders.contains("count"));

  EXPECT_EQ(asset_freshness_tool(args(R"("asset":"ORDERS")")).error(), R"(no asset "ORDERS" in this workspace)");
  EXPECT_EQ(asset_freshness_tool(args(R"("asset":"a\"b\\c\nd\u0001")")).error(),
            R"(no asset "a\"b\\c\nd\u{1}" in this workspace)");
  // An asset that is not a non-empty string asks for the listing.
  for (const char* listing : {R"("asset":"")", R"("asset":5)"})
    EXPECT_EQ(freshness_ok(asset_freshness_tool(args(listing)))["count"], 4) << listing;
}

TEST(FreshnessToolArgs, WorkspaceIsRequiredAndAnEmptyOneListsNothing) {
  for (const char* bad : {"{}", R"({"workspace":""})", R"({"workspace":5})", "[1]"})
    EXPECT_EQ(asset_freshness_tool(*parse_json_text(bad)).error(), "missing 'workspace'") << bad;
  e2e::TempDir empty;
  Json a = Json::object();
  // A folder that does not exist gives an empty listing, not an error; only the lookup of a named
  // asset fails in it.
  a["workspace"] = (empty.path() / "missing").string();
  EXPECT_EQ(json_to_compact(freshness_ok(asset_freshness_tool(a))), R"({"count":0,"stale":0,"assets":[]})");
  a["asset"] = "orders";
  EXPECT_EQ(asset_freshness_tool(a).error(), R"(no asset "orders" in this workspace)");
}

}  // namespace
}  // namespace sorbel::mcp
