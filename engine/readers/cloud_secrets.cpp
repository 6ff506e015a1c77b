#include "engine/readers/cloud_secrets.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/base/sql/text.h"
#include "engine/base/word_char.h"
#include "engine/readers/extension_sql.h"
#include "engine/doc/node_props.h"
#include "engine/base/text.h"
#include "engine/base/utf8.h"
#include "engine/readers/readers_internal.h"
#include "engine/readers/ducklake_catalog.h"
#include "engine/base/reach/stage_reach.h"

namespace sorbel {

namespace {

using readers_detail::join;

// The public endpoint suffix of Azure Storage.
constexpr std::string_view kAzureEndpointSuffix = "core.windows.net";

std::string sql_quoted(std::string_view text) { return fmt::format("'{}'", escape_sql_literal(text)); }

// Every character but a letter or digit (any script) becomes "_"; "_" is kept as it is.
std::string secret_suffix(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    Utf8Char c = utf8_decode(name, i);
    if (c.valid && is_word_char(c.cp)) {
      out.append(name.substr(i, c.len));
    } else {
      out.push_back('_');
    }
    i += c.len;
  }
  return out;
}

// USE_SSL takes a bare boolean keyword, so only the two words may reach the statement.
Result<std::string> use_ssl_word(std::string_view secret_name, std::string_view value) {
  std::string_view t = trim_view(value);
  std::string lower = ascii_lower(t);
  if (lower == "true" || lower == "false") return std::string(t);
  return config_error(fmt::format(
      "{}: the storage setting useSsl must be true or false, not '{}'", secret_name, value));
}

std::string secret_statement(std::string_view secret_name, const std::vector<std::string>& options) {
  return fmt::format("CREATE OR REPLACE SECRET secret_{} ({});", secret_suffix(secret_name),
                     join(options, ", "));
}

Result<std::optional<std::string>> s3_secret(std::string_view secret_name, const Json& props) {
  std::vector<std::string> options{"TYPE S3"};
  if (json_get_string(props, "cloudAuth") == "environment") {
    options.emplace_back("PROVIDER credential_chain");
    if (auto region = prop_trimmed_text(props, "region")) options.push_back("REGION " + sql_quoted(*region));
  } else {
    auto access = json_get_string(props, "accessKey");
    auto secret = json_get_string(props, "secretKey");
    if (!access || !secret) return std::optional<std::string>();
    options.push_back("KEY_ID " + sql_quoted(*access));
    options.push_back("SECRET " + sql_quoted(*secret));
    options.push_back("REGION " + sql_quoted(json_get_string(props, "region").value_or("us-east-1")));
    if (auto token = json_get_string(props, "sessionToken")) {
      options.push_back("SESSION_TOKEN " + sql_quoted(*token));
    }
  }
  if (auto endpoint = json_get_string(props, "endpoint"); endpoint && !endpoint->empty()) {
    options.push_back("ENDPOINT " + sql_quoted(*endpoint));
  }
  if (auto style = json_get_string(props, "urlStyle"); style && !style->empty()) {
    options.push_back("URL_STYLE " + sql_quoted(*style));
  }
  if (auto ssl = json_get_string(props, "useSsl"); ssl && !ssl->empty()) {
    TRY_ASSIGN(std::string word, use_ssl_word(secret_name, *ssl));
    options.push_back("USE_SSL " + word);
  }
  return secret_statement(secret_name, options);
}

Result<std::optional<std::string>> gcs_secret(std::string_view secret_name, const Json& props) {
  auto access = json_get_string(props, "accessKey");
  auto secret = json_get_string(props, "secretKey");
  if (!access || !secret) return std::optional<std::string>();
  std::vector<std::string> options{"TYPE GCS", "KEY_ID " + sql_quoted(*access), "SECRET " + sql_quoted(*secret)};
  for (auto [key, option] : {std::pair{"region", "REGION"}, std::pair{"endpoint", "ENDPOINT"},
                             std::pair{"urlStyle", "URL_STYLE"},
                             std::pair{"sessionToken", "SESSION_TOKEN"}}) {
    if (auto value = prop_trimmed_text(props, key)) options.push_back(fmt::format("{} {}", option, sql_quoted(*value)));
  }
  if (auto ssl = prop_trimmed_text(props, "useSsl")) {
    TRY_ASSIGN(std::string word, use_ssl_word(secret_name, *ssl));
    options.push_back("USE_SSL " + word);
  }
  return secret_statement(secret_name, options);
}

std::optional<std::string> azure_secret(std::string_view secret_name, const Json& props) {
  // A connection string, or an endpoint of its own (an emulator, a private endpoint, another
  // cloud), reaches what the public suffix alone cannot.
  if (auto given = prop_trimmed_text(props, "connectionString"))
    return fmt::format("CREATE OR REPLACE SECRET secret_{} (TYPE AZURE, CONNECTION_STRING {});",
                       secret_suffix(secret_name), sql_quoted(*given));
  auto account = json_get_string(props, "accountName");
  if (!account) return std::nullopt;
  if (auto endpoint = prop_trimmed_text(props, "endpoint");
      endpoint && json_get_string(props, "cloudAuth") != "environment") {
    std::string text = fmt::format("AccountName={};BlobEndpoint={}", *account, *endpoint);
    if (auto key = prop_trimmed_text(props, "accountKey")) text += fmt::format(";AccountKey={}", *key);
    else if (auto sas = prop_trimmed_text(props, "sasToken")) text += fmt::format(";SharedAccessSignature={}", *sas);
    return fmt::format("CREATE OR REPLACE SECRET secret_{} (TYPE AZURE, CONNECTION_STRING {});",
                       secret_suffix(secret_name), sql_quoted(text));
  }
  if (json_get_string(props, "cloudAuth") == "environment") {
    std::string_view name = trim_view(*account);
    if (name.empty()) return std::nullopt;
    return fmt::format(
        "CREATE OR REPLACE SECRET secret_{} (TYPE AZURE, PROVIDER credential_chain, ACCOUNT_NAME {});",
        secret_suffix(secret_name), sql_quoted(name));
  }
  auto key = json_get_string(props, "accountKey");
  if (!key) return std::nullopt;
  return fmt::format(
      "CREATE OR REPLACE SECRET secret_{} (TYPE AZURE, CONNECTION_STRING "
      "'DefaultEndpointsProtocol=https;AccountName={};AccountKey={};EndpointSuffix={}');",
      secret_suffix(secret_name), escape_sql_literal(*account), escape_sql_literal(*key),
      kAzureEndpointSuffix);
}

bool is_option_name(std::string_view name) {
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string storage_provider_kind(std::string_view name) {
  if (name == "minio" || name == "r2" || name == "b2") return "s3";
  return std::string(name);
}

Result<std::optional<std::string>> cloud_storage_secret_sql(std::string_view provider,
                                                            std::string_view secret_name,
                                                            const Json& properties) {
  if (provider == "s3") return s3_secret(secret_name, properties);
  if (provider == "gcs") return gcs_secret(secret_name, properties);
  if (provider == "azureblob") return azure_secret(secret_name, properties);
  return std::optional<std::string>();
}

Result<std::vector<std::string>> collect_cloud_secret_sql(const std::vector<PipelineNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& node : nodes) {
    if (!node.data.componentId) continue;
    std::string_view id = *node.data.componentId;
    std::size_t dot = id.find('.');
    std::string provider =
        storage_provider_kind(dot == std::string_view::npos ? id : id.substr(dot + 1));
    if (provider != "s3" && provider != "gcs" && provider != "azureblob") continue;
    if (!node.data.properties) continue;
    TRY_ASSIGN(auto statement, cloud_storage_secret_sql(provider, node.id, node.data.properties->get()));
    if (statement) out.push_back(std::move(*statement));
  }
  return out;
}

std::string cloud_secret_prelude(const std::vector<std::string>& statements) {
  if (statements.empty()) return {};
  return join(statements, " ") + " ";
}

std::string attach_ducklake_sql(const Json& properties, bool source) {
  auto path = json_get_string(properties, "path");
  if (!path || path->empty()) return {};
  const ReachAccess access = source ? ReachAccess::Read : ReachAccess::Write;
  declare_ducklake_catalog(*path, access, "path");
  declare_ducklake_data_folder(properties, *path, access);
  std::vector<std::string> options;
  if (source) options.emplace_back("READ_ONLY");
  if (auto data_path = prop_trimmed_text(properties, "dataPath")) {
    options.push_back("DATA_PATH " + sql_quoted(*data_path));
  }
  if (auto schema = prop_trimmed_text(properties, "metadataSchema")) {
    options.push_back("METADATA_SCHEMA " + sql_quoted(*schema));
  }
  for (const auto& [raw_name, raw_value] : prop_key_value_pairs(properties, "attachOptions")) {
    std::string_view name = trim_view(raw_name);
    std::string_view value = trim_view(raw_value);
    if (!is_option_name(name) || value.empty()) continue;
    std::string upper(name);
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // An option that names the catalog's own database (the data folder's is declared above).
    if (upper == "METADATA_PATH") declare_ducklake_catalog(value, access, "attachOptions");
    options.push_back(fmt::format("{} {}", upper, sql_quoted(value)));
  }
  std::string option_text = options.empty() ? std::string() : fmt::format(" ({})", join(options, ", "));
  return fmt::format("{}ATTACH 'ducklake:{}' AS {}{}; ", extension_load_sql("ducklake", false),
                     escape_sql_literal(*path), source ? "sorbel_src" : "sorbel_dst", option_text);
}

}  // namespace sorbel
