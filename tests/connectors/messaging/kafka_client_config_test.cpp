// How the Kafka stages reach the brokers: the bootstrap list, the SASL credentials and the
// client properties they become.

#include "engine/connectors/messaging/kafka/client_config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>

#include "engine/doc/pipeline_doc.h"
#include "engine/exec/properties/values.h"

namespace sorbel {
namespace {

std::map<std::string, std::string> kafka_config_map(const KafkaConfigPairs& pairs) {
  return {pairs.begin(), pairs.end()};
}

TEST(KafkaClientConfig, BrokerListIsTrimmedWithoutEmptyPieces) {
  EXPECT_EQ(split_broker_list(" b1:9092 ,, b2:9093,  ,b3:9094 "),
            (std::vector<std::string>{"b1:9092", "b2:9093", "b3:9094"}));
  EXPECT_TRUE(split_broker_list(" , ,").empty());
}

TEST(KafkaClientConfig, MechanismsAreNormalisedBeforeTheyAreCompared) {
  struct Case {
    const char* written;
    const char* sent;  // null: refused
  };
  for (const Case& c : {Case{"plain", "PLAIN"}, Case{"scram_sha_512", "SCRAM-SHA-512"},
                        Case{"Scram-Sha-512", "SCRAM-SHA-512"}, Case{"SCRAM - SHA-256", "SCRAM-SHA-256"},
                        Case{"gssapi", nullptr}, Case{"oauth bearer", nullptr}}) {
    SaslSpec sasl{c.written, "ann", "pw"};
    auto config = kafka_client_config({"b:9092"}, false, &sasl);
    if (c.sent == nullptr) {
      ASSERT_FALSE(config) << c.written;
      continue;
    }
    ASSERT_TRUE(config) << c.written << ": " << config.error();
    EXPECT_EQ(kafka_config_map(*config)["sasl.mechanisms"], c.sent);
  }
  SaslSpec gssapi{"gssapi", "ann", "pw"};
  EXPECT_EQ(kafka_client_config({"b:9092"}, true, &gssapi).error(),
            "kafka: SASL mechanism 'GSSAPI' is not supported; use PLAIN, SCRAM-SHA-256 or SCRAM-SHA-512");
}

TEST(KafkaClientConfig, ThePropertyCheckTakesTheMechanismsTheClientTakes) {
  // "SCRAM SHA 512" loses its blanks and reads as SCRAMSHA512, which the client refuses.
  for (const char* written : {"PLAIN", "plain", "scram_sha_256", "Scram-Sha-512", "SCRAM - SHA-256", "SCRAM SHA 512",
                              "gssapi", "SCRAM-SHA-1"}) {
    SaslSpec sasl{written, "ann", "pw"};
    const bool client_takes = kafka_client_config({"b:9092"}, false, &sasl).has_value();
    for (const char* component : {"src.kafka", "snk.kafka", "src.redpanda", "snk.redpanda"}) {
      PipelineNode node;
      node.id = "k";
      node.data.componentId = component;
      node.data.properties = JsonValue(
          Json{{"brokers", "b:9092"}, {"topic", "t"}, {"saslUsername", "ann"}, {"saslMechanism", written}});
      bool check_takes = true;
      for (const Finding& f : check_property_values({node}))
        if (f.property == "saslMechanism") check_takes = false;
      EXPECT_EQ(check_takes, client_takes) << component << " " << written;
    }
  }
}

TEST(KafkaClientConfig, SaslDependsOnTheUserNameAndTlsOnTheFlag) {
  // A blank user name means no SASL, whatever else is set.
  EXPECT_FALSE(sasl_spec_from_settings(Json::parse(R"({"mechanism":"PLAIN","username":"  ","password":"x"})")));
  EXPECT_FALSE(sasl_spec_from_settings(Json(nullptr)));
  auto spec = sasl_spec_from_settings(Json::parse(R"({"mechanism":"  ","username":" ann "})"));
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->mechanism, "PLAIN");
  EXPECT_EQ(spec->username, " ann ");  // as written
  EXPECT_EQ(spec->password, "");

  struct Case {
    bool tls;
    bool sasl;
    const char* protocol;
  };
  for (const Case& c : {Case{false, false, "plaintext"}, Case{true, false, "ssl"}, Case{false, true, "sasl_plaintext"},
                        Case{true, true, "sasl_ssl"}}) {
    auto config = kafka_client_config({"a:1", "b:2"}, c.tls, c.sasl ? &*spec : nullptr);
    ASSERT_TRUE(config);
    auto m = kafka_config_map(*config);
    EXPECT_EQ(m["bootstrap.servers"], "a:1,b:2");
    EXPECT_EQ(m["security.protocol"], c.protocol);
    // With TLS the broker is checked against our trust roots and its host name.
    EXPECT_EQ(m.contains("ssl.ca.pem"), c.tls);
    if (c.tls) { EXPECT_EQ(m["ssl.endpoint.identification.algorithm"], "https"); }
    EXPECT_EQ(m.contains("sasl.username"), c.sasl);
  }
}

}  // namespace
}  // namespace sorbel
