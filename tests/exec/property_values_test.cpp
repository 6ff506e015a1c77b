/*
 * Feeds single nodes to check_property_values and compares the findings with what each table row
 * expects. The tables share one parameterized test, which parses a row's JSON, builds a node,
 * flattens the findings to text and compares that text whole. The plain tests cover what a row
 * cannot express: the split of work with lint_component_props, disabled nodes, the full list of
 * engine keys, and how run_property_lint turns findings into a refusal or a warning.
 */
#include "engine/exec/properties/values.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/doc/pipeline_doc.h"
#include "engine/exec/properties/lint.h"
#include "tests/exec/exec_nodes.h"

namespace sorbel {
namespace {

using testing_support::node;

// One row of a table. The name becomes part of the test's name, so it must be unique within its
// table and hold no spaces or hyphens. The expected text is compared whole, so the number and
// order of findings count too, and an empty string means that the node passes.
struct ValueCase {
  std::string name;
  std::string component;
  std::string props;  // JSON
  // "code property suggestion" of each finding, joined by " | "; "-" for an absent suggestion
  std::string expected;
  // A piece the first finding's message must hold; empty for none.
  std::string message_holds = "";
};

// Flattens findings for comparison: a misspelt "fial" for onFail gives "invalid_property_value
// onFail fail", and two findings are joined by " | ". It also expects each finding to be marked as
// failing, because a wrong value stops the run with or without the strict switch. That check is an
// EXPECT since gtest's ASSERT macros cannot be used in a function that returns a value.
std::string describe_value_findings(const std::vector<Finding>& findings) {
  std::string out;
  for (const auto& f : findings) {
    if (!out.empty()) out += " | ";
    out += f.code + " " + f.property.value_or("-") + " " + f.suggestion.value_or("-");
    EXPECT_TRUE(f.fails) << f.message;
  }
  return out;
}

// The mode of a one-way sink is the value check's to refuse, not an unread property.
TEST(PropertyLint, AOneWaySinksModeIsNotCalledUnread) {
  // The table below has the same node refused with unsupported_write_mode. Were the lint to report
  // the key as well, one mistake would show up twice.
  EXPECT_TRUE(lint_component_props({node("n1", "snk.delta", Json::parse(R"({"path":"t","mode":"overwrite"})"))}).empty());
}

// Has no state of its own; it ties the tables to the one test body. The prefix of each table keeps
// names apart, so two tables may both have a row called placeholder_left_to_its_pass.
class PropertyValueCases : public testing::TestWithParam<ValueCase> {};

TEST_P(PropertyValueCases, Finds) {
  const auto& c = GetParam();
  auto findings = check_property_values({node("n1", c.component, Json::parse(c.props))});
  EXPECT_EQ(describe_value_findings(findings), c.expected);
  // Only the first finding's message is searched, so a row with several findings checks the
  // wording of the first alone. The ASSERT comes before front(), which is undefined on an empty
  // vector.
  if (!c.message_holds.empty()) {
    ASSERT_FALSE(findings.empty());
    EXPECT_NE(findings.front().message.find(c.message_holds), std::string::npos) << findings.front().message;
  }
}

// Fields with a fixed set of choices. A value passes if the node's builder would read it, so
// trimming and case folding differ by component: " WARN " passes for onFail, but " null " is
// refused for xf.jq with "null" suggested. The mode of a sink can fail in two ways, and only one
// is reported: "overwrite" on snk.oracle is a listed option the sink does not write in, giving
// unsupported_write_mode, while "sideways" is no option at all, giving invalid_property_value.
INSTANTIATE_TEST_SUITE_P(
    Select, PropertyValueCases,
    testing::Values(
        ValueCase{"option_taken", "qa.notnull", R"({"columns":["a"],"onFail":"warn"})", ""},
        // A sink refuses a mode it does not do rather than do its own instead, whether its form
        // lists the mode or not.
        ValueCase{"one_way_sink_asked_to_overwrite", "snk.delta", R"({"path":"t","mode":"overwrite"})",
                  "unsupported_write_mode mode -",
                  "mode \"overwrite\" is not a mode snk.delta writes in; it writes in mode append"},
        ValueCase{"listed_mode_the_sink_does_not_do", "snk.oracle",
                  R"({"connect":"h:1/s","user":"u","tableName":"t","mode":"overwrite"})", "unsupported_write_mode mode -",
                  "it writes in modes append, truncate, upsert"},
        // A value outside the form's options is the option check's alone.
        ValueCase{"mode_outside_the_options", "snk.oracle",
                  R"({"connect":"h:1/s","user":"u","tableName":"t","mode":"sideways"})",
                  "invalid_property_value mode -"},
        ValueCase{"one_way_sink_asked_for_its_own_mode", "snk.delta", R"({"path":"t","mode":" Append "})", ""},
        ValueCase{"misspelt_option_refused_with_choices", "qa.notnull",
                  R"({"columns":["a"],"onFail":"fial"})", "invalid_property_value onFail fail",
                  R"(use one of "reject", "warn", "fail". Did you mean "fail"?)"},
        ValueCase{"letter_case_folded_where_the_builder_folds_it", "qa.notnull",
                  R"({"columns":["a"],"onFail":" WARN "})", ""},
        ValueCase{"unknown_join_type", "xf.join", R"({"leftKey":"k","rightKey":"k","joinType":"sideways"})",
                  "invalid_property_value joinType -", R"(use one of "inner", "left", "right", "full")"},
        ValueCase{"sql_spelling_the_builder_does_not_read", "xf.join",
                  R"({"leftKey":"k","rightKey":"k","joinType":"LEFT OUTER"})", "invalid_property_value joinType -",
                  R"((also accepted: "outer"))"},
        ValueCase{"builder_alias_accepted", "xf.join", R"({"leftKey":"k","rightKey":"k","joinType":"outer"})", ""},
        ValueCase{"custom_value_where_allowed", "src.csv", R"({"path":"a.csv","delimiter":"#"})", ""},
        ValueCase{"placeholder_left_to_its_pass", "qa.notnull", R"({"columns":["a"],"onFail":"${mode}"})", ""},
        ValueCase{"number_for_a_word", "xf.sort", R"({"sortColumn":"a","direction":1})",
                  "invalid_property_value direction -", "the number 1"},
        // Spellings the builders read, taken as they take them (engine/doc/select_spellings).
        ValueCase{"jq_null_mode_in_any_case", "xf.jq", R"({"column":"j","filter":".","onError":"NULL"})", ""},
        ValueCase{"csv_mode_capitalised", "snk.csv", R"({"path":"o.csv","mode":" Overwrite"})", ""},
        ValueCase{"salesforce_operations", "snk.salesforce.bulk", R"({"object":"A","operation":"harddelete"})", ""},
        ValueCase{"salesforce_insert_capitalised", "snk.salesforce", R"({"object":"A","operation":"Insert"})", ""},
        ValueCase{"kafka_mechanism_with_underscores", "src.kafka",
                  R"({"brokers":"b:9092","topic":"t","saslMechanism":"scram_sha_256"})", ""},
        // The jq step does not trim: " null " runs as fail.
        ValueCase{"jq_mode_padded", "xf.jq", R"({"column":"j","filter":".","onError":" null "})",
                  "invalid_property_value onError null"}),
    [](const auto& i) { return i.param.name; });

// Fields with a plain type. A whole number may also come as digits in a text, so "2" passes for
// skipLines and "two" does not, but a boolean must be a JSON boolean. The engine's own keys
// further down are stricter: there even "3" as text is refused for retryAttempts.
INSTANTIATE_TEST_SUITE_P(
    Types, PropertyValueCases,
    testing::Values(
        ValueCase{"bool_as_json_bool", "src.csv", R"({"path":"a.csv","hasHeader":false})", ""},
        ValueCase{"bool_as_text_refused", "src.csv", R"({"path":"a.csv","hasHeader":"no"})",
                  "invalid_property_value hasHeader -", "reads hasHeader as true or false"},
        ValueCase{"integer_as_digits", "src.csv", R"({"path":"a.csv","skipLines":"2"})", ""},
        ValueCase{"integer_as_word_refused", "src.csv", R"({"path":"a.csv","skipLines":"two"})",
                  "invalid_property_value skipLines -", "a whole number"},
        ValueCase{"columns_as_object_refused", "qa.notnull", R"({"columns":{"a":1}})",
                  "invalid_property_value columns -", "a list of column names"},
        ValueCase{"path_as_number_refused", "src.csv", R"({"path":12})", "invalid_property_value path -"}),
    [](const auto& i) { return i.param.name; });

// Lists and objects with keys of their own. The finding names the outer property and the
// suggestion names the inner key: "targetTyp" inside casts gives property casts and suggestion
// targetType. Messages count items from 1. The keys a predicate takes depend on its mode, so
// "expr" passes under "python" and is refused under "sql". One row uses the R"j( delimiter because
// its text "sum(x)" contains the characters that would end a plain raw string.
INSTANTIATE_TEST_SUITE_P(
    Structured, PropertyValueCases,
    testing::Values(
        ValueCase{"aggregation_keys", "xf.groupby",
                  R"({"groupBy":["a"],"aggregations":[{"column":"x","function":"sum","alias":"t"}]})", ""},
        ValueCase{"aggregation_as_instead_of_alias", "xf.groupby",
                  R"({"groupBy":["a"],"aggregations":[{"column":"x","function":"sum","as":"t"}]})",
                  "invalid_property_value aggregations -",
                  R"(does not read "as" in aggregations item 1: it takes "column", "function", "alias")"},
        ValueCase{"aggregation_item_not_an_object", "xf.groupby", R"j({"groupBy":["a"],"aggregations":["sum(x)"]})j",
                  "invalid_property_value aggregations -"},
        ValueCase{"cast_target_misspelt_key", "xf.cast", R"({"casts":[{"column":"a","targetTyp":"int64"}]})",
                  "invalid_property_value casts targetType"},
        ValueCase{"cast_on_error_word", "xf.cast", R"({"casts":[{"column":"a","targetType":"int64","onError":"skip"}]})",
                  "invalid_property_value casts -", R"(use one of "fail", "null", "reject")"},
        ValueCase{"sort_key_direction", "xf.sort", R"({"orderBy":[{"column":"a","direction":"DESC"}]})", ""},
        ValueCase{"sort_key_direction_misspelt", "xf.sort", R"({"orderBy":[{"column":"a","direction":"des"}]})",
                  "invalid_property_value orderBy desc"},
        ValueCase{"rename_unknown_key", "xf.rename", R"({"renames":[{"from":"a","into":"b"}]})",
                  "invalid_property_value renames to"},
        ValueCase{"sql_predicate_under_the_python_key", "xf.filter", R"({"predicate":{"mode":"sql","expr":"a > 1"}})",
                  "invalid_property_value predicate -", R"(it takes "mode", "sql", "rawSql")"},
        ValueCase{"python_predicate", "xf.filter", R"({"predicate":{"mode":"python","expr":"a > 1"}})", ""},
        ValueCase{"python_columns_of_pyexpr", "xf.pyexpr", R"({"columns":[{"name":"b","expr":"a + 1"}]})", ""},
        ValueCase{"python_columns_unknown_key", "xf.pyexpr", R"({"columns":[{"name":"b","exp":"a + 1"}]})",
                  "invalid_property_value columns expr"}),
    [](const auto& i) { return i.param.name; });

// Required fields that are absent or blank. Both give the same code, and the message tells them
// apart; two spaces count as empty. A connectionRef silences the check, as the connection may hold
// the value. An older name stands in only when the current one is absent: servers does not help
// src.nats once urls is present but empty. Keys the component does not read, such as path in the
// first row, are not reported by this check.
INSTANTIATE_TEST_SUITE_P(
    Required, PropertyValueCases,
    testing::Values(
        ValueCase{"required_missing", "snk.duckdb", R"({"path":"o.duckdb","table":"t"})",
                  "missing_required_property database -", "snk.duckdb needs database, which is required and not set"},
        ValueCase{"required_empty", "snk.duckdb", R"({"database":"  "})", "missing_required_property database -",
                  "empty here"},
        ValueCase{"connection_file_may_supply_it", "snk.duckdb", R"({"connectionRef":"warehouse"})", ""},
        ValueCase{"pyexpr_needs_its_columns", "xf.pyexpr", R"({})", "missing_required_property columns -"},
        // The compilers read these older names when the current one is absent.
        ValueCase{"kafka_sink_brokers_under_older_name", "snk.kafka", R"({"bootstrapServers":"b:9092","topic":"t"})",
                  ""},
        ValueCase{"nats_sink_urls_under_older_name", "snk.nats", R"({"servers":"nats://h","subject":"s"})", ""},
        ValueCase{"nats_source_empty_urls_not_replaced", "src.nats", R"({"urls":"","servers":"nats://h","subject":"s"})",
                  "missing_required_property urls -", "empty here"}),
    [](const auto& i) { return i.param.name; });

// The keys the engine reads on every node, taken exactly as their readers take them.
INSTANTIATE_TEST_SUITE_P(
    EngineProperties, PropertyValueCases,
    testing::Values(
        ValueCase{"all_taken", "xf.distinct",
                  R"({"materialize":"duckdbfile","materializePath":"m.duckdb","cache":true,"retryAttempts":3,)"
                  R"("retryBackoffMs":0,"memoryLimitMb":512,"continueOnFailure":"TRUE","logRowCount":false,)"
                  R"("sqlOverride":"SELECT 1","contracts":{"requireColumns":["a"],"pii":[],"allowPii":true}})",
                  ""},
        ValueCase{"materialize_word_not_offered", "xf.distinct", R"({"materialize":"persistent"})",
                  "invalid_property_value materialize -",
                  R"(does not take the text "persistent" for materialize: use one of "auto", "view", "table", )"
                  R"("memory", "disk", "duckdb", "duckdbfile")"},
        // The compiler compares the word as written: "Table" would make a view.
        ValueCase{"materialize_case_kept", "xf.distinct", R"({"materialize":"Table"})",
                  "invalid_property_value materialize table"},
        ValueCase{"materialize_on_a_component_without_known_fields", "src.nosuch", R"({"materialize":"persistent"})",
                  "invalid_property_value materialize -"},
        ValueCase{"duckdb_file_needs_its_path", "xf.distinct", R"({"materialize":"duckdbfile","materializePath":" "})",
                  "missing_required_property materializePath -", R"(required for materialize "duckdbfile" and empty)"},
        // These read a text or a fraction as unset: the stage would run once, with no limit.
        ValueCase{"retry_count_as_text", "xf.distinct", R"({"retryAttempts":"3"})",
                  "invalid_property_value retryAttempts -", "reads retryAttempts as a whole number of 0 or more"},
        ValueCase{"negative_backoff_and_fractional_limit", "xf.distinct", R"({"retryBackoffMs":-1,"memoryLimitMb":1.5})",
                  "invalid_property_value retryBackoffMs - | invalid_property_value memoryLimitMb -"},
        ValueCase{"continue_on_failure_word", "xf.distinct", R"({"continueOnFailure":"yes"})",
                  "invalid_property_value continueOnFailure -"},
        ValueCase{"row_count_log_as_text", "xf.distinct", R"({"logRowCount":"true"})",
                  "invalid_property_value logRowCount -"},
        ValueCase{"cache_as_number_and_override_as_number", "xf.distinct", R"({"cache":1,"sqlOverride":5})",
                  "invalid_property_value cache - | invalid_property_value sqlOverride -"},
        ValueCase{"contract_members", "xf.distinct",
                  R"({"contracts":{"requireColumn":["a"],"pii":"email","allowPii":"yes"}})",
                  "invalid_property_value contracts requireColumns | invalid_property_value contracts - | "
                  "invalid_property_value contracts -"},
        ValueCase{"placeholder_left_to_its_pass", "xf.distinct", R"({"materialize":"${how}","retryAttempts":"${n}"})",
                  ""}),
    [](const auto& i) { return i.param.name; });

TEST(PropertyValues, EveryEngineKeyIsChecked) {
  // A key added to the engine's list without a rule here would pass anything.
  for (std::string_view key : engine_property_keys()) {
    Json props = Json::object();
    // An array holding an empty object fits none of the engine's keys: it is not a number, a
    // boolean, a text or a contracts object. The all_taken row shows that xf.distinct needs no
    // property of its own, so the single finding must come from the key under test.
    props[std::string(key)] = Json::array({Json::object()});
    auto findings = check_property_values({node("n1", "xf.distinct", props)});
    ASSERT_EQ(findings.size(), 1u) << key;
    EXPECT_EQ(findings[0].property, std::string(key));
  }
}

TEST(PropertyValues, DisabledNodesAndNodesWithoutKnownFieldsAreNotChecked) {
  // The same misspelt value is refused on an enabled node in the Select table, so the silence here
  // comes from the disabled flag. The second node passes because nothing is known of its
  // component's fields; the engine's own keys would still be checked on it.
  PipelineNode off = node("n1", "qa.notnull", Json::parse(R"({"onFail":"fial"})"));
  off.data.disabled = true;
  EXPECT_TRUE(check_property_values({off, node("n2", "src.nosuch", Json::parse(R"({"x":1})"))}).empty());
}

TEST(PropertyValues, TheRunRefusesWhatValidateRefusesNamingNodeAndProperty) {
  // No strict switch: a value a field does not take changes what the node does, so it always
  // stops the run; a dead key alone only warns.
  std::vector<LogMessage> warned;
  // Both nodes are refused for different reasons, and one returned text must name both. The last
  // argument of node is the label that opens each part, as in "Check (qa.notnull / chk)".
  auto refused = run_property_lint(
      {node("chk", "qa.notnull", Json::parse(R"({"columns":["a"],"onFail":"fial"})"), "Check"),
       node("out", "snk.duckdb", Json::parse(R"({"path":"o.duckdb","tableName":"t"})"), "Out")},
      [&](RunLogEvent e) {
        // Events of other kinds are skipped. The message is copied because the event ends with the
        // call.
        if (auto* m = std::get_if<LogMessage>(&e)) warned.push_back(*m);
      });
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("Check (qa.notnull / chk): qa.notnull does not take the text \"fial\" for onFail"),
            std::string::npos)
      << *refused;
  EXPECT_NE(refused->find("Out (snk.duckdb / out): snk.duckdb needs database, which is required and not set"),
            std::string::npos)
      << *refused;
  // The unread path on the second node is passed on as a warning even though the run is refused. A
  // count of one also shows that the refused values are not repeated as warnings.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].node_id, "out");
  EXPECT_NE(warned[0].message.find("does not read path"), std::string::npos) << warned[0].message;
}

}  // namespace
}  // namespace sorbel
