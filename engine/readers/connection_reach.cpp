/*
 * Turns connection texts and node properties into declarations of the hosts, files and folders a
 * client will touch. The libpq, MySQL and ODBC parsers give an ordered list of keywords, each
 * tagged with the property it came from, and flag a text they cannot fully read. The matching
 * declare functions take the last value of each keyword, fill in default hosts and ports, and call
 * declare_host, declare_host_port or declare_path. Oracle, ADBC, Iceberg and object store inputs
 * are read and declared in one call; ADBC hands PostgreSQL URIs to the libpq pair, and Iceberg
 * also declares its S3 store.
 */
#include "engine/base/connection_text.h"
#include "engine/readers/connection_reach.h"

#include <charconv>

#include <fmt/format.h>

#include "engine/base/reach/stage_reach.h"
#include "engine/base/text.h"
#include "engine/context/s3/client.h"
#include "engine/context/s3/objects.h"
#include "engine/doc/node_props.h"
#include "engine/readers/host_reach.h"
#include "engine/readers/source_helpers.h"
#include "engine/readers/storage_options.h"

namespace sorbel {

namespace {

// Compares characters directly, so the answer does not depend on the locale and a negative char
// needs no cast, as std::isspace would.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// "key=value" pairs as libpq's conninfo_parse reads them (conninfo_pairs).
ConnectionText keyword_pairs(std::string_view text, std::string_view property) {
  ConninfoPairs read = conninfo_pairs(text);
  ConnectionText result;
  // An unreadable text still hands over the pairs that were read, so callers must look at
  // `readable` as well as at the keywords.
  result.readable = read.readable;
  for (auto& [key, value] : read.pairs)
    result.keywords.push_back(ConnectionKeyword{std::move(key), std::move(value), std::string(property)});
  return result;
}

std::string decoded(std::string_view text) { return percent_decode_lenient(text); }

// A "postgresql://" URI as libpq's conninfo_uri_parse reads it:
// [user[:password]@][host[:port][,host[:port]...]][/dbname][?key=value&...].
ConnectionText uri_keywords(std::string_view rest, std::string_view property) {
  ConnectionText result;
  std::vector<ConnectionKeyword>& out = result.keywords;
  // Returns what has been collected so far with `readable` off, so the keywords before the fault
  // are kept.
  auto refused = [&] {
    result.readable = false;
    return result;
  };
  auto add = [&](std::string key, std::string value) {
    out.push_back(ConnectionKeyword{std::move(key), std::move(value), std::string(property)});
  };
  // An "@" marks user information only when it comes before the first "/". In "h/db?x=a@b" the
  // slash is met first, so "h" is read as the host.
  const std::size_t user_end = rest.find_first_of("@/");
  if (user_end != std::string_view::npos && rest[user_end] == '@') {
    const std::string_view userinfo = rest.substr(0, user_end);
    const std::size_t colon = userinfo.find(':');
    // The split is at the first colon, so "u:a:b@h" gives the password "a:b". An empty user is
    // left out, while "u:@h" adds an empty password, which client_credential later ignores.
    if (!userinfo.substr(0, colon).empty()) add("user", decoded(userinfo.substr(0, colon)));
    if (colon != std::string_view::npos) add("password", decoded(userinfo.substr(colon + 1)));
    rest.remove_prefix(user_end + 1);
  }
  // Both lists grow by one slot per host, even where the port is empty, so that position i in one
  // belongs to position i in the other. "h1:6000,h2" gives the hosts "h1,h2" and the ports
  // "6000,".
  std::string hosts, ports;
  bool first = true;
  while (true) {
    std::string host, port;
    // An IPv6 address stands in brackets because its colons would otherwise read as the start of a
    // port. "[::1]:5433" gives the host "::1" and the port "5433"; the address is taken without
    // percent-decoding.
    if (rest.starts_with('[')) {
      const std::size_t close = rest.find(']');
      if (close == std::string_view::npos) return refused();
      host = std::string(rest.substr(1, close - 1));
      rest.remove_prefix(close + 1);
    } else {
      const std::size_t end = std::min(rest.find_first_of(":/?,"), rest.size());
      host = decoded(rest.substr(0, end));
      rest.remove_prefix(end);
    }
    if (rest.starts_with(':')) {
      const std::size_t end = std::min(rest.find_first_of("/?,"), rest.size());
      port = decoded(rest.substr(1, end - 1));
      rest.remove_prefix(end);
    }
    hosts += (first ? "" : ",") + host;
    ports += (first ? "" : ",") + port;
    first = false;
    if (!rest.starts_with(',')) break;
    rest.remove_prefix(1);
  }
  if (hosts.find_first_not_of(',') != std::string::npos) add("host", hosts);
  if (ports.find_first_not_of(',') != std::string::npos) add("port", ports);
  if (rest.starts_with('/')) {
    const std::size_t end = std::min(rest.find('?'), rest.size());
    if (end > 1) add("dbname", decoded(rest.substr(1, end - 1)));
    rest.remove_prefix(end);
  }
  if (rest.starts_with('?')) {
    rest.remove_prefix(1);
    for (std::string_view pair : split_pieces(rest, '&')) {
      const std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos) return refused();
      // The key is cut off before decoding, so an encoded "=" or "&" cannot split a pair. A
      // further plain "=" stays in the value.
      std::string key = ascii_lower(decoded(pair.substr(0, eq)));
      std::string value = decoded(pair.substr(eq + 1));
      // libpq's JDBC spelling of sslmode=require.
      if (key == "ssl" && value == "true") key = "sslmode";
      add(std::move(key), std::move(value));
    }
  }
  return result;
}

// The value a client takes for `key`: the last one given, as libpq and the MySQL clients take a
// repeated keyword. Null when none is given.
const ConnectionKeyword* last_of(const std::vector<ConnectionKeyword>& keywords, std::string_view key) {
  // The result points into `keywords`, so it holds only as long as that vector lives and is not
  // changed.
  const ConnectionKeyword* found = nullptr;
  for (const ConnectionKeyword& k : keywords)
    if (k.key == key) found = &k;
  return found;
}

std::vector<std::string> comma_list(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view piece : split_pieces(text, ',')) out.emplace_back(trim_view(piece));
  return out;
}

