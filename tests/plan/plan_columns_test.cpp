/*
 * Builds small pipeline documents with compact_doc, runs them through analyze_plan_graph, and
 * checks what planning knows about columns: the set inferred for a node, the contract and
 * personal-data errors, the column names a component reads, and how many inputs a port takes.
 * Contract errors come out of the graph analysis itself. The reference and port checks are called
 * afterwards, with the inputs and column_sets that the analysis left in the graph. Most cases sit
 * in tables, where a struct holds one document and its expected result and a single TEST_P body
 * runs them. An empty expected error means the document must pass.
 */
#include "engine/plan/plan_columns.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/plan/plan_builder.h"
#include "tests/plan/plan_columns_docs.h"

namespace sorbel {
namespace {

using testdocs::compact_doc;
using Names = std::set<std::string>;

// Unwraps the analysis for documents that must analyse without error. It returns a value, so it
// can't use ASSERT, which needs a void function. On failure it records the error text and hands
// back an empty graph, and the calling test runs on to its own checks.
PlanGraph graph_of(const PipelineDoc& doc) {
  auto g = analyze_plan_graph(doc);
  EXPECT_TRUE(g.has_value()) << g.error().display();
  return g ? *g : PlanGraph{};
}

// ----- column sets -----

struct SetCase {
  // Becomes part of the GoogleTest test name through the lambda at the end of the table, so it
  // must be unique in the table and hold only letters, digits and underscores. The same goes for
  // the other case structs.
  std::string name;
  Json nodes;
  std::vector<Json> edges;
  // Id of the node whose set is compared; the sets of the other nodes in the document are not
  // looked at.
  std::string node;
  std::optional<Names> columns;  // nothing: unknown
};

class ColumnSetsOf : public testing::TestWithParam<SetCase> {};

TEST_P(ColumnSetsOf, Infers) {
  const auto& c = GetParam();
  PlanGraph g = graph_of(compact_doc(c.nodes, c.edges));
  auto it = g.column_sets.find(c.node);
  // A node missing from the map and a node mapped to an empty optional both read as unknown here.
  // A known but empty set would stay different from both.
  std::optional<Names> got = it == g.column_sets.end() ? std::nullopt : it->second;
  EXPECT_EQ(got, c.columns);
}

// The usual known input: node "s" declares a and b, so a case can trace its expected set from
// those two names.
Json src_ab() { return {{"id", "s"}, {"c", "src.csv"}, {"schema", {"a", "b"}}}; }
// Passing {} for props makes a JSON null, so the node does get properties, holding null. The case
// drop_without_properties writes its node out by hand because it needs the properties to be absent
// altogether.
Json node(std::string id, std::string component, Json props) {
  return {{"id", id}, {"c", component}, {"p", props}};
}

// Starting from {a, b}, dropping b and zz leaves {a}: a name the input lacks is ignored. Renaming
// with an empty "renames" list falls back to "mapping", so b to y gives {a, y}. For xf.project,
// "columns" decides as soon as it is present: "x, y" is split and trimmed and "keep" is not added,
// while an empty list gives unknown even beside a "keep". The fourth item of an edge is the source
// port: "reject" carries the columns of its node, but "case_1" makes the set behind it unknown.
INSTANTIATE_TEST_SUITE_P(
    Cases, ColumnSetsOf,
    testing::Values(
        SetCase{"declared_schema_wins", {{{"id", "s"}, {"c", "xf.rownum"}, {"schema", {"x"}}}}, {},
                "s", Names{"x"}},
        SetCase{"pass_through", {src_ab(), node("f", "xf.filter", {})}, {{"s", "f"}}, "f",
                Names{"a", "b"}},
        SetCase{"drop", {src_ab(), node("d", "xf.drop", {{"columns", {"b", "zz"}}})}, {{"s", "d"}},
                "d", Names{"a"}},
        SetCase{"drop_without_properties", {src_ab(), {{"id", "d"}, {"c", "xf.drop"}}}, {{"s", "d"}},
                "d", Names{"a", "b"}},
        SetCase{"drop_of_unknown_input", {node("s", "src.csv", {}), node("d", "xf.drop", {})},
                {{"s", "d"}}, "d", std::nullopt},
        SetCase{"rename", {src_ab(), node("r", "xf.rename", {{"renames", {{{"from", "a"}, {"to", "x"}}}}})},
                {{"s", "r"}}, "r", Names{"b", "x"}},
        SetCase{"rename_falls_back_to_mapping",
                {src_ab(), node("r", "xf.rename", {{"renames", Json::array()},
                                                   {"mapping", {{{"key", "b"}, {"value", "y"}}}}})},
                {{"s", "r"}}, "r", Names{"a", "y"}},
        SetCase{"project_columns", {node("p", "xf.project", {{"columns", {"x", "y"}}})}, {}, "p",
                Names{"x", "y"}},
        SetCase{"project_columns_text", {node("p", "xf.project", {{"columns", "x, y"}, {"keep", {"k"}}})}, {}, "p",
                Names{"x", "y"}},
        SetCase{"project_keep_without_columns", {node("p", "xf.project", {{"keep", {"k"}}})}, {}, "p", Names{"k"}},
        SetCase{"project_empty_columns_ignores_keep",
                {node("p", "xf.project", {{"columns", Json::array()}, {"keep", {"x"}}})}, {}, "p",
                std::nullopt},
        SetCase{"added_columns_unknown", {src_ab(), node("n", "xf.rownum", {})}, {{"s", "n"}}, "n",
                std::nullopt},
        SetCase{"reject_output_has_its_nodes_columns",
                {src_ab(), node("f", "xf.filter", {}), node("g", "xf.sort", {})},
                {{"s", "f"}, {"f", "g", "main", "reject"}}, "g", Names{"a", "b"}},
        SetCase{"case_output_unknown",
                {src_ab(), node("w", "xf.filter", {}), node("g", "xf.sort", {})},
                {{"s", "w"}, {"w", "g", "main", "case_1"}}, "g", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// ----- contracts and PII -----

struct ContractCase {
  std::string name;
  // Nodes in the compact form, in document order; a label matters where the expected error quotes
  // it.
  Json nodes;
  std::vector<Json> edges;
  std::string error;  // empty: the document passes
};

class Contracts : public testing::TestWithParam<ContractCase> {};

TEST_P(Contracts, Checks) {
  const auto& c = GetParam();
  // No separate contract call is needed: analyze_plan_graph runs the contract checks and returns
  // their error as its own.
  auto g = analyze_plan_graph(compact_doc(c.nodes, c.edges));
  if (c.error.empty()) {
    EXPECT_TRUE(g.has_value()) << g.error().display();
  } else {
    // Must be an ASSERT, since the lines below read error(), which may only be used when there is
    // no value.
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().kind(), ErrorKind::Config);
    // The whole message is compared, including the "label (component / id): " prefix, so a changed
    // label or id in a helper also changes the expected text.
    EXPECT_EQ(g.error().message(), c.error);
  }
}

// Properties holding only a requireColumns contract; the vector turns into a JSON array.
Json require(std::vector<std::string> names) { return {{"contracts", {{"requireColumns", names}}}}; }
// Declares three columns but tags only ssn. A case that expects email in the error has to tag it
// further down, as pii_list_sorted does on its code.sql node.
Json pii_source() {
  return {{"id", "s"}, {"label", "People"}, {"c", "src.csv"}, {"schema", {"id", "ssn", "email"}},
          {"p", {{"contracts", {{"pii", {"ssn"}}}}}}};
}
// The label "Out" and the id "k" are spelled out in kSsnError and in the other expected sink
// errors, so they have to change together.
Json csv_sink(Json props = Json::object()) {
  return {{"id", "k"}, {"label", "Out"}, {"c", "snk.csv"}, {"p", props}};
}
// Expected whenever ssn alone arrives unmasked at the node from csv_sink.
const char* kSsnError =
    "Out (snk.csv / k): column(s) [ssn] tagged PII reach this sink without masking. Add a qa.mask "
    "upstream, or set contracts.allowPii=true to allow it.";
// Fits filter_and_project() followed by csv_sink(). Cases that put a mask node "m" between "p" and
// "k" write their own edges.
std::vector<Json> chain_edges() { return {{"s", "f"}, {"f", "p"}, {"p", "k"}}; }
// Both steps keep ssn, so a case built on this shows that the tag travels through a filter and a
// projection before it meets the sink.
Json filter_and_project() {
  return {pii_source(), node("f", "xf.filter", {}), node("p", "xf.project", {{"columns", {"id", "ssn"}}})};
}
// Takes the array by value and returns the longer copy, so calls can be nested: the inner call's
// node comes before the outer one's.
Json with(Json nodes, Json more) {
  nodes.push_back(std::move(more));
  return nodes;
}

// A required column is checked only against a known set: behind xf.rownum the set is unknown, so
// requiring the dropped b passes. The personal-data tag follows the column: renaming ssn to tax_id
// reports tax_id, dropping it clears the error, and it also arrives through a join's lookup port
// but not over a trigger connection. A mask on id leaves ssn exposed even with "column": "ssn"
// beside the list. The text "true" does not count as allowPii. The error lists names sorted, so
// email, tagged later, stands before ssn.
INSTANTIATE_TEST_SUITE_P(
    Cases, Contracts,
    testing::Values(
        ContractCase{"required_column_dropped",
                     {{{"id", "s"}, {"c", "src.csv"}, {"schema", {"a", "b"}}},
                      {{"id", "d"}, {"label", "Drop"}, {"c", "xf.drop"},
                       {"p", {{"columns", {"b"}}, {"contracts", {{"requireColumns", {"a", "b"}}}}}}}},
                     {{"s", "d"}},
                     "Drop (xf.drop / d): contract requireColumns lists 'b', which this node does "
                     "not produce"},
        ContractCase{"required_column_unknown_set_not_checked",
                     {src_ab(), node("d", "xf.drop", {{"columns", {"b"}}}), node("n", "xf.rownum", require({"b"}))},
                     {{"s", "d"}, {"d", "n"}}, ""},
        ContractCase{"pii_reaches_sink", with(filter_and_project(), csv_sink()),
                     chain_edges(), kSsnError},
        ContractCase{"pii_masked_upstream",
                     with(with(filter_and_project(), node("m", "qa.mask", {{"masks", {{{"column", "ssn"}}}}})),
                          csv_sink()),
                     {{"s", "f"}, {"f", "p"}, {"p", "m"}, {"m", "k"}}, ""},
        ContractCase{"pii_masked_by_the_text_the_form_stores",
                     with(with(filter_and_project(), node("m", "qa.mask", {{"masks", R"([{"column": "ssn"}])"}})),
                          csv_sink()),
                     {{"s", "f"}, {"f", "p"}, {"p", "m"}, {"m", "k"}}, ""},
        // The node's own column counts only where the list gives no entry, as its builder reads it.
        ContractCase{"pii_own_column_ignored_beside_masks",
                     with(with(filter_and_project(),
                               node("m", "qa.mask", {{"masks", {{{"column", "id"}}}}, {"column", "ssn"}})),
                          csv_sink()),
                     {{"s", "f"}, {"f", "p"}, {"p", "m"}, {"m", "k"}}, kSsnError},
        ContractCase{"pii_allowed_by_contract",
                     with(filter_and_project(), csv_sink({{"contracts", {{"allowPii", true}}}})),
                     chain_edges(), ""},
        ContractCase{"allow_pii_must_be_json_true",
                     with(filter_and_project(), csv_sink({{"contracts", {{"allowPii", "true"}}}})),
                     chain_edges(), kSsnError},
        ContractCase{"pii_dropped_upstream",
                     {pii_source(), node("d", "xf.drop", {{"columns", {"ssn"}}}), csv_sink()},
                     {{"s", "d"}, {"d", "k"}}, ""},
        ContractCase{"pii_list_sorted",
                     {pii_source(), node("t", "code.sql", {{"contracts", {{"pii", {"email"}}}}}), csv_sink()},
                     {{"s", "t"}, {"t", "k"}},
                     "Out (snk.csv / k): column(s) [email, ssn] tagged PII reach this sink without "
                     "masking. Add a qa.mask upstream, or set contracts.allowPii=true to allow it."},
        ContractCase{"pii_through_lookup_port",
                     {pii_source(), node("o", "src.csv", {}), node("j", "xf.join", {}), csv_sink()},
                     {{"o", "j"}, {"s", "j", "lookup"}, {"j", "k"}}, kSsnError},
        ContractCase{"pii_followed_through_rename",
                     {pii_source(), node("r", "xf.rename", {{"renames", {{{"from", "ssn"}, {"to", "tax_id"}}}}}),
                      csv_sink()},
                     {{"s", "r"}, {"r", "k"}},
                     "Out (snk.csv / k): column(s) [tax_id] tagged PII reach this sink without "
                     "masking. Add a qa.mask upstream, or set contracts.allowPii=true to allow it."},
        ContractCase{"control_connection_carries_no_pii",
                     {pii_source(), csv_sink()},
                     {{{"from", "s"}, {"to", "k"}, {"type", "trigger"}}}, ""},
        ContractCase{"disabled_sink_not_checked",
                     {pii_source(), {{"id", "k"}, {"c", "snk.csv"}, {"off", true}}}, {{"s", "k"}}, ""}),
    [](const auto& info) { return info.param.name; });

// ----- column references -----

struct RefCase {
  std::string name;
  // Goes into the document and also into the expected message prefix.
  std::string component;
  Json props;
  std::string error;  // the text after the node's prefix; empty: passes
};

class ColumnReferences : public testing::TestWithParam<RefCase> {};

// The checked node is always the second in the document, behind a source whose names mix upper and
// lower case. That lets a case tell an exact match from one that differs only in case.
TEST_P(ColumnReferences, Checks) {
  const auto& c = GetParam();
  PipelineDoc doc = compact_doc(
      {{{"id", "s"}, {"c", "src.csv"}, {"schema", {"Id", "Name", "amount"}}},
       {{"id", "n"}, {"label", "Step"}, {"c", c.component}, {"p", c.props}}},
      {{"s", "n"}});
  // The analysis must succeed even for documents with a missing column, because references are
  // checked by the separate call below.
  PlanGraph g = graph_of(doc);
  auto result = check_column_references(doc.nodes[1], g.inputs["n"], g.column_sets);
  if (c.error.empty()) {
    EXPECT_TRUE(result.has_value()) << result.error().display();
  } else {
    ASSERT_FALSE(result.has_value());
    // The case holds only the text after the prefix, which is rebuilt here from the fixed label
    // "Step", the component and the id "n".
    EXPECT_EQ(result.error().message(), "Step (" + c.component + " / n): " + c.error);
  }
}

// The list repeats the schema of the source in the test above, in byte order, where capitals come
// before small letters. A change to that schema must be made here too.
const std::string kPriceMissing =
    "column 'price' not found in upstream. Available columns: Id, Name, amount";

// A name that differs only in case gets a suggestion instead of the column list. Sort keys may be
// text, list or object, and a stray 7 is skipped; "amount desc nulls last" reads as amount. An
// orderBy of " , " holds no key, so sortColumn is read instead. For xf.cast, a filled "casts"
// hides "columns", so nope is not reported, but the single "column" is still checked and price
// fails. A join checks its left key, split at commas, and leaves the right key alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, ColumnReferences,
    testing::Values(
        RefCase{"sort_case_mismatch", "xf.sort", {{"orderBy", "Amount DESC"}},
                "column 'Amount' not found in upstream (did you mean 'amount'?)"},
        RefCase{"sort_keys_text_array_object", "xf.sort",
                {{"orderBy", {" amount desc nulls last", {{"column", "Name"}}, 7}}}, ""},
        RefCase{"sort_second_key", "xf.sort", {{"orderBy", "amount asc, price"}}, kPriceMissing},
        RefCase{"sort_falls_back_to_sort_column", "xf.sort", {{"orderBy", " , "}, {"sortColumn", "price"}},
                kPriceMissing},
        RefCase{"fill_column_trimmed", "xf.fill_forward", {{"column", " Name "}}, ""},
        RefCase{"cast_elements_then_column", "xf.cast",
                {{"casts", {{{"column", "amount"}}}}, {"columns", {{{"column", "nope"}}}}, {"column", "price"}},
                kPriceMissing},
        RefCase{"cast_columns_when_casts_absent", "xf.cast", {{"columns", {{{"column", "price"}}}}},
                kPriceMissing},
        RefCase{"list_text", "xf.distinct", {{"columns", "Id, price"}}, kPriceMissing},
        RefCase{"project_keep", "xf.project", {{"columns", {"Id"}}, {"keep", {"price"}}}, kPriceMissing},
        RefCase{"rename_from", "xf.rename", {{"renames", {{{"from", "price"}, {"to", "cost"}}}}},
                kPriceMissing},
        RefCase{"aggregate_columns", "xf.aggregate",
                {{"groupBy", {"Name"}}, {"aggregateColumns", {{{"column", "price"}}}}}, kPriceMissing},
        RefCase{"pivot_values_column", "xf.pivot", {{"valuesColumn", "price"}}, kPriceMissing},
        RefCase{"cdc_compare_columns", "xf.cdc.scd2",
                {{"naturalKey", {"Id"}}, {"compareColumns", "price"}}, kPriceMissing},
        RefCase{"window_partition", "xf.lag", {{"partitionBy", "price"}, {"column", "amount"}},
                kPriceMissing},
        RefCase{"join_left_key", "xf.join.left", {{"leftKey", "Id,price"}, {"rightKey", "other"}},
                kPriceMissing},
        RefCase{"join_right_key_not_checked", "xf.join", {{"leftKey", "Id"}, {"rightKey", "other"}}, ""},
        RefCase{"unchecked_component", "xf.map", {{"column", "price"}}, ""}),
    [](const auto& info) { return info.param.name; });

// The source declares no schema, so its set is unknown. Treating that like an empty set would
// reject every column behind such a source.
TEST(ColumnReferences, UnknownUpstreamIsNotChecked) {
  PipelineDoc doc = compact_doc({node("s", "src.csv", {}), node("n", "xf.sort", {{"orderBy", "price"}})},
                                {{"s", "n"}});
  PlanGraph g = graph_of(doc);
  EXPECT_TRUE(check_column_references(doc.nodes[1], g.inputs["n"], g.column_sets).has_value());
}

// Shows that build_plan runs the reference check itself and passes its message on unchanged.
TEST(ColumnReferences, BuildPlanStopsAtTheMissingColumn) {
  PipelineDoc doc = compact_doc(
      {{{"id", "s"}, {"c", "src.csv"}, {"schema", {"a"}}, {"p", {{"path", "/data/s.csv"}}}},
       {{"id", "n"}, {"label", "Sorted"}, {"c", "xf.sort"}, {"p", {{"orderBy", "b"}}}}},
      {{"s", "n"}});
  auto plan = build_plan(doc, true);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().message(),
            "Sorted (xf.sort / n): column 'b' not found in upstream. Available columns: a");
}

TEST(UpstreamColumn, ListsAtMostFifteenInByteOrder) {
  ColumnSet columns;
  // The two-digit padding keeps byte order equal to number order; unpadded, c10 would sort before
  // c2.
  for (int i = 0; i < 20; ++i) columns.insert(fmt::format("c{:02}", i));
  // value_or("") turns a missing error into an ordinary failed comparison. Of the twenty names the
  // first fifteen are listed, and "..." stands for the rest.
  EXPECT_EQ(check_upstream_column(columns, "zz").value_or(""),
            "column 'zz' not found in upstream. Available columns: c00, c01, c02, c03, c04, c05, "
            "c06, c07, c08, c09, c10, c11, c12, c13, c14, ...");
  // Leaves c00 to c15, one name more than the list shows, so the dots must still be there.
  for (int i = 16; i < 20; ++i) columns.erase(fmt::format("c{:02}", i));
  // Sixteen names are already "16 or more".
  EXPECT_TRUE(check_upstream_column(columns, "zz").value_or("").ends_with("c14, ..."));
  // Now exactly fifteen names remain, all are listed and the dots are gone.
  columns.erase("c15");
  EXPECT_EQ(check_upstream_column(columns, "zz").value_or(""),
            "column 'zz' not found in upstream. Available columns: c00, c01, c02, c03, c04, c05, "
            "c06, c07, c08, c09, c10, c11, c12, c13, c14");
  // A blank name counts as not set, so there is nothing to report, though the set has no such
  // column.
  EXPECT_EQ(check_upstream_column(columns, "  "), std::nullopt);
  // An empty set is still a known set: the name is missing and the list after the colon is empty.
  EXPECT_EQ(check_upstream_column({}, "x").value_or(""), "column 'x' not found in upstream. Available columns: ");
}

// ----- input ports -----

struct PortCase {
  std::string name;
  std::string component;
  std::vector<Json> edges;  // into node "n" from sources a, b, c
  // Text after the node's prefix; empty when the wiring is allowed.
  std::string error;
};

class InputPorts : public testing::TestWithParam<PortCase> {};

// All three sources are in the document whether a case wires them or not, so the checked node is
// always at index 3.
TEST_P(InputPorts, Checks) {
  const auto& c = GetParam();
  PipelineDoc doc = compact_doc({node("a", "src.csv", {}), node("b", "src.csv", {}),
                                 node("c", "src.csv", {}),
                                 {{"id", "n"}, {"label", "Step"}, {"c", c.component}}},
                                c.edges);
  // Sorts the edges into input lists per target port; the port check below sees only those lists,
  // not the edges.
  PlanGraph g = graph_of(doc);
  auto result = check_input_ports(doc.nodes[3], g.inputs["n"]);
  if (c.error.empty()) {
    EXPECT_TRUE(result.has_value()) << result.error().display();
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Step (" + c.component + " / n): " + c.error);
  }
}

// The text starts with the number of wired inputs, so this constant fits only cases with exactly
// two on the main port.
const std::string kTwoMain =
    "2 inputs are wired into this node's single input port, but only one is read - the rest would "
    "be silently dropped. Insert a Union to merge upstreams, or use a Join/Diff lookup port.";

// An edge with an empty target port and one naming "main" land on the same port and make two.
// xf.union may take several there, and xf.map several lookups, while a join with two lookups gets
// its own message with different advice. A trigger connection is no data input, so the filter with
// one data edge and one trigger passes.
INSTANTIATE_TEST_SUITE_P(
    Cases, InputPorts,
    testing::Values(
        PortCase{"two_into_main", "xf.filter", {{"a", "n"}, {"b", "n"}}, kTwoMain},
        PortCase{"empty_port_counts_as_main", "xf.filter", {{"a", "n", ""}, {"b", "n", "main"}}, kTwoMain},
        PortCase{"union_reads_all", "xf.union", {{"a", "n"}, {"b", "n"}, {"c", "n"}}, ""},
        PortCase{"numbered_main_ports_not_counted", "xf.union", {{"a", "n"}, {"b", "n", "main_1"}}, ""},
        PortCase{"two_lookup_ports", "xf.join", {{"a", "n"}, {"b", "n", "lookup"}, {"c", "n", "lookup"}},
                 "2 inputs are wired into this node's lookup port, but only one is read - the rest "
                 "would be silently dropped. Union them first, or use a Map node for multiple "
                 "lookups."},
        PortCase{"map_reads_many_lookups", "xf.map", {{"a", "n"}, {"b", "n", "lookup"}, {"c", "n", "lookup_1"}},
                 ""},
        PortCase{"control_connections_not_inputs", "xf.filter",
                 {{"a", "n"}, {{"from", "b"}, {"to", "n"}, {"type", "trigger"}}}, ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace sorbel
