/*
 * Turns the properties of messaging, streaming, e-mail and clipboard nodes into the JSON settings
 * of native stages. The two stage functions at the end look the component id up in a constant
 * table, call the settings function of its row and hand the record to the stage under the row's
 * kind. The settings functions share one order: required properties first, each refusal returning
 * at once, then the declaration of the hosts to be reached, then the record. A refused node
 * therefore declares no host. The helpers at the top hold the rules for defaults, limits and
 * fallback keys that sources and sinks have in common.
 */
#include "engine/plan/compilers/messaging_compiler.h"

#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/reach/value_guard.h"
#include "engine/base/sql/text.h"
#include "engine/doc/node_props.h"
#include "engine/context/engine_settings.h"
#include "engine/context/service_endpoint.h"
#include "engine/plan/compile_helpers.h"
#include "engine/readers/host_reach.h"
#include "engine/readers/http_options.h"
#include "engine/readers/storage_options.h"

namespace sorbel {

namespace {

// Keeps the key in the record even when there is no value: absent gives null, so a reader of the
// record can tell "not set" from an empty text.
Json messaging_text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// A count property: a non-negative JSON integer; 0 and anything else give `fallback`.
std::uint64_t messaging_positive_count(const Json& props, std::string_view key, std::uint64_t fallback) {
  // A maxRecords of 250 gives 250, while 0, -5 or "250" gives the caller's default, so a limit or
  // batch size of zero never gets into a record.
  std::optional<std::uint64_t> n = value_as_u64(find_prop(props, key));
  return n && *n != 0 ? *n : fallback;
}

// A time limit: a count, 0 included (0 means "do not wait"); anything else gives `fallback`.
std::uint64_t messaging_timeout(const Json& props, std::uint64_t fallback) {
  // Unlike messaging_positive_count this keeps zero: a timeoutMs of 0 stays 0, and only a value
  // that is not a count gives the default.
  return value_as_u64(find_prop(props, "timeoutMs")).value_or(fallback);
}

// A count from 1 to 65535, else none.
std::optional<std::uint64_t> messaging_port(const Json& props) {
  // Callers treat "none" differently: the webhook source refuses the node, while the two e-mail
  // functions take their default port. So 65535 is kept, but 0, 65536 or "993" written as text
  // count as no port at all.
  std::optional<std::uint64_t> port = value_as_u64(find_prop(props, "port"));
  if (port && *port >= 1 && *port <= 65535) return port;
  return std::nullopt;
}

// The first key when it is text (even empty), else the second: an empty first key does not
// fall back, so a cleared "urls" field is refused rather than silently replaced.
std::optional<std::string> messaging_text_with_fallback(const Json& props, std::string_view first,
                                                        std::string_view second) {
  // The second key is read only when the first is absent or not a text. With "brokers" a number
  // and "bootstrapServers" "k1:9092" the result is "k1:9092"; with "brokers" "" the result is
  // none, whatever the second key holds.
  std::optional<std::string> text = json_get_string(props, first);
  if (!text) text = json_get_string(props, second);
  // The test for emptiness must come after the choice of key. Made before it, an empty first key
  // would let the second one through.
  if (text && text->empty()) return std::nullopt;
  return text;
}

// A Kafka "partitionId": a JSON integer that fits 64 signed bits, cut to its low 32 bits as the
// client's partition number is; anything else reads partition 0.
std::int32_t messaging_kafka_partition(const Json& props) {
  // Negative integers are accepted here, unlike in the count helpers, since the value is read as
  // signed.
  std::optional<std::int64_t> id = value_as_i64(find_prop(props, "partitionId"));
  // The casts through unsigned types keep just the low 32 bits: 4294967297 (2^32 + 1) becomes 1
  // and 4294967295 becomes -1. No range is checked, so a number too large for a partition is not
  // refused here.
  return id ? static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*id))) : 0;
}

// The Pub/Sub API (SORBEL_PUBSUB_ENDPOINT, else Google's), where the access token goes.
void declare_pubsub_endpoint() {
  // The endpoint comes from the engine settings and not from the node, so the declaration is tied
  // to the "project" property. Both callers have already made sure that an access token is there.
  declare_url_host(current_engine_settings().pubsub_endpoint.value_or(std::string(kPubSubDefaultEndpoint)), "project",
                   "accessToken");
}

