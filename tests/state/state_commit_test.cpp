/*
 * Checks how pending state pieces reach their files after a run. A piece carries a path, a new
 * document and, once expect_state_text has been given the text read earlier, what the file must
 * still hold; commit_pending_state compares that with the file and either writes the document or
 * returns a failure line, which state_commit_error folds into one message. The expectation
 * therefore has to be set before the file changes. The fixture's tests work in a fresh temporary
 * folder, while the path test changes the process-wide SORBEL_WORKSPACE and puts it back.
 */
#include "engine/state/state_piece.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace sorbel {
namespace {

namespace fs = std::filesystem;

// Returns the raw bytes with no UTF-8 check, unlike read_state_text, so damaged content can be
// compared too. A missing file gives an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class StateCommit : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable string.
    std::string templ = (fs::temp_directory_path() / "sorbel_state_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root_ = templ;
  }
  void TearDown() override {
    // With an error code the filesystem calls report failure instead of throwing out of the
    // teardown.
    std::error_code ec;
    fs::permissions(root_ / "locked", fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }
  // Leaves the expectation at its default, which means no check: such a piece overwrites whatever
  // the file holds unless expect_state_text is called on it.
  StatePiece piece(const fs::path& path, Json doc) {
    StatePiece p;
    p.path = path;
    p.document = JsonValue(std::move(doc));
    return p;
  }
  fs::path root_;
};

TEST_F(StateCommit, AbsentFileStillAbsentIsCreatedWithParents) {
  fs::path file = root_ / "state" / "pipe" / "node.json";
  StatePiece p = piece(file, Json{{"watermark", 42}});
  // Nothing has been created yet, so the read gives nullopt and the piece expects the file to be
  // absent.
  expect_state_text(p, read_state_text(file));
  ASSERT_EQ(p.expected, StateCheck::Absent);
  EXPECT_TRUE(commit_pending_state({p}).empty());
  EXPECT_EQ(read_file(file), "{\n  \"watermark\": 42\n}");
  EXPECT_FALSE(fs::exists(root_ / "state" / "pipe" / "node.json.tmp"));
}

// The guard against another writer: a file that changed after the stage read it keeps the
// change, and the run reports it. Restoring the exact bytes is not a change.
TEST_F(StateCommit, ConcurrentChangeIsNotOverwritten) {
  fs::path file = root_ / "node.json";
  std::ofstream(file) << "{\"v\":1}";
  StatePiece p = piece(file, Json{{"v", 2}});
  // The piece now expects exactly {"v":1}; the commit compares the file with this text.
  expect_state_text(p, read_state_text(file));

  std::ofstream(file, std::ios::trunc) << "{\"v\":99}";
  auto failures = commit_pending_state({p});
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], file.string() +
                             ": changed while this run was in flight, so the run's position was "
                             "NOT written - the change made during the run stands, and the next "
                             "run resumes from it");
  EXPECT_EQ(read_file(file), "{\"v\":99}");
  EXPECT_EQ(*state_commit_error(failures),
            "the pipeline ran, but its state could not be recorded: " + failures[0]);

  // The same piece is committed again. The check compares content, not time or number of writes,
  // so {"v":1} matches once more and version 2 goes in.
  std::ofstream(file, std::ios::trunc) << "{\"v\":1}";
  EXPECT_TRUE(commit_pending_state({p}).empty());
  EXPECT_EQ(read_file(file), "{\n  \"v\": 2\n}");
}

TEST_F(StateCommit, AbsentWhenReadButCreatedSinceIsRefused) {
  fs::path file = root_ / "node.json";
  StatePiece p = piece(file, Json{{"v", 2}});
  // Passing nullopt directly stands for a stage that found no file; the one created on the next
  // line then breaks that expectation.
  expect_state_text(p, std::nullopt);
  std::ofstream(file) << "someone else";
  EXPECT_EQ(commit_pending_state({p}).size(), 1u);
  EXPECT_EQ(read_file(file), "someone else");
}

// A file that was there but not readable as text when the stage read it is the only record of
// the node's position: the commit never writes over it, whatever the piece expected.
TEST_F(StateCommit, AnUnreadableFileIsNeverWrittenOver) {
  fs::path file = root_ / "node.json";
  const std::string damaged = "{\"value\": \"\xFF\"}";
  std::ofstream(file, std::ios::binary) << damaged;
  StatePiece p = piece(file, Json{{"v", 2}});
  expect_state_text(p, read_state_text(file));
  // The \xFF byte makes the read return nullopt, so the piece expects absence just as for a
  // missing file. The commit has to notice by itself that something is there.
  ASSERT_EQ(p.expected, StateCheck::Absent);
  auto failures = commit_pending_state({p});
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], file.string() +
                             ": is there but cannot be read as text, so the run's position was NOT written over "
                             "it - repair it, or remove it to start the node over");
  EXPECT_EQ(read_file(file), damaged);
}

