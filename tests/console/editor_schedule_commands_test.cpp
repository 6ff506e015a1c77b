// The editor's schedule commands over schedules.json, its cancelling of the caller's own runs,
// and the sealing and opening of connection documents, all through the command endpoint.

#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "console/editor/run_registry.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/run_records/store_lock.h"
#include "tests/console/editor_bridge_support.h"
#include "tests/support/test_files.h"

namespace sorbel::testing_bridge {
namespace {

using nlohmann::ordered_json;
using testing_support::read_file;
using testing_support::write_file;

// Each test starts from an EditorBridgeTest workspace holding one pipeline that may be scheduled
// and one file that may not. schedules.json is not written here, so a test that needs stored
// schedules writes its own before sending a command.
class EditorScheduleCommands : public EditorBridgeTest {
 protected:
  // The pipeline the schedules name, deployed by lying in the pipelines folder; a run's output
  // beside it is not.
  void SetUp() override {
    EditorBridgeTest::SetUp();
    std::filesystem::create_directories(state_.workspace / "pipelines");
    std::filesystem::create_directories(state_.workspace / "out");
    write_file(state_.workspace / "pipelines" / "orders.json", R"({"nodes": [], "edges": []})");
    // The text is the same as in orders.json, so when the pipeline_not_deployed case is refused,
    // only the folder can be the reason and not the content.
    write_file(state_.workspace / "out" / "rows.json", R"({"nodes": [], "edges": []})");
  }
  // Returns the raw text instead of parsed JSON, so comparing it with an earlier text also catches
  // a rewrite that changes nothing but the formatting.
  std::string schedules_text() { return read_file(state_.workspace / "schedules.json"); }

  static std::string upsert_body(const ordered_json& schedule) {
    return ordered_json{{"schedule", schedule}}.dump();
  }
  // The pipeline is the one SetUp deploys, so an upsert of this schedule passes the pipeline check
  // and a test can fail it for one chosen reason. An empty id asks the command to make one.
  static ordered_json cron_schedule(std::string id, std::string expr) {
    return ordered_json{{"id", id}, {"pipeline_id", "orders"}, {"name", "nightly"},
                        {"kind", {{"type", "cron"}, {"expr", expr}}}};
  }
};

// No store file exists yet, and that counts as an empty list. A file that exists but does not
// parse is an error instead, as UnreadableStoreIsAServerError shows.
TEST_F(EditorScheduleCommands, EmptyWorkspaceListsNothing) {
  ConsoleResponse answer = command("schedule_list", "");
  EXPECT_EQ(answer.status, "200 OK");
  EXPECT_EQ(answer.body, "[]");
}

TEST_F(EditorScheduleCommands, EmptyIdGetsAFreshUuidAndNextRunIsCleared) {
  ordered_json s = cron_schedule("", "0 2 * * *");
  // A value is planted so that the null in the answer proves the command cleared it; without this
  // line an absent member could not be told from a cleared one.
  s["next_run_at"] = "2030-01-01T00:00:00Z";
  ConsoleResponse first = command("schedule_upsert", upsert_body(s));
  // The same body is sent again. An empty id matches no stored schedule, so this adds a second one
  // under another id, and the list below holds two.
  ConsoleResponse second = command("schedule_upsert", upsert_body(s));
  ASSERT_EQ(first.status, "200 OK") << first.body;
  ordered_json a = body_of(first), b = body_of(second);
  // The third group must start with 4, the UUID version, and the fourth with 8, 9, a or b, the
  // variant bits. A random hex string of the right length would not reliably match.
  const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(a["id"].get<std::string>(), uuid4)) << a["id"];
  EXPECT_NE(a["id"], b["id"]);
  EXPECT_TRUE(a["next_run_at"].is_null());
  // Stored as written, not in the normalised six-field form.
  EXPECT_EQ(a["kind"]["expr"], "0 2 * * *");