// TLS is not part of this member. It has its own "tls" key in the Kafka records, so a node may
// have TLS with a null "sasl".
Json messaging_sasl_json(const KafkaSecurity& security) {
  if (!security.sasl) return nullptr;
  // Each inner pair starts with a text key, which is what makes the JSON library build an object
  // from this list rather than an array.
  return Json{{"mechanism", security.sasl->mechanism},
              {"username", security.sasl->username},
              {"password", security.sasl->password}};
}

Json messaging_headers(const Json& props) {
  // Starting from an explicit array makes a node without headers give []; a default-constructed
  // value would stay null until the first push.
  Json headers = Json::array();
  // Pairs in an array, unlike members of an object, keep the order and let two entries with the
  // same name stand side by side.
  for (const auto& [name, value] : http_headers_option(props)) headers.push_back(Json::array({name, value}));
  return headers;
}

// The property a list or URL was read from: `first` when it holds a text, else `second`.
std::string_view messaging_key_read(const Json& props, std::string_view first, std::string_view second) {
  // Must make the same choice as messaging_text_with_fallback, or the declaration would name a
  // property the list was not read from. The callers use it after that function has found a text,
  // so when the first key holds none, the second is the one that was read.
  return json_get_string(props, first) ? first : second;
}

// Every broker of the list as the client is given it ("host:port", comma-separated), the SASL
// password going to each. The brokers the cluster's metadata names besides are reached with it
// too, as the Kafka protocol has it.
void declare_kafka_brokers(const Json& props, const std::string& brokers, const KafkaSecurity& security) {
  // An empty credential name stands for a connection without a password, here one without SASL.
  declare_host_list(brokers, messaging_key_read(props, "brokers", "bootstrapServers"),
                    security.sasl ? "saslPassword" : "", false);
}

// The component id goes in front of each text, as in "src.nats: urls required". The stage
// functions add the node's name later, through messaging_refusal.
std::string messaging_missing(std::string_view component_id, std::string_view what) {
  return fmt::format("{}: {}", component_id, what);
}

}  // namespace

// Checks run in the order brokers, topic, registry, and the first one that fails is the only one
// reported.
Result<Json> kafka_source_settings(std::string_view component_id, std::string_view node_id, const Json& props) {
  std::optional<std::string> brokers = messaging_text_with_fallback(props, "brokers", "bootstrapServers");
  if (!brokers) return config_error(messaging_missing(component_id, "brokers required"));
  std::optional<std::string> topic = prop_non_empty_text(props, "topic");
  if (!topic) return config_error(messaging_missing(component_id, "topic required"));
  // A registry URL made only of spaces counts as absent, so with the format "avro" it leads to the
  // refusal below instead of a useless URL in the record.
  std::optional<std::string> registry = prop_non_blank_text(props, "schemaRegistryUrl");
  // Only the exact lower-case word asks for Avro decoding; the stage decodes as Avro whenever a
  // registry URL is present, so a refusal here is the only place the format matters.
  if (json_get_string(props, "format") == "avro" && !registry)
    return config_error(messaging_missing(
        component_id, "message format is Avro, so a Schema Registry URL is required to decode it"));
  // Read once and used twice, so the credential declared for the brokers and the "sasl" and "tls"
  // members of the record come from the same reading.
  const KafkaSecurity security = kafka_security_options(props);
  declare_kafka_brokers(props, *brokers, security);
  // A registry URL's user information goes as a basic authorization header.
  if (registry) declare_url_host(*registry, "schemaRegistryUrl", "");
  std::int64_t start_offset = json_get_string(props, "offset") == "latest" ? -2 : -1;
  // An integer startOffset replaces whatever the "offset" word gave. The test is for presence and
  // not for a non-zero value, so with "offset" "latest" and "startOffset" 0 the record holds 0. A
  // text such as "42" is not an integer and leaves the word's value in place.
  if (std::optional<std::int64_t> explicit_offset = value_as_i64(find_prop(props, "startOffset")))
    start_offset = *explicit_offset;
  return Json{{"node_id", std::string(node_id)},
              {"brokers", *brokers},
              {"topic", *topic},
              {"schema_registry_url", messaging_text_or_null(registry)},
              {"sasl", messaging_sasl_json(security)},
              {"tls", security.tls},
              {"start_offset", start_offset},
              {"max_records", messaging_positive_count(props, "maxRecords", 1000)},
              {"partition", messaging_kafka_partition(props)},
              {"track_offset", prop_bool(props, "trackOffset", false)}};
}

