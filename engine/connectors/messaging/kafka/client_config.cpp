#include "engine/connectors/messaging/kafka/client_config.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/text.h"
#include "engine/context/http/agent.h"
#include "engine/doc/select_spellings.h"

namespace sorbel {

std::optional<SaslSpec> sasl_spec_from_settings(const Json& sasl) {
  if (!sasl.is_object()) return std::nullopt;
  auto text = [&](const char* key) -> std::string {
    auto it = sasl.find(key);
    return it != sasl.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  SaslSpec spec{std::string(trim_view(text("mechanism"))), text("username"), text("password")};
  if (trim_view(spec.username).empty()) return std::nullopt;
  if (spec.mechanism.empty()) spec.mechanism = "PLAIN";
  return spec;
}

std::vector<std::string> split_broker_list(std::string_view brokers) {
  std::vector<std::string> out;
  while (true) {
    const auto comma = brokers.find(',');
    std::string_view piece = trim_view(brokers.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    brokers.remove_prefix(comma + 1);
  }
  return out;
}

std::expected<KafkaConfigPairs, std::string> kafka_client_config(std::vector<std::string> brokers, bool tls,
                                                                 const SaslSpec* sasl) {
  std::string mechanism;
  if (sasl != nullptr) {
    mechanism = spelled_as(select_spelling("src.kafka", "saslMechanism"), sasl->mechanism);
    if (!one_of(mechanism, {"PLAIN", "SCRAM-SHA-256", "SCRAM-SHA-512"}))
      return std::unexpected(fmt::format(
          "kafka: SASL mechanism '{}' is not supported; use PLAIN, SCRAM-SHA-256 or SCRAM-SHA-512", mechanism));
  }
  std::string servers;
  for (const std::string& b : brokers) {
    if (!servers.empty()) servers += ',';
    servers += b;
  }
  KafkaConfigPairs pairs{{"bootstrap.servers", servers}};
  const char* protocol = tls ? (sasl ? "sasl_ssl" : "ssl") : (sasl ? "sasl_plaintext" : "plaintext");
  pairs.emplace_back("security.protocol", protocol);
  if (tls) {
    TlsClientConfig roots = tls_root_store();
    pairs.emplace_back("ssl.ca.pem", roots.trust_roots_pem);
    pairs.emplace_back("ssl.endpoint.identification.algorithm", "https");
    pairs.emplace_back("enable.ssl.certificate.verification", "true");
  }
  if (sasl != nullptr) {
    pairs.emplace_back("sasl.mechanisms", mechanism);
    pairs.emplace_back("sasl.username", sasl->username);
    pairs.emplace_back("sasl.password", sasl->password);
  }
  return pairs;
}

}  // namespace sorbel
