/*
 * Checks how a stage's preview is built from two files of JSON lines, one describing the columns
 * and one holding the rows, and how tagged columns are then masked. The building side must cope
 * with missing, blank and cut-off input and still return a preview. For masking, a plan maps node
 * id to column name to tags, and mask_previews rewrites in place the previews whose node it finds
 * there.
 */
#include <gtest/gtest.h>

#include "engine/base/json/text.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "engine/exec/duckdb/stage_previews.h"
#include "exec_test_support.h"

using namespace sorbel;
using namespace sorbel::testing_support;

TEST(StagePreview, BuiltFromDescribeAndRowFiles) {
  ScratchDir dir;
  // The empty line is skipped, and note, which has no column_type, falls back to VARCHAR.
  write_file(dir / "0_schema.json",
             "{\"column_name\":\"id\",\"column_type\":\"INTEGER\",\"null\":\"NO\",\"key\":null,\"default\":null,\"extra\":null}\n"
             "\n"
             "{\"column_name\":\"amount\",\"column_type\":\"DECIMAL(10,2)\",\"null\":\"YES\"}\n"
             "{\"column_name\":\"note\"}\n");
  // A half-written last line is left out, the rows before it stay.
  write_file(dir / "0_rows.json", "{\"id\":1,\"amount\":2.5,\"note\":\"a\"}\n{\"id\":2,\"amo");
  NodePreview p = build_stage_preview("n1", dir / "0_schema.json", dir / "0_rows.json");
  EXPECT_EQ(p.node_id, "n1");
  EXPECT_EQ(p.columns, (std::vector<std::string>{"id", "amount", "note"}));
  EXPECT_EQ(p.sql_types, (std::vector<std::string>{"INTEGER", "DECIMAL(10,2)", "VARCHAR"}));
  ASSERT_EQ(p.rows.size(), 1u);
  EXPECT_EQ(p.rows[0]->at("note"), "a");

  // Missing files give an empty preview that still carries its node id, not an error.
  NodePreview empty = build_stage_preview("n2", dir / "missing_schema.json", dir / "missing_rows.json");
  EXPECT_EQ(empty.node_id, "n2");
  EXPECT_TRUE(empty.columns.empty());
  EXPECT_TRUE(empty.rows.empty());
}

// A preview is shown to people and agents: NaN and the infinities as DuckDB's words (null would
// read as a missing value), numbers a double cannot hold with every digit DuckDB wrote.
TEST(StagePreview, RowsShowNonFiniteNumbersAsWordsAndKeepEveryDigit) {
  ScratchDir dir;
  write_file(dir / "0_schema.json", "{\"column_name\":\"x\",\"column_type\":\"DOUBLE\"}\n");
  // As DuckDB's COPY ... (FORMAT json) writes them.
  write_file(dir / "0_rows.json",
             "{\"x\":NaN}\n{\"x\":Infinity}\n{\"x\":-Infinity}\n{\"x\":1.5}\n"
             "{\"x\":12345678901234567.89,\"h\":[-170141183460469231731687303715884105728]}\n");
  NodePreview p = build_stage_preview("n1", dir / "0_schema.json", dir / "0_rows.json");
  std::vector<std::string> rows;
  // Compared as compact text, because comparing parsed numbers could hide digits lost to a double.
  for (const JsonValue& row : p.rows) rows.push_back(json_to_compact(*row));
  // The integer inside the array is -2^127, so exact digits are kept at depth too and not just for
  // top-level values.
  EXPECT_EQ(rows, (std::vector<std::string>{R"({"x":"NaN"})", R"({"x":"Infinity"})", R"({"x":"-Infinity"})",
                                            R"({"x":1.5})",
                                            R"({"x":12345678901234567.89,"h":[-170141183460469231731687303715884105728]})"}));
}

namespace {

PipelineNode node_with_schema(std::string id, std::vector<Column> columns) {
  PipelineNode n;
  n.id = std::move(id);
  n.data.schema = std::move(columns);
  return n;
}

Column tagged(std::string name, std::vector<std::string> tags) {
  Column c;
  c.name = std::move(name);
  c.tags = std::move(tags);
  return c;
}

}  // namespace

TEST(MaskPlan, OnlyNodesWithTaggedColumns) {
  // Node b has a schema without tags and the last node has no schema, so neither may get an entry.
  MaskPlan plan = build_mask_plan({
      node_with_schema("a", {tagged("x", {}), tagged("email", {"pii"}), tagged("email", {"secret"})}),
      node_with_schema("b", {tagged("y", {})}),
      PipelineNode{},
  });
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan["a"].size(), 1u);
  EXPECT_EQ(plan["a"]["email"], std::vector<std::string>{"secret"});  // the later column wins
}

TEST(MaskPreviews, MasksTaggedColumnsOfObjectAndArrayRows) {
  NodePreview p;
  p.node_id = "n";
  p.columns = {"card", "email", "pw", "gone", "plain"};
  p.rows = {
      Json::parse(R"({"card":"4111-0501","email":"a@b.c","pw":"hunter2","gone":5,"plain":"keep"})"),
      Json::parse(R"(["4111-0501","a@b.c",null,5,"keep","beyond"])"),
      Json::parse(R"({"plain":"no tagged column here"})"),
  };
  // Same columns and rows under another id, so a difference afterwards can come from the plan
  // alone.
  NodePreview other = p;
  other.node_id = "other";
  std::vector<NodePreview> previews = {p, other};
  // Tags count regardless of letter case and surrounding spaces. pw carries both a secret tag and
  // mask:null, and gone carries mask:null alone, which shows that secret wins; note is no masking
  // tag.
  MaskPlan plan = {{"n",
                    {{"card", {"PII", "mask:last4"}},
                     {"email", {"pii"}},
                     {"pw", {" Secret ", "mask:null"}},
                     {"gone", {"mask:null"}},
                     {"plain", {"note"}}}}};
  mask_previews(previews, plan);

  const Json& obj = *previews[0].rows[0];
  // mask:last4 keeps the last four characters of 4111-0501 behind three stars, and it overrides
  // the plain effect of PII.
  EXPECT_EQ(obj["card"], "***0501");
  // The mask is a # followed by 10 characters.
  EXPECT_EQ(obj["email"].get<std::string>().size(), 11u);
  EXPECT_EQ(obj["email"].get<std::string>()[0], '#');
  EXPECT_EQ(obj["pw"], "***");
  EXPECT_TRUE(obj["gone"].is_null());
  EXPECT_EQ(obj["plain"], "keep");

  const Json& arr = *previews[0].rows[1];
  // An array row has no keys, so its values are matched by their position in columns.
  EXPECT_EQ(arr[0], "***0501");
  // Equal values get equal masks, so masked rows can still be compared with one another.
  EXPECT_EQ(arr[1], obj["email"]);
  EXPECT_TRUE(arr[2].is_null());  // null stays null, even under redact
  EXPECT_TRUE(arr[3].is_null());
  EXPECT_EQ(arr[4], "keep");
  EXPECT_EQ(arr[5], "beyond");  // no column at that position

  // A tagged column that the row lacks is not added to it.
  EXPECT_EQ(*previews[0].rows[2], Json::parse(R"({"plain":"no tagged column here"})"));
  // A preview whose node has no entry is left as it was.
  EXPECT_EQ(*previews[1].rows[0], *p.rows[0]);
}
