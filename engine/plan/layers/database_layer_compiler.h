#pragma once
// The engine's own layer for the server database sources and sinks when the DuckDB extension
// their SQL needs (postgres) cannot be loaded here (extension_route.h). Where it can, each node
// compiles to its SQL exactly as written; otherwise:
//
// - a source (src.postgres, src.cockroach, src.redshift, src.pgvector) becomes a native stage
//   that asks the server for the columns of the node's query, streams the rows with
//   COPY (query) TO STDOUT into a file of the run's private folder, and then runs the node's
//   own SQL with the attached table replaced by a typed read of that file: the column names and
//   DuckDB types the extension gives (connectors/databases/postgres/types.h);
// - a sink (snk.postgres, snk.cockroach, snk.redshift, snk.pgvector) becomes a native stage that
//   lets DuckDB write the upstream rows into a file of the run's private folder and sends them
//   with COPY ... FROM STDIN inside one transaction, with the write mode's statements around it
//   (overwrite, append, truncate, upsert); any failure rolls the transaction back.
//
// The MySQL family (src.mysql, src.mariadb, snk.mysql, snk.mariadb, where DuckDB's mysql extension
// cannot be loaded) compiles to the same stage kinds with "family" set to "mysql" or "mariadb":
// the query or `schema`.`table` runs on the server, and the sink's schema is the table's database
// (empty: the connection's).
// - src.sqlite and snk.sqlite do the same over the SQLite file (the node's database property),
//   opened through the SQLite bridge: a source steps the rows of its table or query (run by
//   SQLite) into the file; a sink inserts the rows in one transaction.
//
// The connection text travels in the stage's settings, as the CDC stage's does, and never
// appears in SQL, arguments, logs or messages.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/plan/compilers/node_compile_args.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

inline constexpr std::string_view kDatabaseLayerSourceKind = "run_database_layer_source";
inline constexpr std::string_view kDatabaseLayerSinkKind = "run_database_layer_sink";
// The family of the SQLite stages; every other family speaks PostgreSQL's protocol.
inline constexpr std::string_view kDatabaseLayerSqliteFamily = "sqlite";

// Where a layered source's SQL names the rows it read: replaced, when the stage runs, by the
// typed read of the file the rows were copied into. Its control characters cannot come from a
// property the layer accepts (the compiler refuses a node whose properties hold them).
inline constexpr std::string_view kDatabaseLayerMarker = "\x1fsorbel-layer-rows\x1f";

// What the compiler hands a layered database source.
struct DatabaseLayerSource {
  std::string node_id;
  std::string family = "postgres";
  std::string conninfo;  // the connection text (libpq's, or host=... for MySQL), password included; SQLite: the file's path
  // The query the server runs: the node's table ("SELECT * FROM schema.table") or its query.
  std::string query;
  // True when the query is the node's table, which a pushed watermark may narrow.
  bool table_query = false;
  // The node's SQL, with kDatabaseLayerMarker standing for the rows.
  std::string sql;
  std::uint64_t connect_timeout_s = 30;
  std::uint64_t statement_timeout_s = 3600;
};

// What the compiler hands a layered database sink.
struct DatabaseLayerSink {
  std::string node_id;
  std::string family = "postgres";
  std::string conninfo;
  std::string relation;  // the upstream relation
  std::string schema = "public";
  std::string table;
  std::string mode = "overwrite";  // overwrite, append, truncate, upsert; SQLite also merge
  std::vector<std::string> conflict_columns;
  std::optional<std::string> delete_column;
  std::string delete_value = "delete";
  std::uint64_t connect_timeout_s = 30;
  std::uint64_t statement_timeout_s = 3600;
  // The MySQL family's "transactions": false lets a truncate or upsert write into a table whose
  // engine keeps no transactions (MyISAM), which the sink otherwise refuses.
  bool transactions = true;
};

Json database_layer_source_json(const DatabaseLayerSource& settings);
DatabaseLayerSource database_layer_source(const Json& settings);
Json database_layer_sink_json(const DatabaseLayerSink& settings);
DatabaseLayerSink database_layer_sink(const Json& settings);

// Every property the compile branches below read for a node of `component_id` (the connection,
// through pg_mysql_conninfo or the SQLite file; the read or the write; the time limits), so that
// the property check does not call a setting the layer reads unread. Empty for a component that
// is not a database the layer runs.
std::vector<std::string_view> database_layer_property_keys(std::string_view component_id);

// The node compiler's paths for these components: the SQL and sink paths unchanged when the
// node's extensions can be loaded here. Errors: those of the SQL and sink paths, and Config
// (naming the node): "a connection is required (host, or a connection string)"; "the
// properties hold a control character"; "a database file is required"; "write mode '{}' isn't implemented yet (use
// 'overwrite', 'append', 'truncate' or 'upsert')".
Result<PlanStage> compile_database_layer_source(const NodeCompileArgs& args);
Result<PlanStage> compile_database_layer_sink(const NodeCompileArgs& args);

}  // namespace sorbel
