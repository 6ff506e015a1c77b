#include "engine/connectors/messaging/kafka/schema_registry_avro.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "engine/base/base64_text.h"
#include "engine/base/json/text.h"
#include "engine/base/text.h"
#include "engine/base/utf8.h"
#include "engine/context/http/agent.h"

namespace sorbel {

namespace {

// A registry answer is one schema declaration; anything far larger is not one.
constexpr std::size_t kRegistryMaxAnswerBytes = 16u << 20;
constexpr auto kRegistryRequestLimit = std::chrono::seconds(60);

std::expected<AvroSchema, std::string> fetch_registry_schema(const std::string& registry_url, std::uint32_t id,
                                                             const HttpAgent& agent) {
  RegistryRequestTarget target = registry_schema_target(registry_url, id);
  HttpRequest request;
  request.url = target.url;
  if (target.authorization) request.headers.emplace_back("Authorization", *target.authorization);
  request.deadline = std::chrono::steady_clock::now() + kRegistryRequestLimit;
  std::string body;
  bool too_large = false;
  request.body_sink = [&](std::string_view piece) {
    if (body.size() + piece.size() > kRegistryMaxAnswerBytes) {
      too_large = true;
      return false;
    }
    body.append(piece);
    return true;
  };
  auto response = agent.send(request);
  if (!response) {
    if (too_large)
      return std::unexpected(fmt::format("schema registry {}: the answer is larger than {} MiB", target.url,
                                         kRegistryMaxAnswerBytes >> 20));
    return std::unexpected(fmt::format("schema registry {}: {}", target.url, response.error().message));
  }
  if (response->status >= 400) {
    return std::unexpected(fmt::format("schema registry {}: HTTP {}: {}", target.url, response->status,
                                       utf8_prefix(utf8_lossy(response->body), 200)));
  }
  if (body.empty()) body = std::move(response->body);
  auto doc = parse_json_text(body);
  if (!doc) return std::unexpected(fmt::format("schema registry {}: response was not JSON: {}", target.url, doc.error()));
  auto it = doc->is_object() ? doc->find("schema") : doc->end();
  if (!doc->is_object() || it == doc->end() || !it->is_string())
    return std::unexpected(fmt::format("schema registry {}: no \"schema\" field in the response", target.url));
  auto schema = AvroSchema::parse(it->get<std::string>());
  if (!schema)
    return std::unexpected(fmt::format("schema registry {}: schema {} does not parse: {}", target.url, id, schema.error()));
  return schema;
}

}  // namespace

RegistryRequestTarget registry_schema_target(std::string_view registry_url, std::uint32_t id) {
  RegistryRequestTarget target;
  std::string url(registry_url);
  if (auto scheme_end = url.find("://"); scheme_end != std::string::npos) {
    const std::size_t authority_start = scheme_end + 3;
    std::size_t authority_end = url.find_first_of("/?#", authority_start);
    if (authority_end == std::string::npos) authority_end = url.size();
    std::string_view authority(url.data() + authority_start, authority_end - authority_start);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      const auto colon = info.find(':');
      std::string user = percent_decode_lenient(info.substr(0, colon));
      std::string password = colon == std::string_view::npos ? "" : percent_decode_lenient(info.substr(colon + 1));
      target.authorization = "Basic " + encode_base64(user + ":" + password);
      url.erase(authority_start, at + 1);
    }
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  target.url = fmt::format("{}/schemas/ids/{}", url, id);
  return target;
}

std::expected<Json, std::string> decode_avro_value(std::string_view bytes, AvroDecodeContext& context) {
  if (!context.registry_url || context.agent == nullptr || bytes.size() < 5 || bytes[0] != 0)
    return Json(utf8_lossy(bytes));
  std::uint32_t id = 0;
  for (int i = 1; i <= 4; ++i) id = (id << 8) | static_cast<unsigned char>(bytes[i]);
  auto cached = context.cache.find(id);
  if (cached == context.cache.end()) {
    auto schema = fetch_registry_schema(*context.registry_url, id, *context.agent);
    if (!schema) return std::unexpected(std::move(schema.error()));
    cached = context.cache.emplace(id, std::move(*schema)).first;
  }
  auto value = decode_avro_datum(cached->second, bytes.substr(5));
  if (!value) {
    const bool to_json = value.error().step == AvroDatumError::Step::ValueToJson;
    return std::unexpected(fmt::format("{}: {}", to_json ? "avro value to json" : "avro decode", value.error().message));
  }
  return std::move(*value);
}

}  // namespace sorbel
