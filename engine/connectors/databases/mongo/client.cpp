#include "engine/connectors/databases/mongo/client.h"

#include <utility>

#include "engine/base/bridge_module.h"
#include "engine/base/text.h"
#include "engine/base/url/userinfo.h"
#include "engine/connectors/databases/mongo/mongo_bridge/mongo_bridge.h"

namespace sorbel {

std::vector<std::string> mongo_uri_secrets(std::string_view uri) {
  std::vector<std::string> out;
  const std::size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos) return out;
  std::string_view rest = uri.substr(scheme + 3);
  // The host list ends at the first "/" or "?"; the user information at the last "@" before it
  // (the driver wants "@" inside a password percent-encoded, but a careless one must not leak).
  rest = rest.substr(0, rest.find_first_of("/?"));
  const std::size_t at = rest.rfind('@');
  if (at == std::string_view::npos) return out;
  const std::string_view userinfo = rest.substr(0, at);
  const std::size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos || colon + 1 >= userinfo.size()) return out;
  const std::string_view password = userinfo.substr(colon + 1);
  out.emplace_back(password);
  std::string decoded = percent_decode_lenient(password);
  if (decoded != password) out.push_back(std::move(decoded));
  return out;
}

std::string mongo_redact(std::string_view text, std::string_view uri) {
  std::string out = url_for_display(text);
  for (const std::string& secret : mongo_uri_secrets(uri)) {
    if (secret.size() < 4) continue;
    for (std::size_t pos = 0; (pos = out.find(secret, pos)) != std::string::npos; pos += 3)
      out.replace(pos, secret.size(), "***");
  }
  return out;
}

std::expected<MongoSession, std::string> MongoSession::open(const std::string& uri, std::int32_t time_limit_ms) {
  auto bridge = bridge_table<MongoBridge>("mongo");
  if (!bridge) return std::unexpected("connect: " + bridge.error().message());
  std::string why;
  MongoClient* client = (*bridge)->client_new(uri, time_limit_ms, &why);
  if (client == nullptr) return std::unexpected("connect: " + why);
  return MongoSession(*bridge, client);
}

MongoSession::MongoSession(MongoSession&& other) noexcept
    : bridge_(other.bridge_), client_(std::exchange(other.client_, nullptr)) {}

MongoSession& MongoSession::operator=(MongoSession&& other) noexcept {
  if (this != &other) {
    if (client_ != nullptr) bridge_->client_free(client_);
    bridge_ = other.bridge_;
    client_ = std::exchange(other.client_, nullptr);
  }
  return *this;
}

MongoSession::~MongoSession() {
  if (client_ != nullptr) bridge_->client_free(client_);
}

}  // namespace sorbel
