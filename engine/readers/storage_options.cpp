/*
 * Turns the JSON properties of a node into the settings records and ODBC connection strings that
 * native stages use. Each builder reads its properties through the shared prop_ helpers and
 * returns a new value, keeping no state between calls. Builders stack: the remote-access record
 * includes the S3 one, and the document-input record includes the remote-access one. Missing
 * settings become a default, an empty optional or, for the ODBC strings, an error text, so callers
 * must tell "not configured" from "failed".
 */
#include "engine/readers/storage_options.h"
#include "engine/readers/component_programs.h"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/sql/text.h"
#include "engine/doc/node_props.h"
#include "engine/readers/readers_internal.h"
#include "engine/readers/setup_sql.h"
#include "engine/doc/select_spellings.h"

namespace sorbel {

using readers_detail::join;

namespace {

// The second key is read only when the first is absent.
std::optional<std::string> either_non_empty_text(const Json& props, std::string_view first, std::string_view second) {
  // Presence decides, not content: with "user" set to "" and "username" set to "bob", the empty
  // "user" is read and the result is none.
  auto t = find_prop(props, first) ? json_get_string(props, first) : json_get_string(props, second);
  if (!t || t->empty()) return std::nullopt;
  return t;
}

std::string braced(std::string_view v) { return odbc_braced_value(v); }

// UID, PWD and the other credential parts after the server parts.
void append_credentials(const Json& props, std::vector<std::string>& parts) {
  // An empty value leaves its part out altogether. Both ODBC builders call this for the DSN form
  // as well as the host form.
  if (auto user = either_non_empty_text(props, "user", "username")) parts.push_back("UID=" + braced(*user));
  if (auto password = prop_non_empty_text(props, "password")) parts.push_back("PWD=" + braced(*password));
}

}  // namespace

std::optional<S3ClientConfig> s3_client_config(const Json& props) {
  auto access = prop_trimmed_text(props, "accessKey");
  auto secret = prop_trimmed_text(props, "secretKey");
  // One key without the other counts as no configuration, even when region or endpoint are set.
  if (!access || !secret) return std::nullopt;
  S3ClientConfig c = s3_store_connection(props);
  c.access_key = *access;
  c.secret_key = *secret;
  return c;
}

S3ClientConfig s3_store_connection(const Json& props) {
  S3ClientConfig c;
  c.region = prop_trimmed_text(props, "region").value_or("us-east-1");
  c.session_token = prop_trimmed_text(props, "sessionToken");
  std::optional<bool> ssl;
  if (auto endpoint = prop_trimmed_text(props, "endpoint")) {
    if (endpoint->starts_with("http://")) ssl = false;
    else if (endpoint->starts_with("https://")) ssl = true;
    // A view into `endpoint`, trimmed in place; it must be copied into the record before that
    // optional goes out of scope.
    std::string_view e = *endpoint;
    while (e.starts_with("https://")) e.remove_prefix(8);
    while (e.starts_with("http://")) e.remove_prefix(7);
    while (e.ends_with('/')) e.remove_suffix(1);
    c.endpoint = std::string(e);
  }
  if (auto style = prop_trimmed_text(props, "urlStyle")) c.url_style = ascii_lower(*style);
  if (const Json* v = find_prop(props, "useSsl")) {
    // A string other than "false" (in any letter case) turns TLS on; a value that is neither
    // boolean nor string leaves the scheme's choice standing.
    if (v->is_boolean()) ssl = v->get<bool>();
    else if (v->is_string()) ssl = !iequals_ascii(v->get_ref<const std::string&>(), "false");
  }
  c.use_tls = ssl.value_or(true);
  return c;
}

Result<std::optional<AzureBlobConfig>> azure_blob_config(const Json& props) {
  if (auto text = prop_trimmed_text(props, "connectionString")) {
    TRY_ASSIGN(AzureBlobConfig config, parse_azure_connection_string(*text));
    return std::optional<AzureBlobConfig>(std::move(config));
  }
  auto account = prop_trimmed_text(props, "accountName");
  auto endpoint = prop_trimmed_text(props, "endpoint");
  // Success holding none, which is distinct from the error a malformed connection string gives.
  if (!account && !endpoint) return std::optional<AzureBlobConfig>();
  AzureBlobConfig config;
  config.account = account.value_or("");
  config.key = prop_trimmed_text(props, "accountKey").value_or("");
  config.sas = prop_trimmed_text(props, "sasToken").value_or("");
  // Stored without the leading "?", so both spellings of a token give the same record.
  if (config.sas.starts_with('?')) config.sas.erase(0, 1);
  if (endpoint) {
    std::string_view e = *endpoint;
    while (e.ends_with('/')) e.remove_suffix(1);
    config.endpoint = e.find("://") == std::string_view::npos ? fmt::format("https://{}", e) : std::string(e);
  } else {
    // Reached only with an account name, because the case with neither name nor endpoint has
    // already returned.
    config.endpoint = azure_blob_endpoint(config.account);
  }
  return std::optional<AzureBlobConfig>(std::move(config));
}

RemoteAccessOptions remote_access_options(const Json& props) {
  // `local_read_fence` is left unset here, so a stage that must limit local paths has to set it on
  // the returned record.
  RemoteAccessOptions o;
  o.headers = http_headers_option(props);
  o.s3 = s3_client_config(props);
  o.user = prop_non_empty_text(props, "user");
  o.password = prop_non_empty_text(props, "password");
  o.private_key = prop_non_empty_text(props, "privateKey");
  o.key_passphrase = prop_non_empty_text(props, "keyPassphrase");
  o.host_fingerprint = prop_non_empty_text(props, "hostFingerprint");
  return o;
}

DocumentInputOptions document_input_options(const Json& props, std::optional<std::string> input_relation) {
  DocumentInputOptions o;
  // A blank name keeps the record's default column, "uri" here and "sha256" below.
  if (auto u = prop_non_blank_text(props, "uriColumn")) o.uri_column = *u;
  if (auto s = prop_non_blank_text(props, "shaColumn")) o.sha_column = *s;
  o.carry_columns = prop_text_list(props, "carryColumns");
  o.remote = remote_access_options(props);
  o.input_relation = std::move(input_relation);
  return o;
}

std::expected<std::string, std::string> db2_connection_string(const Json& props) {
  // Returns before any other property is read, so user, password and "useSsl" add nothing to a
  // given string.
  if (auto given = prop_non_empty_text(props, "connectionString")) return *given;
  std::vector<std::string> parts;
  // With a DSN, the host, port and database properties are not read, and a missing database is no
  // error.
  if (auto dsn = prop_non_empty_text(props, "dsn")) {
    parts.push_back("DSN=" + braced(*dsn));
  } else {
    std::string driver = prop_non_empty_text(props, "driver").value_or(std::string(kDb2DriverName));
    auto host = either_non_empty_text(props, "host", "hostname");
    if (!host) return std::unexpected(std::string("db2: host, or a dsn / connectionString, is required"));
    auto database = prop_non_empty_text(props, "database");
    if (!database)
      return std::unexpected(std::string("db2: database is required (DB2 selects the database at connect time)"));
    std::uint64_t port = 50000;
    if (const Json* p = find_prop(props, "port")) {
      if (auto v = value_as_u64(p)) {
        port = *v;
      } else if (p->is_string()) {
        const std::string& s = p->get_ref<const std::string&>();
        std::uint64_t parsed = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), parsed);
        // from_chars stops without error at the first non-digit, so the end pointer must be
        // checked too: "50001" is taken, while "50001x", an empty text or a number too large for
        // 64 bits keeps 50000.
        if (!s.empty() && ec == std::errc() && end == s.data() + s.size()) port = parsed;
      }
    }
    parts.push_back("DRIVER=" + braced(driver));
    parts.push_back("HOSTNAME=" + braced(*host));
    parts.push_back(fmt::format("PORT={}", port));
    parts.push_back("DATABASE=" + braced(*database));
    parts.emplace_back("PROTOCOL=TCPIP");
  }
  // For user "ann" and password "a;b}" this adds UID={ann} and PWD={a;b}}}: the inner brace is
  // doubled and the last one closes the value.
  append_credentials(props, parts);
  if (prop_bool(props, "useSsl", false)) parts.emplace_back("SECURITY=SSL");
  return join(parts, ";");
}

