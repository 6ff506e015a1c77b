#pragma once
// The statement text the Snowflake and Databricks sinks send, and the result column names their
// sources land. Row values travel as SQL literals in the statement (render_sql_literal's
// warehouse dialect); every identifier is quoted in the dialect of its service: double quotes
// for Snowflake, backticks for Databricks.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"

namespace sorbel {

enum class WarehouseDialect { Snowflake, Databricks };

// `name` quoted for the dialect, inner quote characters doubled.
std::string warehouse_quote(WarehouseDialect dialect, std::string_view name);

// What every batch statement of one sink run is built from.
struct WarehouseWrite {
  WarehouseDialect dialect = WarehouseDialect::Snowflake;
  std::string target;                     // already quoted
  std::vector<std::string> row_columns;   // the first row's keys, in order
  std::vector<std::string> write_columns; // row columns without the delete column
  std::vector<std::string> conflict_columns;  // non-empty: MERGE
  std::optional<std::string> delete_column;
  std::string delete_value = "delete";
};

// The row columns without a column named exactly `delete_column`.
std::vector<std::string> warehouse_write_columns(std::span<const std::string> row_columns,
                                                 const std::optional<std::string>& delete_column);

// The write of one sink run into `target` (already quoted): the row columns are the keys of
// `first_row` in order, the write columns those without `delete_column`.
WarehouseWrite warehouse_write_of(WarehouseDialect dialect, std::string target, const Json& first_row,
                                  std::vector<std::string> conflict_columns, std::optional<std::string> delete_column,
                                  std::string delete_value);

// "INSERT INTO {target} ({write columns}) VALUES ({row literals}), ..." with one tuple per row,
// each holding a literal per write column (a missing key, or a row that is not an object, gives
// NULL). Without conflict columns there is no delete column, so these are the row columns.
std::string warehouse_insert_statement(const WarehouseWrite& write, std::span<const JsonValue> rows);

// "MERGE INTO {target} t USING (SELECT ... UNION ALL SELECT ...) s ON t.k = s.k AND ...
// [WHEN MATCHED AND s.{del} = '{value}' THEN DELETE] [WHEN MATCHED THEN UPDATE SET ...]
// WHEN NOT MATCHED [AND (s.{del} IS NULL OR s.{del} <> '{value}')] THEN INSERT (...) VALUES
// (s....)". The USING rows carry every row column, the delete column included, so that a row
// flagged for deletion removes its match and is never inserted. Snowflake's update list reads
// "{c} = s.{c}", Databricks' "t.{c} = s.{c}".
std::string warehouse_merge_statement(const WarehouseWrite& write, std::span<const JsonValue> rows);

// The statement of one batch: MERGE with conflict columns, else INSERT.
std::string warehouse_batch_statement(const WarehouseWrite& write, std::span<const JsonValue> rows);

// Result column names made unique in order: a name already taken becomes "{name}_{n}" with the
// smallest n from 1 that is free (ID, ID, ID gives ID, ID_1, ID_2).
std::vector<std::string> unique_result_names(std::span<const std::string> names);

}  // namespace sorbel