// "urls" is the main key and "servers" the fallback. The list goes into the record as written,
// without being split or checked here beyond not being empty.
Result<Json> nats_source_settings(std::string_view component_id, std::string_view node_id, const Json& props) {
  std::optional<std::string> urls = messaging_text_with_fallback(props, "urls", "servers");
  if (!urls) return config_error(messaging_missing(component_id, "urls required"));
  std::optional<std::string> subject = prop_non_empty_text(props, "subject");
  if (!subject) return config_error(messaging_missing(component_id, "subject required"));
  // The key named here follows the same fallback as the list itself, so the declaration points at
  // "servers" when that is where the list was read.
  declare_host_list(*urls, messaging_key_read(props, "urls", "servers"), "", true);
  return Json{{"node_id", std::string(node_id)},
              {"urls", *urls},
              {"subject", *subject},
              {"max_records", messaging_positive_count(props, "maxRecords", 1000)},
              {"timeout_ms", messaging_timeout(props, 5000)}};
}

Result<Json> rabbit_source_settings(std::string_view component_id, std::string_view node_id, const Json& props) {
  std::optional<std::string> url = prop_non_empty_text(props, "url");
  if (!url) return config_error(messaging_missing(component_id, "url required (amqp://...)"));
  std::optional<std::string> queue = prop_non_empty_text(props, "queue");
  if (!queue) return config_error(messaging_missing(component_id, "queue required"));
  declare_url_host(*url, "url", "");
  return Json{{"node_id", std::string(node_id)},
              {"url", *url},
              {"queue", *queue},
              {"max_messages", messaging_positive_count(props, "maxMessages", 1000)},
              {"timeout_ms", messaging_timeout(props, 5000)}};
}

// Reads from a subscription, while the matching sink writes to a topic. All three properties are
// required, and the default limit is 100 messages where the broker sources use 1000.
Result<Json> pubsub_source_settings(std::string_view component_id, std::string_view node_id, const Json& props) {
  std::optional<std::string> project = prop_non_empty_text(props, "project");
  if (!project) return config_error(messaging_missing(component_id, "project required"));
  std::optional<std::string> subscription = prop_non_empty_text(props, "subscription");
  if (!subscription) return config_error(messaging_missing(component_id, "subscription required"));
  std::optional<std::string> token = prop_non_empty_text(props, "accessToken");
  if (!token) return config_error(messaging_missing(component_id, "accessToken required (OAuth2 Bearer)"));
  declare_pubsub_endpoint();
  return Json{{"node_id", std::string(node_id)},
              {"project", *project},
              {"subscription", *subscription},
              {"access_token", *token},
              {"max_messages", messaging_positive_count(props, "maxMessages", 100)}};
}

// The region, both halves of the key and the stream name are required; the session token is
// optional. An empty text counts as missing for each of them.
Result<Json> kinesis_source_settings(std::string_view component_id, std::string_view node_id, const Json& props) {
  std::optional<std::string> region = prop_non_empty_text(props, "region");
  if (!region) return config_error(messaging_missing(component_id, "region required"));
  std::optional<std::string> key_id = prop_non_empty_text(props, "accessKeyId");
  if (!key_id) return config_error(messaging_missing(component_id, "accessKeyId required"));
  std::optional<std::string> secret = prop_non_empty_text(props, "secretAccessKey");
  if (!secret) return config_error(messaging_missing(component_id, "secretAccessKey required"));
  std::optional<std::string> stream = prop_non_empty_text(props, "streamName");
  if (!stream) return config_error(messaging_missing(component_id, "streamName required"));
  const std::optional<std::string> iterator = json_get_string(props, "iteratorType");
  // The comparison is exact: "latest", an unknown word or no iteratorType at all is not equal to
  // "LATEST", so the record gets "TRIM_HORIZON". No wrong word is refused.
  const bool latest = iterator == "LATEST";
  // An empty session token counts as absent. It is then null in the record and its name is left
  // out of the declared credentials, so the two agree.
  const std::optional<std::string> session_token = prop_non_empty_text(props, "sessionToken");
  // The service's endpoint for the region (or SORBEL_KINESIS_ENDPOINT), where the signed calls go.
  declare_url_host(regional_endpoint_text(*region, current_engine_settings().kinesis_endpoint, kKinesisDefaultEndpoint),
                   "region", credential_names({"accessKeyId, secretAccessKey", session_token ? "sessionToken" : ""}));
  // A shardIndex that is not a count, such as -1 or "2", gives shard 0. Whether the stream has a
  // shard of that index is not checked here.
  return Json{{"node_id", std::string(node_id)},
              {"region", *region},
              {"access_key_id", *key_id},
              {"secret_access_key", *secret},
              {"stream_name", *stream},
              {"session_token", messaging_text_or_null(session_token)},
              {"iterator_type", latest ? "LATEST" : "TRIM_HORIZON"},
              {"shard_index", value_as_u64(find_prop(props, "shardIndex")).value_or(0)},
              {"max_records", messaging_positive_count(props, "maxRecords", 1000)}};
}

