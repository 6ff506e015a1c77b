#pragma once
// How both Kafka stages reach the brokers: the bootstrap list, the TLS switch and the SASL
// credentials, turned into the client's properties.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/connectors/messaging/kafka/kafka_bridge/kafka_bridge.h"

namespace sorbel {

// SASL credentials: present only when the user name is not blank.
struct SaslSpec {
  std::string mechanism;  // trimmed; "PLAIN" when absent or blank
  std::string username;   // as written
  std::string password;   // as written; empty when absent
};

// The settings record's "sasl" member (null or {"mechanism", "username", "password"}) as a
// SaslSpec; none for null or a blank user name.
std::optional<SaslSpec> sasl_spec_from_settings(const Json& sasl);

// The "brokers" text split at every ",", each piece trimmed, empty pieces dropped, order kept.
std::vector<std::string> split_broker_list(std::string_view brokers);

// The client's properties: the bootstrap addresses; with `tls`, TLS verifying the broker's
// certificate and host name against tls_root_store(); with `sasl`, that mechanism and its
// credentials (over TLS when `tls`, else in the clear, as the user asked). The mechanism is
// compared after upper-casing, "_" -> "-" and dropping spaces; anything but PLAIN,
// SCRAM-SHA-256 and SCRAM-SHA-512 is the error "kafka: SASL mechanism '{}' is not supported;
// use PLAIN, SCRAM-SHA-256 or SCRAM-SHA-512" with the normalised name, and nothing connects.
std::expected<KafkaConfigPairs, std::string> kafka_client_config(std::vector<std::string> brokers, bool tls,
                                                                 const SaslSpec* sasl);

}  // namespace sorbel
