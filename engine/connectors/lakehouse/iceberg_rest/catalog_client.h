#pragma once
// A client of an Iceberg REST catalog, for the few operations the Iceberg layer's stages make:
// signing in (a bearer token given, or an OAuth2 client-credentials token), the catalog's
// configuration (its path prefix for the warehouse), loading a table, creating a namespace and a
// table, and committing a table's requirements and updates. Every request goes through the shared
// HTTP agent (the workspace's network policy, the run's stop flag) with a time limit, its answer
// read into memory only up to a cap. No message carries a credential or a token.

#include <cstdint>
#include <optional>
#include <string>

#include "engine/base/json/value.h"
#include "engine/context/http/agent.h"
#include "engine/error.h"

namespace sorbel {

// How the catalog is signed in to: "none", "token" (the bearer token) or "oauth2" (a token from
// the client credentials, at server_uri or else the catalog's own /v1/oauth/tokens).
struct IcebergRestAuth {
  std::string type = "none";
  std::string token;
  std::string client_id;
  std::string client_secret;
  std::string server_uri;
  std::string scope;
};

struct IcebergRestSettings {
  std::string catalog_uri;
  std::string warehouse;
  std::string namespace_name;
  std::string table;
  IcebergRestAuth auth;
};

// The settings the compiler wrote: {"catalog_uri", "warehouse", "namespace", "table", "auth"}.
IcebergRestSettings iceberg_rest_settings_from(const Json& settings);

// What loading or creating a table gave.
struct IcebergRestTable {
  JsonValue metadata;
  std::string metadata_location;
  JsonValue config;  // the table's own configuration (an object of texts)
  bool restricted = false;  // the answer asks the reader to enforce read restrictions
};

enum class IcebergCommitOutcome { Committed, Conflict, Unknown };

struct IcebergCommitResult {
  IcebergCommitOutcome outcome = IcebergCommitOutcome::Committed;
  std::string message;  // for Conflict and Unknown: what the catalog said
};

class IcebergRestCatalog {
 public:
  // Signs in and reads the catalog's configuration for the warehouse. Errors (Query, beginning
  // "Iceberg REST catalog: "): "transport to {url}: {why}", "HTTP {status} from {url}: {message}",
  // "the answer of {url} is not JSON: {why}"; the OAuth token errors; Cancelled.
  static Result<IcebergRestCatalog> connect(const IcebergRestSettings& settings);

  // The table, or none when the catalog has no such table (404).
  Result<std::optional<IcebergRestTable>> load_table(const std::string& namespace_name, const std::string& table);
  // Creates the namespace; one that exists already (409) is fine.
  Result<void> create_namespace(const std::string& namespace_name);
  // Creates the table with `schema` (Iceberg's JSON form), unpartitioned and unsorted; none when
  // another writer created it first (409).
  Result<std::optional<IcebergRestTable>> create_table(const std::string& namespace_name, const std::string& table,
                                                       const Json& schema);
  // Commits `requirements` and `updates` (each a JSON array) to the table. A conflict (409) and
  // an answer that leaves the commit's state unknown (500, 502, 504, or no answer at all) are
  // outcomes, not errors; any other failure is an error.
  Result<IcebergCommitResult> commit(const std::string& namespace_name, const std::string& table,
                                     const Json& requirements, const Json& updates);

  // "{namespace}.{table}" as messages name a table.
  static std::string table_name(const std::string& namespace_name, const std::string& table);

 private:
  IcebergRestCatalog(HttpAgent agent, std::string base) : agent_(std::move(agent)), base_(std::move(base)) {}
  std::string table_url(const std::string& namespace_name, const std::string& table) const;
  std::string namespaces_url() const;

  HttpAgent agent_;
  std::string base_;    // the catalog's URI without trailing "/"
  std::string prefix_;  // the configuration's prefix, "" when none
  std::string token_;   // a secret: never in a message
};

}  // namespace sorbel
