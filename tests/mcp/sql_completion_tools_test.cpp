// The SQL completion tool over a node fed by two declared upstream nodes: what is offered where,
// in which order, and how the cursor and limit arguments are read.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "mcp/tools/authoring/sql_completion_tools.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel::mcp {
namespace {

// The default null schema leaves the `schema` key out, as for n, which is the node being completed
// and declares no columns of its own.
Json completion_node(const std::string& id, const std::string& component, Json props, Json schema = nullptr) {
  Json data = {{"label", id}, {"componentId", component}, {"properties", std::move(props)}};
  if (!schema.is_null()) data["schema"] = std::move(schema);
  return Json{{"id", id}, {"position", {{"x", 0}, {"y", 0}}}, {"data", std::move(data)}};
}

// The type is the name a pipeline declares, in lower case. Completions show it differently: int64
// comes back as Int64 in `detail`.
Json completion_column(const std::string& name, const std::string& type) {
  return Json{{"name", name}, {"type", type}};
}

// The edge id is derived from its ends, such as people-n, so it is unique as long as no pair is
// connected twice.
Json completion_edge(const std::string& source, const std::string& target) {
  return Json{{"id", source + "-" + target}, {"source", source}, {"target", target}};
}

// people (name, id) and orders (amount) feed n; an edge from a node that does not exist is
// skipped. Parameters "day" and "Area".
Json completion_pipeline(Json n_props) {
  Json doc = Json::object();
  // day is declared before Area, but the tests expect ${Area} first, so the offered order is not
  // the declaration order.
  doc["parameters"] = Json{{"day", Json::object()}, {"Area", Json::object()}};
  // Tests overwrite nodes by position: 1 is orders and 2 is n. Keep that order when adding nodes.
  doc["nodes"] = Json::array(
      {completion_node("people", "src.csv", {{"path", "/nonexistent/p.csv"}},
                       Json::array({completion_column("name", "string"), completion_column("id", "int64")})),
       completion_node("orders", "src.csv", {{"path", "/nonexistent/o.csv"}},
                       Json::array({completion_column("amount", "float64")})),
       completion_node("n", "code.sql", std::move(n_props))});
  doc["edges"] = Json::array({completion_edge("people", "n"), completion_edge("ghost", "n"), completion_edge("orders", "n")});
  return doc;
}

// `node` falls back to n only when `extra` lacks the key, which lets a test pass an empty or
// unknown id. The pipeline and the duckdb path are set in every case.
Json completion_args(const std::string& sql, Json extra = Json::object()) {
  Json args = std::move(extra);
  args["pipeline"] = completion_pipeline(Json{{"sql", sql}});
  if (!args.contains("node")) args["node"] = "n";
  args["duckdb"] = e2e::duckdb_bin().string();
  return args;
}

// A failed call is recorded with its error and gives a null Json instead of dereferencing an
// absent value.
Json completion_result(const Json& args) {
  auto outcome = complete_node_sql_tool(args);
  EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error());
  return outcome ? **outcome : Json();
}

// Keeps the order of the completions, so an equality check covers the ranking too.
std::vector<std::string> completion_texts(const Json& result) {
  std::vector<std::string> texts;
  for (const Json& c : result["completions"]) texts.push_back(c["text"].get<std::string>());
  return texts;
}

// Columns of both upstream nodes are merged and sorted by name: amount from orders comes before id
// and name from people, although people is connected first.
TEST(CompleteNodeSql, AfterSelectColumnsThenParametersThenKeywords) {
  Json result = completion_result(completion_args("SELECT "));
  EXPECT_EQ(result["node"], "n");
  EXPECT_EQ(result["cursor"], 7);  // the default: the end of the node's SQL
  EXPECT_EQ(completion_texts(result),
            (std::vector<std::string>{"amount", "id", "name", "${Area}", "${day}", "SELECT", "FROM", "WHERE",
                                      "GROUP BY", "ORDER BY", "HAVING", "LIMIT"}));
  EXPECT_EQ(json_to_compact(result["completions"][0]), R"({"text":"amount","kind":"column","detail":"Float64"})");
  EXPECT_EQ(json_to_compact(result["completions"][1]), R"({"text":"id","kind":"column","detail":"Int64"})");
  EXPECT_EQ(json_to_compact(result["completions"][3]),
            R"({"text":"${Area}","kind":"parameter","detail":"pipeline parameter"})");
  // The whole object is compared, which shows that a keyword carries no `detail` key.
  EXPECT_EQ(json_to_compact(result["completions"][5]), R"({"text":"SELECT","kind":"keyword"})");
}

// One cursor position: `extra` holds arguments beside the SQL, and `texts` is the complete
// expected list in order. `name` becomes part of the test name, so it must be unique and use only
// letters, digits and underscores.
struct CompletionCase {
  const char* name;
  std::string sql;
  Json extra;
  std::vector<std::string> texts;
};

class CompletionPositions : public testing::TestWithParam<CompletionCase> {};

// The full list is compared, so one suggestion too many fails a case just as a missing one does.
TEST_P(CompletionPositions, Offer) {
  EXPECT_EQ(completion_texts(completion_result(completion_args(GetParam().sql, GetParam().extra))), GetParam().texts);
}

