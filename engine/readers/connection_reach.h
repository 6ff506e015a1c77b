#pragma once
// What a database client's connection text makes it touch, declared as the stage's reach
// (engine/base/reach/stage_reach.h): the servers it connects to, with the credentials that go
// along, and the local files it reads on the way (a Unix socket, TLS certificates and keys, a
// password file). The texts are read as the clients read them, so that a keyword that a client
// takes cannot escape the declarations by being written in another form (a URI, a quoted value,
// a keyword added by the node's extra parameters).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/base/reach/stage_reach.h"

namespace sorbel {

// One keyword of a connection text, decoded, and the node property whose text held it.
struct ConnectionKeyword {
  std::string key;  // lower-cased
  std::string value;
  std::string property;
  bool operator==(const ConnectionKeyword&) const = default;
};

// The keywords of a connection text, and whether the client reads the text at all.
struct ConnectionText {
  std::vector<ConnectionKeyword> keywords;
  // False when the client refuses the text or reads it as something else than settings: a
  // keyword without "=", an unclosed quote, a broken URI (the keywords are those before the
  // fault), or a libpq text without any "=", which libpq's expanding connect takes for a database
  // name on its default server (the keywords hold that "dbname" alone).
  bool readable = true;
};

// The keywords of a libpq connection text, in order: "key=value" pairs (values bare or in single
// quotes, backslash escaping the next character) or, where `uri_allowed`, a "postgresql://" /
// "postgres://" URI (its user and password, hosts and ports, database and query parameters,
// percent-decoded).
ConnectionText libpq_keywords(std::string_view text, std::string_view property, bool uri_allowed = true);

// The keywords of a MySQL connection text as DuckDB's mysql extension and the MySQL layer read
// it: "key=value" pairs, values bare or in single quotes.
ConnectionText mysql_keywords(std::string_view text, std::string_view property);

// Declares what libpq reaches with these keywords (a later keyword replaces an earlier one, as
// libpq takes them): every host of the host and hostaddr lists as "host:port" (each host its own
// port, or the one port given for all, else 5432), a host that is a folder as the Unix socket
// file libpq opens in it, the default server "localhost:5432" when no host is named; and the
// files read on the way (sslcert, sslkey, sslrootcert, sslcrl, passfile, servicefile; sslcrldir
// as a folder). The credential of every host: the property that gave a password, and
// "environment", since libpq reads PGPASSWORD, the password file and the service file for what
// the text leaves out.
void declare_libpq_reach(const std::vector<ConnectionKeyword>& keywords);

// Declares what a MySQL client reaches with these keywords: "host:port" (3306 unless a port is
// given; "localhost" when no host and no socket are named), the socket file, and the TLS files
// (ssl_ca, ssl_cert, ssl_key, ssl_crl; ssl_capath and ssl_crlpath as folders). The credential:
// the property that gave a password, and "environment" (MYSQL_PWD and the option files the
// client reads).
void declare_mysql_reach(const std::vector<ConnectionKeyword>& keywords);

// The pairs of an ODBC connection string ("KEY=value;..." with values in braces taken whole,
// "}}" inside them one "}"), keys lower-cased, in order; not readable when a piece holds no "="
// or a brace is never closed.
ConnectionText odbc_keywords(std::string_view text, std::string_view property);

// Declares what the ODBC driver manager and driver reach with these pairs: a DRIVER given as a
// file (a library loaded), FILEDSN read and SAVEFILE written, a DSN as the data source the
// machine's odbc.ini names (credential "environment"; with `default_source`, the pairs of a
// whole connection string, "DEFAULT", which the driver manager takes when they name no data
// source and no driver), a database file (DBQ) read or, for a
// `write` connection, written, and the server of HOSTNAME/HOST/SERVER/DBCNAME with PORT
// (`default_port` when none is given). `credential` is what goes to that server.
void declare_odbc_reach(const std::vector<ConnectionKeyword>& keywords, std::uint64_t default_port,
                        std::string_view credential, bool write, bool default_source = false);

// Declares what an Oracle client reaches with a connect text: every HOST and PORT of a connect
// descriptor ("(DESCRIPTION=(ADDRESS=(HOST=h)(PORT=1521))...)", as "h:1521"), every host of an
// Easy Connect text ("[tcps://]h1[:port][,h2[:port]][/service][?wallet_location=...]") as it
// writes it with its service ("h1/service", reached on 1521 without a port), or a name of the
// machine's tnsnames.ora as the alias itself; and a wallet folder the
// text names (MY_WALLET_DIRECTORY, wallet_location) as a folder read.
void declare_oracle_reach(std::string_view connect, std::string_view property, std::string_view credential);

// Declares what an ADBC driver reaches with a "uri" database option, as the common drivers read
// it: a postgresql:// URI as libpq does, a grpc:// or http(s):// URL (Flight SQL) as its host, a
// file (SQLite's "file:" URI or a bare path) as a database read or, for a sink, written.
void declare_adbc_uri(std::string_view uri, std::string_view property, ReachAccess access,
                      std::string_view credential);

// Declares the host an object store's requests go to for a node that names its store in its own
// properties (those cloud_storage_secret_sql and the object layer read), `provider` "s3", "gcs"
// or "azureblob": the node's "endpoint" (its connection string's blob endpoint for Azure), else
// the provider's public endpoint (for S3 the one its region and the object's bucket give). The
// credential: the key properties given ("accessKey, secretKey[, sessionToken]", "accountKey",
// "sasToken", "connectionString"), else "environment" (credential_chain, and the keys the
// storage layers take from the environment when a node gives none). A default endpoint is
// declared under `object_property`, the property that named the object.
void declare_store_endpoint(std::string_view provider, const Json& props, std::string_view url,
                            std::string_view object_property);

// Declares what an Iceberg REST catalog's stage reaches: the catalog at "catalogUri" (with
// "token" for token sign-in, "clientSecret" for OAuth2, whose token it is sent), the OAuth2
// server at "oauth2ServerUri" (with "clientSecret"; without one, the catalog's own
// "{catalogUri}/v1/oauth/tokens"), and the S3 store of the table's files (declare_store_endpoint).
void declare_iceberg_rest_reach(const Json& props);

// Where DuckDB's motherduck extension connects for an "md:" database, and DuckDB's bigquery
// extension for a project: the services' own API hosts.
inline constexpr std::string_view kMotherDuckAddress = "api.motherduck.com:443";
inline constexpr std::string_view kBigQueryAddress = "bigquery.googleapis.com:443";

// Whether a DuckDB database text names a MotherDuck database ("md:..." or "motherduck:...", in
// any letter case) rather than a file.
bool is_motherduck_name(std::string_view database);

}  // namespace sorbel
