// Exact query texts of the joins, reshaping, change-comparison and mapper builders, property
// sets in and SQL (or the author's error text) out, through build_node_sql.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/builders/join_builders.h"
#include "engine/builders/node_sql.h"
#include "tests/support/json_literal.h"

namespace sorbel {
namespace {

using testing_util::J;

// Both ports are wired here: relation "a" arrives on main and "b" on lookup, so an expected query
// shows which side a builder put where. In the join rows "a" is aliased m and "b" r. Equal key
// names give USING ("id"), while "id" against "ID" counts as different and gives an ON clause.
// That ON form also coalesces m."id" with r."ID" and excludes both originals, so the key appears
// once and still has a value when only the lookup side matched.
const NodeInputs kTwo{{"main", {"a"}}, {"lookup", {"b"}}};
// Every reshaping row that expects a query uses this single-input map. In the unpivot rows the
// inner SELECT casts q1 and q2 to VARCHAR first, because values of different types could not
// otherwise share the one value column, and INCLUDE NULLS keeps the rows that UNPIVOT would drop
// by default. Transpose casts first for the same reason, then uses the generated _row label, 'r1',
// 'r2' and so on, as the new column names.
const NodeInputs kOne{{"main", {"a"}}};
// Leaves main unwired to reach the missing-main refusals. Several rows pair it with the property
// set "{}", which lacks the required keys as well, so they also pin the order of the checks: the
// missing input is reported before any missing property.
const NodeInputs kLookupOnly{{"lookup", {"b"}}};
// Holds the same wiring as kOne but serves the nodes that need a second input, where it triggers
// the missing lookup or 'previous' refusal. Rows such as scd2_no_previous combine it with "{}", so
// the second input has to be checked before the key columns.
const NodeInputs kMainOnly{{"main", {"a"}}};

// One table row, filled by position, so the member order must match the initialisers below.
// Exactly one of sql and error is set in each row, and the test picks its branch on sql alone. The
// text members are bare pointers, which works because the rows point them at string literals or at
// the constexpr query constants, and those live for the whole run.
struct SqlCase {
  // Becomes the last part of the GoogleTest name, so it has to be non-empty, made of letters,
  // digits and underscores, and unique within its instantiation. The same name may appear again
  // under another instantiation prefix.
  const char* name;
  // Selects the builder, and for joins the default kind too: xf.join and xf.join.inner give INNER,
  // xf.lookup and xf.lookup.outer give LEFT. A joinType property can override that, but only with
  // an exact lower-case match. On xf.lookup, "right" gives RIGHT JOIN, while "Right" and "cross"
  // leave the LEFT JOIN in place without an error.
  const char* id;
  // JSON text that J turns into the property set. Use the R"J(...)J" form as soon as the JSON
  // holds a closing parenthesis directly followed by a double quote, as in "lower(email)", because
  // that pair would end a plain R"(...)" literal early. A key left out takes the builder's
  // default, for example sum for the pivot aggregation, ', ' for the denorm separator and ',' for
  // the norm separator.
  const char* props;
  // Held by value, so each row has its own copy of the wiring. A port may be present with an empty
  // list: in lookup_from_numbered_port, "lookup" has no names and "lookup_1" has "c", and the
  // expected join reads from "c", so an empty port does not hide a numbered one.
  NodeInputs inputs;
  // Adjacent literals are joined with nothing between them, so a long query split over several
  // pieces needs its separating space inside one of them, as in the unpivot rows. Identifiers are
  // expected in double quotes with an inner quote doubled, so the key we"ird becomes "we""ird". A
  // text value doubles single quotes instead, so the separator ' becomes ''''.
  const char* sql;    // expected query; null when an error is expected
  // The prefix does not follow from the node id and has to be copied exactly. Failures of xf.anti
  // start with "semi:", those of xf.lookup with "join:", and a missing main input reads "pivot:
  // missing main input" for one reshaping node but "xf.unpivot is missing its input connection"
  // for another.
  const char* error;  // expected error text
};

// Carries no state of its own. It exists so that the four instantiations, Reshaping,
// ChangeComparison, Joins and Mapper, can feed their rows to the one test body below. A new case
// therefore needs only a new row in the fitting table.
class BuilderSql : public testing::TestWithParam<SqlCase> {};

// Runs once per row: parse the properties, build the query text, then compare the whole text. No
// query is executed, so a row proves the exact wording and not that a database accepts it. Any
// change in spacing, alias, quoting or clause order in a builder fails the rows that show it.
TEST_P(BuilderSql, BuildsTheQueryOrRefuses) {
  const SqlCase& c = GetParam();
  // The last two arguments are the same for every row, so behaviour that depends on them is not
  // exercised by these tables.
  auto r = build_node_sql(c.id, J(c.props), c.inputs, {}, false);
  if (c.sql != nullptr) {
    // ASSERT leaves the test on failure, which matters because the next line dereferences r. The
    // streamed r.error() is evaluated only when the assertion fails, which is exactly when r holds
    // an error, and it puts the builder's refusal into the log.
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, c.sql);
  } else {
    // The mirror of the branch above: a builder that wrongly accepts the properties stops here,
    // and the query it produced is printed. Without the stop, r.error() would be read from a
    // result that holds a value.
    ASSERT_FALSE(r.has_value()) << *r;
    EXPECT_EQ(r.error(), c.error);
  }
}

// Passed as the last argument of each instantiation to replace GoogleTest's numeric suffixes. A
// row then runs as Reshaping/BuilderSql.BuildsTheQueryOrRefuses/zip, which can be picked out with
// a test filter and does not shift when rows are added above it.
std::string case_name(const testing::TestParamInfo<SqlCase>& info) { return info.param.name; }

// ------------------------------------------------------------------------ pivot family

INSTANTIATE_TEST_SUITE_P(
    Reshaping, BuilderSql,
    testing::Values(
        SqlCase{"pivot_default_sum", "xf.pivot", R"({"pivotColumn": "k", "valueColumn": "v"})", kOne,
                R"(PIVOT (SELECT * FROM "a") ON "k" USING sum("v"))", nullptr},
        SqlCase{"pivot_first_grouped", "xf.pivot",
                R"({"pivotColumn": "k", "valueColumn": "v", "aggregation": "first", "groupBy": "g1, g2"})", kOne,
                R"(PIVOT (SELECT * FROM "a") ON "k" USING first("v") GROUP BY "g1", "g2")", nullptr},
        SqlCase{"pivot_empty_aggregation_is_sum", "xf.pivot",
                R"({"pivotColumn": "k", "valueColumn": "v", "aggregation": ""})", kOne,
                R"(PIVOT (SELECT * FROM "a") ON "k" USING sum("v"))", nullptr},
        SqlCase{"pivot_aggregation_must_be_a_name", "xf.pivot",
                R"({"pivotColumn": "k", "valueColumn": "v", "aggregation": "sum(\"v\")) ; DROP TABLE t; --"})", kOne,
                nullptr,
                "xf.pivot: aggregation 'sum(\"v\")) ; DROP TABLE t; --' is not an aggregate function name - use "
                "letters, digits and underscores only (for example sum, avg, first)"},
        SqlCase{"pivot_no_main", "xf.pivot", R"({"pivotColumn": "k", "valueColumn": "v"})", kLookupOnly, nullptr,
                "pivot: missing main input"},
        SqlCase{"pivot_no_pivot_column", "xf.pivot", R"({"pivotColumn": "", "valueColumn": ""})", kOne, nullptr,
                "Pivot needs a pivot column"},
        SqlCase{"pivot_no_value_column", "xf.pivot", R"({"pivotColumn": "k"})", kOne, nullptr,
                "Pivot needs a value column"},
        SqlCase{"unpivot_defaults", "xf.unpivot", R"({"columns": ["q1", "q2"], "nameColumn": ""})", kOne,
                R"(SELECT * FROM (SELECT * REPLACE (CAST("q1" AS VARCHAR) AS "q1", CAST("q2" AS VARCHAR) AS "q2") FROM "a") )"
                R"(UNPIVOT INCLUDE NULLS ("value" FOR "name" IN ("q1", "q2")))", nullptr},
        SqlCase{"unpivot_named", "xf.unpivot",
                R"({"columns": "q1,q2", "nameColumn": "quarter", "valueColumn": "sales"})", kOne,
                R"(SELECT * FROM (SELECT * REPLACE (CAST("q1" AS VARCHAR) AS "q1", CAST("q2" AS VARCHAR) AS "q2") FROM "a") )"
                R"(UNPIVOT INCLUDE NULLS ("sales" FOR "quarter" IN ("q1", "q2")))", nullptr},
        SqlCase{"unpivot_only_commas", "xf.unpivot", R"({"columns": " , ,"})", kOne, nullptr,
                "Unpivot needs the columns to unpivot"},
        SqlCase{"unpivot_empty_array", "xf.unpivot", R"({"columns": []})", kOne, nullptr,
                "Unpivot needs the columns to unpivot"},
        SqlCase{"unpivot_no_main", "xf.unpivot", R"({"columns": ["q1"]})", kLookupOnly, nullptr,
                "xf.unpivot is missing its input connection"},
        SqlCase{"zip", "xf.zip", R"({"headingsColumn": "h", "valuesColumn": "rows"})", kOne,
                R"(SELECT * EXCLUDE (__sorbel_rid) FROM (PIVOT (SELECT __sorbel_ex.__sorbel_rid, __sorbel_ex.__sorbel_h[__sorbel_i] AS __sorbel_key, __sorbel_ex.__sorbel_v[__sorbel_i] AS __sorbel_val FROM (SELECT row_number() OVER () AS __sorbel_rid, "h" AS __sorbel_h, __sorbel_rv AS __sorbel_v FROM "a", UNNEST("rows") AS __sorbel_t(__sorbel_rv)) __sorbel_ex, UNNEST(range(1, len(__sorbel_ex.__sorbel_h) + 1)) AS __sorbel_g(__sorbel_i)) ON __sorbel_key USING first(__sorbel_val) GROUP BY __sorbel_rid ORDER BY __sorbel_rid))",
                nullptr},
        SqlCase{"zip_no_headings", "xf.zip", R"({"valuesColumn": "rows"})", kOne, nullptr,
                "Zip needs a headings column (a list of column names)"},
        SqlCase{"zip_no_values", "xf.zip", R"({"headingsColumn": "h"})", kOne, nullptr,
                "Zip needs a values column (a list of row arrays)"},
        SqlCase{"transpose_casts_before_unpivot", "xf.transpose", "{}", kOne,
                R"(SELECT * FROM (PIVOT (FROM (SELECT CAST(COLUMNS(*) AS VARCHAR), 'r' || CAST(ROW_NUMBER() OVER () AS VARCHAR) AS _row FROM "a") UNPIVOT INCLUDE NULLS (val FOR colname IN (COLUMNS(* EXCLUDE _row)))) ON _row USING first(val) GROUP BY colname))",
                nullptr},
        SqlCase{"transpose_no_main", "xf.transpose", "{}", {}, nullptr,
                "xf.transpose is missing its input connection"},
        SqlCase{"denorm_two_columns", "xf.denorm", R"({"groupBy": "g", "aggregateColumns": ["x", "y"]})", kOne,
                R"(SELECT "g", string_agg(CAST("x" AS VARCHAR), ', ' ORDER BY "x", "y") AS "x", string_agg(CAST("y" AS VARCHAR), ', ' ORDER BY "x", "y") AS "y" FROM "a" GROUP BY "g")",
                nullptr},
        SqlCase{"denorm_quote_separator", "xf.denorm",
                R"({"groupBy": ["g", "h"], "aggregateColumns": "x", "separator": "'"})", kOne,
                R"(SELECT "g", "h", string_agg(CAST("x" AS VARCHAR), '''' ORDER BY "x") AS "x" FROM "a" GROUP BY "g", "h")",
                nullptr},
        SqlCase{"denorm_empty_separator", "xf.denorm",
                R"({"groupBy": "g", "aggregateColumns": "x", "separator": ""})", kOne,
                R"(SELECT "g", string_agg(CAST("x" AS VARCHAR), '' ORDER BY "x") AS "x" FROM "a" GROUP BY "g")",
                nullptr},
        SqlCase{"denorm_group_checked_first", "xf.denorm", R"({"groupBy": [], "aggregateColumns": []})", kOne,
                nullptr, "Denormalize needs group-by columns"},
        SqlCase{"denorm_no_aggregates", "xf.denorm", R"({"groupBy": "g"})", kOne, nullptr,
                "Denormalize needs columns to aggregate"},
        SqlCase{"norm_default_comma", "xf.norm", R"({"column": "tags"})", kOne,
                R"(SELECT * EXCLUDE ("tags"), unnest(CASE WHEN "tags" IS NULL THEN [NULL] ELSE string_split(CAST("tags" AS VARCHAR), ',') END) AS "tags" FROM "a")",
                nullptr},
        SqlCase{"norm_semicolon", "xf.norm", R"({"column": "tags", "separator": ";"})", kOne,
                R"(SELECT * EXCLUDE ("tags"), unnest(CASE WHEN "tags" IS NULL THEN [NULL] ELSE string_split(CAST("tags" AS VARCHAR), ';') END) AS "tags" FROM "a")",
                nullptr},
        SqlCase{"norm_list_column", "xf.norm", R"({"column": "tags", "separator": ""})", kOne,
                R"(SELECT * EXCLUDE ("tags"), unnest(CASE WHEN "tags" IS NULL OR length("tags") = 0 THEN [NULL] ELSE "tags" END) AS "tags" FROM "a")",
                nullptr},
        SqlCase{"norm_no_column", "xf.norm", R"({"column": ""})", kOne, nullptr,
                "Normalize needs a column to split"},
        SqlCase{"norm_no_main", "xf.norm", R"({"column": "x"})", {}, nullptr,
                "xf.norm is missing its input connection"}),
    case_name);

