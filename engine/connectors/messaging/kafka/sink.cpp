#include "engine/connectors/messaging/kafka/sink.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <limits>
#include <optional>

#include "engine/base/bridge_module.h"
#include "engine/base/json/member_readers.h"
#include "engine/base/json/text.h"
#include "engine/base/sql/text.h"
#include "engine/connectors/messaging/kafka/kafka_bridge/kafka_bridge.h"
#include "engine/connectors/messaging/kafka/client_limits.h"
#include "engine/connectors/messaging/stream_frame.h"
#include "engine/exec/duckdb/stage_probes.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

namespace {

// The body's first steps, taken as soon as there is something to send: the configuration
// checked and the client built, its threads reaching the brokers while the executor still reads
// the rows. The client is closed however the body ends.
class KafkaProducerStart {
 public:
  KafkaProducerStart(const KafkaBridge& bridge, std::vector<std::string> brokers, const KafkaSinkSettings& settings)
      : bridge_(bridge) {
    auto config = kafka_client_config(std::move(brokers), settings.tls, settings.sasl ? &*settings.sasl : nullptr);
    if (!config) {
      error_ = config.error();
      return;
    }
    if (config->front().second.empty()) {
      error_ = "connect: no broker address in \"brokers\"";
      return;
    }
    // Every produce request waits for all in-sync replicas, uncompressed, and a record's retries
    // end at the delivery limit instead of the client's default of five minutes.
    config->emplace_back("acks", "all");
    config->emplace_back("compression.type", "none");
    config->emplace_back("request.timeout.ms", "30000");
    config->emplace_back("message.timeout.ms", std::to_string(kKafkaDeliveryTimeoutMs));
    config->emplace_back("message.max.bytes", "104857600");
    // The client sends what is queued in requests of up to 10,000 records (or a batch, when
    // larger) while more are queued behind them; the final flush sends the rest at once,
    // whatever the linger. The queue takes a whole batch.
    const std::uint64_t batch_records = std::min<std::uint64_t>(settings.batch_size, 1'000'000);
    config->emplace_back("linger.ms", "1000");
    config->emplace_back("batch.num.messages", std::to_string(std::max<std::uint64_t>(batch_records, 10'000)));
    config->emplace_back("batch.size", "104857600");
    config->emplace_back("queue.buffering.max.messages", std::to_string(std::max<std::uint64_t>(batch_records, 100'000)));
    std::string why;
    client_ = bridge.open(true, *config, why);
    if (client_ == nullptr) error_ = "connect: " + why;
  }
  KafkaProducerStart(const KafkaProducerStart&) = delete;
  KafkaProducerStart& operator=(const KafkaProducerStart&) = delete;
  ~KafkaProducerStart() {
    if (client_ != nullptr) bridge_.close(client_);
  }

  // The rest of the body, in parts: `send` each part of the rows in order (the first waits for
  // the cluster and the partition), then `finish`, which waits for every acknowledgement. Only
  // `finish` waits for them: the client's queue stays full meanwhile, and success still means
  // that every record was acknowledged. The error texts of kafka_produce_rows.
  std::expected<void, std::string> send(const KafkaSinkSettings& settings, const DuckdbRowTexts& rows,
                                        const std::atomic<bool>& cancel) {
    if (!error_.empty()) return std::unexpected(error_);
    if (!ready_) {
      if (std::string why = bridge_.await_metadata(client_, kKafkaConnectTimeoutMs); !why.empty())
        return std::unexpected("connect: " + why);
      if (std::string why =
              bridge_.await_partition(client_, settings.topic, settings.partition, kKafkaPartitionTimeoutMs);
          !why.empty())
        return std::unexpected("partition client: " + why);
      timestamp_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
      ready_ = true;
    }
    std::vector<KafkaOutRecord> batch;
    for (std::size_t start = 0; start < rows.size(); start += settings.batch_size) {
      if (cancel.load()) {
        // What was handed over before the cancel is still awaited, so that it lands whole.
        (void)finish(settings);
        return std::unexpected(std::string(kBodyCancelled));
      }
      const std::size_t end = std::min<std::size_t>(rows.size(), start + settings.batch_size);
      batch.clear();
      batch.reserve(end - start);
      for (std::size_t i = start; i < end; ++i) batch.push_back(KafkaOutRecord{rows.column(i), rows.row(i)});
      if (std::string why = bridge_.produce_batch(client_, settings.topic, settings.partition, batch, timestamp_ms_,
                                                  kKafkaBatchWaitMs, false);
          !why.empty())
        return std::unexpected("produce batch: " + why);
      produced_ += batch.size();
    }
    return {};
  }

  std::expected<std::uint64_t, std::string> finish(const KafkaSinkSettings& settings) {
    if (std::string why = bridge_.produce_batch(client_, settings.topic, settings.partition, {}, timestamp_ms_,
                                                kKafkaBatchWaitMs, true);
        !why.empty())
      return std::unexpected("produce batch: " + why);
    return produced_;
  }

  // The whole body for rows read already.
  std::expected<std::uint64_t, std::string> produce(const KafkaSinkSettings& settings, const DuckdbRowTexts& rows,
                                                    const std::atomic<bool>& cancel) {
    if (auto sent = send(settings, rows, cancel); !sent) return std::unexpected(std::move(sent.error()));
    return finish(settings);
  }

 private:
  const KafkaBridge& bridge_;
  void* client_ = nullptr;
  std::string error_;  // the body's end before it waits for anything
  bool ready_ = false;  // the cluster and the partition are known
  std::int64_t timestamp_ms_ = 0;  // every record's, taken once the partition is known
  std::uint64_t produced_ = 0;     // records handed to the client
};

}  // namespace

KafkaSinkSettings kafka_sink_settings_of(const Json& settings) {
  KafkaSinkSettings s;
  s.relation = json_member_text(settings, "relation");
  s.brokers = json_member_text(settings, "brokers");
  s.topic = json_member_text(settings, "topic");
  s.key_column = json_member_text(settings, "key_column");
  if (auto it = settings.find("sasl"); it != settings.end()) s.sasl = sasl_spec_from_settings(*it);
  if (auto it = settings.find("batch_size"); it != settings.end() && it->is_number_integer() && (it->is_number_unsigned() || it->get<std::int64_t>() > 0) &&
      it->get<std::uint64_t>() > 0)
    s.batch_size = it->get<std::uint64_t>();
  if (auto it = settings.find("partition"); it != settings.end() && it->is_number_integer()) {
    const std::int64_t p = it->get<std::int64_t>();
    if (p >= std::numeric_limits<std::int32_t>::min() && p <= std::numeric_limits<std::int32_t>::max())
      s.partition = static_cast<std::int32_t>(p);
  }
  if (auto it = settings.find("tls"); it != settings.end() && it->is_boolean()) s.tls = it->get<bool>();
  return s;
}

std::optional<std::string> kafka_record_key(const Json& row, std::string_view key_column) {
  return json_column_message_text(row, key_column);
}

std::expected<std::uint64_t, std::string> kafka_produce_rows(const KafkaBridge& bridge,
                                                             std::vector<std::string> brokers,
                                                             const KafkaSinkSettings& settings,
                                                             const DuckdbRowTexts& rows,
                                                             const std::atomic<bool>& cancel) {
  KafkaProducerStart start(bridge, std::move(brokers), settings);
  return start.produce(settings, rows, cancel);
}

Result<std::string> run_kafka_sink(const NativeCall& call) {
  const KafkaSinkSettings settings = kafka_sink_settings_of(call.settings.get());
  static const std::atomic<bool> kNeverCancelled{false};
  const std::atomic<bool>& cancel = call.ctx.cancel ? *call.ctx.cancel : kNeverCancelled;
  // The rows come from DuckDB a batch at a time, each row's text and key straight from its
  // output, and go out while DuckDB prints the next; the client starts with the first batch, so
  // an empty relation makes no connection.
  std::optional<KafkaProducerStart> start;
  std::optional<std::string> body_error;
  auto streamed = duckdb_stream_row_texts(
      call.ctx, call.database, fmt::format("{}SELECT * FROM {}", call.input_views, quote_ident(settings.relation)),
      settings.key_column,
      static_cast<std::size_t>(std::min<std::uint64_t>(settings.batch_size, 1u << 20)),
      [&](const DuckdbRowTexts& rows) -> Result<void> {
        if (!start) {
          TRY_ASSIGN(const KafkaBridge* bridge, bridge_table<KafkaBridge>("kafka"));
          start.emplace(*bridge, split_broker_list(settings.brokers), settings);
        }
        if (auto sent = start->send(settings, rows, cancel); !sent) {
          body_error = std::move(sent.error());
          return query_error("kafka sink");
        }
        return {};
      });
  if (body_error) return std::unexpected(stream_body_error("kafka sink", *body_error));
  if (!streamed) return std::unexpected(std::move(streamed.error()));
  if (!start) return with_rows_read_marker(0, fmt::format("kafka: 0 rows to produce to {}", settings.topic));
  auto produced = start->finish(settings);
  if (!produced) return std::unexpected(stream_body_error("kafka sink", produced.error()));
  return with_rows_read_marker(*streamed, fmt::format("kafka: produced {} record(s) to {}", *produced, settings.topic));
}

}  // namespace sorbel
