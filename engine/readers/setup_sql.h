#pragma once
// Session statements (extensions, secrets, attached databases) that run before a node's own
// statement.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"
#include "engine/readers/extension_sql.h"

namespace sorbel {

// The setup text of a node: statements each ending in "; ", or the empty text when the
// component needs nothing (unknown components and missing connection details included).
// Never fails; pure apart from the cached network-policy answer of extension_load_sql.
std::string build_setup_sql(std::string_view component_id, const Json& props);

// "LOAD {family}; [SET mysql_enable_transactions = false; ]ATTACH '...' AS sorbel_src|sorbel_dst
// (TYPE {FAMILY}[, READ_ONLY]); " for family "postgres" or "mysql". Every connection value is a
// libpq-quoted value, and the whole string an escaped literal. Empty without a connection
// string or a host.
// The connection text that attachment carries: the connection string as given, else
// "host=... port=..." and the other connection properties, each value libpq-quoted. Empty
// without a connection string or a host.
// What the client reaches with that text is declared (connection_reach.h), each place under the
// property that named it.
std::string pg_mysql_conninfo(const Json& props, std::string_view family, std::uint64_t default_port);
// "{property} is not a PostgreSQL connection text (key=value settings or a postgresql:// URI)"
// (or "... MySQL connection text (key=value settings)"): the first piece of that text its client
// would refuse, or take for something else than settings (libpq takes a text without "=" for a
// database name on its default server, reached with the environment's password). None when
// every piece reads, and for a piece that holds a placeholder ("${...}"), judged once filled.
// "{property} names the key {"engine:key"} of an OpenSSL engine, whose module libpq would load;
// name a key file" for an sslkey libpq would take from an engine.
std::optional<std::string> pg_mysql_connection_refusal(const Json& props, std::string_view family);
// Every property pg_mysql_conninfo reads.
inline constexpr std::string_view kServerConnectionKeys[] = {
    "connString", "connectionString", "host",    "port",      "database",       "user",
    "username",   "password",         "sslmode", "sslrootcert", "sslcert",      "sslkey",
    "connectTimeout", "options",      "connParams", "extraParams"};

// pg_mysql_connection_refusal of a node whose component connects to a PostgreSQL or MySQL
// server with that text (the database sources and sinks, the change feed, the statement sink);
// none for every other component.
std::optional<std::string> server_connection_refusal(std::string_view id, const Json& props);

std::string pg_mysql_attach_sql(const Json& props, std::string_view family, std::uint64_t default_port,
                                bool source);

// The extensions a code.sql / code.sqltemplate node asks for: spatial when the SQL calls an
// st_ function or "loadSpatial" is true, then the "loadExtensions" names.
std::string user_sql_extension_sql(const Json& props);

// The SQL Server bulk target (mssql extension and ATTACH as sorbel_dst); empty when "bulk" is
// false or there is no host. Every connection value is written as {value} with "}" doubled, so
// that a ";" inside a value cannot add an option.
std::string sqlserver_bulk_setup_sql(const Json& props);

// {value} with every "}" doubled: one value of an ODBC-style connection string.
std::string odbc_braced_value(std::string_view value);

}  // namespace sorbel
