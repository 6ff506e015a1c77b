#pragma once
// Access database files over ODBC: the connection string, bracketed names, creating a missing
// file through the ODBC installer, and turning an upstream row into the typed parameters of the
// sink's prepared INSERT.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/connectors/databases/odbc/odbc_bridge/odbc_bridge.h"
#include "engine/error.h"
#include "engine/readers/component_programs.h"

namespace sorbel {


// A value in braces (every "}" doubled) when it holds ";", "{" or "}" or begins or ends with a
// space; otherwise unchanged.
std::string escape_odbc_value(std::string_view value);

// Which ODBC driver reaches the file: a data source name of odbc.ini (which may name the file
// itself), or a driver of odbcinst.ini by name (Debian's read-only "MDBTools"), else Microsoft's
// Access driver.
struct AccessDriverChoice {
  std::optional<std::string> dsn;
  std::optional<std::string> driver;
};

// "Driver={...};Dbq={path};[PWD={password};][ExtendedAnsiSQL=1;]", or "DSN={dsn};" with the
// Dbq part only when a path is given; values in braces where they need them (escape_odbc_value),
// so that a ";" in one cannot add an option. The path stays as written (POSIX paths on this
// platform).
std::string access_connection_string(std::string_view path, const std::optional<std::string>& password,
                                     bool extended_sql, const AccessDriverChoice& choice = {});

// Lets tests point the Access stages at another driver: given what access_connection_string
// would return's arguments, the string to connect with. Null restores the default.
using AccessConnectionSeam =
    std::function<std::string(std::string_view path, const std::optional<std::string>& password, bool extended_sql)>;
void set_access_connection_seam(AccessConnectionSeam seam);
// The string the stages connect with: the seam's when one is set and the node names neither a
// DSN nor a driver, else access_connection_string.
std::string access_stage_connection_string(std::string_view path, const std::optional<std::string>& password,
                                           bool extended_sql, const AccessDriverChoice& choice = {});

// "[name]"; Config "access: \"name\" cannot be an Access name: it is empty or holds a bracket".
Result<std::string> access_quote_name(std::string_view name);

// The Access column type of an upstream DuckDB type; `longest` is the longest text (in
// characters) of the column over the rows written.
std::string access_column_type(std::string_view duckdb_type, std::size_t longest);

// Creates a missing .mdb/.accdb through the ODBC installer (CREATE_DBV4 for ".mdb" in any case,
// CREATE_DBV12 otherwise), making missing parent folders first.
// Errors (Query): "access: could not create {path}: the ODBC installer ({name}) is not
// available", "access: create {parent}: {why}", "access: could not create {path}: {reason}".
Result<void> create_access_database(std::string_view path);

// The parameters of one upstream row for the columns (name, DuckDB type), in order.
// Errors: Config "access: column {} is a BLOB, which this sink does not write; drop or cast it";
// Query "access: column {}: \"{}\" is not a {}".
Result<std::vector<OdbcParam>> access_write_rows(const Json& row,
                                                 const std::vector<std::pair<std::string, std::string>>& columns);

}  // namespace sorbel
