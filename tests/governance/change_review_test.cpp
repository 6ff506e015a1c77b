// The static review of two versions of one pipeline, compiled by the real engine: which node
// and edge changes count, and when the plan counts as changed.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "engine/governance/change_review.h"
#include "tests/support/json_literal.h"

namespace sorbel {
namespace {

using testing_util::J;

// csv -> filter -> csv.
Json review_base() {
  // Tests edit this document by index, so the order is part of the fixture: nodes 0, 1 and 2 are
  // src, flt and out, and edges 0 and 1 are src -> flt and flt -> out. It is parsed anew on each
  // call, so one test's edits cannot reach another.
  return J(R"({"nodes": [
    {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
     "data": {"label": "In", "componentId": "src.csv", "properties": {"path": "in.csv", "delimiter": ","}}},
    {"id": "flt", "type": "transform", "position": {"x": 10, "y": 0},
     "data": {"label": "Keep", "componentId": "xf.filter", "properties": {"predicate": "id > 1"}}},
    {"id": "out", "type": "sink", "position": {"x": 20, "y": 0},
     "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "out.csv"}}}],
   "edges": [
    {"id": "e1", "source": "src", "target": "flt", "sourceHandle": "main", "targetHandle": "main"},
    {"id": "e2", "source": "flt", "target": "out", "sourceHandle": "main", "targetHandle": "main"}]})");
}

// Returns a reference into `doc`, so assigning through it edits the caller's document. Keep `i`
// within the existing nodes: the non-const operator[] grows an array instead of failing, and a
// wrong index would quietly add a node.
Json& review_node_data(Json& doc, std::size_t i) { return doc["nodes"][i]["data"]; }

TEST(ChangeReview, IdenticalVersionsReviewEmpty) {
  // Without this check the empty review below would prove little, since two versions that both
  // fail to compile have no SQL to differ in.
  ASSERT_EQ(check_version_compiles(review_base()), std::nullopt);
  EXPECT_EQ(review_pipeline_change(review_base(), review_base()), J(R"({
    "summary": {"nodesAdded": 0, "nodesRemoved": 0, "nodesChanged": 0, "edgesAdded": 0,
                "edgesRemoved": 0, "planChanged": false},
    "nodes": {"added": [], "removed": [], "changed": []},
    "edges": {"added": [], "removed": []}})"));
}

// Canvas moves, labels, edge ids and the order of property members are no change while the
// compiled SQL stays the same.
TEST(ChangeReview, CosmeticEditsAreNoChange) {
  // One edit of each cosmetic kind goes into the same copy, so the counts below must ignore them
  // together.
  Json after = review_base();
  after["nodes"][1]["position"] = J(R"({"x": 500, "y": 300})");
  after["edges"][0]["id"] = "renamed";
  review_node_data(after, 1)["label"] = "Renamed";
  review_node_data(after, 0)["properties"] = J(R"({"delimiter": ",", "path": "in.csv"})");
  Json review = review_pipeline_change(review_base(), after);
  EXPECT_EQ(review["summary"]["nodesChanged"], 0) << review.dump(1);
  EXPECT_EQ(review["summary"]["edgesAdded"], 0);
  EXPECT_EQ(review["summary"]["planChanged"], false);
}

TEST(ChangeReview, PropertyAndComponentChanges) {
  Json after = review_base();
  review_node_data(after, 1)["properties"]["predicate"] = "id > 2";
  // The sink's properties stay as they were, so its entry must show the component change with
  // propertiesChanged false, while the filter shows the reverse. Both still change the SQL.
  review_node_data(after, 2)["componentId"] = "snk.parquet";
  review_node_data(after, 2)["label"] = "Out2";
  Json review = review_pipeline_change(review_base(), after);
  // The untouched source is not listed, and the label comes from the after version: the sink is
  // reported as "Out2", not "Out".
  EXPECT_EQ(review["nodes"]["changed"], J(R"([
    {"node": "flt", "label": "Keep", "componentChanged": null, "propertiesChanged": true, "planChanged": true},
    {"node": "out", "label": "Out2", "componentChanged": {"from": "snk.csv", "to": "snk.parquet"},
     "propertiesChanged": false, "planChanged": true}])"));
  EXPECT_EQ(review["summary"]["planChanged"], true);

  // 1 and 1.0 are different settings.
  Json before_int = review_base();
  // The JSON library's own == treats 1 and 1.0 as equal, so the review has to compare settings
  // more strictly than that for the change to show.
  review_node_data(before_int, 1)["properties"]["limit"] = 1;
  Json after_float = review_base();
  review_node_data(after_float, 1)["properties"]["limit"] = 1.0;
  EXPECT_EQ(review_pipeline_change(before_int, after_float)["nodes"]["changed"][0]["propertiesChanged"], true);
}

TEST(ChangeReview, AddedRemovedNodesAndRewiredEdges) {
  Json after = review_base();
  // Erasing index 1 takes out the filter and moves the sink from index 2 to 1. The sink itself is
  // unchanged.
  after["nodes"].erase(1);
  after["nodes"].push_back(J(R"({"id": "agg", "position": {"x": 0, "y": 0},
    "data": {"label": "Agg", "componentId": "xf.distinct", "properties": {}}})"));
  // A node without an id cannot be matched between versions. It is left out of the added list
  // below, which names just "agg".
  after["nodes"].push_back(J(R"({"position": {"x": 0, "y": 0}, "data": {"label": "no id"}})"));
  // The edges keep the ids e1 and e2 but join other nodes, so both old ones count as removed and
  // both new ones as added.
  after["edges"] = J(R"([
    {"id": "e1", "source": "src", "target": "agg", "sourceHandle": "main", "targetHandle": "main"},
    {"id": "e2", "source": "agg", "target": "out", "sourceHandle": "main", "targetHandle": "main"}])");
  Json review = review_pipeline_change(review_base(), after);
  EXPECT_EQ(review["nodes"]["added"], J(R"([{"node": "agg", "componentId": "xf.distinct", "label": "Agg"}])"));
  EXPECT_EQ(review["nodes"]["removed"], J(R"([{"node": "flt", "componentId": "xf.filter", "label": "Keep"}])"));
  // The expected lists are ordered by source, not by position in the document: src -> agg is
  // written first above, yet agg -> out is reported first.
  EXPECT_EQ(review["edges"]["added"], J(R"([{"source": "agg", "target": "out"}, {"source": "src", "target": "agg"}])"));
  EXPECT_EQ(review["edges"]["removed"], J(R"([{"source": "flt", "target": "out"}, {"source": "src", "target": "flt"}])"));
  EXPECT_EQ(review["summary"]["planChanged"], true);

