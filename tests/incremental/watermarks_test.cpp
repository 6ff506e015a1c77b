// Saved node state by hand: kinds, the listing, the refusal to overwrite state of another kind,
// and the workspace policy's gate in front of every change.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/incremental/watermarks.h"
#include "tests/support/scoped_env.h"

using namespace sorbel;
namespace fs = std::filesystem;

namespace {

// Lists, sets and clears the saved state of pipeline nodes, kept as one JSON file per node in a
// temporary workspace. put writes a state file directly, past the setters, so a test can start
// from any kind of state or from text that is not JSON. file_text reads the raw text back, which
// lets a test show that a refused change left the file exactly as it was.
class WatermarkWorkspace : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    ws_ = fs::temp_directory_path() / ("sorbel-wm-" + std::to_string(::getpid()) + "-" +
                                       std::to_string(rd()));
    fs::create_directories(ws_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(ws_, ec);
  }
  void put(const std::string& node, const std::string& text) {
    // An ofstream does not create directories; without this the write would fail and, with no
    // exception, go unnoticed.
    fs::create_directories(state_dir(ws_, "orders"));
    // The temporary stream is closed at the end of the statement, so the text is complete before
    // the next call reads it.
    std::ofstream(watermark_state_path(ws_, "orders", node)) << text;
  }
  // A file that does not exist gives an empty string.
  std::string file_text(const std::string& node) {
    std::ifstream in(watermark_state_path(ws_, "orders", node));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path ws_;
  // Keeps a policy named in the environment from refusing changes that these tests expect to work;
  // it lasts as long as the fixture object, which is one test.
  testing_util::ScopedEnv no_operator_policy_{"SORBEL_POLICY_FILE", std::nullopt};
};

// The order of the rules matters because a document can fit several kinds. The one with
// next_offset, topic and value could pass as incremental, yet it is kafka; next_offset without a
// topic is spool.
TEST(WatermarkKinds, FirstMatchingRuleWins) {
  struct Case {
    const char* json;
    const char* kind;
  } cases[] = {
      {R"({"buffer": [], "watermark": "t", "value": 1})", "tumble"},
      {R"({"next_offset": 5, "topic": "t", "value": 1})", "kafka"},
      {R"({"next_offset": 5})", "spool"},
      {R"({"lsn": "0/1", "slot": "s"})", "pg_lsn"},
      {R"({"snapshot_id": 3, "value": 1})", "snapshot"},
      {R"({"value": 1})", "incremental"},
      {R"({})", "unknown"},
      {R"([1])", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_state_kind(Json::parse(c.json)), c.kind) << c.json;
}

TEST_F(WatermarkWorkspace, ListSummarisesEveryKind) {
  put("k", R"({"topic": "orders", "partition": 2, "next_offset": 40})");
  put("n", R"({"value": 17})");
  put("p", R"({"lsn": "0/16B3748", "slot": "s1"})");
  put("z", R"(  "just text"  )");
  // A bare string is valid JSON, so it gets a row of kind unknown, and its value is shown without
  // the blanks around it.
  put("bad", "{not json");
  std::ofstream(state_dir(ws_, "orders") / "notes.txt") << "{}";
  auto rows = list_watermarks(ws_, "orders");
  // Six files were written, but bad does not parse and notes.txt is no state file. The other four
  // come in order of node name.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].node_id, "k");
  EXPECT_EQ(rows[0].value, "orders[2] @ 40");
  EXPECT_FALSE(rows[0].editable);
  EXPECT_EQ(rows[1].value, "17");
  EXPECT_TRUE(rows[1].editable);
  EXPECT_EQ(rows[2].value, "slot s1 @ 0/16B3748");
  EXPECT_EQ(rows[3].kind, "unknown");
  EXPECT_EQ(rows[3].value, "\"just text\"");
  EXPECT_TRUE(list_watermarks(ws_, "nobody").empty());
}

TEST_F(WatermarkWorkspace, SetRefusesAnotherKindAndLeavesItAlone) {
  const std::string kafka = R"({"topic": "t", "next_offset": 9})";
  put("k", kafka);
  auto refused = set_incremental_watermark(ws_, "orders", "k", "10", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "k holds kafka state, not incremental. Setting a incremental value would destroy it - "
            "a kafka node does not resume from a hand-written mark. Clear it instead to start that "
            "node over.");
  EXPECT_EQ(file_text("k"), kafka);
  // An empty object counts as unknown state and is refused too. A node with no file, like n/x and
  // s below, can be set freely.
  put("e", "{}");
  EXPECT_NE(set_snapshot_watermark(ws_, "orders", "e", 4).error().message().find("holds unknown state, not snapshot"),
            std::string::npos);

  // The slash would point into another directory, so the state is stored, and listed, under n_x.
  ASSERT_TRUE(set_incremental_watermark(ws_, "orders", "n/x", "10", std::nullopt));
  auto rows = list_watermarks(ws_, "orders");
  auto it = std::find_if(rows.begin(), rows.end(), [](auto& r) { return r.node_id == "n_x"; });
  ASSERT_NE(it, rows.end());
  EXPECT_EQ(it->value, "10");
  // No type was given and none was saved, so VARCHAR is written.
  EXPECT_EQ(it->value_type, "VARCHAR");
  EXPECT_EQ(Json::parse(file_text("n_x")), Json::parse(R"({"value": "10", "type": "VARCHAR"})"));
  // The largest unsigned 64-bit value must come out digit for digit; a signed number could not
  // hold it and a double would round it.
  ASSERT_TRUE(set_snapshot_watermark(ws_, "orders", "s", 18446744073709551615ull));
  EXPECT_EQ(file_text("s"), "{\n  \"snapshot_id\": 18446744073709551615\n}");
}

// The type lands in the SQL of every later run: only a DuckDB type name is written, as the name
// DuckDB gives it, and anything else leaves the saved mark as it was.
TEST_F(WatermarkWorkspace, SetChecksTheTypeAndSavesDuckDbsName) {
  put("n", R"({"value": "1", "type": "BIGINT"})");
  // Two of these begin with a valid type name and go on as SQL, and one lacks the underscore of a
  // real name: the text is judged as a whole, not by its beginning.
  for (const char* bad : {"BIGINT) OR (1=1", "TIMESTAMPNS", "BIGINT; DROP TABLE t"}) {
    auto refused = set_incremental_watermark(ws_, "orders", "n", "5", std::string(bad));
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind(), ErrorKind::Config);
    EXPECT_NE(refused.error().message().find("is not a DuckDB type a watermark can hold; expected one of: BIGINT, "),
              std::string::npos)
        << refused.error().message();
    EXPECT_EQ(file_text("n"), R"({"value": "1", "type": "BIGINT"})");
  }
  // The type is accepted in lower case and saved as TIMESTAMP_NS. The value stays text, so all
  // nine decimals survive.
  ASSERT_TRUE(set_incremental_watermark(ws_, "orders", "n", "2024-01-01 00:00:00.000000001",
                                        std::string("timestamp_ns")));
  EXPECT_EQ(Json::parse(file_text("n")),
            Json::parse(R"({"value": "2024-01-01 00:00:00.000000001", "type": "TIMESTAMP_NS"})"));
}

TEST_F(WatermarkWorkspace, ClearRemovesTumbleBufferAndMissingIsFine) {
  put("t", R"({"buffer": [], "watermark": "w"})");
  // The buffer directory is not empty, so clearing has to remove a whole tree.
  fs::create_directories(state_dir(ws_, "orders") / "t.tumble" / "inner");
  EXPECT_TRUE(clear_watermark(ws_, "orders", "t"));
  EXPECT_FALSE(fs::exists(watermark_state_path(ws_, "orders", "t")));
  EXPECT_FALSE(fs::exists(state_dir(ws_, "orders") / "t.tumble"));
  EXPECT_TRUE(clear_watermark(ws_, "orders", "never"));
}

TEST_F(WatermarkWorkspace, PolicyGateComesFirst) {
  fs::create_directories(ws_ / ".sorbel");
  std::ofstream(ws_ / ".sorbel" / "policy.yaml") << "state:\n  allowMutation: false\n";
  put("n", R"({"value": "1", "type": "BIGINT"})");
  // All three calls are made while the list is built, before the first check, so the file checks
  // after the loop cover each of them.
  for (auto result : {set_incremental_watermark(ws_, "orders", "n", "2", std::nullopt),
                      set_snapshot_watermark(ws_, "orders", "fresh", 1),
                      clear_watermark(ws_, "orders", "n")}) {
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with(
        "policy: changing saved state is not permitted in this environment"));
  }
  EXPECT_EQ(file_text("n"), R"({"value": "1", "type": "BIGINT"})");
  EXPECT_FALSE(fs::exists(watermark_state_path(ws_, "orders", "fresh")));
}

}  // namespace