Result<Json> webhook_source_settings(std::string_view component_id, std::string_view node_id, const Json& props) {
  // The port has no default here, so an out-of-range one such as 70000 gives the same "port
  // required" refusal as a missing one.
  std::optional<std::uint64_t> port = messaging_port(props);
  if (!port) return config_error(messaging_missing(component_id, "port required"));
  // No host is declared in this function, since the record holds a port to listen on and no remote
  // address. With the defaults the stage gets a limit of one request and 30000 ms.
  return Json{{"node_id", std::string(node_id)},
              {"path_filter", messaging_text_or_null(prop_non_empty_text(props, "pathFilter"))},
              {"max_requests", messaging_positive_count(props, "maxRequests", 1)},
              {"timeout_ms", messaging_timeout(props, 30000)},
              {"port", *port}};
}

Result<Json> websocket_source_settings(std::string_view component_id, std::string_view node_id,
                                       const Json& props) {
  std::optional<std::string> url = prop_non_empty_text(props, "url");
  if (!url) return config_error(messaging_missing(component_id, "url required (ws:// or wss://)"));
  // The headers may carry a credential, so the declaration takes its name from the same header
  // option that fills the "headers" member below.
  declare_url_host(*url, "url", header_credential(http_headers_option(props)));
  return Json{{"node_id", std::string(node_id)},
              {"url", *url},
              {"headers", messaging_headers(props)},
              {"subscribe", messaging_text_or_null(prop_non_empty_text(props, "subscribe"))},
              {"max_messages", messaging_positive_count(props, "maxMessages", 1)},
              {"timeout_ms", messaging_timeout(props, 30000)}};
}

// Unlike the e-mail sink, this source requires both a user and a password.
Result<Json> email_source_settings(std::string_view component_id, std::string_view node_id, const Json& props) {
  std::optional<std::string> host = prop_non_empty_text(props, "host");
  if (!host) return config_error(messaging_missing(component_id, "host required"));
  std::optional<std::string> user = prop_non_empty_text(props, "user");
  if (!user) return config_error(messaging_missing(component_id, "user required"));
  std::optional<std::string> password = prop_non_empty_text(props, "password");
  if (!password) return config_error(messaging_missing(component_id, "password required"));
  // 993 is the usual port for IMAP over TLS. An out-of-range port gives it too. The value is fixed
  // before the declaration so that the declared port and the one in the record are the same.
  const std::uint64_t imap_port = messaging_port(props).value_or(993);
  declare_host_port(*host, imap_port, "host", "password");
  return Json{{"node_id", std::string(node_id)},
              {"host", *host},
              {"user", *user},
              {"password", *password},
              {"mailbox", prop_non_empty_text_or(props, "mailbox", "INBOX")},
              {"max_messages", messaging_positive_count(props, "maxMessages", 50)},
              {"port", imap_port}};
}

// The double braces matter: they make an object with one member, where single braces would make an
// array of two texts. It returns plain Json because there is nothing to refuse;
// clipboard_source_record gives it the signature the table needs.
Json clipboard_source_settings(std::string_view node_id) { return Json{{"node_id", std::string(node_id)}}; }

