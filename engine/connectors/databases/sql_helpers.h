#pragma once
// Column lists and small SQL text steps that the database sinks and sources share.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/spill/spill.h"

namespace sorbel {

// (column name, column type) as DuckDB's DESCRIBE reports them.
using ColumnPair = std::pair<std::string, std::string>;

// The columns of `relation` in the run database ("DESCRIBE" of the quoted name): pairs in
// order, the type "VARCHAR" when a row has none. Never fails: a DuckDB error or a missing
// relation gives an empty list, and callers decide what that means.
std::vector<ColumnPair> describe_relation_columns(const EngineContext& ctx, const std::string& database,
                                                  std::string_view relation);

// The pairs of column_name / column_type of every row of `sql` (rows lacking either, or holding
// a non-text, are skipped); the DuckDB error unchanged.
Result<std::vector<ColumnPair>> describe_columns_sql(const EngineContext& ctx, const std::string& database,
                                                     std::string_view sql);

// The names in order that are not in `set` (exact, case-sensitive).
std::vector<std::string> columns_not_in(std::span<const std::string> names, const std::set<std::string>& set);

// The pairs whose name is not in `names`; the names that no pair carries. Names compare exactly.
std::vector<ColumnPair> pair_names_missing_from(std::span<const ColumnPair> pairs,
                                                std::span<const std::string> names);
std::vector<std::string> names_missing_from_pairs(std::span<const std::string> names,
                                                  std::span<const ColumnPair> pairs);

// The SET list of a MERGE update branch, one assignment per non-key column in order:
// "t.`c` = s.`c`" (backtick form) or "\"c\" = s.\"c\"" (double-quote form).
std::vector<std::string> merge_update_assignments_backtick(std::span<const std::string> columns,
                                                           const std::set<std::string>& keys);
std::vector<std::string> merge_update_assignments_quoted(std::span<const std::string> columns,
                                                         const std::set<std::string>& keys);

// One column a sink checks before it writes anything: the DuckDB type `target` its values are
// cast to on the way into the table, and whether the table holds it NOT NULL. `shown` is the
// column's name in messages when it differs from `name` (a table column filled by position).
struct ColumnWriteCheck {
  std::string name;
  std::string target;
  bool required = false;
  std::string shown;
};
// What the first failing check found. `count` values of the column do not survive the cast
// unchanged: the first of them, in row `row` (from 1, in the relation's order), is `example`
// (at most 80 characters and "..."), which the column's type stores as `stored` (none when the
// cast fails). With `nulls`, `count` NULLs in a required column, the first in row `row`.
struct ColumnWriteFault {
  std::size_t index = 0;  // into the checks
  bool nulls = false;
  std::uint64_t count = 0;
  std::uint64_t row = 0;
  std::string example;
  std::optional<std::string> stored;
};
// The one write check of every sink that casts rows into the columns of a table that exists:
// each value of a checked column, of its type in `relation` (DESCRIBE), must come back unchanged
// from its cast to the column's type (cast there and back, compared in the relation's type); a
// text value, whose text back would be DuckDB's own spelling, must read as the same number (no
// digit past the column's scale is dropped, into a FLOAT or DOUBLE no digit is lost:
// number_text_changed_sql) and cast at all. A column whose type already is the
// target, or whose target is VARCHAR (text holds every value), or that `relation` lacks, is only
// checked for NULLs. One query over the rows, before anything is written; none when every column
// passes; the checks in order, each one's values before its NULLs. Error: DuckDB's. A SQL stage
// whose target's types are known only as it runs checks by the same rule in its own session
// (column_write_check_sql, engine/readers/column_writes.h).
Result<std::optional<ColumnWriteFault>> check_column_writes(const EngineContext& ctx, const std::string& database,
                                                            std::string_view relation,
                                                            std::span<const ColumnWriteCheck> checks);
// The same for a caller that described `relation` already (`described`: its DESCRIBE pairs).
Result<std::optional<ColumnWriteFault>> check_column_writes(const EngineContext& ctx, const std::string& database,
                                                            std::string_view relation,
                                                            std::span<const ColumnWriteCheck> checks,
                                                            std::span<const ColumnPair> described);

// The text of a value fault of check_column_writes (not of NULLs), for the sink's own prefix:
// "column {c} holds '{v}' in row {n}, which {type} would store as '{w}' ({k} value(s) of the
// column would change); round or cast it upstream to write it", or, when the cast fails, "column
// {c} holds '{v}' in row {n}, which cannot be written as {type} ({k} value(s) of the column do
// not fit)". `type` names the column's type as the sink calls it ("Delta decimal(2,1)").
std::string column_write_fault_text(const ColumnWriteCheck& check, const ColumnWriteFault& fault,
                                    std::string_view type);

// The text of a NULLs fault: "column {c} is not nullable in {where}, but {k} row(s) hold NULL
// (the first is row {n})".
std::string column_write_nulls_text(const ColumnWriteCheck& check, const ColumnWriteFault& fault,
                                    std::string_view where);

// "CAST(expression AS type)"; neither part is checked.
std::string sql_cast_expr(std::string_view expression, std::string_view type_name);

// A type text safe inside a CAST: ASCII letters, digits, space, "(", ")" and "," kept, others
// dropped, then trimmed; "VARCHAR" when nothing is left.
std::string clean_sql_type(std::string_view type_text);

// The member `key` of an object as text: a string as it is, any other non-null value as its
// compact JSON. None for a non-object, a missing member or null.
std::optional<std::string> json_field_text(const Json& value, std::string_view key);

// (name, type) of every row where both members are present and not null (json_field_text).
std::vector<ColumnPair> name_type_pairs(std::span<const JsonValue> rows);

// One piece of a split number list, trimmed: none at the end of the pieces, the value, or an
// error for anything but an unsigned 32-bit decimal (an optional leading "+").
struct U32Piece {
  bool end = false;
  std::optional<std::uint32_t> value;  // absent with !end: the piece is not such a number
};
U32Piece next_u32_piece(std::span<const std::string_view> pieces, std::size_t& pos);

// Rows that a service returns as arrays, pushed into `spill` as objects keyed by `columns`
// (a short or non-array row gives nulls; extra elements are dropped). Stops at the first
// failed push.
Result<void> push_positional_rows(Spill& spill, std::span<const std::string> columns,
                                  std::span<const Json> rows);

// The setup SQL, then "SELECT * FROM postgres_query('sorbel_src', {query as a literal});", run
// on the run database; DuckDB's error unchanged.
Result<std::vector<JsonValue>> postgres_source_query(const EngineContext& ctx, const std::string& database,
                                                     std::string_view setup_sql, std::string_view query);

// Config errors of the Delta sink ("snk.delta: {}") and the Postgres change-capture source
// ("src.postgres.cdc: {}").
EngineError delta_config_error(std::string_view message);
EngineError postgres_cdc_error(std::string_view message);

// The "batch_size" a stage's settings carry: a positive JSON integer; none otherwise.
std::optional<std::uint64_t> stage_batch_size(const Json& settings);

// Text with every trailing ";" and white space removed, and leading white space too.
std::string_view trim_trailing_semicolons(std::string_view text);

// True for a JSON number, and for a string whose trimmed text parses whole as a double.
bool json_is_numeric(const Json* value);

}  // namespace sorbel