// --------------------------------------------------------------- change comparison

constexpr const char* kScd2Default =
    R"(WITH prev_current AS (SELECT * FROM "b" WHERE "is_current"), prev_history AS (SELECT * FROM "b" WHERE NOT "is_current"), )"
    R"(to_close AS (SELECT p.* FROM prev_current p LEFT JOIN "a" c ON p."id" = c."id" WHERE c."id" IS NULL OR (p."name" IS DISTINCT FROM c."name")), )"
    R"(to_keep AS (SELECT p.* FROM prev_current p INNER JOIN "a" c ON p."id" = c."id" WHERE p."name" IS NOT DISTINCT FROM c."name"), )"
    R"(to_insert AS (SELECT c.* FROM "a" c LEFT JOIN prev_current p ON p."id" = c."id" WHERE p."id" IS NULL OR (p."name" IS DISTINCT FROM c."name")) )"
    R"(SELECT * FROM prev_history UNION ALL SELECT * FROM to_keep UNION ALL SELECT * REPLACE (CURRENT_TIMESTAMP AS "valid_to", FALSE AS "is_current") FROM to_close )"
    R"(UNION ALL SELECT *, CURRENT_TIMESTAMP AS "valid_from", NULL::TIMESTAMP AS "valid_to", TRUE AS "is_current" FROM to_insert)";

