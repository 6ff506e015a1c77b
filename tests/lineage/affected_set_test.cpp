// The affected-set selection over in-memory pipeline documents: direct changes, the walk along
// assets and sub-pipeline references, workspace-wide inputs, uncertainty and the run order.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/lineage/affected_set.h"

namespace sorbel {
namespace {

// A pipeline whose sources read `reads` and whose sinks write `writes` (file paths), plus any
// further nodes given whole.
Json aff_pipeline(const std::vector<std::string>& reads, const std::vector<std::string>& writes,
                  const std::vector<Json>& more = {}) {
  Json nodes = Json::array();
  // One counter runs through both loops, so ids are unique in the document and the sinks are
  // numbered on from the sources: with one read, the first sink is w1.
  int n = 0;
  for (const std::string& r : reads)
    nodes.push_back({{"id", "r" + std::to_string(n++)},
                     {"position", {{"x", 0}, {"y", 0}}},
                     {"data", {{"label", "in"}, {"componentId", "src.parquet"},
                               {"properties", {{"path", r}}}}}});
  for (const std::string& w : writes)
    nodes.push_back({{"id", "w" + std::to_string(n++)},
                     {"position", {{"x", 1}, {"y", 0}}},
                     {"data", {{"label", "out"}, {"componentId", "snk.parquet"},
                               {"properties", {{"path", w}}}}}});
  // Extra nodes keep the ids they come with, which therefore must not clash with the generated r0,
  // w1 and so on.
  for (const Json& m : more) nodes.push_back(m);
  return Json{{"nodes", nodes}};
}

Json aff_node(const std::string& id, const std::string& component, Json properties) {
  return Json{{"id", id},
              {"position", {{"x", 2}, {"y", 2}}},
              {"data", {{"label", id}, {"componentId", component}, {"properties", properties}}}};
}

// The pairs keep their order, which tests rely on when they reach for a document as head[0] or
// head[3]. The list is taken by value so that each document can be moved out of it.
NamedPipelineDocs aff_docs(std::vector<std::pair<std::string, Json>> list) {
  NamedPipelineDocs docs;
  for (auto& [name, doc] : list) docs.push_back({name, JsonValue(std::move(doc))});
  return docs;
}

// The asset touches are computed from head alone. Links that exist only in base, such as the
// output of a deleted pipeline, have to come from the base documents passed next to them.
Selection aff_select(const NamedPipelineDocs& base, const NamedPipelineDocs& head,
                     const std::vector<WorkspaceInputChange>& changes = {},
                     bool include_uncertain = false) {
  return compute_affected_set(base, head, node_asset_touches(head), changes, include_uncertain);
}

// Keeps the order of s.selected, so comparing with a plain list also checks that the selection is
// sorted by name.
std::vector<std::string> aff_selected_names(const Selection& s) {
  std::vector<std::string> names;
  for (const Selected& x : s.selected) names.push_back(x.pipeline);
  return names;
}

// Returns null when the pipeline was not selected, so a test that dereferences the result at once
// takes the selection for granted. The pointer leads into s and must not be used after s is gone.
const Selected* aff_find(const Selection& s, const std::string& name) {
  for (const Selected& x : s.selected)
    if (x.pipeline == name) return &x;
  return nullptr;
}

// The path alternates pipeline, asset, pipeline, from the one where the walk began to the one it
// selected.
Reason aff_downstream(std::vector<std::string> path) {
  return Reason{.kind = ReasonKind::Downstream, .path = std::move(path)};
}

TEST(AffectedSet, NothingChangedSelectsNothingButStillListsRunTimeReferences) {
  const auto docs = aff_docs({{"a", aff_pipeline({"/lake/in.parquet"}, {"${dir}/out.parquet"})}});
  const Selection s = aff_select(docs, docs);
  EXPECT_TRUE(s.selected.empty());
  EXPECT_TRUE(s.removed.empty());
  EXPECT_TRUE(s.order.empty());
  EXPECT_TRUE(s.cycles.empty());
  // The unresolved reference is reported although nothing changed, but it selects nothing, because
  // include_uncertain is off by default here.
  ASSERT_EQ(s.uncertain.size(), 1u);
  EXPECT_EQ(s.uncertain[0].pipeline, "a");
  EXPECT_EQ(s.uncertain[0].node, "w1 (snk.parquet)");
  EXPECT_EQ(s.uncertain[0].why,
            "${dir}/out.parquet is decided at run time, so what it writes cannot be known here");
  EXPECT_EQ(s.schemaVersion, 1u);
}

TEST(AffectedSet, MovingOrReorderingMembersIsNoChangeButReorderingNodesIs) {
  Json base = aff_pipeline({"/lake/in.parquet"}, {"/lake/out.parquet"});
  Json moved = base;
  // The position says where a node is drawn and plays no part in the comparison.
  moved["nodes"][0]["position"] = {{"x", 400}, {"y", -3}};
  Json reordered_members = Json::object();
  // Json keeps members in the order they were inserted, so copying them backwards gives an equal
  // node written differently.
  for (auto it = base["nodes"][1].rbegin(); it != base["nodes"][1].rend(); ++it)
    reordered_members[it.key()] = it.value();
  moved["nodes"][1] = reordered_members;
  EXPECT_TRUE(aff_select(aff_docs({{"p", base}}), aff_docs({{"p", moved}})).selected.empty());

  Json reordered_nodes = base;
  // Unlike the members of an object, the elements of an array have an order, so swapping two nodes
  // does count as a change.
  std::swap(reordered_nodes["nodes"][0], reordered_nodes["nodes"][1]);
  const Selection s = aff_select(aff_docs({{"p", base}}), aff_docs({{"p", reordered_nodes}}));
  ASSERT_EQ(aff_selected_names(s), std::vector<std::string>{"p"});
  EXPECT_EQ(s.selected[0].reasons, std::vector<Reason>{Reason{.kind = ReasonKind::Changed}});
}

TEST(AffectedSet, ReadersOfWhatAChangedPipelineWritesFollowAlongTheAssetChain) {
  const auto base = aff_docs({{"load", aff_pipeline({}, {"/lake/x.parquet"})},
                              {"report", aff_pipeline({"/lake/x.parquet"}, {})},
                              {"stage", aff_pipeline({"/lake/x.parquet"}, {"/lake/y.parquet"})},
                              {"final", aff_pipeline({"/lake/y.parquet"}, {})}});
  auto head = base;
  // load gains a source but still writes the same path. Its readers are selected all the same,
  // because what is in the file may differ even though its name does not.
  head[0].doc = aff_pipeline({"/lake/raw.parquet"}, {"/lake/x.parquet"});
  head.push_back({"fresh", JsonValue(aff_pipeline({}, {}))});
  const Selection s = aff_select(base, head);
  EXPECT_EQ(aff_selected_names(s),
            (std::vector<std::string>{"final", "fresh", "load", "report", "stage"}));
  EXPECT_EQ(aff_find(s, "fresh")->reasons, std::vector<Reason>{Reason{.kind = ReasonKind::Added}});
  EXPECT_EQ(aff_find(s, "report")->reasons,
            std::vector<Reason>{aff_downstream({"load", "/lake/x.parquet", "report"})});
  // final reads nothing that load writes. It is reached in two steps through stage, and the reason
  // keeps the whole route instead of just the last step.
  EXPECT_EQ(aff_find(s, "final")->reasons,
            std::vector<Reason>{aff_downstream(
                {"load", "/lake/x.parquet", "stage", "/lake/y.parquet", "final"})});
  // Writers come before their readers, and names decide among those that are ready: fresh and load
  // wait for nothing, report and stage wait for load, and final waits for stage. Plain name order
  // would have put final first.
  EXPECT_EQ(s.order, (std::vector<std::string>{"fresh", "load", "report", "stage", "final"}));
  EXPECT_TRUE(s.cycles.empty());
}

TEST(AffectedSet, AChangedChildSelectsItsParentAndRunsFirst) {
  const Json parent = aff_pipeline(
      {}, {}, {aff_node("run", "ctl.run_pipeline", {{"pipelineRef", "sub/zz_child.json"}})});
  const auto base = aff_docs({{"aa_parent", parent}, {"zz_child", aff_pipeline({}, {})}});
  const auto head =
      aff_docs({{"aa_parent", parent}, {"zz_child", aff_pipeline({"/lake/a.parquet"}, {})}});
  const Selection s = aff_select(base, head);
  ASSERT_EQ(aff_selected_names(s), (std::vector<std::string>{"aa_parent", "zz_child"}));
  // The path of a Child reason runs from the changed child to the parent, and node is the id of
  // the node in the parent that makes the call.
  EXPECT_EQ(aff_find(s, "aa_parent")->reasons,
            (std::vector<Reason>{Reason{.kind = ReasonKind::Child,
                                        .path = {"zz_child", "aa_parent"},
                                        .node = "run"}}));
  // Name order alone would put the parent first.
  EXPECT_EQ(s.order, (std::vector<std::string>{"zz_child", "aa_parent"}));
}

// A pipelineRef names its child by the file stem of the path's last real component, whichever
// separator the document was written with.
struct ChildRefCase {
  std::string name;
  std::string ref;
  bool runs_child;  // whether the ref names the pipeline "child"
};
// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter of a
// failing case; without it the struct would be printed as raw bytes.
void PrintTo(const ChildRefCase& c, std::ostream* os) { *os << c.ref; }

class ChildRef : public testing::TestWithParam<ChildRefCase> {};

TEST_P(ChildRef, LinksTheParentToTheChildItNames) {
  const Json parent =
      aff_pipeline({}, {}, {aff_node("run", "ctl.run_pipeline", {{"pipelineRef", GetParam().ref}})});
  const auto base = aff_docs({{"parent", parent}, {"child", aff_pipeline({}, {})}});
  const auto head = aff_docs({{"parent", parent}, {"child", aff_pipeline({"/lake/a.parquet"}, {})}});
  const Selection s = aff_select(base, head);
  // Only the child changes and the two share no asset, so the reference is the one way for the
  // parent to be selected. Its presence therefore tells whether the ref was resolved to the child.
  EXPECT_EQ(aff_find(s, "parent") != nullptr, GetParam().runs_child);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChildRef,
    testing::Values(ChildRefCase{"bare_name", "child", true},
                    ChildRefCase{"json_file", "child.json", true},
                    ChildRefCase{"backslashes", R"(pipelines\sub\child.json)", true},
                    ChildRefCase{"trailing_separator", "pipelines/child.json/", true},
                    ChildRefCase{"current_folder_steps", "./pipelines/./child.json/.", true},
                    ChildRefCase{"drive_without_separator", "C:child.json", true},
                    ChildRefCase{"only_the_last_extension_goes", "child.json.bak", false},
                    ChildRefCase{"parent_step_names_no_file", "pipelines/child.json/..", false},
                    ChildRefCase{"other_child", "pipelines/children.json", false}),
    [](const auto& i) { return i.param.name; });

TEST(AffectedSet, ARefWithNoFileNameNamesTheChildAsWritten) {
  // ".." and "." name no file: the reference is the child's name as it stands.
  for (const std::string ref : {"..", "."}) {
    const Json parent =
        aff_pipeline({}, {}, {aff_node("run", "ctl.run_pipeline", {{"pipelineRef", ref}})});
    // The child is registered under the odd name itself, so the parent is found only if the
    // reference is used unchanged.
    const auto base = aff_docs({{"parent", parent}, {ref, aff_pipeline({}, {})}});
    const auto head = aff_docs({{"parent", parent}, {ref, aff_pipeline({"/lake/a.parquet"}, {})}});
    EXPECT_TRUE(aff_find(aff_select(base, head), "parent")) << ref;
  }
}

TEST(AffectedSet, WorkspaceWideInputsSelectByWholeWordMentions) {
  const auto docs = aff_docs(
      {{"eu", aff_pipeline({}, {}, {aff_node("f", "xf.filter", {{"predicate", "region = 'EU'"}})})},
       {"near", aff_pipeline({}, {}, {aff_node("f", "xf.filter", {{"predicate", "regional"}})})},
       {"key_only", aff_pipeline({}, {}, {aff_node("f", "xf.filter", {{"region", "x"}})})}});
  // The change names one key, so a pipeline has to mention that word in a value. eu does with
  // region = 'EU'; near has only regional, and key_only has region as the name of a property, not
  // in its value.
  const Selection by_key =
      aff_select(docs, docs, {WorkspaceInputChange{"contexts/dev.json", {"region"}}});
  ASSERT_EQ(aff_selected_names(by_key), std::vector<std::string>{"eu"});
  EXPECT_EQ(by_key.selected[0].reasons,
            (std::vector<Reason>{Reason{
                .kind = ReasonKind::Shared, .input = "contexts/dev.json", .key = "region"}}));

  // A change that lists no keys cannot be tied to a word, so it selects every pipeline.
  const Selection plans = aff_select(docs, docs, {WorkspaceInputChange{"plans.json", {}}});
  EXPECT_EQ(aff_selected_names(plans), (std::vector<std::string>{"eu", "key_only", "near"}));
  for (const Selected& x : plans.selected)
    EXPECT_EQ(x.reasons, (std::vector<Reason>{Reason{.kind = ReasonKind::Shared,
                                                     .input = "plans.json",
                                                     .key = std::nullopt}}));
}

TEST(AffectedSet, PipelinesReadingEachOtherHaveNoOrder) {
  // p reads what q writes and q reads what p writes. after only reads from q, and free touches no
  // asset.
  const auto base = aff_docs({{"p", aff_pipeline({"/q.parquet"}, {"/p.parquet"})},
                              {"q", aff_pipeline({"/p.parquet"}, {"/q.parquet"})},
                              {"after", aff_pipeline({"/q.parquet"}, {})},
                              {"free", aff_pipeline({}, {})}});
  // Only p and free are edited below, p by no more than a label. q and after are selected because
  // the walk reaches them through the assets.
  auto head = base;
  (*head[0].doc)["nodes"][0]["data"]["label"] = "renamed";
  (*head[3].doc)["nodes"] = Json::array({aff_node("n", "xf.filter", Json::object())});
  const Selection s = aff_select(base, head);
  EXPECT_EQ(aff_selected_names(s), (std::vector<std::string>{"after", "free", "p", "q"}));
  // Only what can be put in order is listed here. after is not part of the loop, but it waits for
  // q, which never becomes ready, so it is reported with p and q under cycles.
  EXPECT_EQ(s.order, std::vector<std::string>{"free"});
  EXPECT_EQ(s.cycles, (std::vector<std::string>{"after", "p", "q"}));
}

TEST(AffectedSet, RunTimeReferencesAreActedOnOnlyWhenAsked) {
  // dyn writes and reader reads the same unresolved text, while blind has a sink with no property
  // that says where it writes. These are the two ways a reference can be uncertain here.
  const auto docs = aff_docs(
      {{"dyn", aff_pipeline({}, {"${out}/x.parquet"})},
       {"reader", aff_pipeline({"${out}/x.parquet"}, {})},
       {"blind", aff_pipeline({}, {}, {aff_node("sink", "snk.parquet", Json::object())})}});
  const Selection off = aff_select(docs, docs);
  EXPECT_TRUE(off.selected.empty());
  ASSERT_EQ(off.uncertain.size(), 3u);
  // Sorted by pipeline, then node.
  EXPECT_EQ(off.uncertain[0].pipeline, "blind");
  EXPECT_EQ(off.uncertain[0].node, "sink (snk.parquet)");
  EXPECT_EQ(off.uncertain[0].why,
            "no target property on snk.parquet; expected one of path, bucket+key, topic, index, "
            "collection, tableName, object, url or database");
  EXPECT_EQ(off.uncertain[1].pipeline, "dyn");
  EXPECT_EQ(off.uncertain[2].pipeline, "reader");
  EXPECT_EQ(off.uncertain[2].why,
            "${out}/x.parquet is decided at run time, so what it reads cannot be known here");

  const Selection on = aff_select(docs, docs, {}, true);
  EXPECT_EQ(aff_selected_names(on), (std::vector<std::string>{"blind", "dyn", "reader"}));
  for (const Selected& x : on.selected) EXPECT_TRUE(x.uncertain) << x.pipeline;
  // The reader is reached from the uncertain writer before its own uncertainty is looked at,
  // so it also carries the downstream route.
  const Selected* reader = aff_find(on, "reader");
  ASSERT_EQ(reader->reasons.size(), 2u);
  // The unresolved text serves as the name of the asset: two references with equal text are taken
  // to be the same one, although its value is not known.
  EXPECT_EQ(reader->reasons[0], aff_downstream({"dyn", "${out}/x.parquet", "reader"}));
  EXPECT_EQ(reader->reasons[1].kind, ReasonKind::Uncertain);
  EXPECT_EQ(on.order, (std::vector<std::string>{"blind", "dyn", "reader"}));
}

TEST(AffectedSet, ADeletedPipelineSelectsItsParentsAndTheReadersOfWhatItWrote) {
  const Json parent =
      aff_pipeline({}, {}, {aff_node("call", "ctl.run_pipeline", {{"pipelineRef", "gone.json"}})});
  const auto base = aff_docs({{"gone", aff_pipeline({}, {"/lake/g.parquet"})},
                              {"parent", parent},
                              {"reader", aff_pipeline({"/lake/g.parquet"}, {})}});
  // gone is missing from head, while parent still calls it and reader still reads its file;
  // neither of the two has changed itself.
  const auto head = aff_docs({{"parent", parent}, {"reader", aff_pipeline({"/lake/g.parquet"}, {})}});
  const Selection s = aff_select(base, head);
  // A deleted pipeline is listed as removed and not as selected, since there is nothing left of it
  // to run.
  EXPECT_EQ(s.removed, std::vector<std::string>{"gone"});
  EXPECT_EQ(aff_selected_names(s), (std::vector<std::string>{"parent", "reader"}));
  EXPECT_EQ(aff_find(s, "parent")->reasons,
            (std::vector<Reason>{
                Reason{.kind = ReasonKind::Child, .path = {"gone", "parent"}, .node = "call"}}));
  // No document in head writes this file, so the link from gone to reader can be found only in
  // base.
  EXPECT_EQ(aff_find(s, "reader")->reasons,
            std::vector<Reason>{aff_downstream({"gone", "/lake/g.parquet", "reader"})});
}

TEST(AffectedSet, ReadersOfAnAssetAChangedPipelineNoLongerWritesAreStillSelected) {
  const auto base = aff_docs({{"w", aff_pipeline({}, {"/lake/old.parquet"})},
                              {"r", aff_pipeline({"/lake/old.parquet"}, {})}});
  // The output moves to a new path while r goes on reading the old one, which no pipeline in head
  // writes.
  const auto head = aff_docs({{"w", aff_pipeline({}, {"/lake/new.parquet"})},
                              {"r", aff_pipeline({"/lake/old.parquet"}, {})}});
  const Selection s = aff_select(base, head);
  EXPECT_EQ(aff_find(s, "r")->reasons,
            std::vector<Reason>{aff_downstream({"w", "/lake/old.parquet", "r"})});
  // The order uses the link from base as well: in head alone nothing connects the two, and name
  // order would put r first.
  EXPECT_EQ(s.order, (std::vector<std::string>{"w", "r"}));
}

struct WordCase {
  // Views are enough because the cases are built from string literals, which live as long as the
  // program.
  std::string_view name, text, word;
  bool found;
};
class WholeWord : public testing::TestWithParam<WordCase> {};
TEST_P(WholeWord, Decides) {
  EXPECT_EQ(contains_whole_word(GetParam().text, GetParam().word), GetParam().found);
}
// An ASCII letter, a digit or an underscore next to a match makes it part of a longer word; the
// dot in t.customer_id does not. The search goes on after a rejected match: in "orders order" the
// first hit is followed by s, and the second counts. In the non-ASCII case the escape \xa9 ends
// before region only because r is not a hexadecimal digit; a word starting with a to f would be
// drawn into it.
INSTANTIATE_TEST_SUITE_P(
    Cases, WholeWord,
    testing::Values(WordCase{"alone", "region", "region", true},
                    WordCase{"qualified", "t.customer_id = 1", "customer_id", true},
                    WordCase{"longer_name", "customer_id_2", "customer_id", false},
                    WordCase{"later_occurrence_counts", "orders order", "order", true},
                    WordCase{"prefix_only", "regional", "region", false},
                    WordCase{"digit_neighbour", "region2", "region", false},
                    WordCase{"case_sensitive", "Region", "region", false},
                    WordCase{"non_ascii_is_a_boundary", "\xc3\xa9region", "region", true},
                    WordCase{"empty_word", "anything", "", false}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(AffectedSet, MentionsSearchValuesNotMemberNames) {
  const Json value = Json::parse(R"({"region": "x", "list": [1, {"deep": "a region b"}]})");
  // The match comes from the text under deep, inside an object inside a list, so the search goes
  // down through both. The member named region holds only x and adds nothing, as the next check
  // shows by leaving the list out.
  EXPECT_TRUE(json_mentions_word(value, "region"));
  EXPECT_FALSE(json_mentions_word(Json::parse(R"({"region": "x"})"), "region"));
}

}  // namespace
}  // namespace sorbel
