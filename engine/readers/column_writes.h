#pragma once
// The write check of a SQL stage that inserts rows into a table whose column types are known only
// when the stage runs (a DuckDB or SQLite file, a database attached by DuckDB): the rule of
// check_column_writes (engine/connectors/databases/sql_helpers.h), run as SQL in the stage's own
// session, before its first write. A value that does not come back unchanged from the cast into
// its column fails the write naming the column and the row, with the text check_column_writes
// gives.

#include <string>
#include <string_view>
#include <vector>

namespace sorbel {

// A DuckDB condition, true when the VARCHAR expressions `original` (a value's own text) and
// `stored` (its text once cast to a numeric column) name different numbers: compared as decimal
// texts (a sign, leading zeros, trailing zeros after the point and a bare point do not count);
// where either text has an exponent or names no finite number, compared as doubles, and a
// decimal text against a double's exponent form as DECIMAL(38,10) of each. NULL when either
// side is NULL.
std::string number_text_changed_sql(std::string_view original, std::string_view stored);

// The numeric types of DuckDB, as DESCRIBE and typeof name them: the target types whose texts
// number_text_changed_sql compares.
bool duckdb_numeric_type(std::string_view type);

struct ColumnWriteCheckSql {
  std::string relation;  // the rows to write, a relation of the run database
  std::string target;    // the table as the stage's SQL names it (sorbel_dst."t"), which exists
  std::string shown;     // the table as the messages name it
  std::string family;    // the messages' prefix ("snk.duckdb")
  // The columns written, by name, into the same names of the table (a MERGE's insert list);
  // empty: every column of the rows, by position, as an INSERT ... SELECT * does.
  std::vector<std::string> columns;
  std::vector<std::string> excluded;  // columns of the rows that are not written (a delete flag)
  std::string where;                  // a condition over the rows: only those are written
};

// DuckDB statements that print nothing and leave the target as it is: the rows written go into a
// scratch table of the target's column types (the same cast the write makes) and back into the
// rows' own types, and the first column (in order) with a value that changed fails the stage with
// DuckDB's "Invalid Input Error: {family}: column {c} holds '{v}' in row {n}, which {shown}'s
// column of type {T} would store as '{w}' ({k} value(s) of the column would change); round or
// cast it upstream to write it" (the text of column_write_fault_text); `n` counts the relation's
// rows from 1 in its order; the values are cut after 80 characters. A text written into a numeric
// column changes when its number does (number_text_changed_sql); into any other type, only a
// value the cast refuses fails, with DuckDB's conversion error. Declares the write check as a
// guard of the node's stage (value_guard.h).
std::string column_write_check_sql(const ColumnWriteCheckSql& check);

}  // namespace sorbel
