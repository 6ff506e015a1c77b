// Keys and values framed for a schema registry: our Avro decoder against datums written by the
// Avro C library, the registry look-up and its errors, and the damaged data it must refuse.

#include "engine/connectors/messaging/kafka/avro_datum.h"
#include "engine/connectors/messaging/kafka/schema_registry_avro.h"

#include <gtest/gtest.h>

#include "engine/context/http/agent.h"
#include "tests/connectors/messaging/kafka_test_support.h"

namespace sorbel::kafka_testing {
namespace {

struct KafkaAvroCase {
  const char* name;
  const char* schema;
  const char* value;     // JSON written through the Avro C library
  const char* expected;  // our decoder's JSON
};

class KafkaAvroDatums : public testing::TestWithParam<KafkaAvroCase> {};

TEST_P(KafkaAvroDatums, DecodeAsTheWriterWrote) {
  const KafkaAvroCase& c = GetParam();
  std::string datum = avro_datum(c.schema, Json::parse(c.value));
  auto schema = AvroSchema::parse(c.schema);
  ASSERT_TRUE(schema) << schema.error();
  // Bytes after the datum belong to no value and are ignored.
  auto decoded = decode_avro_datum(*schema, datum + "trailing");
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(*decoded, Json::parse(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KafkaAvroDatums,
    testing::Values(
        KafkaAvroCase{"record_in_field_order",
                 R"({"type":"record","name":"R","fields":[{"name":"b","type":"long"},{"name":"a","type":"boolean"},{"name":"s","type":"string"}]})",
                 R"({"a":true,"b":-5000000000,"s":"héllo"})", R"({"b":-5000000000,"a":true,"s":"héllo"})"},
        KafkaAvroCase{"union_null", R"(["null","string"])", "null", "null"},
        KafkaAvroCase{"union_string", R"(["null","string"])", R"("a")", R"("a")"},
        KafkaAvroCase{"enum_symbol", R"({"type":"enum","name":"E","symbols":["RED","GREEN"]})", R"("GREEN")", R"("GREEN")"},
        KafkaAvroCase{"bytes_and_fixed",
                 R"({"type":"record","name":"B","fields":[{"name":"b","type":"bytes"},{"name":"f","type":{"type":"fixed","name":"F","size":3}}]})",
                 R"({"b":[0,255,7],"f":[1,2,3]})", R"({"b":[0,255,7],"f":[1,2,3]})"},
        KafkaAvroCase{"array_and_map",
                 R"({"type":"record","name":"C","fields":[{"name":"xs","type":{"type":"array","items":"int"}},{"name":"m","type":{"type":"map","values":"double"}}]})",
                 R"({"xs":[1,-2,3],"m":{"k":1.5}})", R"({"xs":[1,-2,3],"m":{"k":1.5}})"},
        KafkaAvroCase{"named_reference_in_namespace",
                 R"({"type":"record","name":"Outer","namespace":"com.x","fields":[{"name":"p","type":{"type":"record","name":"Point","fields":[{"name":"x","type":"int"}]}},{"name":"q","type":"Point"},{"name":"r","type":"com.x.Point"}]})",
                 R"({"p":{"x":1},"q":{"x":2},"r":{"x":3}})", R"({"p":{"x":1},"q":{"x":2},"r":{"x":3}})"},
        KafkaAvroCase{"logical_types_keep_their_counts",
                 R"({"type":"record","name":"L","fields":[{"name":"d","type":{"type":"int","logicalType":"date"}},{"name":"ts","type":{"type":"long","logicalType":"timestamp-micros"}},{"name":"dec","type":{"type":"bytes","logicalType":"decimal","precision":5,"scale":2}}]})",
                 R"({"d":19000,"ts":1700000000000000,"dec":[255,56]})", R"({"d":19000,"ts":1700000000000000,"dec":[255,56]})"},
        KafkaAvroCase{"uuid_in_lower_case", R"({"type":"string","logicalType":"uuid"})",
                 R"("6BA7B810-9DAD-11D1-80B4-00C04FD430C8")", R"("6ba7b810-9dad-11d1-80b4-00c04fd430c8")"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KafkaAvroDecoder, DamagedDataIsAnErrorNeverACrash) {
  auto schema = AvroSchema::parse(R"({"type":"record","name":"R","fields":[{"name":"s","type":"string"},{"name":"xs","type":{"type":"array","items":"null"}}]})");
  ASSERT_TRUE(schema);
  std::string whole = avro_datum(
      R"({"type":"record","name":"R","fields":[{"name":"s","type":"string"},{"name":"xs","type":{"type":"array","items":"null"}}]})",
      Json::parse(R"({"s":"hello","xs":[null]})"));
  struct Case {
    const char* name;
    std::string bytes;
  };
  for (const Case& c : {Case{"truncated", whole.substr(0, 4)}, Case{"empty", ""},
                        // a string claiming 2^62 bytes
                        Case{"huge_length", std::string("\xfe\xff\xff\xff\xff\xff\xff\xff\x7f", 9)},
                        Case{"negative_length", std::string("\x01", 1)},
                        // a varint that never ends
                        Case{"endless_number", std::string(12, '\xff')},
                        // an array of nulls claiming 2^61 items: they take no bytes
                        Case{"zero_width_items", std::string("\x00\xfe\xff\xff\xff\xff\xff\xff\xff\x3f", 10)}}) {
    auto decoded = decode_avro_datum(*schema, c.bytes);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().step, AvroDatumError::Step::Decode) << c.name;
  }
  // A datum nested deeper than any real message: refused, not a stack overflow.
  auto list = AvroSchema::parse(R"({"type":"record","name":"Node","fields":[{"name":"next","type":["null","Node"]}]})");
  ASSERT_TRUE(list);
  auto deep = decode_avro_datum(*list, std::string(100000, '\x02'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "the datum nests too deeply");
}

TEST(KafkaAvroDecoder, SchemasThatDoNotParse) {
  for (const char* text : {R"("nosuchtype")", R"({"type":"record","fields":[]})", R"({"type":"enum","name":"E"})",
                           R"([["int"]])", "not json", R"({"type":"record","name":"A","fields":[{"name":"a","type":"A2"}]})"})
    EXPECT_FALSE(AvroSchema::parse(text)) << text;
}

TEST(KafkaAvroRegistry, RequestUrlLosesTrailingSlashesAndUserInformation) {
  for (const char* base : {"http://r:8081", "http://r:8081/", "http://r:8081///"}) {
    RegistryRequestTarget t = registry_schema_target(base, 7);
    EXPECT_EQ(t.url, "http://r:8081/schemas/ids/7");
    EXPECT_FALSE(t.authorization);
  }
  RegistryRequestTarget t = registry_schema_target("https://ann:p%40ss@r.example/base/", 4294967295u);
  EXPECT_EQ(t.url, "https://r.example/base/schemas/ids/4294967295");
  EXPECT_EQ(t.authorization, "Basic YW5uOnBAc3M=");  // ann:p@ss
}

constexpr const char* kKafkaTestRecordSchema =
    R"({"type":"record","name":"Order","fields":[{"name":"id","type":"int"},{"name":"note","type":["null","string"]},{"name":"score","type":"float"}]})";

std::string kafka_registry_answer(const std::string& schema) { return Json{{"schema", schema}}.dump(); }

TEST(KafkaAvroRegistry, EachIdIsAskedOncePerRunWithTheUrlsCredentials) {
  RegistryFake registry;
  registry.answer("/schemas/ids/7", 200, kafka_registry_answer(kKafkaTestRecordSchema));
  registry.answer("/schemas/ids/8", 200, kafka_registry_answer(R"("string")"));
  std::optional<std::string> url = "http://ann:secret@127.0.0.1:" + registry.url().substr(17) + "/";
  AvroSchemaCache cache;
  HttpAgent agent = http_agent();
  AvroDecodeContext context{url, cache, &agent};

  for (int i = 0; i < 3; ++i) {
    auto v = decode_avro_value(framed(7, avro_datum(kKafkaTestRecordSchema, {{"id", i}, {"note", nullptr}, {"score", 0.5}})), context);
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(*v, (Json{{"id", i}, {"note", nullptr}, {"score", 0.5}}));
  }
  auto key = decode_avro_value(framed(8, avro_datum(R"("string")", "k1")), context);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(*key, "k1");
  EXPECT_EQ(registry.requests("/schemas/ids/7"), 1);
  EXPECT_EQ(registry.requests("/schemas/ids/8"), 1);
  EXPECT_EQ(registry.last_authorization(), "Basic YW5uOnNlY3JldA==");

  // Text messages, short ones and JSON, are never looked up.
  for (std::string text : {std::string("{\"a\":1}"), std::string("\0\0\0\x07", 4), std::string("bad \xff byte")}) {
    auto v = decode_avro_value(text, context);
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->is_string());
  }
  EXPECT_EQ(*decode_avro_value("bad \xff byte", context), "bad \xEF\xBF\xBD byte");

  // A value JSON cannot carry, and a datum cut short.
  auto nan = decode_avro_value(framed(7, avro_datum(kKafkaTestRecordSchema, {{"id", 1}, {"note", "x"}, {"score", NAN}})), context);
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error(), "avro value to json: float value NaN has no JSON form");
  std::string whole = framed(7, avro_datum(kKafkaTestRecordSchema, {{"id", 1}, {"note", "long note"}, {"score", 1.0}}));
  auto cut = decode_avro_value(whole.substr(0, whole.size() - 6), context);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("avro decode: ")) << cut.error();

  // The next run starts with an empty cache and asks again.
  AvroSchemaCache next_run;
  AvroDecodeContext next{url, next_run, &agent};
  ASSERT_TRUE(decode_avro_value(framed(8, avro_datum(R"("string")", "k2")), next));
  EXPECT_EQ(registry.requests("/schemas/ids/8"), 2);
}

TEST(KafkaAvroRegistry, RegistryFailuresNameTheUrlWithoutCredentials) {
  RegistryFake registry;
  const std::string base = registry.url();
  registry.answer("/schemas/ids/1", 404, std::string(300, 'x'));
  registry.answer("/schemas/ids/2", 200, "<html>");
  registry.answer("/schemas/ids/3", 200, R"({"schema":5})");
  registry.answer("/schemas/ids/4", 200, kafka_registry_answer(R"({"type":"nope"})"));
  std::optional<std::string> url = "http://ann:secret@" + base.substr(7);
  AvroSchemaCache cache;
  HttpAgent agent = http_agent();
  AvroDecodeContext context{url, cache, &agent};
  auto fail = [&](std::uint32_t id) {
    auto v = decode_avro_value(framed(id, "x"), context);
    EXPECT_FALSE(v);
    return v ? std::string() : v.error();
  };
  const std::string shown = base + "/schemas/ids/";
  EXPECT_EQ(fail(1), "schema registry " + shown + "1: HTTP 404: " + std::string(200, 'x'));
  EXPECT_TRUE(fail(2).starts_with("schema registry " + shown + "2: response was not JSON: "));
  EXPECT_EQ(fail(3), "schema registry " + shown + "3: no \"schema\" field in the response");
  EXPECT_TRUE(fail(4).starts_with("schema registry " + shown + "4: schema 4 does not parse: unknown type 'nope'"));
  // A failed look-up is not remembered as a schema.
  fail(1);
  EXPECT_EQ(registry.requests("/schemas/ids/1"), 2);
}

}  // namespace
}  // namespace sorbel::kafka_testing
