// The plan builder's small predicates and step readers.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/builders/relational/builders.h"
#include "engine/plan/compile_helpers.h"

namespace sorbel {
namespace {

TEST(CompileHelpers, NormalizePath) {
  EXPECT_EQ(normalize_path("C:\\data\\.\\in\\..\\out\\"), "C:/data/out");
  EXPECT_EQ(normalize_path("/a//b/../c"), "/a/c");
  EXPECT_EQ(normalize_path("../x"), "x");
  EXPECT_EQ(normalize_path("/../x"), "/x");
}

TEST(CompileHelpers, PathIsWithin) {
  EXPECT_TRUE(path_is_within("/data/in/x.csv", "/data/in/"));
  EXPECT_FALSE(path_is_within("/data/input", "/data/in"));
  EXPECT_TRUE(path_is_within("/data/in", "/data/in"));
  EXPECT_TRUE(path_is_within("/anything", ""));
  EXPECT_TRUE(path_is_within("/anything", "///"));
}

TEST(CompileHelpers, SavedState) {
  EXPECT_TRUE(keeps_saved_state("src.rest"));
  EXPECT_TRUE(keeps_saved_state("src.kafka"));
  EXPECT_FALSE(keeps_saved_state("src.csv"));
}

TEST(CompileHelpers, SourceAliasRewrite) {
  EXPECT_EQ(rewrite_source_alias(
                "SELECT * FROM sorbel_src.t JOIN sorbel_src2 JOIN sorbel_src_x; DETACH sorbel_src", "S"),
            "SELECT * FROM S.t JOIN sorbel_src2 JOIN sorbel_src_x; DETACH S");
  EXPECT_EQ(rewrite_source_alias("xsorbel_src", "S"), "xS");
}

TEST(CompileHelpers, SecretNamesAndSlots) {
  for (const char* secret : {"authToken", "clientSecret", "dbPassword", "APIKEY"})
    EXPECT_FALSE(name_lacks_secret_word(secret)) << secret;
  EXPECT_TRUE(name_lacks_secret_word("path"));
  EXPECT_TRUE(is_slot_name("slot_1"));
  EXPECT_FALSE(is_slot_name(""));
  EXPECT_FALSE(is_slot_name(std::string(64, 'a')));
  EXPECT_TRUE(is_slot_name(std::string(63, 'a')));
  EXPECT_FALSE(is_slot_name("Slot"));
  EXPECT_FALSE(is_slot_name("a-b"));
}

PipelineEdge edge(std::string id, std::optional<std::string> type) {
  PipelineEdge e;
  e.id = std::move(id);
  if (type) e.data = EdgeData{*type, std::nullopt, std::nullopt};
  return e;
}

TEST(CompileHelpers, DataEdgesSkipTriggers) {
  std::vector<PipelineEdge> edges{edge("plain", std::nullopt), edge("trigger", "trigger"), edge("main", "main"),
                                  edge("empty", ""), edge("reject", "reject"), edge("cond", "onSuccess"),
                                  edge("lookup", "lookup"), edge("filter", "filter")};
  std::vector<std::string> ids;
  for (const PipelineEdge* e : data_edges(edges)) ids.push_back(e->id);
  EXPECT_EQ(ids, (std::vector<std::string>{"plain", "main", "empty", "reject", "lookup", "filter"}));
}

PipelineNode node(std::string id, std::string component, const char* props) {
  PipelineNode n;
  n.id = std::move(id);
  n.data.componentId = std::move(component);
  if (props) n.data.properties = JsonValue(Json::parse(props));
  return n;
}

TEST(CompileHelpers, SetvarNamesAndCachedNodes) {
  std::vector<PipelineNode> nodes{node("a", "ctl.setvar", R"({"name": "  x ", "cache": true})"),
                                  node("b", "ctl.setvar", R"({"name": "  "})"),
                                  node("c", "ctl.setvarx", R"({"name": "y", "cache": "true"})"),
                                  node("d", "ctl.setvar", nullptr), node("e", "xf.sort", R"({"cache": true})")};
  std::size_t pos = 0;
  EXPECT_EQ(next_setvar_name(nodes, pos), "x");
  EXPECT_EQ(next_setvar_name(nodes, pos), std::nullopt);
  EXPECT_EQ(cached_node_ids(nodes), (std::vector<std::string>{"a", "e"}));
}

TEST(CompileHelpers, ZeroCountsAndUnlistedNames) {
  std::map<std::string, std::uint64_t> counts{{"a", 0}, {"b", 2}, {"c", 0}};
  auto it = counts.cbegin();
  EXPECT_EQ(next_zero_count_key(counts, it), "a");
  EXPECT_EQ(next_zero_count_key(counts, it), "c");
  EXPECT_EQ(next_zero_count_key(counts, it), std::nullopt);
  std::vector<std::string> names{"a", "b", "c", "d"};
  std::size_t pos = 0;
  EXPECT_EQ(next_unlisted_name(names, pos, {"a"}, {"c"}), "b");
  EXPECT_EQ(next_unlisted_name(names, pos, {"a"}, {"c"}), "d");
  EXPECT_EQ(next_unlisted_name(names, pos, {"a"}, {"c"}), std::nullopt);
}

TEST(CompileHelpers, SortColumns) {
  EXPECT_EQ(sort_columns(Json::parse(R"(["amount desc", {"column": "id"}, 7, {"direction": "asc"}])")),
            (std::vector<std::string>{"amount", "id"}));
  EXPECT_EQ(sort_columns(Json::parse(R"("a desc nulls last, , first  name")")),
            (std::vector<std::string>{"a", "first name"}));
  EXPECT_TRUE(sort_columns(Json::parse("3")).empty());
}

TEST(SortKeyText, Parses) {
  EXPECT_EQ(parse_sort_key("  "), std::nullopt);
  EXPECT_EQ(parse_sort_key("a DESC NULLS first"), (SortKey{"a", "desc", NullsPlacement::First}));
  EXPECT_EQ(parse_sort_key("a nulls last"), (SortKey{"a", std::nullopt, NullsPlacement::Last}));
  EXPECT_EQ(parse_sort_key("nulls last"), (SortKey{"nulls last", std::nullopt, NullsPlacement::Unspecified}));
  EXPECT_EQ(parse_sort_key("desc"), (SortKey{"desc", std::nullopt, NullsPlacement::Unspecified}));
}

}  // namespace
}  // namespace sorbel
