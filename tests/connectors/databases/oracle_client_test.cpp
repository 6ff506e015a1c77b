// The Oracle layers under the stages, without a server: the node compiler's src.oracle and
// snk.oracle records, the Arrow types of Oracle columns, the cell conversions into Arrow
// builders and into JSON rows, the bounded logon, the trace file and the sink's column rules.
// No Oracle client library or server exists here; rows come from the in-memory fake of
// oracle_fake.h, which implements the same client interface as the libclntsh binding.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/connectors/databases/oracle/arrow.h"
#include "engine/connectors/databases/oracle/export.h"
#include "engine/connectors/databases/oracle/logon.h"
#include "engine/connectors/databases/oracle/rows.h"
#include "engine/connectors/databases/oracle/sink_columns.h"
#include "engine/connectors/databases/oracle/trace.h"
#include "engine/plan/compilers/node_compiler.h"
#include "tests/connectors/databases/oracle_fake.h"
#include "tests/exec/exec_test_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Reads the whole file into a string. A file that cannot be opened gives an empty string rather
// than an error, so a check that some text is absent proves something only beside a check that
// other text is present.
std::string ora_file_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- The node compiler ----

Result<PlanStage> oracle_compile(const char* component, const char* props, bool wired = true,
                                 std::map<std::string, std::uint64_t> counts = {}) {
  // Builds a one-node plan and hands back the compiler's answer. The fixed names show up in the
  // expected settings: the id "n" as `node_id` of a source, the upstream "up" as `relation` of a
  // sink. `counts` maps a node id to its number of readers, and `wired` decides whether the 'main'
  // input exists at all. `props` must be well-formed JSON, since `Json::parse` throws on anything
  // else.
  PipelineNode node;
  node.id = "n";
  node.data.label = "Label";
  node.data.componentId = component;
  node.data.properties = JsonValue(Json::parse(props));
  NodeInputs inputs;
  if (wired) inputs["main"] = {"up"};
  return compile_node_stage(node, component, inputs, counts, {}, {});
}

// One row of the compile table. Either `settings` or `error` is set and the other is null. `error`
// is matched as a substring of the message, while `settings` is parsed and compared whole. `name`
// becomes the test's suffix, so it has to be unique and made of letters, digits and underscores.
struct OracleCompileCase {
  const char* name;
  const char* component;
  const char* props;
  const char* settings;  // null: refused with `error`
  const char* error;
};

class OracleCompile : public testing::TestWithParam<OracleCompileCase> {};

TEST_P(OracleCompile, Settings) {
  const OracleCompileCase& c = GetParam();
  auto r = oracle_compile(c.component, c.props);
  // The refused cases end here, because the checks below read a compiled stage that a refusal does
  // not have.
  if (c.settings == nullptr) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Config);
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    return;
  }
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(r->native);
  // The whole object is compared, so a setting that is added, dropped or changes its JSON type
  // fails the case as surely as a wrong value does.
  EXPECT_EQ(r->native->settings.get(), Json::parse(c.settings));
  // The stage carries its work in `native`, and its SQL text has to stay empty.
  EXPECT_TRUE(r->sql.empty());
}