  ordered_json listed = body_of(command("schedule_list", ""));
  ASSERT_EQ(listed.size(), 2u);
  // New schedules go to the end of the store, so the first one made is still at index 0.
  EXPECT_EQ(listed[0]["id"], a["id"]);
  EXPECT_TRUE(listed[0]["next_run_at"].is_null());
}

TEST_F(EditorScheduleCommands, ReplacingKeepsTheStoredOutcomeAndPlan) {
  // The neighbours on both sides show that a replacement keeps its place in the list. Their
  // pipelines a and b have no file in this workspace, yet the upsert of s1 succeeds, so the
  // pipeline check covers the schedule being saved and not those already stored.
  write_file(state_.workspace / "schedules.json", R"([
  {"id": "first", "pipeline_id": "a", "name": "a", "kind": {"type": "interval", "seconds": 60}},
  {"id": "s1", "pipeline_id": "orders", "name": "old", "plan_id": "p-old",
   "kind": {"type": "interval", "seconds": 60},
   "last_run_at": "2026-01-01T00:00:00Z", "last_run_status": "ok",
   "last_run_duration_ms": 42, "last_run_error": null},
  {"id": "last", "pipeline_id": "b", "name": "b", "kind": {"type": "interval", "seconds": 60}}
])");
  // Six fields, with seconds first and a "?" as the last one, are accepted as well as the
  // five-field form. The schedule carries no plan_id, which matters for the checks below.
  ordered_json s = cron_schedule("s1", "0 0 3 * * ?");
  // The request claims an outcome unlike the stored "ok" and 42, so the listing shows which side
  // won.
  s["last_run_status"] = "failed";
  s["last_run_duration_ms"] = 7;
  ConsoleResponse answer = command("schedule_upsert", upsert_body(s));
  ASSERT_EQ(answer.status, "200 OK") << answer.body;
  // The answer is the request's schedule; the store keeps what the firings recorded.
  EXPECT_EQ(body_of(answer)["last_run_status"], "failed");
  // The answer does not show the plan that the store carries over, so a client that wants the
  // stored state has to list the schedules again.
  EXPECT_FALSE(body_of(answer).contains("plan_id"));

