// The Kafka sink against librdkafka's mock cluster: batches, keys, values and timestamps as the
// records arrive, cancellation between batches, and what happens without a connection.

#include "engine/connectors/messaging/kafka/sink.h"

#include <gtest/gtest.h>

#include "engine/base/bridge_module.h"
#include "engine/exec/duckdb/stage_probes.h"
#include "engine/connectors/messaging/kafka/kafka_bridge/kafka_bridge.h"
#include "tests/connectors/messaging/kafka_test_support.h"
#include "tests/connectors/messaging/messaging_test_support.h"
#include "tests/support/exact_values.h"

namespace sorbel::kafka_testing {
namespace {

using messaging_testing::error_text;
using messaging_testing::StageRun;

Json kafka_sink_record(const std::string& relation, const std::string& topic, Json extra = Json::object()) {
  Json s = {{"relation", relation}, {"brokers", " , " + MockKafka::shared().bootstraps() + " ,"}, {"topic", topic},
            {"key_column", ""},     {"sasl", nullptr},   {"batch_size", 500},
            {"partition", 0},       {"tls", false}};
  for (auto& [k, v] : extra.items()) s[k] = v;
  return s;
}

TEST(KafkaSink, ProducesEveryRowAsCompactJsonWithOneTimestamp) {
  StageRun run;
  run.sql("CREATE TABLE orders AS SELECT i AS id, 'n' || i AS name, CASE WHEN i % 2 = 0 THEN NULL ELSE 'k' || i END AS k "
          "FROM range(1001) t(i) ORDER BY i;");
  const std::string topic = MockKafka::shared().new_topic("sink");
  auto summary = run.call("run_kafka_sink", kafka_sink_record("orders", topic, {{"key_column", "k"}}), "out");
  ASSERT_TRUE(summary) << error_text(summary);
  EXPECT_EQ(*summary, with_rows_read_marker(1001, "kafka: produced 1001 record(s) to " + topic));

  auto records = read_all_records(topic);
  ASSERT_EQ(records.size(), 1001u);
  EXPECT_EQ(records[3].value, R"({"id":3,"name":"n3","k":"k3"})");
  EXPECT_EQ(records[3].key, "k3");   // a text key goes without quotes
  EXPECT_FALSE(records[4].key);      // a null key is no key
  for (const TestRecord& r : records) EXPECT_EQ(r.timestamp_ms, records[0].timestamp_ms);
}

// Values and keys keep every digit (a record read back by librdkafka, compared with DuckDB's own
// to_json of the row); a NaN refuses its row naming the column.
TEST(KafkaSink, RecordsKeepEveryDigitAndANaNRefusesItsRow) {
  StageRun run;
  run.sql("CREATE TABLE up AS " + std::string(testing_support::kExactValuesSelect));
  const std::string topic = MockKafka::shared().new_topic("exact");
  auto summary = run.call("run_kafka_sink", kafka_sink_record("up", topic, {{"key_column", "huge_min"}}), "out");
  ASSERT_TRUE(summary) << error_text(summary);
  auto records = read_all_records(topic);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].key, "-170141183460469231731687303715884105728");
  const Json reference = run.rows(testing_support::duckdb_to_json_sql(testing_support::kExactValuesSelect));
  ASSERT_TRUE(reference.is_array() && reference.size() == 1) << reference.dump();
  EXPECT_EQ(testing_support::differences_from_duckdb_json(records[0].value.value_or(""), reference[0]["j"].get<std::string>()), "");

  run.sql("CREATE OR REPLACE TABLE up AS SELECT 1 AS id, 'nan'::FLOAT AS f");
  auto refused = run.call("run_kafka_sink", kafka_sink_record("up", MockKafka::shared().new_topic("nan")), "out");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("(column f, row 1)"), std::string::npos) << error_text(refused);
}

TEST(KafkaSink, KeyOfARow) {
  Json row = Json::parse(R"({"n":42,"s":"abc","z":null,"o":{"a":[1,true]},"b":false})");
  struct Case {
    const char* column;
    std::optional<std::string> key;
  };
  for (const Case& c : {Case{"n", "42"}, Case{"s", "abc"}, Case{"z", std::nullopt}, Case{"o", R"({"a":[1,true]})"},
                        Case{"b", "false"}, Case{"missing", std::nullopt}, Case{"", std::nullopt},
                        Case{"S", std::nullopt}})
    EXPECT_EQ(kafka_record_key(row, c.column), c.key) << c.column;
}

TEST(KafkaSink, SettingsOutOfRangeFallBackToTheDefaults) {
  for (const char* batch : {"0", "-3", "\"10\"", "2.5", "null"})
    EXPECT_EQ(kafka_sink_settings_of(Json::parse(std::string(R"({"batch_size":)") + batch + "}")).batch_size, 500u) << batch;
  for (const char* partition : {"\"1\"", "4294967296", "1.5"})
    EXPECT_EQ(kafka_sink_settings_of(Json::parse(std::string(R"({"partition":)") + partition + "}")).partition, 0) << partition;
}