// Rules the rows pin down: a blank query falls back to the table, but a real one keeps its outer
// spaces. Degree " 8 " reads as 8, 64 is capped at 32, and "eight" and 0 both become 1. A quote
// inside a name is doubled, so SA"LES becomes "SA""LES". An alternative key such as
// `connectionString` or `table` counts when the main key is absent, not when it is present and
// empty. Batch sizes 0 and -4 become 1000, and an empty `deleteValue` becomes "delete".
INSTANTIATE_TEST_SUITE_P(
    Cases, OracleCompile,
    testing::Values(
        OracleCompileCase{"source_connection_string_and_quoted_names", "src.oracle",
                          R"({"connectionString":"h:1521/s","user":"u","query":"  ","schema":"SA\"LES","tableName":"ORDERS","parallelDegree":" 8 ","parallelColumn":" id "})",
                          R"({"node_id":"n","connect":"h:1521/s","user":"u","password":"","query":"SELECT * FROM \"SA\"\"LES\".\"ORDERS\"","parallel_column":"id","parallel_degree":8,"single_reader":true})",
                          nullptr},
        OracleCompileCase{"source_query_as_written_and_degree_caps", "src.oracle",
                          R"({"connect":"c","user":"u","password":"p","query":" SELECT 1 FROM dual ","parallelColumn":"","partitionColumn":"x","parallelDegree":64})",
                          R"({"node_id":"n","connect":"c","user":"u","password":"p","query":" SELECT 1 FROM dual ","parallel_column":null,"parallel_degree":32,"single_reader":true})",
                          nullptr},
        OracleCompileCase{"source_partition_column_and_bad_degree", "src.oracle",
                          R"({"connect":"c","user":"u","tableName":"T","partitionColumn":"k","parallelDegree":"eight"})",
                          R"({"node_id":"n","connect":"c","user":"u","password":"","query":"SELECT * FROM \"T\"","parallel_column":"k","parallel_degree":1,"single_reader":true})",
                          nullptr},
        OracleCompileCase{"source_degree_zero", "src.oracle", R"({"connect":"c","user":"u","tableName":"T","parallelDegree":0})",
                          R"({"node_id":"n","connect":"c","user":"u","password":"","query":"SELECT * FROM \"T\"","parallel_column":null,"parallel_degree":1,"single_reader":true})",
                          nullptr},
        OracleCompileCase{"source_empty_connect_is_not_replaced", "src.oracle",
                          R"({"connect":"","connectionString":"h","user":"u","tableName":"T"})", nullptr,
                          "src.oracle: connect required"},
        OracleCompileCase{"source_user", "src.oracle", R"({"connect":"c","tableName":"T"})", nullptr,
                          "src.oracle: user required"},
        OracleCompileCase{"source_query_or_table", "src.oracle", R"({"connect":"c","user":"u","query":" "})", nullptr,
                          "src.oracle: query or tableName required"},
        OracleCompileCase{"sink_defaults", "snk.oracle", R"({"connect":"c","user":"u","tableName":"T","batchSize":0,"schema":""})",
                          R"({"relation":"up","connect":"c","user":"u","password":"","table":"T","mode":"append","conflict_columns":[],"delete_value":"delete","schema":null,"delete_column":null,"batch_size":1000})",
                          nullptr},
        OracleCompileCase{"sink_upsert", "snk.oracle",
                          R"({"connectionString":"c","user":"u","password":"p","table":"T","schema":"S","mode":"upsert","conflictColumns":"id, k","deleteColumn":"op","deleteValue":"","batchSize":50})",
                          R"({"relation":"up","connect":"c","user":"u","password":"p","table":"T","mode":"upsert","conflict_columns":["id","k"],"delete_value":"delete","schema":"S","delete_column":"op","batch_size":50})",
                          nullptr},
        OracleCompileCase{"sink_delete_column_only_in_upsert", "snk.oracle",
                          R"({"connect":"c","user":"u","tableName":"T","mode":"truncate","deleteColumn":"op","batchSize":-4})",
                          R"({"relation":"up","connect":"c","user":"u","password":"","table":"T","mode":"truncate","conflict_columns":[],"delete_value":"delete","schema":null,"delete_column":null,"batch_size":1000})",
                          nullptr},
        OracleCompileCase{"sink_empty_table_name_is_not_replaced", "snk.oracle",
                          R"({"connect":"c","user":"u","tableName":"","table":"T"})", nullptr, "snk.oracle: tableName required"},
        OracleCompileCase{"sink_connect", "snk.oracle", R"({"user":"u","tableName":"T"})", nullptr,
                          "snk.oracle: connect required (host:port/service_name)"},
        OracleCompileCase{"sink_upsert_needs_keys", "snk.oracle", R"({"connect":"c","user":"u","tableName":"T","mode":"upsert"})",
                          nullptr, "snk.oracle: mode \"upsert\" needs conflictColumns"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(OracleCompileFrame, ReadersDecideTheViewAndTheSinkNeedsItsInput) {
  // A source compiles without an input. The count of two readers for node "n" is what turns
  // `single_reader` false below; the table above passes no counts and gets true.
  auto twice = oracle_compile("src.oracle", R"({"connect":"c","user":"u","tableName":"T"})", false, {{"n", 2}});
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->native->kind, "run_oracle_source");
  EXPECT_EQ(twice->native->settings.get()["single_reader"], false);
  auto sink = oracle_compile("snk.oracle", R"({"connect":"c","user":"u","tableName":"T"})");
  ASSERT_TRUE(sink);
  EXPECT_EQ(sink->native->kind, "run_oracle_sink");
  EXPECT_TRUE(sink->is_sink());
  EXPECT_EQ(sink->input_relation, "up");
  // The same sink properties as the accepted case, so the missing input is the sole reason for the
  // refusal.
  auto unwired = oracle_compile("snk.oracle", R"({"connect":"c","user":"u","tableName":"T"})", false);
  ASSERT_FALSE(unwired);
  EXPECT_NE(unwired.error().message().find("is missing its 'main' input"), std::string::npos);
}