// The whole trimmed text must be a number. Empty text, "0", "-1", "54x" and a number too large for
// 64 bits all give the fallback.
std::uint64_t port_number(std::string_view text, std::uint64_t fallback) {
  text = trim_view(text);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n == 0) return fallback;
  return n;
}

// The credential that goes with a connection: the property that gave its password, and the
// environment the client reads for what the text leaves out.
std::string client_credential(const std::vector<ConnectionKeyword>& keywords,
                              std::initializer_list<std::string_view> password_keys) {
  // Each key is judged by its last value, so a later empty password hides an earlier one. When
  // several keys have a value, the one latest in `password_keys` wins, whatever their order in the
  // text.
  const ConnectionKeyword* password = nullptr;
  for (std::string_view key : password_keys)
    if (const ConnectionKeyword* k = last_of(keywords, key); k && !k->value.empty()) password = k;
  return credential_names({password ? std::string_view(password->property) : std::string_view(), "environment"});
}

// The property under which a server the text leaves to the client's default is declared: the
// one whose text the connection was read from.
std::string_view named_by(const std::vector<ConnectionKeyword>& keywords) {
  // With no keywords there is no property to name, so the word "host" stands in for it.
  return keywords.empty() ? std::string_view("host") : std::string_view(keywords.front().property);
}

void declare_file_keyword(const std::vector<ConnectionKeyword>& keywords, std::string_view key, ReachShape shape) {
  if (const ConnectionKeyword* k = last_of(keywords, key)) declare_path(k->value, ReachAccess::Read, shape, k->property);
}

}  // namespace

