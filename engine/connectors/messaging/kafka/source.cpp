/*
 * Reads a bounded run of records from one Kafka partition and lands them as JSON rows. The
 * executor turns the settings into a record, looks up a saved position when offsets are tracked,
 * and hands both to the fetch body, which returns the rows together with the offset that follows
 * the last one. The rows are landed first and only then is the new position queued as pending
 * state, so a failed landing leaves the old position in place. The body reports errors as plain
 * text, and the executor turns them into engine errors.
 */
#include "engine/connectors/messaging/kafka/source.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>

#include "engine/base/bridge_module.h"
#include "engine/base/json/member_readers.h"
#include "engine/connectors/messaging/kafka/kafka_bridge/kafka_bridge.h"
#include "engine/connectors/messaging/kafka/client_limits.h"
#include "engine/connectors/messaging/kafka/schema_registry_avro.h"
#include "engine/connectors/messaging/stream_frame.h"
#include "engine/context/http/agent.h"
#include "engine/exec/loop/native.h"
#include "engine/state/state_piece.h"

namespace sorbel {

namespace {

// What one fetch may bring back, keys and values together.
constexpr std::size_t kKafkaFetchMaxBytes = 999'999;

// Closes the client on each of the fetch body's many return paths. A failed connect leaves the
// pointer null, and the destructor then does nothing. It must not be copied, since each copy would
// close the same client.
struct KafkaSourceClient {
  const KafkaBridge& bridge;
  void* client;
  ~KafkaSourceClient() {
    if (client != nullptr) bridge.close(client);
  }
};

}  // namespace

KafkaSourceSettings kafka_source_settings_of(const Json& settings, std::string_view relation) {
  KafkaSourceSettings s;
  s.relation = json_member_text(settings, "node_id");
  if (s.relation.empty()) s.relation = relation;
  s.brokers = json_member_text(settings, "brokers");
  s.topic = json_member_text(settings, "topic");
  // A null or any other non-string leaves the optional empty, and the executor then builds no HTTP
  // agent.
  if (auto it = settings.find("schema_registry_url"); it != settings.end() && it->is_string())
    s.schema_registry_url = it->get<std::string>();
  if (auto it = settings.find("sasl"); it != settings.end()) s.sasl = sasl_spec_from_settings(*it);
  if (auto it = settings.find("start_offset"); it != settings.end() && it->is_number_integer())
    s.start_offset = it->get<std::int64_t>();
  // The sign is tested before the unsigned read: a signed -5 read as unsigned would be
  // 18446744073709551611 and pass the last test. A rejected value keeps the default of 1000.
  if (auto it = settings.find("max_records"); it != settings.end() && it->is_number_integer() && (it->is_number_unsigned() || it->get<std::int64_t>() > 0) &&
      it->get<std::uint64_t>() > 0)
    s.max_records = it->get<std::uint64_t>();
  if (auto it = settings.find("partition"); it != settings.end() && it->is_number_integer()) {
    // Read at 64 bits and range-checked before narrowing: 4294967297 keeps the default partition
    // 0, where a bare cast would have picked partition 1.
    const std::int64_t p = it->get<std::int64_t>();
    if (p >= std::numeric_limits<std::int32_t>::min() && p <= std::numeric_limits<std::int32_t>::max())
      s.partition = static_cast<std::int32_t>(p);
  }
  if (auto it = settings.find("tls"); it != settings.end() && it->is_boolean()) s.tls = it->get<bool>();
  // Only the JSON literal true turns tracking on; the number 1 or the text "true" compares
  // unequal.
  if (auto it = settings.find("track_offset"); it != settings.end()) s.track_offset = *it == Json(true);
  return s;
}

// An offset means something only within its own topic and partition, so any mismatch counts as no
// position. A file saved for partition 0 with next_offset 42 gives none when partition 1 is asked
// for, and the read then begins from the start offset setting.
std::optional<std::int64_t> kafka_saved_offset(const Json& saved, const std::string& topic, std::int32_t partition) {
  if (!saved.is_object()) return std::nullopt;
  auto t = saved.find("topic");
  auto p = saved.find("partition");
  auto o = saved.find("next_offset");
  if (t == saved.end() || !t->is_string() || t->get<std::string>() != topic) return std::nullopt;
  if (p == saved.end() || !p->is_number_integer() || p->get<std::int64_t>() != partition) return std::nullopt;
  if (o == saved.end() || !o->is_number_integer()) return std::nullopt;
  // An unsigned JSON number above the signed range does not fit an offset.
  if (o->is_number_unsigned() && o->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  const std::int64_t next = o->get<std::int64_t>();
  if (next < 0) return std::nullopt;
  return next;
}

// An error return carries no rows and no offset: whatever was decoded before it is dropped, so the
// caller never lands part of a read.
std::expected<KafkaFetched, std::string> kafka_fetch_rows(const KafkaBridge& bridge, std::vector<std::string> brokers,
                                                          const KafkaSourceSettings& settings,
                                                          std::optional<std::int64_t> resume,
                                                          const std::atomic<bool>& cancel, const HttpAgent* agent) {
  auto config = kafka_client_config(std::move(brokers), settings.tls, settings.sasl ? &*settings.sasl : nullptr);
  if (!config) return std::unexpected(config.error());
  // Relies on kafka_client_config putting the brokers in the first pair and never returning an
  // empty list.
  if (config->front().second.empty()) return std::unexpected("connect: no broker address in \"brokers\"");
  // The partition consumer reads where we tell it: no group, nothing stored or committed at the
  // broker, and an offset outside the partition is an error rather than a silent jump.
  config->emplace_back("enable.auto.commit", "false");
  config->emplace_back("enable.auto.offset.store", "false");
  config->emplace_back("auto.offset.reset", "error");
  // The client says when a read reaches the partition's end, so the stage stops there instead
  // of waiting out one more fetch for records that are not coming.
  config->emplace_back("enable.partition.eof", "true");
  config->emplace_back("fetch.wait.max.ms", std::to_string(kKafkaFetchWaitMs));
  config->emplace_back("fetch.min.bytes", "1");
  // librdkafka raises fetch.max.bytes to at least message.max.bytes, so the three limits are set
  // to one number; a larger message limit would lift the cap on a fetch.
  config->emplace_back("fetch.max.bytes", std::to_string(kKafkaFetchMaxBytes));
  config->emplace_back("max.partition.fetch.bytes", std::to_string(kKafkaFetchMaxBytes));
  config->emplace_back("message.max.bytes", std::to_string(kKafkaFetchMaxBytes));
  std::string error;
  KafkaSourceClient client{bridge, bridge.connect(false, *config, kKafkaConnectTimeoutMs, error)};
  if (client.client == nullptr) return std::unexpected("connect: " + error);
  // An empty text means success here, as it does for the offset query and the fetch below.
  if (std::string why = bridge.await_partition(client.client, settings.topic, settings.partition,
                                               kKafkaPartitionTimeoutMs);
      !why.empty())
    return std::unexpected("partition client: " + why);

  KafkaFetched out;
  // A saved position wins over the setting: with resume 42 and start_offset 0 the read begins at
  // 42. Without one, -2 asks the broker for the latest offset, and -1 or -7 for the earliest.
  if (resume) {
    out.next_offset = *resume;
  } else if (settings.start_offset >= 0) {
    out.next_offset = settings.start_offset;
  } else {
    const bool latest = settings.start_offset == -2;
    if (std::string why = bridge.query_offset(client.client, settings.topic, settings.partition, latest,
                                              kKafkaPartitionTimeoutMs, out.next_offset);
        !why.empty())
      return std::unexpected(fmt::format("{} offset: {}", latest ? "latest" : "earliest", why));
  }

  // Created outside the loop so that one cache lasts across all batches of this call.
  AvroSchemaCache schemas;
  AvroDecodeContext decode{settings.schema_registry_url, schemas, agent};
  std::vector<KafkaInRecord> records;
  bool at_end = false;
  while (out.rows.size() < settings.max_records) {
    if (cancel.load()) return std::unexpected(std::string(kBodyCancelled));
    // Asks only for the rows still missing: with max_records 1000 and 400 rows read, this fetch
    // asks for at most 600.
    if (std::string why = bridge.fetch(client.client, settings.topic, settings.partition, out.next_offset,
                                       kKafkaFetchWaitMs, kKafkaPartitionTimeoutMs, settings.max_records - out.rows.size(),
                                       kKafkaFetchMaxBytes, records, at_end);
        !why.empty())
      return std::unexpected("fetch: " + why);
    if (records.empty()) break;
    for (KafkaInRecord& r : records) {
      Json row = Json::object();
      row.get_ref<Json::object_t&>().reserve(4);  // no regrowth, which copies every member
      row["offset"] = r.offset;
      row["timestamp_ms"] = r.timestamp_ms;
      // An absent key or value is written as null, so every row has the same four members.
      if (r.key) {
        auto key = decode_avro_value(*r.key, decode);
        if (!key) return std::unexpected(std::move(key.error()));
        row["key"] = std::move(*key);
      } else {
        row["key"] = nullptr;
      }
      if (r.value) {
        auto value = decode_avro_value(*r.value, decode);
        if (!value) return std::unexpected(std::move(value.error()));
        row["value"] = std::move(*value);
      } else {
        row["value"] = nullptr;
      }
      out.rows.emplace_back(std::move(row));
      // Taken from the record's own offset and not from a count of rows, because a partition can
      // have gaps, for example after compaction. After a record at offset 17 the next read starts
      // at 18, however many rows came before.
      out.next_offset = r.offset + 1;
      // Holds the limit even if a fetch brings more than was asked for; next_offset then stays
      // just after the last row taken, so the surplus is read next time.
      if (out.rows.size() >= settings.max_records) break;
    }
    // Tested after the records are taken, since one fetch may bring the last records and the end
    // mark together.
    if (at_end) break;
  }
  return out;
}

Result<std::string> run_kafka_source(const NativeCall& call) {
  const KafkaSourceSettings settings = kafka_source_settings_of(call.settings.get(), call.relation);
  const std::optional<std::string> no_pipeline;
  // The named empty optional gives the reference something to bind to when the call has no
  // pipeline name.
  const std::optional<std::string>& pipeline = call.pipeline_name ? *call.pipeline_name : no_pipeline;

  std::optional<std::filesystem::path> state_path;
  std::optional<std::string> state_text;
  std::optional<std::int64_t> resume;
  // Without tracking state_path stays empty, which also turns off the save at the end.
  if (settings.track_offset) {
    state_path = connector_state_path(pipeline, settings.relation);
    TRY_ASSIGN(std::optional<SavedStateFile> saved, read_saved_state_file(state_path, pipeline, settings.relation));
    if (saved) {
      // Kept even when the position inside belongs to another topic and resume stays empty,
      // because the pending write below is given the text this run started from.
      state_text = saved->text;
      resume = kafka_saved_offset(saved->document.get(), settings.topic, settings.partition);
    }
  }

  TRY_ASSIGN(const KafkaBridge* bridge, bridge_table<KafkaBridge>("kafka"));
  static const std::atomic<bool> kNeverCancelled{false};
  const std::atomic<bool>& cancel = call.ctx.cancel ? *call.ctx.cancel : kNeverCancelled;
  // The agent (and the certificate store it reads) only when a registry may be asked.
  std::optional<HttpAgent> agent;
  if (settings.schema_registry_url) agent.emplace(http_agent());
  auto fetched = kafka_fetch_rows(*bridge, split_broker_list(settings.brokers), settings, resume, cancel,
                                  agent ? &*agent : nullptr);
  if (!fetched) return std::unexpected(stream_body_error("kafka source", fetched.error()));
  TRY(spill_rows_untyped(call.ctx, call.database, settings.relation, fetched->rows));

  // A read without rows still queues its position: a first run from the latest offset of a quiet
  // partition saves the offset it looked up, so records that arrive before the next run are not
  // skipped.
  if (state_path && call.pending != nullptr) {
    StatePiece piece;
    piece.path = *state_path;
    expect_state_text(piece, state_text);
    Json position = Json::object();
    position["topic"] = settings.topic;
    position["partition"] = settings.partition;
    position["next_offset"] = fetched->next_offset;
    piece.document = JsonValue(position);
    push_pending_state(*call.pending, std::move(piece));
  }
  std::string suffix =
      settings.track_offset ? fmt::format(" (resumes at offset {} if this run succeeds)", fetched->next_offset) : "";
  return fmt::format("kafka: materialized {} record(s) into {}{}", fetched->rows.size(), settings.relation, suffix);
}

}  // namespace sorbel