// ---- Arrow types of Oracle columns ----

TEST(OracleArrowSchema, NumberPrecisionDecidesBetweenIntegersDecimalsTextAndTheRowPath) {
  using K = OracleArrowKind;
  // Pairs a column with the Arrow kind it should get. `text_carried` says whether the column
  // should also be listed in the plan as one whose number travels as text.
  struct Case {
    OracleColumn column;
    std::optional<K> kind;  // none: the row path
    bool text_carried;
  };
  // The limits come from the number of digits. Eighteen digits fit a 64-bit integer, while
  // nineteen can reach 9999999999999999999, past its maximum of 9223372036854775807, and so need
  // Decimal128. That type ends at 38 digits, which leaves 39 to the row path, as does a scale
  // above the precision (5, 7). A number with no fixed scale (-127) or a negative one is carried
  // as text.
  const Case cases[] = {
      {col("n18", OracleType::Number, 18, 0), K::Int64, false},
      {col("n19", OracleType::Number, 19, 0), K::Decimal128, false},
      {col("n10_2", OracleType::Number, 10, 2), K::Decimal128, false},
      {col("n5_7", OracleType::Number, 5, 7), std::nullopt, false},
      {col("n39", OracleType::Number, 39, 0), std::nullopt, false},
      {col("plain", OracleType::Number, 0, -127), K::Utf8, true},
      {col("neg", OracleType::Number, 38, -2), K::Utf8, true},
      {col("f", OracleType::Float, 126, -127), K::Utf8, true},
      {col("v", OracleType::Varchar2), K::Utf8, false},
      {col("r", OracleType::Raw), K::Binary, false},
      {col("bf", OracleType::BinaryFloat), K::Float32, false},
      {col("bd", OracleType::BinaryDouble), K::Float64, false},
      {col("d", OracleType::Date), K::TimestampUs, false},
      {col("tz", OracleType::TimestampTz), std::nullopt, false},
      {col("rid", OracleType::RowId), std::nullopt, false},
      {col("lob", OracleType::Clob), std::nullopt, false},
  };
  for (const Case& c : cases) {
    // 99 cannot be the index of a column in a one-column schema, so reading 0 afterwards proves
    // that the refusal wrote the position it stopped at.
    std::size_t stopped = 99;
    auto plan = oracle_arrow_schema(std::span<const OracleColumn>(&c.column, 1), &stopped);
    if (!c.kind) {
      EXPECT_FALSE(plan) << c.column.name;
      EXPECT_EQ(stopped, 0u) << c.column.name;
      continue;
    }
    ASSERT_TRUE(plan) << c.column.name;
    EXPECT_EQ(plan->fields[0].kind, *c.kind) << c.column.name;
    EXPECT_EQ(plan->text_carried.size(), c.text_carried ? 1u : 0u) << c.column.name;
  }
  // With several columns, `text_carried` holds positions rather than flags: the unconstrained
  // number "b" is the second column, hence the single entry 1. Precision, scale and nullability
  // have to pass through to the fields.
  const std::vector<OracleColumn> mixed = {col("a", OracleType::Number, 10, 2), col("b", OracleType::Number),
                                           col("c", OracleType::Varchar2, 0, 0, false)};
  auto plan = oracle_arrow_schema(mixed);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->fields[0], (OracleArrowField{"a", OracleArrowKind::Decimal128, 10, 2, true}));
  EXPECT_EQ(plan->text_carried, std::vector<std::size_t>{1});
  EXPECT_FALSE(plan->fields[2].nullable);
}

// ---- Cells into Arrow builders ----

