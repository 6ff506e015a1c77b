// The pieces every messaging executor stands on: reading a sink's upstream rows, the body's
// error text as the stage's error, and landing rows without declared columns.

#include "engine/connectors/messaging/stream_frame.h"

#include <gtest/gtest.h>

#include <utility>

#include "engine/connectors/messaging/clipboard_source.h"
#include "tests/connectors/messaging/messaging_test_support.h"

namespace sorbel::messaging_testing {
namespace {

TEST(StreamFrame, UpstreamRowsOfARelationWithAQuoteInItsName) {
  StageRun run;
  run.sql("CREATE TABLE \"we\"\"ird\" AS SELECT 1 AS id, 'a' AS name UNION ALL SELECT 2, 'b' ORDER BY 1;");
  auto rows = read_upstream_rows(run.ctx(), run.database(), "we\"ird");
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(row_json_text((*rows)[0]), R"({"id":1,"name":"a"})");
}

TEST(StreamFrame, OnlyTheExactCancelTextIsACancellation) {
  struct Case {
    std::string_view text;
    bool cancelled;
  };
  for (const Case& c : {Case{"cancelled", true}, Case{"Cancelled", false}, Case{"cancelled early", false},
                        Case{"connect: refused", false}}) {
    EngineError e = stream_body_error("kafka sink", c.text);
    EXPECT_EQ(e.kind() == ErrorKind::Cancelled, c.cancelled) << c.text;
    if (!c.cancelled) { EXPECT_EQ(e.message(), "kafka sink: " + std::string(c.text)); }
  }
}

TEST(StreamFrame, LandingNoRowsNamesTheRelation) {
  StageRun run;
  auto landed = spill_rows_untyped(run.ctx(), run.database(), "inbox", {});
  ASSERT_FALSE(landed);
  EXPECT_EQ(landed.error().message(),
            "inbox: query returned 0 records and no schema is declared to type an empty result");
}

TEST(StreamFrame, NestedValuesLandAsTextEvenUnderAQuotedName) {
  StageRun run;
  std::vector<JsonValue> rows;
  // An object in one row and an array in the next: DuckDB can only type the column as JSON.
  rows.emplace_back(Json::parse(R"({"id":1,"meta":{"k":[1,2]}})"));
  rows.emplace_back(Json::parse(R"({"id":2,"meta":[3]})"));
  auto landed = spill_rows_untyped(run.ctx(), run.database(), "in\"box.v2", rows);
  ASSERT_TRUE(landed) << landed.error().display();
  EXPECT_EQ(run.rows("SELECT typeof(meta) AS t, meta FROM \"in\"\"box.v2\" ORDER BY id"),
            Json::parse(R"([{"t":"VARCHAR","meta":"{\"k\":[1,2]}"},{"t":"VARCHAR","meta":"[3]"}])"));
}

// A message read as rows (a WebSocket or stream frame, the clipboard's text) keeps every digit of
// a number a double cannot hold, through the landing into DuckDB.
TEST(StreamFrame, MessagesReadAsRowsKeepEveryDigit) {
  const std::string message = R"({"id": 1, "amt": 12345678901234567.89, "big": 9007199254740993})";
  std::vector<JsonValue> framed;
  ASSERT_TRUE(push_json_rows(message, framed));
  const std::vector<JsonValue> clipped = clipboard_rows(message);
  for (const auto& [name, rows] : {std::pair{"frame", framed}, std::pair{"clipboard", clipped}}) {
    StageRun run;
    auto landed = spill_rows_untyped(run.ctx(), run.database(), "inbox", rows);
    ASSERT_TRUE(landed) << name << ": " << landed.error().display();
    EXPECT_EQ(run.rows("SELECT amt::VARCHAR AS amt, big::VARCHAR AS big FROM inbox"),
              Json::parse(R"([{"amt":"12345678901234567.89","big":"9007199254740993"}])"))
        << name;
  }
}

TEST(StreamFrame, MessageTextOfAValue) {
  EXPECT_EQ(value_message_text(Json("eu")), "eu");
  EXPECT_EQ(value_message_text(Json(42)), "42");
  EXPECT_EQ(value_message_text(Json(nullptr)), "null");
  EXPECT_EQ(value_message_text(Json::parse(R"({"a":[1,true]})")), R"({"a":[1,true]})");
}

}  // namespace
}  // namespace sorbel::messaging_testing
