/*
 * Tests the helpers around running a stage: telling local paths from remote ones, quoting paths
 * for SQL, finding a written Parquet file to read back or count, publishing staged files,
 * profiling relations, and handling summary markers and text replacement. Pure text helpers are
 * checked on literals, while the probes run a real DuckDB on a small database made by a fixture.
 * Many helpers answer with an empty optional or an empty profile when they cannot tell, and the
 * tests hold them to that.
 */
#include "engine/exec/duckdb/stage_probes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/base/sha256.h"
#include "engine/exec/duckdb/driver.h"
#include "tests/exec/exec_test_support.h"

namespace sorbel {
namespace {

using testing_support::real_duckdb;
using testing_support::ScratchDir;
using testing_support::write_file;
using testing_support::write_script;

// ----- locations and paths -----

struct LocationCase {
  // The name becomes part of the test's name, so it may hold letters, digits and underscores only.
  std::string name, location;
  bool local;
};

class LocalPath : public testing::TestWithParam<LocationCase> {};

TEST_P(LocalPath, Decides) { EXPECT_EQ(is_local_path(GetParam().location), GetParam().local); }

// The scheme is matched without regard to letter case. A scheme outside the known ones, such as
// s3a, counts as local, as does an empty location, and the colon of a drive letter is not taken
// for a scheme.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalPath,
    testing::Values(LocationCase{"drive_letter", "C:\\data\\out.parquet", true},
                    LocationCase{"relative", "data/out.parquet", true},
                    LocationCase{"absolute", "/srv/out.parquet", true},
                    LocationCase{"s3_capitals", "S3://bucket/x", false},
                    LocationCase{"https_capitals", "HTTPS://host/x", false},
                    LocationCase{"gcs", "gcs://b/x", false},
                    LocationCase{"azure", "azure://c/x", false},
                    LocationCase{"s3a_not_listed", "s3a://bucket/x", true},
                    LocationCase{"abfss_not_listed", "abfss://c@acct/x", true},
                    LocationCase{"empty", "", true}),
    [](const auto& i) { return i.param.name; });

TEST(LocalPathOpt, AbsentGivesNoAnswer) {
  // No location gives no answer, which a caller can tell apart from "not local".
  EXPECT_EQ(is_local_path_opt(std::nullopt), std::nullopt);
  EXPECT_EQ(is_local_path_opt(std::string("gs://b/k")), std::optional<bool>(false));
}

TEST(SqlPathText, SlashesQuotesAndBrokenBytes) {
  // Backslashes become slashes and a single quote is doubled, so the text can stand inside an SQL
  // string literal.
  EXPECT_EQ(sql_path_text("C:\\it's\\a.parquet"), "C:/it''s/a.parquet");
  // The lone byte FF is not valid UTF-8 and is replaced by U+FFFD, the bytes EF BF BD. The literal
  // is split before b because b is a hex digit and would otherwise be read as part of the escape.
  EXPECT_EQ(sql_path_text(std::string("/tmp/a\xFF" "b")), "/tmp/a\xEF\xBF\xBD" "b");
}

// ----- read-back of Parquet sinks -----

PlanStage parquet_sink(std::optional<std::string> target) {
  // A minimal sink stage. The tests then change one member at a time to show which one rules the
  // read-back out.
  PlanStage s;
  s.node_id = "out";
  s.component_id = "snk.parquet";
  s.sink.emplace();
  s.sink->path = std::move(target);
  s.sql = "COPY \"src\" TO 'x' (FORMAT PARQUET)";
  return s;
}

TEST(SinkReadback, ReadsTheLocalTargetWithItsPathQuoted) {
  EXPECT_EQ(sink_readback_sql(parquet_sink("out\\it's.parquet")),
            std::optional<std::string>("read_parquet('out/it''s.parquet')"));
}

TEST(SinkReadback, PrefersTheStagingFile) {
  // The final place is remote and could not be read back, but the rows first land in a local
  // staging file, and that file is the one to read.
  PlanStage s = parquet_sink("s3://b/k.parquet");
  s.sink->target = "/tmp/k.parquet.partial";
  EXPECT_EQ(sink_readback_sql(s), std::optional<std::string>("read_parquet('/tmp/k.parquet.partial')"));
}

TEST(SinkReadback, NothingWhenTheFileCannotBeReadBackAsOne) {
  // A star would make read_parquet match a set of files, so the rows read need not be the rows
  // written.
  EXPECT_EQ(sink_readback_sql(parquet_sink("out/*.parquet")), std::nullopt);
  EXPECT_EQ(sink_readback_sql(parquet_sink("s3://b/k.parquet")), std::nullopt);
  EXPECT_EQ(sink_readback_sql(parquet_sink(std::nullopt)), std::nullopt);
  PlanStage append = parquet_sink("out.parquet");
  // In append mode the target can hold rows from earlier runs, so reading it would not show this
  // stage's output alone.
  append.sink->mode = "append";
  EXPECT_EQ(sink_readback_sql(append), std::nullopt);
  PlanStage overwrite = parquet_sink("out.parquet");
  overwrite.sink->mode = "overwrite";
  EXPECT_TRUE(sink_readback_sql(overwrite).has_value());
  PlanStage partitioned = parquet_sink("out");
  // Partitioned output is a folder of files. This is recognised from the SQL text, since nothing
  // else in the stage says so.
  partitioned.sql += " (PARTITION_BY (y))";
  EXPECT_EQ(sink_readback_sql(partitioned), std::nullopt);
  PlanStage csv = parquet_sink("out.csv");
  csv.component_id = "snk.csv";
  EXPECT_EQ(sink_readback_sql(csv), std::nullopt);
}

// ----- Parquet scans counted from their footers -----

// A source view of one local Parquet file is counted from its footer; any other read, and a
// file whose footer gives no count, has none, and is counted as before.
TEST(ScannedParquetFooterRows, OnlyAViewOfOneAbsoluteLocalParquetFile) {
  // Needs the real program to write a Parquet file, so without it the test is skipped and not
  // failed.
  if (!std::filesystem::exists(real_duckdb())) GTEST_SKIP() << "duckdb not built";
  ScratchDir dir;
  const std::string file = (dir / "t.parquet").string();
  auto made = run_duckdb_sql(real_duckdb(), dir / "w.duckdb",
                             "COPY (SELECT * FROM range(12)) TO '" + file + "' (FORMAT parquet, ROW_GROUP_SIZE 2048);");
  ASSERT_TRUE(made) << made.error().display();
  write_file(dir / "bad.parquet", "not a parquet file at all");
  // Builds a source stage whose SQL is the view of the declared scan. Reader, path and columns can
  // vary, so each check below changes one condition.
  auto scanned = [](ScanReader reader, const std::string& path, std::string_view columns = "*") {
    PlanStage s;
    s.node_id = "src";
    s.component_id = "src.parquet";
    declare_view_scan(s, file_scan(reader, reader == ScanReader::Parquet ? "read_parquet" : "read_csv_auto", columns,
                                   path, "'" + path + "'", false));
    return s;
  };
  EXPECT_EQ(scanned_parquet_footer_rows(scanned(ScanReader::Parquet, file)), 12u);
  // Naming columns changes the width and not the number of rows, so the footer still answers.
  EXPECT_EQ(scanned_parquet_footer_rows(scanned(ScanReader::Parquet, file, "\"range\"")), 12u);
  // The pattern would match more than one file, and a single footer cannot speak for them.
  EXPECT_EQ(scanned_parquet_footer_rows(scanned(ScanReader::Parquet, (dir / "*.parquet").string())), std::nullopt);
  // A relative path depends on the working directory, so it is left to the ordinary count.
  EXPECT_EQ(scanned_parquet_footer_rows(scanned(ScanReader::Parquet, "t.parquet")), std::nullopt);
  EXPECT_EQ(scanned_parquet_footer_rows(scanned(ScanReader::Parquet, "s3://b/t.parquet")), std::nullopt);
  EXPECT_EQ(scanned_parquet_footer_rows(scanned(ScanReader::Parquet, (dir / "bad.parquet").string())), std::nullopt);
  EXPECT_EQ(scanned_parquet_footer_rows(scanned(ScanReader::Csv, file)), std::nullopt);
  PlanStage table = scanned(ScanReader::Parquet, file);
  // The declared scan is still attached, but the SQL now makes a table. The two must agree before
  // the footer is trusted for the count.
  table.sql = "CREATE OR REPLACE TABLE \"src\" AS SELECT * FROM read_parquet('" + file + "')";
  EXPECT_EQ(scanned_parquet_footer_rows(table), std::nullopt) << "the SQL is no longer the view of its scan";
}

// ----- publishing staged files -----

TEST(PublishStagedFile, MovesTheStagedFileOverTheTarget) {
  ScratchDir dir;
  write_file(dir / "out.csv", "old");
  write_file(dir / "out.csv.partial", "new");
  PlanStage s = parquet_sink((dir / "out.csv").string());
  s.sink->target = (dir / "out.csv.partial").string();
  // The staged file takes the target's place by a move, so the old content goes and no partial
  // file stays behind.
  ASSERT_TRUE(publish_staged_file(s).has_value());
  EXPECT_EQ(testing_support::read_file(dir / "out.csv"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "out.csv.partial"));
}

TEST(PublishStagedFile, AMissingStagedFileIsNotAnError) {
  ScratchDir dir;
  PlanStage s = parquet_sink((dir / "out.csv").string());
  s.sink->target = (dir / "never-written").string();
  // No staged file means nothing to publish: the call succeeds and does not create an empty
  // target.
  EXPECT_TRUE(publish_staged_file(s).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "out.csv"));
}

