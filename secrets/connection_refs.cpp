/*
 * Merges the settings of the connection files a node names into that node's in-memory properties.
 * The document and JSON entry points walk the nodes and hand each to resolve_connection_ref, which
 * applies the transport reference first and the connection reference second. The component id and
 * the connection's kind choose the merge, and the merges differ in who wins: REST and transport
 * settings fill only what the node leaves unset, while Salesforce and common settings overwrite
 * the node's. check_connection_refs only reads the files, with no merge and no key.
 */
#include "secrets/connection_refs.h"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "secrets/connection_file.h"
#include "engine/base/text.h"
#include "engine/readers/remote_location.h"

namespace sorbel {

namespace {

// Present, not null and not an empty text; any other JSON type counts.
bool is_set(const Json* v) {
  return v != nullptr && !v->is_null() && !(v->is_string() && v->get_ref<const std::string&>().empty());
}

// The pointer refers into obj, so it must not be kept across changes to that object. A value that
// is not an object has no members here, which spares callers a type check.
const Json* member(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

bool is_set_member(const Json& obj, std::string_view name) { return is_set(member(obj, name)); }

// A text member that is not empty.
std::optional<std::string> nonempty_text(const Json& obj, std::string_view name) {
  const Json* v = member(obj, name);
  if (v == nullptr || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
  return v->get<std::string>();
}

// A kind that is missing or not text reads as empty: it fails the http and salesforce tests, and
// otherwise leads to the common merge.
std::string text_or_empty(const Json& obj, std::string_view name) {
  const Json* v = member(obj, name);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Copies the connection's member to the node property when the member is set and the node's
// own value is not: the node wins.
void fill_unset(Json& props, const Json& conn, std::string_view from, std::string_view to) {
  // A node's httpReadTimeoutSecs of 0 counts as set and stays; null or an empty text is replaced.
  if (is_set_member(props, to)) return;
  if (const Json* v = member(conn, from); is_set(v)) props[std::string(to)] = *v;
}

// Header pairs from an object (members in order) or an array of {"key": k, "value": v}.
std::vector<std::pair<std::string, Json>> header_pairs(const Json* headers) {
  std::vector<std::pair<std::string, Json>> out;
  if (headers == nullptr) return out;
  if (headers->is_object()) {
    for (auto it = headers->begin(); it != headers->end(); ++it) out.emplace_back(it.key(), it.value());
  } else if (headers->is_array()) {
    for (const auto& element : *headers) {
      const Json* key = member(element, "key");
      // This also skips elements that are not objects, since member gives null for them.
      if (key == nullptr || !key->is_string()) continue;
      const Json* value = member(element, "value");
      // A missing value becomes null, which merge_rest ignores when the pair comes from the node.
      out.emplace_back(key->get<std::string>(), value != nullptr ? *value : Json());
    }
  }
  return out;
}

Result<void> resolve_transport(const std::filesystem::path& workspace, Json& props) {
  auto ref = nonempty_text(props, "transportRef");
  if (!ref) return {};
  auto conn = load_connection(workspace, *ref);
  // A transport connection that does not load is passed over and the node keeps its own settings;
  // only a loaded one of the wrong kind is an error.
  if (!conn) return {};
  const std::string kind = text_or_empty(*conn, "kind");
  if (kind != "http")
    return config_error(fmt::format(
        "transportRef '{}' is kind '{}', expected an HTTP transport connection", *ref, kind));
  // Each pair is the connection's name, then the node's: proxy fills httpProxy.
  for (auto [from, to] : std::array<std::pair<std::string_view, std::string_view>, 4>{
           {{"proxy", "httpProxy"},
            {"readTimeoutSecs", "httpReadTimeoutSecs"},
            {"connectTimeoutSecs", "httpConnectTimeoutSecs"},
            {"userAgent", "httpUserAgent"}}})
    fill_unset(props, *conn, from, to);
  return {};
}

bool is_salesforce(std::string_view component) {
  return component == "src.salesforce" || component == "snk.salesforce" ||
         component == "snk.salesforce.bulk" || component == "src.salesforce.bulk";
}

// Overwrites the node's values, unlike fill_unset, but copies only non-empty texts, so a blank
// connection field does not erase what the node has. The auth mode is written in any case, as
// bearer when the connection gives none.
Result<void> merge_salesforce(Json& props, const Json& conn, std::string_view component,
                              std::string_view ref) {
  const std::string kind = text_or_empty(conn, "kind");
  if (kind != "salesforce")
    return config_error(fmt::format("{}: connection '{}' is kind '{}', expected a Salesforce connection",
                                    component, ref, kind));
  const Json* mode_value = member(conn, "authMode");
  const std::string mode =
      mode_value != nullptr && mode_value->is_string() ? mode_value->get<std::string>() : "bearer";
  // Four spellings mean client credentials, and any other text means bearer. With "oauth",
  // src.salesforce gets authType oauth_client_credentials and snk.salesforce gets authMode
  // clientCredentials.
  const bool client_credentials = mode == "clientCredentials" || mode == "client_credentials" ||
                                  mode == "oauth" || mode == "oauth_client_credentials";
  const bool source = component == "src.salesforce";
  if (source) props["authType"] = client_credentials ? "oauth_client_credentials" : "bearer";
  else props["authMode"] = client_credentials ? "clientCredentials" : "bearer";
  for (std::string_view key : {"loginUrl", "clientId", "clientSecret"})
    if (auto v = nonempty_text(conn, key)) props[std::string(key)] = *v;
  if (!source)
    if (auto v = nonempty_text(conn, "instanceUrl")) props["instanceUrl"] = *v;
  if (auto v = nonempty_text(conn, "accessToken")) props[source ? "authToken" : "accessToken"] = *v;
  return {};
}

void merge_rest(Json& props, const Json& conn) {
  auto conn_pairs = header_pairs(member(conn, "headers"));
  // Without connection headers the node's are left as they are, in either form; otherwise the
  // result is an object. Connection {A: 1, B: 2} and node [{key: B, value: 3}] give {A: 1, B: 3}.
  if (!conn_pairs.empty()) {
    Json merged = Json::object();
    for (auto& [name, value] : conn_pairs) merged[name] = std::move(value);
    for (auto& [name, value] : header_pairs(member(props, "headers"))) {
      // A blank header in the node does not override the connection's.
      if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()))
        continue;
      merged[name] = std::move(value);
    }
    props["headers"] = std::move(merged);
  }
  for (std::string_view key :
       {"url", "authType", "authToken", "authHeader", "tokenUrl", "clientId", "clientSecret"})
    fill_unset(props, conn, key, key);
}

// Members that merge_common copies under the same name when the node is not a file component. The
// array size must match the list: too small fails to compile, too large adds empty names to look
// up.
constexpr std::array<std::string_view, 26> kCommonKeys = {
    "host",        "port",      "database",       "username",   "password",   "bucket",
    "region",      "accessKey", "secretKey",      "sessionToken", "accountName", "accountKey",
    "connectionString", "sasToken",
    "brokers",     "url",       "endpoint",       "urlStyle",   "useSsl",     "sslmode",
    "sslrootcert", "sslcert",   "sslkey",         "connectTimeout", "options", "connParams"};

void copy_store_key(Json& props, const Json& conn, std::string_view key) {
  const Json* v = member(conn, key);
  if (!is_set(v)) return;
  // Spellings are reduced to two values: "path-style" gives path and "virtual-hosted" gives vhost.
  // An unknown text copies nothing, so the node's own urlStyle stays; a value that is not text is
  // copied as it is.
  if (key == "urlStyle" && v->is_string()) {
    const std::string style = ascii_lower(v->get_ref<const std::string&>());
    if (style.starts_with("path")) props["urlStyle"] = "path";
    else if (style.starts_with("vhost") || style.find("virtual") != std::string::npos)
      props["urlStyle"] = "vhost";
    return;
  }
  props[std::string(key)] = *v;
}

void merge_common(Json& props, const Json& conn, std::string_view component, std::string_view kind) {
  // A file node takes from the connection what its location's store reads, and nothing else:
  // the run reads no host or bucket of a file node, and a key it does not read would be
  // reported as a property that changes nothing.
  if (is_path_file_component(component)) {
    // The key list is computed once, from the properties as they are before the first copy.
    for (std::string_view key : remote_access_property_keys(component, props)) copy_store_key(props, conn, key);
    return;
  }
  // Here the connection wins: a set value replaces the node's, and an unset one leaves it alone.
  for (std::string_view key : kCommonKeys) {
    const Json* v = member(conn, key);
    if (!is_set(v)) continue;
    if (key == "urlStyle" && v->is_string()) {
      const std::string style = ascii_lower(v->get_ref<const std::string&>());
      if (style.starts_with("path")) props["urlStyle"] = "path";
      else if (style.starts_with("vhost") || style.find("virtual") != std::string::npos)
        props["urlStyle"] = "vhost";
      continue;
    }
    props[std::string(key)] = *v;
  }
  // The aliases below come on top of the plain copies: for Snowflake, host goes to both host and
  // account; for the SQL Server and Synapse components, username goes to both username and user.
  if (kind == "snowflake")
    if (auto host = nonempty_text(conn, "host")) props["account"] = *host;
  if (component == "src.sqlserver" || component == "snk.sqlserver" || component == "src.synapse" ||
      component == "snk.synapse")
    if (auto user = nonempty_text(conn, "username")) props["user"] = *user;
}

Result<void> resolve_connection(const std::filesystem::path& workspace,
                                std::string_view component, Json& props) {
  auto ref = nonempty_text(props, "connectionRef");
  if (!ref) return {};
  // A connection that cannot be loaded leaves the node without the settings it names: failing
  // here says which file was looked for, where the compiler could only say what is missing.
  auto conn = load_connection(workspace, *ref);
  if (!conn) return std::unexpected(std::move(conn).error());
  // Tested before the kind, so a Salesforce node with another kind of connection gets an error
  // rather than a common merge.
  if (is_salesforce(component)) return merge_salesforce(props, *conn, component, *ref);
  const std::string kind = text_or_empty(*conn, "kind");
  if (kind == "rest") merge_rest(props, *conn);
  else merge_common(props, *conn, component, kind);
  return {};
}

}  // namespace

Result<void> resolve_connection_ref(const std::filesystem::path& workspace,
                                    std::string_view component_id, Json& properties) {
  if (!properties.is_object()) return {};
  // A transport of the wrong kind stops here, before the connection reference has changed
  // anything.
  TRY(resolve_transport(workspace, properties));
  return resolve_connection(workspace, component_id, properties);
}

Result<void> resolve_connection_refs(const std::filesystem::path& workspace, PipelineDoc& doc) {
  for (auto& node : doc.nodes) {
    if (!node.data.componentId || !node.data.properties) continue;
    TRY(resolve_connection_ref(workspace, *node.data.componentId, node.data.properties->get()));
  }
  return {};
}

Result<void> check_connection_refs(const std::filesystem::path& workspace, const PipelineDoc& doc) {
  for (const auto& node : doc.nodes) {
    if (!node.data.componentId || !node.data.properties) continue;
    const Json& properties = node.data.properties->get();
    if (!properties.is_object()) continue;
    // The value read is dropped; only the error counts. transportRef is not looked at: one that
    // cannot be loaded does not fail resolve_connection_ref either.
    if (auto ref = nonempty_text(properties, "connectionRef")) TRY(read_connection_file(workspace, *ref));
  }
  return {};
}

Result<void> resolve_connection_refs_json(const std::filesystem::path& workspace, Json& pipeline) {
  if (!pipeline.is_object()) return {};
  auto nodes = pipeline.find("nodes");
  if (nodes == pipeline.end() || !nodes->is_array()) return {};
  for (auto& node : *nodes) {
    if (!node.is_object()) continue;
    auto data = node.find("data");
    if (data == node.end() || !data->is_object()) continue;
    auto component = data->find("componentId");
    auto props = data->find("properties");
    // The end test on component must come before is_string, which dereferences the iterator.
    if (component == data->end() || !component->is_string() || props == data->end()) continue;
    // The properties may be of any JSON type here; resolve_connection_ref leaves a non-object
    // alone.
    TRY(resolve_connection_ref(workspace, component->get_ref<const std::string&>(), *props));
  }
  return {};
}

}  // namespace sorbel
