/*
 * Covers subscriptions from the JSON file on disk to the ledger of what was delivered: loading,
 * matching against publications, delivery ids, binding of event values to parameters, and cycles
 * between pipelines. Small builders make an event, a subscription or a write touch from the few
 * values a case is about and leave the other fields at their defaults, which several expectations
 * depend on. The loading and ledger tests work in a scratch folder of their own, the rest on
 * values in memory, so no test needs another to have run before it.
 */
#include <gtest/gtest.h>

#include "engine/orchestration/subscriptions/subscriptions.h"
#include "tests/exec/exec_test_support.h"

namespace sorbel {
namespace {

using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

// The fixed run id and commit time come back as literals in the binding test, so changing one here
// means changing the expected map there. `partitionKey` stays unset, which is what the error about
// a missing partition is tested with.
Event make_publication(std::string pipeline, std::vector<std::string> assets) {
  Event e;
  e.eventId = "mat-0123456789abcdef";
  e.pipelineId = std::move(pipeline);
  e.runId = "run-manual-x-1";
  e.trigger = "manual";
  e.committedAt = "2026-12-17T07:00:00+00:00";
  e.assets = std::move(assets);
  return e;
}

// `enabled` and `producer` keep their defaults. The matching cases that expect true therefore also
// check that a subscription starts out enabled and open to any producer.
Subscription make_subscription(std::string id, std::string consumer, std::vector<std::string> assets) {
  Subscription s;
  s.id = std::move(id);
  s.pipelineId = std::move(consumer);
  s.assets = std::move(assets);
  return s;
}

TEST(Subscriptions, LoadReadsTheFileAndRefusesABrokenOne) {
  ScratchDir ws;
  EXPECT_EQ(load_subscriptions(ws.path())->size(), 0u);  // no file
  write_file(ws.path() / "subscriptions.json", " \n\t");
  EXPECT_EQ(load_subscriptions(ws.path())->size(), 0u);

  // The first entry checks the lenient side: no `enabled` key reads as true, a null `producer` as
  // none, and the unknown key `note` is passed over. The second sets the optional fields, and its
  // template must come back as plain text, because filling it in is left to the binding step.
  write_file(ws.path() / "subscriptions.json", R"([
    {"id": "s1", "pipelineId": "y", "assets": ["lake/*"], "producer": null, "note": "ignored"},
    {"id": "s2", "pipelineId": "z", "assets": [], "producer": "x", "enabled": false,
     "parameters": {"day": "${event.partition}"}}])");
  auto loaded = load_subscriptions(ws.path());
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0].id, "s1");
  EXPECT_TRUE((*loaded)[0].enabled);
  EXPECT_FALSE((*loaded)[0].producer);
  EXPECT_FALSE((*loaded)[1].enabled);
  EXPECT_EQ((*loaded)[1].producer, "x");
  EXPECT_EQ((*loaded)[1].parameters.at("day"), "${event.partition}");

  const std::string path = (ws.path() / "subscriptions.json").string();
  struct Case {
    const char* text;
    const char* reason;
  };
  // Each text is well-formed JSON with the wrong shape, so the refusal comes from checking fields
  // and types. The last one is a single object where a list is expected.
  for (const Case& c : std::initializer_list<Case>{
           {R"([{"id": "s", "assets": []}])", "missing field `pipelineId`"},
           {R"([{"id": "s", "id": "t", "pipelineId": "y", "assets": []}])", "duplicate field `id`"},
           {R"([{"id": "s", "pipelineId": "y", "assets": "a"}])", "invalid type"},
           {R"([{"id": "s", "pipelineId": "y", "assets": [], "enabled": "yes"}])", "invalid type"},
           {R"({"id": "s"})", "invalid type"},
       }) {
    // Every round overwrites the same file, so one path prefix serves all the cases and nothing of
    // the previous text remains.
    write_file(ws.path() / "subscriptions.json", c.text);
    auto broken = load_subscriptions(ws.path());
    ASSERT_FALSE(broken) << c.text;
    EXPECT_TRUE(broken.error().starts_with(path + ": ")) << broken.error();
    EXPECT_NE(broken.error().find(c.reason), std::string::npos) << broken.error();
  }
}

