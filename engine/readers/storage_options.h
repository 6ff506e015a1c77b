#pragma once
// Settings records that several native stages fill the same way: object-store access, remote
// file credentials, document inputs, ODBC connection strings of DB2 and Teradata, Kafka
// security, HTML scrape fields and trust-metric rules. Credentials are carried to the stage and
// never written into SQL or logs here.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/context/azure/blob_client.h"
#include "engine/context/s3/signing.h"
#include "engine/base/json/value.h"
#include "engine/readers/http_options.h"

namespace sorbel {

struct RemoteAccessOptions {
  // Set by the stage that opens documents its input rows name: the refusal of a local path it
  // may not read (the run's own rules, reach_check.h), none when it may. Unset: no limit.
  std::function<std::optional<std::string>(std::string_view path)> local_read_fence;
  std::vector<HttpHeaderPair> headers;
  std::optional<S3ClientConfig> s3;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> private_key;
  std::optional<std::string> key_passphrase;
  std::optional<std::string> host_fingerprint;
};

struct DocumentInputOptions {
  std::string uri_column = "uri";
  std::string sha_column = "sha256";
  std::vector<std::string> carry_columns;
  RemoteAccessOptions remote;
  std::optional<std::string> input_relation;
};

struct SaslSpec {
  std::string mechanism;
  std::string username;
  std::string password;
  bool operator==(const SaslSpec&) const = default;
};

struct KafkaSecurity {
  bool tls = false;
  std::optional<SaslSpec> sasl;
};

struct HtmlFieldSpec {
  std::string name;
  std::string selector;
  std::optional<std::string> attr;
  bool operator==(const HtmlFieldSpec&) const = default;
};

struct TrustMetricSpec {
  std::string metric = "row_count";
  std::optional<std::string> column;
  std::optional<double> max_decrease_pct;
  std::optional<double> max_increase_pct;
  std::optional<double> max_increase;
  std::optional<double> max_decrease;
  std::optional<double> max_difference;
};

// None without both "accessKey" and "secretKey". `use_tls` stands for the store's use-SSL flag.
std::optional<S3ClientConfig> s3_client_config(const Json& props);
// Where and how the store answers, without keys: "region" (us-east-1 when absent), "endpoint"
// (its http:// or https:// prefix also sets TLS), "urlStyle", "useSsl". s3_client_config adds
// the keys to this.
S3ClientConfig s3_store_connection(const Json& props);
RemoteAccessOptions remote_access_options(const Json& props);

// An Azure Blob connection from a node's properties: "connectionString" (a storage connection
// string, which wins), else "accountName" with "accountKey" or "sasToken" (a shared access
// signature, "?" optional), at "endpoint" (the Blob service's address, https:// unless a scheme
// is given) or the public cloud's endpoint of the account. None when the properties name no
// account, endpoint or connection string. Error: parse_azure_connection_string's.
Result<std::optional<AzureBlobConfig>> azure_blob_config(const Json& props);
DocumentInputOptions document_input_options(const Json& props, std::optional<std::string> input_relation);

// The ODBC connection text of a DB2 / Teradata node. A "connectionString" property is used as
// written (it is the author's own); every value built from separate properties is written as
// {value} with "}" doubled, so that a ";" in a password cannot add an option.
std::expected<std::string, std::string> db2_connection_string(const Json& props);
std::expected<std::string, std::string> teradata_connection_string(const Json& props);

KafkaSecurity kafka_security_options(const Json& props);

// One field from an item of a fields array: an object with a non-blank "name"; none otherwise.
std::optional<HtmlFieldSpec> html_field_from_item(const Json& item);
// One field from an entry "name": "selector[@attr]" of a fields object; none otherwise.
std::optional<HtmlFieldSpec> html_field_from_entry(std::string_view name, const Json& value);
// Every field of "fields" given as an array or as an object, in order.
std::vector<HtmlFieldSpec> html_fields(const Json& fields);

// One record per item of a rules array (non-objects give the defaults).
TrustMetricSpec trust_metric_next(const Json& item);
std::vector<TrustMetricSpec> trust_metrics(const Json& rules);

}  // namespace sorbel