TEST(PublishStagedFile, AFailedRenameNamesBothPaths) {
  ScratchDir dir;
  // The target is a folder with something in it, and a file cannot be renamed over that, so the
  // rename is sure to fail.
  std::filesystem::create_directories(dir / "target" / "occupied");
  write_file(dir / "staged", "rows");
  PlanStage s = parquet_sink((dir / "target").string());
  s.sink->target = (dir / "staged").string();
  auto r = publish_staged_file(s);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with(
      "publishing " + (dir / "target").string() + " from " + (dir / "staged").string() + ": "))
      << r.error().message();
  EXPECT_TRUE(std::filesystem::exists(dir / "staged")) << "the written rows are not lost";
}

// ----- DuckDB probes -----

class DuckdbProbes : public testing::Test {
 protected:
  void SetUp() override {
    database_ = (dir_ / "run.duckdb").string();
    // Creating the view bad succeeds because its cast is not run until the view is read. Text 'x'
    // is no integer, so evaluating n fails, while the row behind it can still be counted.
    ASSERT_TRUE(run_duckdb_sql(real_duckdb(), database_,
                               "CREATE TABLE t AS SELECT * FROM (VALUES (1, 'a'), (2, 'b'), (3, 'c')) v(id, name);"
                               "CREATE TABLE s AS SELECT 'x' AS txt;"
                               "CREATE VIEW bad AS SELECT CAST(txt AS INTEGER) AS n FROM s;")
                    .has_value());
  }
  ScratchDir dir_;
  std::string database_;
  // Built anew for each test, so a test may switch capture_previews off without affecting the
  // next.
  EngineContext ctx_ = new_run_handle(real_duckdb());
};

