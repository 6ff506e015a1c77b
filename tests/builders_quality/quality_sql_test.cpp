// The exact SQL texts of the quality builders and their build-time errors, case by case.

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/builders/node_sql.h"
#include "engine/builders/quality/builders.h"
#include "tests/builders_quality/quality_inputs.h"
#include "tests/support/json_literal.h"

namespace sorbel {
namespace {

using testing_util::J;

using testing_util::kMain;
using testing_util::kMainAndLookup;

struct SqlCase {
  std::string_view name;
  std::string_view id;
  std::string_view props;
  std::string_view sql;
  const NodeInputs* inputs = &kMain;
};

class QualitySql : public testing::TestWithParam<SqlCase> {};

TEST_P(QualitySql, BuildsTheQuery) {
  const auto& c = GetParam();
  auto sql = build_node_sql(c.id, J(c.props), *c.inputs, {}, false);
  ASSERT_TRUE(sql.has_value()) << sql.error();
  EXPECT_EQ(*sql, c.sql);
}


INSTANTIATE_TEST_SUITE_P(
    Validators, QualitySql,
    testing::Values(
        SqlCase{"notnull_two_columns", "qa.notnull", R"({"columns": "a, b"})",
                R"(SELECT * FROM "up" WHERE COALESCE(("a" IS NOT NULL AND "b" IS NOT NULL), FALSE))"},
        SqlCase{"notnull_warn_in_capitals", "qa.notnull", R"({"columns": ["a"], "onFail": "WARN"})",
                R"(SELECT * FROM "up")"},
        SqlCase{"notnull_fail_with_blanks", "qa.notnull", R"({"columns": ["a"], "onFail": " Fail "})",
                R"(SELECT * FROM "up" WHERE COALESCE(("a" IS NOT NULL), FALSE) AND (SELECT CASE WHEN count(*) > 0 THEN error('qa.notnull: ' || CAST(count(*) AS VARCHAR) || ' row(s) failed the check on column "a" and On failure is set to fail; the first: ' || (SELECT string_agg(left(to_json(sorbel_failed)::VARCHAR, 200), '; ') FROM (SELECT * FROM (SELECT * FROM "up" WHERE NOT COALESCE(("a" IS NOT NULL), FALSE)) LIMIT 3) sorbel_failed)) ELSE TRUE END FROM (SELECT * FROM "up" WHERE NOT COALESCE(("a" IS NOT NULL), FALSE))))"},
        SqlCase{"notnull_reject_word_is_plain_pass", "qa.notnull", R"({"columns": ["a"], "onFail": "reject"})",
                R"(SELECT * FROM "up" WHERE COALESCE(("a" IS NOT NULL), FALSE))"},
        SqlCase{"schemavalidate", "qa.schemavalidate", R"({"expectedColumns": ["id"]})",
                R"(SELECT * FROM "up" WHERE COALESCE(("id" IS NOT NULL), FALSE))"},
        SqlCase{"range_min_only", "qa.range", R"({"column": "n", "min": 0})",
                R"(SELECT * FROM "up" WHERE COALESCE(("n" >= 0), FALSE))"},
        SqlCase{"range_strict", "qa.range", R"({"column": "n", "min": 0, "inclusive": false})",
                R"(SELECT * FROM "up" WHERE COALESCE(("n" > 0), FALSE))"},
        SqlCase{"range_string_false_stays_inclusive", "qa.range",
                R"({"column": "n", "min": " 5 ", "max": 9.5, "inclusive": "false"})",
                R"(SELECT * FROM "up" WHERE COALESCE(("n" >= 5 AND "n" <= 9.5), FALSE))"},
        SqlCase{"regex_escapes_pattern_and_column", "qa.regex", R"({"column": "a\"b", "pattern": "it's"})",
                R"(SELECT * FROM "up" WHERE COALESCE((regexp_full_match(CAST("a""b" AS VARCHAR), 'it''s')), FALSE))"},
        SqlCase{"unique_without_tiebreak", "qa.unique", R"({"columns": "id"})",
                R"(SELECT * EXCLUDE (__dq_order) FROM (SELECT * EXCLUDE (__dq_rn) FROM (SELECT *, ROW_NUMBER() OVER (PARTITION BY "id" ORDER BY __dq_order) AS __dq_rn FROM (SELECT *, ROW_NUMBER() OVER () AS __dq_order FROM "up")) WHERE __dq_rn = 1) ORDER BY __dq_order)"},
        SqlCase{"unique_fail_gate", "qa.unique", R"({"columns": "id", "tieBreak": ["ts"], "onFail": "fail"})",
                R"(SELECT * FROM (SELECT * EXCLUDE (__dq_order) FROM (SELECT * EXCLUDE (__dq_rn) FROM (SELECT *, ROW_NUMBER() OVER (PARTITION BY "id" ORDER BY "ts", __dq_order) AS __dq_rn FROM (SELECT *, ROW_NUMBER() OVER () AS __dq_order FROM "up")) WHERE __dq_rn = 1) ORDER BY __dq_order) WHERE (SELECT CASE WHEN count(*) > 0 THEN error('qa.unique: ' || CAST(count(*) AS VARCHAR) || ' row(s) failed the check on column "id" and On failure is set to fail; the first: ' || (SELECT string_agg(left(to_json(sorbel_failed)::VARCHAR, 200), '; ') FROM (SELECT * FROM (SELECT * EXCLUDE (__dq_order) FROM (SELECT * EXCLUDE (__dq_rn) FROM (SELECT *, ROW_NUMBER() OVER (PARTITION BY "id" ORDER BY "ts", __dq_order) AS __dq_rn FROM (SELECT *, ROW_NUMBER() OVER () AS __dq_order FROM "up")) WHERE __dq_rn > 1) ORDER BY __dq_order) LIMIT 3) sorbel_failed)) ELSE TRUE END FROM (SELECT * EXCLUDE (__dq_order) FROM (SELECT * EXCLUDE (__dq_rn) FROM (SELECT *, ROW_NUMBER() OVER (PARTITION BY "id" ORDER BY "ts", __dq_order) AS __dq_rn FROM (SELECT *, ROW_NUMBER() OVER () AS __dq_order FROM "up")) WHERE __dq_rn > 1) ORDER BY __dq_order)))"},
        SqlCase{"outlier_iqr_default", "qa.outlier", R"({"column": "v"})",
                R"(SELECT * EXCLUDE (__dq_q1, __dq_q3) FROM (SELECT *, quantile_cont(CAST("v" AS DOUBLE), 0.25) OVER () AS __dq_q1, quantile_cont(CAST("v" AS DOUBLE), 0.75) OVER () AS __dq_q3 FROM "up") WHERE COALESCE(("v" IS NULL OR CAST("v" AS DOUBLE) BETWEEN (__dq_q1 - 1.5 * (__dq_q3 - __dq_q1)) AND (__dq_q3 + 1.5 * (__dq_q3 - __dq_q1))), TRUE))"},
        SqlCase{"outlier_zscore_warn", "qa.outlier", R"({"column": "v", "method": "zscore", "onFail": "warn"})",
                R"(SELECT * FROM "up")"},
        SqlCase{"outlier_capital_method_is_iqr_sensitivity_text_ignored", "qa.outlier",
                R"({"column": "v", "method": "ZSCORE", "sensitivity": "2"})",
                R"(SELECT * EXCLUDE (__dq_q1, __dq_q3) FROM (SELECT *, quantile_cont(CAST("v" AS DOUBLE), 0.25) OVER () AS __dq_q1, quantile_cont(CAST("v" AS DOUBLE), 0.75) OVER () AS __dq_q3 FROM "up") WHERE COALESCE(("v" IS NULL OR CAST("v" AS DOUBLE) BETWEEN (__dq_q1 - 1.5 * (__dq_q3 - __dq_q1)) AND (__dq_q3 + 1.5 * (__dq_q3 - __dq_q1))), TRUE))"},
        SqlCase{"refintegrity_pass", "qa.refintegrity", R"({"leftKey": " cust ", "rightKey": "id"})",
                R"(SELECT "up".* FROM "up" WHERE EXISTS (SELECT 1 FROM "ref" WHERE "ref"."id" = "up"."cust"))",
                &kMainAndLookup}),
    [](const auto& i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Profiles, QualitySql,
    testing::Values(
        SqlCase{"profile_all", "qa.profile", "{}", R"(SELECT * FROM (SUMMARIZE SELECT * FROM "up"))"},
        SqlCase{"profile_two", "qa.profile", R"({"columns": "a, b"})",
                R"(SELECT * FROM (SUMMARIZE SELECT "a", "b" FROM "up"))"},
        SqlCase{"describe", "qa.describe", "{}", R"(SELECT * FROM (DESCRIBE SELECT * FROM "up"))"},
        SqlCase{"histogram_blank_name_kept", "qa.histogram", R"({"column": " "})",
                R"(SELECT " " AS value, COUNT(*) AS frequency FROM "up" GROUP BY " " ORDER BY frequency DESC, value)"},
        SqlCase{"standardize_defaults", "qa.standardize", R"({"columns": ["name"]})",
                R"(SELECT * REPLACE (TRIM(regexp_replace(CAST("name" AS VARCHAR), '\s+', ' ', 'g')) AS "name") FROM "up")"},
        SqlCase{"standardize_bare_cast", "qa.standardize",
                R"({"columns": ["name"], "trim": false, "collapseWhitespace": false, "case": "UPPER"})",
                R"(SELECT * REPLACE (CAST("name" AS VARCHAR) AS "name") FROM "up")"},
        SqlCase{"standardize_title_trim_string_false", "qa.standardize",
                R"({"columns": "a", "case": "title", "trim": "false", "collapseWhitespace": false})",
                R"(SELECT * REPLACE (TRIM(array_to_string(list_transform(string_split(CAST("a" AS VARCHAR), ' '), lambda w: upper(w[1]) || lower(w[2:])), ' ')) AS "a") FROM "up")"},
        SqlCase{"mask_entries", "qa.mask",
                R"({"masks": [{"column": " ssn ", "mode": "partial", "showLast": 2.5}, {"column": "e", "salt": "it's"}, {"column": "x", "mode": "constant"}, {"column": "y", "mode": "null"}]})",
                R"(SELECT * REPLACE (CASE WHEN CAST("ssn" AS VARCHAR) IS NULL THEN NULL WHEN length(CAST("ssn" AS VARCHAR)) <= 4 THEN repeat('*', length(CAST("ssn" AS VARCHAR))) ELSE repeat('*', length(CAST("ssn" AS VARCHAR)) - 4) || right(CAST("ssn" AS VARCHAR), 4) END AS "ssn", md5('it''s' || CAST("e" AS VARCHAR)) AS "e", '' AS "x", NULL AS "y") FROM "up")"},
        SqlCase{"mask_falls_back_to_own_column", "qa.mask", R"({"masks": " ", "column": "c", "salt": "  "})",
                R"(SELECT * REPLACE (md5(CAST("c" AS VARCHAR)) AS "c") FROM "up")"},
        SqlCase{"mask_entries_as_the_text_the_form_stores", "qa.mask",
                R"({"masks": "[{\"column\": \"ssn\", \"mode\": \"null\"}, {\"column\": \"e\"}]", "column": "c"})",
                R"(SELECT * REPLACE (NULL AS "ssn", md5(CAST("e" AS VARCHAR)) AS "e") FROM "up")"},
        SqlCase{"mask_negative_show_last", "qa.mask", R"({"column": "c", "mode": "partial", "showLast": -2})",
                R"(SELECT * REPLACE (CASE WHEN CAST("c" AS VARCHAR) IS NULL THEN NULL WHEN length(CAST("c" AS VARCHAR)) <= 0 THEN repeat('*', length(CAST("c" AS VARCHAR))) ELSE repeat('*', length(CAST("c" AS VARCHAR)) - 0) || right(CAST("c" AS VARCHAR), 0) END AS "c") FROM "up")"},
        SqlCase{"sample_seeded", "qa.sample.adv", R"({"percent": "12.5", "method": "bernoulli", "seed": 42})",
                R"(SELECT * FROM "up" USING SAMPLE 12.5 PERCENT (bernoulli, 42))"},
        SqlCase{"sample_bounds_accepted", "qa.sample.adv", R"({"percent": 100})",
                R"(SELECT * FROM "up" USING SAMPLE 100 PERCENT (reservoir))"}),
    [](const auto& i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(
    RulesAndGates, QualitySql,
    testing::Values(
        SqlCase{"expect_key_value_range", "qa.expect", R"({"rules": {"amount": "in_range:0,100"}})",
                R"(SELECT expectation, total, failed, CASE WHEN total = 0 THEN 1.0 ELSE CAST(total - failed AS DOUBLE) / total END AS pass_rate, (failed = 0) AS passed FROM (SELECT 'in_range(amount, 0.0, 100.0)' AS expectation, CAST(COUNT(*) AS BIGINT) AS total, CAST(COUNT(*) FILTER (WHERE NOT ("amount" BETWEEN 0.0 AND 100.0)) AS BIGINT) AS failed FROM "up") __dq_scorecard)"},
        SqlCase{"expect_unique_and_set", "qa.expect",
                R"({"rules": [{"column": "id", "check": " unique "}, {"column": "k", "check": "in_set", "args": [1, true, "x", null]}]})",
                R"(SELECT expectation, total, failed, CASE WHEN total = 0 THEN 1.0 ELSE CAST(total - failed AS DOUBLE) / total END AS pass_rate, (failed = 0) AS passed FROM (SELECT 'unique(id)' AS expectation, CAST(COUNT(*) AS BIGINT) AS total, CAST(COUNT(*) FILTER (WHERE NOT __dq_ok) AS BIGINT) AS failed FROM (SELECT (COUNT(*) OVER (PARTITION BY "id") = 1) AS __dq_ok FROM "up") __dq UNION ALL SELECT 'in_set(k, 4 values)' AS expectation, CAST(COUNT(*) AS BIGINT) AS total, CAST(COUNT(*) FILTER (WHERE NOT ("k" IN (1, true, 'x'))) AS BIGINT) AS failed FROM "up") __dq_scorecard)"},
        SqlCase{"contract_two_rules", "qa.contract",
                R"({"rules": [{"column": "id", "check": "not_null"}, {"column": "email", "check": "unique"}]})",
                R"(WITH _sorbel_contract AS MATERIALIZED (SELECT CAST(COUNT(*) FILTER (WHERE NOT ("id" IS NOT NULL)) AS BIGINT) AS f0, (SELECT CAST(COUNT(*) FILTER (WHERE NOT __dq_ok) AS BIGINT) FROM (SELECT (COUNT(*) OVER (PARTITION BY "email") = 1) AS __dq_ok FROM "up") __u1) AS f1 FROM "up" LIMIT 1) SELECT u.* FROM "up" u WHERE (SELECT CASE WHEN (f0 + f1) > 0 THEN error('Data contract violated: ' || concat_ws('; ', CASE WHEN f0 > 0 THEN 'not_null(id): ' || f0 || ' row(s) failed' END, CASE WHEN f1 > 0 THEN 'unique(email): ' || f1 || ' row(s) failed' END)) ELSE 0 END FROM _sorbel_contract) IS NOT NULL)"},
        SqlCase{"freshness_gate", "qa.freshness", R"({"column": " ts ", "maxAge": "24"})",
                R"(WITH _sorbel_freshness AS MATERIALIZED (SELECT CASE WHEN MAX(CAST("ts" AS TIMESTAMP)) IS NULL THEN 'ok' WHEN date_diff('hour', MAX(CAST("ts" AS TIMESTAMP)), CURRENT_TIMESTAMP) <= 24 THEN 'ok' ELSE error('Data is stale: ' || date_diff('hour', MAX(CAST("ts" AS TIMESTAMP)), CURRENT_TIMESTAMP) || ' hours old, threshold 24 hours') END AS result FROM "up") SELECT u.* FROM "up" u WHERE (SELECT result FROM _sorbel_freshness) IS NOT NULL)"},
        SqlCase{"freshness_report_days", "qa.freshness",
                R"({"column": "ts", "maxAge": 1.5, "maxAgeUnit": "days", "mode": "report"})",
                R"(SELECT MAX(CAST("ts" AS TIMESTAMP)) AS max_timestamp, date_diff('day', MAX(CAST("ts" AS TIMESTAMP)), CURRENT_TIMESTAMP) AS age_days, 1.5 AS threshold_days, (date_diff('day', MAX(CAST("ts" AS TIMESTAMP)), CURRENT_TIMESTAMP) <= 1.5) AS is_fresh FROM "up")"}),
    [](const auto& i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Matching, QualitySql,
    testing::Values(
        SqlCase{"survivor_default_mode", "qa.survivor", R"({"groupBy": "customer_id"})",
                R"(SELECT "customer_id", mode(COLUMNS(* EXCLUDE ("customer_id"))) FROM "up" GROUP BY "customer_id")"},
        SqlCase{"survivor_most_recent", "qa.survivor",
                R"({"groupBy": ["k1", "k2"], "rule": "most_recent", "recencyColumn": " ts "})",
                R"(SELECT "k1", "k2", arg_max(COLUMNS(* EXCLUDE ("k1", "k2")), "ts") FROM "up" GROUP BY "k1", "k2")"},
        SqlCase{"matchgroup_blank_key_default", "qa.matchgroup", R"({"leftKey": "  ", "rightKey": "b"})",
                R"(WITH RECURSIVE edges AS (SELECT CAST("id_a" AS VARCHAR) AS s, CAST("b" AS VARCHAR) AS t FROM "up" WHERE "id_a" IS NOT NULL AND "b" IS NOT NULL UNION SELECT CAST("b" AS VARCHAR), CAST("id_a" AS VARCHAR) FROM "up" WHERE "id_a" IS NOT NULL AND "b" IS NOT NULL), nodes AS (SELECT s AS id FROM edges UNION SELECT t AS id FROM edges), reach(id, rep) AS (SELECT id, id FROM nodes UNION SELECT e.t, r.rep FROM reach r JOIN edges e ON e.s = r.id) SELECT id, MIN(rep) AS cluster_id FROM reach GROUP BY id)"},
        SqlCase{"link_single_keys_levenshtein_text_threshold", "qa.link",
                R"({"leftKey": " name ", "rightColumns": "first, last", "algorithm": "levenshtein", "threshold": "0.9"})",
                R"(WITH a AS (SELECT concat_ws(' ', "name") AS _show, lower(concat_ws(' ', "name")) AS _key FROM "up"), b AS (SELECT concat_ws(' ', "first", "last") AS _show, lower(concat_ws(' ', "first", "last")) AS _key FROM "ref") SELECT a._show AS left_key, b._show AS right_key, round((1.0 - levenshtein(a._key, b._key)::DOUBLE / GREATEST(length(a._key), length(b._key), 1)), 4) AS score FROM a CROSS JOIN b WHERE (1.0 - levenshtein(a._key, b._key)::DOUBLE / GREATEST(length(a._key), length(b._key), 1)) >= 0.85 ORDER BY score DESC, left_key, right_key)",
                &kMainAndLookup},
        SqlCase{"dedupe_threshold_one", "qa.dedupe", R"({"columns": ["n"], "algorithm": "Levenshtein", "threshold": 1})",
                R"(WITH ranked AS MATERIALIZED (SELECT *, lower(concat_ws(' ', "n")) AS _key, ROW_NUMBER() OVER (ORDER BY lower(concat_ws(' ', "n"))) AS _rn FROM "up") SELECT a.* EXCLUDE (_key, _rn) FROM ranked a WHERE NOT EXISTS (SELECT 1 FROM ranked b WHERE b._rn < a._rn AND jaro_winkler_similarity(a._key, b._key) >= 1))"},
        SqlCase{"match", "qa.match", R"({"columns": "a,b", "threshold": 0.9})",
                R"(WITH k AS MATERIALIZED (SELECT *, lower(concat_ws(' ', "a", "b")) AS _key, ROW_NUMBER() OVER () AS _rn FROM "up") SELECT a.* EXCLUDE (_key, _rn), b._key AS matched_key, round(jaro_winkler_similarity(a._key, b._key), 4) AS match_score FROM k a JOIN k b ON a._rn < b._rn AND jaro_winkler_similarity(a._key, b._key) >= 0.9)"},
        SqlCase{"block_self_pairing_ignores_right_id", "qa.block",
                R"({"leftId": "id", "rightId": "other", "rules": {"empty": "", "o'k": "pc, sn"}, "carryColumns": "name"})",
                R"(SELECT * FROM (SELECT l."id" AS id_a, r."id" AS id_b, 'o''k' AS blocking_rule, l."name" AS "a_name", r."name" AS "b_name" FROM "up" l JOIN "up" r ON l."pc" = r."pc" AND l."sn" = r."sn" AND CAST(l."id" AS VARCHAR) < CAST(r."id" AS VARCHAR)) QUALIFY row_number() OVER (PARTITION BY id_a, id_b ORDER BY blocking_rule) = 1)"},
        SqlCase{"block_linkage_pairs", "qa.block",
                R"({"leftId": "id", "rightId": "rid", "rules": [{"key": "b", "value": "x"}, {"key": "skip", "value": ["y"]}, {"key": "a", "value": "y"}]})",
                R"(SELECT * FROM (SELECT l."id" AS id_a, r."rid" AS id_b, 'b' AS blocking_rule FROM "up" l JOIN "ref" r ON l."x" = r."x" UNION ALL SELECT l."id" AS id_a, r."rid" AS id_b, 'a' AS blocking_rule FROM "up" l JOIN "ref" r ON l."y" = r."y") QUALIFY row_number() OVER (PARTITION BY id_a, id_b ORDER BY blocking_rule) = 1)",
                &kMainAndLookup},
        SqlCase{"reconcile_measure_with_quote", "qa.reconcile", R"({"keyColumns": "k", "measureColumns": ["o'n"]})",
                R"(WITH "__m" AS (SELECT *, TRUE AS "__present" FROM "up"), "__r" AS (SELECT *, TRUE AS "__present" FROM "ref"), "__j" AS (SELECT "__m"."__present" AS "__m_present", "__r"."__present" AS "__r_present" FROM "__m" FULL OUTER JOIN "__r" ON "__m"."k" IS NOT DISTINCT FROM "__r"."k") SELECT 'source_rows' AS metric, CAST((SELECT COUNT(*) FROM "__m") AS DOUBLE) AS value UNION ALL SELECT 'target_rows', CAST((SELECT COUNT(*) FROM "__r") AS DOUBLE) UNION ALL SELECT 'rows_only_in_source', CAST((SELECT COUNT(*) FROM "__j" WHERE "__m_present" AND "__r_present" IS NULL) AS DOUBLE) UNION ALL SELECT 'rows_only_in_target', CAST((SELECT COUNT(*) FROM "__j" WHERE "__r_present" AND "__m_present" IS NULL) AS DOUBLE) UNION ALL SELECT 'keys_matched', CAST((SELECT COUNT(*) FROM "__j" WHERE "__m_present" AND "__r_present") AS DOUBLE) UNION ALL SELECT 'o''n_source_sum', CAST((SELECT SUM("o'n") FROM "__m") AS DOUBLE) UNION ALL SELECT 'o''n_target_sum', CAST((SELECT SUM("o'n") FROM "__r") AS DOUBLE) UNION ALL SELECT 'o''n_difference', CAST((SELECT SUM("o'n") FROM "__m") AS DOUBLE) - CAST((SELECT SUM("o'n") FROM "__r") AS DOUBLE))",
                &kMainAndLookup}),
    [](const auto& i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(
    KeysVectorsGeometry, QualitySql,
    testing::Values(
        SqlCase{"vector_example", "xf.ai.vector_search",
                R"({"vectorColumn": "embedding", "targetVector": "[0.1, 0.2, 0.3]", "dimension": 3, "topK": 5})",
                R"(SELECT *, array_cosine_similarity(CAST("embedding" AS FLOAT[3]), [0.1,0.2,0.3]::FLOAT[3]) AS "similarity_score" FROM "up" ORDER BY "similarity_score" DESC LIMIT 5)"},
        SqlCase{"vector_l2_integers_no_topk", "xf.ai.vector_search",
                R"({"vectorColumn": "e", "targetVector": " [1, 2.0, 1e-7] ", "dimension": 3, "distanceMetric": "l2", "topK": 0, "outputColumn": ""})",
                R"(SELECT *, array_distance(CAST("e" AS FLOAT[3]), [1,2,0.0000001]::FLOAT[3]) AS "similarity_score" FROM "up")"},
        SqlCase{"vector_dot_ascending_never", "xf.ai.vector_search",
                R"({"vectorColumn": "e", "targetVector": "[1]", "dimension": 1, "distanceMetric": "dot", "topK": 2, "outputColumn": "s"})",
                R"(SELECT *, array_inner_product(CAST("e" AS FLOAT[1]), [1]::FLOAT[1]) AS "s" FROM "up" ORDER BY "s" DESC LIMIT 2)"},
        SqlCase{"vector_upper_l2_is_cosine", "xf.ai.vector_search",
                R"({"vectorColumn": "e", "targetVector": "[1]", "dimension": 1, "distanceMetric": "L2", "topK": "3"})",
                R"(SELECT *, array_cosine_similarity(CAST("e" AS FLOAT[1]), [1]::FLOAT[1]) AS "similarity_score" FROM "up")"},
        SqlCase{"geomvalidate_flag_default", "qa.geomvalidate", R"({"mode": "Valid"})",
                R"(SELECT *, ST_IsValid(CAST("geometry" AS GEOMETRY)) AS is_valid FROM "up")"},
        SqlCase{"geomvalidate_invalid", "qa.geomvalidate", R"({"geometryColumn": " geom ", "mode": "invalid"})",
                R"(SELECT * FROM "up" WHERE NOT ST_IsValid(CAST("geom" AS GEOMETRY)))"},
        SqlCase{"geomempty_nonempty", "qa.geomempty", R"({"mode": "nonempty"})",
                R"(SELECT * FROM "up" WHERE NOT ST_IsEmpty(CAST("geometry" AS GEOMETRY)))"},
        SqlCase{"geomempty_flag", "qa.geomempty", R"({"mode": "flag"})",
                R"(SELECT *, ST_IsEmpty(CAST("geometry" AS GEOMETRY)) AS is_empty FROM "up")"},
        SqlCase{"geomrepair_invalid_only", "qa.geomrepair", R"({"geometryColumn": "g", "mode": "invalid"})",
                R"(SELECT * REPLACE (CASE WHEN ST_IsValid(CAST("g" AS GEOMETRY)) THEN CAST("g" AS GEOMETRY) ELSE ST_MakeValid(CAST("g" AS GEOMETRY)) END AS "g") FROM "up")"},
        SqlCase{"geomrepair_all", "qa.geomrepair", R"({"mode": "all"})",
                R"(SELECT * REPLACE (ST_MakeValid(CAST("geometry" AS GEOMETRY)) AS "geometry") FROM "up")"},
        SqlCase{"surrogate_hash_empty_separator", "xf.surrogatekey", R"({"keyColumns": "a, b", "separator": ""})",
                R"(SELECT *, md5(concat_ws('||', CAST("a" AS VARCHAR), CAST("b" AS VARCHAR))) AS "surrogate_key" FROM "up")"},
        SqlCase{"surrogate_sequence", "xf.surrogatekey",
                R"({"keyColumns": ["a"], "mode": "sequence", "outputColumn": "sk"})",
                R"(SELECT *, row_number() OVER (ORDER BY "a") AS "sk" FROM "up")"},
        SqlCase{"sessionize_defaults", "xf.sessionize", R"({"orderBy": "ts", "gap": 30, "sessionColumn": "  "})",
                R"(WITH __flag AS (SELECT *, CASE WHEN lag("ts") OVER w IS NULL OR (epoch(CAST("ts" AS TIMESTAMP)) - epoch(CAST(lag("ts") OVER w AS TIMESTAMP))) > 1800 THEN 1 ELSE 0 END AS __new_sess FROM "up" WINDOW w AS (ORDER BY "ts")), __sid AS (SELECT * EXCLUDE (__new_sess), SUM(__new_sess) OVER (ORDER BY "ts") AS "session_id" FROM __flag) SELECT *, ROW_NUMBER() OVER (PARTITION BY "session_id" ORDER BY "ts") AS "session_seq" FROM __sid)"},
        SqlCase{"sessionize_partitioned_no_seq", "xf.sessionize",
                R"({"orderBy": "ts", "gap": "0.5", "gapUnit": "Hours", "partitionBy": "user", "emitSeq": false})",
                R"(WITH __flag AS (SELECT *, CASE WHEN lag("ts") OVER w IS NULL OR (epoch(CAST("ts" AS TIMESTAMP)) - epoch(CAST(lag("ts") OVER w AS TIMESTAMP))) > 1800 THEN 1 ELSE 0 END AS __new_sess FROM "up" WINDOW w AS (PARTITION BY "user" ORDER BY "ts")), __sid AS (SELECT * EXCLUDE (__new_sess), SUM(__new_sess) OVER (PARTITION BY "user" ORDER BY "ts") AS "session_id" FROM __flag) SELECT * FROM __sid)"},
        SqlCase{"sessionize_fractional_seconds", "xf.sessionize",
                R"({"orderBy": "ts", "gap": 1.5, "gapUnit": "second", "partitionBy": ["u"]})",
                R"(WITH __flag AS (SELECT *, CASE WHEN lag("ts") OVER w IS NULL OR (epoch(CAST("ts" AS TIMESTAMP)) - epoch(CAST(lag("ts") OVER w AS TIMESTAMP))) > 1.5 THEN 1 ELSE 0 END AS __new_sess FROM "up" WINDOW w AS (PARTITION BY "u" ORDER BY "ts")), __sid AS (SELECT * EXCLUDE (__new_sess), SUM(__new_sess) OVER (PARTITION BY "u" ORDER BY "ts") AS "session_id" FROM __flag) SELECT *, ROW_NUMBER() OVER (PARTITION BY "u", "session_id" ORDER BY "ts") AS "session_seq" FROM __sid)"}),
    [](const auto& i) { return std::string(i.param.name); });

// Build-time errors: the first failing check is the whole answer.
struct ErrorCase {
  std::string_view name;
  std::string_view id;
  std::string_view props;
  std::string_view error;
  const NodeInputs* inputs = &kMain;
};

class QualityErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(QualityErrors, RefusesTheNode) {
  const auto& c = GetParam();
  auto sql = build_node_sql(c.id, J(c.props), *c.inputs, {}, false);
  ASSERT_FALSE(sql.has_value()) << *sql;
  EXPECT_EQ(sql.error(), c.error);
}

const NodeInputs kNone{};
const NodeInputs kLookupOnly{{"lookup", {"ref"}}};

INSTANTIATE_TEST_SUITE_P(
    Cases, QualityErrors,
    testing::Values(
        ErrorCase{"validator_no_input", "qa.notnull", R"({"columns": "a"})", "validator: missing main input", &kNone},
        ErrorCase{"notnull_no_columns", "qa.notnull", R"({"columns": " , "})", "Not Null check needs at least one column"},
        ErrorCase{"schema_no_columns", "qa.schemavalidate", "{}", "Schema Validate needs at least one expected column"},
        ErrorCase{"range_no_column", "qa.range", R"({"min": 1})", "Range check needs a column"},
        ErrorCase{"range_text_bound", "qa.range", R"({"column": "n", "min": "abc"})",
                  "Range check needs a min, a max, or both"},
        ErrorCase{"range_infinite_bound", "qa.range", R"({"column": "n", "max": " inf "})",
                  "Range check: max must be a finite number (got 'inf')"},
        ErrorCase{"range_nan_bound", "qa.range", R"({"column": "n", "min": "NaN"})",
                  "Range check: min must be a finite number (got 'NaN')"},
        ErrorCase{"range_overflowing_bound", "qa.range", R"({"column": "n", "min": "1e999"})",
                  "Range check: min must be a finite number (got '1e999')"},
        ErrorCase{"regex_no_pattern", "qa.regex", R"({"column": "a", "pattern": ""})", "Regex check needs a pattern"},
        ErrorCase{"unique_no_keys", "qa.unique", R"({"tieBreak": "t"})", "Uniqueness check needs key columns"},
        ErrorCase{"outlier_no_column", "qa.outlier", "{}", "Outlier detection needs a numeric column"},
        ErrorCase{"outlier_zero_sensitivity", "qa.outlier", R"({"column": "v", "sensitivity": 0})",
                  "Outlier sensitivity must be greater than 0"},
        ErrorCase{"outlier_no_input", "qa.outlier", "{}", "qa.outlier is missing its input connection", &kNone},
        ErrorCase{"refint_no_reference", "qa.refintegrity", R"({"leftKey": "a", "rightKey": "b"})",
                  "Referential Integrity needs a reference input (connect the lookup port to the table that holds "
                  "the valid keys)"},
        ErrorCase{"refint_blank_left", "qa.refintegrity", R"({"leftKey": "  ", "rightKey": "b"})",
                  "Referential Integrity needs a main key column (leftKey)", &kMainAndLookup},
        ErrorCase{"refint_no_right", "qa.refintegrity", R"({"leftKey": "a"})",
                  "Referential Integrity needs a reference key column (rightKey)", &kMainAndLookup},
        ErrorCase{"histogram_empty", "qa.histogram", R"({"column": ""})", "Histogram needs a column"},
        ErrorCase{"standardize_none", "qa.standardize", "{}", "Standardize needs at least one column"},
        ErrorCase{"mask_unknown_mode", "qa.mask", R"({"masks": [{"column": "a", "mode": "HASH"}]})",
                  "mask: unknown mode 'HASH' (use hash | partial | null | constant)"},
        ErrorCase{"mask_nothing", "qa.mask", R"({"masks": [], "column": " "})",
                  "mask: select at least one column to mask"},
        // An entry passed over would let its column through in the clear.
        ErrorCase{"mask_entry_without_column", "qa.mask", R"({"masks": [{"column": "a"}, {"column": " "}], "column": "c"})",
                  "mask: masks: entry 2 names no column (give \"column\" as a text)"},
        ErrorCase{"mask_entry_column_not_text", "qa.mask", R"({"masks": [{"col": "a"}]})",
                  "mask: masks: entry 1 names no column (give \"column\" as a text)"},
        ErrorCase{"mask_entry_not_an_object", "qa.mask", R"({"masks": ["a"]})", "mask: masks: entry 1 is not an object"},
        ErrorCase{"mask_text_not_an_array", "qa.mask", R"({"masks": "{\"column\": \"a\"}"})",
                  "mask: masks: the text is not a JSON array of objects (it holds no array)"},
        ErrorCase{"mask_list_of_another_kind", "qa.mask", R"({"masks": 5, "column": "a"})",
                  "mask: masks: expected a JSON array of objects"},
        ErrorCase{"survivor_no_group", "qa.survivor", "{}",
                  "survivor: choose the group-by key column(s) that identify one entity"},
        ErrorCase{"survivor_rule_case", "qa.survivor", R"({"groupBy": "k", "rule": "Most_Recent"})",
                  "survivor: unknown rule 'Most_Recent' (use most_frequent | most_recent | oldest | max | min)"},
        ErrorCase{"survivor_oldest_needs_recency", "qa.survivor", R"({"groupBy": "k", "rule": "oldest"})",
                  "survivor: rule 'oldest' needs a recency column to rank by"},
        ErrorCase{"matchgroup_no_input", "qa.matchgroup", "{}", "qa.matchgroup is missing its input connection", &kNone},
        ErrorCase{"expect_no_rules", "qa.expect", R"({"rules": [{"column": "a", "check": " "}]})",
                  "Expectations needs at least one rule (column + check)"},
        ErrorCase{"expect_missing_column", "qa.expect", R"({"rules": {"  ": "not_null"}})",
                  "Expectation 'not_null' is missing a column"},
        ErrorCase{"expect_range_without_bounds", "qa.expect", R"({"rules": {"a": "in_range:abc"}})",
                  "in_range check needs a numeric min and/or max in args"},
        ErrorCase{"expect_range_infinite_arg", "qa.expect",
                  R"({"rules": [{"column": "a", "check": "in_range", "args": {"min": "-inf"}}]})",
                  "in_range check: min must be a finite number (got '-inf')"},
        ErrorCase{"expect_check_in_capitals", "qa.expect", R"({"rules": {"a": "NOT_NULL"}})",
                  "Unknown check 'NOT_NULL' (use not_null | unique | in_set | in_range | regex | non_negative)"},
        ErrorCase{"expect_regex_without_pattern", "qa.expect", R"({"rules": [{"column": "a", "check": "regex"}]})",
                  "regex check needs a pattern in args"},
        ErrorCase{"expect_set_without_list", "qa.expect", R"({"rules": [{"column": "a", "check": "in_set"}]})",
                  "in_set check needs a list of allowed values in args"},
        ErrorCase{"expect_set_only_nulls", "qa.expect",
                  R"({"rules": [{"column": "a", "check": "in_set", "args": {"values": [null, []]}}]})",
                  "in_set check needs at least one allowed value in args"},
        ErrorCase{"contract_no_rules", "qa.contract", "{}", "Data Contract needs at least one rule (column + check)"},
        ErrorCase{"contract_missing_column", "qa.contract", R"({"rules": [{"check": "unique"}]})",
                  "Contract rule 'unique' is missing a column"},
        ErrorCase{"freshness_no_column", "qa.freshness", R"({"column": " ", "maxAge": 1})",
                  "Freshness Check needs a timestamp/date column"},
        ErrorCase{"freshness_no_age", "qa.freshness", R"({"column": "t", "maxAge": "soon"})",
                  "Freshness Check needs a maxAge (a number)"},
        ErrorCase{"freshness_infinite_age", "qa.freshness", R"({"column": "t", "maxAge": "Infinity"})",
                  "Freshness Check: maxAge must be a finite number (got 'Infinity')"},
        ErrorCase{"freshness_unit_case", "qa.freshness", R"({"column": "t", "maxAge": 1, "maxAgeUnit": "Hours"})",
                  "Freshness Check: unknown maxAgeUnit 'Hours' (use minutes | hours | days)"},
        ErrorCase{"freshness_mode", "qa.freshness", R"({"column": "t", "maxAge": 1, "mode": "warn"})",
                  "Freshness Check: unknown mode 'warn' (use gate | report)"},
        ErrorCase{"vector_no_column", "xf.ai.vector_search", R"({"targetVector": "[1]", "dimension": 1})",
                  "Vector Search needs a vector column"},
        ErrorCase{"vector_blank_target", "xf.ai.vector_search", R"({"vectorColumn": "e", "targetVector": "  "})",
                  "Vector Search needs a target vector (JSON array of floats)"},
        ErrorCase{"vector_float_dimension", "xf.ai.vector_search",
                  R"({"vectorColumn": "e", "targetVector": "[1]", "dimension": 384.0})",
                  "Vector Search needs a positive dimension"},
        ErrorCase{"vector_text_dimension", "xf.ai.vector_search",
                  R"({"vectorColumn": "e", "targetVector": "[1]", "dimension": "384"})",
                  "Vector Search needs a positive dimension"},
        ErrorCase{"vector_element_count", "xf.ai.vector_search",
                  R"({"vectorColumn": "e", "targetVector": "[]", "dimension": 3})",
                  "Vector Search: target vector has 0 elements but dimension is 3"},
        ErrorCase{"vector_text_element", "xf.ai.vector_search",
                  R"({"vectorColumn": "e", "targetVector": "[1, 2, \"x\"]", "dimension": 3})",
                  "Vector Search: targetVector: entry 3 is not a number a double holds"},
        ErrorCase{"vector_overflowing_element", "xf.ai.vector_search",
                  R"({"vectorColumn": "e", "targetVector": "[1e999]", "dimension": 1})",
                  "Vector Search: targetVector: entry 1 is not a number a double holds"},
        ErrorCase{"surrogate_no_keys", "xf.surrogatekey", "{}", "Surrogate Key needs at least one business key column"},
        ErrorCase{"surrogate_mode_case", "xf.surrogatekey", R"({"keyColumns": "a", "mode": "Hash"})",
                  "Surrogate Key: unknown mode 'Hash' (use hash | sequence)"},
        ErrorCase{"sessionize_no_order", "xf.sessionize", R"({"orderBy": " ", "gap": 1})",
                  "Sessionize needs an Order By column (the event timestamp)"},
        ErrorCase{"sessionize_zero_gap", "xf.sessionize", R"({"orderBy": "t", "gap": 0})",
                  "Sessionize needs a positive inactivity gap"},
        ErrorCase{"sessionize_negative_gap", "xf.sessionize", R"({"orderBy": "t", "gap": "-5"})",
                  "Sessionize needs a positive inactivity gap"},
        ErrorCase{"sessionize_infinite_gap", "xf.sessionize", R"({"orderBy": "t", "gap": "inf"})",
                  "Sessionize: gap must be a finite number (got 'inf')"},
        ErrorCase{"sessionize_unit", "xf.sessionize", R"({"orderBy": "t", "gap": 1, "gapUnit": "Days"})",
                  "Sessionize: unknown gap unit 'days' (use seconds | minutes | hours)"},
        ErrorCase{"sample_no_percent", "qa.sample.adv", "{}", "sample: set a sampling percent (e.g. 10 for 10%)"},
        ErrorCase{"sample_over_100", "qa.sample.adv", R"({"percent": 100.5})",
                  "sample: percent must be between 0 and 100 (got 100.5)"},
        ErrorCase{"sample_nan", "qa.sample.adv", R"({"percent": "nan"})",
                  "sample: percent must be between 0 and 100 (got nan)"},
        ErrorCase{"sample_method_case", "qa.sample.adv", R"({"percent": 5, "method": "Bernoulli"})",
                  "sample: unknown method 'Bernoulli' (use reservoir | bernoulli)"},
        ErrorCase{"sample_infinite_seed", "qa.sample.adv", R"({"percent": 5, "seed": "inf"})",
                  "sample: seed must be a finite number (got 'inf')"},
        ErrorCase{"profile_adv_no_column", "qa.profile.adv", R"({"column": "  "})",
                  "Column Profile (Advanced) needs a column to profile"},
        ErrorCase{"link_no_reference", "qa.link", "{}",
                  "Record Linkage needs a reference input (connect the lookup port to the table to link against)"},
        ErrorCase{"link_left_missing_first", "qa.link", "{}",
                  "Record Linkage needs the left (main) compare column(s) (leftColumns or leftKey)", &kMainAndLookup},
        ErrorCase{"link_right_missing", "qa.link", R"({"leftColumns": "a"})",
                  "Record Linkage needs the right (reference) compare column(s) (rightColumns or rightKey)",
                  &kMainAndLookup},
        ErrorCase{"dedupe_no_columns", "qa.dedupe", "{}", "Fuzzy Deduplicate needs at least one compare column"},
        ErrorCase{"match_no_columns", "qa.match", "{}", "Record Match needs at least one compare column"},
        ErrorCase{"block_no_left_id", "qa.block", R"({"rules": {"r": "a"}})",
                  "Blocking needs the id column on the main input (leftId) so each pair can be identified"},
        ErrorCase{"block_only_empty_rule", "qa.block", R"({"leftId": "id", "rules": {"r": ""}})",
                  "Blocking needs at least one rule: a label, and the column(s) that must be equal for a pair to be "
                  "worth comparing (for example postcode_surname = postcode, surname)"},
        ErrorCase{"block_no_input", "qa.block", R"({"leftId": "id"})", "qa.block is missing its input connection",
                  &kLookupOnly},
        ErrorCase{"reconcile_no_target", "qa.reconcile", R"({"keyColumns": "k"})",
                  "Reconcile needs a target input (connect the lookup port to the target table to compare against)"},
        ErrorCase{"reconcile_no_keys", "qa.reconcile", "{}",
                  "Reconcile needs at least one key column (keyColumns) to join source and target on",
                  &kMainAndLookup},
        ErrorCase{"classify_no_input", "qa.classify", "{}", "qa.classify is missing its input connection", &kNone}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(QualityRejectForms, CarryExactlyTheInputColumnsAndNeverReadOnFail) {
  Json props = J(R"({"columns": ["a"], "onFail": "fail"})");
  EXPECT_EQ(build_validator_sql(kMain, props, "qa.notnull", true).value(),
            R"(SELECT * FROM "up" WHERE NOT COALESCE(("a" IS NOT NULL), FALSE))");
  EXPECT_EQ(build_validator_sql(kMain, J(R"({"columns": "id"})"), "qa.unique", true).value(),
            R"(SELECT * EXCLUDE (__dq_order) FROM (SELECT * EXCLUDE (__dq_rn) FROM (SELECT *, ROW_NUMBER() OVER (PARTITION BY "id" ORDER BY __dq_order) AS __dq_rn FROM (SELECT *, ROW_NUMBER() OVER () AS __dq_order FROM "up")) WHERE __dq_rn > 1) ORDER BY __dq_order)");
  EXPECT_EQ(build_outlier_sql(kMain, J(R"({"column": "v", "method": "zscore", "sensitivity": 2.25})"), true).value(),
            R"(SELECT * EXCLUDE (__dq_mean, __dq_sd) FROM (SELECT *, avg(CAST("v" AS DOUBLE)) OVER () AS __dq_mean, stddev_pop(CAST("v" AS DOUBLE)) OVER () AS __dq_sd FROM "up") WHERE NOT COALESCE(("v" IS NULL OR __dq_sd = 0 OR abs((CAST("v" AS DOUBLE) - __dq_mean) / __dq_sd) <= 2.25), TRUE))");
  EXPECT_EQ(build_refintegrity_sql(kMainAndLookup, J(R"({"leftKey": "a", "rightKey": "b"})"), true).value(),
            R"(SELECT "up".* FROM "up" WHERE NOT EXISTS (SELECT 1 FROM "ref" WHERE "ref"."b" = "up"."a"))");
  EXPECT_EQ(build_validator_sql(kMain, props, "qa.baseline", true).error(),
            "Validator 'qa.baseline' is not yet implemented");
}

TEST(QualityClassify, ClampsTheThresholdAndIgnoresTexts) {
  struct Case {
    std::string_view props, decision;
  };
  for (auto c : {Case{R"({"threshold": 1.5})", "CASE WHEN best_rate < 1 THEN 'text' "},
                 Case{R"({"threshold": -1})", "CASE WHEN best_rate < 0 THEN 'text' "},
                 Case{R"({"threshold": "0.5"})", "CASE WHEN best_rate < 0.8 THEN 'text' "},
                 Case{R"({"threshold": 0.95, "columns": "a"})", "CASE WHEN best_rate < 0.95 THEN 'text' "}}) {
    auto sql = build_node_sql("qa.classify", J(c.props), kMain, {}, false);
    ASSERT_TRUE(sql.has_value()) << sql.error();
    EXPECT_NE(sql->find(c.decision), std::string::npos) << c.props << "\n" << *sql;
  }
  auto listed = build_node_sql("qa.classify", J(R"({"columns": "a, b"})"), kMain, {}, false).value();
  EXPECT_NE(listed.find(R"(WITH __cls_src AS (SELECT CAST("a" AS VARCHAR) AS "a", CAST("b" AS VARCHAR) AS "b" FROM "up"))"),
            std::string::npos);
  EXPECT_NE(listed.find("detected_type IN ('email', 'ssn', 'uuid', 'ipv4', 'credit_card', 'phone') AS is_pii"),
            std::string::npos);
}

TEST(QualityRules, ReadBothFormsInOrder) {
  auto rules = read_quality_rules(J(R"({"rules": {"amount": "in_range:,5", "code": "regex: a:b,c ", "tag": "in_set:a, b,,c", "x": " : "}})"));
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].check, "in_range");
  EXPECT_EQ(rules[0].args->dump(), R"({"max":5.0})");
  EXPECT_EQ(quality_rule_predicate("\"amount\"", rules[0].check, *rules[0].args).value(), R"("amount" <= 5.0)");
  EXPECT_EQ(quality_rule_label("amount", rules[0].check, *rules[0].args), "in_range(amount, *, 5.0)");
  EXPECT_EQ(rules[1].args->dump(), R"("a:b,c")");
  EXPECT_EQ(rules[2].args->dump(), R"(["a","b","c"])");
  EXPECT_EQ(quality_rule_predicate("t", "in_set", *rules[2].args).value(), "t IN ('a', 'b', 'c')");

  // A list whose every element is skipped falls back to the key/value reading of the same value,
  // which an array of {key, value} entries also is.
  auto fallback = read_quality_rules(J(R"({"rules": [{"key": "id", "value": "not_null"}]})"));
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].column, "id");
  EXPECT_EQ(fallback[0].check, "not_null");
  EXPECT_TRUE(fallback[0].args->is_null());
}

}  // namespace
}  // namespace sorbel