  ordered_json listed = body_of(command("schedule_list", ""));
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[1]["id"], "s1");
  EXPECT_EQ(listed[1]["name"], "nightly");
  // Leaving plan_id out of a request keeps the stored plan, while the name is taken from the
  // request.
  EXPECT_EQ(listed[1]["plan_id"], "p-old");
  EXPECT_EQ(listed[1]["last_run_status"], "ok");
  EXPECT_EQ(listed[1]["last_run_duration_ms"], 42);
  EXPECT_EQ(listed[1]["last_run_at"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(listed[2]["id"], "last");

  // A plan_id that is present replaces the stored one, unlike the last_run members, which a
  // request cannot change.
  s["plan_id"] = "p-new";
  ASSERT_EQ(command("schedule_upsert", upsert_body(s)).status, "200 OK");
  EXPECT_EQ(body_of(command("schedule_list", ""))[1]["plan_id"], "p-new");
}

// One refused upsert. The name becomes part of the test's name, so it has to be unique and made of
// letters, digits and underscores.
struct RefusedSchedule {
  const char* name;
  const char* schedule;  // the "schedule" member, JSON text; nullptr for a body without it
  const char* message;   // the exact message, or its start when ending in "*"
};

// The base is an ordinary fixture, so WithParamInterface adds the parameter to it while the
// workspace and helpers stay as they are.
class EditorScheduleRefusals : public EditorScheduleCommands,
                               public testing::WithParamInterface<RefusedSchedule> {};

TEST_P(EditorScheduleRefusals, AnswersBadRequestAndLeavesTheFile) {
  // Compared as text at the end, so a refusal that merely reloaded and saved the store in another
  // layout would fail too.
  const std::string before = R"([{"id":"keep","pipeline_id":"a","name":"a","kind":{"type":"interval","seconds":5}}])";
  write_file(state_.workspace / "schedules.json", before);
  const RefusedSchedule& c = GetParam();
  // The case's JSON is pasted in as it stands. A null schedule sends a body that is not JSON at
  // all, which gets the same "bad schedule: " answer as a schedule lacking a member.
  std::string body = c.schedule ? std::string(R"({"schedule":)") + c.schedule + "}" : "not json";
  ConsoleResponse answer = command("schedule_upsert", body);
  EXPECT_EQ(answer.status, "400 Bad Request");
  std::string message = body_of(answer)["error"].get<std::string>();
  std::string expected = c.message;
  // With "bad schedule: *" only the first 14 characters are compared, which leaves the rest of the
  // message free. Messages without the star have to match in full.
  if (expected.ends_with('*'))
    EXPECT_TRUE(message.starts_with(expected.substr(0, expected.size() - 1))) << message;
  else
    EXPECT_EQ(message, expected);
  EXPECT_EQ(schedules_text(), before);
}

// The cases also fix the order of the checks. The zone case has the invalid cron text "x" as well,
// yet the zone is what gets reported. Most cases name pipeline p, which does not exist, and are
// still refused for their cron, interval or path, so the pipeline is looked up after those. The
// last case is disabled, which does not exempt it from the deployment rule. In cron_out_of_range
// the field count is right, but 99 is no hour.
INSTANTIATE_TEST_SUITE_P(
    Cases, EditorScheduleRefusals,
    testing::Values(
        RefusedSchedule{"no_schedule_member", nullptr, "bad schedule: *"},
        RefusedSchedule{"no_name", R"({"id":"","pipeline_id":"p","kind":{"type":"interval","seconds":5}})",
                        "bad schedule: *"},
        RefusedSchedule{"four_cron_fields",
                        R"({"id":"","pipeline_id":"p","name":"n","kind":{"type":"cron","expr":"0 2 * *"}})",
                        R"(Invalid cron expression: "0 2 * *" does not have 5, 6 or 7 fields)"},
        RefusedSchedule{"cron_out_of_range",
                        R"({"id":"","pipeline_id":"p","name":"n","kind":{"type":"cron","expr":"0 99 * * *"}})",
                        "Invalid cron expression: *"},
        RefusedSchedule{"zone_checked_before_cron",
                        R"({"id":"","pipeline_id":"p","name":"n","timezone":"Mars/Olympus","kind":{"type":"cron","expr":"x"}})",
                        "unknown time zone *"},
        RefusedSchedule{"bad_exclusion",
                        R"({"id":"","pipeline_id":"p","name":"n","exclude":{"weekdays":["funday"]},"kind":{"type":"interval","seconds":5}})",
                        "unknown weekday *"},
        RefusedSchedule{"zero_interval",
                        R"({"id":"","pipeline_id":"p","name":"n","kind":{"type":"interval","seconds":0}})",
                        "Interval must be at least 1 second"},
        RefusedSchedule{"blank_watch_path",
                        R"({"id":"","pipeline_id":"p","name":"n","kind":{"type":"file_watch","path":"   "}})",
                        "Watch path is required"},
        RefusedSchedule{"no_such_pipeline",
                        R"({"id":"","pipeline_id":"p","name":"n","kind":{"type":"interval","seconds":5}})",
                        "schedule n: no pipeline of this workspace is p, and a schedule runs only a deployed pipeline"},
        RefusedSchedule{"pipeline_not_deployed",
                        R"({"id":"","pipeline_id":"rows","name":"n","enabled":false,"kind":{"type":"interval","seconds":5}})",
                        "schedule n: out/rows.json is not a deployed pipeline (one in the pipelines folder, or "
                        "deployed by an admin), and a schedule runs only what is deployed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EditorScheduleCommands, DeleteRemovesEveryScheduleOfTheIdAndWritesAnEmptyStore) {
  // An id of the wrong type is treated like an absent one and is not converted to text.
  EXPECT_EQ(command("schedule_delete", R"({"id": 5})").body, R"({"error":"missing id"})");
  EXPECT_EQ(command("schedule_delete", "not json").status, "400 Bad Request");

  // Deleting an id that is not stored succeeds and still writes the store, so the file exists
  // afterwards although nothing was ever saved.
  EXPECT_EQ(command("schedule_delete", R"({"id":"nothing"})").body, R"({"ok":true})");
  EXPECT_EQ(body_of(command("schedule_list", "")), ordered_json::array());
  EXPECT_TRUE(std::filesystem::exists(state_.workspace / "schedules.json"));

  // The id x stands on both sides of y, so a delete that stopped at the first match would leave
  // two schedules.
  write_file(state_.workspace / "schedules.json", R"([
  {"id":"x","pipeline_id":"a","name":"1","kind":{"type":"interval","seconds":5}},
  {"id":"y","pipeline_id":"a","name":"2","kind":{"type":"interval","seconds":5}},
  {"id":"x","pipeline_id":"a","name":"3","kind":{"type":"interval","seconds":5}}])");
  EXPECT_EQ(command("schedule_delete", R"({"id":"x"})").status, "200 OK");
  ordered_json left = body_of(command("schedule_list", ""));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], "y");
}