// The real bridge, with each produce call's size recorded and the run cancelled during the
// second call.
struct KafkaCountingBridge {
  static inline const KafkaBridge* real = nullptr;
  static inline std::vector<std::size_t> calls;
  static inline std::atomic<bool>* cancel_on_second = nullptr;
  static std::string produce(void* client, const std::string& topic, std::int32_t partition,
                             const std::vector<KafkaOutRecord>& records, std::int64_t ts, int timeout_ms, bool last) {
    calls.push_back(records.size());
    if (calls.size() == 2 && cancel_on_second != nullptr) cancel_on_second->store(true);
    return real->produce_batch(client, topic, partition, records, ts, timeout_ms, last);
  }
  static KafkaBridge table() {
    auto loaded = bridge_table<KafkaBridge>("kafka");
    EXPECT_TRUE(loaded) << loaded.error().display();
    real = *loaded;
    calls.clear();
    KafkaBridge copy = *real;
    copy.produce_batch = produce;
    return copy;
  }
};

DuckdbRowTexts kafka_numbered_rows(int n) {
  std::vector<JsonValue> rows;
  for (int i = 0; i < n; ++i) rows.emplace_back(Json{{"i", i}});
  return row_texts_of(rows, "");
}

TEST(KafkaSink, OneProduceCallPerBatchAndCancelStopsBeforeTheNext) {
  const std::string topic = MockKafka::shared().new_topic("batches");
  KafkaBridge bridge = KafkaCountingBridge::table();
  KafkaSinkSettings settings = kafka_sink_settings_of(kafka_sink_record("r", topic));
  std::atomic<bool> cancel{false};
  auto produced = kafka_produce_rows(bridge, {MockKafka::shared().bootstraps()}, settings, kafka_numbered_rows(1001), cancel);
  ASSERT_TRUE(produced) << produced.error();
  EXPECT_EQ(*produced, 1001u);
  // One call per batch, none waiting, then one that only waits for every acknowledgement.
  EXPECT_EQ(KafkaCountingBridge::calls, (std::vector<std::size_t>{500, 500, 1, 0}));

  // Cancelled while the second batch is out: it still lands, the third is never sent.
  const std::string cancelled_topic = MockKafka::shared().new_topic("cancel");
  bridge = KafkaCountingBridge::table();
  settings.topic = cancelled_topic;
  settings.batch_size = 4;
  KafkaCountingBridge::cancel_on_second = &cancel;
  auto stopped = kafka_produce_rows(bridge, {MockKafka::shared().bootstraps()}, settings, kafka_numbered_rows(10), cancel);
  KafkaCountingBridge::cancel_on_second = nullptr;
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "cancelled");
  EXPECT_EQ(read_all_records(cancelled_topic).size(), 8u);
}

TEST(KafkaSink, NothingToSendOrNothingAllowedMakesNoConnection) {
  StageRun run;
  run.sql("CREATE TABLE empty_rows (id INTEGER); CREATE TABLE one_row AS SELECT 1 AS id;");
  // Nothing listens on port 1: reaching it would fail with a connect error.
  Json unreachable = {{"relation", "empty_rows"}, {"brokers", "127.0.0.1:1"}, {"topic", "t"}, {"key_column", ""},
                      {"sasl", nullptr},          {"batch_size", 500},        {"partition", 0}, {"tls", false}};
  auto zero = run.call("run_kafka_sink", unreachable, "out");
  ASSERT_TRUE(zero) << error_text(zero);
  EXPECT_EQ(*zero, with_rows_read_marker(0, "kafka: 0 rows to produce to t"));

  unreachable["relation"] = "one_row";
  unreachable["sasl"] = {{"mechanism", "gssapi"}, {"username", "ann"}, {"password", "pw"}};
  auto refused = run.call("run_kafka_sink", unreachable, "out");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Query);
  EXPECT_EQ(refused.error().message(),
            "kafka sink: kafka: SASL mechanism 'GSSAPI' is not supported; use PLAIN, SCRAM-SHA-256 or SCRAM-SHA-512");
}

// The client starts as soon as a first row has been read, while the rest is still coming; a read
// that fails after that still ends the stage with the read's own error, not the brokers'.
TEST(KafkaSink, AReadThatFailsAfterItsFirstRowEndsWithTheReadError) {
  StageRun run;
  // A stand-in DuckDB program that prints a first row and then fails.
  run.ctx().duckdb_bin = testing_support::write_script(
      run.dir() / "duckdb", "printf '[{\"id\":1},\\n'; echo 'IO Error: the disk went away' >&2; exit 1");
  Json unreachable = {{"relation", "t"},  {"brokers", "127.0.0.1:1"}, {"topic", "t"}, {"key_column", ""},
                      {"sasl", nullptr}, {"batch_size", 500},        {"partition", 0}, {"tls", false}};
  auto failed = run.call("run_kafka_sink", unreachable, "out");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Query);
  EXPECT_EQ(failed.error().message(), "IO Error: the disk went away");
}

}  // namespace
}  // namespace sorbel::kafka_testing
