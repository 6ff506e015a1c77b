// Runs the quality builders' SQL through the real DuckDB program on small inputs: the rows that
// pass and fail, the gates' failure texts, scorecards, matching and reconciliation reports.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/builders/node_sql.h"
#include "engine/builders/quality/builders.h"
#include "tests/builders_quality/quality_inputs.h"
#include "tests/support/duckdb_rows.h"
#include "tests/support/json_literal.h"

namespace sorbel {
namespace {

using testing_util::CliRun;
using testing_util::TempDir;

using testing_util::J;

using testing_util::kMain;
using testing_util::kMainAndLookup;

class QualityRun : public testing::Test {
 protected:
  void SetUp() override { SKIP_WITHOUT_DUCKDB(); }

  CliRun run(const std::string& script) { return testing_util::run_duckdb_script(dir_, script); }

  // The rows of the script's last SELECT, or a test failure.
  Json rows(const std::string& script) { return testing_util::rows_or_fail(run(script), "script:\n" + script); }

  // The error text of a script that must fail.
  std::string failure(const std::string& script) {
    CliRun r = run(script);
    EXPECT_NE(r.exit_code, 0) << "expected a failure, got: " << r.out << "\nscript:\n" << script;
    return r.err;
  }

  static std::string node(std::string_view id, std::string_view props, const NodeInputs& inputs = kMain) {
    auto sql = build_node_sql(id, J(props), inputs, {}, false);
    if (!sql) ADD_FAILURE() << id << ": " << sql.error();
    return sql.value_or("SELECT 1");
  }

  // The reject output as the node compiler wraps it.
  static std::string reject_rows(const std::string& reject_select, std::string_view code) {
    return "SELECT *, 'n1' AS __node_id, '" + std::string(code) +
           "' AS __error_code, CURRENT_TIMESTAMP AS __rejected_at FROM (" + reject_select + ")";
  }

  TempDir dir_;
};

const std::string kPeople =
    "CREATE TABLE up AS SELECT * FROM (VALUES (1, 'ann', 5), (2, NULL, 50), (3, 'cy', -1), (3, 'cy2', 7)) "
    "t(id, name, n);\n";

TEST_F(QualityRun, ValidatorsSplitRowsIntoPassAndRejectWithCodes) {
  struct Case {
    std::string_view id, props, code;
    std::string pass_ids, reject_ids;
  };
  const Case cases[] = {
      {"qa.notnull", R"({"columns": "id, name"})", "not_null", "[1,3,3]", "[2]"},
      {"qa.schemavalidate", R"({"expectedColumns": ["name"]})", "missing_value", "[1,3,3]", "[2]"},
      {"qa.range", R"({"column": "n", "min": 0, "max": 10})", "out_of_range", "[1,3]", "[2,3]"},
      {"qa.range", R"({"column": "n", "min": 5, "inclusive": false})", "out_of_range", "[2,3]", "[1,3]"},
      {"qa.regex", R"({"column": "name", "pattern": "[a-z]+"})", "pattern_mismatch", "[1,3]", "[2,3]"},
      {"qa.unique", R"({"columns": "id", "tieBreak": "n"})", "duplicate_key", "[1,2,3]", "[3]"},
  };
  for (const auto& c : cases) {
    std::string pass = node(c.id, c.props);
    Json passed = rows(kPeople + "SELECT list(id ORDER BY id) AS ids FROM (" + pass + ");");
    ASSERT_EQ(passed.size(), 1u) << c.id;
    EXPECT_EQ(passed[0]["ids"].dump(), c.pass_ids) << c.id << " " << c.props;

    auto reject = build_validator_sql(kMain, J(c.props), c.id, true);
    ASSERT_TRUE(reject.has_value()) << reject.error();
    Json rejected = rows(kPeople + "SELECT list(id ORDER BY id) AS ids, list(DISTINCT __error_code) AS codes FROM (" +
                         reject_rows(*reject, c.code) + ");");
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0]["ids"].dump(), c.reject_ids) << c.id << " " << c.props;
    EXPECT_EQ(rejected[0]["codes"].dump(), "[\"" + std::string(c.code) + "\"]");
  }
  // The unique check's tie-break keeps the smaller n; its reject side has the input's columns only.
  Json dup = rows(kPeople + build_validator_sql(kMain, J(R"({"columns": "id", "tieBreak": "n"})"), "qa.unique", true).value() + ";");
  EXPECT_EQ(dup.dump(), R"([{"id":3,"name":"cy2","n":7}])");
}