// With two keys and two compare columns, the joins AND the keys, to_close ORs the differences and
// to_keep ANDs the equalities. The two conditions are exact opposites, NULLs included, so a
// matched current row lands in only one of them. If x goes from 5 to 6, the old row is closed with
// "to" set and "cur" FALSE, and the new one is inserted as current. A key gone from "a" is only
// closed. Testing "k1" for NULL is enough, since an unmatched LEFT JOIN nulls the whole side.
// UNION ALL pairs columns by position, so "b" must end in from, to, cur.
constexpr const char* kScd2Named =
    R"(WITH prev_current AS (SELECT * FROM "b" WHERE "cur"), prev_history AS (SELECT * FROM "b" WHERE NOT "cur"), )"
    R"(to_close AS (SELECT p.* FROM prev_current p LEFT JOIN "a" c ON p."k1" = c."k1" AND p."k2" = c."k2" WHERE c."k1" IS NULL OR (p."x" IS DISTINCT FROM c."x" OR p."y" IS DISTINCT FROM c."y")), )"
    R"(to_keep AS (SELECT p.* FROM prev_current p INNER JOIN "a" c ON p."k1" = c."k1" AND p."k2" = c."k2" WHERE p."x" IS NOT DISTINCT FROM c."x" AND p."y" IS NOT DISTINCT FROM c."y"), )"
    R"(to_insert AS (SELECT c.* FROM "a" c LEFT JOIN prev_current p ON p."k1" = c."k1" AND p."k2" = c."k2" WHERE p."k1" IS NULL OR (p."x" IS DISTINCT FROM c."x" OR p."y" IS DISTINCT FROM c."y")) )"
    R"(SELECT * FROM prev_history UNION ALL SELECT * FROM to_keep UNION ALL SELECT * REPLACE (CURRENT_TIMESTAMP AS "to", FALSE AS "cur") FROM to_close )"
    R"(UNION ALL SELECT *, CURRENT_TIMESTAMP AS "from", NULL::TIMESTAMP AS "to", TRUE AS "cur" FROM to_insert)";

