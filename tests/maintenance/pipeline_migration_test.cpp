/*
 * Checks the move of pipeline files to the current format version in three stages: finding
 * candidates, planning, and applying the plan. Planning sorts files into pending rewrites and
 * refusals and silently passes over what is not a pipeline; applying takes the plan and backs up
 * each file before replacing it. Reports are built from the plan plus, once applied, the writes.
 * Each test works in its own temporary workspace, and file contents are compared exactly, since
 * layout and member order are part of what is kept.
 */
#include "engine/maintenance/pipeline_migration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/base/json/text.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;

class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // The process id and a random number keep tests running at the same time out of each other's
    // folders.
    ws_ = fs::temp_directory_path() /
          ("sorbel-migrate-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(ws_);
  }
  void TearDown() override {
    // With an error code, a failed cleanup does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(ws_, ec);
  }
  // Creates the parents and returns the full path. Since parents are made as folders, a path such
  // as "p.json.bak/in-the-way" also serves to put a folder where a file is expected.
  fs::path put(const std::string& rel, const std::string& text) {
    const fs::path p = ws_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // A file that cannot be opened reads as an empty string, so a missing backup shows up as a
  // failed comparison.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path ws_;
};

// A valid pipeline without a formatVersion member. It counts as version 0, so it is always pending
// with the stamp as its single change.
constexpr const char* kMigrationUnstamped = "{\n  \"nodes\": [],\n  \"edges\": []\n}\n";

TEST_F(MigrationTest, CandidatesSkipRecordFoldersAtAnyDepthAndCapitalExtensions) {
  put("a.json", "{}");
  put("pipelines/b.json", "{}");
  put("orders.JSON", "{}");
  put("notes.json.bak", "{}");
  for (const char* skipped : {"runs", "logs", "node_modules", ".sorbel", ".git", "target"}) {
    put(std::string(skipped) + "/x.json", "{}");
    put(std::string("deep/") + skipped + "/y.json", "{}");
  }
  put("deep/kept.json", "{}");
  const auto found = find_pipeline_candidates(ws_);
  // The expected order is by path, not the order the files were written in.
  EXPECT_EQ(found, (std::vector<fs::path>{ws_ / "a.json", ws_ / "deep/kept.json",
                                          ws_ / "pipelines/b.json"}));
}

TEST_F(MigrationTest, PlansRenamesStampsAndRefusalsAndSkipsWhatIsNotAPipeline) {
  // Both the old and the new property are present: the existing writeHeader keeps its value true
  // and the old hasHeader, false, is thrown away.
  put("a_both.json",
      R"({"formatVersion": 1, "nodes": [{"id": "o", "data": {"componentId": "snk.csv",
          "properties": {"hasHeader": false, "path": "x", "writeHeader": true, "delimiter": ","}}}]})");
  // Only the old property is present, so its value must move to the new name. The node has no id,
  // which the change text shows as "?".
  put("b_only.json",
      R"({"formatVersion": 1, "nodes": [{"data": {"componentId": "snk.csv",
          "properties": {"hasHeader": true, "path": "x", "delimiter": ","}}}]})");
  put("c_current.json", R"({"formatVersion": 1, "nodes": []})");
  put("d_newer.json", R"({"formatVersion": 7, "nodes": []})");
  // Here nodes is an object, and the next file does not parse. Neither is a pipeline, so they
  // appear in neither list.
  put("e_connection.json", R"({"host": "db", "nodes": {}})");
  put("f_broken.json", "{not json");
  // The rename applies to snk.csv only; on a source, hasHeader is still the right name, so this
  // file needs no change.
  put("g_csv_source.json",
      R"({"formatVersion": 1, "nodes": [{"id": "s", "data": {"componentId": "src.csv", "properties": {"hasHeader": true}}}]})");

  const MigrationPlan plan = plan_format_migration(ws_);
  ASSERT_EQ(plan.pending.size(), 2u);
  EXPECT_EQ(plan.pending[0].file, ws_ / "a_both.json");
  EXPECT_EQ(plan.pending[0].changes,
            (std::vector<std::string>{"o: dropped snk.csv.hasHeader, superseded by writeHeader"}));
  // The last property moves into the removed one's place.
  auto both = parse_json_text(plan.pending[0].new_text);
  ASSERT_TRUE(both.has_value());
  // The members were hasHeader, path, writeHeader, delimiter. Removing the first moves delimiter
  // into its place, which gives delimiter, path, writeHeader.
  EXPECT_EQ(json_to_compact((*both)["nodes"][0]["data"]["properties"]),
            R"({"delimiter":",","path":"x","writeHeader":true})");

  EXPECT_EQ(plan.pending[1].changes,
            (std::vector<std::string>{"?: renamed snk.csv.hasHeader to writeHeader"}));
  auto only = parse_json_text(plan.pending[1].new_text);
  ASSERT_TRUE(only.has_value());
  // Removing hasHeader from hasHeader, path, delimiter leaves delimiter, path; writeHeader is then
  // added at the end with the old value.
  EXPECT_EQ(json_to_compact((*only)["nodes"][0]["data"]["properties"]),
            R"({"delimiter":",","path":"x","writeHeader":true})");
  // The source text had no final newline; the rewritten one gets it.
  EXPECT_TRUE(plan.pending[1].new_text.ends_with("}\n"));

  ASSERT_EQ(plan.refused.size(), 1u);
  EXPECT_EQ(plan.refused[0],
            (ws_ / "d_newer.json").string() +
                ": this file is format version 7 and this build reads up to 1. Upgrade "
                "Sorbel rather than running it - a newer format may carry settings this "
                "build cannot see, and ignoring them would run something other than what "
                "the file describes.");
}