// Without a tie-break the first row of a key in input order passes, and the two sides agree: on
// an input large enough to be read by several threads, numbering each key's rows in no order
// once kept another row for most keys, and numbered the main and reject sides differently, so a
// row could be in both or in neither. The runs read with insertion order off, as stages do.
TEST_F(QualityRun, UniqueKeepsTheFirstRowOfEachKeyInInputOrder) {
  const std::string input =
      "CREATE TABLE up AS SELECT CAST(hash(i) % 5000 AS BIGINT) AS id, i AS n FROM range(200000) t(i);\n"
      "PRAGMA preserve_insertion_order=false;\n";
  for (std::string_view props : {R"({"columns": "id"})", R"({"columns": "id", "tieBreak": "id"})"}) {
    const std::string pass = node("qa.unique", props);
    const std::string reject = build_validator_sql(kMain, J(props), "qa.unique", true).value();
    Json summary = rows(input + "SELECT (SELECT count(*) FROM (" + pass + ")) AS kept, "
                        "(SELECT count(*) FROM (" + pass + ") p JOIN (SELECT id, min(n) AS n FROM up GROUP BY id) f "
                        "USING (id, n)) AS first_kept, "
                        "(SELECT count(*) FROM (" + reject + ")) AS rejected, "
                        "(SELECT count(*) FROM (" + pass + ") JOIN (" + reject + ") USING (id, n)) AS in_both;");
    EXPECT_EQ(summary.dump(), R"([{"kept":5000,"first_kept":5000,"rejected":195000,"in_both":0}])") << props;
  }
}

// Key columns listed under ignoreCase compare their text without case, and both sides give
// their rows back in the order they were read: the window regroups them by key, which on a
// few thousand keys once lost a sort made before the check.
TEST_F(QualityRun, UniqueIgnoresTheCaseOfListedColumnsAndKeepsInputOrder) {
  const std::string input =
      "CREATE TABLE up AS SELECT CASE WHEN i < 3000 THEN 'K' ELSE 'k' END || (i % 3000) AS id, i AS n "
      "FROM range(6000) t(i) ORDER BY n;\n";
  const std::string props = R"({"columns": "id", "ignoreCase": ["id"]})";
  const std::string pass = node("qa.unique", props);
  const std::string reject = build_validator_sql(kMain, J(props), "qa.unique", true).value();
  auto inversions = [&](const std::string& side) {
    return "(SELECT count(*) FILTER (WHERE n < previous) FROM (SELECT n, lag(n) OVER () AS previous FROM (" + side +
           ")))";
  };
  Json summary = rows(input + "SELECT (SELECT count(*) FROM (" + pass + ")) AS kept, (SELECT max(n) FROM (" + pass +
                      ")) AS last_kept, (SELECT count(*) FROM (" + reject + ")) AS rejected, " + inversions(pass) +
                      " AS pass_out_of_order, " + inversions(reject) + " AS reject_out_of_order;");
  EXPECT_EQ(summary.dump(),
            R"([{"kept":3000,"last_kept":2999,"rejected":3000,"pass_out_of_order":0,"reject_out_of_order":0}])");
}

