#pragma once
// How the database layer carries PostgreSQL values through CSV text, both ways, with the column
// names and DuckDB types DuckDB's postgres extension gives.
//
// Reading: each result column is sent by the server as the text of one expression (most as the
// column itself; bytea as hex, intervals as months, days and microseconds, arrays as JSON) and
// cast by DuckDB to the extension's type. Writing: each DuckDB column is written by DuckDB as the
// text PostgreSQL's COPY reads for the column type the table is created with.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorbel {

// One result column as the layer reads it.
struct PgReadColumn {
  std::string name;
  std::string duckdb_type;  // "INTEGER", "DECIMAL(10,2)", "VARCHAR[]", ...
  // What the server sends for the column, with {} standing for the quoted column.
  std::string server_text;
  // What DuckDB makes of the text, with {} standing for the text column.
  std::string duckdb_value;
  // Set for a numeric (or an array of them) without a precision or wider than DuckDB's 38
  // digits: its DECIMAL is the narrowest that holds the values read (DecimalWidth,
  // layer/decimal_width.h), settled by pg_settle_decimal once they are in; this one when none is.
  std::optional<std::string> decimal_when_empty;
  int list_depth = 0;  // the levels of lists around a numeric array's values
};

// Gives a column that waits for its values (decimal_when_empty set) its type: `decimal`
// ("DECIMAL(p,s)"), in lists of its levels.
void pg_settle_decimal(PgReadColumn& column, std::string_view decimal);

// The read plan of a column of type `oid` (a built-in type) with modifier `modifier`; none when
// the layer has no mapping for the type. An array type is read as a list of `dimensions` levels
// (a table's declared count; the extension reads a query's arrays as one level).
std::optional<PgReadColumn> pg_read_column(std::string_view name, std::uint32_t oid, int modifier,
                                           int dimensions = 1);

// True when `oid` is an array type pg_read_column reads as a list.
bool pg_array_column(std::uint32_t oid);

// The read plan of a column of a type the server named (for types without a fixed OID):
// enumerations read as VARCHAR, pgvector's vector as FLOAT[], arrays (`category` "A"), geometric
// types ("G") and composite types (`type_type` "c") none; every other type as VARCHAR, the
// server's own text of the value, as the extension reads them. `type_type` is pg_type.typtype and
// `category` pg_type.typcategory.
std::optional<PgReadColumn> pg_read_named_column(std::string_view name, std::string_view type_name,
                                                 std::string_view type_type, std::string_view category);

// One upstream column as the layer writes it.
struct PgWriteColumn {
  std::string name;
  std::string server_type;  // "integer", "numeric(10,2)", "text[]", ...
  // The DuckDB expression whose text COPY reads, with {} standing for the quoted column.
  std::string duckdb_text;
  // A text COPY must see quoted: its CSV ends the data at a line holding only \. unquoted.
  bool quoted = false;
};

// The write plan of a DuckDB column of `duckdb_type` (as DESCRIBE names it); none when
// PostgreSQL has no column type the layer writes it to (STRUCT, MAP, UNION, lists of BLOB ...).
// Lists of lists become multi-dimensional arrays; days before year 1 are written as "... BC".
std::optional<PgWriteColumn> pg_write_column(std::string_view name, std::string_view duckdb_type);

}  // namespace sorbel