// A FIFO named like a pipeline would block a plain read for ever, waiting for a writer.
TEST_F(MigrationTest, ANonRegularJsonFileIsPassedOver) {
  ASSERT_EQ(::mkfifo((ws_ / "pipe.json").c_str(), 0600), 0);
  put("real.json", kMigrationUnstamped);
  const MigrationPlan plan = plan_format_migration(ws_);
  ASSERT_EQ(plan.pending.size(), 1u);
  EXPECT_EQ(plan.pending[0].file, ws_ / "real.json");
}

TEST_F(MigrationTest, StampAloneKeepsTheFileLayoutUnlessTheMemberAlreadyExists) {
  // The stamp goes in as the first member and the rest of the text stays as it was, except that
  // the byte order mark is gone from the new text.
  put("bom.json", "\xEF\xBB\xBF" + std::string(kMigrationUnstamped));
  // The member already exists, so its value changes in place and it stays last. The document is
  // written out afresh, which turns the single line into an indented layout.
  put("zero.json", "{\"nodes\": [], \"formatVersion\": 0}");
  // The number does not fit in 32 bits. It is held at the largest value, 4294967295, rather than
  // wrapped round, so the file is still refused as newer.
  put("huge.json", "{\"formatVersion\": 99999999999, \"nodes\": []}");
  const MigrationPlan plan = plan_format_migration(ws_);
  ASSERT_EQ(plan.pending.size(), 2u);
  EXPECT_EQ(plan.pending[0].changes, (std::vector<std::string>{"stamped formatVersion 1 (was 0)"}));
  EXPECT_EQ(plan.pending[0].new_text,
            "{\n  \"formatVersion\": 1,\n  \"nodes\": [],\n  \"edges\": []\n}\n");
  EXPECT_EQ(plan.pending[1].file, ws_ / "zero.json");
  EXPECT_EQ(plan.pending[1].new_text, "{\n  \"nodes\": [],\n  \"formatVersion\": 1\n}\n");
  ASSERT_EQ(plan.refused.size(), 1u);
  EXPECT_NE(plan.refused[0].find("format version 4294967295 "), std::string::npos);
}

