#include "engine/plan/asset_identity.h"

#include <fmt/format.h>

#include <algorithm>

#include <nlohmann/json.hpp>
#include <optional>

#include "engine/doc/node_props.h"

#include "engine/base/text.h"
namespace sorbel {

namespace {

std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string_view trim_leading_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return s;
}

std::optional<std::string> prop_text_or(const Json& props, const char* key, const char* fallback) {
  if (auto text = prop_scalar_trimmed_text(props, key)) return text;
  return prop_scalar_trimmed_text(props, fallback);
}

std::string system_word(std::string_view component_id) {
  std::size_t dot = component_id.find('.');
  if (dot == std::string_view::npos) return "sorbel";
  std::string_view rest = component_id.substr(dot + 1);
  return std::string(rest.substr(0, rest.find('.')));
}

std::string first_list_item(std::string_view text) {
  return std::string(trim_view(text.substr(0, text.find(','))));
}

bool is_user_key(std::string_view key) {
  return key == "pwd" || key == "uid" || key == "usr" || key == "user" || key == "username";
}

std::string strip_credentials(std::string_view text) {
  bool connection_string = text.find(';') != std::string_view::npos &&
                           text.find('=') != std::string_view::npos &&
                           text.find("://") == std::string_view::npos &&
                           text.find('/') == std::string_view::npos &&
                           text.find('\\') == std::string_view::npos;
  if (connection_string) {
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find(';', start);
      if (end == std::string_view::npos) end = text.size();
      std::string_view piece = text.substr(start, end - start);
      start = end + 1;
      if (trim_view(piece).empty()) continue;
      std::string key = ascii_lower(trim_view(piece.substr(0, piece.find('='))));
      if (is_user_key(key) || is_secret_property_name(key)) continue;
      if (!out.empty()) out.push_back(';');
      out.append(piece);
    }
    return out;
  }
  std::string_view prefix;
  std::string_view rest = text;
  if (std::size_t scheme = text.find("://"); scheme != std::string_view::npos) {
    prefix = text.substr(0, scheme + 3);
    rest = text.substr(scheme + 3);
  }
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view remainder = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  return fmt::format("{}{}{}", prefix, authority, remainder);
}

std::string normalize_local_path(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  if (text.size() >= 2 && text[1] == ':' &&
      ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'))) {
    if (text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string endpoint_host(const Json& props) {
  std::optional<std::string> host;
  for (const char* key : {"host", "endpoint", "uri", "connectionString", "connect"}) {
    if ((host = prop_scalar_trimmed_text(props, key))) break;
  }
  if (!host) return {};
  auto port = prop_scalar_trimmed_text(props, "port");
  if (port && host->find("://") == std::string::npos && host->find(':') == std::string::npos) {
    return *host + ":" + *port;
  }
  return std::string(trim_trailing_slashes(*host));
}

std::string system_uri(std::string_view text, std::string_view system) {
  std::string stripped = strip_credentials(text);
  if (stripped.find("://") != std::string::npos) return std::string(trim_trailing_slashes(stripped));
  return fmt::format("{}://{}", system, stripped);
}

std::string asset_uri(std::string_view base, std::string_view name, std::string_view system) {
  std::string uri = system_uri(base, system);
  if (uri.ends_with("://")) return uri + std::string(name);
  return fmt::format("{}/{}", trim_trailing_slashes(uri), name);
}

Asset make_asset(std::string id, const char* kind) { return Asset{std::move(id), kind, {}}; }

}  // namespace

Result<Asset> node_asset_identity(std::string_view component_id, const Json& properties) {
  static const Json kNull;
  const Json& props = properties.is_object() ? properties : kNull;
  std::string system = system_word(component_id);

  if (auto path = prop_scalar_trimmed_text(props, "path")) {
    const char* kind = path->find("://") != std::string::npos ? "object" : "file";
    return make_asset(normalize_local_path(strip_credentials(*path)), kind);
  }
  auto bucket = prop_scalar_trimmed_text(props, "bucket");
  auto key = prop_scalar_trimmed_text(props, "key");
  if (bucket && key) {
    return make_asset(asset_uri(*bucket, trim_leading_slashes(*key), system), "object");
  }
  auto brokers = prop_text_or(props, "brokers", "contactPoints");
  auto topic = prop_scalar_trimmed_text(props, "topic");
  if (brokers && topic) {
    return make_asset(asset_uri(first_list_item(*brokers), *topic, system), "topic");
  }
  std::string host = endpoint_host(props);
  if (auto index = prop_scalar_trimmed_text(props, "index")) {
    return make_asset(asset_uri(host, *index, system), "index");
  }
  auto database = prop_scalar_trimmed_text(props, "database");
  if (auto collection = prop_scalar_trimmed_text(props, "collection")) {
    std::string name = database ? *database + "." + *collection : *collection;
    return make_asset(asset_uri(host, name, system), "collection");
  }
  if (auto table = prop_text_or(props, "tableName", "table")) {
    std::string name;
    if (database) name += *database + ".";
    if (auto schema = prop_scalar_trimmed_text(props, "schema")) name += *schema + ".";
    name += *table;
    return make_asset(asset_uri(host, name, system), "table");
  }
  if (auto object = prop_text_or(props, "object", "objectName")) {
    return make_asset(asset_uri(host, *object, system), "object");
  }
  if (auto remote = prop_text_or(props, "remotePath", "directory")) {
    return make_asset(asset_uri(host, trim_leading_slashes(*remote), system), "file");
  }
  if (auto url = prop_scalar_trimmed_text(props, "url")) {
    std::string stripped = strip_credentials(std::string_view(*url).substr(0, url->find('?')));
    return make_asset(std::string(trim_trailing_slashes(stripped)), "api");
  }
  if (database) return make_asset(asset_uri(host, *database, system), "database");
  if (!host.empty()) return make_asset(system_uri(host, system), "database");
  for (const char* key_name : {"account", "project", "workspace", "repo", "indexHost", "contactPoints"}) {
    if (auto value = prop_scalar_trimmed_text(props, key_name)) {
      return make_asset(system_uri(first_list_item(*value), system), "service");
    }
  }
  return config_error(fmt::format(
      "no target property on {}; expected one of path, bucket+key, topic, index, collection, "
      "tableName, object, url or database",
      component_id));
}

bool is_secret_property_name(std::string_view name) {
  const std::string l = ascii_lower(name);
  if (l == "pat") return true;
  for (std::string_view lookalike :
       {"tokenurl", "saslmechanism", "saslusername", "maxtokens", "maxinputtokens",
        "maxoutputtokens", "inputusdpermilliontokens", "outputusdpermilliontokens"})
    if (l == lookalike) return false;
  for (std::string_view word :
       {"password", "passwd", "passphrase", "secret", "token", "apikey", "api_key", "privatekey",
        "private_key", "accesskey", "access_key", "accountkey", "clientsecret", "client_secret",
        "connectionstring", "connection_string", "sas", "credential"})
    if (l.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace sorbel