void declare_store_endpoint(std::string_view provider, const Json& props, std::string_view url,
                            std::string_view object_property) {
  // For S3 and Azure this setting outranks separate key properties: keys that are filled in are
  // then not named as the credential.
  const bool environment = json_get_string(props, "cloudAuth") == "environment";
  const bool endpoint_given = prop_trimmed_text(props, "endpoint").has_value();
  const std::string_view property = endpoint_given ? std::string_view("endpoint") : object_property;
  if (provider == "s3") {
    const S3ClientConfig config = s3_store_connection(props);
    const bool keys = !environment && prop_trimmed_text(props, "accessKey") && prop_trimmed_text(props, "secretKey");
    const std::string credential =
        keys ? credential_names({"accessKey", "secretKey", config.session_token ? "sessionToken" : ""}) : "environment";
    std::string host;
    // With a bucket in the URL, the host is the one computed for that object, since the bucket can
    // be part of the host name. Without one, it is the endpoint or the region's host, such as
    // "s3.eu-west-1.amazonaws.com" for eu-west-1.
    if (auto object = parse_s3_url(trim_view(url)); object && !object->bucket.empty())
      host = s3_object_target(config, object->bucket, object->key).host;
    else
      host = config.endpoint.value_or(fmt::format("s3.{}.amazonaws.com", config.region));
    declare_host(fmt::format("{}://{}", config.use_tls ? "https" : "http", host), property, credential);
    return;
  }
  if (provider == "gcs") {
    const bool keys = prop_trimmed_text(props, "accessKey") && prop_trimmed_text(props, "secretKey");
    std::string endpoint = prop_trimmed_text(props, "endpoint").value_or("storage.googleapis.com");
    if (endpoint.find("://") == std::string::npos) endpoint = "https://" + endpoint;
    declare_host(endpoint, property, keys ? "accessKey, secretKey" : "environment");
    return;
  }
  if (provider == "azureblob") {
    auto config = azure_blob_config(props);
    // The settings are wrapped twice, so both layers must be tested before (*config)-> is used. If
    // either is empty, nothing is declared.
    if (!config || !*config) return;
    std::string credential = "environment";
    // A connection string comes first, even when cloudAuth is "environment"; then the account key,
    // then the SAS token. The order matters because only one credential name is declared.
    if (prop_trimmed_text(props, "connectionString")) credential = "connectionString";
    else if (!environment && !(*config)->key.empty()) credential = "accountKey";
    else if (!environment && !(*config)->sas.empty()) credential = "sasToken";
    declare_host((*config)->endpoint,
                 prop_trimmed_text(props, "connectionString") ? std::string_view("connectionString") : property,
                 credential);
  }
}

namespace {

// The value of "(KEY=value)" groups in an Oracle descriptor, case-insensitive keys, every one in
// order: "(HOST=a)(HOST=b)" gives both.
std::vector<std::string> descriptor_values(std::string_view text, std::string_view key) {
  std::vector<std::string> out;
  // The search runs on a lower-cased copy while values are cut from `text`, which keeps their
  // letter case. That works because ASCII lower-casing leaves every offset unchanged.
  const std::string lower = ascii_lower(text);
  const std::string needle = ascii_lower(key);
  // Every "(" is visited, however deeply nested, so the groups are found without tracking the
  // structure of the descriptor.
  for (std::size_t at = lower.find('('); at != std::string::npos; at = lower.find('(', at + 1)) {
    std::size_t i = at + 1;
    while (i < lower.size() && is_space(lower[i])) ++i;
    if (lower.compare(i, needle.size(), needle) != 0) continue;
    i += needle.size();
    while (i < lower.size() && is_space(lower[i])) ++i;
    // The "=" test rejects longer keys that merely begin with the needle: "(HOSTNAME=x)" does not
    // match "host".
    if (i >= lower.size() || lower[i] != '=') continue;
    // The value runs to the next parenthesis of either kind, or to the end of the text when the
    // group is never closed. "(HOST = db1 )" gives "db1".
    const std::size_t end = text.find_first_of("()", i + 1);
    out.emplace_back(trim_view(text.substr(i + 1, (end == std::string_view::npos ? text.size() : end) - i - 1)));
  }
  return out;
}

}  // namespace