TEST_F(DuckdbProbes, CountAndPreviewInOneCall) {
  // The first flag asks for the row count; the second asks for every column to be counted as well.
  RelationProfile p = profile_relation(ctx_, database_, "t", true, false);
  EXPECT_EQ(p.rows, std::optional<std::uint64_t>(3));
  ASSERT_TRUE(p.preview.has_value());
  EXPECT_EQ(p.preview->node_id, "t");
  EXPECT_EQ(p.preview->columns, (std::vector<std::string>{"id", "name"}));
  EXPECT_EQ(p.preview->sql_types, (std::vector<std::string>{"INTEGER", "VARCHAR"}));
  ASSERT_EQ(p.preview->rows.size(), 3u);
  EXPECT_EQ(p.preview->rows[2].get(), Json::parse(R"({"id":3,"name":"c"})"));
}

TEST_F(DuckdbProbes, WithoutTheCountTheDescribeResultComesFirst) {
  // Without the count one result fewer comes back, so the column description moves to the front
  // and must not be read as the count.
  RelationProfile p = profile_relation(ctx_, database_, "t", false, false);
  EXPECT_EQ(p.rows, std::nullopt);
  ASSERT_TRUE(p.preview.has_value());
  EXPECT_EQ(p.preview->columns, (std::vector<std::string>{"id", "name"}));
  EXPECT_EQ(p.preview->rows.size(), 3u);
}