// Shares its broker, SASL and partition rules with the source, so the same connection properties
// mean the same in both directions. It reads no registry URL, format or offset.
Result<Json> kafka_sink_settings(std::string_view component_id, std::string_view relation, const Json& props) {
  std::optional<std::string> brokers = messaging_text_with_fallback(props, "brokers", "bootstrapServers");
  if (!brokers) return config_error(messaging_missing(component_id, "brokers required (comma-separated host:port)"));
  std::optional<std::string> topic = prop_non_empty_text(props, "topic");
  if (!topic) return config_error(messaging_missing(component_id, "topic required"));
  const KafkaSecurity security = kafka_security_options(props);
  declare_kafka_brokers(props, *brokers, security);
  // An absent key column and one set to "" give the same record. A batchSize of 0 becomes 500, so
  // a batch can hold at least one row.
  return Json{{"relation", std::string(relation)},
              {"brokers", *brokers},
              {"topic", *topic},
              {"key_column", json_get_string(props, "keyColumn").value_or("")},
              {"sasl", messaging_sasl_json(security)},
              {"batch_size", messaging_positive_count(props, "batchSize", 500)},
              {"partition", messaging_kafka_partition(props)},
              {"tls", security.tls}};
}

Result<Json> nats_sink_settings(std::string_view component_id, std::string_view relation, const Json& props) {
  std::optional<std::string> urls = messaging_text_with_fallback(props, "urls", "servers");
  if (!urls) return config_error(messaging_missing(component_id, "urls required (nats://host:port,...)"));
  std::optional<std::string> subject = prop_non_empty_text(props, "subject");
  if (!subject) return config_error(messaging_missing(component_id, "subject required"));
  declare_host_list(*urls, messaging_key_read(props, "urls", "servers"), "", true);
  // The suffix column is optional and becomes "" when absent; whether the relation has such a
  // column is not checked here.
  return Json{{"relation", std::string(relation)},
              {"urls", *urls},
              {"subject", *subject},
              {"subject_suffix_column", json_get_string(props, "subjectSuffixColumn").value_or("")},
              {"batch_size", messaging_positive_count(props, "batchSize", 500)}};
}

Result<Json> rabbit_sink_settings(std::string_view component_id, std::string_view relation, const Json& props) {
  std::optional<std::string> url = prop_non_empty_text(props, "url");
  if (!url) return config_error(messaging_missing(component_id, "url required"));
  // The routing key is required and must not be empty, while the exchange may be left out.
  std::optional<std::string> routing_key = prop_non_empty_text(props, "routingKey");
  if (!routing_key) return config_error(messaging_missing(component_id, "routingKey required"));
  declare_url_host(*url, "url", "");
  // An empty exchange is a valid value and not an error: in AMQP it names the default exchange,
  // which delivers to the queue whose name equals the routing key.
  return Json{{"relation", std::string(relation)},
              {"url", *url},
              {"exchange", json_get_string(props, "exchange").value_or("")},
              {"routing_key", *routing_key},
              {"batch_size", messaging_positive_count(props, "batchSize", 500)}};
}

// The token is required, as for the source. The default batch is 100 rows, against 500 for the
// Kafka, NATS and RabbitMQ sinks.
Result<Json> pubsub_sink_settings(std::string_view component_id, std::string_view relation, const Json& props) {
  std::optional<std::string> project = prop_non_empty_text(props, "project");
  if (!project) return config_error(messaging_missing(component_id, "project required"));
  std::optional<std::string> topic = prop_non_empty_text(props, "topic");
  if (!topic) return config_error(messaging_missing(component_id, "topic required"));
  std::optional<std::string> token = prop_non_empty_text(props, "accessToken");
  if (!token)
    return config_error(messaging_missing(
        component_id,
        "accessToken required (OAuth2 Bearer; use `gcloud auth print-access-token` to mint one)"));
  declare_pubsub_endpoint();
  return Json{{"relation", std::string(relation)},
              {"project", *project},
              {"topic", *topic},
              {"access_token", *token},
              {"batch_size", messaging_positive_count(props, "batchSize", 100)}};
}

Result<Json> websocket_sink_settings(std::string_view component_id, std::string_view relation,
                                     const Json& props) {
  std::optional<std::string> url = prop_non_empty_text(props, "url");
  if (!url) return config_error(messaging_missing(component_id, "url required (ws:// or wss://)"));
  declare_url_host(*url, "url", header_credential(http_headers_option(props)));
  // "message_column" is null when absent or empty, unlike the Kafka key column, which uses "". A
  // reader of this record has to test for null.
  return Json{{"relation", std::string(relation)},
              {"url", *url},
              {"headers", messaging_headers(props)},
              {"message_column", messaging_text_or_null(prop_non_empty_text(props, "messageColumn"))}};
}

