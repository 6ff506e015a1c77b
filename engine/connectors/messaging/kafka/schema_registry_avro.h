#pragma once
// Kafka keys and values as row values: Avro datums framed for a schema registry (byte 0, a
// big-endian schema id, the datum) decode against the registry's schema of that id; everything
// else is text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/base/json/value.h"
#include "engine/connectors/messaging/kafka/avro_datum.h"

namespace sorbel {

class HttpAgent;

// Schemas by registry id for one stage run; a failed look-up is not kept.
using AvroSchemaCache = std::unordered_map<std::uint32_t, AvroSchema>;

// What decoding needs besides the bytes: the stage's registry URL (none: every message is
// text), the run's schema cache and the HTTP agent the registry is asked through (may be null
// without a registry URL: building an agent reads the system's certificate store).
struct AvroDecodeContext {
  const std::optional<std::string>& registry_url;
  AvroSchemaCache& cache;
  const HttpAgent* agent;
};

// The JSON value of a key or value. Without a registry URL, shorter than 5 bytes or not
// starting with byte 0: the bytes as text (invalid UTF-8 replaced by U+FFFD). Otherwise the
// schema of the id is taken from the cache or asked of "{registry}/schemas/ids/{id}" (user
// information in the URL sent as basic authentication, never shown), and the datum decoded.
// Errors: "schema registry {url}: {transport error}", "schema registry {url}: HTTP {status}:
// {first 200 characters of the body}", "schema registry {url}: response was not JSON: {}",
// "schema registry {url}: no \"schema\" field in the response", "schema registry {url}: schema
// {id} does not parse: {}", "avro decode: {}", "avro value to json: {}"; {url} is the request
// URL without user information.
std::expected<Json, std::string> decode_avro_value(std::string_view bytes, AvroDecodeContext& context);

// A registry request's target: the URL without user information and trailing "/", with
// "/schemas/ids/{id}" appended, and the basic authorization the user information stood for.
struct RegistryRequestTarget {
  std::string url;
  std::optional<std::string> authorization;  // "Basic ..."
};
RegistryRequestTarget registry_schema_target(std::string_view registry_url, std::uint32_t id);

}  // namespace sorbel
