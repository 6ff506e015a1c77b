/*
 * Checks two workspace documents, the delivery ledger and the owners file, by writing them into a
 * scratch workspace and reading them back. For the ledger, `save_deliveries` fixes the text on
 * disk, `read_deliveries` reports what is wrong with a file, `load_deliveries` turns the same
 * failure into an empty ledger, and `retry_failed_deliveries` edits the saved file in place. For
 * owners, `load_owners` parses the rules and `find_owner_rule` then picks one by list order. Each
 * test starts from its own workspace, so no state passes between them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/orchestration/subscriptions/deliveries.h"
#include "engine/orchestration/subscriptions/deliveries_command.h"
#include "engine/lineage/owners.h"
#include "tests/exec/exec_test_support.h"

namespace sorbel {
namespace {

using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

// Gives a delivered entry with the required fields set. `lastError` and `parameters` stay at their
// defaults, so a test changes just the fields it is about.
Delivery sample_delivery(const std::string& id) {
  Delivery d;
  d.deliveryId = id;
  d.subscriptionId = "s1";
  d.eventId = "e1";
  d.pipelineId = "consumer";
  d.state = DeliveryState::Delivered;
  d.attempts = 1;
  d.runId = "run-manual-consumer-1";
  d.at = "2026-12-17T07:00:00.123+00:00";
  return d;
}

TEST(DeliveryLedger, WritesTheExactTextAndReadsItBack) {
  ScratchDir ws;
  Delivery failed = sample_delivery("dlv-00000000000000b2");
  failed.state = DeliveryState::Failed;
  // A failed delivery has no run here. The unset `runId` must be left out of the text, not written
  // as null.
  failed.runId.reset();
  failed.lastError = "no such pipeline";
  failed.parameters = {{"day", "2026-12-16"}};
  // The entries are listed with b2 before a1, while the expected text has a1 first: the ledger is
  // written in id order, whatever the insertion order.
  DeliveryLedger ledger{{"dlv-00000000000000b2", failed},
                        {"dlv-00000000000000a1", sample_delivery("dlv-00000000000000a1")}};
  ASSERT_TRUE(save_deliveries(ws.path(), ledger));
  // The comparison is byte for byte, so it also fixes the key order, the two-space indent and the
  // lack of a final newline. Empty `parameters` are omitted, as the first entry shows.
  EXPECT_EQ(read_file(deliveries_path(ws.path())),
            "{\n"
            "  \"dlv-00000000000000a1\": {\n"
            "    \"deliveryId\": \"dlv-00000000000000a1\",\n"
            "    \"subscriptionId\": \"s1\",\n"
            "    \"eventId\": \"e1\",\n"
            "    \"pipelineId\": \"consumer\",\n"
            "    \"state\": \"delivered\",\n"
            "    \"attempts\": 1,\n"
            "    \"runId\": \"run-manual-consumer-1\",\n"
            "    \"at\": \"2026-12-17T07:00:00.123+00:00\"\n"
            "  },\n"
            "  \"dlv-00000000000000b2\": {\n"
            "    \"deliveryId\": \"dlv-00000000000000b2\",\n"
            "    \"subscriptionId\": \"s1\",\n"
            "    \"eventId\": \"e1\",\n"
            "    \"pipelineId\": \"consumer\",\n"
            "    \"state\": \"failed\",\n"
            "    \"attempts\": 1,\n"
            "    \"lastError\": \"no such pipeline\",\n"
            "    \"at\": \"2026-12-17T07:00:00.123+00:00\",\n"
            "    \"parameters\": {\n"
            "      \"day\": \"2026-12-16\"\n"
            "    }\n"
            "  }\n"
            "}");
  auto back = read_deliveries(ws.path());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, ledger);
}

TEST(DeliveryLedger, TellsABrokenFileFromAnEmptyOne) {
  ScratchDir ws;
  // A ledger that was never saved is a normal state: it reads as empty and gives no error.
  auto missing = read_deliveries(ws.path());
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  // Nothing has been saved in this workspace, so the directory is made by hand before the raw text
  // is written.
  std::filesystem::create_directories(ws / ".sorbel");
  // The closing brace is left off on purpose, so that a case can append further keys. `attempts`
  // is missing too, and must read as 0.
  const std::string entry =
      R"({"deliveryId":"dlv-1","subscriptionId":"s","eventId":"e","pipelineId":"p","state":"pending","at":"t")";
  struct Case {
    const char* name;
    std::string text;
    const char* error_part;  // empty: the file reads
  };
  const Case cases[] = {
      {"a missing `at`", R"({"a": {"deliveryId":"a","subscriptionId":"s","eventId":"e","pipelineId":"p","state":"pending"}})",
       "missing field `at`"},
      {"an unknown state", R"({"a": {"deliveryId":"a","subscriptionId":"s","eventId":"e","pipelineId":"p","state":"done","at":"t"}})",
       "unknown variant `done`, expected one of `pending`, `delivered`, `failed`"},
      {"text after the object", "{}\n]", "trailing characters"},
      {"not an object", "[]", "invalid type"},
      {"nulls, unknown keys and a repeated id", "{\"x\": " + entry + R"(, "lastError": null, "extra": 1}, "x": )" + entry + "}}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(deliveries_path(ws.path()), c.text);
    auto read = read_deliveries(ws.path());
    if (*c.error_part == '\0') {
      ASSERT_TRUE(read) << read.error();
      // The two "x" entries collapse into one instead of being an error, a null `lastError` reads
      // as unset, and the unknown key "extra" is ignored.
      ASSERT_EQ(read->size(), 1u);
      EXPECT_FALSE(read->at("x").lastError);
      EXPECT_EQ(read->at("x").attempts, 0u);
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find(c.error_part), std::string::npos) << read.error();
    // The reader that cannot tell sees an empty ledger.
    EXPECT_TRUE(load_deliveries(ws.path()).empty());
  }
}

// Retrying makes failed deliveries owed again by removing them; an --id names a subscription or
// a delivery, and a delivered or pending entry is never removed.
TEST(DeliveryLedger, RetryRemovesOnlyTheFailedDeliveriesNamed) {
  struct RetryCase {
    const char* name;
    std::vector<std::string> ids;
    std::vector<std::string> left;
  };
  // Builds a delivery whose id, subscription and state are the three things the retry filter looks
  // at.
  auto entry = [](std::string id, std::string subscription, DeliveryState state) {
    Delivery d = sample_delivery(id);
    d.subscriptionId = std::move(subscription);
    d.state = state;
    return d;
  };
  // An empty id list means all failed deliveries. "sub-1" matches twice, as the subscription of
  // dlv-1 and as a delivery's own id, so both are removed; dlv-4 and dlv-5 share that subscription
  // but stay because they have not failed.
  for (const RetryCase& c : std::vector<RetryCase>{
           {"every_failed", {}, {"dlv-4", "dlv-5"}},
           {"by_subscription_and_own_id", {"sub-1"}, {"dlv-2", "dlv-4", "dlv-5"}},
           {"by_delivery_id", {"dlv-2"}, {"dlv-1", "dlv-4", "dlv-5", "sub-1"}},
           {"several_ids", {"dlv-1", "sub-2"}, {"dlv-4", "dlv-5", "sub-1"}},
           {"nothing_named", {"sub-9"}, {"dlv-1", "dlv-2", "dlv-4", "dlv-5", "sub-1"}}}) {
    ScratchDir ws;
    DeliveryLedger ledger;
    // The third delivery has the id "sub-1", the same text as a subscription, to check that an id
    // is tried against both.
    for (Delivery d : {entry("dlv-1", "sub-1", DeliveryState::Failed),
                       entry("dlv-2", "sub-2", DeliveryState::Failed),
                       entry("sub-1", "sub-3", DeliveryState::Failed),
                       entry("dlv-4", "sub-1", DeliveryState::Delivered),
                       entry("dlv-5", "sub-1", DeliveryState::Pending)})
      ledger[d.deliveryId] = d;
    ASSERT_TRUE(save_deliveries(ws.path(), ledger));
    auto removed = retry_failed_deliveries(ws.path(), c.ids);
    ASSERT_TRUE(removed) << c.name << ": " << removed.error();
    std::vector<std::string> left;
    // Ids come out in ledger order, so the expected lists must be sorted.
    for (const auto& [id, d] : load_deliveries(ws.path())) left.push_back(id);
    EXPECT_EQ(left, c.left) << c.name;
    // Five deliveries are seeded, so the returned count must be five less those left. An id that
    // matches nothing gives 0 and still succeeds.
    EXPECT_EQ(*removed, 5 - c.left.size()) << c.name;
  }
}

TEST(OwnersDocument, LoadsRulesAndFindsTheFirstMatchingOwner) {
  ScratchDir ws;
  // A missing file and one holding just white space both load as an empty document, without an
  // error.
  EXPECT_EQ(load_owners(ws.path()), Owners{});
  write_file(owners_path(ws.path()), "  \n");
  EXPECT_EQ(load_owners(ws.path()), Owners{});

  write_file(owners_path(ws.path()), R"({
    "assets": [
      {"match": "a**", "owner": "never"},
      {"match": "warehouse.*", "owner": "data-team", "tags": ["core"], "maximumAge": "2h",
       "contact": null, "unknown": true},
      {"match": "warehouse.orders", "owner": "second"}
    ],
    "pipelines": [{"match": "nightly_?", "owner": "ops", "contact": "ops@example.com"}],
    "terms": {"gmv": "gross merchandise value"},
    "other": 1
  })");
  auto owners = load_owners(ws.path());
  ASSERT_TRUE(owners) << owners.error();
  // Two rules match this name, the glob "warehouse.*" and the exact one after it. Position
  // decides, not how specific the pattern is.
  const OwnerRule* rule = find_owner_rule(owners->assets, "warehouse.orders");
  ASSERT_NE(rule, nullptr);
  EXPECT_EQ(rule->owner, "data-team");  // the first match in list order
  EXPECT_EQ(find_owner_rule(owners->assets, "another"), nullptr);  // "a**" is no valid glob
  ASSERT_NE(find_owner_rule(owners->pipelines, "nightly_1"), nullptr);
  EXPECT_EQ(owners->terms.at("gmv"), "gross merchandise value");
  // Written rules keep their list order and leave out null, unknown and empty keys. The rule with
  // the invalid glob is kept as well, although it matches nothing.
  EXPECT_EQ(write_owner_rules(owners->assets).dump(),
            R"([{"match":"a**","owner":"never"},{"match":"warehouse.*","owner":"data-team","tags":["core"],"maximumAge":"2h"},{"match":"warehouse.orders","owner":"second"}])");
}

TEST(OwnersDocument, RefusesWhatIsNotADocument) {
  ScratchDir ws;
  struct Case {
    const char* text;
    const char* error_part;
  };
  // Unlike a repeated delivery id in the ledger, a repeated top-level key is refused here. Each
  // expected text is a prefix of the error, so the position details after it are free to change.
  const Case cases[] = {
      {R"({"assets": [{"match": "x"}]})", "parse owners.json: missing field `owner`"},
      {R"({"assets": [], "assets": []})", "parse owners.json: duplicate field `assets`"},
      {R"({"assets": [{"owner": "o"}]})", "parse owners.json: missing field `match`"},
      {R"({"terms": {"a": 1}})", "parse owners.json: invalid type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(owners_path(ws.path()), c.text);
    auto loaded = load_owners(ws.path());
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().starts_with(c.error_part)) << loaded.error();
    // Callers that cannot report the error get an empty document from the same result.
    EXPECT_EQ(unwrap_owners_or_empty(loaded), Owners{});
  }
}

}  // namespace
}  // namespace sorbel
