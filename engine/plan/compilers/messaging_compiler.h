#pragma once
// The node compiler's branches for the messaging and streaming connectors: brokers and streams
// (Kafka and Redpanda, NATS, RabbitMQ, Pub/Sub, Kinesis), WebSocket, the webhook listener,
// e-mail and the clipboard. Each reads the node's properties once, checks what is required,
// applies the defaults and returns the settings record of its native stage as JSON; the
// executors in engine/connectors/messaging read the same keys. Nothing connects at compile
// time. Errors are Config with the texts given; "{component}" is the node's component id.
//
// Terms: a "count" is a non-negative JSON integer (a float, a negative number or a text is not
// one); a text property that is not a JSON string counts as absent. Optional texts are JSON
// null when absent. A "sasl" member is null or {"mechanism", "username", "password"}; "headers"
// is an array of [name, value] pairs in the order written.

#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/plan/compilers/node_compile_args.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

inline constexpr std::string_view kKafkaSinkKind = "run_kafka_sink";
inline constexpr std::string_view kKafkaSourceKind = "run_kafka_source";
inline constexpr std::string_view kNatsSinkKind = "run_nats_sink";
inline constexpr std::string_view kNatsSourceKind = "run_nats_source";
inline constexpr std::string_view kRabbitSinkKind = "run_rabbit_sink";
inline constexpr std::string_view kRabbitSourceKind = "run_rabbit_source";
inline constexpr std::string_view kPubSubSinkKind = "run_pubsub_sink";
inline constexpr std::string_view kPubSubSourceKind = "run_pubsub_source";
inline constexpr std::string_view kKinesisSourceKind = "run_kinesis_source";
inline constexpr std::string_view kWebhookSourceKind = "run_webhook_source";
inline constexpr std::string_view kWebSocketSourceKind = "run_websocket_source";
inline constexpr std::string_view kWebSocketSinkKind = "run_websocket_sink";
inline constexpr std::string_view kEmailSourceKind = "run_email_source";
inline constexpr std::string_view kEmailSinkKind = "run_email_sink";
inline constexpr std::string_view kClipboardSourceKind = "run_clipboard_source";

// ---- Sources: the record's "node_id" is the relation the stage creates. ----

// src.kafka, src.redpanda: {"node_id", "brokers" (as written), "topic", "schema_registry_url"
// (text or null; untrimmed, present when not blank), "sasl", "tls", "start_offset" (signed),
// "max_records", "partition" (signed 32-bit), "track_offset"}.
// "{component}: brokers required", "{component}: topic required", "{component}: message format
// is Avro, so a Schema Registry URL is required to decode it".
Result<Json> kafka_source_settings(std::string_view component_id, std::string_view node_id, const Json& props);

// src.nats: {"node_id", "urls", "subject", "max_records", "timeout_ms"}.
// "{component}: urls required", "{component}: subject required".
Result<Json> nats_source_settings(std::string_view component_id, std::string_view node_id, const Json& props);

// src.rabbit: {"node_id", "url", "queue", "max_messages", "timeout_ms"}.
// "{component}: url required (amqp://...)", "{component}: queue required".
Result<Json> rabbit_source_settings(std::string_view component_id, std::string_view node_id, const Json& props);

// src.pubsub: {"node_id", "project", "subscription", "access_token", "max_messages"}.
Result<Json> pubsub_source_settings(std::string_view component_id, std::string_view node_id, const Json& props);

// src.kinesis: {"node_id", "region", "access_key_id", "secret_access_key", "stream_name",
// "session_token" (text or null), "iterator_type" ("TRIM_HORIZON" or "LATEST"), "shard_index",
// "max_records"}.
Result<Json> kinesis_source_settings(std::string_view component_id, std::string_view node_id, const Json& props);

// src.webhook: {"node_id", "path_filter" (text or null), "max_requests", "timeout_ms", "port"}.
// "{component}: port required".
Result<Json> webhook_source_settings(std::string_view component_id, std::string_view node_id, const Json& props);

// src.websocket: {"node_id", "url", "headers", "subscribe" (text or null), "max_messages",
// "timeout_ms"}. "{component}: url required (ws:// or wss://)".
Result<Json> websocket_source_settings(std::string_view component_id, std::string_view node_id,
                                       const Json& props);

// src.email: {"node_id", "host", "user", "password", "mailbox", "max_messages", "port"}.
// "{component}: host required", "{component}: user required", "{component}: password required".
Result<Json> email_source_settings(std::string_view component_id, std::string_view node_id, const Json& props);

// src.clipboard: {"node_id"}; it reads no property.
Json clipboard_source_settings(std::string_view node_id);

// ---- Sinks: the record's "relation" is the relation wired into "main" (the caller has
// already refused a node without one, except for snk.email). ----

// snk.kafka, snk.redpanda: {"relation", "brokers", "topic", "key_column" ("" for none), "sasl",
// "batch_size", "partition", "tls"}.
Result<Json> kafka_sink_settings(std::string_view component_id, std::string_view relation, const Json& props);

// snk.nats: {"relation", "urls", "subject", "subject_suffix_column" ("" for none), "batch_size"}.
Result<Json> nats_sink_settings(std::string_view component_id, std::string_view relation, const Json& props);

// snk.rabbit: {"relation", "url", "exchange", "routing_key", "batch_size"}.
Result<Json> rabbit_sink_settings(std::string_view component_id, std::string_view relation, const Json& props);

// snk.pubsub: {"relation", "project", "topic", "access_token", "batch_size"}.
Result<Json> pubsub_sink_settings(std::string_view component_id, std::string_view relation, const Json& props);

// snk.websocket: {"relation", "url", "headers", "message_column" (text or null)}.
Result<Json> websocket_sink_settings(std::string_view component_id, std::string_view relation,
                                     const Json& props);

// snk.email: {"relation" ("" with a fixed message), "host", "user", "password", "from_address",
// "to_column", "subject_column", "body_column", "fixed" (null, or {"to", "subject", "body"} when
// nothing is wired in), "port"}.
Result<Json> email_sink_settings(std::string_view component_id, const std::optional<std::string>& relation,
                                 const Json& props);

// ---- The stages ----

// A source's native stage on the common fields: the settings above under the kind of its
// component; nothing is connected while the plan is built. Refusals name the node before the
// component's own text.
Result<PlanStage> compile_messaging_source_stage(const NodeCompileArgs& args);

// A sink's native stage, reading its main input itself. Config missing_main_input_error without
// one, except for snk.email, which then sends one fixed message; refusals as for the sources.
Result<PlanStage> compile_messaging_sink_stage(const NodeCompileArgs& args);

}  // namespace sorbel