TEST_F(MigrationTest, WriteKeepsBackupModeAndLinkAndLeavesNoTemporaryFiles) {
  const fs::path plain = put("p/plain.json", kMigrationUnstamped);
  ::chmod(plain.c_str(), 0640);
  const fs::path real = put("real/target.json", kMigrationUnstamped);
  fs::create_directories(ws_ / "q");
  fs::create_symlink(real, ws_ / "q/linked.json");
  // A backup left from earlier is not a candidate, so it does not add to the three pending files.
  put("real/old.json.bak", "stale");

  const MigrationPlan plan = plan_format_migration(ws_);
  // The link and its target are separate candidates, so the same file is planned twice.
  ASSERT_EQ(plan.pending.size(), 3u);  // p/plain, q/linked, real/target
  const MigrationWrites writes = apply_format_migration(plan);
  EXPECT_TRUE(writes.failed.empty());
  EXPECT_EQ(writes.written.size(), 3u);

  EXPECT_EQ(slurp(ws_ / "p/plain.json.bak"), kMigrationUnstamped);
  EXPECT_TRUE(slurp(plain).starts_with("{\n  \"formatVersion\": 1,"));
  struct stat st {};
  ASSERT_EQ(::stat(plain.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions; 0640 was set above so that a
  // default mode would be noticed.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat((ws_ / "p/plain.json.bak").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The link still points at its target, which now holds the migrated text.
  EXPECT_TRUE(fs::is_symlink(ws_ / "q/linked.json"));
  EXPECT_TRUE(slurp(real).starts_with("{\n  \"formatVersion\": 1,"));
  for (const auto& entry : fs::recursive_directory_iterator(ws_))
    EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();
}

TEST_F(MigrationTest, AFailedBackupLeavesTheFileUntouchedAndIsReported) {
  const fs::path file = put("p.json", kMigrationUnstamped);
  const fs::path other = put("q.json", kMigrationUnstamped);
  // A folder under the backup's name makes the backup fail. As the backup comes before the
  // replacement, p.json must still hold its original text.
  put("p.json.bak/in-the-way", "a folder where the backup goes");
  const MigrationWrites writes = apply_format_migration(plan_format_migration(ws_));
  ASSERT_EQ(writes.failed.size(), 1u);
  EXPECT_EQ(writes.failed[0], file.string() + ": Is a directory");
  EXPECT_EQ(slurp(file), kMigrationUnstamped);
  // The other files are still processed.
  EXPECT_EQ(writes.written, (std::vector<std::string>{other.string()}));
  EXPECT_EQ(slurp(ws_ / "q.json.bak"), kMigrationUnstamped);
}

TEST_F(MigrationTest, AReadOnlyFileIsBackedUpButNotReplaced) {
  // Root is not bound by permission bits, so the refusal could not be seen.
  if (::geteuid() == 0) GTEST_SKIP() << "root may write any file";
  // Renaming a new file over this one needs write access only to the folder and would succeed, so
  // the expected refusal depends on the file's own mode being respected. The backup is made before
  // that point and remains.
  const fs::path file = put("p.json", kMigrationUnstamped);
  ::chmod(file.c_str(), 0444);
  const MigrationWrites writes = apply_format_migration(plan_format_migration(ws_));
  ASSERT_EQ(writes.failed.size(), 1u);
  EXPECT_EQ(writes.failed[0], file.string() + ": Permission denied");
  EXPECT_EQ(slurp(file), kMigrationUnstamped);
  EXPECT_EQ(slurp(ws_ / "p.json.bak"), kMigrationUnstamped);
}

TEST_F(MigrationTest, ReportsInTextAndJson) {
  put("a.json", kMigrationUnstamped);
  put("z.json", R"({"formatVersion": 2, "nodes": []})");
  const MigrationPlan plan = plan_format_migration(ws_);
  const std::string a = (ws_ / "a.json").string();
  const std::string refusal = (ws_ / "z.json").string() + ": this file is format version 2";
  // No writes means a dry run: the report ends by saying that nothing was written.
  const std::string text = migration_report_text(plan, std::nullopt);
  EXPECT_TRUE(text.starts_with(
      a + "\n    stamped formatVersion 1 (was 0)\n\nwritten by a newer Sorbel, left alone:\n    " +
      refusal))
      << text;
  EXPECT_TRUE(text.ends_with(".\n\nnothing written. Pass --write to apply.\n")) << text;

  // The writes are filled in by hand, so the report is tested without touching the disk.
  MigrationWrites writes{{a}, {}};
  EXPECT_TRUE(migration_report_text(plan, writes)
                  .ends_with("\n1 file(s) written, originals kept as .json.bak\n"));
  // An empty plan with empty writes still gives both the statement that all is current and the
  // count of 0.
  EXPECT_EQ(migration_report_text(MigrationPlan{}, MigrationWrites{}),
            "every pipeline is already at format version 1\n\n0 file(s) written, originals kept as "
            ".json.bak\n");

  auto doc = parse_json_text(migration_report_json(plan, std::nullopt));
  ASSERT_TRUE(doc.has_value());
  std::vector<std::string> keys;
  // The keys are compared as a sequence, so the order of the members in the report is fixed too.
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "writable", "maxReadable", "applied",
                                            "pending", "refused", "written", "failed"}));
  EXPECT_EQ((*doc)["applied"], false);
  EXPECT_EQ((*doc)["pending"][0]["file"], a);
  // In a dry run the list is present and empty, so a reader of the JSON need not check whether the
  // member exists.
  EXPECT_EQ((*doc)["written"], Json::array());
}

}  // namespace
}  // namespace sorbel
