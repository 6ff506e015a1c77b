#pragma once
// The one rule of the keys every upsert and merge writes by: checked in DuckDB over the rows to
// write, before any of them reaches the target, a batch may hold no NULL in a key column (such a
// row matches no row of the table, so every run adds it again, and a delete flag on it removes
// nothing) and no key twice (which of the two rows the table keeps would be left to the order the
// target happens to apply them in, or both would land). Keys compare as DuckDB compares them,
// which is how the rows' source compares them: texts byte by byte, without padding or folding of
// case or accents. A SQL stage runs the check as the first statement of its write; a native sink
// runs the same statement on the run database (check_upsert_keys, engine/exec/loop/native.h)
// before it connects to its target.

#include <string>
#include <string_view>
#include <vector>

namespace sorbel {

struct UpsertKeyCheck {
  std::string relation;           // the rows to write: a relation of the run database
  std::vector<std::string> keys;  // the key columns, in the node's order
  std::string target;             // the table as the messages name it
  std::string mode = "upsert";    // "upsert" or "merge": the write as the messages name it
  // A sink whose Part applies repeated keys one after the other, in the rows' order, so that the
  // last row of a key is the one kept (MongoDB's upsert), checks NULL keys only.
  bool repeats = true;
};

// DuckDB statements that print nothing, read the rows once (one aggregate by the keys), and fail
// with DuckDB's "Invalid Input Error: " and, for the first key column the rows lack (compared
// without regard to case, as DuckDB binds names):
//   "the rows to {mode} into {target} have no key column {column}: name columns of the rows in
//    the conflict columns"
// for the first NULL key found (before any repeat):
//   "the rows to {mode} into {target} hold NULL in key column {column}: such a row matches no row
//    of the table, so each run would add it again; give every row its key, or filter such rows
//    out upstream"
// and for a repeated key:
//   "the rows to {mode} into {target} repeat the key {k1} = {v1}, {k2} = {v2} in {n} rows: which of
//    them the table keeps would be left to chance; keep one row per key upstream"
// Each value is its JSON text (to_json: a text in double quotes with its control characters
// escaped, a number with every digit), cut after 120 characters. Column names go into the
// statements as quoted identifiers and SQL literals, the target as a literal; nothing else of the
// node does.
std::string upsert_key_guard_sql(const UpsertKeyCheck& check);

}  // namespace sorbel
