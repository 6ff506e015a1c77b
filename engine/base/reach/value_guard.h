#pragma once
// What keeps the values a sink's stage writes the values of its rows: the code that writes the
// stage's SQL or settings declares each guard as it writes it, the way it declares the files and
// hosts the stage reaches (stage_reach.h), and the declarations are collected in the node's
// stage. A sink that none of the guards covers declares why, in a reason of its own. The walk of
// the catalog (tests/plan/value_guard_catalog_test.cpp) holds every sink and every mode to it.
//
// Declarations are collected on the compiling thread: compile_node_stage opens a GuardScope for
// the node. Outside a scope (SQL built for a preview, an export, a check) a declaration goes
// nowhere.

#include <string>
#include <string_view>
#include <vector>

namespace sorbel {

enum class ValueGuard {
  ColumnsChecked,   // each value checked against the type of the target column it goes into
  CreatedFromRows,  // the target made from the rows' own types (a file, a table the stage creates)
  ExactJson,        // the rows sent as exact JSON (every digit, NaN and the infinities kept)
  KeyRule,          // the one key rule of upserts and merges (upsert_keys.h) over the rows
  Reason,           // none of them: the declaration says why
};

struct GuardDeclaration {
  ValueGuard guard = ValueGuard::Reason;
  std::string reason;  // for Reason only
  bool operator==(const GuardDeclaration&) const = default;
};

// Collects the declarations made on this thread while it lives into `into` (appended); scopes
// nest, and the outer one resumes when an inner one ends.
class GuardScope {
 public:
  explicit GuardScope(std::vector<GuardDeclaration>& into);
  ~GuardScope();
  GuardScope(const GuardScope&) = delete;
  GuardScope& operator=(const GuardScope&) = delete;

 private:
  std::vector<GuardDeclaration>* previous_;
};

// Declares a guard of the stage being compiled; a repeat is kept once.
void declare_value_guard(ValueGuard guard);
// The reasons a sink gives for writing without a guard, each a kind of peer, so that a new one is a
// decision seen in review (the catalog's walk accepts these only).
inline constexpr std::string_view kTargetTypesUnread =
    "the target's column types are not read before the write, so no value is checked against them";
inline constexpr std::string_view kFormatTypesValues =
    "the file's format holds fewer types than the rows, and its own writer converts the values";
inline constexpr std::string_view kAffinityTypes =
    "the target's columns have type affinities rather than types: only the digits a REAL would drop and NaN are refused";

// The reason an upsert gives for leaving its keys to the service it writes to, which holds each
// record to its own key rule and reports the records it refuses (Salesforce's external ids: a
// blank or repeated one fails that record into the failed-records file). The catalog's walk
// accepts it for a keyed mode in place of the key rule.
inline constexpr std::string_view kPeerKeyRule =
    "the service holds each record to its own key rule and reports the records it refuses";

// Declares that no guard covers the stage's values, and why.
void declare_unguarded(std::string_view reason);

// The guards of a sink that writes into a table by `mode`: a mode that makes the table anew
// ("overwrite", "create", "replace") takes the rows' own types; any other writes into a table
// that may exist, its values checked against the table's columns when `checks_columns`, and
// without a guard (kTargetTypesUnread) otherwise. "upsert" and "merge" hold their rows to the
// key rule when `checks_keys` (check_upsert_keys at run time).
void declare_table_write_guards(std::string_view mode, bool checks_columns, bool checks_keys);

// "columns checked", "created from rows", "exact json", "key rule", "reason".
std::string_view value_guard_name(ValueGuard guard);

}  // namespace sorbel