TEST_F(QualityRun, OnFailGateStopsTheStageWithItsMessage) {
  std::string notnull = node("qa.notnull", R"({"columns": "name", "onFail": "fail"})");
  EXPECT_NE(failure(kPeople + notnull + ";").find(
                "qa.notnull: 1 row(s) failed the check on column \"name\" and On failure is set to fail"),
            std::string::npos);
  // Every row failing still raises the message rather than yielding an empty success.
  std::string all_fail = node("qa.range", R"({"column": "n", "min": 1000, "onFail": "fail"})");
  EXPECT_NE(failure(kPeople + all_fail + ";").find("qa.range: 4 row(s) failed the check on column \"n\" and On failure is set to fail"),
            std::string::npos);
  std::string unique = node("qa.unique", R"({"columns": "id", "onFail": "fail"})");
  EXPECT_NE(failure(kPeople + unique + ";").find("qa.unique: 1 row(s) failed the check on column \"id\" and On failure is set to fail"),
            std::string::npos);
  // A clean input passes every row; warn keeps every row.
  EXPECT_EQ(rows(kPeople + node("qa.notnull", R"({"columns": "id", "onFail": "fail"})") + ";").size(), 4u);
  EXPECT_EQ(rows(kPeople + node("qa.notnull", R"({"columns": "name", "onFail": "warn"})") + ";").size(), 4u);
}

TEST_F(QualityRun, OutlierSidesPartitionTheRows) {
  const std::string table =
      "CREATE TABLE up AS SELECT * FROM (VALUES (1, 10.0), (2, 11.0), (3, 12.0), (4, 11.5), (5, 100.0), (6, NULL)) "
      "t(id, v);\n";
  for (std::string_view props : {R"({"column": "v"})", R"({"column": "v", "method": "zscore", "sensitivity": 1.5})"}) {
    Json pass = rows(table + "SELECT list(id ORDER BY id) AS ids FROM (" + node("qa.outlier", props) + ");");
    Json rej = rows(table + "SELECT list(id ORDER BY id) AS ids FROM (" +
                    build_outlier_sql(kMain, J(props), true).value() + ");");
    EXPECT_EQ(pass[0]["ids"].dump(), "[1,2,3,4,6]") << props;
    EXPECT_EQ(rej[0]["ids"].dump(), "[5]") << props;
  }
  // Equal values: nothing is an outlier under either rule.
  const std::string flat = "CREATE TABLE up AS SELECT 7 AS v FROM range(3);\n";
  EXPECT_EQ(rows(flat + node("qa.outlier", R"({"column": "v", "method": "zscore"})") + ";").size(), 3u);
  EXPECT_EQ(rows(flat + node("qa.outlier", R"({"column": "v"})") + ";").size(), 3u);
  EXPECT_NE(failure(table + node("qa.outlier", R"({"column": "v", "onFail": "fail"})") + ";")
                .find("qa.outlier: 1 row(s) failed the check on column \"v\" and On failure is set to fail"),
            std::string::npos);
}

TEST_F(QualityRun, ContractPassesOrNamesEveryFailedRule) {
  const std::string table =
      "CREATE TABLE up AS SELECT * FROM (VALUES (NULL, 'a@x'), (NULL, 'b@x'), (3, 'c@x')) t(id, email);\n";
  std::string sql = node("qa.contract", R"({"rules": [{"column": "id", "check": "not_null"}, {"column": "email", "check": "unique"}]})");
  std::string err = failure(table + sql + ";");
  EXPECT_NE(err.find("Data contract violated: not_null(id): 2 row(s) failed"), std::string::npos) << err;
  EXPECT_EQ(err.find("unique(email)"), std::string::npos) << err;

  std::string two = node("qa.contract", R"({"rules": {"id": "not_null", "email": "in_set:a@x"}})");
  EXPECT_NE(failure(table + two + ";").find(
                "Data contract violated: not_null(id): 2 row(s) failed; in_set(email, 1 values): 2 row(s) failed"),
            std::string::npos);

  // Unique rules alone still make one gate row.
  EXPECT_NE(failure("CREATE TABLE up AS SELECT * FROM (VALUES (1, 'a'), (2, 'a')) t(id, email);\n" +
                    node("qa.contract", R"({"rules": {"email": "unique"}})") + ";")
                .find("Data contract violated: unique(email): 2 row(s) failed"),
            std::string::npos);

  // Passing data comes through with exactly its own columns; an empty input passes too.
  Json ok = rows(table + node("qa.contract", R"({"rules": {"email": "unique"}})") + ";");
  ASSERT_EQ(ok.size(), 3u);
  EXPECT_EQ(ok[2].dump(), R"({"id":3,"email":"c@x"})");
  EXPECT_EQ(rows("CREATE TABLE up (id INTEGER, email VARCHAR);\n" + sql + ";").size(), 0u);
}

