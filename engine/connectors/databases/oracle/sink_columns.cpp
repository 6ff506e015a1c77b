/*
 * Turns DuckDB column types into what an Oracle insert needs: column types for a new table, bind
 * expressions, and the select lists that feed them. Type text goes through oracle_type_key before
 * it is compared, so the names in the tests below are all upper case. The bind plan rejects
 * complex types first and then picks a conversion for each column. Nothing is kept between calls.
 */
#include "engine/connectors/databases/oracle/sink_columns.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/base/sql/text.h"
#include "engine/base/text.h"

namespace sorbel {

namespace {

bool ora_starts_with_any(std::string_view key, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view p : prefixes)
    if (key.starts_with(p)) return true;
  return false;
}

bool ora_key_is(std::string_view key, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys)
    if (key == k) return true;
  return false;
}

}  // namespace

std::string oracle_type_key(std::string_view duckdb_type) { return ascii_upper(trim_view(duckdb_type)); }

std::string oracle_column_type(std::string_view duckdb_type) {
  std::string key = oracle_type_key(duckdb_type);
  // Precision and scale stay in the text, since only the name is swapped: "decimal(18,3)" becomes
  // "NUMBER(18,3)".
  if (key.starts_with("DECIMAL") || key.starts_with("NUMERIC")) {
    replace_all(key, "DECIMAL", "NUMBER");
    replace_all(key, "NUMERIC", "NUMBER");
    return key;
  }
  if (ora_key_is(key, {"BOOLEAN", "BOOL"})) return "NUMBER(1)";
  // Five digits cover the widest type of this group, USMALLINT with its maximum of 65535.
  if (ora_key_is(key, {"TINYINT", "UTINYINT", "SMALLINT", "USMALLINT", "INT2"})) return "NUMBER(5)";
  // UINTEGER sets the width here: 4294967295 has ten digits.
  if (ora_key_is(key, {"INTEGER", "INT", "INT4", "UINTEGER"})) return "NUMBER(10)";
  if (ora_key_is(key, {"BIGINT", "INT8"})) return "NUMBER(19)";
  if (key == "UBIGINT") return "NUMBER(20)";
  if (ora_key_is(key, {"HUGEINT", "UHUGEINT"})) return "NUMBER(38)";
  if (ora_key_is(key, {"REAL", "FLOAT", "FLOAT4"})) return "BINARY_FLOAT";
  if (ora_key_is(key, {"DOUBLE", "FLOAT8"})) return "BINARY_DOUBLE";
  if (key == "DATE") return "DATE";
  if (ora_key_is(key, {"TIMESTAMP", "DATETIME", "TIMESTAMP_NS", "TIMESTAMP_MS", "TIMESTAMP_S"})) return "TIMESTAMP";
  if (ora_key_is(key, {"TIMESTAMP WITH TIME ZONE", "TIMESTAMPTZ"})) return "TIMESTAMP WITH TIME ZONE";
  if (ora_key_is(key, {"BLOB", "BYTEA", "BINARY", "VARBINARY"})) return "BLOB";
  return "VARCHAR2(4000)";
}

bool oracle_type_is_complex(std::string_view duckdb_type) {
  const std::string key = oracle_type_key(duckdb_type);
  // The binary and nested types are matched by prefix because their text may go on, as in
  // "STRUCT(a INTEGER)"; a list is known by its ending, as in "INTEGER[]".
  return key.find("TIME ZONE") != std::string::npos || ora_starts_with_any(key, {"BLOB", "BYTEA", "BINARY", "VARBINARY"}) ||
         key.ends_with("[]") || ora_starts_with_any(key, {"STRUCT", "MAP", "LIST", "UNION"});
}

bool oracle_reads_as_text(std::string_view duckdb_type) {
  const std::string key = oracle_type_key(duckdb_type);
  return key.starts_with("DECIMAL") || key.starts_with("NUMERIC") || key == "HUGEINT" || key == "UHUGEINT";
}

OracleBindPlan oracle_bind_plan(std::span<const ColumnPair> columns) {
  OracleBindPlan plan;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto& [name, type] = columns[i];
    if (oracle_type_is_complex(type)) {
      plan.usable = false;
      break;
    }
    const std::string key = oracle_type_key(type);
    const std::string q = quote_ident(name);
    // Oracle bind positions count from 1, so column 0 is ":1". The entry in `selects` at the same
    // index must supply that bind's value.
    const std::size_t n = i + 1;
    if (key == "DATE") {
      plan.binds.push_back(fmt::format("TO_DATE(:{}, 'YYYY-MM-DD')", n));
      plan.selects.push_back(fmt::format("strftime({0}, '%Y-%m-%d') AS {0}", q));
    } else if (key.starts_with("TIMESTAMP") || key == "DATETIME") {
      plan.binds.push_back(fmt::format("TO_TIMESTAMP(:{}, 'YYYY-MM-DD HH24:MI:SS.FF6')", n));
      // The alias repeats the column's own name, so the rows keep the upstream names after the
      // conversion.
      plan.selects.push_back(fmt::format("strftime({0}, '%Y-%m-%d %H:%M:%S.%f') AS {0}", q));
    } else {
      plan.binds.push_back(fmt::format(":{}", n));
      plan.selects.push_back(oracle_reads_as_text(type) ? fmt::format("CAST({0} AS VARCHAR) AS {0}", q) : q);
    }
  }
  return plan;
}

std::string oracle_literal_select_list(std::span<const ColumnPair> columns) {
  std::vector<std::string> casts;
  for (const auto& [name, type] : columns)
    if (oracle_reads_as_text(type)) casts.push_back(fmt::format("CAST({0} AS VARCHAR) AS {0}", quote_ident(name)));
  // REPLACE needs at least one entry, so a relation without exact numerics is read with a plain
  // star. With one DECIMAL column "amount" the list is: * REPLACE (CAST("amount" AS VARCHAR) AS
  // "amount").
  if (casts.empty()) return "*";
  return fmt::format("* REPLACE ({})", fmt::join(casts, ", "));
}

}  // namespace sorbel