TEST_F(DuckdbProbes, CountWithoutPreviews) {
  ctx_.capture_previews = false;
  RelationProfile p = profile_relation(ctx_, database_, "t", true, false);
  EXPECT_EQ(p.rows, std::optional<std::uint64_t>(3));
  EXPECT_FALSE(p.preview.has_value());
}

TEST_F(DuckdbProbes, CountingEveryColumnSurfacesBadValues) {
  ctx_.capture_previews = false;
  // A plain count does not need the value of n, so the failing cast is never evaluated and the one
  // row is counted.
  EXPECT_EQ(profile_relation(ctx_, database_, "bad", true, false).rows,
            std::optional<std::uint64_t>(1));
  // Counting each column forces the cast to run. It fails, and the answer is no count rather than
  // a wrong one.
  EXPECT_EQ(profile_relation(ctx_, database_, "bad", true, true).rows, std::nullopt);
}

TEST_F(DuckdbProbes, AMissingRelationGivesAnEmptyProfile) {
  // DuckDB's error for an unknown relation does not reach the caller as an error; both halves of
  // the profile just stay empty.
  RelationProfile p = profile_relation(ctx_, database_, "nope", true, false);
  EXPECT_EQ(p.rows, std::nullopt);
  EXPECT_FALSE(p.preview.has_value());
}

TEST(ProfileRelation, NothingAskedStartsNoProcess) {
  ScratchDir dir;
  auto ctx = new_run_handle(write_script(dir / "duckdb", "touch " + (dir / "started").string()));
  ctx.capture_previews = false;
  // Asking for every column without asking for the count is no request by itself, so with previews
  // off there is nothing to do.
  RelationProfile p = profile_relation(ctx, (dir / "db").string(), "t", false, true);
  EXPECT_FALSE(p.rows || p.preview);
  EXPECT_FALSE(std::filesystem::exists(dir / "started"));
}

TEST_F(DuckdbProbes, ParquetColumnNamesOfAFileWithAQuoteInItsName) {
  auto file = dir_ / "it's.parquet";
  ASSERT_TRUE(run_duckdb_sql(real_duckdb(), database_,
                             "COPY t TO '" + sql_path_text(file) + "' (FORMAT PARQUET);")
                  .has_value());
  EXPECT_EQ(parquet_column_names(ctx_, file), (std::vector<std::string>{"id", "name"}));
  // A file that cannot be read gives an empty list of names, not a failure.
  EXPECT_TRUE(parquet_column_names(ctx_, dir_ / "missing.parquet").empty());
}

TEST_F(DuckdbProbes, EmptyTableLikeKeepsTheColumns) {
  // The new name contains a space and double quotes. In SQL it is written "copy ""1""", the form
  // the query below uses inside its C++ escapes.
  ASSERT_TRUE(create_empty_table_like(real_duckdb(), database_, "copy \"1\"", "t").has_value());
  auto rows = duckdb_query_json_rows(
      ctx_, database_,
      "SELECT (SELECT COUNT(*) FROM \"copy \"\"1\"\"\") AS n, "
      "(SELECT string_agg(column_name, ',') FROM (DESCRIBE \"copy \"\"1\"\"\")) AS cols");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  // No rows but both columns: the shape of t is taken over and its three rows are not.
  EXPECT_EQ((*rows)[0].get(), Json::parse(R"({"n":0,"cols":"id,name"})"));
  // A model table that does not exist is an error, since there is no shape to copy.
  EXPECT_FALSE(create_empty_table_like(real_duckdb(), database_, "x", "no_such").has_value());
}

