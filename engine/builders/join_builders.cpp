/*
 * Turns join, lookup, semi and anti join nodes into DuckDB SELECT text, and ties node type names
 * to the functions that build them. A table entry leads to a small adapter, which calls
 * build_join_sql or build_semi_join_sql, or forwards to a builder from another header. Both
 * functions resolve the main and lookup relations, collect the key pairs, then format a query with
 * main aliased m and lookup aliased r. A failure comes back as an error text instead of SQL.
 */
#include "engine/builders/join_builders.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/builders/builder_groups.h"
#include "engine/builders/builder_helpers.h"
#include "engine/builders/cdc_builders.h"
#include "engine/builders/mapper/builder.h"
#include "engine/builders/pivot_builders.h"
#include "engine/base/sql/text.h"

namespace sorbel {

namespace {

using builders::main_input_relation;
using builders::trim_unicode;

std::string quoted_list(const std::vector<std::string>& names, std::string_view prefix = {}) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += prefix;
    out += quote_ident(n);
  }
  return out;
}

// Indexes right by the positions of left, so callers must have checked that the lengths agree.
// Keys a, b against x, y give m."a" = r."x" AND m."b" = r."y". Plain equality is not true for
// NULL, so a row with a NULL key finds no match.
std::string key_conditions(const JoinKeys& keys) {
  std::string out;
  for (std::size_t i = 0; i < keys.left.size(); ++i) {
    if (i > 0) out += " AND ";
    out += fmt::format("m.{} = r.{}", quote_ident(keys.left[i]), quote_ident(keys.right[i]));
  }
  return out;
}

}  // namespace

// One pass tracks the quote state and the bracket depth, and a comma cuts only when both are at
// rest: "id, f(a, b), c" gives id, then f(a, b), then c.
std::vector<std::string> split_key_list(std::string_view text) {
  std::vector<std::string> out;
  auto keep = [&](std::string_view piece) {
    piece = trim_unicode(piece);
    if (!piece.empty()) out.emplace_back(piece);
  };
  bool in_quote = false;
  long depth = 0;  // may go negative on stray ")"; a comma then stays inside its piece
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\'') {
      // A doubled quote inside a literal flips the flag twice, so the literal is still open after
      // it.
      if (i == 0 || text[i - 1] != '\\') in_quote = !in_quote;
    } else if (!in_quote && c == '(') {
      ++depth;
    } else if (!in_quote && c == ')') {
      --depth;
    } else if (c == ',' && depth == 0 && !in_quote) {
      keep(text.substr(start, i - start));
      start = i + 1;
    }
  }
  keep(text.substr(start));
  return out;
}

namespace {

// The key columns `key` names: a comma-separated text, or a list of column names (one each, as
// an editor or an agent may give them). Anything else is refused naming the property, rather
// than read as a key that is not set.
std::expected<std::vector<std::string>, std::string> join_key_columns(const Json& props, const char* key) {
  const Json* value = find_prop(props, key);
  if (value == nullptr || value->is_null()) return std::vector<std::string>{};
  if (value->is_string()) return split_key_list(value->get_ref<const std::string&>());
  if (!value->is_array())
    return std::unexpected(fmt::format("join: {} must be a column name, comma-separated names or a list of names, "
                                       "got {}",
                                       key, value->dump()));
  std::vector<std::string> columns;
  for (const Json& item : *value) {
    if (!item.is_string())
      return std::unexpected(fmt::format("join: {} is a list, and its item {} is not a column name", key, item.dump()));
    // List items do not pass through split_key_list, so a column name that contains a comma stays
    // one key when given this way.
    std::string column(trim_unicode(item.get_ref<const std::string&>()));
    if (!column.empty()) columns.push_back(std::move(column));
  }
  return columns;
}

}  // namespace