std::expected<std::string, std::string> teradata_connection_string(const Json& props) {
  if (auto given = prop_non_empty_text(props, "connectionString")) return *given;
  std::vector<std::string> parts;
  if (auto dsn = prop_non_empty_text(props, "dsn")) {
    parts.push_back("DSN=" + braced(*dsn));
  } else {
    std::string driver = prop_non_empty_text(props, "driver").value_or(std::string(kTeradataDriverName));
    auto host = either_non_empty_text(props, "host", "dbcName");
    if (!host) return std::unexpected(std::string("teradata: host (DBCNAME), or a dsn / connectionString, is required"));
    parts.push_back("DRIVER=" + braced(driver));
    parts.push_back("DBCNAME=" + braced(*host));
  }
  append_credentials(props, parts);
  // Optional here, unlike for DB2, and added for a DSN as well.
  if (auto db = prop_non_empty_text(props, "database")) parts.push_back("DATABASE=" + braced(*db));
  parts.emplace_back("CharacterSet=UTF8");
  return join(parts, ";");
}

KafkaSecurity kafka_security_options(const Json& props) {
  KafkaSecurity k;
  std::string security = spelled_as(select_spelling("src.kafka", "security"), json_get_string(props, "security").value_or(""));
  // Other spellings, an absent one included, leave TLS off.
  k.tls = security == "ssl" || security == "sasl_ssl";
  // The user name alone decides whether SASL is set; the "security" value affects only TLS.
  if (auto user = prop_non_blank_text(props, "saslUsername")) {
    SaslSpec s;
    s.mechanism = prop_trimmed_text(props, "saslMechanism").value_or("PLAIN");
    s.username = *user;
    // A missing password becomes an empty one instead of dropping the SASL record.
    s.password = json_get_string(props, "saslPassword").value_or("");
    k.sasl = std::move(s);
  }
  return k;
}