// Here "a" is the new data and "b" the previous state. Diff uses a FULL OUTER JOIN and coalesces
// the keys, because a deleted row has no cur side and would otherwise lose its key. Comparisons
// use IS DISTINCT FROM, so a change from NULL to 5 counts as 'updated'. Only the JSON boolean
// false keeps unchanged rows; the text "false" still filters them out. Diff, SCD2 and SCD3 refuse
// a set without columns to compare or track, whereas upsert accepts it and then returns new keys
// only.
INSTANTIATE_TEST_SUITE_P(
    ChangeComparison, BuilderSql,
    testing::Values(
        SqlCase{"diff_rejects_unchanged_by_default", "xf.cdc.diff",
                R"({"naturalKey": "id", "compareColumns": "name, price", "rejectUnchanged": "false"})", kTwo,
                R"(SELECT * FROM (SELECT COALESCE(cur."id", prev."id") AS "id", cur.* EXCLUDE ("id"), CASE WHEN prev."id" IS NULL THEN 'inserted' WHEN cur."id" IS NULL THEN 'deleted' WHEN (cur."name" IS DISTINCT FROM prev."name" OR cur."price" IS DISTINCT FROM prev."price") THEN 'updated' ELSE 'unchanged' END AS change_type FROM "a" cur FULL OUTER JOIN "b" prev ON cur."id" = prev."id") WHERE change_type != 'unchanged')",
                nullptr},
        SqlCase{"diff_keeps_unchanged", "xf.cdc.diff",
                R"({"naturalKey": ["id", "v"], "compareColumns": ["n"], "rejectUnchanged": false})", kTwo,
                R"(SELECT COALESCE(cur."id", prev."id") AS "id", COALESCE(cur."v", prev."v") AS "v", cur.* EXCLUDE ("id", "v"), CASE WHEN prev."id" IS NULL THEN 'inserted' WHEN cur."id" IS NULL THEN 'deleted' WHEN (cur."n" IS DISTINCT FROM prev."n") THEN 'updated' ELSE 'unchanged' END AS change_type FROM "a" cur FULL OUTER JOIN "b" prev ON cur."id" = prev."id" AND cur."v" = prev."v")",
                nullptr},
        SqlCase{"diff_no_main", "xf.cdc.diff", "{}", kLookupOnly, nullptr,
                "Diff Detect needs a 'new' input on the main port"},
        SqlCase{"diff_no_previous", "xf.cdc.diff", "{}", kMainOnly, nullptr,
                "Diff Detect needs a 'previous' input (connect it to the previous port)"},
        SqlCase{"diff_no_key", "xf.cdc.diff", R"({"compareColumns": "x"})", kTwo, nullptr,
                "Diff Detect needs natural key columns"},
        SqlCase{"diff_no_compare", "xf.cdc.diff", R"({"naturalKey": "id"})", kTwo, nullptr,
                "Diff Detect needs compare columns (the columns to check for changes); without them every "
                "changed row would be dropped as 'unchanged'"},
        SqlCase{"upsert_new_keys_only", "xf.cdc.upsert", R"({"naturalKey": "id"})", kTwo,
                R"(SELECT cur.* FROM "a" cur LEFT JOIN "b" p ON cur."id" = p."id" WHERE p."id" IS NULL)", nullptr},
        SqlCase{"upsert_changed_rows", "xf.cdc.upsert", R"({"naturalKey": "id", "compareColumns": "x,y"})", kTwo,
                R"(SELECT cur.* FROM "a" cur LEFT JOIN "b" p ON cur."id" = p."id" WHERE p."id" IS NULL OR (cur."x" IS DISTINCT FROM p."x" OR cur."y" IS DISTINCT FROM p."y"))",
                nullptr},
        SqlCase{"upsert_no_main", "xf.cdc.upsert", "{}", kLookupOnly, nullptr,
                "xf.cdc.upsert is missing its input connection"},
        SqlCase{"upsert_no_previous", "xf.cdc.upsert", "{}", kMainOnly, nullptr,
                "Upsert needs a 'previous' input on the lookup port"},
        SqlCase{"upsert_no_key", "xf.cdc.upsert", "{}", kTwo, nullptr, "Upsert needs natural key columns"},
        SqlCase{"scd1", "xf.cdc.scd1", R"({"naturalKey": "id"})", kTwo,
                R"(SELECT * FROM "a" UNION ALL BY NAME SELECT * FROM "b" p WHERE NOT EXISTS (SELECT 1 FROM "a" c WHERE p."id" = c."id"))",
                nullptr},
        SqlCase{"scd1_no_previous", "xf.cdc.scd1", "{}", kMainOnly, nullptr,
                "SCD1 needs a 'previous' input on the lookup port"},
        SqlCase{"scd1_no_key", "xf.cdc.scd1", "{}", kTwo, nullptr, "SCD1 needs natural key columns"},
        SqlCase{"scd2_default_names", "xf.cdc.scd2",
                R"({"naturalKey": "id", "compareColumns": "name", "validToColumn": ""})", kTwo, kScd2Default, nullptr},
        SqlCase{"scd2_named_columns", "xf.cdc.scd2",
                R"({"naturalKey": "k1,k2", "compareColumns": ["x", "y"], "validFromColumn": "from", "validToColumn": "to", "isCurrentColumn": "cur"})",
                kTwo, kScd2Named, nullptr},
        SqlCase{"scd2_no_main", "xf.cdc.scd2", "{}", kLookupOnly, nullptr,
                "xf.cdc.scd2 is missing its input connection"},
        SqlCase{"scd2_no_previous", "xf.cdc.scd2", "{}", kMainOnly, nullptr,
                "SCD2 needs a 'previous' input on the lookup port (the current history table)"},
        SqlCase{"scd2_no_key", "xf.cdc.scd2", R"({"compareColumns": "x"})", kTwo, nullptr,
                "SCD2 needs natural key columns"},
        SqlCase{"scd2_no_compare", "xf.cdc.scd2", R"({"naturalKey": "id"})", kTwo, nullptr,
                "SCD2 needs at least one compare column to detect changes"},
        SqlCase{"scd3_natural_key_and_compare", "xf.cdc.scd3",
                R"({"naturalKey": "id", "compareColumns": "price, qty", "effectiveDateColumn": "  "})", kTwo,
                R"(SELECT c.*, p."price" AS "previous_price", p."qty" AS "previous_qty" FROM "a" c LEFT JOIN "b" p ON p."id" = c."id")",
                nullptr},
        SqlCase{"scd3_fallback_keys_and_effective_date", "xf.cdc.scd3",
                R"({"naturalKey": "", "keyColumns": "id", "trackColumns": "price", "effectiveDateColumn": " eff "})",
                kTwo,
                R"(SELECT c.*, p."price" AS "previous_price", CURRENT_TIMESTAMP AS "eff" FROM "a" c LEFT JOIN "b" p ON p."id" = c."id")",
                nullptr},
        SqlCase{"scd3_no_previous", "xf.cdc.scd3", "{}", kMainOnly, nullptr,
                "SCD3 needs a 'previous' input on the lookup port (the prior snapshot)"},
        SqlCase{"scd3_no_key", "xf.cdc.scd3", "{}", kTwo, nullptr, "SCD3 needs key columns (naturalKey)"},
        SqlCase{"scd3_no_tracked", "xf.cdc.scd3", R"({"keyColumns": "id"})", kTwo, nullptr,
                "SCD3 needs at least one column to track a previous value for (compareColumns)"}),
    case_name);