TEST(OracleScaledDecimal, TruncatesPastTheScaleAndRefusesWhatIsNotPlainDecimal) {
  // The result is the value times ten to the scale, cut off: "12.345" at scale 2 keeps 12.34 and
  // gives 1234. Outer spaces, a plus sign and a missing leading zero are accepted. A negative
  // scale does not divide, so "3" at -2 stays 3.
  EXPECT_EQ(parse_scaled_decimal("12.345", 2), static_cast<__int128>(1234));
  EXPECT_EQ(parse_scaled_decimal("-0.5", 2), static_cast<__int128>(-50));
  EXPECT_EQ(parse_scaled_decimal(" +7 ", 2), static_cast<__int128>(700));
  EXPECT_EQ(parse_scaled_decimal(".5", 1), static_cast<__int128>(5));
  EXPECT_EQ(parse_scaled_decimal("3", -2), static_cast<__int128>(3));
  // Exponents, a second point, empty text, a lone sign and stray letters are refused, and so is a
  // number with more digits than 128 bits can hold.
  for (const char* bad : {"1E+5", "1.2.3", "", "-", "12a", "99999999999999999999999999999999999999999"})
    EXPECT_FALSE(parse_scaled_decimal(bad, 2)) << bad;
  // Measured types take values exactly or not at all.
  EXPECT_EQ(parse_exact_decimal("1.50", 3, 1), static_cast<__int128>(15));
  // The arguments are precision, then scale. "1.50" passes above because the digit it loses is a
  // zero; "1.55" would lose a 5. "1234.5" needs the five digits 12345 where the precision allows
  // four.
  EXPECT_FALSE(parse_exact_decimal("1.55", 3, 1));
  EXPECT_FALSE(parse_exact_decimal("1234.5", 4, 1));
}

// Appends one fake row to a sink of the fields and returns the batch's first child buffers
// through `check`.
template <class Check>
void ora_encode_one(std::vector<OracleArrowField> fields, std::vector<FakeCell> cells, Check check) {
  // `check` also runs when the row is refused; it then gets the error and a zeroed batch. An
  // `ASSERT` that fails inside `check` leaves just that callback, so the release below still
  // happens.
  EncodeSink sink(fields, 1024, false);
  FakeRow row;
  row.cells = std::move(cells);
  auto appended = sink.append_row(row);
  ArrowArray batch{};
  if (appended) {
    ASSERT_TRUE(sink.build_batch(&batch));
  }
  check(appended, batch);
  // Under the Arrow C data interface the consumer frees a batch through its own `release`, and a
  // null `release` means there is nothing to free. It has to come after `check`, which reads the
  // batch's buffers.
  if (batch.release) batch.release(&batch);
}

