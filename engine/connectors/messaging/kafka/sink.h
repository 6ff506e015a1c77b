#pragma once
// The Kafka sink (snk.kafka, snk.redpanda): every upstream row as one record, its compact JSON
// as the value, to one partition of one topic, in batches whose delivery is confirmed before the
// next is built.

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/connectors/messaging/kafka/client_config.h"
#include "engine/error.h"
#include "engine/exec/duckdb/row_texts.h"

namespace sorbel {

struct KafkaBridge;
struct NativeCall;

// The settings record the node compiler writes for the sink.
struct KafkaSinkSettings {
  std::string relation;
  std::string brokers;
  std::string topic;
  std::string key_column;  // empty: no keys
  std::optional<SaslSpec> sasl;
  std::uint64_t batch_size = 500;
  std::int32_t partition = 0;
  bool tls = false;
};

// The record from the settings JSON; a batch size that is not a whole number above 0 gives 500,
// a partition that is not a whole number in range gives 0.
KafkaSinkSettings kafka_sink_settings_of(const Json& settings);

// A row's record key: none when `key_column` is empty, the row has no such column or its value is
// null; a string's text; any other value's compact JSON.
std::optional<std::string> kafka_record_key(const Json& row, std::string_view key_column);

// The body: connects, waits for the partition, and produces the rows (each row's text as the
// value, its message text of the key column, if any, as the key) batch by batch (the cancel
// flag read before each batch; batches already acknowledged stay). The produced count, or the
// error text: the configuration's, "connect: {}", "partition client: {}", "produce batch: {}"
// or "cancelled".
std::expected<std::uint64_t, std::string> kafka_produce_rows(const KafkaBridge& bridge,
                                                             std::vector<std::string> brokers,
                                                             const KafkaSinkSettings& settings,
                                                             const DuckdbRowTexts& rows,
                                                             const std::atomic<bool>& cancel);

// The executor: "kafka: produced {n} record(s) to {topic}", "kafka: 0 rows to produce to
// {topic}" without connecting, or the body's error as Query "kafka sink: {}" (Cancelled for a
// cancelled run).
Result<std::string> run_kafka_sink(const NativeCall& call);

}  // namespace sorbel
