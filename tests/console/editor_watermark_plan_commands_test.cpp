// The editor's watermark and plan commands through the command endpoint: the snapshot value's
// reading, argument types, and plans.json as the file and the answers show it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "console/editor/watermark_commands.h"
#include "tests/console/editor_bridge_support.h"
#include "tests/support/test_files.h"

namespace sorbel::testing_bridge {
namespace {

using nlohmann::ordered_json;
using testing_support::read_file;
using testing_support::write_file;

// An empty value marks a text that must be refused, which keeps a refusal distinct from a valid 0.
struct SnapshotText {
  const char* text;
  std::optional<std::uint64_t> value;
};

// 18446744073709551615 is the largest 64-bit value; one more gives no value instead of wrapping to
// 0 or stopping at the maximum. Leading zeros do not mean octal, so "007" is 7. One plus is
// allowed, but it needs a digit after it, and spaces, a minus or an exponent refuse the whole
// text.
TEST(EditorSnapshotValue, ReadsDigitsWithAnOptionalPlus) {
  for (const SnapshotText& c : {SnapshotText{"0", 0}, SnapshotText{"+42", 42}, SnapshotText{"007", 7},
                                SnapshotText{"18446744073709551615", UINT64_MAX},
                                SnapshotText{"18446744073709551616", std::nullopt},
                                SnapshotText{"", std::nullopt}, SnapshotText{"+", std::nullopt},
                                SnapshotText{"-1", std::nullopt}, SnapshotText{" 1", std::nullopt},
                                SnapshotText{"1 ", std::nullopt}, SnapshotText{"1e3", std::nullopt},
                                SnapshotText{"++1", std::nullopt}})
    EXPECT_EQ(parse_snapshot_value(c.text), c.value) << c.text;
}

class EditorWatermarkCommands : public EditorBridgeTest {};

TEST_F(EditorWatermarkCommands, SetListAndClear) {
  EXPECT_EQ(command("watermark_list", R"({"pipelineName":"orders"})").body, "[]");
  // An empty string is a value, unlike a missing one. No kind is given, and the listing below
  // shows that it defaults to incremental.
  EXPECT_EQ(command("watermark_set", R"({"pipelineName":"orders","nodeId":"src","value":""})").body,
            R"({"ok":true})");
  // Goes through the command with the plus sign and the largest value, so the whole 64-bit range
  // is usable here and not just in the parser.
  EXPECT_EQ(command("watermark_set",
                    R"({"pipelineName":"orders","nodeId":"cdc","kind":"snapshot","value":"+18446744073709551615"})")
                .body,
            R"({"ok":true})");
  ordered_json listed = body_of(command("watermark_list", R"({"pipelineName":"orders"})"));
  ASSERT_EQ(listed.size(), 2u) << listed;
  // cdc was set after src but is listed first, so the listing is ordered by node id and not by
  // time of writing.
  EXPECT_EQ(listed[0]["node_id"], "cdc");
  EXPECT_EQ(listed[0]["kind"], "snapshot");
  EXPECT_EQ(listed[1]["node_id"], "src");
  EXPECT_EQ(listed[1]["kind"], "incremental");

  // A position of another kind is not overwritten; the operation's refusal is the answer.
  ConsoleResponse other = command("watermark_set", R"({"pipelineName":"orders","nodeId":"cdc","value":"x"})");
  EXPECT_EQ(other.status, "400 Bad Request");
  // The message has to mention the stored kind, so the user learns which position is in the way.
  EXPECT_NE(body_of(other)["error"].get<std::string>().find("snapshot"), std::string::npos) << other.body;

  EXPECT_EQ(command("watermark_clear", R"({"pipelineName":"orders","nodeId":"cdc"})").body, R"({"ok":true})");
  // Clearing a node that has no position succeeds, so a repeated clear does no harm. Only src is
  // left for the count below.
  EXPECT_EQ(command("watermark_clear", R"({"pipelineName":"orders","nodeId":"never"})").body, R"({"ok":true})");
  EXPECT_EQ(body_of(command("watermark_list", R"({"pipelineName":"orders"})")).size(), 1u);
}

// The name merely labels a failed expectation; the cases run in a loop inside one test and not as
// separate tests.
struct WatermarkRefusal {
  const char* name;
  const char* command;
  const char* body;
  const char* message;
};

TEST_F(EditorWatermarkCommands, RefusesMissingOrMistypedArguments) {
  for (const WatermarkRefusal& c : {
           // A body that is not JSON is handled as one without members, so the answer names the
           // missing argument and not a parse error.
           WatermarkRefusal{"list_without_name", "watermark_list", "not json", "missing pipelineName"},
           WatermarkRefusal{"numeric_node", "watermark_set", R"({"pipelineName":"p","nodeId":3,"value":"1"})",
                            "missing pipelineName or nodeId"},
           WatermarkRefusal{"clear_without_node", "watermark_clear", R"({"pipelineName":"p"})",
                            "missing pipelineName or nodeId"},
           WatermarkRefusal{"snapshot_as_json_number", "watermark_set",
                            R"({"pipelineName":"p","nodeId":"n","kind":"snapshot","value":12})",
                            "snapshot value must be a number"},
           WatermarkRefusal{"snapshot_too_large", "watermark_set",
                            R"({"pipelineName":"p","nodeId":"n","kind":"snapshot","value":"18446744073709551616"})",
                            "snapshot value must be a number"},
           WatermarkRefusal{"incremental_without_value", "watermark_set",
                            R"({"pipelineName":"p","nodeId":"n","kind":"incremental"})", "missing value"},
       }) {
    ConsoleResponse answer = command(c.command, c.body);
    EXPECT_EQ(answer.status, "400 Bad Request") << c.name;
    // The parentheses around the second argument are needed: the preprocessor does not treat
    // braces as grouping, so the comma inside them would split the macro's arguments.
    EXPECT_EQ(answer.body, (ordered_json{{"error", c.message}}.dump())) << c.name;
  }
  // Nothing in this test sets a watermark successfully, so the folder could only come from a
  // refused command that wrote before it checked.
  EXPECT_FALSE(std::filesystem::exists(state_.workspace / "state")) << "a refusal wrote state";
}

class EditorPlanCommands : public EditorBridgeTest {
 protected:
  // Builds the smallest plan the command accepts: an id, a name and one step. The extra pair of
  // braces around the step makes steps an array holding one object.
  static std::string plan_body(const std::string& id, const std::string& name = "p") {
    return ordered_json{{"plan", {{"id", id}, {"name", name}, {"steps", {{{"name", "s"}, {"pipelines", {"a"}}}}}}}}
        .dump();
  }
  // Keeps the order of the answer, so the tests can assert the sorting as well as the content.
  static std::vector<std::string> ids(const ordered_json& plans) {
    std::vector<std::string> out;
    for (const auto& p : plans) out.push_back(p["id"]);
    return out;
  }
};

TEST_F(EditorPlanCommands, ListOfNoOrBlankFileIsEmpty) {
  EXPECT_EQ(command("plans_list", "").body, "[]");
  // A file with nothing but white space counts as no plans, while the cut-off JSON below is an
  // error.
  write_file(state_.workspace / "plans.json", "  \n");
  EXPECT_EQ(command("plans_list", "").body, "[]");
  write_file(state_.workspace / "plans.json", "[{");
  ConsoleResponse broken = command("plans_list", "");
  EXPECT_EQ(broken.status, "500 Internal Server Error");
  EXPECT_TRUE(body_of(broken)["error"].get<std::string>().starts_with("parse ")) << broken.body;
}

TEST_F(EditorPlanCommands, SaveSortsByIdAndReplacesTheSameId) {
  // Saving answers the whole list and not just the saved plan.
  EXPECT_EQ(ids(body_of(command("plans_save", plan_body("zeta")))), (std::vector<std::string>{"zeta"}));
  // alpha is saved second and comes first, so the list is sorted by id.
  EXPECT_EQ(ids(body_of(command("plans_save", plan_body("alpha")))), (std::vector<std::string>{"alpha", "zeta"}));
  // The id is already stored, so the list stays at two plans and zeta keeps index 1 under its new
  // name.
  ordered_json replaced = body_of(command("plans_save", plan_body("zeta", "renamed")));
  ASSERT_EQ(replaced.size(), 2u);
  EXPECT_EQ(replaced[1]["name"], "renamed");
  // The file holds what the answer shows, written pretty.
  EXPECT_EQ(ordered_json::parse(read_file(state_.workspace / "plans.json")), replaced);
  // A line break and two spaces before a brace occur only when the array's elements are indented
  // on their own lines.
  EXPECT_NE(read_file(state_.workspace / "plans.json").find("\n  {"), std::string::npos);
}

TEST_F(EditorPlanCommands, RefusedPlansChangeNothing) {
  ASSERT_EQ(command("plans_save", plan_body("kept")).status, "200 OK");
  const std::string before = read_file(state_.workspace / "plans.json");
  // This body has every member a plan needs, but with empty values. Its problems are collected and
  // joined with "; ", so one attempt reports both.
  ConsoleResponse problems = command("plans_save", R"({"plan":{"id":"","name":"x","steps":[]}})");
  EXPECT_EQ(problems.status, "400 Bad Request");
  EXPECT_EQ(body_of(problems)["error"], "a plan needs an id; a plan needs at least one step");
  // Here a member is absent or the body is not JSON, so reading fails before the plan's rules are
  // checked and the message has another form.
  for (const char* body : {R"({"plan":{"name":"x","steps":[]}})", R"({"plan":{"id":"x","name":"x"}})", "junk"}) {
    ConsoleResponse answer = command("plans_save", body);
    EXPECT_EQ(answer.status, "400 Bad Request") << body;
    EXPECT_TRUE(body_of(answer)["error"].get<std::string>().starts_with("that is not a plan: ")) << answer.body;
  }
  EXPECT_EQ(read_file(state_.workspace / "plans.json"), before);
}

TEST_F(EditorPlanCommands, DeleteKeepsTheOthersAndAnUnknownIdRewritesTheFile) {
  // No file exists yet. Deleting still writes one, holding an empty array.
  EXPECT_EQ(command("plans_delete", R"({"id":"none"})").body, "[]");
  EXPECT_EQ(read_file(state_.workspace / "plans.json"), "[]");
  for (const char* id : {"a", "b", "c"}) ASSERT_EQ(command("plans_save", plan_body(id)).status, "200 OK");
  EXPECT_EQ(ids(body_of(command("plans_delete", R"({"id":"b"})"))), (std::vector<std::string>{"a", "c"}));
  // Without an id only a plan whose id is empty would go.
  EXPECT_EQ(ids(body_of(command("plans_delete", "{}"))), (std::vector<std::string>{"a", "c"}));
}

}  // namespace
}  // namespace sorbel::testing_bridge