// ------------------------------------------------------------------------------ joins

INSTANTIATE_TEST_SUITE_P(
    Joins, BuilderSql,
    testing::Values(
        SqlCase{"same_names_use_using", "xf.join", R"({"leftKey": "id", "rightKey": "id"})", kTwo,
                R"(SELECT * FROM "a" m INNER JOIN "b" r USING ("id"))", nullptr},
        SqlCase{"case_differs_uses_on", "xf.join.inner", R"({"leftKey": "id", "rightKey": "ID"})", kTwo,
                R"(SELECT COALESCE(m."id", r."ID") AS "id", m.* EXCLUDE ("id"), r.* EXCLUDE ("ID") FROM "a" m INNER JOIN "b" r ON m."id" = r."ID")",
                nullptr},
        SqlCase{"two_pairs_left", "xf.join.left", R"({"leftKey": "customer_id, region", "rightKey": "id,region_code"})",
                kTwo,
                R"(SELECT COALESCE(m."customer_id", r."id") AS "customer_id", COALESCE(m."region", r."region_code") AS "region", m.* EXCLUDE ("customer_id", "region"), r.* EXCLUDE ("id", "region_code") FROM "a" m LEFT JOIN "b" r ON m."customer_id" = r."id" AND m."region" = r."region_code")",
                nullptr},
        SqlCase{"lookup_join_type_right", "xf.lookup", R"({"leftKey": "k", "rightKey": "k", "joinType": "right"})",
                kTwo, R"(SELECT * FROM "a" m RIGHT JOIN "b" r USING ("k"))", nullptr},
        SqlCase{"lookup_unknown_join_type_keeps_left", "xf.lookup",
                R"({"leftKey": "k", "rightKey": "k", "joinType": "Right"})", kTwo,
                R"(SELECT * FROM "a" m LEFT JOIN "b" r USING ("k"))", nullptr},
        SqlCase{"lookup_cross_is_not_a_kind", "xf.lookup.outer",
                R"({"leftKey": "k", "rightKey": "k", "joinType": "cross"})", kTwo,
                R"(SELECT * FROM "a" m LEFT JOIN "b" r USING ("k"))", nullptr},
        SqlCase{"join_type_outer", "xf.join", R"({"leftKey": "k", "rightKey": "k", "joinType": "outer"})", kTwo,
                R"(SELECT * FROM "a" m FULL OUTER JOIN "b" r USING ("k"))", nullptr},
        SqlCase{"join_outer_id", "xf.join.outer", R"({"leftKey": "k", "rightKey": "k"})", kTwo,
                R"(SELECT * FROM "a" m FULL OUTER JOIN "b" r USING ("k"))", nullptr},
        SqlCase{"join_full_id", "xf.join.full", R"({"leftKey": "k", "rightKey": "k"})", kTwo,
                R"(SELECT * FROM "a" m FULL OUTER JOIN "b" r USING ("k"))", nullptr},
        SqlCase{"join_right_id", "xf.join.right", R"({"leftKey": "k", "rightKey": "k"})", kTwo,
                R"(SELECT * FROM "a" m RIGHT JOIN "b" r USING ("k"))", nullptr},
        SqlCase{"multiple_keys_only", "xf.join", R"({"multipleKeys": [{"key": " id "}]})", kTwo,
                R"(SELECT * FROM "a" m INNER JOIN "b" r USING ("id"))", nullptr},
        SqlCase{"multiple_keys_not_added_twice", "xf.join",
                R"({"leftKey": "a1", "rightKey": "b1", "multipleKeys": [{"key": "a1", "value": "b1"}, {"key": "", "value": "z"}, {"key": "a2", "value": "b2"}]})",
                kTwo,
                R"(SELECT COALESCE(m."a1", r."b1") AS "a1", COALESCE(m."a2", r."b2") AS "a2", m.* EXCLUDE ("a1", "a2"), r.* EXCLUDE ("b1", "b2") FROM "a" m INNER JOIN "b" r ON m."a1" = r."b1" AND m."a2" = r."b2")",
                nullptr},
        SqlCase{"key_names_are_quoted_not_sql", "xf.join",
                R"J({"leftKey": "lower(email), we\"ird", "rightKey": "lower(email), x"})J", kTwo,
                R"J(SELECT COALESCE(m."lower(email)", r."lower(email)") AS "lower(email)", COALESCE(m."we""ird", r."x") AS "we""ird", m.* EXCLUDE ("lower(email)", "we""ird"), r.* EXCLUDE ("lower(email)", "x") FROM "a" m INNER JOIN "b" r ON m."lower(email)" = r."lower(email)" AND m."we""ird" = r."x")J",
                nullptr},
        SqlCase{"lookup_from_numbered_port", "xf.join", R"({"leftKey": "k", "rightKey": "k"})",
                NodeInputs{{"lookup", {}}, {"lookup_1", {"c"}}, {"main", {"a"}}},
                R"(SELECT * FROM "a" m INNER JOIN "c" r USING ("k"))", nullptr},
        SqlCase{"count_mismatch_beats_multiple_keys", "xf.join",
                R"({"leftKey": "a, b", "rightKey": "x", "multipleKeys": [{"key": "c"}]})", kTwo, nullptr,
                "join: leftKey and rightKey must have the same number of columns (got 2 vs 1)"},
        SqlCase{"empty_right_key_is_a_count_mismatch", "xf.join", R"({"leftKey": "a", "rightKey": ""})", kTwo,
                nullptr, "join: leftKey and rightKey must have the same number of columns (got 1 vs 0)"},
        SqlCase{"no_key_at_all", "xf.join", R"({"multipleKeys": [{"value": "x"}]})", kTwo, nullptr,
                "join: a join key is required (set Left/Right key or the multi-column key table)"},
        SqlCase{"a_key_that_is_no_name_is_named", "xf.join", R"({"leftKey": 3, "multipleKeys": [{"value": "x"}]})", kTwo,
                nullptr, "join: leftKey must be a column name, comma-separated names or a list of names, got 3"},
        SqlCase{"join_no_main", "xf.join", R"({"leftKey": "k", "rightKey": "k"})", kLookupOnly, nullptr,
                "join: missing main input"},
        SqlCase{"join_no_lookup", "xf.lookup", R"({"leftKey": "k", "rightKey": "k"})", kMainOnly, nullptr,
                "join: missing lookup input"},
        SqlCase{"semi", "xf.semi", R"({"leftKey": "id", "rightKey": "cid"})", kTwo,
                R"(SELECT * FROM "a" m WHERE EXISTS (SELECT 1 FROM "b" r WHERE m."id" = r."cid"))", nullptr},
        SqlCase{"anti_two_keys", "xf.anti.join", R"({"leftKey": "id, d", "rightKey": "cid, d"})", kTwo,
                R"(SELECT * FROM "a" m WHERE NOT EXISTS (SELECT 1 FROM "b" r WHERE m."id" = r."cid" AND m."d" = r."d"))",
                nullptr},
        SqlCase{"semi_join_id", "xf.semi.join", R"({"leftKey": "id", "rightKey": "id"})", kTwo,
                R"(SELECT * FROM "a" m WHERE EXISTS (SELECT 1 FROM "b" r WHERE m."id" = r."id"))", nullptr},
        SqlCase{"anti_id", "xf.anti", R"({"leftKey": "id", "rightKey": "id"})", kTwo,
                R"(SELECT * FROM "a" m WHERE NOT EXISTS (SELECT 1 FROM "b" r WHERE m."id" = r."id"))", nullptr},
        SqlCase{"semi_no_main", "xf.semi", "{}", kLookupOnly, nullptr, "semi: missing main input"},
        SqlCase{"anti_no_lookup", "xf.anti", "{}", kMainOnly, nullptr, "semi: missing lookup input"},
        SqlCase{"anti_numeric_left_key", "xf.anti", R"({"leftKey": 1, "rightKey": "id"})", kTwo, nullptr,
                "semi: leftKey required"},
        SqlCase{"semi_ignores_multiple_keys", "xf.semi", R"({"multipleKeys": [{"key": "id"}]})", kTwo, nullptr,
                "semi: leftKey required"},
        SqlCase{"semi_no_right_key", "xf.semi", R"({"leftKey": "id"})", kTwo, nullptr, "semi: rightKey required"},
        SqlCase{"semi_empty_keys", "xf.semi", R"({"leftKey": "id", "rightKey": " , "})", kTwo, nullptr,
                "semi: keys cannot be empty"},
        SqlCase{"semi_count_mismatch", "xf.semi", R"({"leftKey": "a,b", "rightKey": "c"})", kTwo, nullptr,
                "semi: leftKey and rightKey must have the same number of columns (got 2 vs 1)"}),
    case_name);

