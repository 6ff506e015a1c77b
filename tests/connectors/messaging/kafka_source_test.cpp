// The Kafka source against librdkafka's mock cluster: bounded reads, the position handed to the
// run and when it applies, keys and values as row values, and Avro through a loopback registry.

#include "engine/connectors/messaging/kafka/source.h"

#include <gtest/gtest.h>

#include "engine/base/json/text.h"
#include "engine/state/state_piece.h"
#include "tests/connectors/messaging/kafka_test_support.h"
#include "tests/connectors/messaging/messaging_test_support.h"
#include "tests/support/scoped_env.h"

namespace sorbel::kafka_testing {
namespace {

using messaging_testing::error_text;
using messaging_testing::StageRun;
using testing_util::ScopedEnv;

Json kafka_source_record(const std::string& topic, Json extra = Json::object()) {
  Json s = {{"node_id", "inbox"},  {"brokers", MockKafka::shared().bootstraps()}, {"topic", topic},
            {"schema_registry_url", nullptr}, {"sasl", nullptr}, {"tls", false}, {"start_offset", -1},
            {"max_records", 1000}, {"partition", 0}, {"track_offset", true}};
  for (auto& [k, v] : extra.items()) s[k] = v;
  return s;
}

// Calls the source as the run loop does, with the pipeline's name and the run's pending state.
struct KafkaSourceRun {
  StageRun stage;
  PendingState pending;
  std::optional<std::string> pipeline = "orders";

  Result<std::string> call(const Json& settings) {
    const NativeKind* row = find_native_kind("run_kafka_source");
    JsonValue boxed(settings);
    PlanStage plan_stage;
    plan_stage.node_id = "inbox";
    NativeCall native{stage.ctx(), stage.database(), {}, plan_stage, boxed, "inbox", &pipeline, &pending, nullptr};
    return native_executor(*row)(native);
  }
  Json rows() { return stage.rows(R"(SELECT "offset", "key", "value" FROM inbox ORDER BY "offset")"); }
};

std::string kafka_numbered_topic(int n) {
  std::string topic = MockKafka::shared().new_topic("src");
  std::vector<TestRecord> records;
  for (int i = 0; i < n; ++i) records.push_back({0, 0, "k" + std::to_string(i), "v" + std::to_string(i)});
  produce_records(topic, records);
  return topic;
}

TEST(KafkaSource, APositionMovesOnlyAsFarAsTheRowsAndOnlyWhenTheRunCommitsIt) {
  testing_support::ScratchDir workspace;
  ScopedEnv ws("SORBEL_WORKSPACE", workspace.path().string());
  const std::string topic = kafka_numbered_topic(25);
  const Json settings = kafka_source_record(topic, {{"max_records", 10}});

  KafkaSourceRun first;
  auto summary = first.call(settings);
  ASSERT_TRUE(summary) << error_text(summary);
  EXPECT_EQ(*summary, "kafka: materialized 10 record(s) into inbox (resumes at offset 10 if this run succeeds)");
  Json rows = first.rows();
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[0], (Json{{"offset", 0}, {"key", "k0"}, {"value", "v0"}}));
  EXPECT_EQ(rows[9]["offset"], 9);
  ASSERT_EQ(first.pending.size(), 1u);
  EXPECT_EQ(json_to_compact(first.pending[0].document.get()), R"({"topic":")" + topic + R"(","partition":0,"next_offset":10})");
  // The stage never writes the file itself.
  const auto state_file = workspace.path() / "state" / "orders" / "inbox.json";
  EXPECT_FALSE(std::filesystem::exists(state_file));

  // A run that fails after reading commits nothing: the next run reads the same records.
  KafkaSourceRun uncommitted;
  ASSERT_TRUE(uncommitted.call(settings));
  EXPECT_EQ(uncommitted.rows()[0]["offset"], 0);

  ASSERT_TRUE(commit_pending_state(first.pending).empty());
  KafkaSourceRun second;
  ASSERT_TRUE(second.call(settings));
  EXPECT_EQ(second.rows()[0]["offset"], 10);
  EXPECT_EQ(second.pending[0].document.get()["next_offset"], 20);
}

TEST(KafkaSource, ASavedPositionAppliesOnlyToItsTopicAndPartition) {
  testing_support::ScratchDir workspace;
  ScopedEnv ws("SORBEL_WORKSPACE", workspace.path().string());
  const std::string topic = kafka_numbered_topic(8);
  const auto state_file = workspace.path() / "state" / "orders" / "inbox.json";
  std::filesystem::create_directories(state_file.parent_path());
  struct Case {
    const char* name;
    std::string saved;
    int first_offset;
  };
  const std::string t = "\"" + topic + "\"";
  for (const Case& c : {Case{"applies", R"({"topic":)" + t + R"(,"partition":0,"next_offset":5})", 5},
                        Case{"other_topic", R"({"topic":"elsewhere","partition":0,"next_offset":5})", 2},
                        Case{"other_partition", R"({"topic":)" + t + R"(,"partition":1,"next_offset":5})", 2},
                        Case{"negative", R"({"topic":)" + t + R"(,"partition":0,"next_offset":-1})", 2},
                        Case{"fraction", R"({"topic":)" + t + R"(,"partition":0,"next_offset":5.5})", 2}}) {
    { std::ofstream(state_file) << c.saved; }
    KafkaSourceRun run;
    auto summary = run.call(kafka_source_record(topic, {{"start_offset", 2}, {"max_records", 1}}));
    ASSERT_TRUE(summary) << c.name << ": " << error_text(summary);
    EXPECT_EQ(run.rows()[0]["offset"], c.first_offset) << c.name;
    // What the run will write: this topic and partition, checked against the text it read.
    ASSERT_EQ(run.pending.size(), 1u);
    EXPECT_EQ(run.pending[0].expected_text, c.saved);
    EXPECT_EQ(run.pending[0].document.get(), (Json{{"topic", topic}, {"partition", 0}, {"next_offset", c.first_offset + 1}}));
  }

  // A file that is not JSON is damaged, not absent: starting over would read everything again
  // and then overwrite the only record of where the node was.
  { std::ofstream(state_file) << "{not json"; }
  KafkaSourceRun damaged;
  auto refused = damaged.call(kafka_source_record(topic));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Config);
  EXPECT_TRUE(damaged.pending.empty());

