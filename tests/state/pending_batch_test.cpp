// The record of a batch made before its sinks write: its marks wait beside their state files and
// take their place only at the promotion, which keeps the check against another writer; a record
// that is not one of ours stops the run rather than be taken for none.

#include "engine/state/pending_batch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace sorbel {
namespace {

namespace fs = std::filesystem;

std::string pending_batch_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class PendingBatchFiles : public testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "sorbel_batch_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root_ = templ;
    record_ = root_ / "state" / "p" / ".batch.pending";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  StatePiece mark_piece(const fs::path& path, int value) {
    StatePiece piece;
    piece.path = path;
    expect_state_text(piece, read_state_text(path));
    piece.document = JsonValue(Json{{"value", std::to_string(value)}});
    return piece;
  }
  PendingBatch batch_of_run() {
    PendingBatch batch;
    batch.batch_id = "run-1";
    batch.pid = 7;
    batch.pipeline = "p";
    batch.finished = {"src", "inc"};
    batch.sinks = {{"out", "snk.sqlite", true}};
    return batch;
  }
  fs::path root_;
  fs::path record_;
};

// Until the promotion the state files hold the old marks; after it the new ones, nothing beside.
// A mark whose file changed meanwhile keeps the change and is reported; the others still move.
TEST_F(PendingBatchFiles, MarksWaitBesideTheirFilesUntilThePromotionWhichKeepsAChangeMadeMeanwhile) {
  const fs::path kept = root_ / "state" / "p" / "inc.json";
  const fs::path changed = root_ / "state" / "p" / "other.json";
  fs::create_directories(kept.parent_path());
  std::ofstream(kept) << "{\"value\": \"3\"}";
  std::ofstream(changed) << "{\"value\": \"3\"}";
  auto recorded = record_pending_batch(record_, batch_of_run(), {mark_piece(kept, 6), mark_piece(changed, 6)});
  ASSERT_TRUE(recorded) << recorded.error().display();
  EXPECT_EQ(pending_batch_text(kept), "{\"value\": \"3\"}");
  EXPECT_TRUE(fs::exists(kept.string() + ".pending"));

  auto read = read_pending_batch(record_);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->batch_id, "run-1");
  EXPECT_EQ((*read)->finished, (std::vector<std::string>{"src", "inc"}));
  ASSERT_EQ((*read)->sinks.size(), 1u);
  EXPECT_TRUE((*read)->sinks[0].keeps_batch_id);

  std::ofstream(changed) << "{\"value\": \"9\"}";
  const std::vector<std::string> failures = promote_pending_batch(record_, **read);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("other.json: changed while this run was in flight"), std::string::npos) << failures[0];
  EXPECT_EQ(pending_batch_text(kept), "{\n  \"value\": \"6\"\n}");
  EXPECT_EQ(pending_batch_text(changed), "{\"value\": \"9\"}");
  for (const auto& entry : fs::directory_iterator(kept.parent_path()))
    EXPECT_EQ(entry.path().extension(), ".json") << entry.path();
}

TEST_F(PendingBatchFiles, ADiscardedBatchLeavesTheOldMarksAndNothingBeside) {
  const fs::path mark = root_ / "state" / "p" / "inc.json";
  auto recorded = record_pending_batch(record_, batch_of_run(), {mark_piece(mark, 6)});
  ASSERT_TRUE(recorded);
  discard_pending_batch(record_, *recorded);
  EXPECT_FALSE(fs::exists(mark));
  EXPECT_TRUE(fs::is_empty(mark.parent_path()));
}

// A record that is not one of ours, or names a pending file anywhere but beside its state file,
// stops the run; none there is no batch.
TEST_F(PendingBatchFiles, ARecordThatIsNotOneOfOursStopsTheRun) {
  EXPECT_FALSE(read_pending_batch(record_).value());
  fs::create_directories(record_.parent_path());
  const std::string inside = (root_ / "state" / "p" / "inc.json").string();
  auto one_mark = [](const std::string& path, const std::string& pending) {
    return nlohmann::json{{"batch", "run-1"},
                          {"marks", {{{"path", path}, {"check", "none"}, {"pending", pending}}}}}
        .dump();
  };
  const std::string texts[] = {
      "{not json",
      R"({"marks": []})",
      // A rename over a file outside the workspace's state, or from a file not beside its target.
      one_mark("/etc/passwd", "/etc/passwd.pending"),
      one_mark(root_.string() + "/state/../elsewhere.json", root_.string() + "/state/../elsewhere.json.pending"),
      one_mark(inside, "/tmp/planted"),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::ofstream(record_) << text;
    auto read = read_pending_batch(record_);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message().find("the record of a pending batch " + record_.string() + " is damaged"),
              std::string::npos)
        << read.error().message();
  }
}

}  // namespace
}  // namespace sorbel
