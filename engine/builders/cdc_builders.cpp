#include "engine/builders/cdc_builders.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/builders/builder_helpers.h"
#include "engine/builders/relational/helpers.h"
#include "engine/base/sql/text.h"

namespace sorbel {

namespace {

using builders::fail;

using builders::main_input_relation;
using builders::trim_unicode;


// One condition per column, `pattern` holding the quoted column at {0}, joined by `glue`.
std::string conditions(const std::vector<std::string>& columns, std::string_view pattern,
                       std::string_view glue) {
  std::vector<std::string> items;
  for (const auto& c : columns) items.push_back(fmt::format(fmt::runtime(pattern), quote_ident(c)));
  return fmt::format("{}", fmt::join(items, glue));
}

// The relations every comparison reads: the new snapshot and the previous one.
struct Snapshots {
  std::string current;
  std::string previous;
};

std::expected<Snapshots, std::string> snapshots(const NodeInputs& inputs, std::string_view no_main,
                                                std::string_view no_previous) {
  auto main = main_input_relation(inputs);
  if (!main) return fail(std::string(no_main));
  auto previous = lookup_input_relation(inputs);
  if (!previous) return fail(std::string(no_previous));
  return Snapshots{quote_ident(*main), quote_ident(*previous)};
}

}  // namespace

std::expected<std::string, std::string> build_cdc_diff_sql(const Json& props, const NodeInputs& inputs) {
  auto rel = snapshots(inputs, "Diff Detect needs a 'new' input on the main port",
                       "Diff Detect needs a 'previous' input (connect it to the previous port)");
  if (!rel) return fail(rel.error());
  auto keys = prop_unicode_string_list(props, "naturalKey");
  if (keys.empty()) return fail("Diff Detect needs natural key columns");
  auto compare = prop_unicode_string_list(props, "compareColumns");
  if (compare.empty()) {
    return fail(
        "Diff Detect needs compare columns (the columns to check for changes); without them every "
        "changed row would be dropped as 'unchanged'");
  }
  std::string k1 = quote_ident(keys.front());
  std::string sql = fmt::format(
      "SELECT {}, cur.* EXCLUDE ({}), CASE WHEN prev.{} IS NULL THEN 'inserted' WHEN cur.{} IS NULL "
      "THEN 'deleted' WHEN ({}) THEN 'updated' ELSE 'unchanged' END AS change_type FROM {} cur FULL "
      "OUTER JOIN {} prev ON {}",
      conditions(keys, "COALESCE(cur.{0}, prev.{0}) AS {0}", ", "), builders::join_quoted(keys), k1, k1,
      conditions(compare, "cur.{0} IS DISTINCT FROM prev.{0}", " OR "), rel->current, rel->previous,
      conditions(keys, "cur.{0} = prev.{0}", " AND "));
  if (prop_bool(props, "rejectUnchanged", true))
    return fmt::format("SELECT * FROM ({}) WHERE change_type != 'unchanged'", sql);
  return sql;
}

std::expected<std::string, std::string> build_cdc_upsert_sql(const Json& props, const NodeInputs& inputs) {
  auto rel = snapshots(inputs, missing_input_error("xf.cdc.upsert"),
                       "Upsert needs a 'previous' input on the lookup port");
  if (!rel) return fail(rel.error());
  auto keys = prop_unicode_string_list(props, "naturalKey");
  if (keys.empty()) return fail("Upsert needs natural key columns");
  auto compare = prop_unicode_string_list(props, "compareColumns");
  std::string tail;
  if (!compare.empty())
    tail = fmt::format(" OR ({})", conditions(compare, "cur.{0} IS DISTINCT FROM p.{0}", " OR "));
  return fmt::format("SELECT cur.* FROM {} cur LEFT JOIN {} p ON {} WHERE p.{} IS NULL{}", rel->current,
                     rel->previous, conditions(keys, "cur.{0} = p.{0}", " AND "),
                     quote_ident(keys.front()), tail);
}

std::expected<std::string, std::string> build_scd1_sql(const Json& props, const NodeInputs& inputs) {
  auto rel = snapshots(inputs, missing_input_error("xf.cdc.scd1"),
                       "SCD1 needs a 'previous' input on the lookup port");
  if (!rel) return fail(rel.error());
  auto keys = prop_unicode_string_list(props, "naturalKey");
  if (keys.empty()) return fail("SCD1 needs natural key columns");
  return fmt::format(
      "SELECT * FROM {} UNION ALL BY NAME SELECT * FROM {} p WHERE NOT EXISTS (SELECT 1 FROM {} c "
      "WHERE {})",
      rel->current, rel->previous, rel->current, conditions(keys, "p.{0} = c.{0}", " AND "));
}

std::expected<std::string, std::string> build_scd2_sql(const Json& props, const NodeInputs& inputs) {
  auto rel = snapshots(inputs, missing_input_error("xf.cdc.scd2"),
                       "SCD2 needs a 'previous' input on the lookup port (the current history table)");
  if (!rel) return fail(rel.error());
  auto keys = prop_unicode_string_list(props, "naturalKey");
  if (keys.empty()) return fail("SCD2 needs natural key columns");
  auto compare = prop_unicode_string_list(props, "compareColumns");
  if (compare.empty()) return fail("SCD2 needs at least one compare column to detect changes");
  std::string flag = quote_ident(prop_non_empty_text(props, "isCurrentColumn").value_or("is_current"));
  std::string from = quote_ident(prop_non_empty_text(props, "validFromColumn").value_or("valid_from"));
  std::string to = quote_ident(prop_non_empty_text(props, "validToColumn").value_or("valid_to"));
  std::string match = conditions(keys, "p.{0} = c.{0}", " AND ");
  std::string changed = conditions(compare, "p.{0} IS DISTINCT FROM c.{0}", " OR ");
  std::string unchanged = conditions(compare, "p.{0} IS NOT DISTINCT FROM c.{0}", " AND ");
  std::string k1 = quote_ident(keys.front());
  const std::string& history = rel->previous;
  const std::string& snapshot = rel->current;
  return fmt::format(
      "WITH prev_current AS (SELECT * FROM {0} WHERE {1}), prev_history AS (SELECT * FROM {0} "
      "WHERE NOT {1}), to_close AS (SELECT p.* FROM prev_current p LEFT JOIN {2} c ON {3} WHERE c.{4} "
      "IS NULL OR ({5})), to_keep AS (SELECT p.* FROM prev_current p INNER JOIN {2} c ON {3} WHERE "
      "{6}), to_insert AS (SELECT c.* FROM {2} c LEFT JOIN prev_current p ON {3} WHERE p.{4} IS NULL "
      "OR ({5})) SELECT * FROM prev_history UNION ALL SELECT * FROM to_keep UNION ALL SELECT * "
      "REPLACE (CURRENT_TIMESTAMP AS {7}, FALSE AS {1}) FROM to_close UNION ALL SELECT *, "
      "CURRENT_TIMESTAMP AS {8}, NULL::TIMESTAMP AS {7}, TRUE AS {1} FROM to_insert",
      history, flag, snapshot, match, k1, changed, unchanged, to, from);
}

std::expected<std::string, std::string> build_scd3_sql(const Json& props, const NodeInputs& inputs) {
  auto rel = snapshots(inputs, missing_input_error("xf.cdc.scd3"),
                       "SCD3 needs a 'previous' input on the lookup port (the prior snapshot)");
  if (!rel) return fail(rel.error());
  auto keys = prop_unicode_string_list(props, "naturalKey");
  if (keys.empty()) keys = prop_unicode_string_list(props, "keyColumns");
  if (keys.empty()) return fail("SCD3 needs key columns (naturalKey)");
  auto tracked = prop_unicode_string_list(props, "compareColumns");
  if (tracked.empty()) tracked = prop_unicode_string_list(props, "trackColumns");
  if (tracked.empty())
    return fail("SCD3 needs at least one column to track a previous value for (compareColumns)");
  std::vector<std::string> previous;
  for (const auto& c : tracked)
    previous.push_back(fmt::format("p.{} AS {}", quote_ident(c), quote_ident("previous_" + c)));
  std::string effective;
  if (auto e = json_get_string(props, "effectiveDateColumn")) {
    std::string_view name = trim_unicode(*e);
    if (!name.empty()) effective = fmt::format(", CURRENT_TIMESTAMP AS {}", quote_ident(name));
  }
  return fmt::format("SELECT c.*, {}{} FROM {} c LEFT JOIN {} p ON {}", fmt::join(previous, ", "),
                     effective, rel->current, rel->previous,
                     conditions(keys, "p.{0} = c.{0}", " AND "));
}

}  // namespace sorbel
