#pragma once
// The Kafka source (src.kafka, src.redpanda): one bounded read of one partition from a position
// of our own (the node's state file, else the start offset), landed as rows {offset,
// timestamp_ms, key, value}; the position after the last row is handed to the run, which saves
// it only when the whole run succeeds.

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/connectors/messaging/kafka/client_config.h"
#include "engine/error.h"

namespace sorbel {

struct KafkaBridge;
struct NativeCall;
class HttpAgent;

// The settings record the node compiler writes for the source.
struct KafkaSourceSettings {
  std::string relation;
  std::string brokers;
  std::string topic;
  std::optional<std::string> schema_registry_url;
  std::optional<SaslSpec> sasl;
  std::int64_t start_offset = -1;  // >= 0 an offset; -2 the latest; other negatives the earliest
  std::uint64_t max_records = 1000;
  std::int32_t partition = 0;
  bool tls = false;
  bool track_offset = false;
};

// The record from the settings JSON (a max_records of 0 or not a count gives 1000).
KafkaSourceSettings kafka_source_settings_of(const Json& settings, std::string_view relation);

// The saved position {topic, partition, next_offset} when it belongs to this topic and partition
// and its offset is a whole number of 0 or more; none otherwise.
std::optional<std::int64_t> kafka_saved_offset(const Json& saved, const std::string& topic, std::int32_t partition);

struct KafkaFetched {
  std::vector<JsonValue> rows;
  std::int64_t next_offset = 0;  // after the last row; the start offset when none was read
};

// The body: connects, finds the start (`resume`, else the start offset, else the partition's
// latest or earliest offset) and fetches until `max_records` rows, an empty answer or the end of
// the partition as it stands (no further wait once records were read there), decoding
// keys and values with decode_avro_value. The cancel flag is read before every fetch. Errors:
// the configuration's text, "connect: {}", "partition client: {}", "latest offset: {}",
// "earliest offset: {}", "fetch: {}", a decoding text, or "cancelled". `agent` asks the
// registry; it may be null only when the settings name no registry.
std::expected<KafkaFetched, std::string> kafka_fetch_rows(const KafkaBridge& bridge, std::vector<std::string> brokers,
                                                          const KafkaSourceSettings& settings,
                                                          std::optional<std::int64_t> resume,
                                                          const std::atomic<bool>& cancel, const HttpAgent* agent);

// The executor: "kafka: materialized {n} record(s) into {relation}" plus " (resumes at offset
// {} if this run succeeds)" when the offset is tracked.
Result<std::string> run_kafka_source(const NativeCall& call);

}  // namespace sorbel