// The relation is optional here, so this function fits the sink table directly, without
// wired_sink_record. The record holds either a relation with "fixed" null, or an empty relation
// with a "fixed" object.
Result<Json> email_sink_settings(std::string_view component_id, const std::optional<std::string>& relation,
                                 const Json& props) {
  // With rows wired in, each row is one message and the fixed-message properties are ignored;
  // with none, the node sends the one message its properties give, which needs a recipient.
  Json fixed = nullptr;
  if (!relation) {
    // Checked before the host and sender, so a node with nothing wired in and no properties is
    // told about `to` first.
    std::optional<std::string> to = prop_non_empty_text(props, "to");
    if (!to)
      return config_error(messaging_missing(
          component_id,
          "with nothing wired in, `to` is required - either feed it rows or give it a message to send"));
    // Only the recipient is required: with `to` alone, the subject and the body are sent on as
    // empty texts.
    fixed = Json{{"to", *to},
                 {"subject", json_get_string(props, "subject").value_or("")},
                 {"body", json_get_string(props, "body").value_or("")}};
  }
  std::optional<std::string> host = prop_non_empty_text(props, "host");
  if (!host) return config_error(messaging_missing(component_id, "host required"));
  std::optional<std::string> from = prop_non_empty_text(props, "fromAddress");
  if (!from) return config_error(messaging_missing(component_id, "fromAddress required"));
  // 587 is the usual port for mail submission. As in the e-mail source, an out-of-range port gives
  // the default instead of a refusal.
  const std::uint64_t smtp_port = messaging_port(props).value_or(587);
  // User and password may both be absent, and become "". An empty password is declared as no
  // credential.
  const std::string password = json_get_string(props, "password").value_or("");
  declare_host_port(*host, smtp_port, "host", password.empty() ? "" : "password");
  // The column names have defaults, so rows with columns "to", "subject" and "body" need no
  // further properties. An empty name gives the default too.
  return Json{{"relation", relation.value_or("")},
              {"host", *host},
              {"user", json_get_string(props, "user").value_or("")},
              {"password", password},
              {"from_address", *from},
              {"to_column", prop_non_empty_text_or(props, "toColumn", "to")},
              {"subject_column", prop_non_empty_text_or(props, "subjectColumn", "subject")},
              {"body_column", prop_non_empty_text_or(props, "bodyColumn", "body")},
              {"fixed", std::move(fixed)},
              {"port", smtp_port}};
}

// ---- The stages ----