// ----------------------------------------------------------------------------- mapper

const NodeInputs kOrders{{"main", {"orders"}}};
// The second name on lookup_1 is there to be passed over: the expected queries read only
// "customers". Once lookups are configured, port prefixes turn into quoted table names, so
// main.amount * lookup_1.rate becomes "orders"."amount" * "customers"."rate", and a bare key such
// as day gets the table of its own side. A lookup without a joinType is a LEFT JOIN, and the only
// values accepted are 'inner' and 'left'.
const NodeInputs kOrdersWithLookups{
    {"lookup_1", {"customers", "ignored"}}, {"lookup_2", {"rates"}}, {"main", {"orders"}}};

// The query gets two levels when an output name also occurs in an expression. For amount = amount
// * 2 and total = amount + 1, the inner SELECT names its results __m0 and __m1, so both
// expressions read the source column: an amount of 10 gives 20 and 11, not 21. A filter with a
// window function goes to QUALIFY, as WHERE cannot hold one. A top-level filter, even a blank one,
// takes precedence over the filter inside mapper. Casts depend on the exact type name: "float64"
// adds one, "Float64" does not.
INSTANTIATE_TEST_SUITE_P(
    Mapper, BuilderSql,
    testing::Values(
        SqlCase{"one_select_strips_main", "xf.map",
                R"J({"expressions": [{"key": "total", "value": "amount * 1.08"}, {"key": "city_upper", "value": "upper(main.city)"}]})J",
                kOrders, R"(SELECT (amount * 1.08) AS "total", (upper(city)) AS "city_upper" FROM "orders")", nullptr},
        SqlCase{"own_name_gives_two_levels", "xf.map", R"J({"expressions": {"name": "upper(main.name)"}})J", kOrders,
                R"(SELECT "__m0" AS "name" FROM (SELECT (upper(name)) AS "__m0" FROM "orders") AS "__map")", nullptr},
        SqlCase{"other_output_name_gives_two_levels", "xf.map",
                R"({"expressions": {"amount": "amount * 2", "total": "amount + 1"}, "filter": "amount > 0"})", kOrders,
                R"(SELECT "__m0" AS "amount", "__m1" AS "total" FROM (SELECT (amount * 2) AS "__m0", (amount + 1) AS "__m1" FROM "orders" WHERE (amount > 0)) AS "__map")",
                nullptr},
        SqlCase{"object_keeps_member_order", "xf.map", R"({"expressions": {"z": "1", " ": "2", "a": "", "b": 3, "c": "2"}})",
                kOrders, R"(SELECT (1) AS "z", (2) AS "c" FROM "orders")", nullptr},
        SqlCase{"visual_outputs_with_casts", "xf.map",
                R"({"expressions": [{"key": "x", "value": "  "}], "mapper": {"outputs": [{"name": "n", "expression": "qty", "type": " int32 "}, {"name": "d", "expr": "price", "type": "float64"}, {"name": "u", "expr": "price", "type": "double"}, {"name": "w", "expr": "price", "type": "Float64"}]}})",
                kOrders,
                R"(SELECT CAST((qty) AS INTEGER) AS "n", CAST((price) AS DOUBLE) AS "d", (price) AS "u", (price) AS "w" FROM "orders")",
                nullptr},
        // An output the mapper cannot read (an expression that is no text hides `expr`) fails, as
        // does one that is not a record, rather than leaving its column out.
        SqlCase{"visual_output_without_an_expression", "xf.map",
                R"({"mapper": {"outputs": [{"name": "n", "expression": "qty"}, {"name": "v", "expression": 5, "expr": "price"}]}})",
                kOrders, nullptr,
                "Map: mapper: outputs: entry 2 does not give a \"name\" and an \"expression\" as texts"},
        SqlCase{"visual_output_not_a_record", "xf.map", R"({"mapper": "{\"outputs\": [\"qty\"]}"})", kOrders, nullptr,
                "Map: mapper: outputs: entry 1 is not an object"},
        SqlCase{"window_filter_qualifies", "xf.map",
                R"({"expressions": {"id": "main.id"}, "mapper": {"filter": "x"}, "filter": "row_number() OVER (PARTITION BY main.id ORDER BY ts) = 1"})",
                kOrders,
                R"(SELECT "__m0" AS "id" FROM (SELECT (id) AS "__m0" FROM "orders" QUALIFY (row_number() OVER (PARTITION BY id ORDER BY ts) = 1)) AS "__map")",
                nullptr},
        SqlCase{"filter_only_passes_rows_through", "xf.map", R"({"mapper": {"filter": " amount > 0 "}})", kOrders,
                R"(SELECT * FROM "orders" WHERE (amount > 0))", nullptr},
        SqlCase{"blank_filter_hides_visual_filter", "xf.map", R"({"filter": "  ", "mapper": {"filter": "amount > 0"}})",
                kOrders, R"(SELECT * FROM "orders")", nullptr},
        SqlCase{"lookups_form", "xf.map",
                R"({"expressions": {"total": "main.amount * lookup_1.rate", "name": "lookup_1.\"Full Name\""},
                    "lookups": [{"port": "lookup_1", "leftKey": "customer_id", "rightKey": "id", "joinType": "inner"},
                                {"port": " lookup_2 ", "leftKey": "lower(main.cur), day", "rightKey": "code, lookup_2.day"}],
                    "filter": "lookup_2.rate > 0"})",
                kOrdersWithLookups,
                R"(SELECT ("orders"."amount" * "customers"."rate") AS "total", ("customers"."Full Name") AS "name" FROM "orders" INNER JOIN "customers" ON "orders"."customer_id" = "customers"."id" LEFT JOIN "rates" ON lower("orders"."cur") = "rates"."code" AND "orders"."day" = "rates"."day" WHERE ("rates"."rate" > 0))",
                nullptr},
        // Each expression stays one operand: text that would close its parentheses is refused.
        SqlCase{"output_that_ends_the_statement", "xf.map", R"J({"expressions": {"a": "1); COPY (SELECT 1) TO 'f'; SELECT (1"}})J",
                kOrders, nullptr,
                "Map: the expression is not one SQL expression (a ')' it did not open, a ';', or an unclosed quote "
                "or comment): 1); COPY (SELECT 1) TO 'f'; SELECT (1"},
        SqlCase{"filter_that_ends_the_statement", "xf.map", R"J({"filter": "a > 1; DROP TABLE t"})J", kOrders, nullptr,
                "Map: the expression is not one SQL expression (a ')' it did not open, a ';', or an unclosed quote "
                "or comment): a > 1; DROP TABLE t"},
        SqlCase{"key_that_closes_the_condition", "xf.map",
                R"J({"expressions": {"a": "1"}, "lookups": [{"port": "lookup_1", "leftKey": "lower(k))", "rightKey": "k"}]})J",
                kOrdersWithLookups, nullptr,
                "Map: lookup 'lookup_1' key is not one SQL expression (a ')' it did not open, a ';', or an unclosed "
                "quote or comment): lower(k))"},
        SqlCase{"lookups_form_casts", "xf.map",
                R"({"mapper": {"outputs": [{"name": "r", "expression": "lookup_1.rate", "type": "decimal"}]},
                    "lookups": [{"port": "lookup_1", "leftKey": "k", "rightKey": "k"}]})",
                kOrdersWithLookups,
                R"(SELECT CAST(("customers"."rate") AS DECIMAL) AS "r" FROM "orders" LEFT JOIN "customers" ON "orders"."k" = "customers"."k")",
                nullptr},
        SqlCase{"no_main", "xf.map", "{}", NodeInputs{{"lookup_1", {"c"}}}, nullptr, "mapper: missing main input"},
        SqlCase{"lookup_without_port", "xf.map", R"({"lookups": [{"port": " ", "leftKey": "a", "rightKey": "a"}]})",
                kOrdersWithLookups, nullptr, "Map: lookups: entry 1 names no port (give \"port\" as a text, e.g. lookup_1)"},
        SqlCase{"lookup_port_not_wired", "xf.map", R"({"lookups": [{"port": "lookup_3", "leftKey": "a", "rightKey": "a"}]})",
                kOrdersWithLookups, nullptr,
                "Map: lookup config references port 'lookup_3' but no input is wired into it"},
        SqlCase{"lookup_keys_missing", "xf.map", R"({"lookups": [{"port": "lookup_1", "leftKey": "a"}]})",
                kOrdersWithLookups, nullptr, "Map: lookup 'lookup_1' needs leftKey and rightKey"},
        SqlCase{"lookup_key_counts", "xf.map",
                R"J({"lookups": [{"port": "lookup_1", "leftKey": "a", "rightKey": "b"}, {"port": "lookup_2", "leftKey": "a, concat(b, ',')", "rightKey": "b"}]})J",
                kOrdersWithLookups, nullptr,
                "Map: lookup 'lookup_2' leftKey and rightKey must have the same number of columns (got 2 vs 1)"},
        SqlCase{"lookup_join_type", "xf.map",
                R"({"lookups": [{"port": "lookup_1", "leftKey": "a", "rightKey": "b", "joinType": "right"}]})",
                kOrdersWithLookups, nullptr, "Map: lookup 'lookup_1' joinType must be 'inner' or 'left' (got 'right')"},
        SqlCase{"unconfigured_port", "xf.map",
                R"({"expressions": {"x": "lookup_2.name || 'lookup_3.y'", "y": "lookup_1.z"}, "lookups": [{"port": "lookup_1", "leftKey": "a", "rightKey": "b"}]})",
                kOrdersWithLookups, nullptr,
                "Map: an expression references lookup port 'lookup_2', but it is not configured in 'lookups' (add a "
                "lookup with join keys for it)"},
        SqlCase{"port_in_filter_without_lookups", "xf.map", R"({"filter": "lookup_1.ok"})", kOrdersWithLookups, nullptr,
                "Map: an expression references lookup port 'lookup_1', but it is not configured in 'lookups' (add a "
                "lookup with join keys for it)"},
        SqlCase{"lookups_need_outputs", "xf.map", R"({"lookups": [{"port": "lookup_1", "leftKey": "a", "rightKey": "b"}]})",
                kOrdersWithLookups, nullptr, "Map: define at least one output expression when using lookups"}),
    case_name);