TEST_F(QualityRun, ScorecardCountsEveryRule) {
  const std::string table =
      "CREATE TABLE up AS SELECT * FROM (VALUES (1, 5, 'x1'), (2, -3, 'y'), (2, NULL, NULL)) t(id, amount, code);\n";
  std::string sql = node("qa.expect",
                         R"({"rules": [{"column": "id", "check": "unique"}, {"column": "amount", "check": "non_negative"},
                            {"column": "amount", "check": "in_range", "args": {"min": 0, "max": 10}},
                            {"column": "code", "check": "regex", "args": "x[0-9]"}, {"column": "code", "check": "not_null"}]})");
  Json r = rows(table + sql + ";");
  EXPECT_EQ(r.dump(),
            R"j([{"expectation":"unique(id)","total":3,"failed":2,"pass_rate":0.3333333333333333,"passed":false},)j"
            R"j({"expectation":"non_negative(amount)","total":3,"failed":1,"pass_rate":0.6666666666666666,"passed":false},)j"
            R"j({"expectation":"in_range(amount, 0, 10)","total":3,"failed":1,"pass_rate":0.6666666666666666,"passed":false},)j"
            R"j({"expectation":"regex(code)","total":3,"failed":1,"pass_rate":0.6666666666666666,"passed":false},)j"
            R"j({"expectation":"not_null(code)","total":3,"failed":1,"pass_rate":0.6666666666666666,"passed":false}])j");
  Json empty = rows("CREATE TABLE up (id INTEGER, amount INTEGER, code VARCHAR);\n" + sql + ";");
  ASSERT_EQ(empty.size(), 5u);
  EXPECT_EQ(empty[0].dump(), R"j({"expectation":"unique(id)","total":0,"failed":0,"pass_rate":1.0,"passed":true})j");
}

TEST_F(QualityRun, FreshnessGateAndReport) {
  const std::string stale = "CREATE TABLE up AS SELECT CURRENT_TIMESTAMP::TIMESTAMP - INTERVAL 30 HOUR AS ts;\n";
  EXPECT_NE(failure(stale + node("qa.freshness", R"({"column": "ts", "maxAge": 24})") + ";")
                .find("Data is stale: 30 hours old, threshold 24 hours"),
            std::string::npos);
  EXPECT_EQ(rows(stale + node("qa.freshness", R"({"column": "ts", "maxAge": 2, "maxAgeUnit": "days"})") + ";").size(), 1u);
  const std::string nulls = "CREATE TABLE up AS SELECT NULL::TIMESTAMP AS ts;\n";
  EXPECT_EQ(rows(nulls + node("qa.freshness", R"({"column": "ts", "maxAge": 1})") + ";").size(), 1u);
  EXPECT_EQ(rows(nulls + node("qa.freshness", R"({"column": "ts", "maxAge": 1, "mode": "report"})") + ";").dump(),
            R"([{"max_timestamp":null,"age_hours":null,"threshold_hours":1,"is_fresh":null}])");
}

