// Broker, stream, listener, mail and clipboard nodes: the settings records their stages read
// (every key, its default and its fallbacks), the refusals in the order they are checked, and
// the shape of the stage (source or sink, its input).

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>

#include "engine/plan/compilers/messaging_compiler.h"
#include "engine/plan/compilers/node_compiler.h"

namespace sorbel {
namespace {

// Compiles one messaging node at a time from JSON properties and checks the stage or the error
// that comes back. Each of the three tables pairs a case struct with a parameterized test, and
// they all go through compile_messaging. The defaults table compares whole settings records, the
// values table only the members a row names, and the refusals table the error text. Input maps
// decide much of the outcome: this one feeds the port "main" from "up", the name the sink checks
// then expect as their relation.
const NodeInputs kMessagingWired{{"main", {"up"}}};
// Used for sources, which take no input, and for sinks on purpose: there it provokes the missing
// input refusal or, for snk.email, the fixed message.
const NodeInputs kMessagingUnwired{};

// Goes through compile_node_stage instead of calling a component's own function, so a test also
// covers the choice of compiler by component id and the node prefix on error texts. The last three
// arguments are passed empty for every case.
Result<PlanStage> compile_messaging(std::string_view component, std::string_view props,
                                    const NodeInputs& inputs) {
  PipelineNode n;
  // The id and the label below are part of the expected results: "n1" is the node_id in every
  // source record of the defaults table, and both "Feed" and "n1" appear in the refusal texts.
  // Changing either one means changing those expectations too.
  n.id = "n1";
  n.data.label = "Feed";
  n.data.componentId = std::string(component);
  // Malformed JSON in a case throws here, before anything is compiled, so a typing mistake in a
  // row shows up as an exception and not as a refusal from the compiler.
  n.data.properties = JsonValue(Json::parse(props));
  return compile_node_stage(n, component, inputs, {}, {}, {});
}

// Looks at the prefix alone and treats every other component as a sink. The defaults and values
// tests use it to pick the input map, so a component with a new prefix would be compiled as wired
// unless this changes.
bool messaging_is_source(std::string_view component) { return component.starts_with("src."); }

// ----- every record with only its required properties: all keys, in order, with defaults -----

struct MessagingDefaultsCase {
  // Becomes the last part of the test name through the lambda at the end of the table, as in
  // Components/MessagingDefaults.FillTheWholeRecord/kafka_source. GoogleTest accepts only letters,
  // digits and underscores here, and two rows of one table must not share a name.
  std::string_view name;
  std::string_view component;
  std::string_view props;
  std::string_view kind;
  // Compared as text with dump(), so it must hold no blanks between tokens and must list the keys
  // in the order the compiler adds them. A new key in a settings record therefore breaks its row
  // here until the row is extended.
  std::string_view settings;  // the whole record, as compact JSON
};

class MessagingDefaults : public testing::TestWithParam<MessagingDefaultsCase> {};

TEST_P(MessagingDefaults, FillTheWholeRecord) {
  const auto& c = GetParam();
  // Sinks must be wired in this test. Most of them are refused without a main input, and snk.email
  // would compile to its fixed message form, whose record differs from the one expected in the
  // table.
  auto stage = compile_messaging(c.component, c.props, messaging_is_source(c.component) ? kMessagingUnwired : kMessagingWired);
  ASSERT_TRUE(stage) << stage.error().display();
  // Stops the test before the native part is dereferenced below, so a stage that has none is
  // reported as a failure and does not crash the run.
  ASSERT_TRUE(stage->native);
  EXPECT_EQ(stage->native->kind, c.kind);
  // Comparing text is stricter than comparing JSON values: it also pins the order of the keys and
  // the form of numbers, where 1000 and 1000.0 would be equal as values but differ as text.
  EXPECT_EQ(stage->native->settings->dump(), c.settings);
  // These stages do their work through the native kind and its settings, so the SQL must stay
  // empty. The text is printed on failure to show what was generated.
  EXPECT_TRUE(stage->sql.empty()) << stage->sql;
  if (messaging_is_source(c.component)) {
    EXPECT_EQ(stage->input_relation, std::nullopt);
    EXPECT_FALSE(stage->is_sink());
  } else {
    // The relation name comes from the input map, not from the properties. It is expected in both
    // stage members and again as "relation" inside the sink's settings, so all three have to agree
    // on "up".
    EXPECT_EQ(stage->input_relation, "up");
    EXPECT_EQ(stage->main_input, "up");
    EXPECT_TRUE(stage->is_sink());
  }
}

// Source records start with node_id and sink records with relation. Redpanda nodes yield the Kafka
// kinds and the same record layout, and the broker list " a:1, ,b:2 " is passed on exactly as
// written, blanks and empty entry included. The wired e-mail sink ignores the to and subject
// properties: its fixed member is null and it names the columns "to", "subject" and "body"
// instead. The clipboard source takes nothing from its properties, so its record holds the node id
// alone.
INSTANTIATE_TEST_SUITE_P(
    Components, MessagingDefaults,
    testing::Values(
        MessagingDefaultsCase{
            "kafka_source", "src.kafka", R"({"brokers":"b:9092","topic":"t"})", "run_kafka_source",
            R"({"node_id":"n1","brokers":"b:9092","topic":"t","schema_registry_url":null,"sasl":null,"tls":false,)"
            R"("start_offset":-1,"max_records":1000,"partition":0,"track_offset":false})"},
        MessagingDefaultsCase{
            "redpanda_source_is_kafka", "src.redpanda", R"({"brokers":" a:1, ,b:2 ","topic":"t"})", "run_kafka_source",
            R"({"node_id":"n1","brokers":" a:1, ,b:2 ","topic":"t","schema_registry_url":null,"sasl":null,"tls":false,)"
            R"("start_offset":-1,"max_records":1000,"partition":0,"track_offset":false})"},
        MessagingDefaultsCase{"nats_source", "src.nats", R"({"urls":"nats://h:4222","subject":"s"})",
                              "run_nats_source",
                              R"({"node_id":"n1","urls":"nats://h:4222","subject":"s","max_records":1000,"timeout_ms":5000})"},
        MessagingDefaultsCase{"rabbit_source", "src.rabbit", R"({"url":"amqp://h","queue":"q"})", "run_rabbit_source",
                              R"({"node_id":"n1","url":"amqp://h","queue":"q","max_messages":1000,"timeout_ms":5000})"},
        MessagingDefaultsCase{
            "pubsub_source", "src.pubsub", R"({"project":"p","subscription":"s","accessToken":"tok"})",
            "run_pubsub_source",
            R"({"node_id":"n1","project":"p","subscription":"s","access_token":"tok","max_messages":100})"},
        MessagingDefaultsCase{
            "kinesis_source", "src.kinesis",
            R"({"region":"eu-west-1","accessKeyId":"AK","secretAccessKey":"SK","streamName":"st"})",
            "run_kinesis_source",
            R"({"node_id":"n1","region":"eu-west-1","access_key_id":"AK","secret_access_key":"SK","stream_name":"st",)"
            R"("session_token":null,"iterator_type":"TRIM_HORIZON","shard_index":0,"max_records":1000})"},
        MessagingDefaultsCase{"webhook_source", "src.webhook", R"({"port":8000})", "run_webhook_source",
                              R"({"node_id":"n1","path_filter":null,"max_requests":1,"timeout_ms":30000,"port":8000})"},
        MessagingDefaultsCase{
            "websocket_source", "src.websocket", R"({"url":"wss://h/feed"})", "run_websocket_source",
            R"({"node_id":"n1","url":"wss://h/feed","headers":[],"subscribe":null,"max_messages":1,"timeout_ms":30000})"},
        MessagingDefaultsCase{
            "email_source", "src.email", R"({"host":"imap.h","user":"u","password":"pw"})", "run_email_source",
            R"({"node_id":"n1","host":"imap.h","user":"u","password":"pw","mailbox":"INBOX","max_messages":50,"port":993})"},
        MessagingDefaultsCase{"clipboard_source_reads_no_property", "src.clipboard", R"({"anything":1})",
                              "run_clipboard_source", R"({"node_id":"n1"})"},
        MessagingDefaultsCase{
            "kafka_sink", "snk.kafka", R"({"brokers":"b:9092","topic":"t"})", "run_kafka_sink",
            R"({"relation":"up","brokers":"b:9092","topic":"t","key_column":"","sasl":null,"batch_size":500,)"
            R"("partition":0,"tls":false})"},
        MessagingDefaultsCase{
            "redpanda_sink_is_kafka", "snk.redpanda", R"({"bootstrapServers":"b:9092","topic":"t"})", "run_kafka_sink",
            R"({"relation":"up","brokers":"b:9092","topic":"t","key_column":"","sasl":null,"batch_size":500,)"
            R"("partition":0,"tls":false})"},
        MessagingDefaultsCase{
            "nats_sink", "snk.nats", R"({"urls":"nats://a,nats://b","subject":"s"})", "run_nats_sink",
            R"({"relation":"up","urls":"nats://a,nats://b","subject":"s","subject_suffix_column":"","batch_size":500})"},
        MessagingDefaultsCase{
            "rabbit_sink", "snk.rabbit", R"({"url":"amqp://h","routingKey":"rk"})", "run_rabbit_sink",
            R"({"relation":"up","url":"amqp://h","exchange":"","routing_key":"rk","batch_size":500})"},
        MessagingDefaultsCase{
            "pubsub_sink", "snk.pubsub", R"({"project":"p","topic":"t","accessToken":"tok"})", "run_pubsub_sink",
            R"({"relation":"up","project":"p","topic":"t","access_token":"tok","batch_size":100})"},
        MessagingDefaultsCase{"websocket_sink", "snk.websocket", R"({"url":"ws://h"})", "run_websocket_sink",
                              R"({"relation":"up","url":"ws://h","headers":[],"message_column":null})"},
        MessagingDefaultsCase{
            "email_sink_with_rows", "snk.email",
            R"({"host":"smtp.h","fromAddress":"me@h","to":"ignored@h","subject":"ignored"})", "run_email_sink",
            R"({"relation":"up","host":"smtp.h","user":"","password":"","from_address":"me@h","to_column":"to",)"
            R"("subject_column":"subject","body_column":"body","fixed":null,"port":587})"}),
    [](const auto& info) { return std::string(info.param.name); });

// ----- values that are read, fall back or are ignored -----

struct MessagingValueCase {
  std::string_view name;
  std::string_view component;
  // Owns its text, unlike the other fields, because many rows build it with messaging_kafka_props,
  // which returns a temporary string. A view of that temporary would dangle before the test runs.
  std::string props;
  std::string_view expected;  // the members checked, as JSON
};

// Holds the rules for single values. Numbers given as text are not converted: batchSize "250"
// leaves 500 and timeoutMs "100" leaves 5000. A count of 0 gives the default as well, so
// maxRecords 0 becomes 1000, but a timeout of 0 is kept as 0. Empty text depends on the member:
// mailbox "" becomes "INBOX", messageColumn "" and sessionToken "" become null, and an empty
// exchange stays empty.
class MessagingValues : public testing::TestWithParam<MessagingValueCase> {};

TEST_P(MessagingValues, Read) {
  const auto& c = GetParam();
  auto stage = compile_messaging(c.component, c.props, messaging_is_source(c.component) ? kMessagingUnwired : kMessagingWired);
  ASSERT_TRUE(stage) << stage.error().display();
  // A reference into the stage, which stays alive until the end of the test body, so the record is
  // not copied.
  const Json& settings = stage->native->settings.get();
  const Json expected = Json::parse(c.expected);
  // Checks in one direction only: members that the row does not list are ignored, which keeps a
  // row down to the rule it shows. Whole records are the defaults table's job. A listed key that
  // is absent makes at() throw and the test fail.
  for (auto it = expected.begin(); it != expected.end(); ++it)
    EXPECT_EQ(settings.at(it.key()), it.value()) << it.key();
}

// The two properties every Kafka node must have, written without the outer braces so that more
// members can be added after them. Without both, a row would end in a refusal before its own value
// is looked at.
constexpr std::string_view kMessagingKafkaBase = R"("brokers":"b","topic":"t")";

// Takes further members as JSON text without braces or a leading comma. For example,
// "offset":"latest" gives {"brokers":"b","topic":"t","offset":"latest"}.
std::string messaging_kafka_props(std::string_view more) {
  // The comma is added only when something follows, because JSON does not allow one before the
  // closing brace.
  return "{" + std::string(kMessagingKafkaBase) + (more.empty() ? "" : ",") + std::string(more) + "}";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MessagingValues,
    testing::Values(
        // Kafka source: offsets, partition, registry.
        MessagingValueCase{"offset_latest", "src.kafka", messaging_kafka_props(R"("offset":"latest")"), R"({"start_offset":-2})"},
        MessagingValueCase{"offset_latest_in_capitals_is_earliest", "src.kafka", messaging_kafka_props(R"("offset":"LATEST")"),
                           R"({"start_offset":-1})"},
        MessagingValueCase{"start_offset_wins", "src.kafka", messaging_kafka_props(R"("offset":"latest","startOffset":42)"),
                           R"({"start_offset":42})"},
        MessagingValueCase{"negative_start_offset_wins", "src.kafka",
                           messaging_kafka_props(R"("offset":"latest","startOffset":-7)"), R"({"start_offset":-7})"},
        MessagingValueCase{"start_offset_as_text_is_ignored", "src.kafka", messaging_kafka_props(R"("startOffset":"42")"),
                           R"({"start_offset":-1})"},
        MessagingValueCase{"partition_number", "src.kafka", messaging_kafka_props(R"("partitionId":3,"maxRecords":7)"),
                           R"({"partition":3,"max_records":7})"},
        MessagingValueCase{"partition_as_text_reads_zero", "src.kafka",
                           messaging_kafka_props(R"("partitionId":"3","maxRecords":0)"), R"({"partition":0,"max_records":1000})"},
        MessagingValueCase{"avro_in_capitals_needs_no_registry", "src.kafka", messaging_kafka_props(R"("format":"Avro")"),
                           R"({"schema_registry_url":null})"},
        MessagingValueCase{"registry_kept_untrimmed_for_json", "src.kafka",
                           messaging_kafka_props(R"("format":"json","schemaRegistryUrl":" http://r:8081 ","trackOffset":true)"),
                           R"({"schema_registry_url":" http://r:8081 ","track_offset":true})"},
        MessagingValueCase{"track_offset_as_text_is_off", "src.kafka", messaging_kafka_props(R"("trackOffset":"true")"),
                           R"({"track_offset":false})"},
        // Kafka security, shared by the source and the sink.
        MessagingValueCase{"ssl_in_capitals_turns_tls_on", "src.kafka", messaging_kafka_props(R"("security":"SSL")"),
                           R"({"tls":true,"sasl":null})"},
        MessagingValueCase{
            "sasl_with_plaintext_and_default_mechanism", "snk.kafka",
            messaging_kafka_props(R"("security":"sasl_plaintext","saslUsername":" u ","saslMechanism":"  ")"),
            R"({"tls":false,"sasl":{"mechanism":"PLAIN","username":" u ","password":""}})"},
        MessagingValueCase{
            "sasl_mechanism_trimmed_password_as_written", "src.redpanda",
            messaging_kafka_props(R"("security":"sasl_ssl","saslUsername":"u","saslMechanism":" scram_sha_512 ","saslPassword":" p ")"),
            R"({"tls":true,"sasl":{"mechanism":"scram_sha_512","username":"u","password":" p "}})"},
        MessagingValueCase{"blank_user_means_no_sasl_but_tls_stays", "snk.kafka",
                           messaging_kafka_props(R"("security":"sasl_ssl","saslUsername":"  ","saslPassword":"p")"),
                           R"({"tls":true,"sasl":null})"},
        // Kafka sink: partition cut to 32 bits, key column, batch.
        MessagingValueCase{"sink_partition_negative", "snk.kafka", messaging_kafka_props(R"("partitionId":-1)"),
                           R"({"partition":-1})"},
        MessagingValueCase{"sink_partition_low_32_bits", "snk.kafka", messaging_kafka_props(R"("partitionId":4294967298)"),
                           R"({"partition":2})"},
        MessagingValueCase{"sink_partition_fraction_is_zero", "snk.kafka", messaging_kafka_props(R"("partitionId":3.5)"),
                           R"({"partition":0})"},
        MessagingValueCase{"sink_key_column_and_batch", "snk.kafka",
                           messaging_kafka_props(R"("keyColumn":"id","batchSize":20)"), R"({"key_column":"id","batch_size":20})"},
        MessagingValueCase{"brokers_wins_over_bootstrap_servers", "snk.kafka",
                           R"({"brokers":"a","bootstrapServers":"b","topic":"t"})", R"({"brokers":"a"})"},
        // NATS.
        MessagingValueCase{"nats_servers_when_urls_absent", "src.nats",
                           R"({"servers":"nats://s","subject":"x","timeoutMs":0,"maxRecords":0})",
                           R"({"urls":"nats://s","timeout_ms":0,"max_records":1000})"},
        MessagingValueCase{"nats_sink_batch_as_text", "snk.nats",
                           R"({"servers":"nats://s","subject":"x","batchSize":"250","subjectSuffixColumn":"c"})",
                           R"({"urls":"nats://s","batch_size":500,"subject_suffix_column":"c"})"},
        // RabbitMQ.
        MessagingValueCase{"rabbit_timeout_as_text", "src.rabbit", R"({"url":"amqp://h","queue":"q","timeoutMs":"100"})",
                           R"({"timeout_ms":5000})"},
        MessagingValueCase{"rabbit_sink_empty_exchange_and_batch", "snk.rabbit",
                           R"({"url":"amqp://h","routingKey":"rk","exchange":"","batchSize":50})",
                           R"({"exchange":"","batch_size":50})"},
        MessagingValueCase{"rabbit_sink_batch_zero", "snk.rabbit",
                           R"({"url":"amqp://h","routingKey":"rk","exchange":"ex","batchSize":0})",
                           R"({"exchange":"ex","batch_size":500})"},
        // Kinesis.
        MessagingValueCase{
            "kinesis_lower_case_latest_is_trim_horizon", "src.kinesis",
            R"({"region":"r","accessKeyId":"a","secretAccessKey":"s","streamName":"n","iteratorType":"latest","shardIndex":"2","sessionToken":""})",
            R"({"iterator_type":"TRIM_HORIZON","shard_index":0,"session_token":null})"},
        MessagingValueCase{
            "kinesis_latest_shard_and_token", "src.kinesis",
            R"({"region":"r","accessKeyId":"a","secretAccessKey":"s","streamName":"n","iteratorType":"LATEST","shardIndex":2,"sessionToken":"st"})",
            R"({"iterator_type":"LATEST","shard_index":2,"session_token":"st"})"},
        // Webhook and WebSocket.
        MessagingValueCase{"webhook_limits", "src.webhook",
                           R"({"port":65535,"maxRequests":0,"timeoutMs":0,"pathFilter":"/hook"})",
                           R"({"port":65535,"max_requests":1,"timeout_ms":0,"path_filter":"/hook"})"},
        MessagingValueCase{
            "websocket_other_scheme_compiles_with_headers_in_order", "src.websocket",
            R"({"url":"http://h","headers":{"X-B":"2","X-A":"1","X-N":3},"subscribe":"{\"op\":\"sub\"}","maxMessages":5})",
            R"({"url":"http://h","headers":[["X-B","2"],["X-A","1"]],"subscribe":"{\"op\":\"sub\"}","max_messages":5})"},
        MessagingValueCase{"websocket_sink_empty_message_column_sends_rows", "snk.websocket",
                           R"({"url":"ftp://h","messageColumn":"","headers":[{"key":"Auth","value":"x"}]})",
                           R"({"url":"ftp://h","message_column":null,"headers":[["Auth","x"]]})"},
        MessagingValueCase{"websocket_sink_message_column", "snk.websocket", R"({"url":"ws://h","messageColumn":"m"})",
                           R"({"message_column":"m"})"},
        // E-mail.
        MessagingValueCase{"email_source_port_out_of_range", "src.email",
                           R"({"host":"h","user":"u","password":"p","port":70000,"mailbox":""})",
                           R"({"port":993,"mailbox":"INBOX"})"},
        MessagingValueCase{"email_source_port_and_mailbox", "src.email",
                           R"({"host":"h","user":"u","password":"p","port":143,"mailbox":"Archive","maxMessages":3})",
                           R"({"port":143,"mailbox":"Archive","max_messages":3})"},
        MessagingValueCase{"email_sink_port_as_text", "snk.email",
                           R"({"host":"h","fromAddress":"f","port":"465","toColumn":"","user":"u","password":"p"})",
                           R"({"port":587,"to_column":"to","user":"u","password":"p"})"},
        MessagingValueCase{"email_sink_port_and_columns", "snk.email",
                           R"({"host":"h","fromAddress":"f","port":465,"subjectColumn":"s","bodyColumn":"b"})",
                           R"({"port":465,"subject_column":"s","body_column":"b"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// ----- refusals, each with what comes before it in the checking order; the texts are the
// component's own, after the node's label, component and id -----

struct MessagingRefusalCase {
  std::string_view name;
  std::string_view component;
  std::string_view props;
  // Given by each row instead of being derived from the component's prefix, because sinks are
  // tested both ways: unwired for the missing input, and wired to get as far as their property
  // checks.
  bool wired;
  // Written without the node prefix, which the test adds. A text that already starts with "Feed
  // (n1) " is taken as complete.
  std::string_view message;
};

class MessagingRefusals : public testing::TestWithParam<MessagingRefusalCase> {};

// One body serves sources and sinks alike, since a refusal has the same form for both: no stage,
// an error of kind Config and one exact message. The whole text is compared, so rewording a
// message in a compiler means updating its row.
TEST_P(MessagingRefusals, SayWhatIsMissing) {
  const auto& c = GetParam();
  auto stage = compile_messaging(c.component, c.props, c.wired ? kMessagingWired : kMessagingUnwired);
  // Has to stop the test here, because the lines below read the error, which a compiled stage does
  // not have.
  ASSERT_FALSE(stage);
  EXPECT_EQ(stage.error().kind(), ErrorKind::Config);
  // The missing input names the node itself; every other refusal gets the node put before it.
  const std::string expected = c.message.starts_with("Feed (n1) ")
                                   ? std::string(c.message)
                                   : fmt::format("Feed ({} / n1): {}", c.component, c.message);
  // For the row nats_no_urls the full text is "Feed (src.nats / n1): src.nats: urls required". The
  // component appears twice: once in the node prefix and once at the start of the component's own
  // message.
  EXPECT_EQ(stage.error().message(), expected);
}

// Only the first problem is reported, and several rows leave later ones in place to pin the order.
// In kafka_no_brokers both properties are unusable, yet only brokers is named; a number such as 5
// counts as missing. Kinesis is checked as region, accessKeyId, secretAccessKey, streamName. An
// empty brokers or urls still hides its second name, so the row fails although bootstrapServers or
// servers is set. The webhook port has no default: absent, 0, 70000 and "8000" all give the same
// text. The registry is demanded for lower case "avro" only, and blanks do not satisfy it.
INSTANTIATE_TEST_SUITE_P(
    Cases, MessagingRefusals,
    testing::Values(
        MessagingRefusalCase{"kafka_no_brokers", "src.kafka", R"({"brokers":5,"topic":""})", false,
                             "src.kafka: brokers required"},
        MessagingRefusalCase{"kafka_empty_brokers_does_not_fall_back", "src.redpanda",
                             R"({"brokers":"","bootstrapServers":"b","topic":"t"})", false,
                             "src.redpanda: brokers required"},
        MessagingRefusalCase{"kafka_no_topic", "src.kafka", R"({"bootstrapServers":"b"})", false,
                             "src.kafka: topic required"},
        MessagingRefusalCase{"kafka_avro_blank_registry", "src.kafka",
                             R"({"brokers":"b","topic":"t","format":"avro","schemaRegistryUrl":"  "})", false,
                             "src.kafka: message format is Avro, so a Schema Registry URL is required to decode it"},
        MessagingRefusalCase{"nats_no_urls", "src.nats", R"({"urls":"","servers":"s","subject":"x"})", false,
                             "src.nats: urls required"},
        MessagingRefusalCase{"nats_no_subject", "src.nats", R"({"urls":"u"})", false, "src.nats: subject required"},
        MessagingRefusalCase{"rabbit_no_url", "src.rabbit", R"({"queue":"q"})", false,
                             "src.rabbit: url required (amqp://...)"},
        MessagingRefusalCase{"rabbit_no_queue", "src.rabbit", R"({"url":"amqp://h"})", false,
                             "src.rabbit: queue required"},
        MessagingRefusalCase{"pubsub_no_project", "src.pubsub", R"({"subscription":"s"})", false,
                             "src.pubsub: project required"},
        MessagingRefusalCase{"pubsub_no_subscription", "src.pubsub", R"({"project":"p","accessToken":"t"})", false,
                             "src.pubsub: subscription required"},
        MessagingRefusalCase{"pubsub_no_token", "src.pubsub", R"({"project":"p","subscription":"s"})", false,
                             "src.pubsub: accessToken required (OAuth2 Bearer)"},
        MessagingRefusalCase{"kinesis_no_region", "src.kinesis", R"({"accessKeyId":"a"})", false,
                             "src.kinesis: region required"},
        MessagingRefusalCase{"kinesis_no_key_id", "src.kinesis", R"({"region":"r","secretAccessKey":"s"})", false,
                             "src.kinesis: accessKeyId required"},
        MessagingRefusalCase{"kinesis_no_secret", "src.kinesis", R"({"region":"r","accessKeyId":"a"})", false,
                             "src.kinesis: secretAccessKey required"},
        MessagingRefusalCase{"kinesis_no_stream", "src.kinesis",
                             R"({"region":"r","accessKeyId":"a","secretAccessKey":"s"})", false,
                             "src.kinesis: streamName required"},
        MessagingRefusalCase{"webhook_no_port", "src.webhook", "{}", false, "src.webhook: port required"},
        MessagingRefusalCase{"webhook_port_zero", "src.webhook", R"({"port":0})", false, "src.webhook: port required"},
        MessagingRefusalCase{"webhook_port_too_large", "src.webhook", R"({"port":70000})", false,
                             "src.webhook: port required"},
        MessagingRefusalCase{"webhook_port_as_text", "src.webhook", R"({"port":"8000"})", false,
                             "src.webhook: port required"},
        MessagingRefusalCase{"websocket_no_url", "src.websocket", R"({"url":""})", false,
                             "src.websocket: url required (ws:// or wss://)"},
        MessagingRefusalCase{"email_no_host", "src.email", R"({"user":"u","password":"p"})", false,
                             "src.email: host required"},
        MessagingRefusalCase{"email_no_user", "src.email", R"({"host":"h","password":"p"})", false,
                             "src.email: user required"},
        MessagingRefusalCase{"email_no_password", "src.email", R"({"host":"h","user":"u","password":""})", false,
                             "src.email: password required"},
        // Sinks refuse a missing main input before reading any property.
        MessagingRefusalCase{"kafka_sink_unwired", "snk.kafka", "{}", false, "Feed (n1) is missing its 'main' input"},
        MessagingRefusalCase{"redpanda_sink_unwired", "snk.redpanda", "{}", false,
                             "Feed (n1) is missing its 'main' input"},
        MessagingRefusalCase{"nats_sink_unwired", "snk.nats", "{}", false, "Feed (n1) is missing its 'main' input"},
        MessagingRefusalCase{"pubsub_sink_unwired", "snk.pubsub", "{}", false, "Feed (n1) is missing its 'main' input"},
        MessagingRefusalCase{"rabbit_sink_unwired", "snk.rabbit", "{}", false, "Feed (n1) is missing its 'main' input"},
        MessagingRefusalCase{"websocket_sink_unwired", "snk.websocket", "{}", false,
                             "Feed (n1) is missing its 'main' input"},
        MessagingRefusalCase{"kafka_sink_no_brokers", "snk.kafka", R"({"bootstrapServers":""})", true,
                             "snk.kafka: brokers required (comma-separated host:port)"},
        MessagingRefusalCase{"kafka_sink_no_topic", "snk.redpanda", R"({"brokers":"b"})", true,
                             "snk.redpanda: topic required"},
        MessagingRefusalCase{"nats_sink_empty_urls_does_not_fall_back", "snk.nats",
                             R"({"urls":"","servers":"s","subject":"x"})", true,
                             "snk.nats: urls required (nats://host:port,...)"},
        MessagingRefusalCase{"nats_sink_no_subject", "snk.nats", R"({"servers":"s"})", true,
                             "snk.nats: subject required"},
        MessagingRefusalCase{"pubsub_sink_no_project", "snk.pubsub", R"({"topic":"t"})", true,
                             "snk.pubsub: project required"},
        MessagingRefusalCase{"pubsub_sink_no_topic", "snk.pubsub", R"({"project":"p","accessToken":"a"})", true,
                             "snk.pubsub: topic required"},
        MessagingRefusalCase{"pubsub_sink_no_token", "snk.pubsub", R"({"project":"p","topic":"t"})", true,
                             "snk.pubsub: accessToken required (OAuth2 Bearer; use `gcloud auth "
                             "print-access-token` to mint one)"},
        MessagingRefusalCase{"rabbit_sink_no_url", "snk.rabbit", R"({"routingKey":"rk"})", true,
                             "snk.rabbit: url required"},
        MessagingRefusalCase{"rabbit_sink_no_routing_key", "snk.rabbit", R"({"url":"amqp://h","routingKey":""})", true,
                             "snk.rabbit: routingKey required"},
        MessagingRefusalCase{"websocket_sink_no_url", "snk.websocket", R"({"messageColumn":"m"})", true,
                             "snk.websocket: url required (ws:// or wss://)"},
        // snk.email: the recipient of a fixed message comes before the server.
        MessagingRefusalCase{"email_sink_unwired_without_to", "snk.email", "{}", false,
                             "snk.email: with nothing wired in, `to` is required - either feed it rows or give it "
                             "a message to send"},
        MessagingRefusalCase{"email_sink_unwired_no_host", "snk.email", R"({"to":"a@b"})", false,
                             "snk.email: host required"},
        MessagingRefusalCase{"email_sink_no_host", "snk.email", R"({"fromAddress":"f"})", true,
                             "snk.email: host required"},
        MessagingRefusalCase{"email_sink_no_from", "snk.email", R"({"host":"h","fromAddress":""})", true,
                             "snk.email: fromAddress required"}),
    [](const auto& info) { return std::string(info.param.name); });

// With nothing wired in, snk.email sends the one message its properties give: the stage reads
// no relation, and the message's subject and body may be empty.
TEST(MessagingEmailSink, FixedMessageWhenNothingIsWiredIn) {
  // The subject is left out on purpose, to show that it becomes "" and does not cause a refusal.
  // The recipient, host and sender have to be there, as the refusals table shows for each of them.
  auto stage = compile_messaging("snk.email", R"({"host":"smtp.h","fromAddress":"me@h","to":"you@h","body":"hi"})",
                                 kMessagingUnwired);
  ASSERT_TRUE(stage) << stage.error().display();
  EXPECT_EQ(stage->native->kind, "run_email_sink");
  // Having no input does not turn the node into a source: it still has to be marked as a sink,
  // with the same native kind as the form that is fed rows.
  EXPECT_TRUE(stage->is_sink());
  EXPECT_EQ(stage->input_relation, std::nullopt);
  // Both input members must be empty. A name left in either would tie the stage to a relation that
  // no node provides.
  EXPECT_EQ(stage->main_input, std::nullopt);
  const Json& s = stage->native->settings.get();
  // The key stays in the record with an empty value, so the two forms of this sink share the
  // relation member. What tells them apart is fixed: null when rows are wired in, an object when
  // the properties give the message.
  EXPECT_EQ(s.at("relation"), "");
  // Compared as text, so the three members must come in this order with nothing added. The
  // properties' own "to" is the recipient's address here, whereas the wired form ignores it and
  // reads a column.
  EXPECT_EQ(s.at("fixed").dump(), R"({"to":"you@h","subject":"","body":"hi"})");
}

}  // namespace
}  // namespace sorbel