// ----- cached outputs and digests -----

TEST(Sha256FileHex, MatchesTheDigestOfTheWholeContentAcrossBlocks) {
  ScratchDir dir;
  std::string content;
  // The content is 200000 bytes, or 3125 SHA-256 blocks of 64 bytes. The pattern repeats every 26
  // bytes and so does not line up with the blocks; a block skipped or read twice would change the
  // digest.
  for (int i = 0; i < 200'000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  write_file(dir / "big", content);
  EXPECT_EQ(sha256_file_hex(dir / "big"), std::optional<std::string>(sha256_hex(content)));
  write_file(dir / "empty", "");
  EXPECT_EQ(sha256_file_hex(dir / "empty"),
            std::optional<std::string>("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  // A missing file has no digest, whereas the empty file above has one.
  EXPECT_EQ(sha256_file_hex(dir / "missing"), std::nullopt);
}

TEST(RecordCachedOutput, RecordsTheFileUnderTheNode) {
  ScratchDir dir;
  write_file(dir / "k.parquet", "abc");
  auto ctx = new_run_handle(real_duckdb());
  // The run id is set before recording, because the record takes it from the handle.
  set_run_id(ctx, "run-7");
  record_cached_output(ctx, "n1", dir / "k.parquet", "key1", {"a", "b"});
  // The file does not exist, so nothing is recorded for n2, which is why one entry is expected
  // below.
  record_cached_output(ctx, "n2", dir / "missing.parquet", "key2", {});

  // The outputs are shared state with their own mutex, so they are read under the lock.
  std::lock_guard lock(ctx.node_outputs->mu);
  ASSERT_EQ(ctx.node_outputs->value.size(), 1u);
  const NodeOutput& out = ctx.node_outputs->value.at("n1");
  EXPECT_EQ(out.nodeId, "n1");
  EXPECT_EQ(out.runId, std::optional<std::string>("run-7"));
  EXPECT_EQ(out.kind, "relation");
  EXPECT_EQ(out.uri, (dir / "k.parquet").string());
  EXPECT_EQ(out.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(out.bytes, 3u);
  // The row count is left open: a cached file is recorded by size and digest without counting its
  // rows.
  EXPECT_EQ(out.rows, std::nullopt);
  EXPECT_EQ(out.columns, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(out.cacheKey, std::optional<std::string>("key1"));
}

// ----- summary markers -----

TEST(SummaryMarkers, Unchanged) {
  // A marker is a word between two 01 bytes at the very front. It is cut off and the rest is the
  // summary for people; without it the text comes back whole.
  EXPECT_EQ(strip_unchanged_marker("\x01unchanged\x01no new rows"),
            (std::pair<bool, std::string_view>{true, "no new rows"}));
  EXPECT_EQ(strip_unchanged_marker("3 rows"), (std::pair<bool, std::string_view>{false, "3 rows"}));
}

TEST(SummaryMarkers, Incomplete) {
  // The literal is split because b is a hex digit and would be swallowed by the escape. After the
  // marker, the first word is the reason and the text after the space is the message.
  auto full = strip_incomplete_marker("\x01incomplete\x01" "budget stopped after 10 pages");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->reason, "budget");
  EXPECT_EQ(full->message, "stopped after 10 pages");
  // Without a space there is no message, so the whole rest is the reason.
  auto bare = strip_incomplete_marker("\x01incomplete\x01" "budget");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->reason, "budget");
  EXPECT_EQ(bare->message, "");
  // Another marker is not taken for this one, even though it has the same form.
  EXPECT_FALSE(strip_incomplete_marker("\x01unchanged\x01x").has_value());
}

TEST(SummaryMarkers, RowsRead) {
  using Stripped = std::pair<std::optional<std::uint64_t>, std::string_view>;
  // Kept in a named string because the stripped result holds a string_view, which must not outlive
  // its text.
  const std::string made = with_rows_read_marker(1000000, "nats: published 1000000 message(s) to s");
  EXPECT_EQ(strip_rows_read_marker(made), (Stripped{1000000, "nats: published 1000000 message(s) to s"}));
  // A count of 0 is a real answer and differs from nullopt, which stands for no marker.
  EXPECT_EQ(strip_rows_read_marker(with_rows_read_marker(0, "")), (Stripped{0, ""}));
  // Anything else is left as it came: a summary of its own, or a marker cut short.
  for (std::string_view text : {"3 rows", "\x01rows \x01x", "\x01rows 12", "\x01rows 1x\x01y", "\x01unchanged\x01x"})
    EXPECT_EQ(strip_rows_read_marker(text), (Stripped{std::nullopt, text})) << text;
}

// ----- masks and whole words -----

TEST(RenameRelationsInSql, MasksPlainAndDoubledQuoteForms) {
  // Inside an SQL literal the secret's quote is doubled, so o''k-secret has to be masked as well
  // as o'k-secret.
  SecretMasks masks{{"o'k-secret", "${SORBEL_PASSWORD}"}};
  EXPECT_EQ(rename_relations_in_sql("pw o'k-secret in 'o''k-secret'", masks),
            "pw ${SORBEL_PASSWORD} in '${SORBEL_PASSWORD}'");
}

TEST(RenameRelationsInSql, MasksSecretsGluedToOtherCharacters) {
  // Secrets are replaced wherever they occur, with no regard to word boundaries; otherwise
  // hunter22x would still show the secret.
  SecretMasks masks{{"hunter22", "***"}, {"s3cret", "#"}};
  EXPECT_EQ(rename_relations_in_sql("auth=hunter22x; key_s3cret_1", masks), "auth=***x; key_#_1");
}

TEST(RenameRelationsInSql, LaterPairsWorkOnTheResultOfEarlierOnes) {
  // Order matters when one secret begins with another. With the shorter pair first, abcdefgh would
  // become [B]gh and leave its last two letters in the open.
  SecretMasks masks{{"abcdefgh", "[A]"}, {"abcdef", "[B]"}};
  EXPECT_EQ(rename_relations_in_sql("abcdefgh abcdef", masks), "[A] [B]");
}

struct WordCase {
  std::string name, text, word, result;
};

class ReplaceWholeWord : public testing::TestWithParam<WordCase> {};

TEST_P(ReplaceWholeWord, Replaces) {
  // The replacement is X in each case, so a case lists just the text, the word and the result.
  EXPECT_EQ(replace_whole_word(GetParam().text, GetParam().word, "X"), GetParam().result);
}

// Letters and the underscore count as part of a word, so cust_2 and _ab stay. In abab the first ab
// is refused because a letter follows, and the second is replaced although a b stands before it.
// The bytes C3 A9 are the letter é and block a match, while E2 80 94 is a dash and does not. An
// empty word leaves the text as it is.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplaceWholeWord,
    testing::Values(
        WordCase{"join", "cust JOIN cust_2 ON cust.id = cust_2.id", "cust", "X JOIN cust_2 ON X.id = cust_2.id"},
        WordCase{"two_words", "ab ab", "ab", "X X"},
        WordCase{"underscore_before", "_ab", "ab", "_ab"},
        WordCase{"adjacent_occurrence_has_no_character_before", "abab", "ab", "abX"},
        WordCase{"letter_of_another_script", "\xC3\xA9" "ab ab", "ab", "\xC3\xA9" "ab X"},
        WordCase{"dash_is_no_word_character", "\xE2\x80\x94" "ab", "ab", "\xE2\x80\x94" "X"},
        WordCase{"empty_word", "ab", "", "ab"},
        WordCase{"absent", "ab", "zz", "ab"}),
    [](const auto& i) { return i.param.name; });

}  // namespace
}  // namespace sorbel