void declare_oracle_reach(std::string_view connect, std::string_view property, std::string_view credential) {
  std::string_view text = trim_view(connect);
  if (text.empty()) return;
  // Any "(" makes the text a descriptor, and the Easy Connect steps below are then skipped.
  if (text.find('(') != std::string_view::npos) {
    // A descriptor: each ADDRESS's HOST and PORT, paired in order.
    const std::vector<std::string> hosts = descriptor_values(text, "host");
    const std::vector<std::string> ports = descriptor_values(text, "port");
    for (std::size_t i = 0; i < hosts.size(); ++i)
      declare_host_port(hosts[i], i < ports.size() ? port_number(ports[i], 1521) : 1521, property, credential);
    for (const std::string& wallet : descriptor_values(text, "my_wallet_directory"))
      declare_path(wallet, ReachAccess::Read, ReachShape::Folder, property);
    return;
  }
  // Easy Connect: [protocol://]hosts[/service...][?parameters].
  if (const std::size_t scheme = text.find("://"); scheme != std::string_view::npos) text.remove_prefix(scheme + 3);
  std::string_view parameters;
  // The parameters are cut off before the first "/" is looked for, because a wallet path may hold
  // slashes. Otherwise "h1?wallet_location=/w" would put part of the parameter into the host list.
  if (const std::size_t q = text.find('?'); q != std::string_view::npos) {
    parameters = text.substr(q + 1);
    text = text.substr(0, q);
  }
  const std::string_view hosts = text.substr(0, std::min(text.find('/'), text.size()));
  // The service (and server and instance) the hosts serve, kept on each address as a URL keeps
  // its path.
  const std::string_view service = text.substr(hosts.size());
  // A port, a host list, a bracket, a service or a parameter each shows that the text is an
  // address and not an alias.
  if (hosts.size() == text.size() && parameters.empty() && hosts.find_first_of(":,[") == std::string_view::npos) {
    // A bare name: an alias of the machine's tnsnames.ora, which names the server.
    declare_host(hosts, property, credential);
    return;
  }
  // Each host as Easy Connect writes it, with the service after it as a URL keeps its path; a
  // host without a port is reached on 1521.
  for (std::string_view entry : split_pieces(hosts, ',')) {
    entry = trim_view(entry);
    // The service is repeated for every host: "h1,h2:1522/sales" declares "h1/sales" and
    // "h2:1522/sales". Empty entries between commas declare nothing.
    if (!entry.empty()) declare_host(std::string(entry) + std::string(service), property, credential);
  }
  for (std::string_view pair : split_pieces(parameters, '&')) {
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (ascii_lower(trim_view(pair.substr(0, eq))) == "wallet_location")
      declare_path(decoded(trim_view(pair.substr(eq + 1))), ReachAccess::Read, ReachShape::Folder, property);
  }
}