TEST(Subscriptions, MatchingFollowsProducerEnabledOwnEventsAndGlobs) {
  struct Case {
    const char* name;
    Subscription sub;
    Event event;
    bool matches;
  };
  // Both of these start from the pattern `*`, which takes every asset used with them. The outcome
  // then hangs on the one field that is changed.
  Subscription disabled = make_subscription("s", "y", {"*"});
  disabled.enabled = false;
  Subscription from_x = make_subscription("s", "y", {"*"});
  from_x.producer = "x";
  // Three rows fix rules that are easy to lose. `C:\out\*.parquet` matches `c:/out/a.parquet`, so
  // slash direction and the drive letter's case do not count, while `Orders` against `orders`
  // shows that case counts otherwise. `[abc` is not a valid glob and is skipped, so the next
  // pattern `a?` still gets to match `ab`. A pipeline's own publication does not match, even with
  // `*`.
  const std::vector<Case> cases{
      {"any asset", make_subscription("s", "y", {"lake/*"}), make_publication("x", {"lake/a/b.parquet"}), true},
      {"no asset matches", make_subscription("s", "y", {"lake/*.csv"}), make_publication("x", {"lake/a.parquet"}), false},
      {"disabled", disabled, make_publication("x", {"a"}), false},
      {"own publication", make_subscription("s", "x", {"*"}), make_publication("x", {"a"}), false},
      {"named producer", from_x, make_publication("x", {"a"}), true},
      {"other producer", from_x, make_publication("w", {"a"}), false},
      {"windows path", make_subscription("s", "y", {R"(C:\out\*.parquet)"}), make_publication("x", {"c:/out/a.parquet"}), true},
      {"invalid glob skipped", make_subscription("s", "y", {"[abc", "a?"}), make_publication("x", {"ab"}), true},
      {"case-sensitive", make_subscription("s", "y", {"Orders"}), make_publication("x", {"orders"}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(subscription_matches(c.sub, c.event), c.matches) << c.name;
}

TEST(Subscriptions, DeliveryIdsAreStableAndDifferPerPair) {
  const std::string id = make_delivery_id("s1", "mat-1");
  EXPECT_EQ(id, make_delivery_id("s1", "mat-1"));
  // Four characters of `dlv-` and sixteen hex digits of the digest make 20.
  EXPECT_EQ(id.size(), 20u);
  EXPECT_TRUE(id.starts_with("dlv-"));
  EXPECT_NE(id, make_delivery_id("s2", "mat-1"));
  EXPECT_NE(id, make_delivery_id("s1", "mat-2"));
  // The lengths enter the digest: moving a character from one id to the other is a new pair.
  EXPECT_NE(make_delivery_id("ab", "c"), make_delivery_id("a", "bc"));
  // SHA-256 of the two length-prefixed fields "s" and "e".
  EXPECT_EQ(make_delivery_id("s", "e"), "dlv-b0bc896caeaa493f");
}

TEST(Subscriptions, BindingFillsTemplatesAndNamesWhatIsMissing) {
  Event event = make_publication("x", {"lake/a", "lake/b"});
  Subscription s = make_subscription("s", "y", {"*"});
  // A template is filled in when it is the whole value apart from surrounding blanks: `
  // ${event.asset}  ` becomes `lake/a`, the first of the two assets. In `note` the template stands
  // inside other text, so the value passes through unchanged.
  s.parameters = {{"asset", "  ${event.asset}  "},
                  {"by", "${event.pipeline}"},
                  {"note", "run ${event.run_id}"},
                  {"run", "${event.run_id}"},
                  {"when", "${event.committed_at}"}};
  auto bound = bind_event_parameters(s, event);
  ASSERT_TRUE(bound) << bound.error();
  EXPECT_EQ(*bound, (std::map<std::string, std::string>{{"asset", "lake/a"},
                                                        {"by", "x"},
                                                        {"note", "run ${event.run_id}"},
                                                        {"run", "run-manual-x-1"},
                                                        {"when", "2026-12-17T07:00:00+00:00"}}));

  s.parameters = {{"day", " ${event.partition} "}};
  EXPECT_EQ(bind_event_parameters(s, event).error(),
            "day is bound to ${event.partition}, and this publication carries no partitions. A "
            "publication from an unpartitioned run has no partition, so a consumer that needs one "
            "cannot be triggered by it.");
  // The same binding succeeds once the event has a partition, and the blanks around the template
  // are gone from the result.
  event.partitionKey = "2024-05-03";
  EXPECT_EQ(bind_event_parameters(s, event)->at("day"), "2024-05-03");

  // `foo` is no known field, so the error lists the names that are. `release_id` is on that list,
  // and the message speaks of `a` alone.
  s.parameters = {{"a", "${event.foo}"}, {"b", "${event.release_id}"}};
  EXPECT_EQ(bind_event_parameters(s, event).error(),
            "a is bound to ${event.foo}, and a publication has no \"foo\". Available: partition, "
            "run_id, release_id, event_id, pipeline, committed_at, asset.");
}

Touch write_touch(std::string pipeline, std::string asset) {
  Touch t;
  t.pipelineId = std::move(pipeline);
  t.asset = std::move(asset);
  t.direction = TouchDirection::Write;
  return t;
}

TEST(Subscriptions, CyclesAreFoundOnceEach) {
  std::vector<Touch> touches{write_touch("x", "lake/x.parquet"), write_touch("y", "lake/y.parquet"),
                             write_touch("z", "lake/z.parquet")};
  // This read must not count as output. Taken for a write, it would let z start y through `a`, and
  // y starts z through `c`, which would add a second cycle.
  Touch read = write_touch("z", "lake/x.parquet");
  read.direction = TouchDirection::Read;
  touches.push_back(read);
  std::vector<Subscription> subs{make_subscription("a", "y", {"lake/x.parquet"}),
                                 make_subscription("b", "x", {"lake/y.parquet"}),
                                 make_subscription("c", "z", {"lake/y.parquet"})};
  // x writes `lake/x.parquet`, which starts y through `a`; y writes `lake/y.parquet`, which starts
  // x through `b`. The loop could as well be told from y, but it is listed once, with its first
  // pipeline repeated at the end. z is started by y and leads nowhere.
  EXPECT_EQ(find_subscription_cycles(touches, subs),
            (std::vector<std::vector<std::string>>{{"x", "y", "x"}}));

  // A producer filter breaks the loop; a subscription matching everything cannot loop on its
  // own consumer.
  subs[1].producer = "w";
  EXPECT_TRUE(find_subscription_cycles(touches, subs).empty());
  EXPECT_TRUE(find_subscription_cycles(touches, {make_subscription("all", "x", {"**"})}).empty());
}

TEST(Subscriptions, RecordDeliveryRefusesToReplaceABrokenLedger) {
  ScratchDir ws;
  Delivery d;
  d.deliveryId = make_delivery_id("s", "e");
  d.subscriptionId = "s";
  d.eventId = "e";
  d.pipelineId = "y";
  d.state = DeliveryState::Delivered;
  d.attempts = 1;
  d.at = "2026-12-17T07:00:00+00:00";
  // Two deliveries with different ids must both be in the ledger afterwards, so recording adds to
  // what is there.
  ASSERT_TRUE(record_delivery(ws.path(), d));
  Delivery other = d;
  other.deliveryId = make_delivery_id("t", "e");
  ASSERT_TRUE(record_delivery(ws.path(), other));
  EXPECT_EQ(load_deliveries(ws.path()).size(), 2u);

  // The outer brace is never closed, as in a file cut short. Recording must fail and leave these
  // bytes as they are, because writing a new ledger over them would lose whatever deliveries could
  // still be recovered by hand.
  const std::string broken = R"({"dlv-1": {"deliveryId": "dlv-1"})";
  write_file(deliveries_path(ws.path()), broken);
  auto refused = record_delivery(ws.path(), d);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with(deliveries_path(ws.path()).string() + ": ")) << refused.error();
  EXPECT_EQ(read_file(deliveries_path(ws.path())), broken);
}

}  // namespace
}  // namespace sorbel