std::expected<JoinKeys, std::string> parse_join_keys(const Json& props) {
  JoinKeys keys;
  auto left = join_key_columns(props, "leftKey");
  if (!left) return std::unexpected(std::move(left.error()));
  auto right = join_key_columns(props, "rightKey");
  if (!right) return std::unexpected(std::move(right.error()));
  keys.left = std::move(*left);
  keys.right = std::move(*right);
  // Compared before the pairs below are added: those extend both lists at once, so lengths equal
  // here stay equal to the end.
  if (keys.left.size() != keys.right.size()) {
    return std::unexpected(fmt::format(
        "join: leftKey and rightKey must have the same number of columns (got {} vs {})",
        keys.left.size(), keys.right.size()));
  }
  if (const Json* extra = find_prop(props, "multipleKeys"); extra != nullptr && extra->is_array()) {
    for (const Json& item : *extra) {
      std::string driving = prop_unicode_trimmed_text(item, "key").value_or("");
      if (driving.empty()) continue;
      std::string looked_up = prop_unicode_trimmed_text(item, "value").value_or("");
      if (looked_up.empty()) looked_up = driving;
      // Searches the pairs gathered so far, earlier table entries included. With id = id already
      // present, an entry with only the key id is skipped, while key id with value ref adds a
      // second condition.
      bool known = false;
      for (std::size_t i = 0; i < keys.left.size() && !known; ++i)
        known = keys.left[i] == driving && keys.right[i] == looked_up;
      if (known) continue;
      keys.left.push_back(std::move(driving));
      keys.right.push_back(std::move(looked_up));
    }
  }
  if (keys.left.empty()) {
    return std::unexpected(std::string(
        "join: a join key is required (set Left/Right key or the multi-column key table)"));
  }
  return keys;
}

std::expected<std::string, std::string> build_join_sql(const NodeInputs& inputs, const Json& props,
                                                       std::string_view kind) {
  auto main = main_input_relation(inputs);
  if (!main) return std::unexpected(std::string("join: missing main input"));
  auto lookup = lookup_input_relation(inputs);
  if (!lookup) return std::unexpected(std::string("join: missing lookup input"));
  auto keys = parse_join_keys(props);
  if (!keys) return std::unexpected(keys.error());

  // The kind word goes into the SQL unquoted, so only the listed words can replace it.
  if (auto type = json_get_string(props, "joinType")) {
    if (*type == "inner") kind = "INNER";
    else if (*type == "left") kind = "LEFT";
    else if (*type == "right") kind = "RIGHT";
    else if (*type == "full" || *type == "outer") kind = "FULL OUTER";
  }

  // The lists are compared position by position. When all names agree, USING merges each pair into
  // one output column; a single differing name sends the whole join to the form below.
  if (keys->left == keys->right) {
    return fmt::format("SELECT * FROM {} m {} JOIN {} r USING ({})", quote_ident(*main), kind,
                       quote_ident(*lookup), quoted_list(keys->left));
  }
  std::vector<std::string> key_columns;
  for (std::size_t i = 0; i < keys->left.size(); ++i) {
    std::string l = quote_ident(keys->left[i]);
    // In a right or full join an unmatched lookup row has NULL in the m columns, so the key value
    // must come from r. With id against cust_id the item is COALESCE(m."id", r."cust_id") AS "id".
    key_columns.push_back(fmt::format("COALESCE(m.{}, r.{}) AS {}", l, quote_ident(keys->right[i]), l));
  }
  // The merged keys come first and are excluded from both stars, or they would appear again. The
  // lookup side's own key names do not reach the output.
  return fmt::format("SELECT {}, m.* EXCLUDE ({}), r.* EXCLUDE ({}) FROM {} m {} JOIN {} r ON {}",
                     fmt::join(key_columns, ", "), quoted_list(keys->left), quoted_list(keys->right),
                     quote_ident(*main), kind, quote_ident(*lookup), key_conditions(*keys));
}