std::optional<HtmlFieldSpec> html_field_from_item(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  auto name = prop_trimmed_text(item, "name");
  if (!name) return std::nullopt;
  return HtmlFieldSpec{*name, prop_trimmed_text(item, "selector").value_or(""), prop_trimmed_text(item, "attr")};
}

std::optional<HtmlFieldSpec> html_field_from_entry(std::string_view name, const Json& value) {
  std::string_view n = trim_view(name);
  if (n.empty() || !value.is_string()) return std::nullopt;
  std::string_view v = trim_view(value.get_ref<const std::string&>());
  // The last "@" splits, so earlier ones stay in the selector: "a.link @href" gives selector
  // "a.link" and attribute "href", and "@href" gives an empty selector. A trailing "@", as in
  // "h1@", is kept as selector text. As `v` is already trimmed, the attribute cannot be blank.
  if (auto at = v.rfind('@'); at != std::string_view::npos && at + 1 < v.size())
    return HtmlFieldSpec{std::string(n), std::string(trim_view(v.substr(0, at))),
                         std::string(trim_view(v.substr(at + 1)))};
  return HtmlFieldSpec{std::string(n), std::string(v), std::nullopt};
}

std::vector<HtmlFieldSpec> html_fields(const Json& fields) {
  std::vector<HtmlFieldSpec> out;
  // Entries that give no field are skipped, so the result can be shorter than the input; a value
  // that is neither array nor object gives an empty list.
  if (fields.is_array()) {
    for (const Json& item : fields)
      if (auto f = html_field_from_item(item)) out.push_back(std::move(*f));
  } else if (fields.is_object()) {
    for (auto it = fields.begin(); it != fields.end(); ++it)
      if (auto f = html_field_from_entry(it.key(), it.value())) out.push_back(std::move(*f));
  }
  return out;
}

TrustMetricSpec trust_metric_next(const Json& item) {
  TrustMetricSpec t;
  // Without a "metric" text the record's default, "row_count", stays.
  if (auto m = json_get_string(item, "metric")) t.metric = *m;
  t.column = prop_non_blank_text(item, "column");
  t.max_decrease_pct = prop_f64_lenient(item, "maxDecreasePct");
  t.max_increase_pct = prop_f64_lenient(item, "maxIncreasePct");
  t.max_increase = prop_f64_lenient(item, "maxIncrease");
  t.max_decrease = prop_f64_lenient(item, "maxDecrease");
  t.max_difference = prop_f64_lenient(item, "maxDifference");
  return t;
}

std::vector<TrustMetricSpec> trust_metrics(const Json& rules) {
  std::vector<TrustMetricSpec> out;
  // No item is dropped, so a record's index equals that of its rule.
  if (rules.is_array())
    for (const Json& item : rules) out.push_back(trust_metric_next(item));
  return out;
}

}  // namespace sorbel