TEST_F(QualityRun, FuzzyMatchingOnASmallFixture) {
  const std::string people =
      "CREATE TABLE up AS SELECT * FROM (VALUES (1, 'Jon', 'Smith'), (2, 'John', 'Smith'), (3, 'Mary', 'Jones')) "
      "t(id, first, last);\n"
      "CREATE TABLE ref AS SELECT * FROM (VALUES ('JOHN SMITH'), ('Maria Jones'), ('Zed Zulu')) t(full_name);\n";
  Json linked = rows(people + node("qa.link", R"({"leftColumns": "first, last", "rightKey": "full_name", "threshold": 0.9})",
                                   kMainAndLookup) + ";");
  ASSERT_EQ(linked.size(), 3u) << linked.dump();
  EXPECT_EQ(linked[0].dump(), R"({"left_key":"John Smith","right_key":"JOHN SMITH","score":1.0})");
  EXPECT_EQ(linked[1]["left_key"], "Jon Smith");
  EXPECT_EQ(linked[2]["right_key"], "Maria Jones");

  Json deduped = rows(people + "SELECT list(id ORDER BY id) AS ids FROM (" +
                      node("qa.dedupe", R"({"columns": ["first", "last"]})") + ");");
  // Keys in order: "john smith" (id 2) first, so the similar "jon smith" (id 1) is the one dropped.
  EXPECT_EQ(deduped[0]["ids"].dump(), "[2,3]");
  Json matched = rows(people + node("qa.match", R"({"columns": "first, last", "algorithm": "levenshtein", "threshold": 0.8})") + ";");
  ASSERT_EQ(matched.size(), 1u) << matched.dump();
  EXPECT_EQ(matched[0]["matched_key"], "john smith");
  EXPECT_EQ(matched[0]["match_score"], 0.9);
}

TEST_F(QualityRun, BlockingProposesEachPairOnceUnderTheSmallestRule) {
  const std::string table =
      "CREATE TABLE up AS SELECT * FROM (VALUES (1, 'AB1', 'smith', 'x'), (2, 'AB1', 'smith', 'y'), (3, 'AB1', "
      "'jones', 'z'), (4, NULL, 'jones', 'w')) t(id, pc, sn, tag);\n";
  Json pairs = rows(table + "SELECT * FROM (" +
                    node("qa.block", R"({"leftId": "id", "rules": {"z_pc": "pc", "a_both": "pc, sn"}, "carryColumns": "tag"})") +
                    ") ORDER BY id_a, id_b;");
  EXPECT_EQ(pairs.dump(),
            R"([{"id_a":1,"id_b":2,"blocking_rule":"a_both","a_tag":"x","b_tag":"y"},)"
            R"({"id_a":1,"id_b":3,"blocking_rule":"z_pc","a_tag":"x","b_tag":"z"},)"
            R"({"id_a":2,"id_b":3,"blocking_rule":"z_pc","a_tag":"y","b_tag":"z"}])");
}

TEST_F(QualityRun, ReconciliationReport) {
  const std::string tables =
      "CREATE TABLE up AS SELECT * FROM (VALUES (1, 10.0), (2, 20.0), (NULL, 1.0)) t(k, amt);\n"
      "CREATE TABLE ref AS SELECT * FROM (VALUES (1, 10.0), (3, 5.0), (NULL, 1.0)) t(k, amt);\n";
  Json r = rows(tables + node("qa.reconcile", R"({"keyColumns": "k", "measureColumns": "amt"})", kMainAndLookup) + ";");
  EXPECT_EQ(r.dump(),
            R"([{"metric":"source_rows","value":3.0},{"metric":"target_rows","value":3.0},)"
            R"({"metric":"rows_only_in_source","value":1.0},{"metric":"rows_only_in_target","value":1.0},)"
            R"({"metric":"keys_matched","value":2.0},{"metric":"amt_source_sum","value":31.0},)"
            R"({"metric":"amt_target_sum","value":16.0},{"metric":"amt_difference","value":15.0}])");
}