// EXISTS only tests for a match, so several matching lookup rows do not repeat a main row. A main
// row with a NULL key has no match: the semi join drops it and the anti join keeps it.
std::expected<std::string, std::string> build_semi_join_sql(const NodeInputs& inputs,
                                                            const Json& props, bool negate) {
  auto main = main_input_relation(inputs);
  if (!main) return std::unexpected(std::string("semi: missing main input"));
  auto lookup = lookup_input_relation(inputs);
  if (!lookup) return std::unexpected(std::string("semi: missing lookup input"));
  auto left_text = json_get_string(props, "leftKey");
  if (!left_text) return std::unexpected(std::string("semi: leftKey required"));
  auto right_text = json_get_string(props, "rightKey");
  if (!right_text) return std::unexpected(std::string("semi: rightKey required"));
  // Built from the two texts rather than through parse_join_keys, so multipleKeys plays no part
  // here and the emptiness and count checks are made again below.
  JoinKeys keys{split_key_list(*left_text), split_key_list(*right_text)};
  if (keys.left.empty() || keys.right.empty())
    return std::unexpected(std::string("semi: keys cannot be empty"));
  if (keys.left.size() != keys.right.size()) {
    return std::unexpected(fmt::format(
        "semi: leftKey and rightKey must have the same number of columns (got {} vs {})",
        keys.left.size(), keys.right.size()));
  }
  return fmt::format("SELECT * FROM {} m WHERE {}EXISTS (SELECT 1 FROM {} r WHERE {})",
                     quote_ident(*main), negate ? "NOT " : "", quote_ident(*lookup),
                     key_conditions(keys));
}

namespace builders {

namespace {

using Props = const Json&;
using Inputs = const NodeInputs&;
using Declared = const std::vector<Column>&;

// Each F yields its own plain function with the signature the table needs. F takes props before
// inputs, the reverse of build_join_sql.
template <BuildResult (*F)(const Json&, const NodeInputs&)>
BuildResult by_props(std::string_view, Props p, Inputs in, Declared, bool) {
  return F(p, in);
}

// The kind passed here is a default, which joinType in the properties can still replace.
BuildResult inner_join(std::string_view, Props p, Inputs in, Declared, bool) {
  return build_join_sql(in, p, "INNER");
}
BuildResult left_join(std::string_view, Props p, Inputs in, Declared, bool) {
  return build_join_sql(in, p, "LEFT");
}
BuildResult right_join(std::string_view, Props p, Inputs in, Declared, bool) {
  return build_join_sql(in, p, "RIGHT");
}
BuildResult full_join(std::string_view, Props p, Inputs in, Declared, bool) {
  return build_join_sql(in, p, "FULL OUTER");
}
BuildResult semi_join(std::string_view, Props p, Inputs in, Declared, bool) {
  return build_semi_join_sql(in, p, false);
}
BuildResult anti_join(std::string_view, Props p, Inputs in, Declared, bool) {
  return build_semi_join_sql(in, p, true);
}

// The lookup names map to a left join, so main rows without a match stay, and a main row with
// several matches is repeated.
constexpr BuilderEntry kJoinBuilders[] = {
    {"xf.pivot", by_props<build_pivot_sql>},
    {"xf.zip", by_props<build_zip_sql>},
    {"xf.unpivot", by_props<build_unpivot_sql>},
    {"xf.denorm", by_props<build_denorm_sql>},
    {"xf.norm", by_props<build_norm_sql>},
    {"xf.transpose", by_props<build_transpose_sql>},
    {"xf.cdc.diff", by_props<build_cdc_diff_sql>},
    {"xf.cdc.scd2", by_props<build_scd2_sql>},
    {"xf.cdc.scd1", by_props<build_scd1_sql>},
    {"xf.cdc.upsert", by_props<build_cdc_upsert_sql>},
    {"xf.cdc.scd3", by_props<build_scd3_sql>},
    {"xf.map", by_props<build_mapper_sql>},
    {"xf.join.inner", inner_join},
    {"xf.join", inner_join},
    {"xf.join.left", left_join},
    {"xf.join.right", right_join},
    {"xf.join.full", full_join},
    {"xf.join.outer", full_join},
    {"xf.lookup", left_join},
    {"xf.lookup.outer", left_join},
    {"xf.semi", semi_join},
    {"xf.semi.join", semi_join},
    {"xf.anti", anti_join},
    {"xf.anti.join", anti_join},
};

}  // namespace

// The array has static storage, so the span stays valid after the call.
std::span<const BuilderEntry> join_builder_table() { return kJoinBuilders; }

}  // namespace builders
}  // namespace sorbel
