// Lenient member readers of report and test files, and a cell's text for comparing as text.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/base/json/member_readers.h"

namespace sorbel {
namespace {

TEST(JsonMemberReaders, TakeTheirShapeAndNothingElse) {
  const Json doc = Json::parse(R"({"cols": ["id", 3, null, "name", {"a": 1}], "one": "id",
                                   "rows": [{"a": [1, 2]}, 2], "obj": {"x": 1}})");
  // Strings keep their order while the 3, the null and the object between them are dropped without
  // an error. A lone string, as under one, is not taken as a list of one.
  EXPECT_EQ(json_member_strings(doc, "cols"), (std::vector<std::string>{"id", "name"}));
  EXPECT_TRUE(json_member_strings(doc, "one").empty());
  EXPECT_TRUE(json_member_strings(doc, "missing").empty());
  EXPECT_TRUE(json_member_strings(Json::array({"id"}), "cols").empty());

  // Unlike json_member_strings this keeps elements of any kind, so the 2 stays beside the object.
  // An object under the name gives an empty list.
  const std::vector<Json> rows = json_member_array(doc, "rows");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], Json::parse(R"({"a": [1, 2]})"));
  EXPECT_TRUE(json_member_array(doc, "obj").empty());
  EXPECT_TRUE(json_member_array(Json("text"), "rows").empty());

  EXPECT_EQ(json_member_text(doc, "one"), "id");
  EXPECT_EQ(json_member_text(doc, "cols"), "");
  EXPECT_EQ(json_member_text(doc, "missing"), "");
  // A document that is an array has no members, even when one of its elements equals the name
  // asked for.
  EXPECT_EQ(json_member_text(Json::array({"one"}), "one"), "");
}

TEST(JsonMemberReaders, CellTextIsTheStringOrCompactJson) {
  const Json values = Json::parse(R"([1.5, false, "", null, "a \"q\"", [1, {"b": 2}], 42])");
  EXPECT_EQ(json_cell_text(&values[0]), "1.5");
  EXPECT_EQ(json_cell_text(&values[1]), "false");
  EXPECT_EQ(json_cell_text(&values[2]), "");
  // JSON null, an empty string and an absent cell, passed as nullptr, all give empty text, so a
  // comparison as text cannot tell them apart.
  EXPECT_EQ(json_cell_text(&values[3]), "");
  EXPECT_EQ(json_cell_text(&values[4]), "a \"q\"");
  EXPECT_EQ(json_cell_text(&values[5]), R"([1,{"b":2}])");
  EXPECT_EQ(json_cell_text(&values[6]), "42");
  EXPECT_EQ(json_cell_text(nullptr), "");
}

}  // namespace
}  // namespace sorbel