void declare_adbc_uri(std::string_view uri, std::string_view property, ReachAccess access,
                      std::string_view credential) {
  const std::string_view text = trim_view(uri);
  if (text.empty()) return;
  // Only the scheme is compared, and sixteen characters cover the longest prefix tested, so the
  // rest of the text need not be copied.
  const std::string lower = ascii_lower(text.substr(0, std::min<std::size_t>(text.size(), 16)));
  if (lower.starts_with("postgresql://") || lower.starts_with("postgres://")) {
    // PostgreSQL URIs use neither `credential` nor `access`, since declare_libpq_reach works out
    // the credential from the keywords. `readable` is not consulted: keywords found before a fault
    // are still declared.
    declare_libpq_reach(libpq_keywords(text, property).keywords);
    return;
  }
  if (lower.starts_with("grpc") || lower.starts_with("http://") || lower.starts_with("https://")) {
    declare_host(text, property, credential);
    return;
  }
  // SQLite's URI filename: "file:{path}[?mode=...]".
  if (lower.starts_with("file:") && !lower.starts_with("file://")) {
    // Skips the five characters of "file:" and drops the query, so "file:data.db?mode=ro" declares
    // "data.db".
    std::string_view path = text.substr(5);
    declare_path(path.substr(0, std::min(path.find('?'), path.size())), access, ReachShape::File, property);
    return;
  }
  if (lower.starts_with("file://")) {
    std::string_view path = text.substr(7);
    declare_path(path.substr(0, std::min(path.find('?'), path.size())), access, ReachShape::File, property);
    return;
  }
  if (text.find("://") != std::string_view::npos) {
    declare_host(text, property, credential);
    return;
  }
  declare_path(text, access, ReachShape::File, property);
}

void declare_iceberg_rest_reach(const Json& props) {
  std::string catalog = prop_trimmed_text(props, "catalogUri").value_or("");
  while (catalog.ends_with('/')) catalog.pop_back();
  const std::string auth = ascii_lower(prop_trimmed_text(props, "authType").value_or(""));
  if (auth == "oauth2") {
    if (auto server = prop_trimmed_text(props, "oauth2ServerUri"))
      declare_host(*server, "oauth2ServerUri", "clientSecret");
    else if (!catalog.empty())
      declare_host(catalog + "/v1/oauth/tokens", "catalogUri", "clientSecret");
  }
  declare_host(catalog, "catalogUri", auth == "oauth2" ? "clientSecret" : auth == "token" ? "token" : "");
  // No object URL is known here, so the store's host comes from the endpoint or the region, and a
  // default host is declared under "region".
  declare_store_endpoint("s3", props, "", "region");
}

// Eleven characters are the length of "motherduck:", the longer prefix, so a long path is not
// lower-cased in full.
bool is_motherduck_name(std::string_view database) {
  const std::string lower = ascii_lower(trim_view(database).substr(0, 11));
  return lower.starts_with("md:") || lower.starts_with("motherduck:");
}

ConnectionText libpq_keywords(std::string_view text, std::string_view property, bool uri_allowed) {
  const std::string_view trimmed = trim_view(text);
  // The scheme matches in any letter case. This test must come before the search for "=", because
  // a URI without query parameters has none and would be taken for a database name.
  if (uri_allowed)
    for (std::string_view scheme : {"postgresql://", "postgres://"})
      if (ascii_lower(trimmed.substr(0, scheme.size())) == scheme)
        return uri_keywords(trimmed.substr(scheme.size()), property);
  if (!trimmed.empty() && trimmed.find('=') == std::string_view::npos)
    return ConnectionText{{ConnectionKeyword{"dbname", std::string(trimmed), std::string(property)}}, false};
  return keyword_pairs(text, property);
}

ConnectionText mysql_keywords(std::string_view text, std::string_view property) {
  return keyword_pairs(text, property);
}