  // Another handle between the same two nodes is one edge added and one removed.
  Json rehandled = review_base();
  // Entries carry just source and target, so the same pair appears in both lists. If handles were
  // not part of an edge's identity, both lists would be empty.
  rehandled["edges"][0]["targetHandle"] = "other";
  Json r2 = review_pipeline_change(review_base(), rehandled);
  EXPECT_EQ(r2["edges"]["added"], J(R"([{"source": "src", "target": "flt"}])"));
  EXPECT_EQ(r2["edges"]["removed"], J(R"([{"source": "src", "target": "flt"}])"));
}

// An after version that no longer compiles has no SQL: every node that had some is a plan
// change, and the compile check names the failure.
TEST(ChangeReview, AfterThatDoesNotCompile) {
  Json after = review_base();
  after["edges"].erase(1);  // the sink loses its input
  const auto error = check_version_compiles(after);
  ASSERT_TRUE(error.has_value());
  // The message gives the node's label first and its id in brackets, then the input that has no
  // edge.
  EXPECT_EQ(*error, "config: Out (out) is missing its 'main' input");
  Json review = review_pipeline_change(review_base(), after);
  // Only one edge was removed, but the compile fails as a whole, so the source and the filter lose
  // their SQL along with the sink. That makes three changed nodes, none with changed properties.
  EXPECT_EQ(review["summary"]["nodesChanged"], 3) << review.dump(1);
  for (const Json& c : review["nodes"]["changed"]) {
    EXPECT_EQ(c["planChanged"], true);
    EXPECT_EQ(c["propertiesChanged"], false);
  }

  // Just the 18-character prefix is compared, which leaves the parser's detail free to change.
  // value_or("") turns an unexpected success into a failed comparison instead of an exception.
  EXPECT_EQ(check_version_compiles(J("[1, 2]")).value_or("").substr(0, 18), "invalid pipeline: ");
  // A before version with no "nodes" member is reviewed as having no nodes, so the three nodes of
  // the base count as added.
  Json no_nodes = review_pipeline_change(J(R"({"edges": []})"), review_base());
  EXPECT_EQ(no_nodes["summary"]["nodesAdded"], 3);
}

}  // namespace
}  // namespace sorbel
