// `validate` refuses property values that would silently change what a node does, and gives
// careless documents answers that name what is wrong.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

// src -> xf.join (lookup from src2) -> xf.groupby -> snk.csv; `join` and `aggregation` are put
// into the join's and the group-by's properties.
std::string join_pipeline(const std::string& join_type, const std::string& aggregation) {
  // Both arguments are spliced in as raw text. `join_type` lands between quotes, so it must hold
  // no quote or backslash: "outer" becomes "joinType": "outer". `aggregation` lands bare inside
  // the array brackets, so it must be a complete JSON object with its own braces.
  return R"({"nodes": [
  {"id": "a", "type": "source", "position": {"x": 0, "y": 0},
   "data": {"label": "A", "componentId": "src.csv", "properties": {"path": "a.csv"}}},
  {"id": "b", "type": "source", "position": {"x": 0, "y": 100},
   "data": {"label": "B", "componentId": "src.csv", "properties": {"path": "b.csv"}}},
  {"id": "j", "type": "transform", "position": {"x": 200, "y": 0},
   "data": {"label": "Join", "componentId": "xf.join",
            "properties": {"leftKey": "id", "rightKey": "id", "joinType": ")" +
         join_type + R"("}}},
  {"id": "g", "type": "transform", "position": {"x": 400, "y": 0},
   "data": {"label": "Totals", "componentId": "xf.groupby",
            "properties": {"groupBy": ["id"], "aggregations": [)" +
         aggregation + R"(]}}},
  {"id": "out", "type": "sink", "position": {"x": 600, "y": 0},
   "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "out.csv"}}}
 ],
 "edges": [
  {"id": "e1", "source": "a", "target": "j", "sourceHandle": "main", "targetHandle": "main"},
  {"id": "e2", "source": "b", "target": "j", "sourceHandle": "main", "targetHandle": "lookup"},
  {"id": "e3", "source": "j", "target": "g", "sourceHandle": "main", "targetHandle": "main"},
  {"id": "e4", "source": "g", "target": "out", "sourceHandle": "main", "targetHandle": "main"}]})";
}

// One CSV source with `properties` and the document's top-level `extra` members.
std::string source_pipeline(const std::string& properties, const std::string& extra = "") {
  // `extra` goes straight after the opening brace and before "nodes", so it must be empty or end
  // in a comma, as in "partition": {}, with its trailing comma. `properties` stands where a JSON
  // value is expected and brings its own braces.
  return R"({)" + extra + R"("nodes": [
  {"id": "a", "type": "source", "position": {"x": 0, "y": 0},
   "data": {"label": "A", "componentId": "src.csv", "properties": )" +
         properties + R"(}}], "edges": []})";
}

// The join's two inputs arrive on ports it does not have.
std::string misnamed_join_ports() {
  // The join type and the aggregation are both ones the validator accepts, so the port names are
  // the only thing left for it to refuse.
  std::string doc = join_pipeline("left", R"({"column": "amount", "function": "sum", "alias": "revenue"})");
  // Each pair is a text to find and its replacement. The first spells out the target as well as
  // both handles, which ties it to e1, because the handle "main" alone also occurs in e3 and e4;
  // "lookup" occurs just once, in e2. The strings must match join_pipeline to the space: find
  // gives npos for a missing text, and replace then throws std::out_of_range.
  for (auto [from, to] : {std::pair<std::string, std::string>{R"("target": "j", "sourceHandle": "main", "targetHandle": "main")",
                                                              R"("target": "j", "sourceHandle": "main", "targetHandle": "left")"},
                          {R"("targetHandle": "lookup")", R"("targetHandle": "right")"}})
    doc.replace(doc.find(from), from.size(), to);
  // Both join inputs are now wrong, e1 going into "left" and e2 into "right". The case that uses
  // this document looks for the complaint about e1.
  return doc;
}

// The join's keys given as `keys` (the members leftKey and rightKey, as JSON).
std::string join_pipeline_keyed(const std::string& keys) {
  // Starts from a document that passes, so the outcome depends on `keys` alone.
  std::string doc = join_pipeline("left", R"({"column": "amount", "function": "sum", "alias": "revenue"})");
  // Must stay identical to the text in join_pipeline, where the two members stand side by side in
  // this order; otherwise find gives npos and replace throws.
  const std::string given = R"("leftKey": "id", "rightKey": "id")";
  // Both members go out together, so `keys` has to supply both, without a trailing comma: the
  // comma before "joinType" stays in the document. With "leftKey": 3, "rightKey": "id" the
  // properties become those two members followed by "joinType": "left".
  return doc.replace(doc.find(given), given.size(), keys);
}

// Declared below misnamed_join_ports and join_pipeline_keyed, which therefore carry the same text
// themselves. A change here has to be repeated in both if all join cases are to keep the same
// aggregation.
const std::string kGoodAggregation = R"({"column": "amount", "function": "sum", "alias": "revenue"})";

// One document with the answer expected for it. The document is held as finished text, built by
// the functions above or written out in the case, so a case needs no set-up of its own.
struct ValidateValueCase {
  // Becomes the last part of the test's name, so it may hold only letters, digits and underscores
  // and must be unique within the suite.
  std::string name;
  std::string document;
  // 0 for a document that is accepted, 1 for one that is refused.
  int code;
  std::string printed;  // a piece of standard output
};

// Holds no state; the parameter carries everything a case needs.
class ValidateValues : public testing::TestWithParam<ValidateValueCase> {};

// Every case runs in a folder of its own, so no document can be seen by another case.
TEST_P(ValidateValues, Answers) {
  TempDir ws;
  // The file name is part of the expected output: the accepted cases look for "ok    p.json", so
  // it can't be renamed here alone.
  write_text(ws.path() / "p.json", GetParam().document);
  auto r = run_runner({"validate", "p.json"}, ws.path());
  // A wrong exit code doesn't end the test, so the text is still checked and one failure shows
  // both.
  EXPECT_EQ(r.code, GetParam().code) << r.out << r.err;
  // The text is looked for in standard output only, for refusals too; standard error appears just
  // in the failure message. As this is a substring search, a case can quote the part that matters
  // and leave the rest of the wording free.
  EXPECT_NE(r.out.find(GetParam().printed), std::string::npos) << r.out << r.err;
}

// Accepted documents stand beside refused ones to mark the border: "outer" passes as another word
// for a join type while "LEFT OUTER" does not, and keys may be lists but not the number 3.
// Refusals quote enough of the message to prove that it names the node, the bad word and, where
// there is one, the suggestion. In pyexpr_without_a_catalog_warning the expected text ends in an
// empty line, so a warning printed directly below the "ok" line would break the match.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateValues,
    testing::Values(
        ValidateValueCase{"good", join_pipeline("left", kGoodAggregation), 0, "ok    p.json"},
        ValidateValueCase{"builder_alias_outer", join_pipeline("outer", kGoodAggregation), 0, "ok    p.json"},
        ValidateValueCase{"join_type_sideways", join_pipeline("sideways", kGoodAggregation), 1,
                          "invalid_property_value Join (xf.join / j): xf.join does not take the text \"sideways\" for joinType: use one "
                          "of \"inner\", \"left\", \"right\", \"full\" (also accepted: \"outer\")"},
        ValidateValueCase{"join_type_sql_spelling", join_pipeline("LEFT OUTER", kGoodAggregation), 1,
                          "does not take the text \"LEFT OUTER\" for joinType"},
        ValidateValueCase{"aggregation_swapped_letters",
                          join_pipeline("left", R"({"column": "amount", "function": "sum", "alais": "revenue"})"), 1,
                          "Totals (xf.groupby / g): xf.groupby does not read \"alais\" in aggregations item 1: it "
                          "takes \"column\", \"function\", \"alias\", \"func\", \"output\". Did you mean \"alias\"?"},
        // Keys given as lists are those columns; a key that is no name is named, not "not set".
        ValidateValueCase{"join_keys_as_lists", join_pipeline_keyed(R"("leftKey": ["id"], "rightKey": ["id"])"), 0,
                          "ok    p.json"},
        ValidateValueCase{"join_key_a_number", join_pipeline_keyed(R"("leftKey": 3, "rightKey": "id")"), 1,
                          "join: leftKey must be a column name, comma-separated names or a list of names, got 3"},
        ValidateValueCase{"join_ports_misnamed", misnamed_join_ports(), 1,
                          "edge 'e1' from 'a' goes into the input port \"left\" of Join (xf.join / j), which xf.join "
                          "does not have, so its rows would not be read; xf.join takes the input ports \"main\", "
                          "\"lookup\" (an edge's targetHandle)"},
        ValidateValueCase{"aggregation_as", join_pipeline("left", R"({"column": "amount", "function": "sum", "as": "revenue"})"),
                          1, "xf.groupby does not read \"as\" in aggregations item 1"},
        ValidateValueCase{"duplicate_node_id",
                          R"({"nodes": [
  {"id": "a", "type": "source", "position": {"x": 0, "y": 0},
   "data": {"label": "A", "componentId": "src.csv", "properties": {"path": "a.csv"}}},
  {"id": "a", "type": "source", "position": {"x": 0, "y": 0},
   "data": {"label": "A2", "componentId": "src.csv", "properties": {"path": "b.csv"}}}], "edges": []})",
                          1, "duplicate node id 'a'"},
        ValidateValueCase{"edge_from_a_missing_node",
                          R"({"nodes": [
  {"id": "out", "type": "sink", "position": {"x": 0, "y": 0},
   "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "out.csv"}}}],
  "edges": [{"id": "e1", "source": "ghost", "target": "out", "sourceHandle": "main", "targetHandle": "main"}]})",
                          1, "edge 'e1' comes from node 'ghost', which does not exist"},
        ValidateValueCase{"misspelt_component",
                          R"({"nodes": [
  {"id": "a", "type": "source", "position": {"x": 0, "y": 0},
   "data": {"label": "A", "componentId": "src.cvs", "properties": {"path": "a.csv"}}}], "edges": []})",
                          1, "unknown component 'src.cvs'. Did you mean 'src.csv'?"},
        // A misspelt sink is told the same way, not that it is a sink not built yet.
        ValidateValueCase{"misspelt_sink",
                          R"({"nodes": [
  {"id": "a", "type": "source", "position": {"x": 0, "y": 0},
   "data": {"label": "A", "componentId": "src.csv", "properties": {"path": "a.csv"}}},
  {"id": "o", "type": "sink", "position": {"x": 0, "y": 0},
   "data": {"label": "O", "componentId": "snk.parqet", "properties": {"path": "o.parquet"}}}],
  "edges": [{"id": "e1", "source": "a", "target": "o", "sourceHandle": "main", "targetHandle": "main"}]})",
                          1, "O (snk.parqet / o): unknown component 'snk.parqet'. Did you mean 'snk.parquet'?"},
        ValidateValueCase{"pyexpr_without_a_catalog_warning",
                          R"({"nodes": [
  {"id": "a", "type": "source", "position": {"x": 0, "y": 0},
   "data": {"label": "A", "componentId": "src.csv", "properties": {"path": "a.csv"}}},
  {"id": "p", "type": "transform", "position": {"x": 0, "y": 0},
   "data": {"label": "P", "componentId": "xf.pyexpr", "properties": {"columns": [{"name": "b", "expr": "a + 1"}]}}}],
  "edges": [{"id": "e1", "source": "a", "target": "p", "sourceHandle": "main", "targetHandle": "main"}]})",
                          0, "ok    p.json  (2 stages)\n\n"},
        // The keys every node takes are held to what the engine reads.
        ValidateValueCase{"materialize_word_it_does_not_read",
                          source_pipeline(R"({"path": "a.csv", "materialize": "persistent"})"), 1,
                          "invalid_property_value A (src.csv / a): src.csv does not take the text \"persistent\" for materialize"},
        ValidateValueCase{"retry_count_as_text", source_pipeline(R"({"path": "a.csv", "retryAttempts": "3"})"), 1,
                          "src.csv reads retryAttempts as a whole number of 0 or more, but the node gives the text \"3\""},
        // The document's partition block.
        ValidateValueCase{"partition_block_empty", source_pipeline(R"({"path": "a.csv"})", R"("partition": {}, )"), 1,
                          "partition `partition` has no `type`: give \"type\": \"time\" with a `cadence`, or "
                          "\"type\": \"static\" with `keys`"},
        ValidateValueCase{"partition_member_misspelt",
                          source_pipeline(R"({"path": "a.csv"})",
                                          R"("partition": {"type": "time", "cadence": "day", "timeZone": "Europe/Oslo"}, )"),
                          1,
                          "`partition.timeZone` is not read by a time partition: it takes type, cadence, timezone, "
                          "parameterStart, parameterEnd"},
        ValidateValueCase{"partition_block_sound",
                          source_pipeline(R"({"path": "a.csv"})", R"("partition": {"type": "static", "keys": ["eu"]}, )"),
                          0, "ok    p.json  (1 stages)"}),
    [](const auto& i) { return i.param.name; });

}  // namespace
}  // namespace sorbel::e2e