void declare_libpq_reach(const std::vector<ConnectionKeyword>& keywords) {
  const std::string credential = client_credential(keywords, {"password"});
  const ConnectionKeyword* host = last_of(keywords, "host");
  const ConnectionKeyword* hostaddr = last_of(keywords, "hostaddr");
  const ConnectionKeyword* port = last_of(keywords, "port");
  const std::vector<std::string> ports = port ? comma_list(port->value) : std::vector<std::string>{};
  // One port serves every host; else the i-th port is the i-th host's.
  auto port_of = [&](std::size_t i) {
    // "host=a,b port=6000" gives a:6000 and b:6000, while "port=6000,6001" gives a:6000 and
    // b:6001. A host beyond the end of the list gets 5432.
    if (ports.size() == 1) return port_number(ports[0], 5432);
    return i < ports.size() ? port_number(ports[i], 5432) : 5432;
  };
  bool named = false;
  // Both lists are declared when both are given, each entry with the port at its own index.
  for (const ConnectionKeyword* list : {host, hostaddr}) {
    if (list == nullptr) continue;
    const std::vector<std::string> entries = comma_list(list->value);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string& entry = entries[i];
      if (entry.empty()) continue;
      // A socket folder counts as a named host too, which keeps the localhost default below from
      // being added.
      named = true;
      // A host that is a folder names the server's Unix socket in it.
      if (list == host && entry.starts_with('/'))
        declare_path(fmt::format("{}/.s.PGSQL.{}", entry, port_of(i)), ReachAccess::Read, ReachShape::File,
                     list->property);
      else
        declare_host_port(entry, port_of(i), list->property, credential);
    }
  }
  // The port still applies to the default server: "port=6000" alone declares localhost:6000.
  if (!named) declare_host_port("localhost", port_of(0), named_by(keywords), credential);
  for (std::string_view key : {"sslcert", "sslrootcert", "sslcrl", "passfile", "servicefile"}) {
    const ConnectionKeyword* k = last_of(keywords, key);
    // "sslrootcert=system" asks for the system's own root certificates, so it is not a path to
    // declare.
    if (k == nullptr || (key == "sslrootcert" && k->value == "system")) continue;
    declare_path(k->value, ReachAccess::Read, ReachShape::File, k->property);
  }
  // An OpenSSL engine's key ("engine:name") is no file; the node compiler refuses it
  // (pg_mysql_connection_refusal).
  if (const ConnectionKeyword* key = last_of(keywords, "sslkey");
      key && (key->value.starts_with('/') || key->value.find(':') == std::string::npos))
    declare_path(key->value, ReachAccess::Read, ReachShape::File, key->property);
  declare_file_keyword(keywords, "sslcrldir", ReachShape::Folder);
}

void declare_mysql_reach(const std::vector<ConnectionKeyword>& keywords) {
  const std::string credential = client_credential(keywords, {"password", "passwd"});
  const ConnectionKeyword* host = last_of(keywords, "host");
  const ConnectionKeyword* port = last_of(keywords, "port");
  const ConnectionKeyword* socket = last_of(keywords, "socket");
  // unix_socket replaces socket wherever the two stand in the text, since only this line decides
  // between them.
  if (const ConnectionKeyword* unix_socket = last_of(keywords, "unix_socket")) socket = unix_socket;
  if (socket) declare_path(socket->value, ReachAccess::Read, ReachShape::File, socket->property);
  const std::string host_text = host ? std::string(trim_view(host->value)) : std::string();
  // A socket alone declares no server. With both a host and a socket, both are declared; with
  // neither, or with a blank host and no socket, it is localhost.
  if (!host_text.empty() || !socket)
    declare_host_port(host_text.empty() ? "localhost" : host_text, port ? port_number(port->value, 3306) : 3306,
                      host ? std::string_view(host->property) : named_by(keywords), credential);
  for (std::string_view key : {"ssl_ca", "ssl_cert", "ssl_key", "ssl_crl"})
    declare_file_keyword(keywords, key, ReachShape::File);
  for (std::string_view key : {"ssl_capath", "ssl_crlpath"}) declare_file_keyword(keywords, key, ReachShape::Folder);
}