TEST_F(EditorScheduleCommands, UnreadableStoreIsAServerError) {
  write_file(state_.workspace / "schedules.json", "[{");
  EXPECT_EQ(command("schedule_list", "").status, "500 Internal Server Error");
  EXPECT_EQ(command("schedule_delete", R"({"id":"x"})").status, "500 Internal Server Error");
  // The broken text has to survive the failed delete. Treating it as an empty store and saving
  // that would wipe out whatever could still be recovered by hand.
  EXPECT_EQ(read_file(state_.workspace / "schedules.json"), "[{");
}

TEST_F(EditorScheduleCommands, WriterThatCannotLockTheStoreChangesNothing) {
  const std::string before = R"([{"id":"keep","pipeline_id":"a","name":"a","kind":{"type":"interval","seconds":5}}])";
  write_file(state_.workspace / "schedules.json", before);
  // The lock is held until the test ends, so the upsert runs out its wait. The schedule itself is
  // valid, which leaves the lock as the only ground for the failure.
  auto held = acquire_store_lock(state_.workspace, "schedules");
  ASSERT_TRUE(held.has_value());
  ConsoleResponse answer = command("schedule_upsert", upsert_body(cron_schedule("", "0 2 * * *")));
  EXPECT_EQ(answer.status, "500 Internal Server Error");
  EXPECT_EQ(answer.body, R"({"error":"Timed out waiting to write schedules"})");
  EXPECT_EQ(schedules_text(), before);
}

TEST_F(EditorScheduleCommands, CancelReachesOnlyTheCallersRuns) {
  // Having nothing to cancel is a count of zero and not an error, and an empty body is accepted.
  EXPECT_EQ(command("cancel_pipeline", "").body, R"({"cancelled":0})");
  EngineContext mine_a = new_run_handle("duckdb");
  EngineContext mine_b = new_run_handle("duckdb");
  EngineContext theirs = new_run_handle("duckdb");
  // The registrations are kept in named variables so that they outlive the command below; a
  // discarded result would be destroyed at the end of its own statement.
  auto ga = register_editor_run(state_.runs, "ann", mine_a);
  auto gb = register_editor_run(state_.runs, "ann", mine_b);
  auto gt = register_editor_run(state_.runs, "root", theirs);
  // Three runs are registered and two are counted, because the third belongs to another user.
  EXPECT_EQ(command("cancel_pipeline", "{}").body, R"({"cancelled":2})");
  // The handles held by the test see the cancellation, so the registry acts on the same run state
  // and not on a detached copy.
  EXPECT_TRUE(mine_a.cancelled());
  EXPECT_TRUE(mine_b.cancelled());
  EXPECT_FALSE(theirs.cancelled());
}

class EditorConnectionCommands : public EditorBridgeTest {
 protected:
  // The name argument picks the command, so this helper also opens payloads. The document travels
  // as a JSON string inside the body, and the call is made as Admin because an operator is
  // refused.
  ConsoleResponse seal(const std::string& payload, const std::string& id, const char* name) {
    return command(name, ordered_json{{"payloadJson", payload}, {"connectionId", id}}.dump(),
                   BridgeCaller::Admin);
  }
};

