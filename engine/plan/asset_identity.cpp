#include "engine/plan/asset_identity.h"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/connection_text.h"
#include "engine/base/secrecy.h"
#include "engine/base/text.h"
#include "engine/doc/node_props.h"
#include "engine/doc/secret_fields.h"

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

std::string normalize_local_path(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  if (text.size() >= 2 && text[1] == ':' &&
      ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'))) {
    if (text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// The value of the first piece of an ODBC string whose key (trimmed, ASCII case ignored) is one
// of `keys`, trimmed and without the braces that quote it; none when no such piece has a value.
std::optional<std::string> odbc_piece_value(std::string_view text, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    for (std::string_view piece : odbc_pieces(text)) {
      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos || ascii_lower(trim_view(piece.substr(0, eq))) != key) continue;
      std::string_view value = trim_view(piece.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '{' && value.back() == '}') value = value.substr(1, value.size() - 2);
      if (!value.empty()) return std::string(value);
    }
  }
  return std::nullopt;
}

// Where an ODBC string (one naming a Driver or a DSN) connects: the server and its port, else the
// data source name, else the URL or the database file it names (DBQ, or the Database of a
// driver without a server). The driver, a library path or a
// product name, says nothing about which server holds the data, and two servers read through
// the same driver must not share an id. `database` is the string's database when it names one.
struct OdbcPlace {
  std::string host;
  std::optional<std::string> database;
};
std::optional<OdbcPlace> odbc_place(std::string_view text) {
  if (!is_keyword_form(text) || text.find(';') == std::string_view::npos) return std::nullopt;
  if (!odbc_piece_value(text, {"driver", "dsn"})) return std::nullopt;
  OdbcPlace place;
  place.database = odbc_piece_value(text, {"database", "initial catalog", "dbname", "db"});
  if (auto server = odbc_piece_value(text, {"server", "servername", "host", "hostname", "data source",
                                            "address", "addr", "network address", "dbcname"})) {
    place.host = strip_credentials(*server);
    auto port = odbc_piece_value(text, {"port"});
    if (port && place.host.find(':') == std::string::npos) place.host += ":" + *port;
  } else if (auto dsn = odbc_piece_value(text, {"dsn"})) {
    place.host = *dsn;
  } else if (auto url = odbc_piece_value(text, {"url"}); url && is_url_form(*url)) {
    place.host = strip_credentials(*url);
  } else if (auto file = odbc_piece_value(text, {"dbq"})) {
    place.host = normalize_local_path(*file);
  } else if (place.database) {
    // A driver of database files (SQLite, Access) with no server: the file is the place.
    place.host = normalize_local_path(*place.database);
    place.database.reset();
  } else {
    return std::nullopt;
  }
  return place;
}

// The endpoint host, and the database its connection string names (an ODBC string's Database).
struct Endpoint {
  std::string host;
  std::optional<std::string> database;
};

Endpoint endpoint(const Json& props) {
  std::optional<std::string> host;
  for (const char* key : {"host", "endpoint", "uri", "connectionString", "connect"}) {
    if ((host = prop_scalar_trimmed_text(props, key))) break;
  }
  // A read through a data source name is named by it: it stands for the server odbc.ini names.
  if (!host) host = prop_scalar_trimmed_text(props, "dsn");
  if (!host) return {};
  if (auto place = odbc_place(*host)) return Endpoint{std::move(place->host), std::move(place->database)};
  auto port = prop_scalar_trimmed_text(props, "port");
  if (port && host->find("://") == std::string::npos && host->find(':') == std::string::npos) {
    return Endpoint{*host + ":" + *port, std::nullopt};
  }
  return Endpoint{std::string(trim_trailing_slashes(*host)), std::nullopt};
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

// A change feed of one PostgreSQL table: the server (host and port, 5432 when none is given),
// the database and the schema-qualified table, from the node's host, port and database or from
// its connection string (a postgres:// URL or libpq keywords), whichever the stage connects with.
// The same table on two servers is two assets. None without a host or a table.
std::optional<Asset> postgres_cdc_identity(const Json& props) {
  auto qualified = prop_scalar_trimmed_text(props, "table");
  if (!qualified) return std::nullopt;
  std::optional<std::string> host = prop_scalar_trimmed_text(props, "host");
  std::optional<std::string> port = prop_scalar_trimmed_text(props, "port");
  std::optional<std::string> database = prop_scalar_trimmed_text(props, "database");
  std::optional<std::string> conn = prop_text_or(props, "connString", "connectionString");
  if (conn) {
    host.reset(), port.reset(), database.reset();
    if (is_url_form(*conn)) {
      // scheme://[user[:password]@]host[:port][/database][?parameters]
      std::string_view rest = std::string_view(*conn).substr(conn->find("://") + 3);
      rest = rest.substr(0, rest.find_first_of("?#"));
      std::string_view authority = rest.substr(0, rest.find('/'));
      if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
      if (std::size_t slash = rest.find('/'); slash != std::string_view::npos && slash + 1 < rest.size())
        database = std::string(rest.substr(slash + 1));
      if (std::size_t colon = authority.rfind(':');
          colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
        port = std::string(authority.substr(colon + 1));
        authority = authority.substr(0, colon);
      }
      if (!authority.empty()) host = std::string(authority);
    } else {
      // host=h port=5432 dbname=d, each value bare or in single quotes.
      const std::string kept = strip_credentials(*conn);
      std::string_view text = kept;
      while (!text.empty()) {
        text = trim_view(text);
        const std::size_t eq = text.find('=');
        if (eq == std::string_view::npos) break;
        const std::string key = ascii_lower(trim_view(text.substr(0, eq)));
        text = trim_view(text.substr(eq + 1));
        std::string value;
        if (!text.empty() && text.front() == '\'') {
          std::size_t i = 1;
          for (; i < text.size() && text[i] != '\''; ++i) {
            if (text[i] == '\\' && i + 1 < text.size()) ++i;
            value.push_back(text[i]);
          }
          text = text.substr(std::min(i + 1, text.size()));
        } else {
          const std::size_t end = text.find_first_of(" \t\r\n");
          value = std::string(text.substr(0, end));
          text = end == std::string_view::npos ? std::string_view() : text.substr(end);
        }
        if (value.empty()) continue;
        if ((key == "host" || key == "hostaddr") && !host) host = first_list_item(value);
        else if (key == "port" && !port) port = first_list_item(value);
        else if (key == "dbname" && !database) database = value;
      }
    }
  }
  if (!host) return std::nullopt;
  std::string schema = "public";
  std::string table = *qualified;
  if (std::size_t dot = qualified->find('.'); dot != std::string::npos) {
    schema = std::string(trim_view(std::string_view(*qualified).substr(0, dot)));
    table = std::string(trim_view(std::string_view(*qualified).substr(dot + 1)));
  }
  std::string id = fmt::format("postgres://{}:{}/", strip_credentials(*host), port.value_or("5432"));
  if (database) id += *database + ".";
  return make_asset(id + schema + "." + table, "table");
}

// A RabbitMQ queue (src.rabbit) or exchange (snk.rabbit) on its broker and virtual host: two
// queues of one broker are two assets. A message published to the default exchange goes to the
// queue its routing key names, so that sink and the source of that queue share one asset.
std::optional<Asset> rabbit_identity(std::string_view component_id, const Json& props) {
  auto url = prop_scalar_trimmed_text(props, "url");
  if (!url) return std::nullopt;
  const std::string broker(trim_trailing_slashes(strip_credentials(std::string_view(*url).substr(0, url->find('?')))));
  if (component_id.starts_with("src.")) {
    auto queue = prop_scalar_trimmed_text(props, "queue");
    if (!queue) return std::nullopt;
    return make_asset(fmt::format("{}/queue/{}", broker, *queue), "topic");
  }
  auto exchange = prop_scalar_trimmed_text(props, "exchange");
  if (exchange) return make_asset(fmt::format("{}/exchange/{}", broker, *exchange), "topic");
  auto key = prop_scalar_trimmed_text(props, "routingKey");
  if (!key) return std::nullopt;
  return make_asset(fmt::format("{}/queue/{}", broker, *key), "topic");
}

}  // namespace

Result<Asset> node_asset_identity(std::string_view component_id, const Json& properties) {
  static const Json kNull;
  const Json& props = properties.is_object() ? properties : kNull;
  std::string system = system_word(component_id);

  // Components whose place the general rules below would name too broadly.
  if (component_id == "src.postgres.cdc")
    if (auto asset = postgres_cdc_identity(props)) return *asset;
  if (component_id == "src.rabbit" || component_id == "snk.rabbit")
    if (auto asset = rabbit_identity(component_id, props)) return *asset;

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
  const Endpoint place = endpoint(props);
  const std::string& host = place.host;
  if (auto index = prop_scalar_trimmed_text(props, "index")) {
    return make_asset(asset_uri(host, *index, system), "index");
  }
  auto database = prop_scalar_trimmed_text(props, "database");
  if (!database) database = place.database;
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

bool is_secret_property_name(std::string_view name) { return is_secret_field(name); }

}  // namespace sorbel