// ------------------------------------------------------------------- key readers

TEST(SplitKeyList, CutsAtTopLevelCommasOnly) {
  struct Case {
    const char* text;
    // Expected pieces in input order, with the blanks around each one trimmed and blank pieces
    // dropped. A text of nothing but commas and spaces therefore yields an empty list rather than
    // a list of empty names.
    std::vector<std::string> pieces;
  };
  // A comma cuts only outside quotes and at parenthesis depth zero. In "concat(a, b), c" the first
  // comma is at depth 1 and stays, the second is at depth 0 and cuts. In "a)(,b" the depth goes to
  // -1 and back to 0, so the comma cuts again. Parentheses inside quotes are not counted, which is
  // why the ')' in "f(')', x), y" does not close the call, and a backslash keeps an escaped quote
  // from ending its text.
  const Case cases[] = {
      {"a, b", {"a", "b"}},
      {"concat(a, b), c", {"concat(a, b)", "c"}},
      {"'x,y', z", {"'x,y'", "z"}},
      {R"('it\'s, here', z)", {R"('it\'s, here')", "z"}},
      {" , ,, ", {}},
      {"", {}},
      {"a),b", {"a),b"}},  // a stray ")" leaves the depth below zero: the comma stays inside
      {"a)(,b", {"a)(", "b"}},
      {"f(')', x), y", {"f(')', x)", "y"}},
  };
  // The input is streamed into the message because all entries share this one line, and without it
  // a failure would not tell which text was split wrongly. EXPECT lets the remaining entries run
  // after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(split_key_list(c.text), c.pieces) << c.text;
}

