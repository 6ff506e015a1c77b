#pragma once
// How the database layer carries MySQL and MariaDB values, both ways, with the column names and
// DuckDB types DuckDB's mysql extension gives.
//
// Reading: each result column is sent by the server as the text of one expression (most as the
// column itself; binary strings and BIT(n) as hex, BIT(1) as a number, FLOAT as its exact
// DOUBLE, since a FLOAT's own text is rounded to six digits) and cast by DuckDB to the
// extension's type: TINYINT(1) and BIT(1) BOOLEAN, the integers by size with their unsigned
// kinds, DECIMAL(p,s) as DECIMAL up to 38 digits and past them as the narrowest DECIMAL that
// holds the values read (layer/decimal_width.h), DATETIME TIMESTAMP,
// TIMESTAMP TIMESTAMP WITH TIME ZONE (the session is in UTC), YEAR INTEGER, JSON JSON, the
// character types, ENUM and SET VARCHAR, binary strings and BIT(n) BLOB.
// Writing: each DuckDB column becomes a MySQL literal made by DuckDB, in a row tuple
// "(v1,v2,...)" of one line, for the column type the table is created with.

#include <optional>
#include <string>
#include <string_view>

namespace sorbel {

struct MyField;

// One result column as the layer reads it.
struct MyReadColumn {
  std::string name;
  std::string duckdb_type;
  std::string server_text;   // with {} standing for the quoted column
  std::string duckdb_value;  // with {} standing for the text column
  // Set for a DECIMAL wider than DuckDB's 38 digits: its type is the narrowest DECIMAL that holds
  // the values read, this one when there are none (duckdb_type and duckdb_value are filled then).
  std::optional<std::string> decimal_when_empty;
};

// The read plan of a result column; none when the layer has no mapping (GEOMETRY).
std::optional<MyReadColumn> my_read_column(const MyField& field);

// The server's name of a field's type, for messages ("geometry", "type 255").
std::string my_type_name(const MyField& field);

// One upstream column as the layer writes it.
struct MyWriteColumn {
  std::string name;
  std::string server_type;  // "int", "decimal(10,2)", "longtext", ...
  // The DuckDB expression of the column's MySQL literal (never null: NULL is the text "NULL"),
  // with {0} standing for the quoted column.
  std::string duckdb_literal;
  // FLOAT and DOUBLE: MySQL has no NaN or infinity, which DuckDB would print as bare words the
  // server reads as column names; the sink refuses such a value, naming its column and row.
  bool finite_only = false;
};

// The write plan of a DuckDB column of `duckdb_type` (as DESCRIBE names it); none for types
// MySQL has no column for (INTERVAL, lists, STRUCT, MAP, UNION ...).
std::optional<MyWriteColumn> my_write_column(std::string_view name, std::string_view duckdb_type);

}  // namespace sorbel