TEST(OracleCells, NativeValuesAndConversionsLandInTheirBuilders) {
  using K = OracleArrowKind;
  // Fields and cells are matched by position, so the two lists must stay in step, and the child
  // indexes used in the checks follow the same order.
  const std::vector<OracleArrowField> fields = {
      {"dec", K::Decimal128, 10, 2}, {"dec_text", K::Decimal128, 10, 2}, {"f32", K::Float32},
      {"ts", K::TimestampUs},        {"ts_text", K::TimestampUs},        {"bad_date", K::TimestampUs},
      {"i", K::Int64},               {"none", K::Utf8}};
  ora_encode_one(fields,
                 {cnum("12.345"), ctext("-0.5"), cnum("3.5"), cts(1970, 1, 2), ctext("2024-05-01 10:20:30.250000"),
                  cts(2023, 2, 29), cnum("42"), cnull()},
                 [](const Result<void>& appended, const ArrowArray& batch) {
                   ASSERT_TRUE(appended) << appended.error().display();
                   ASSERT_EQ(batch.n_children, 8);
                   auto dec = [&](int c) {
                     __int128 v;
                     // Buffer 0 of a fixed-width Arrow array is the validity bitmap and buffer 1
                     // holds the values. Copying the 16 bytes out avoids relying on the buffer's
                     // alignment for `__int128`.
                     std::memcpy(&v, batch.children[c]->buffers[1], 16);
                     return static_cast<long long>(v);
                   };
                   auto i64 = [&](int c) { return static_cast<const std::int64_t*>(batch.children[c]->buffers[1])[0]; };
                   EXPECT_EQ(dec(0), 1234);  // the third fraction digit is dropped, not rounded
                   EXPECT_EQ(dec(1), -50);
                   EXPECT_EQ(static_cast<const float*>(batch.children[2]->buffers[1])[0], 3.5f);
                   // One day after the epoch: 86,400 seconds times 1,000,000 microseconds.
                   EXPECT_EQ(i64(3), 86'400'000'000LL);
                   EXPECT_EQ(i64(4), 1714558830250000LL);
                   // An impossible native date becomes a null and the append still succeeds,
                   // whereas timestamp text in the wrong layout fails the row, as the next test
                   // shows.
                   EXPECT_EQ(batch.children[5]->null_count, 1);  // 2023-02-29 is no date
                   EXPECT_EQ(i64(6), 42);
                   EXPECT_EQ(batch.children[7]->null_count, 1);
                 });
}

TEST(OracleCells, ConversionFailuresNameTheColumnAndTheTarget) {
  using K = OracleArrowKind;
  struct Case {
    OracleArrowField field;
    FakeCell cell;
    std::string error;
  };
  // Each cell is one its target cannot take, and the message has to give the target's SQL name
  // (BIGINT for Int64, VARCHAR for Utf8) with the cause. The bytes ff and fe cannot occur in
  // UTF-8, so the last text is refused instead of being passed on broken.
  const std::vector<Case> cases = {
      {{"d", K::Decimal128, 10, 2}, cnum("1E+5"), "oracle: column 2 value '1E+5' does not fit the declared DECIMAL scale 2"},
      {{"t", K::TimestampUs}, ctext("01/05/2024"), "oracle: column 2 as TIMESTAMP: ORA-01861"},
      {{"i", K::Int64}, cnum("1.5"), "oracle: column 2 as BIGINT: '1.5' is not a 64-bit integer"},
      {{"f", K::Float32}, craw("\x01"), "oracle: column 2 as FLOAT:"},
      {{"v", K::Utf8}, cbad("ORA-22922: nonexistent LOB value"), "oracle: column 2 as VARCHAR: ORA-22922"},
      {{"v", K::Utf8}, cclob("\xff\xfe"), "oracle: column 2 as VARCHAR: the text is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    // A good first column puts the failing cell second, so "column 2" in the message shows that
    // columns are counted from one and that the right one is blamed.
    ora_encode_one({{"first", K::Int64}, c.field}, {ci64(1), c.cell}, [&](const Result<void>& appended, const ArrowArray&) {
      ASSERT_FALSE(appended) << c.error;
      EXPECT_EQ(appended.error().kind(), ErrorKind::Query);
      EXPECT_NE(appended.error().message().find(c.error), std::string::npos) << appended.error().message();
    });
  }
}

TEST(OracleCells, ABatchRefusesANullInAColumnDeclaredNotNull) {
  EncodeSink sink(std::vector<OracleArrowField>{{"id", OracleArrowKind::Int64, 0, 0, false}}, 1024, false);
  FakeRow row;
  row.cells = {cnull()};
  // Appending does not look at nullability: the null is accepted here and refused when the batch
  // is built. Code that calls `append_row` must therefore still check the result of `build_batch`.
  ASSERT_TRUE(sink.append_row(row));
  ArrowArray batch{};
  auto built = sink.build_batch(&batch);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), "oracle: build arrow batch: column id is declared NOT NULL but holds a null");
}