TEST_F(EditorConnectionCommands, SealsAndOpensForTheSameConnectionOnly) {
  // One payload covers the different treatments: a secret at the top, one nested in an array of
  // objects, an array under a secret-sounding name, an environment reference, and plain text under
  // an ordinary name.
  const std::string payload =
      R"({"host":"db","password":"hunter2","tunnels":[{"token":"t0k","name":"x"}],"secret":["plain"],"apiKey":"${ENV:K}","list":["hunter3"]})";
  // Checked first so that the key file found after sealing is known to have been made by it.
  ASSERT_FALSE(std::filesystem::exists(state_.workspace / ".sorbel/keys/secret.key"));
  ConsoleResponse sealed = seal(payload, "warehouse", "connection_encrypt_payload");
  ASSERT_EQ(sealed.status, "200 OK") << sealed.body;
  EXPECT_TRUE(std::filesystem::exists(state_.workspace / ".sorbel/keys/secret.key"));
  EXPECT_EQ(sealed.body.find("hunter2"), std::string::npos);
  EXPECT_EQ(sealed.body.find("t0k"), std::string::npos);
  // The answer is a JSON string whose text is the document, so it is parsed twice: once as the
  // response body and once as the payload.
  ordered_json doc = ordered_json::parse(body_of(sealed).get<std::string>());
  EXPECT_EQ(doc["host"], "db");
  EXPECT_TRUE(doc["password"].get<std::string>().starts_with("enc:v2:"));
  EXPECT_TRUE(doc["tunnels"][0]["token"].get<std::string>().starts_with("enc:v2:"));
  EXPECT_EQ(doc["secret"], ordered_json::array({"plain"}));  // walked, not sealed
  EXPECT_EQ(doc["apiKey"], "${ENV:K}");
  EXPECT_EQ(doc["list"], ordered_json::array({"hunter3"}));

  const std::string sealed_text = body_of(sealed).get<std::string>();
  ConsoleResponse opened = seal(sealed_text, "warehouse", "connection_decrypt_payload");
  ASSERT_EQ(opened.status, "200 OK") << opened.body;
  // Both sides are parsed before the comparison, so a difference in spacing does not count.
  EXPECT_EQ(ordered_json::parse(body_of(opened).get<std::string>()), ordered_json::parse(payload));

  // The sealed text is unchanged and only the connection id differs. A sealed value is tied to its
  // connection and cannot be copied into another one.
  ConsoleResponse moved = seal(sealed_text, "other", "connection_decrypt_payload");
  EXPECT_EQ(moved.status, "500 Internal Server Error");
  EXPECT_TRUE(body_of(moved)["error"].get<std::string>().starts_with("connection secrets: ")) << moved.body;
  EXPECT_EQ(moved.body.find("hunter2"), std::string::npos);
}

TEST_F(EditorConnectionCommands, WithoutKeyOrPayload) {
  // No workspace key: opening answers the text as given, JSON or not, and creates no key.
  EXPECT_EQ(body_of(seal("not { json", "c", "connection_decrypt_payload")), "not { json");
  EXPECT_FALSE(std::filesystem::exists(state_.workspace / ".sorbel/keys/secret.key"));
  // A body without payloadJson is not refused: either command answers the JSON string "null",
  // quotes included.
  for (const char* name : {"connection_encrypt_payload", "connection_decrypt_payload"})
    EXPECT_EQ(command(name, "{}", BridgeCaller::Admin).body, R"("null")") << name;
  // The closing brace is missing, so parsing fails with a secret in the text. The error has to
  // describe the problem without quoting the input.
  ConsoleResponse bad = seal("{\"password\": \"hunter2\"", "c", "connection_encrypt_payload");
  EXPECT_EQ(bad.status, "500 Internal Server Error");
  EXPECT_TRUE(body_of(bad)["error"].get<std::string>().starts_with("connection secrets: json: ")) << bad.body;
  EXPECT_EQ(bad.body.find("hunter2"), std::string::npos);
}

TEST_F(EditorConnectionCommands, OperatorIsRefusedBeforeTheKeyIsMade) {
  // The payload is valid and no caller is passed, so the role is the only ground for refusal. The
  // missing key file shows that the role is checked before any key is created.
  ConsoleResponse answer = command("connection_encrypt_payload", R"({"payloadJson":"{}"})");
  EXPECT_EQ(answer.status, "403 Forbidden");
  EXPECT_FALSE(std::filesystem::exists(state_.workspace / ".sorbel/keys/secret.key"));
}

}  // namespace
}  // namespace sorbel::testing_bridge