  // Not tracking: the file is neither read nor handed back, and the summary has no suffix.
  KafkaSourceRun untracked;
  auto plain = untracked.call(kafka_source_record(topic, {{"track_offset", false}, {"start_offset", 6}}));
  ASSERT_TRUE(plain) << error_text(plain);
  EXPECT_EQ(*plain, "kafka: materialized 2 record(s) into inbox");
  EXPECT_TRUE(untracked.pending.empty());
}

TEST(KafkaSource, WithoutAWorkspaceRowsLandAndNothingIsSaved) {
  ScopedEnv ws("SORBEL_WORKSPACE", std::nullopt);
  const std::string topic = kafka_numbered_topic(3);
  KafkaSourceRun run;
  auto summary = run.call(kafka_source_record(topic));
  ASSERT_TRUE(summary) << error_text(summary);
  EXPECT_EQ(*summary, "kafka: materialized 3 record(s) into inbox (resumes at offset 3 if this run succeeds)");
  EXPECT_TRUE(run.pending.empty());
}

TEST(KafkaSource, EmptyAndMissingKeysAndValuesAndAnEmptyRead) {
  testing_support::ScratchDir workspace;
  ScopedEnv ws("SORBEL_WORKSPACE", workspace.path().string());
  const std::string topic = MockKafka::shared().new_topic("keys");
  produce_records(topic, {{0, 0, std::string(), std::string("a")}, {0, 0, std::nullopt, std::nullopt}});
  KafkaSourceRun run;
  ASSERT_TRUE(run.call(kafka_source_record(topic)));
  EXPECT_EQ(run.rows(), Json::parse(R"([{"offset":0,"key":"","value":"a"},{"offset":1,"key":null,"value":null}])"));

  // Nothing after the latest offset arrives within the fetch's wait: the landing has nothing to
  // type and fails, and no position is handed back.
  KafkaSourceRun latest;
  auto none = latest.call(kafka_source_record(topic, {{"start_offset", -2}}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "inbox: query returned 0 records and no schema is declared to type an empty result");
  EXPECT_TRUE(latest.pending.empty());

  // An offset past the partition's end is an error, never a silent jump to another position.
  KafkaSourceRun beyond;
  auto out_of_range = beyond.call(kafka_source_record(topic, {{"start_offset", 50}}));
  ASSERT_FALSE(out_of_range);
  EXPECT_TRUE(out_of_range.error().message().starts_with("kafka source: fetch: ")) << out_of_range.error().message();

  KafkaSourceRun cancelled;
  cancelled.stage.ctx().cancel->store(true);
  auto stopped = cancelled.call(kafka_source_record(topic));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), ErrorKind::Cancelled);
  EXPECT_TRUE(cancelled.pending.empty());
}

TEST(KafkaSource, FramedAvroValuesDecodeWithOneRegistryRequestPerId) {
  ScopedEnv ws("SORBEL_WORKSPACE", std::nullopt);
  RegistryFake registry;
  const char* schema = R"({"type":"record","name":"Order","fields":[{"name":"id","type":"int"},{"name":"tag","type":["null","string"]}]})";
  registry.answer("/schemas/ids/7", 200, Json{{"schema", schema}}.dump());
  const std::string topic = MockKafka::shared().new_topic("avro");
  produce_records(topic, {{0, 0, "plain", framed(7, avro_datum(schema, {{"id", 1}, {"tag", "a"}}))},
                          {0, 0, std::nullopt, framed(7, avro_datum(schema, {{"id", 2}, {"tag", nullptr}}))}});
  KafkaSourceRun run;
  auto summary = run.call(kafka_source_record(topic, {{"schema_registry_url", registry.url() + "/"}}));
  ASSERT_TRUE(summary) << error_text(summary);
  EXPECT_EQ(run.stage.rows(R"(SELECT "key", "value".id AS id, "value".tag AS tag FROM inbox ORDER BY "offset")"),
            Json::parse(R"([{"key":"plain","id":1,"tag":"a"},{"key":null,"id":2,"tag":null}])"));
  EXPECT_EQ(registry.requests("/schemas/ids/7"), 1);

  // A datum cut short fails the whole read with the decoder's text; nothing lands.
  const std::string damaged_topic = MockKafka::shared().new_topic("avro-cut");
  std::string whole = framed(7, avro_datum(schema, {{"id", 3}, {"tag", "long enough"}}));
  produce_records(damaged_topic, {{0, 0, std::nullopt, whole.substr(0, whole.size() - 4)}});
  KafkaSourceRun cut;
  auto refused = cut.call(kafka_source_record(damaged_topic, {{"schema_registry_url", registry.url()}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Query);
  EXPECT_TRUE(refused.error().message().starts_with("kafka source: avro decode: ")) << refused.error().message();
  EXPECT_EQ(registry.requests("/schemas/ids/7"), 2);  // a new run asks again
}

}  // namespace
}  // namespace sorbel::kafka_testing