namespace {

using MessagingSourceFn = Result<Json> (*)(std::string_view component_id, std::string_view node_id,
                                           const Json& props);
using MessagingSinkFn = Result<Json> (*)(std::string_view component_id,
                                         const std::optional<std::string>& relation, const Json& props);

// One row per component id. The kind selects the native stage and the function builds the record
// for it, so the two must belong together.
struct MessagingSource {
  std::string_view id, kind;
  MessagingSourceFn settings;
};

// The settings function takes an optional relation because one sink can run without input. The two
// flags come last and have defaults, so a row names them only when it differs.
struct MessagingSink {
  std::string_view id, kind;
  MessagingSinkFn settings;
  // False for the one sink that, with nothing wired in, sends the fixed message of its settings.
  bool needs_input = true;
  // The executor streams its input straight from the one DuckDB call and says how many rows it
  // read (PlanStage::streams_input).
  bool streams_input = false;
};

// An adapter to MessagingSourceFn: it drops the component id and the properties, which the
// clipboard settings do not use.
Result<Json> clipboard_source_record(std::string_view, std::string_view node_id, const Json&) {
  return clipboard_source_settings(node_id);
}

// A sink reader of the relation wired in, which the sink's row requires.
template <Result<Json> (*read)(std::string_view, std::string_view, const Json&)>
Result<Json> wired_sink_record(std::string_view component_id, const std::optional<std::string>& relation,
                               const Json& props) {
  // Reads the relation without a test, which is undefined behaviour when it is empty.
  // compile_messaging_sink_stage refuses a missing input before the call as long as needs_input is
  // true, so a row with this wrapper must never set that flag to false.
  return read(component_id, *relation, props);
}

// Kafka and Redpanda differ only in the id: same kind, same function, same record. The id still
// reaches the function, so a refusal begins with "src.redpanda" for that component.
constexpr MessagingSource kMessagingSources[] = {
    {"src.kafka", kKafkaSourceKind, kafka_source_settings},
    {"src.redpanda", kKafkaSourceKind, kafka_source_settings},
    {"src.nats", kNatsSourceKind, nats_source_settings},
    {"src.rabbit", kRabbitSourceKind, rabbit_source_settings},
    {"src.pubsub", kPubSubSourceKind, pubsub_source_settings},
    {"src.kinesis", kKinesisSourceKind, kinesis_source_settings},
    {"src.webhook", kWebhookSourceKind, webhook_source_settings},
    {"src.websocket", kWebSocketSourceKind, websocket_source_settings},
    {"src.email", kEmailSourceKind, email_source_settings},
    {"src.clipboard", kClipboardSourceKind, clipboard_source_record},
};

// The flags are given by position, needs_input and then streams_input, so a row that streams must
// spell out the first as well. Rows without flags need an input and do not stream; the e-mail row
// turns off the first and leaves the second false.
constexpr MessagingSink kMessagingSinks[] = {
    {"snk.kafka", kKafkaSinkKind, wired_sink_record<kafka_sink_settings>, true, true},
    {"snk.redpanda", kKafkaSinkKind, wired_sink_record<kafka_sink_settings>, true, true},
    {"snk.nats", kNatsSinkKind, wired_sink_record<nats_sink_settings>, true, true},
    {"snk.rabbit", kRabbitSinkKind, wired_sink_record<rabbit_sink_settings>},
    {"snk.pubsub", kPubSubSinkKind, wired_sink_record<pubsub_sink_settings>},
    {"snk.websocket", kWebSocketSinkKind, wired_sink_record<websocket_sink_settings>},
    {"snk.email", kEmailSinkKind, email_sink_settings, false},
};

// A pipeline may hold several brokers' nodes of one component: the refusal names the node
// before the component's own text.
std::unexpected<EngineError> messaging_refusal(const NodeCompileArgs& args, const EngineError& error) {
  // Only the message text of the first error is carried over; the result is a new Config error
  // around it.
  return config_error(compile_error_text(args.node, args.component_id, error.message()));
}

}  // namespace

// An id without a row ends here with the not-in-build error, before any property is read. The
// node's own id is passed on as the name of the relation the stage creates.
Result<PlanStage> compile_messaging_source_stage(const NodeCompileArgs& args) {
  const MessagingSource* source = component_row(kMessagingSources, args.component_id);
  if (source == nullptr) return std::unexpected(not_in_build_error(args.component_id));
  Result<Json> settings = source->settings(args.component_id, args.node.id, args.props);
  if (!settings) return messaging_refusal(args, settings.error());
  return native_stage(args.common, source->kind, std::move(*settings));
}

Result<PlanStage> compile_messaging_sink_stage(const NodeCompileArgs& args) {
  const MessagingSink* sink = component_row(kMessagingSinks, args.component_id);
  if (sink == nullptr) return std::unexpected(not_in_build_error(args.component_id));
  std::optional<std::string> main = main_input_relation(args.inputs);
  // Tested before the settings are read, so a sink that lacks both its input and a property
  // reports the input. Passing this test is also what makes the dereference in wired_sink_record
  // valid.
  if (!main && sink->needs_input) return config_error(missing_main_input_error(args.node));
  Result<Json> settings = sink->settings(args.component_id, main, args.props);
  if (!settings) return messaging_refusal(args, settings.error());
  // Every message sink reads its rows as row texts (row_texts.h): exact JSON, or a column's own
  // text, with a NaN or an infinity refused.
  declare_value_guard(ValueGuard::ExactJson);
  // A fixed message reads no relation: the stage has no input, and its settings carry "".
  PlanStage stage = native_sink_stage(args.common, sink->kind, std::move(*settings), main);
  // Set on the finished stage from the table row, which is the one place that says which sinks
  // stream: Kafka, Redpanda and NATS.
  stage.streams_input = sink->streams_input;
  return stage;
}

}  // namespace sorbel
