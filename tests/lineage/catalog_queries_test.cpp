// Questions asked of the asset catalog: the impact walk, orphans, unowned assets and
// pipelines, and the note about nodes the catalog could not name.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/lineage/catalog_queries.h"
#include "engine/lineage/unresolved_note.h"

namespace sorbel {
namespace {

// The node id is the same throughout, since these tests tell touches apart by pipeline, asset and
// direction.
Touch reads(const std::string& pipeline, const std::string& asset) {
  return {pipeline, "n", "src.csv", asset, TouchDirection::Read};
}
Touch writes(const std::string& pipeline, const std::string& asset) {
  return {pipeline, "n", "snk.csv", asset, TouchDirection::Write};
}

// Leaves pipelines, unresolved and the fingerprint empty. The impact tests never fill in
// pipelines, so the walk has to find them through the touches.
Catalog catalog_of(std::vector<std::string> asset_ids, std::vector<Touch> touches) {
  Catalog c;
  for (auto& id : asset_ids) c.assets.push_back({id, "file", {}});
  c.touches = std::move(touches);
  return c;
}

// Queries return pointers to assets; copying the ids out lets a test compare names instead of
// addresses.
std::vector<std::string> ids(const std::vector<const Asset*>& assets) {
  std::vector<std::string> out;
  for (const Asset* a : assets) out.push_back(a->id);
  return out;
}

TEST(CatalogImpact, WalksDownstreamBreadthFirstWithTheSmallestDepth) {
  // P1 reads A, writes B; P2 reads B, writes C; "short" reads A and writes C too, so C is one
  // hop away; P3 reads C and writes A back (a cycle) and Z. "self" reads A and writes A.
  Catalog c = catalog_of({"A", "B", "C", "Z"},
                         {reads("P1", "A"), writes("P1", "B"), reads("P2", "B"), writes("P2", "C"),
                          reads("P3", "C"), writes("P3", "A"), writes("P3", "Z"), reads("self", "A"),
                          writes("self", "A")});
  // P9 takes no part in the walk, yet it is counted below: the number covers the whole catalog,
  // not just the pipelines reached.
  c.unresolved.push_back({"P9", "x", "snk.csv", "no target"});
  Impact i = catalog_impact(c, "A");
  EXPECT_EQ(i.asset, "A");
  // Sorted by id, not by depth: self is one hop away but comes last. A pipeline's depth is that of
  // the asset it reads plus one, and an asset it writes shares the pipeline's depth.
  EXPECT_EQ(i.pipelines, (std::vector<Reached>{{"P1", 1, {}}, {"P2", 2, {}}, {"P3", 3, {}}, {"self", 1, {}}}));
  // A is missing although P3 and self write it. The starting asset is not reported as its own
  // result, and the cycle ends there.
  EXPECT_EQ(i.assets, (std::vector<Reached>{{"B", 1, {}}, {"C", 2, {}}, {"Z", 3, {}}}));
  EXPECT_EQ(i.unresolved, 1u);

  c.touches.push_back(reads("short", "A"));
  c.touches.push_back(writes("short", "C"));
  Impact shorter = catalog_impact(c, "A");
  // The shorter route to C carries on downstream: C drops from 2 to 1, so P3 and then Z drop from
  // 3 to 2.
  EXPECT_EQ(shorter.assets, (std::vector<Reached>{{"B", 1, {}}, {"C", 1, {}}, {"Z", 2, {}}}));
  EXPECT_EQ(shorter.pipelines[2], (Reached{"P3", 2, {}}));

  // Z is written but has no reader, so the walk ends at once. An unknown name gives the same empty
  // answer, not an error.
  Impact nothing = catalog_impact(c, "Z");
  EXPECT_TRUE(nothing.pipelines.empty());
  EXPECT_TRUE(nothing.assets.empty());
  EXPECT_TRUE(catalog_impact(c, "unknown").pipelines.empty());
}

TEST(CatalogImpact, OwnersComeFromTheMatchingListOnly) {
  Catalog c = catalog_of({"/raw/a", "/lake/b"}, {reads("load", "/raw/a"), writes("load", "/lake/b")});
  Owners owners;
  owners.assets = {{"/lake/*", "Lake team", {}, {}, {}, {}, {}}, {"load", "Asset rule", {}, {}, {}, {}, {}}};
  owners.pipelines = {{"lo*", "Loaders", {}, {}, {}, {}, {}}, {"/lake/*", "Pipeline rule", {}, {}, {}, {}, {}}};
  Impact i = catalog_impact(c, "/raw/a", &owners);
  EXPECT_EQ(i.pipelines, (std::vector<Reached>{{"load", 1, "Loaders"}}));
  EXPECT_EQ(i.assets, (std::vector<Reached>{{"/lake/b", 1, "Lake team"}}));
  // Passing owners without rules leaves the owner unset; it does not become an empty name.
  Owners none;
  EXPECT_EQ(catalog_impact(c, "/raw/a", &none).pipelines[0].owner, std::nullopt);
}

TEST(CatalogQueries, OrphansAreWrittenAndNeverRead) {
  // The five assets cover each mix of touches. "untouched" is no orphan because nothing writes it,
  // and "written_twice" is listed once despite its two writers.
  Catalog c = catalog_of({"both", "only_read", "only_written", "untouched", "written_twice"},
                         {writes("p", "both"), reads("q", "both"), reads("q", "only_read"),
                          writes("p", "only_written"), writes("p", "written_twice"),
                          writes("q", "written_twice")});
  EXPECT_EQ(ids(catalog_orphans(c)), (std::vector<std::string>{"only_written", "written_twice"}));
  EXPECT_EQ(asset_reader_touches(c.touches, "both").size(), 1u);
  EXPECT_EQ(asset_writer_touches(c.touches, "written_twice").size(), 2u);
  // Matching touches keep their catalog order, so q, added after p, is second.
  EXPECT_EQ(asset_writer_touches(c.touches, "written_twice")[1]->pipelineId, "q");
}

TEST(CatalogQueries, UnownedAssetsAndPipelines) {
  Catalog c = catalog_of({"/lake/a", "/raw/b", "s3://x/y"}, {});
  c.pipelines = {{"load", "load", 1}, {"report", "report", 1}, {"loader2", "loader2", 1}};
  // "[" is an unfinished pattern. It matches nothing and does not stop the rule beside it from
  // working.
  std::vector<OwnerRule> asset_rules = {{"/lake/*", "Lake", {}, {}, {}, {}, {}}, {"[", "broken", {}, {}, {}, {}, {}}};
  EXPECT_EQ(ids(unowned_assets(c.assets, asset_rules)), (std::vector<std::string>{"/raw/b", "s3://x/y"}));
  EXPECT_EQ(ids(unowned_assets(c.assets, {})), (std::vector<std::string>{"/lake/a", "/raw/b", "s3://x/y"}));
  // The view reads both lists as it goes: they must outlive it.
  const std::vector<OwnerRule> pipeline_rules = {{"load*", "L", {}, {}, {}, {}, {}}};
  // Named, although empty, because a temporary {} passed to the view would be gone before the loop
  // had finished reading it.
  const std::vector<OwnerRule> no_rules;
  std::vector<std::string> pipelines;
  for (const std::string& id : unowned_pipeline_ids(c.pipelines, pipeline_rules)) pipelines.push_back(id);
  // load* covers both load and loader2, which leaves report.
  EXPECT_EQ(pipelines, (std::vector<std::string>{"report"}));
  pipelines.clear();
  for (const std::string& id : unowned_pipeline_ids(c.pipelines, no_rules)) pipelines.push_back(id);
  // Without rules every pipeline is unowned, in catalog order: report stays ahead of loader2.
  EXPECT_EQ(pipelines, (std::vector<std::string>{"load", "report", "loader2"}));
}

TEST(UnresolvedNote, ListsTenEntriesThenCountsTheRest) {
  std::vector<Unresolved> entries;
  // No entries give no text at all, not even the heading, so the note can be appended without a
  // check.
  EXPECT_EQ(unresolved_references_text(entries), "");
  for (int i = 0; i < 10; ++i) {
    entries.push_back({"p" + std::to_string(i), "n", "snk.csv", "the reason is not shown"});
  }
  // Exactly ten entries is the edge: all are listed and no "more" line follows. The leading
  // newline sets the note apart from the text before it.
  const std::string ten = unresolved_references_text(entries);
  EXPECT_TRUE(ten.starts_with(
      "\n10 source/sink node(s) could not be named, so the answers above may be incomplete:\n"
      "  p0 / n (snk.csv)\n  p1 / n (snk.csv)\n"))
      << ten;
  EXPECT_TRUE(ten.ends_with("  p9 / n (snk.csv)\n")) << ten;
  // Every entry's reason contains this word, so finding it would mean that reasons leak into the
  // note.
  EXPECT_EQ(ten.find("reason"), std::string::npos);
  // The eleventh entry crosses the limit: it is counted as "1 more" and its id stays out of the
  // text.
  entries.push_back({"p10", "n", "snk.csv", ""});
  const std::string eleven = unresolved_references_text(entries);
  EXPECT_TRUE(eleven.ends_with("  p9 / n (snk.csv)\n  ... and 1 more\n")) << eleven;
  EXPECT_EQ(eleven.find("p10"), std::string::npos);
}

}  // namespace
}  // namespace sorbel