TEST_F(StateCommit, NoCheckOverwritesAndFailuresAreCountedWithoutRollback) {
  fs::path ok1 = root_ / "a.json";
  fs::path ok2 = root_ / "b.json";
  std::ofstream(ok1) << "anything";
  fs::path changed = root_ / "c.json";
  std::ofstream(changed) << "new";
  StatePiece stale = piece(changed, Json{{"v", 1}});
  // The piece expects "old" while the file holds "new", so it is refused as changed.
  expect_state_text(stale, std::string("old"));
  // A parent that cannot be created: a file stands where the folder should be.
  std::ofstream(root_ / "blocker") << "";
  // This piece has no check, so its failure can come only from creating the parent folder.
  StatePiece blocked = piece(root_ / "blocker" / "x.json", Json{{"v", 1}});

  // The two failing pieces stand between two good ones. a.json stays written although later pieces
  // fail, and b.json is still written after them; failures come back in piece order.
  auto failures =
      commit_pending_state({piece(ok1, Json{{"n", 1}}), stale, blocked, piece(ok2, Json{{"n", 2}})});
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_TRUE(failures[0].starts_with(changed.string() + ": changed while"));
  EXPECT_TRUE(failures[1].starts_with((root_ / "blocker" / "x.json").string() + ": create ")) << failures[1];
  EXPECT_EQ(read_file(ok1), "{\n  \"n\": 1\n}");
  EXPECT_EQ(read_file(ok2), "{\n  \"n\": 2\n}");
  auto message = *state_commit_error(failures);
  // Several failures are counted and joined with "; ", while a single one is quoted without a
  // count.
  EXPECT_TRUE(message.starts_with("the pipeline ran, but 2 pieces of its state could not be recorded: ")) << message;
  EXPECT_NE(message.find("; "), std::string::npos);
  // No failures give no message, so an empty list is the success case.
  EXPECT_FALSE(state_commit_error({}).has_value());
}

// Two pieces for one file: the second compares against what the first just wrote.
TEST_F(StateCommit, SecondPieceForSameFileSeesTheFirstWrite) {
  fs::path file = root_ / "n.json";
  StatePiece first = piece(file, Json{{"v", 1}});
  // Both pieces expect absence. The first creates the file, which makes the second's expectation
  // false, so version 1 stays and one failure is reported.
  expect_state_text(first, std::nullopt);
  StatePiece second = piece(file, Json{{"v", 2}});
  expect_state_text(second, std::nullopt);
  auto failures = commit_pending_state({first, second});
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(read_file(file), "{\n  \"v\": 1\n}");
}

TEST(StatePath, UnderTheWorkspaceWithSafeNames) {
  const char* old = std::getenv("SORBEL_WORKSPACE");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::unsetenv("SORBEL_WORKSPACE");
  // An unset workspace and an empty one both mean there is no place for state, so no path is
  // returned.
  EXPECT_FALSE(connector_state_path(std::string("p"), "n").has_value());
  ::setenv("SORBEL_WORKSPACE", "", 1);
  EXPECT_FALSE(connector_state_path(std::string("p"), "n").has_value());
  ::setenv("SORBEL_WORKSPACE", "/ws", 1);
  EXPECT_EQ(*connector_state_path(std::nullopt, "node1"), fs::path("/ws/state/pipeline/node1.json"));
  // By the segment rule "../up" becomes "_up" and "a/b" becomes "a_b", which gives
  // /ws/state/_up/a_b.json.
  auto escaped = connector_state_path(std::string("../up"), "a/b");
  ASSERT_TRUE(escaped.has_value());
  // Neither name can leave the pipeline's state folder.
  EXPECT_EQ(escaped->parent_path().parent_path(), fs::path("/ws/state"));
  EXPECT_EQ(escaped->filename().string().find('/'), std::string::npos);
  if (saved) ::setenv("SORBEL_WORKSPACE", saved->c_str(), 1); else ::unsetenv("SORBEL_WORKSPACE");
}

// Order matters to the commit: with two pieces for one file, the earlier one is written and the
// later one is checked against it.
TEST(StatePath, PushKeepsOrder) {
  PendingState pending;
  StatePiece a, b;
  a.path = "a";
  b.path = "b";
  push_pending_state(pending, a);
  push_pending_state(pending, b);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].path, fs::path("a"));
  EXPECT_EQ(pending[1].path, fs::path("b"));
}

}  // namespace
}  // namespace sorbel