TEST(ParseJoinKeys, PairsTextKeysThenNewTablePairs) {
  // The text keys give the pairs (a, x) and (b, y) first. From the table, (b, y) is already
  // present and is skipped, (a, q) is added because the whole pair is compared and not just the
  // key, and {"key": "c"} without a value pairs c with itself. The plain text "junk" and the
  // numeric key 4 are passed over without an error.
  auto keys = parse_join_keys(J(R"({"leftKey": "a, b", "rightKey": "x, y",
      "multipleKeys": [{"key": "b", "value": "y"}, {"key": "a", "value": "q"}, {"key": "c"}, "junk", {"key": 4}]})"));
  // The result is dereferenced below, so a refusal has to end the test here, with its text in the
  // log.
  ASSERT_TRUE(keys) << keys.error();
  // The two lists are parallel: entry i on the left joins with entry i on the right. That is why
  // "a" is listed twice, once for x and once for q, and why both expectations have to be changed
  // together.
  EXPECT_EQ(keys->left, (std::vector<std::string>{"a", "b", "a", "c"}));
  EXPECT_EQ(keys->right, (std::vector<std::string>{"x", "y", "q", "c"}));
  // A null property set names no key at all, and that is an error rather than an empty pair list,
  // since a join built from no pairs would have no condition.
  EXPECT_FALSE(parse_join_keys(Json()).has_value());
}

// Keys given as a list are those columns, as a comma-separated text is; anything else is told
// by the property's name, not as a key that was never set.
TEST(ParseJoinKeys, ListsAreColumnsAndOtherValuesAreNamed) {
  // List items are trimmed like the pieces of a comma-separated text, so " b " is read as the
  // column b.
  auto listed = parse_join_keys(J(R"({"leftKey": ["a", " b "], "rightKey": ["x", "y"]})"));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->left, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(listed->right, (std::vector<std::string>{"x", "y"}));
  // Each side is read on its own, so a list may face a text as long as both give the same number
  // of columns, here one each.
  auto mixed = parse_join_keys(J(R"({"leftKey": ["a"], "rightKey": "x"})"));
  ASSERT_TRUE(mixed) << mixed.error();
  EXPECT_EQ(mixed->right, (std::vector<std::string>{"x"}));
  // The item number in the message counts from 1 and gives the position; that the bad value is
  // also 2 is a coincidence. Both lists have two entries, so the refusal can come only from the
  // item's type and not from a count mismatch.
  EXPECT_EQ(parse_join_keys(J(R"({"leftKey": ["a", 2], "rightKey": ["x", "y"]})")).error(),
            "join: leftKey is a list, and its item 2 is not a column name");
  // The message names the property and shows its value, instead of treating 7 as no key and
  // reporting a count of 1 vs 0. The semi and anti builders differ here: the Joins table expects a
  // numeric leftKey there to give just "semi: leftKey required".
  EXPECT_EQ(parse_join_keys(J(R"({"leftKey": "a", "rightKey": 7})")).error(),
            "join: rightKey must be a column name, comma-separated names or a list of names, got 7");
}

}  // namespace
}  // namespace sorbel
