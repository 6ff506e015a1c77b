/*
 * Drives the spill functions end to end: JSON rows are staged in files in a private folder, loaded
 * by a DuckDB program into a table, and the table is read back with SQL. A typical test creates a
 * spill, may switch on segments or rolling, pushes rows, and then moves the spill into a finish,
 * which gives back a result that holds either a value or an error. Many tests end by checking that
 * the folder holds nothing but the run database again. Two tests put a small shell script in
 * DuckDB's place to reach a stop during a write and an exit without work.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/exact_number.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/spill/spill.h"
#include "engine/exec/duckdb/typed_columns.h"
#include "exec_test_support.h"

using namespace sorbel;
using namespace sorbel::testing_support;
namespace fs = std::filesystem;

namespace {

// A run's private folder holding the run database, as the run loop lays it out.
class SpillTest : public testing::Test {
 protected:
  // Limits the folder to its owner and then only names the database. No file is made here, so the
  // first DuckDB program that opens the path creates it.
  void SetUp() override {
    ::chmod(dir_.path().c_str(), 0700);
    database_ = dir_ / "run.duckdb";
  }

  // Each call starts from a fresh run handle, so a query sees what earlier programs left in the
  // database file and nothing held in memory.
  std::vector<Json> query(const std::string& sql) {
    auto rows = duckdb_query_json_rows(new_run_handle(real_duckdb()), database_.string(), sql);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one. A failed query is therefore recorded and the function goes on.
    EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().display());
    std::vector<Json> out;
    // After a failed query there are no rows to walk, so the caller gets an empty list.
    if (rows)
      for (const auto& r : *rows) out.push_back(*r);
    return out;
  }

  // Everything in the folder except the run database and its write-ahead log.
  std::vector<std::string> leftovers() {
    // The directory iterator promises no order, so callers look at the number of names or at
    // emptiness, not at positions.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      std::string name = entry.path().filename().string();
      // A prefix test instead of an equality test, so that run.duckdb.wal is passed over as well.
      if (!name.starts_with("run.duckdb")) names.push_back(name);
    }
    return names;
  }

  // googletest builds a new fixture object for each test, so no test sees the files or tables of
  // another.
  ScratchDir dir_;
  fs::path database_;
};

// Sets the name and the type and leaves the other members of the column at their defaults.
Column column(std::string name, ColumnType type) {
  Column c;
  c.name = std::move(name);
  c.type = type;
  return c;
}

// With neither rows nor declared columns there is nothing to take types from, so the load is
// refused. The refusal must also leave no staging file behind.
TEST_F(SpillTest, EmptyResultWithoutSchemaFailsNamingTheTable) {
  auto r = spill_rows_to_table(real_duckdb(), database_, "orders", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Query);
  EXPECT_EQ(r.error().message(),
            "orders: query returned 0 records and no schema is declared to type an empty result");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SpillTest, EmptyResultWithSchemaCreatesTypedEmptyTable) {
  // The third name contains double quotes. Inside a quoted SQL identifier they have to be doubled,
  // so a name pasted in unescaped would break the CREATE statement; described[2] shows the name
  // comes back unchanged.
  std::vector<Column> columns = {column("name", ColumnType::String), column("qty", ColumnType::Int64),
                                 column("odd \"col\"", ColumnType::Bool)};
  ASSERT_TRUE(spill_rows_to_table(real_duckdb(), database_, "orders", {}, columns));
  auto described = query("DESCRIBE orders");
  ASSERT_EQ(described.size(), 3u);
  EXPECT_EQ(described[0]["column_name"], "name");
  EXPECT_EQ(described[0]["column_type"], "VARCHAR");
  EXPECT_EQ(described[1]["column_type"], "BIGINT");
  EXPECT_EQ(described[2]["column_name"], "odd \"col\"");
  EXPECT_EQ(described[2]["column_type"], "BOOLEAN");
  // The table must exist for this count to work at all, so the zero tells an empty table from a
  // missing one.
  EXPECT_EQ(query("SELECT count(*) AS n FROM orders")[0]["n"], 0);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SpillTest, RowsLoadWithInferredTypesAndJsonColumnsAsText) {
  // Key order differs between rows; "v" holds an object in one row and an array in the other,
  // which DuckDB can only type as JSON.
  std::vector<JsonValue> rows = {Json::parse(R"({"id":1,"v":{"a":1},"name":"it's","x":1.5})"),
                                 Json::parse(R"({"name":"b","x":2.0,"v":[1,2],"id":2})")};
  // The space in the table name means it works only as a quoted identifier, both in the load and
  // in the queries below.
  ASSERT_TRUE(spill_rows_to_table(real_duckdb(), database_, "my table", rows));
  auto described = query("DESCRIBE \"my table\"");
  ASSERT_EQ(described.size(), 4u);
  // Columns follow the key order of the first row: id, v, name, x. That is why index 1 is v and
  // index 3 is x, although the second row begins with name.
  EXPECT_EQ(described[0]["column_type"], "BIGINT");
  EXPECT_EQ(described[1]["column_name"], "v");
  // The column lands as VARCHAR and not as DuckDB's JSON type, so both shapes read back as their
  // compact text, an object in one row and an array in the other.
  EXPECT_EQ(described[1]["column_type"], "VARCHAR");
  EXPECT_EQ(described[3]["column_type"], "DOUBLE");
  auto data = query("SELECT id, v, name, x FROM \"my table\" ORDER BY id");
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0]["v"], "{\"a\":1}");
  EXPECT_EQ(data[0]["name"], "it's");
  EXPECT_EQ(data[1]["v"], "[1,2]");
  EXPECT_EQ(data[1]["x"], 2.0);
  EXPECT_TRUE(leftovers().empty());
}

// Covers both ends of a segmented spill: one dropped without a finish, which must remove its
// files, and one finished, which must load its segments as a single table in push order.
TEST_F(SpillTest, SegmentsLandEveryRowInOrderTypedFromAllOfThem) {
  {
    // Released before its finish: every segment goes with it.
    auto dropped = spill_create("t", std::nullopt, dir_.path());
    ASSERT_TRUE(dropped);
    // The limit is 1 << 20 = 1048576 bytes for a segment.
    ASSERT_TRUE(spill_enable_segments(*dropped, 1 << 20));
    // One row text is 57 bytes, so 30000 of them come to about 1.7 million bytes. That is past one
    // limit, hence at least two files.
    for (int i = 0; i < 30000; ++i) ASSERT_TRUE(spill_push_row_text(*dropped, R"({"id":1,"pad":"0123456789012345678901234567890123456789"})"));
    EXPECT_GE(leftovers().size(), 2u);
  }
  // No finish was called, so the end of the scope alone has to remove the segments.
  EXPECT_TRUE(leftovers().empty());

  auto spill = spill_create("t", std::nullopt, dir_.path());
  ASSERT_TRUE(spill);
  ASSERT_TRUE(spill_enable_segments(*spill, 1 << 20));
  const std::string pad(60, 'x');
  const int n = 40000;  // about 3 MiB: three segments
  for (int i = 0; i < n; ++i) ASSERT_TRUE(spill_push_row(*spill, Json{{"id", i}, {"v", i}, {"pad", pad}}));
  // Only the last row, in the last segment, makes "v" text: the type comes from every row.
  ASSERT_TRUE(spill_push_row_text(*spill, R"({"id":40000,"v":"late","pad":"x"})"));
  EXPECT_GE(leftovers().size(), 3u);
  // The spill is moved in, so it must not be used after this call.
  ASSERT_TRUE(spill_finish_into_table(std::move(*spill), real_duckdb(), database_, "segmented"));
  auto described = query("DESCRIBE segmented");
  ASSERT_EQ(described.size(), 3u);
  EXPECT_EQ(described[1]["column_type"], "VARCHAR");
  // row_number() OVER () numbers the rows as the table gives them, from 1, while ids start at 0.
  // In push order id equals rn - 1 for each row, such as id 40000 at rn 40001, and one misplaced
  // row turns bool_and false. The CASE picks out the v of the last row.
  auto summary = query(
      "SELECT count(*) AS n, bool_and(id = rn - 1) AS in_order, max(CASE WHEN id = 40000 THEN v END) AS last "
      "FROM (SELECT id, v, row_number() OVER () AS rn FROM segmented)");
  ASSERT_EQ(summary.size(), 1u);
  // The loop pushes ids 0 to 39999 and the late row adds one more, so 40001 rows are expected.
  EXPECT_EQ(summary[0]["n"], n + 1);
  EXPECT_EQ(summary[0]["in_order"], true);
  EXPECT_EQ(summary[0]["last"], "late");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SpillTest, TempPathKeepsLabelAndStaysInFolder) {
  fs::path spaced = spill_temp_path("my orders", dir_.path());
  EXPECT_EQ(spaced.parent_path(), dir_.path());
  std::string name = spaced.filename().string();
  // The name carries the label as given, then the process id, so two processes staging the same
  // label in one folder do not share a file.
  EXPECT_TRUE(name.starts_with("sorbel-rest-my orders-" + std::to_string(::getpid()) + "-")) << name;
  EXPECT_TRUE(name.ends_with(".json")) << name;
  // The thread part keeps apart the files of threads within one process, which the process id
  // cannot do.
  EXPECT_NE(name.find("-ThreadId"), std::string::npos) << name;

  // A node id cannot steer the file into another folder.
  fs::path sneaky = spill_temp_path("../../etc/x", dir_.path());
  // If the "../" pieces acted as path parts, the parent would no longer be the given folder.
  EXPECT_EQ(sneaky.parent_path(), dir_.path());
}

TEST_F(SpillTest, CreatesPrivateFileAndReleasesItWhenDropped) {
  {
    auto spill = spill_create("t", std::nullopt, dir_.path());
    ASSERT_TRUE(spill) << spill.error().display();
    struct stat st {};
    ASSERT_EQ(::stat(spill->path().c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions. 0600 lets the owner
    // read and write and gives group and others nothing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(spill_push_row(*spill, Json{{"a", 1}}));
    // Rolling is switched on after a row has already been staged. The threshold of 10 is well
    // above that one row, so no part is written here.
    ASSERT_TRUE(spill_enable_rolling(*spill, real_duckdb(), database_, "'a': 'BIGINT'", 10));
    EXPECT_EQ(leftovers().size(), 2u);  // staging file and parts folder
  }
  // Dropping the spill removes the staging file and the parts folder, with no finish needed.
  EXPECT_TRUE(leftovers().empty());

  // A folder that does not exist is not created on demand: the failure to open the file comes back
  // as a Query error.
  auto missing = spill_create("t", std::nullopt, dir_ / "no_such_folder");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Query);
  EXPECT_TRUE(missing.error().message().starts_with("rest source: create tmp file: ")) << missing.error().message();
}

TEST_F(SpillTest, RollsSevenRowsAtThresholdThreeIntoParts) {
  auto spill = spill_create("events", std::nullopt, dir_.path());
  ASSERT_TRUE(spill);
  // The column map gives the types for the parts, and a part is rolled each time three rows have
  // been staged.
  ASSERT_TRUE(spill_enable_rolling(*spill, real_duckdb(), database_, "'id': 'BIGINT', 'tag': 'VARCHAR'", 3));
  fs::path parts = spill->rolling()->dir;
  for (int i = 1; i <= 7; ++i) {
    ASSERT_TRUE(spill_push_row(*spill, Json{{"id", i}, {"tag", "t" + std::to_string(i)}}));
  }
  // Rows 1 to 3 make part 0 and rows 4 to 6 make part 1. Row 7 stays staged, so the counter is 2,
  // one row waits, and the total still counts all 7.
  EXPECT_EQ(spill->part_counter(), 2u);
  EXPECT_EQ(spill->rows_in_part(), 1u);
  EXPECT_EQ(spill->total_rows(), 7u);
  // Parts are written in the background; once they are, no staged rows are left beside them.
  ASSERT_TRUE(spill_wait_parts(*spill));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(parts)) names.push_back(entry.path().filename().string());
  // Directory order is unspecified, so the names are sorted before the comparison. The zero-padded
  // numbers make text order the same as part order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"part-000000.parquet", "part-000001.parquet"}));
  // Part numbers start at 0, so part-000001 is the second part and holds rows 4, 5 and 6.
  EXPECT_EQ(query("SELECT count(*) AS n FROM read_parquet('" + (parts / "part-000001.parquet").string() + "')")[0]["n"],
            3);

  // The finish rolls the seventh row into a third part and reads every part.
  auto finished = spill_finish_with_columns(std::move(*spill), real_duckdb(), database_, "events",
                                            "'id': 'BIGINT', 'tag': 'VARCHAR'", "id, tag");
  ASSERT_TRUE(finished) << finished.error().display();
  // The finish returns the number of parts, not of rows: two full ones and the one made from row
  // 7.
  EXPECT_EQ(*finished, 3u);
  auto totals = query("SELECT count(*) AS n, sum(id) AS s, max(tag) AS m FROM events");
  EXPECT_EQ(totals[0]["n"], 7);
  // 1 + 2 + ... + 7 = 28. Together with the count of 7 this shows that no row was lost or loaded
  // twice at a part boundary.
  EXPECT_EQ(totals[0]["s"], 28);
  EXPECT_EQ(totals[0]["m"], "t7");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SpillTest, RollingSpillWithoutRowsStillTypesItsTable) {
  auto spill = spill_create("none", std::nullopt, dir_.path());
  ASSERT_TRUE(spill);
  // No row is pushed after this, so no part is ever rolled and the finish has no Parquet file to
  // take types from. The column map it receives has to supply them.
  ASSERT_TRUE(spill_enable_rolling(*spill, real_duckdb(), database_, "'id': 'BIGINT'", 3));
  auto finished = spill_finish_with_columns(std::move(*spill), real_duckdb(), database_, "none", "'id': 'BIGINT'", "*");
  ASSERT_TRUE(finished) << finished.error().display();
  // The value counts parts, so a spill without rows gives 0 and is still a success with a table
  // behind it.
  EXPECT_EQ(*finished, 0u);
  EXPECT_EQ(query("SELECT count(*) AS n FROM none")[0]["n"], 0);
  EXPECT_TRUE(leftovers().empty());
}

// A part that fails is written in the background: its DuckDB error comes back from the next
// wait on the parts, and the finish returns it too instead of landing a table without the part.
TEST_F(SpillTest, FailedPartReturnsDuckdbErrorAndFailsTheFinish) {
  {
    auto spill = spill_create("bad", std::nullopt, dir_.path());
    ASSERT_TRUE(spill);
    // DuckDB knows no such type, so each part written with this map fails. Enabling does not check
    // the map, which is why this call succeeds.
    ASSERT_TRUE(spill_enable_rolling(*spill, real_duckdb(), database_, "'id': 'NOT_A_TYPE'", 2));
    ASSERT_TRUE(spill_push_row(*spill, Json{{"id", 1}}));
    // This row reaches the threshold of 2 and starts the part. The push must succeed even so,
    // because the failure belongs to the background write.
    ASSERT_TRUE(spill_push_row(*spill, Json{{"id", 2}}));
    auto r = spill_wait_parts(*spill);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Query);
    EXPECT_TRUE(r.error().message().starts_with("duckdb statement failed: ")) << r.error().message();
    // A failed part does not block later pushes; the row is staged as usual.
    ASSERT_TRUE(spill_push_row(*spill, Json{{"id", 3}}));
    // This map is valid, so the error that comes back stems from the parts and not from the
    // finish's own arguments.
    auto finished = spill_finish_with_columns(std::move(*spill), real_duckdb(), database_, "bad", "'id': 'BIGINT'", "*");
    ASSERT_FALSE(finished);
    // Waiting does not use the error up: the finish gives the same message, so a caller that
    // ignored the wait still learns of it.
    EXPECT_EQ(finished.error().message(), r.error().message());
    // count(*) gives one row even when nothing matches, so index 0 exists although the table does
    // not.
    EXPECT_TRUE(query("SELECT count(*) AS n FROM information_schema.tables WHERE table_name = 'bad'")[0]["n"] == 0);
  }
  EXPECT_TRUE(leftovers().empty());
}

// The run's stop reaches a part still being written: the finish returns Cancelled, the DuckDB
// program writing it is killed, and the spill's files go.
TEST_F(SpillTest, StopKillsThePartBeingWrittenAndLeavesNoFiles) {
  const fs::path pid_file = dir_ / "writer.pid";
  // The shell writes its own process id and then exec replaces it with sleep under the same id.
  // The id in the file is thus the id of the program that has to die, not of a parent shell.
  const fs::path slow = write_script(dir_ / "slow-duckdb", "echo $$ > '" + pid_file.string() + "'; exec sleep 60");
  // Declared outside the block because the spill is given its address, so the flag has to outlive
  // the spill.
  std::atomic<bool> stop{false};
  {
    auto spill = spill_create("slow", std::nullopt, dir_.path());
    ASSERT_TRUE(spill);
    // With a threshold of 1 the first push already starts a part, whose writer then sleeps for 60
    // seconds.
    ASSERT_TRUE(spill_enable_rolling(*spill, slow, database_, "'id': 'BIGINT'", 1, &stop));
    ASSERT_TRUE(spill_push_row(*spill, Json{{"id", 1}}));
    // Waits up to 500 times 10 ms, about 5 seconds, for the writer to report itself. Setting the
    // stop earlier could cancel before any program runs, and the test would prove nothing about
    // killing one.
    for (int i = 0; i < 500 && read_file(pid_file).empty(); ++i) ::usleep(10'000);
    const std::string pid_text = read_file(pid_file);
    ASSERT_FALSE(pid_text.empty());
    // Set before the finish is called, so the finish has to notice the flag instead of waiting for
    // the sleep to end.
    stop = true;
    auto finished = spill_finish_with_columns(std::move(*spill), slow, database_, "slow", "'id': 'BIGINT'", "*");
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().kind(), ErrorKind::Cancelled);
    const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
    // A killed process can take a moment to disappear, so its end is polled as well, again for
    // about 5 seconds at most.
    for (int i = 0; i < 500 && !process_gone(pid); ++i) ::usleep(10'000);
    EXPECT_TRUE(process_gone(pid));
  }
  auto names = leftovers();
  // The script and the id file were put there by the test itself; whatever else remains belongs to
  // the spill.
  std::erase_if(names, [](const std::string& n) { return n == "slow-duckdb" || n == "writer.pid"; });
  EXPECT_EQ(names, std::vector<std::string>());
}

// The table a spill lands is only there when DuckDB ran the whole script: a program that exits 0
// without running it fails the spill, and its staging file goes all the same.
TEST_F(SpillTest, ExitZeroWithoutTheCompletionMarkerFailsTheSpill) {
  // The script reads its standard input to the end and exits with status 0 without running a
  // statement, so the exit status alone looks like success.
  const fs::path silent = write_script(dir_ / "silent-duckdb", "cat >/dev/null");
  std::vector<JsonValue> rows{JsonValue(Json{{"n", 1}}), JsonValue(Json{{"n", 2}})};
  auto landed = spill_rows_to_table(silent, database_, "t", rows);
  ASSERT_FALSE(landed);
  EXPECT_EQ(landed.error().kind(), ErrorKind::Query);
  // The message names the missing marker, which sets this case apart from a program that reported
  // an error.
  EXPECT_NE(landed.error().message().find("the completion marker was not written"), std::string::npos)
      << landed.error().message();
  // The script stays in the folder, so it is taken out before the check that the staging file is
  // gone.
  auto names = leftovers();
  names.erase(std::remove(names.begin(), names.end(), "silent-duckdb"), names.end());
  EXPECT_EQ(names, std::vector<std::string>());
}

TEST_F(SpillTest, RowThatCannotBeEncodedIsAnError) {
  auto spill = spill_create("enc", std::nullopt, dir_.path());
  ASSERT_TRUE(spill);
  // The bytes FF and FE occur nowhere in valid UTF-8, so the row has no JSON text. The push must
  // report that as an error value and not let an exception out.
  auto r = spill_push_row(*spill, Json{{"s", std::string("\xff\xfe")}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("rest source: JSON encode: ")) << r.error().message();
}


TEST_F(SpillTest, DeclaredColumnsLandEmptyAndUnconvertibleTextAsNull) {
  std::vector<Column> columns{{.name = "o'k", .type = ColumnType::Int64},
                              {.name = "when", .type = ColumnType::Date}};
  TypedColumnSql sql = typed_column_sql(columns);
  // All columns are first read as VARCHAR, so a bad value cannot fail the read. The names are SQL
  // string literals here, hence the doubled single quote in o''k.
  EXPECT_EQ(sql.read_map, "'o''k': 'VARCHAR', 'when': 'VARCHAR'");
  // The names are identifiers here, so the single quote stays single. NULLIF turns empty text into
  // NULL, and TRY_CAST gives NULL where a plain CAST would fail the whole load.
  EXPECT_EQ(sql.select_list,
            "TRY_CAST(NULLIF(\"o'k\", '') AS BIGINT) AS \"o'k\", "
            "TRY_CAST(NULLIF(\"when\", '') AS DATE) AS \"when\"");

  auto spill = spill_create("typed", std::nullopt, dir_.path());
  ASSERT_TRUE(spill);
  ASSERT_TRUE(spill_push_row(*spill, Json{{"o'k", "12"}, {"when", "2026-01-02"}}));
  // Both values must become NULL by different routes: the empty text through NULLIF, and "not a
  // date" through TRY_CAST.
  ASSERT_TRUE(spill_push_row(*spill, Json{{"o'k", ""}, {"when", "not a date"}}));
  auto finished = spill_finish_with_columns(std::move(*spill), real_duckdb(), database_, "typed",
                                            sql.read_map, sql.select_list);
  ASSERT_TRUE(finished) << finished.error().display();
  // The bad row has a NULL key, so NULLS LAST fixes it at index 1. The date is cast to text so
  // that it can be compared with a string.
  auto rows = query("SELECT \"o'k\" AS k, CAST(\"when\" AS VARCHAR) AS w FROM typed ORDER BY k NULLS LAST");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["k"], 12);
  EXPECT_EQ(rows[0]["w"], "2026-01-02");
  EXPECT_TRUE(rows[1]["k"].is_null());
  EXPECT_TRUE(rows[1]["w"].is_null());
}

// A number of the engine's JSON for a spill row: the value the exact-number rule reads `token` as.
Json spill_number(std::string_view token) { return json_number_value(token); }

// Numbers a double does not hold land with every digit, in the narrowest type that holds every
// number of their column, whether the row comes as a value or as its JSON text; columns of
// numbers a double holds keep the types DuckDB gives them.
TEST_F(SpillTest, NumbersADoubleDoesNotHoldLandWithEveryDigit) {
  // One column of numbers with the type and the texts it must land with. A token that begins with
  // a double quote stands for a string and not a number.
  struct NumberCase {
    std::string name;
    std::vector<std::string> tokens;  // one row each, in order
    std::string type;
    std::string texts;  // the column's texts in row order, joined by "|"
  };
  // A DECIMAL takes the most integer digits plus the most decimals in its column.
  // 12345678901234567.89 has 17 and 2, giving DECIMAL(19,2); beside 0.30000000000000004 it needs
  // 17 and 17, giving DECIMAL(34,17), and 3 is then padded with 17 zeros. For integers the range
  // decides: 18446744073709551615 fits UBIGINT, but a -1 beside it calls for a signed type, hence
  // HUGEINT. 9007199254740992 is 2^53, which a double still holds; the next integer it does not.
  const std::vector<NumberCase> cases = {
      {"decimal(38,2)", {"12345678901234567.89"}, "DECIMAL(19,2)", "12345678901234567.89"},
      {"decimal(38,10)", {"1234567890123456.7890123456", "-0.5"}, "DECIMAL(26,10)",
       "1234567890123456.7890123456|-0.5000000000"},
      {"hugeint max and min",
       {"170141183460469231731687303715884105727", "-170141183460469231731687303715884105728"}, "HUGEINT",
       "170141183460469231731687303715884105727|-170141183460469231731687303715884105728"},
      {"uhugeint max", {"340282366920938463463374607431768211455", "7"}, "UHUGEINT",
       "340282366920938463463374607431768211455|7"},
      {"ubigint max", {"18446744073709551615", "1"}, "UBIGINT", "18446744073709551615|1"},
      {"ubigint max beside a negative", {"18446744073709551615", "-1"}, "HUGEINT", "18446744073709551615|-1"},
      {"2^53+1", {"9007199254740993", "-9007199254740993"}, "BIGINT", "9007199254740993|-9007199254740993"},
      {"2^53+1 beside a double", {"9007199254740993", "1.5"}, "DECIMAL(17,1)", "9007199254740993.0|1.5"},
      {"a decimal beside doubles and integers", {"0.30000000000000004", "12345678901234567.89", "3"},
       "DECIMAL(34,17)", "0.30000000000000004|12345678901234567.89000000000000000|3.00000000000000000"},
      {"an integer past 64 bits beside text", {"123456789012345678901234567890", "\"abc\""}, "VARCHAR",
       "123456789012345678901234567890|abc"},
      {"doubles stay doubles", {"0.30000000000000004", "1e300", "2"}, "DOUBLE", "0.30000000000000004|1e+300|2.0"},
      {"integers stay integers", {"9007199254740992", "-3"}, "BIGINT", "9007199254740992|-3"},
  };
  // Each case runs twice, since rows pushed as values and rows pushed as text come in through
  // different functions and must land alike.
  for (const bool as_text : {false, true}) {
    for (const NumberCase& c : cases) {
      SCOPED_TRACE(c.name + (as_text ? " (row texts)" : " (row values)"));
      // The cases share one database and one table name, so each load has to replace the table
      // left by the case before.
      auto spill = spill_create("numbers", std::nullopt, dir_.path());
      ASSERT_TRUE(spill);
      int id = 0;
      for (const std::string& token : c.tokens) {
        ++id;
        if (as_text) {
          ASSERT_TRUE(spill_push_row_text(*spill, fmt::format(R"({{"id":{},"n":{}}})", id, token)));
        } else {
          // For a string token the quotes are cut off: "abc" with its quotes has 5 characters, and
          // substr(1, 3) leaves abc.
          Json value = token.starts_with('"') ? Json(token.substr(1, token.size() - 2)) : spill_number(token);
          ASSERT_TRUE(spill_push_row(*spill, Json{{"id", id}, {"n", std::move(value)}}));
        }
      }
      auto finished = spill_finish_into_table(std::move(*spill), real_duckdb(), database_, "numbers");
      ASSERT_TRUE(finished) << finished.error().display();
      // Ordering the aggregate by id puts the values in push order, which is the order of the
      // expected texts.
      auto rows = query("SELECT typeof(n) AS t, string_agg(n::VARCHAR, '|' ORDER BY id) AS v FROM numbers GROUP BY t");
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0]["t"], c.type);
      EXPECT_EQ(rows[0]["v"], c.texts);
      // The exact handling of n must not spread to its neighbour: id holds small integers and
      // stays BIGINT.
      EXPECT_EQ(query("SELECT typeof(id) AS t FROM numbers LIMIT 1")[0]["t"], "BIGINT");
    }
  }
}

// The scan of a row text finds the top-level members past nested values, strings holding quotes
// and brackets, and escaped names: only the top-level number is quoted.
TEST_F(SpillTest, RowTextsQuoteOnlyTheirTopLevelNumbers) {
  auto spill = spill_create("scanned", std::nullopt, dir_.path());
  ASSERT_TRUE(spill);
  // The string in a.s contains an escaped quote, a closing brace and an opening bracket, so a scan
  // that counted brackets inside strings would lose its depth. The second name is written with an
  // escape and must give the column its decoded name, as the query below uses it.
  ASSERT_TRUE(spill_push_row_text(
      *spill, R"({"a":{"s":"x\"},[","n":[1,2]},"k\u00e9y":12345678901234567.89,"b":true,"z":null})"));
  auto finished = spill_finish_into_table(std::move(*spill), real_duckdb(), database_, "scanned");
  ASSERT_TRUE(finished) << finished.error().display();
  auto rows = query("SELECT typeof(\"kéy\") AS t, \"kéy\"::VARCHAR AS v, a.s AS s, b::VARCHAR AS b FROM scanned");
  ASSERT_EQ(rows.size(), 1u);
  // 17 integer digits and 2 decimals, as the value has in the text. A reading through a double
  // would have lost the last digits.
  EXPECT_EQ(rows[0]["t"], "DECIMAL(19,2)");
  EXPECT_EQ(rows[0]["v"], "12345678901234567.89");
  EXPECT_EQ(rows[0]["s"], "x\"},[");
  EXPECT_EQ(rows[0]["b"], "true");
}

// A column whose numbers no number type holds together fails the load naming the column, the row
// and the number, and lands no table.
TEST_F(SpillTest, AColumnNoNumberTypeHoldsFailsNamingColumnAndRow) {
  // The text in shown is searched for within the message, so a case may give just the part that
  // matters to it.
  struct RefusedCase {
    std::string name;
    std::vector<std::string> tokens;
    std::string shown;
  };
  // 1e400 alone needs 401 integer digits. In the second case each number would fit by itself, but
  // 29 integer digits and 10 decimals make 39, one more than a DECIMAL has. The third has 40
  // digits, while the largest UHUGEINT has 39. In the last, -2 needs a signed type and the other
  // number is above the HUGEINT maximum. Where two numbers clash, the row named is the later one.
  const std::vector<RefusedCase> cases = {
      {"1e400", {"1", "1e400"}, "numbers: column \"n\", row 2: the number 1e400 and the column's other numbers need "
                                "more than the 38 digits of a DECIMAL"},
      {"39 digits together", {"12345678901234567890123456789.5", "0.0000000001"},
       "column \"n\", row 2: the number "},
      {"past uhugeint", {"3402823669209384634633746074317682114550"},
       "column \"n\", row 1: the integer 3402823669209384634633746074317682114550 and the column's other integers fit "
       "no 128-bit integer type"},
      {"uhugeint beside a negative", {"-2", "340282366920938463463374607431768211455"},
       "column \"n\", row 2: the integer 340282366920938463463374607431768211455"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto spill = spill_create("numbers", std::nullopt, dir_.path());
    ASSERT_TRUE(spill);
    for (const std::string& token : c.tokens) ASSERT_TRUE(spill_push_row(*spill, Json{{"n", spill_number(token)}}));
    auto finished = spill_finish_into_table(std::move(*spill), real_duckdb(), database_, "numbers");
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().kind(), ErrorKind::Query);
    EXPECT_NE(finished.error().message().find(c.shown), std::string::npos) << finished.error().message();
    // The failure must leave no table at all, not even an empty one that later stages could read.
    EXPECT_TRUE(query("SELECT table_name FROM duckdb_tables() WHERE table_name = 'numbers'").empty());
    EXPECT_EQ(leftovers(), std::vector<std::string>());
  }
}

// A column with declared types reads the digits of a quoted number into its declared type.
TEST_F(SpillTest, DeclaredColumnsReadQuotedNumbersExactly) {
  auto spill = spill_create("declared", std::nullopt, dir_.path());
  ASSERT_TRUE(spill);
  // The number has 19 significant digits, and a double is sure of about 15 to 17, so it survives
  // only if it never passes through one.
  ASSERT_TRUE(spill_push_row(*spill, Json{{"d", spill_number("12345678901234567.89")}}));
  auto finished = spill_finish_with_columns(std::move(*spill), real_duckdb(), database_, "declared",
                                            "'d': 'DECIMAL(38,2)'", "*");
  ASSERT_TRUE(finished) << finished.error().display();
  auto rows = query("SELECT d::VARCHAR AS d, typeof(d) AS t FROM declared");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["d"], "12345678901234567.89");
  // The declared type stands: inferred from the value, the same number would have become
  // DECIMAL(19,2).
  EXPECT_EQ(rows[0]["t"], "DECIMAL(38,2)");
}

}  // namespace