// Two cases need tracing. "SELECT na" is 9 characters, so cursor 9 leaves na as the typed prefix,
// and limit 1 keeps only name. For wher, matching ignores case and also looks inside names:
// array_where( and list_where( contain it and rank before the keyword WHERE.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompletionPositions,
    testing::Values(
        CompletionCase{"relations_after_from", "SELECT id FROM ", Json::object(), {"input", "orders", "people"}},
        CompletionCase{"parameter_prefix_offers_parameters_only", "SELECT * FROM input WHERE d = ${d",
                       Json::object(), {"${day}"}},
        CompletionCase{"lone_dollar_offers_every_parameter", "SELECT $", Json::object(), {"${Area}", "${day}"}},
        // The cursor stops after "na"; what follows it does not count.
        CompletionCase{"cursor_inside_the_text", "SELECT na FROM input", Json{{"cursor", 9}, {"limit", 1}}, {"name"}},
        CompletionCase{"lower_case_keyword_prefix_ranks_keyword_last", "SELECT * FROM input wher",
                       Json{{"limit", 50}}, {"array_where(", "list_where(", "WHERE"}},
        CompletionCase{"cursor_past_the_end_completes_at_the_end", "SELECT ", Json{{"cursor", 999}, {"limit", 3}},
                       {"amount", "id", "name"}},
        CompletionCase{"limit_zero_counts_as_one", "SELECT ", Json{{"limit", 0}}, {"amount"}}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(CompleteNodeSql, FunctionsComeFromDuckdbAfterColumns) {
  // The raised limit leaves room for the functions, which rank after the matching column.
  Json result = completion_result(completion_args("SELECT na", Json{{"limit", 200}}));
  std::vector<std::string> texts = completion_texts(result);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts[0], "name");
  // Without this flag the loop would pass even if no function were offered.
  bool function_seen = false;
  for (const Json& c : result["completions"])
    if (c["kind"] == "function") {
      function_seen = true;
      EXPECT_FALSE(c.contains("detail"));
      // The text ends with the opening parenthesis, so accepting a function leaves the cursor
      // ready for its arguments.
      EXPECT_TRUE(c["text"].get<std::string>().ends_with("(")) << c["text"];
    }
  EXPECT_TRUE(function_seen) << json_to_compact(result);
}

// A string, a negative number and a fraction are each ignored rather than converted or rounded.
// Both arguments then take their defaults: cursor 7, the length of "SELECT ", and a limit that
// lets through all 12 entries (3 columns, 2 parameters, 7 keywords).
TEST(CompleteNodeSql, CursorAndLimitCountOnlyAsNonNegativeIntegers) {
  for (Json bad : {Json("3"), Json(-1), Json(2.5)}) {
    Json result = completion_result(completion_args("SELECT ", Json{{"cursor", bad}, {"limit", bad}}));
    EXPECT_EQ(result["cursor"], 7) << json_to_compact(bad);
    EXPECT_EQ(result["completions"].size(), 12u) << json_to_compact(bad);
  }
  Json far = completion_result(completion_args("SELECT ", Json{{"cursor", 999}}));
  // The reply repeats the cursor as given, even past the end, although the completion itself works
  // from the end of the text.
  EXPECT_EQ(far["cursor"], 999);
}

TEST(CompleteNodeSql, BlankSqlBesideAQueryCompletesTheQueryFromItsStart) {
  Json args = completion_args("");
  // Replaces all properties of n. The cursor default is 0, not 15, the length of the query; at 15
  // the cursor would follow FROM, where relations are offered instead of columns.
  args["pipeline"]["nodes"][2]["data"]["properties"] = Json{{"sql", ""}, {"query", "SELECT id FROM "}};
  Json result = completion_result(args);
  EXPECT_EQ(result["cursor"], 0);
  // At the start nothing is typed and no FROM precedes: columns, parameters, keywords.
  EXPECT_EQ(completion_texts(result)[0], "amount");
}

TEST(CompleteNodeSql, RepeatedUpstreamColumnsAndUnknownNodes) {
  Json args = completion_args("SELECT nam", Json{{"limit", 2}});
  // Gives orders a name column as well, so both upstream nodes match the prefix nam.
  args["pipeline"]["nodes"][1]["data"]["schema"] = Json::array({completion_column("name", "string")});
  EXPECT_EQ(completion_texts(completion_result(args)), (std::vector<std::string>{"name", "name"}))
      << "the same column in two upstream nodes is offered twice";

  // A node that is not in the pipeline has no text: suggestions start at 0 from nothing typed.
  Json ghost = completion_result(completion_args("SELECT ", Json{{"node", "nobody"}, {"limit", 2}}));
  EXPECT_EQ(ghost["cursor"], 0);
  // An unknown node has no upstream and so no columns, but the parameters belong to the pipeline
  // and are still offered. The limit of 2 cuts off the keywords behind them.
  EXPECT_EQ(completion_texts(ghost), (std::vector<std::string>{"${Area}", "${day}"}));
}

TEST(CompleteNodeSql, Errors) {
  // An empty id is treated like an absent one, whereas the unknown id nobody above is accepted.
  auto no_node = complete_node_sql_tool(completion_args("SELECT ", Json{{"node", ""}}));
  ASSERT_FALSE(no_node.has_value());
  EXPECT_EQ(no_node.error(), "missing 'node'");
  // The pipeline is read first.
  auto invalid = complete_node_sql_tool(Json{{"pipeline", Json{{"nodes", 5}}}});
  // This call has no `node` either, so getting the pipeline message shows which check comes first.
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(invalid.error().starts_with("not a valid pipeline: ")) << invalid.error();
}

}  // namespace
}  // namespace sorbel::mcp
