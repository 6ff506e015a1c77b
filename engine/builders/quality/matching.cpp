// Entity resolution in SQL: golden records, match clusters, fuzzy linkage and deduplication,
// candidate pairs by blocking rules, and source-target reconciliation.

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/builders/builder_helpers.h"
#include "engine/builders/quality/helpers.h"
#include "engine/builders/relational/helpers.h"
#include "engine/builders/quality/internal.h"
#include "engine/base/sql/text.h"

namespace sorbel::builders::quality {

namespace {

struct CompareColumns {
  std::string display;
  std::string key;
};

CompareColumns compare_expressions(const std::vector<std::string>& columns) {
  std::string list = join_quoted(columns);
  return {fmt::format("concat_ws(' ', {})", list), fmt::format("lower(concat_ws(' ', {}))", list)};
}

std::expected<CompareColumns, std::string> link_compare_columns(const Json& props, std::string_view list_key,
                                                                std::string_view single_key,
                                                                std::string_view side_label) {
  auto columns = prop_unicode_string_list(props, list_key);
  if (columns.empty()) {
    if (auto single = prop_unicode_trimmed_text(props, single_key)) columns.push_back(*single);
  }
  if (columns.empty()) {
    return std::unexpected(fmt::format("Record Linkage needs the {} compare column(s) ({} or {})", side_label,
                                       list_key, single_key));
  }
  return compare_expressions(columns);
}

std::expected<std::string, std::string> fuzzy_key_sql(const Json& props) {
  auto columns = prop_unicode_string_list(props, "columns");
  if (columns.empty()) return std::unexpected(std::string("needs at least one compare column"));
  return compare_expressions(columns).key;
}

struct Similarity {
  std::string score;
  std::string threshold;
};

Similarity similarity_score_sql(const Json& props) {
  Similarity s;
  if (json_get_string(props, "algorithm") == "levenshtein") {
    s.score = "(1.0 - levenshtein(a._key, b._key)::DOUBLE / GREATEST(length(a._key), length(b._key), 1))";
  } else {
    s.score = "jaro_winkler_similarity(a._key, b._key)";
  }
  double threshold = 0.85;
  if (const Json* t = find_prop(props, "threshold"); t != nullptr && t->is_number()) threshold = t->get<double>();
  s.threshold = plain_decimal(threshold);
  return s;
}

struct BlockingRule {
  std::string label;
  std::vector<std::string> columns;
};

std::optional<BlockingRule> blocking_rule(std::string_view label, std::string_view column_list) {
  BlockingRule rule;
  rule.label = std::string(trim_unicode(label));
  std::size_t start = 0;
  while (start <= column_list.size()) {
    std::size_t comma = column_list.find(',', start);
    if (comma == std::string_view::npos) comma = column_list.size();
    std::string_view piece = trim_unicode(column_list.substr(start, comma - start));
    if (!piece.empty()) rule.columns.emplace_back(piece);
    start = comma + 1;
  }
  if (rule.columns.empty()) return std::nullopt;
  return rule;
}

std::vector<BlockingRule> blocking_rules_from_object(const Json& rules) {
  std::vector<BlockingRule> out;
  for (auto it = rules.begin(); it != rules.end(); ++it) {
    if (!it.value().is_string()) continue;
    if (auto r = blocking_rule(it.key(), it.value().get_ref<const std::string&>())) out.push_back(std::move(*r));
  }
  return out;
}

std::vector<BlockingRule> blocking_rules_from_pairs(const Json& rules) {
  std::vector<BlockingRule> out;
  for (const auto& item : rules) {
    auto key = json_get_string(item, "key");
    auto value = json_get_string(item, "value");
    if (!key || !value) continue;
    if (auto r = blocking_rule(*key, *value)) out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace

BuildResult survivor(std::string_view id, const Json& props, const NodeInputs& inputs, const std::vector<Column>&,
                     bool) {
  auto input = main_input_relation(inputs);
  if (!input) return std::unexpected(missing_input_error(id));
  auto group = prop_unicode_string_list(props, "groupBy");
  if (group.empty())
    return std::unexpected(std::string("survivor: choose the group-by key column(s) that identify one entity"));
  const std::string k = join_quoted(group);
  const std::string r = fmt::format("COLUMNS(* EXCLUDE ({}))", k);
  const std::string rule = json_get_string(props, "rule").value_or("most_frequent");
  std::string aggregate;
  if (rule == "most_frequent") {
    aggregate = fmt::format("mode({})", r);
  } else if (rule == "max" || rule == "min") {
    aggregate = fmt::format("{}({})", rule, r);
  } else if (rule == "most_recent" || rule == "oldest") {
    auto recency = prop_unicode_trimmed_text(props, "recencyColumn");
    if (!recency)
      return std::unexpected(fmt::format("survivor: rule '{}' needs a recency column to rank by", rule));
    aggregate = fmt::format("{}({}, {})", rule == "most_recent" ? "arg_max" : "arg_min", r, quote_ident(*recency));
  } else {
    return std::unexpected(
        fmt::format("survivor: unknown rule '{}' (use most_frequent | most_recent | oldest | max | min)", rule));
  }
  return fmt::format("SELECT {0}, {1} FROM {2} GROUP BY {0}", k, aggregate, quote_ident(*input));
}

BuildResult matchgroup(std::string_view id, const Json& props, const NodeInputs& inputs,
                       const std::vector<Column>&, bool) {
  auto input = main_input_relation(inputs);
  if (!input) return std::unexpected(missing_input_error(id));
  const std::string l = quote_ident(prop_unicode_trimmed_text(props, "leftKey").value_or("id_a"));
  const std::string r = quote_ident(prop_unicode_trimmed_text(props, "rightKey").value_or("id_b"));
  return fmt::format(
      "WITH RECURSIVE edges AS (SELECT CAST({0} AS VARCHAR) AS s, CAST({1} AS VARCHAR) AS t FROM {2} WHERE {0} IS NOT "
      "NULL AND {1} IS NOT NULL UNION SELECT CAST({1} AS VARCHAR), CAST({0} AS VARCHAR) FROM {2} WHERE {0} IS NOT NULL "
      "AND {1} IS NOT NULL), nodes AS (SELECT s AS id FROM edges UNION SELECT t AS id FROM edges), reach(id, rep) AS "
      "(SELECT id, id FROM nodes UNION SELECT e.t, r.rep FROM reach r JOIN edges e ON e.s = r.id) SELECT id, "
      "MIN(rep) AS cluster_id FROM reach GROUP BY id",
      l, r, quote_ident(*input));
}

BuildResult link(std::string_view id, const Json& props, const NodeInputs& inputs, const std::vector<Column>&,
                 bool) {
  auto main = main_input_relation(inputs);
  if (!main) return std::unexpected(missing_input_error(id));
  auto ref = lookup_input_relation(inputs);
  if (!ref) {
    return std::unexpected(std::string(
        "Record Linkage needs a reference input (connect the lookup port to the table to link against)"));
  }
  auto left = link_compare_columns(props, "leftColumns", "leftKey", "left (main)");
  if (!left) return std::unexpected(left.error());
  auto right = link_compare_columns(props, "rightColumns", "rightKey", "right (reference)");
  if (!right) return std::unexpected(right.error());
  auto sim = similarity_score_sql(props);
  return fmt::format(
      "WITH a AS (SELECT {0} AS _show, {1} AS _key FROM {2}), b AS (SELECT {3} AS _show, {4} AS _key FROM {5}) SELECT "
      "a._show AS left_key, b._show AS right_key, round({6}, 4) AS score FROM a CROSS JOIN b WHERE {6} >= {7} ORDER "
      "BY score DESC, left_key, right_key",
      left->display, left->key, quote_ident(*main), right->display, right->key, quote_ident(*ref), sim.score,
      sim.threshold);
}

BuildResult dedupe(std::string_view id, const Json& props, const NodeInputs& inputs, const std::vector<Column>&,
                   bool) {
  auto input = main_input_relation(inputs);
  if (!input) return std::unexpected(missing_input_error(id));
  auto key = fuzzy_key_sql(props);
  if (!key) return std::unexpected(fmt::format("Fuzzy Deduplicate {}", key.error()));
  auto sim = similarity_score_sql(props);
  return fmt::format(
      "WITH ranked AS MATERIALIZED (SELECT *, {0} AS _key, ROW_NUMBER() OVER (ORDER BY {0}) AS _rn FROM {1}) SELECT "
      "a.* EXCLUDE (_key, _rn) FROM ranked a WHERE NOT EXISTS (SELECT 1 FROM ranked b WHERE b._rn < a._rn AND {2} >= "
      "{3})",
      *key, quote_ident(*input), sim.score, sim.threshold);
}

BuildResult match(std::string_view id, const Json& props, const NodeInputs& inputs, const std::vector<Column>&,
                  bool) {
  auto input = main_input_relation(inputs);
  if (!input) return std::unexpected(missing_input_error(id));
  auto key = fuzzy_key_sql(props);
  if (!key) return std::unexpected(fmt::format("Record Match {}", key.error()));
  auto sim = similarity_score_sql(props);
  return fmt::format(
      "WITH k AS MATERIALIZED (SELECT *, {0} AS _key, ROW_NUMBER() OVER () AS _rn FROM {1}) SELECT a.* EXCLUDE (_key, "
      "_rn), b._key AS matched_key, round({2}, 4) AS match_score FROM k a JOIN k b ON a._rn < b._rn AND {2} >= {3}",
      *key, quote_ident(*input), sim.score, sim.threshold);
}

BuildResult block(std::string_view id, const Json& props, const NodeInputs& inputs, const std::vector<Column>&,
                  bool) {
  auto main = main_input_relation(inputs);
  if (!main) return std::unexpected(missing_input_error(id));
  auto lookup = lookup_input_relation(inputs);
  const bool self_pairing = !lookup;
  const std::string ref = lookup.value_or(*main);
  auto left_id = prop_unicode_trimmed_text(props, "leftId");
  if (!left_id) {
    return std::unexpected(
        std::string("Blocking needs the id column on the main input (leftId) so each pair can be identified"));
  }
  std::string right_id = *left_id;
  if (!self_pairing) right_id = prop_unicode_trimmed_text(props, "rightId").value_or(*left_id);
  std::vector<BlockingRule> rules;
  if (const Json* r = find_prop(props, "rules")) {
    if (r->is_object()) rules = blocking_rules_from_object(*r);
    else if (r->is_array()) rules = blocking_rules_from_pairs(*r);
  }
  if (rules.empty()) {
    return std::unexpected(std::string(
        "Blocking needs at least one rule: a label, and the column(s) that must be equal for a pair to be worth "
        "comparing (for example postcode_surname = postcode, surname)"));
  }
  auto carry = prop_unicode_string_list(props, "carryColumns");
  const std::string lid = quote_ident(*left_id), rid = quote_ident(right_id);
  std::vector<std::string> selects;
  for (const auto& rule : rules) {
    std::vector<std::string> conditions;
    for (const auto& c : rule.columns) conditions.push_back(fmt::format("l.{0} = r.{0}", quote_ident(c)));
    if (self_pairing) conditions.push_back(fmt::format("CAST(l.{} AS VARCHAR) < CAST(r.{} AS VARCHAR)", lid, rid));
    std::vector<std::string> items{fmt::format("l.{} AS id_a", lid), fmt::format("r.{} AS id_b", rid),
                                   fmt::format("{} AS blocking_rule", sql_string_literal(rule.label))};
    for (const auto& c : carry) {
      items.push_back(fmt::format("l.{} AS {}", quote_ident(c), quote_ident("a_" + c)));
      items.push_back(fmt::format("r.{} AS {}", quote_ident(c), quote_ident("b_" + c)));
    }
    selects.push_back(fmt::format("SELECT {} FROM {} l JOIN {} r ON {}", fmt::join(items, ", "), quote_ident(*main),
                                  quote_ident(ref), fmt::join(conditions, " AND ")));
  }
  return fmt::format(
      "SELECT * FROM ({}) QUALIFY row_number() OVER (PARTITION BY id_a, id_b ORDER BY blocking_rule) = 1",
      fmt::join(selects, " UNION ALL "));
}

BuildResult reconcile(std::string_view id, const Json& props, const NodeInputs& inputs, const std::vector<Column>&,
                      bool) {
  auto main = main_input_relation(inputs);
  if (!main) return std::unexpected(missing_input_error(id));
  auto target = lookup_input_relation(inputs);
  if (!target) {
    return std::unexpected(std::string(
        "Reconcile needs a target input (connect the lookup port to the target table to compare against)"));
  }
  auto keys = prop_unicode_string_list(props, "keyColumns");
  if (keys.empty()) {
    return std::unexpected(
        std::string("Reconcile needs at least one key column (keyColumns) to join source and target on"));
  }
  auto measures = prop_unicode_string_list(props, "measureColumns");
  std::vector<std::string> conditions;
  for (const auto& k : keys)
    conditions.push_back(fmt::format("\"__m\".{0} IS NOT DISTINCT FROM \"__r\".{0}", quote_ident(k)));
  std::vector<std::string> rows{
      "SELECT 'source_rows' AS metric, CAST((SELECT COUNT(*) FROM \"__m\") AS DOUBLE) AS value",
      "SELECT 'target_rows', CAST((SELECT COUNT(*) FROM \"__r\") AS DOUBLE)",
      "SELECT 'rows_only_in_source', CAST((SELECT COUNT(*) FROM \"__j\" WHERE \"__m_present\" AND \"__r_present\" IS "
      "NULL) AS DOUBLE)",
      "SELECT 'rows_only_in_target', CAST((SELECT COUNT(*) FROM \"__j\" WHERE \"__r_present\" AND \"__m_present\" IS "
      "NULL) AS DOUBLE)",
      "SELECT 'keys_matched', CAST((SELECT COUNT(*) FROM \"__j\" WHERE \"__m_present\" AND \"__r_present\") AS "
      "DOUBLE)"};
  for (const auto& m : measures) {
    const std::string name = escape_sql_literal(m), q = quote_ident(m);
    rows.push_back(fmt::format("SELECT '{}_source_sum', CAST((SELECT SUM({}) FROM \"__m\") AS DOUBLE)", name, q));
    rows.push_back(fmt::format("SELECT '{}_target_sum', CAST((SELECT SUM({}) FROM \"__r\") AS DOUBLE)", name, q));
    rows.push_back(fmt::format(
        "SELECT '{0}_difference', CAST((SELECT SUM({1}) FROM \"__m\") AS DOUBLE) - CAST((SELECT SUM({1}) FROM "
        "\"__r\") AS DOUBLE)",
        name, q));
  }
  return fmt::format(
      "WITH \"__m\" AS (SELECT *, TRUE AS \"__present\" FROM {}), \"__r\" AS (SELECT *, TRUE AS \"__present\" FROM "
      "{}), \"__j\" AS (SELECT \"__m\".\"__present\" AS \"__m_present\", \"__r\".\"__present\" AS \"__r_present\" "
      "FROM \"__m\" FULL OUTER JOIN \"__r\" ON {}) {}",
      quote_ident(*main), quote_ident(*target), fmt::join(conditions, " AND "), fmt::join(rows, " UNION ALL "));
}

}  // namespace sorbel::builders::quality