TEST_F(QualityRun, ReferentialIntegritySplitsEveryRowOnce) {
  const std::string tables =
      "CREATE TABLE up AS SELECT * FROM (VALUES (1, 'a'), (2, 'b'), (NULL, 'c')) t(cust, v);\n"
      "CREATE TABLE ref AS SELECT * FROM (VALUES (1), (1), (1)) t(id);\n";
  Json props = J(R"({"leftKey": "cust", "rightKey": "id"})");
  EXPECT_EQ(rows(tables + build_refintegrity_sql(kMainAndLookup, props, false).value() + ";").dump(),
            R"([{"cust":1,"v":"a"}])");
  EXPECT_EQ(rows(tables + build_refintegrity_sql(kMainAndLookup, props, true).value() + " ORDER BY v;").dump(),
            R"([{"cust":2,"v":"b"},{"cust":null,"v":"c"}])");
}

TEST_F(QualityRun, ProfilesAndHistogram) {
  const std::string table = "CREATE TABLE up AS SELECT * FROM (VALUES ('x', 1), ('y', 2), ('y', 3), (NULL, 4)) t(c, n);\n";
  EXPECT_EQ(rows(table + node("qa.histogram", R"({"column": "c"})") + ";").dump(),
            R"([{"value":"y","frequency":2},{"value":"x","frequency":1},{"value":null,"frequency":1}])");
  EXPECT_EQ(rows(table + "SELECT column_name FROM (" + node("qa.profile", R"({"columns": "n"})") + ");").dump(),
            R"([{"column_name":"n"}])");
  EXPECT_EQ(rows(table + "SELECT column_name, column_type FROM (" + node("qa.describe", "{}") + ");").dump(),
            R"([{"column_name":"c","column_type":"VARCHAR"},{"column_name":"n","column_type":"INTEGER"}])");

  Json prof = rows(table + node("qa.profile.adv", R"({"column": "c", "topN": 2.9})") + ";");
  ASSERT_EQ(prof.size(), 13u) << prof.dump();
  EXPECT_EQ(prof[0].dump(), R"({"metric":"column","value":"c","count":null,"pct":null})");
  EXPECT_EQ(prof[1].dump(), R"({"metric":"count","value":"4","count":4,"pct":100.0})");
  EXPECT_EQ(prof[3].dump(), R"({"metric":"null_pct","value":"25.0%","count":1,"pct":25.0})");
  EXPECT_EQ(prof[11].dump(), R"({"metric":"top_value","value":"y","count":2,"pct":50.0})");
  EXPECT_EQ(prof[12]["value"], "x");

  // An empty input: a count of 0 at 100 percent, NULL shares, no frequent values; a quote in the
  // column name stays inside the value literal.
  Json empty = rows("CREATE TABLE up (\"it's\" VARCHAR);\n" + node("qa.profile.adv", R"({"column": "it's"})") + ";");
  ASSERT_EQ(empty.size(), 11u) << empty.dump();
  EXPECT_EQ(empty[0]["value"], "it's");
  EXPECT_EQ(empty[1].dump(), R"({"metric":"count","value":"0","count":0,"pct":100.0})");
  EXPECT_EQ(empty[7].dump(), R"({"metric":"pattern_email","value":null,"count":0,"pct":null})");
}

TEST_F(QualityRun, StandardiseMaskSurrogateAndSessions) {
  const std::string table = "CREATE TABLE up AS SELECT '  hello   wORLD ' AS s, '123456789' AS card, 'abc' AS short;\n";
  EXPECT_EQ(rows(table + node("qa.standardize", R"({"columns": "s", "case": "title"})") + ";")[0]["s"], "Hello World");
  Json masked = rows(table + node("qa.mask", R"({"masks": [{"column": "card", "mode": "partial"}, {"column": "short", "mode": "partial"}, {"column": "s", "mode": "hash", "salt": "x"}]})") + ";");
  EXPECT_EQ(masked[0]["card"], "*****6789");
  EXPECT_EQ(masked[0]["short"], "***");
  EXPECT_EQ(masked[0]["s"].get<std::string>().size(), 32u);

  // NULL keys are skipped by concat_ws, so (x, NULL) and (NULL, x) share a surrogate.
  Json keys = rows("CREATE TABLE up AS SELECT * FROM (VALUES ('x', NULL), (NULL, 'x')) t(a, b);\n" +
                   node("xf.surrogatekey", R"({"keyColumns": "a, b"})") + ";");
  EXPECT_EQ(keys[0]["surrogate_key"], keys[1]["surrogate_key"]);

  const std::string events =
      "CREATE TABLE up AS SELECT * FROM (VALUES ('u', TIMESTAMP '2024-01-01 10:00'), ('u', TIMESTAMP '2024-01-01 "
      "10:30'), ('u', TIMESTAMP '2024-01-01 11:01'), ('v', TIMESTAMP '2024-01-01 10:10')) t(usr, ts);\n";
  Json sessions = rows(events + "SELECT usr, session_id, session_seq FROM (" +
                       node("xf.sessionize", R"({"orderBy": "ts", "gap": 30, "partitionBy": "usr"})") + ") ORDER BY usr, ts;");
  EXPECT_EQ(sessions.dump(),
            R"([{"usr":"u","session_id":1,"session_seq":1},{"usr":"u","session_id":1,"session_seq":2},)"
            R"({"usr":"u","session_id":2,"session_seq":1},{"usr":"v","session_id":1,"session_seq":1}])");
}

TEST_F(QualityRun, SurvivorMatchGroupsSampleAndClassify) {
  Json golden = rows("CREATE TABLE up AS SELECT * FROM (VALUES (1, 'a', 1), (1, 'b', 3), (2, 'c', 2)) t(k, v, ts);\n" +
                     std::string("SELECT * FROM (") +
                     node("qa.survivor", R"({"groupBy": "k", "rule": "most_recent", "recencyColumn": "ts"})") + ") ORDER BY k;");
  EXPECT_EQ(golden.dump(), R"([{"k":1,"v":"b","ts":3},{"k":2,"v":"c","ts":2}])");

  Json clusters = rows("CREATE TABLE up AS SELECT * FROM (VALUES (1, 2), (2, 3), (7, 8), (10, 9)) t(id_a, id_b);\n" +
                       std::string("SELECT * FROM (") + node("qa.matchgroup", "{}") + ") ORDER BY id;");
  EXPECT_EQ(clusters.dump(),
            R"([{"id":"1","cluster_id":"1"},{"id":"10","cluster_id":"10"},{"id":"2","cluster_id":"1"},)"
            R"({"id":"3","cluster_id":"1"},{"id":"7","cluster_id":"7"},{"id":"8","cluster_id":"7"},)"
            R"({"id":"9","cluster_id":"10"}])");

  const std::string many = "CREATE TABLE up AS SELECT range AS i FROM range(1000);\n";
  std::string sample = node("qa.sample.adv", R"({"percent": 10, "method": "bernoulli", "seed": 7})");
  Json first = rows(many + "SELECT list(i ORDER BY i) AS l FROM (" + sample + ");");
  Json second = rows(many + "SELECT list(i ORDER BY i) AS l FROM (" + sample + ");");
  EXPECT_EQ(first, second);

  Json classes = rows(
      "CREATE TABLE up AS SELECT * FROM (VALUES ('a@b.io', '2024-01-02', 'plain'), ('c@d.org', '2024-02-03', NULL)) "
      "t(mail, day, note);\n" + node("qa.classify", "{}") + ";");
  EXPECT_EQ(classes.dump(),
            R"([{"column":"day","detected_type":"date","match_rate":1.0,"sample_count":2,"is_pii":false},)"
            R"({"column":"mail","detected_type":"email","match_rate":1.0,"sample_count":2,"is_pii":true},)"
            R"({"column":"note","detected_type":"text","match_rate":0.0,"sample_count":1,"is_pii":false}])");
  Json zero = rows("CREATE TABLE up AS SELECT 'plain' AS note;\n" + node("qa.classify", R"({"threshold": -1})") + ";");
  EXPECT_EQ(zero[0]["detected_type"], "email");
}

}  // namespace
}  // namespace sorbel