ConnectionText odbc_keywords(std::string_view text, std::string_view property) {
  ConnectionText result;
  // `i` marks the start of the next piece. "DRIVER={My;Drv};PORT=50000" is read as driver "My;Drv"
  // and port "50000". A fault only clears `readable`; parsing goes on, so later pairs are still
  // returned.
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t semicolon = std::min(text.find(';', i), text.size());
    const std::size_t eq = text.find('=', i);
    // An "=" beyond the next ";" belongs to a later piece, so the current piece has none.
    if (eq == std::string_view::npos || eq > semicolon) {
      // A piece without "=": only blanks between two ";" are nothing.
      if (!trim_view(text.substr(i, semicolon - i)).empty()) result.readable = false;
      i = semicolon + 1;
      continue;
    }
    std::string key = ascii_lower(trim_view(text.substr(i, eq - i)));
    i = eq + 1;
    while (i < text.size() && is_space(text[i])) ++i;
    std::string value;
    // Braces let a value hold ";" and "=", and its blanks are kept. "{a}}b}" gives "a}b": the
    // doubled brace is tested first, as a lone "}" ends the value.
    if (i < text.size() && text[i] == '{') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        if (text[i] == '}') {
          if (i + 1 < text.size() && text[i + 1] == '}') {
            value += '}';
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        value += text[i++];
      }
      // Without a closing brace the value has swallowed the rest of the text, including any pairs
      // that were meant to follow.
      if (!closed) result.readable = false;
      while (i < text.size() && text[i] != ';') ++i;
    } else {
      const std::size_t end = std::min(text.find(';', i), text.size());
      value = std::string(trim_view(text.substr(i, end - i)));
      i = end;
    }
    if (i < text.size()) ++i;  // the ";"
    // A pair such as "=x" is dropped, but it still marks the text as unreadable.
    if (key.empty()) result.readable = false;
    else result.keywords.push_back(ConnectionKeyword{std::move(key), std::move(value), std::string(property)});
  }
  return result;
}

void declare_odbc_reach(const std::vector<ConnectionKeyword>& keywords, std::uint64_t default_port,
                        std::string_view credential, bool write, bool default_source) {
  // A driver named by a file is a library the driver manager loads; a bare name is one of the
  // machine's odbcinst.ini.
  if (const ConnectionKeyword* driver = last_of(keywords, "driver");
      driver && driver->value.find('/') != std::string::npos)
    declare_path(driver->value, ReachAccess::Read, ReachShape::File, driver->property);
  declare_file_keyword(keywords, "filedsn", ReachShape::File);
  if (const ConnectionKeyword* save = last_of(keywords, "savefile"))
    declare_path(save->value, ReachAccess::Write, ReachShape::File, save->property);
  // Only DBQ follows `write`; SAVEFILE above is declared as written for a reading connection too.
  if (const ConnectionKeyword* dbq = last_of(keywords, "dbq"))
    declare_path(dbq->value, write ? ReachAccess::Write : ReachAccess::Read, ReachShape::File, dbq->property);
  // A data source of the machine's odbc.ini: its server and its credentials are the machine's,
  // so the data source is declared by its name.
  if (const ConnectionKeyword* dsn = last_of(keywords, "dsn"); dsn && !trim_view(dsn->value).empty())
    declare_host(trim_view(dsn->value), dsn->property, credential_names({credential, "environment"}));
  // A connection string that names no data source and no driver connects through the data
  // source named DEFAULT.
  if (default_source && !last_of(keywords, "dsn") && !last_of(keywords, "filedsn") && !last_of(keywords, "driver") &&
      !keywords.empty())
    declare_host("DEFAULT", keywords.front().property, credential_names({credential, "environment"}));
  const ConnectionKeyword* port = last_of(keywords, "port");
  // Every one of these keys that has a value is declared, not just the first, and all share the
  // one PORT. "SERVER=db1" with a default port of 50000 declares db1 on 50000.
  for (std::string_view key : {"hostname", "host", "server", "dbcname"}) {
    const ConnectionKeyword* server = last_of(keywords, key);
    if (server == nullptr || trim_view(server->value).empty()) continue;
    declare_host_port(server->value, port ? port_number(port->value, default_port) : default_port, server->property,
                      credential);
  }
}

}  // namespace sorbel