TEST(OracleExportSizes, BatchesRowGroupsAndCodecs) {
  // Zero gives the same batch as one. The row groups checked below are whole multiples of the
  // batches: 131,072 is two batches of 65,536, and 8,192 is eight of 1,024.
  EXPECT_EQ(oracle_rows_per_batch(1), 65'536u);
  EXPECT_EQ(oracle_rows_per_batch(2000), 1024u);
  EXPECT_EQ(oracle_rows_per_batch(0), 65'536u);
  EXPECT_EQ(oracle_row_group_rows(1), 131'072);
  EXPECT_EQ(oracle_row_group_rows(2000), 8192);
  // An absent, empty or "none" codec means no compression. Names are matched without regard to
  // case, "lz4" becomes Parquet's `lz4_raw`, and a name outside the mapping, such as "brotli"
  // here, ends up as zstd instead of failing.
  EXPECT_EQ(oracle_parquet_codec(std::nullopt), "uncompressed");
  EXPECT_EQ(oracle_parquet_codec(""), "uncompressed");
  EXPECT_EQ(oracle_parquet_codec("none"), "uncompressed");
  EXPECT_EQ(oracle_parquet_codec("lz4"), "lz4_raw");
  EXPECT_EQ(oracle_parquet_codec("gzip"), "gzip");
  EXPECT_EQ(oracle_parquet_codec("Snappy"), "snappy");
  EXPECT_EQ(oracle_parquet_codec("brotli"), "zstd");
}

// ---- Cells into JSON rows ----

TEST(OracleJsonRows, ValuesFollowTheColumnType) {
  auto db = std::make_shared<FakeOracle>();
  const std::vector<OracleColumn> columns = {
      col("n", OracleType::Number),       col("big", OracleType::Number),   col("int", OracleType::Number),
      col("id", OracleType::Number, 10, 0), col("huge", OracleType::Number, 38, 0), col("raw", OracleType::Raw),
      col("bd", OracleType::BinaryDouble), col("bf", OracleType::BinaryFloat), col("d", OracleType::Date),
      col("ts", OracleType::Timestamp),   col("tz", OracleType::TimestampTz), col("v", OracleType::Varchar2),
      col("half", OracleType::Number)};
  // The cells follow the order of `columns`. The timestamp's fraction is given in nanoseconds, so
  // 120,000,000 prints as .120000.
  FakeResult result = fixed_rows(
      columns, {{cnum("0.1"), cnum("1234567890.123456789"), cnum("42"), cnum("7"), cnum("123456789012345678901234"),
                 craw("hi"), cf64(std::numeric_limits<double>::infinity()), cf32(3.1f), cts(2024, 5, 1, 7, 8, 9),
                 cts(2024, 5, 1, 7, 8, 9, 120'000'000), ctext("2024-05-01 07:08:09.000000 +02:00"), cnull(), cnum("-.5")}});
  FakeResultSet rows(db, result);
  auto row = oracle_read_json_row(rows);
  ASSERT_TRUE(row) << row.error().display();
  ASSERT_TRUE(*row);
  // Comparing the dumped text also fixes the key order and the form of each number. A number stays
  // a JSON number where that keeps its digits: 1234567890.123456789 has 19 significant digits,
  // more than a double holds, and the 24-digit integer exceeds 64 bits, so both become strings.
  // Raw bytes are written as base64 ("hi" is aGk=), infinity as the string "Inf" because JSON has
  // no such number, and the float 3.1 without the extra digits of its double form.
  EXPECT_EQ((**row).dump(),
            R"({"n":0.1,"big":"1234567890.123456789","int":42,"id":7,"huge":"123456789012345678901234","raw":"aGk=","bd":"Inf","bf":3.1,"d":"2024-05-01 07:08:09","ts":"2024-05-01 07:08:09.120000","tz":"2024-05-01 07:08:09.000000 +02:00","v":null,"half":-0.5})");
  // The end of the rows is a success holding no row, which lets a caller tell it apart from a
  // failed fetch.
  auto end = oracle_read_json_row(rows);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(OracleJsonRows, AnUnreadableCellFailsNamingItsColumnInsteadOfLandingNull) {
  auto db = std::make_shared<FakeOracle>();
  FakeResult result = fixed_rows({col("id", OracleType::Number, 10, 0), col("NOTES", OracleType::Clob)},
                                 {{cnum("1"), cbad("ORA-22922: nonexistent LOB value")}});
  FakeResultSet rows(db, result);
  auto row = oracle_read_json_row(rows);
  ASSERT_FALSE(row);
  // The message gives the column's position, counted from one, and its name.
  EXPECT_EQ(row.error().message(), "oracle row: column 2 (NOTES): ORA-22922: nonexistent LOB value");

  FakeResult broken = fixed_rows({col("id", OracleType::Number, 10, 0)}, {{cnum("1")}});
  // Fails the very first fetch. No cell has been read by then, so the message names no column.
  broken.fetch_error_at = 0;
  FakeResultSet failing(db, broken);
  auto fetched = oracle_read_json_row(failing);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().message(), "oracle row: ORA-03113: end-of-file on communication channel");
}

// ---- The bounded logon ----

TEST(OracleLogon, AnswersErrorsAndGivesUpOnASilentListener) {
  // The same fake database serves each step, so its switches must be reset in between, or an
  // earlier failure could answer for a later one.
  auto db = std::make_shared<FakeOracle>();
  auto ok = oracle_connect(db, "u", "p", "c");
  ASSERT_TRUE(ok) << ok.error();

  db->logon_error = "ORA-01017: invalid username/password; logon denied";
  auto refused = oracle_connect(db, "u", "p", "c");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "ORA-01017: invalid username/password; logon denied");

  db->logon_error.reset();
  db->logon_hangs = true;
  // The short limit keeps the test quick, and it is repeated in the message, so the two have to
  // change together.
  auto silent = oracle_connect(db, "u", "p", "c", std::chrono::milliseconds(30));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "the listener accepted the connection but Oracle did not complete the logon within 30ms");
  // Taken before the hanging logon is released; read any later, the count might already include
  // the logoff being waited for.
  const int logoffs_before = db->logoffs();
  db->release_logon();  // the late session is logged off at once, by the abandoned thread
  // The logoff happens on another thread, so the test polls for it: at most 400 waits of 5 ms,
  // about two seconds, ending as soon as the count moves.
  for (int i = 0; i < 400 && db->logoffs() == logoffs_before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(db->logoffs(), logoffs_before + 1);

  db->logon_hangs = false;
  // An exception inside the logon has to come back as an error value, neither escaping to the
  // caller nor leaving it to wait for the time limit.
  db->logon_throws = true;
  auto died = oracle_connect(db, "u", "p", "c");
  ASSERT_FALSE(died);
  EXPECT_EQ(died.error(), "the worker thread died before it answered");
}

// ---- The trace ----

TEST(OracleTrace, LinesAreAlignedAndTheFileIsPrivateFreshAndNeverALink) {
  // The milliseconds are padded to seven characters, so 42 gets five spaces in front. An
  // eight-digit time widens the field and is not cut.
  EXPECT_EQ(oracle_trace_text(std::chrono::milliseconds(42), "orders", "connected"), "[+     42ms] [orders] connected");
  EXPECT_EQ(oracle_trace_text(std::chrono::milliseconds(12'345'678), "o", "x"), "[+12345678ms] [o] x");

  ScratchDir dir;
  const fs::path file = dir.path() / "sorbel-oracle-trace.log";
  {
    // Leaves a file from before, so that the checks below can tell a fresh start from an append.
    std::ofstream old(file);
    old << "an earlier stage\n";
  }
  OracleTrace trace = oracle_trace_start("rel", dir.path());
  oracle_trace_line(trace, "first");
  // The search starts at the bracket that closes the time, because the elapsed milliseconds differ
  // from run to run.
  EXPECT_NE(ora_file_text(file).find("] [rel] first\n"), std::string::npos);
  EXPECT_EQ(ora_file_text(file).find("an earlier stage"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file-type bits. What is left must be read and write for the owner and
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Someone swaps the file for a link to another file: the trace does not write through it.
  const fs::path victim = dir.path() / "victim.txt";
  {
    std::ofstream v(victim);
    v << "keep\n";
  }
  fs::remove(file);
  fs::create_symlink(victim, file);
  // `trace` was started before the swap, so the link has to be noticed when a line is written, not
  // just when the trace starts.
  oracle_trace_line(trace, "second");
  EXPECT_EQ(ora_file_text(victim), "keep\n");

  // A new stage starts its own file in place of the link.
  OracleTrace next = oracle_trace_start("other", dir.path());
  oracle_trace_line(next, "third");
  // `is_symlink` examines the path itself without following it. With the unchanged victim below,
  // it shows that "third" went into a new regular file and not through the link.
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(ora_file_text(victim), "keep\n");
  EXPECT_NE(ora_file_text(file).find("[other] third"), std::string::npos);
}

// ---- The sink's column rules ----

TEST(OracleSinkColumns, CreateTableTypes) {
  // Type names match in any letter case, and a decimal's arguments are copied as written, spacing
  // included. Integer widths follow the largest value: 65535 has 5 digits, 4294967295 has 10, and
  // the UBIGINT maximum 18446744073709551615 has 20. Types with no counterpart in the mapping,
  // such as TIME, UUID and nested ones, become VARCHAR2(4000).
  const std::pair<const char*, const char*> cases[] = {
      {"decimal(18, 3)", "NUMBER(18, 3)"},  {"NUMERIC", "NUMBER"},
      {"DECIMAL(38,10)", "NUMBER(38,10)"},  {"BOOLEAN", "NUMBER(1)"},
      {"usmallint", "NUMBER(5)"},           {"UINTEGER", "NUMBER(10)"},
      {"BIGINT", "NUMBER(19)"},             {"UBIGINT", "NUMBER(20)"},
      {"HUGEINT", "NUMBER(38)"},            {"FLOAT", "BINARY_FLOAT"},
      {"DOUBLE", "BINARY_DOUBLE"},          {"DATE", "DATE"},
      {"TIMESTAMP_NS", "TIMESTAMP"},        {"TIMESTAMP WITH TIME ZONE", "TIMESTAMP WITH TIME ZONE"},
      {"BLOB", "BLOB"},                     {"TIME", "VARCHAR2(4000)"},
      {"UUID", "VARCHAR2(4000)"},           {"INTEGER[]", "VARCHAR2(4000)"},
      {"STRUCT(a INTEGER)", "VARCHAR2(4000)"},
  };
  for (const auto& [duck, oracle] : cases) EXPECT_EQ(oracle_column_type(duck), oracle) << duck;
  // A type ending in [] counts as complex, while an array of fixed length such as INTEGER[3] does
  // not. Of the timestamps, the one with a time zone is complex and TIMESTAMP_NS is simple.
  for (const char* complex : {"TIMESTAMP WITH TIME ZONE", "BLOB", "VARBINARY", "INTEGER[]", "VARCHAR[]", "STRUCT(a INT)",
                              "MAP(VARCHAR, INT)", "UNION(a INT)"})
    EXPECT_TRUE(oracle_type_is_complex(complex)) << complex;
  for (const char* simple : {"TIMESTAMP_NS", "TIME", "INTEGER[3]", "UUID", "JSON", "INTERVAL"})
    EXPECT_FALSE(oracle_type_is_complex(simple)) << simple;
}

TEST(OracleSinkColumns, BindPlans) {
  const std::vector<ColumnPair> usable = {{"a", "DATE"}, {"b", "INTEGER"}, {"c", "TIMESTAMP"}, {"d", "DECIMAL(20,4)"}};
  OracleBindPlan plan = oracle_bind_plan(usable);
  EXPECT_TRUE(plan.usable);
  // Binds and selects work in pairs: DuckDB prints a date or timestamp as text and Oracle parses
  // it back with the mask in the bind, so a format changed on one side must change on the other.
  // The six digits of %f match FF6. The decimal is sent as text to keep its exact digits, and its
  // bind needs no function.
  EXPECT_EQ(plan.binds, (std::vector<std::string>{"TO_DATE(:1, 'YYYY-MM-DD')", ":2",
                                                  "TO_TIMESTAMP(:3, 'YYYY-MM-DD HH24:MI:SS.FF6')", ":4"}));
  EXPECT_EQ(plan.selects, (std::vector<std::string>{"strftime(\"a\", '%Y-%m-%d') AS \"a\"", "\"b\"",
                                                    "strftime(\"c\", '%Y-%m-%d %H:%M:%S.%f') AS \"c\"",
                                                    "CAST(\"d\" AS VARCHAR) AS \"d\""}));
  // The BLOB in second place ends the plan. Column "a" stays in both lists and "c" is not reached,
  // so a caller must look at `usable` before using the lists, which may cover just the first
  // columns.
  const std::vector<ColumnPair> stopped = {{"a", "INTEGER"}, {"b", "BLOB"}, {"c", "DATE"}};
  plan = oracle_bind_plan(stopped);
  EXPECT_FALSE(plan.usable);
  EXPECT_EQ(plan.binds, std::vector<std::string>{":1"});
  EXPECT_EQ(plan.selects, std::vector<std::string>{"\"a\""});
  // For literals just the decimal is rewritten; the date and timestamp pass through the star
  // unchanged. A table without decimals needs no REPLACE clause and gets the bare star, even with
  // a BLOB among its columns.
  EXPECT_EQ(oracle_literal_select_list(usable), "* REPLACE (CAST(\"d\" AS VARCHAR) AS \"d\")");
  EXPECT_EQ(oracle_literal_select_list(stopped), "*");
}

}  // namespace
}  // namespace sorbel
