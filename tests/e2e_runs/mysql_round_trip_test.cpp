// The MySQL layer's round trips against MariaDB (tests/support/layer_round_trip.h): every type
// both ways, each with a NULL, its edge values and seeded random values, compared with what the
// mariadb client reads and what DuckDB holds for the same values.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/layer_round_trip.h"

namespace sorbel::e2e {
namespace {

using testing_layer::LayerPeer;
using testing_layer::RoundTripType;
using testing_layer::RoundTripValue;

// Binds the shared round-trip fixture to the MariaDB peer, so the helpers the tests call (sql,
// mariadb, props, run) come from the base. The only addition is the server's time zone, which the
// timestamp entries below depend on.
class MariaDbRoundTrip : public testing_layer::LayerRoundTrip<LayerPeer::MariaDb> {
 protected:
  void SetUp() override {
    LayerRoundTrip::SetUp();
    // A skip raised in the base SetUp returns only from that function, so it is checked here
    // before any SQL is sent. SET GLOBAL reaches only sessions opened afterwards, so it has to run
    // before a test connects to move TIMESTAMP values.
    if (!IsSkipped()) sql("SET GLOBAL time_zone = '+00:00'");
  }
};

std::string my_text(std::string_view text) { return testing_layer::round_trip_text(LayerPeer::MariaDb, text); }

// The same text read by MariaDB (as a plain literal, which the column converts) and as `duck`
// by DuckDB.
RoundTripValue my_lit(std::string_view text, std::string_view duck) {
  // Builds one value as two SQL expressions, one for each engine. my_lit("255", "UTINYINT") pairs
  // MariaDB's text literal 255 with a DuckDB CAST of the same text to UTINYINT.
  return {my_text(text), fmt::format("CAST({} AS {})", testing_layer::duck_text(text), duck)};
}
// For values the two engines spell differently, such as 1 against true, or a UTC datetime against
// text with an offset.
RoundTripValue my_lit2(std::string_view my, std::string_view duck_text, std::string_view duck) {
  return {my_text(my), fmt::format("CAST({} AS {})", testing_layer::duck_text(duck_text), duck)};
}

// Both ends are included, and lo must not exceed hi. Each call advances rng, so adding or
// reordering draws changes the values that follow under the same seed.
std::int64_t my_uniform(std::mt19937_64& rng, std::int64_t lo, std::int64_t hi) {
  return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
}

// Each entry gives a name, the MariaDB column type, the DuckDB type, the edge values and, for
// some, a generator of random values. An entry whose type does not map back to itself clears read
// or write, so it is tested in one direction only.
std::vector<RoundTripType> mariadb_types() {
  std::vector<RoundTripType> t;
  // Captures t by reference because it runs only inside this function. The generator it stores
  // copies its captures instead, since it is called after this function has returned and its
  // parameters are gone.
  auto ints = [&](std::string name, std::string my, std::string duck, std::int64_t lo, std::int64_t hi) {
    t.push_back({name, my, duck, {my_lit(std::to_string(lo), duck), my_lit(std::to_string(hi), duck), my_lit("0", duck)},
                 [=](std::mt19937_64& rng) { return my_lit(std::to_string(my_uniform(rng, lo, hi)), duck); }});
  };
  // tinyint(1) is read as BOOLEAN; its write is the test of its own below.
  RoundTripType flag{"bool", "tinyint(1)", "BOOLEAN", {my_lit2("1", "true", "BOOLEAN"), my_lit2("0", "false", "BOOLEAN")}};
  flag.write = false;
  t.push_back(flag);
  ints("int1", "tinyint", "TINYINT", -128, 127);
  ints("uint1", "tinyint unsigned", "UTINYINT", 0, 255);
  ints("int2", "smallint", "SMALLINT", -32768, 32767);
  ints("uint2", "smallint unsigned", "USMALLINT", 0, 65535);
  ints("int4", "int", "INTEGER", -2147483648LL, 2147483647LL);
  ints("uint4", "int unsigned", "UINTEGER", 0, 4294967295LL);
  ints("int8", "bigint", "BIGINT", INT64_MIN, INT64_MAX);
  // Kept out of ints, whose bounds are signed 64-bit. 9223372036854775808 is 2^63, the first value
  // a signed conversion would get wrong, and rng() itself covers the full unsigned range.
  t.push_back({"uint8", "bigint unsigned", "UBIGINT",
               {my_lit("0", "UBIGINT"), my_lit("18446744073709551615", "UBIGINT"), my_lit("9223372036854775808", "UBIGINT")},
               [](std::mt19937_64& rng) { return my_lit(std::to_string(rng()), "UBIGINT"); }});
  // The edges are the ends of a signed 24-bit integer, -2^23 and 2^23 - 1. DuckDB has no such
  // type, and its INTEGER is already paired with int in the int4 entry, so this one is only read.
  RoundTripType medium{"int3", "mediumint", "INTEGER", {my_lit("-8388608", "INTEGER"), my_lit("8388607", "INTEGER")}};
  medium.write = false;
  t.push_back(medium);
  t.push_back({"decimal38", "decimal(38,10)", "DECIMAL(38,10)",
               {my_lit("9999999999999999999999999999.9999999999", "DECIMAL(38,10)"),
                my_lit("-9999999999999999999999999999.9999999999", "DECIMAL(38,10)"), my_lit("0.0000000001", "DECIMAL(38,10)"),
                my_lit("0", "DECIMAL(38,10)")},
               [](std::mt19937_64& rng) {
                 // The number is built digit by digit because 28 whole and 10 fraction digits fit
                 // no built-in integer, and going through a double would round them.
                 std::string v = rng() % 2 ? "-" : "";
                 for (int i = 0; i < 28; ++i) v += static_cast<char>('0' + rng() % 10);
                 v += ".";
                 for (int i = 0; i < 10; ++i) v += static_cast<char>('0' + rng() % 10);
                 return my_lit(v, "DECIMAL(38,10)");
               }});
  // Wider than DuckDB's decimals: read as the narrowest DECIMAL that holds the values, which a
  // double would round. MariaDB pads each value to the declared scale; the zeros count only where
  // the values fit in 38 digits with them.
  auto wide = [&](std::string name, std::string my, std::string duck, std::vector<std::string> values,
                  int whole_digits, int fraction_digits) {
    RoundTripType type{name, my, duck, {}};
    for (const std::string& v : values) type.edges.push_back(my_lit(v, duck));
    // Copies the digit counts and the type name, as the generator outlives this call of wide.
    type.random = [=](std::mt19937_64& rng) {
      return my_lit(testing_layer::random_decimal_text(rng, whole_digits, fraction_digits), duck);
    };
    type.write = false;
    t.push_back(type);
  };
  // The second value sets the expected type: 23 whole digits and 2 decimals make DECIMAL(25,2).
  // Random values ask for only 20 whole digits, so they cannot widen it.
  wide("decimal50", "decimal(50,2)", "DECIMAL(25,2)", {"1.5", "-12345678901234567890123.45"}, 20, 2);
  // Exactly at the limit: 8 whole digits plus the declared 30 decimals make 38. Even 99999999,
  // padded with 30 zeros, still fits, so the scale stays at 30.
  wide("decimal65", "decimal(65,30)", "DECIMAL(38,30)",
       {"12345678.123456789012345678901234567890", "-0.000000000000000000000000000001", "0", "99999999"}, 8, 30);
  wide("decimal65_whole", "decimal(65,0)", "DECIMAL(38,0)",
       {"99999999999999999999999999999999999999", "-99999999999999999999999999999999999999", "0"}, 37, 0);
  // HUGEINT is written as decimal(39,0).
  RoundTripType huge{"hugeint", "decimal(39,0)", "HUGEINT",
                     {my_lit("170141183460469231731687303715884105727", "HUGEINT"),
                      my_lit("-170141183460469231731687303715884105727", "HUGEINT")}};
  // The edges are 2^127 - 1 and its negative, 39 digits each. That is one digit more than DuckDB's
  // widest decimal, so the column would not come back as the same type.
  huge.read = false;
  t.push_back(huge);
  // Values whose six-digit text is another float (1.0000001 shows as 1), and random floats.
  t.push_back({"float", "float", "FLOAT",
               {my_lit("3.40282e38", "FLOAT"), my_lit("-1.17549e-38", "FLOAT"), my_lit("0.1", "FLOAT"),
                my_lit("123456", "FLOAT"), my_lit("1.0000001", "FLOAT"), my_lit("0.1234567", "FLOAT"),
                my_lit("16777216", "FLOAT"), my_lit("-3.4028234e38", "FLOAT"), my_lit("1.1754944e-38", "FLOAT")},
               [](std::mt19937_64& rng) { return my_lit(testing_layer::random_float_text(rng, true), "FLOAT"); }});
  // The edges are the largest finite doubles, the smallest normal one, and 0.30000000000000004,
  // which needs all 17 significant digits to differ from 0.3.
  t.push_back({"double", "double", "DOUBLE",
               {my_lit("1.7976931348623157e308", "DOUBLE"), my_lit("-1.7976931348623157e308", "DOUBLE"),
                my_lit("2.2250738585072014e-308", "DOUBLE"), my_lit("0.1", "DOUBLE"), my_lit("0.30000000000000004", "DOUBLE")},
               // MariaDB keeps no subnormals, infinities, NaN or negative zero.
               [](std::mt19937_64& rng) { return my_lit(testing_layer::random_double_text(rng, true), "DOUBLE"); }});
  t.push_back({"text", "longtext", "VARCHAR", testing_layer::hostile_text_values(LayerPeer::MariaDb),
               [](std::mt19937_64& rng) {
                 // Drawn once and used on both sides; calling random_text for each expression
                 // would compare two different strings.
                 const std::string s = testing_layer::random_text(rng);
                 return RoundTripValue{my_text(s), testing_layer::duck_text(s)};
               }});
  t.push_back({"varchar40", "varchar(40)", "VARCHAR", {my_lit("trailing  ", "VARCHAR"), my_lit("", "VARCHAR"), my_lit(" ", "VARCHAR")}});
  // CHAR(n) hands its value back without trailing spaces.
  RoundTripType fixed{"char3", "char(3)", "VARCHAR", {my_lit2("ab ", "ab", "VARCHAR"), my_lit2(" a", " a", "VARCHAR")}};
  // Only read, since "ab " comes back as "ab" while the leading space of " a" is kept.
  fixed.write = false;
  t.push_back(fixed);
  t.push_back({"date", "date", "DATE",
               {my_lit("0001-01-01", "DATE"), my_lit("1000-01-01", "DATE"), my_lit("2024-02-29", "DATE"), my_lit("9999-12-31", "DATE")},
               [](std::mt19937_64& rng) {
                 // Days counted from 1970-01-01: -719162 is 0001-01-01 and 2932896 is 9999-12-31,
                 // the same ends as the edge values.
                 return my_lit(testing_layer::civil_date(my_uniform(rng, -719162, 2932896), false), "DATE");
               }});
  // Random values are microseconds of a day, up to 86399999999, which is 23:59:59.999999. 24:00:00
  // lies just past that, so only the edge list covers it.
  t.push_back({"time", "time(6)", "TIME",
               {my_lit("00:00:00", "TIME"), my_lit("23:59:59.999999", "TIME"), my_lit("24:00:00", "TIME")},
               [](std::mt19937_64& rng) { return my_lit(testing_layer::clock_text(my_uniform(rng, 0, 86399999999)), "TIME"); }});
  t.push_back({"datetime", "datetime(6)", "TIMESTAMP",
               {my_lit("0001-01-01 00:00:00", "TIMESTAMP"), my_lit("1000-01-01 00:00:00", "TIMESTAMP"),
                my_lit("9999-12-31 23:59:59.999999", "TIMESTAMP")},
               [](std::mt19937_64& rng) {
                 return my_lit(fmt::format("{} {}", testing_layer::civil_date(my_uniform(rng, -719162, 2932896), false),
                                        testing_layer::clock_text(my_uniform(rng, 0, 86399999999))),
                            "TIMESTAMP");
               }});
  // A TIMESTAMP WITH TIME ZONE is written as its UTC datetime.
  RoundTripType zoned_write{"timestamptz", "datetime(6)", "TIMESTAMPTZ",
                            {my_lit2("2024-06-01 10:00:00", "2024-06-01 12:00:00+02", "TIMESTAMPTZ"),
                             my_lit2("1969-12-31 23:59:59.999999", "1969-12-31 23:59:59.999999+00", "TIMESTAMPTZ")}};
  // 12:00 at +02 must land as 10:00. The other edge is one microsecond before the epoch, where
  // rounding a negative count the wrong way would show. A datetime reads back as a plain
  // TIMESTAMP, so reading is left out.
  zoned_write.read = false;
  t.push_back(zoned_write);
  // TIMESTAMP is read in the session's UTC, as a TIMESTAMP WITH TIME ZONE.
  RoundTripType zoned_read{"timestamp3", "timestamp(3) NULL", "TIMESTAMPTZ",
                           {my_lit2("1970-01-01 00:00:01", "1970-01-01 00:00:01+00", "TIMESTAMPTZ"),
                            my_lit2("2038-01-19 03:14:07.999", "2038-01-19 03:14:07.999+00", "TIMESTAMPTZ"),
                            my_lit2("2024-06-01 12:00:00.125", "2024-06-01 12:00:00.125+00", "TIMESTAMPTZ")}};
  // The first two edges are the ends of the classic TIMESTAMP range, from one second after the
  // epoch to the last second of a signed 32-bit count. The expected +00 offsets hold only with the
  // time zone set in SetUp.
  zoned_read.write = false;
  t.push_back(zoned_read);
  RoundTripType year{"year", "year", "INTEGER", {my_lit("1901", "INTEGER"), my_lit("2155", "INTEGER")}};
  year.write = false;
  t.push_back(year);
  // Given as raw expressions, because text would be stored by its character codes instead of as
  // bits. Four bits fill the low end of one byte, so b'1010' is 0A.
  RoundTripType bits{"bit4", "bit(4)", "BLOB", {{"b'1010'", "unhex('0A')"}, {"b'0000'", "unhex('00')"}}};
  bits.write = false;
  t.push_back(bits);
  // A single bit is expected as BOOLEAN, unlike the wider bit(4) above, which is a BLOB.
  RoundTripType bit{"bit1", "bit(1)", "BOOLEAN", {{"b'1'", "true"}, {"b'0'", "false"}}};
  bit.write = false;
  t.push_back(bit);
  // Covers an empty value, which must stay distinct from NULL, and bytes that are no valid text: a
  // zero byte and FF.
  RoundTripType varbinary{"varbinary", "varbinary(8)", "BLOB", {{"X''", "''::BLOB"}, {"X'00FF10'", "unhex('00FF10')"}}};
  varbinary.write = false;
  t.push_back(varbinary);
  t.push_back(testing_layer::hex_literal_blob_type("blob", "longblob"));
  RoundTripType kind{"enum", "enum('a','b c')", "VARCHAR", {my_lit("a", "VARCHAR"), my_lit("b c", "VARCHAR")}};
  kind.write = false;
  t.push_back(kind);
  // MariaDB's json is a checked longtext: written from JSON, read as text.
  RoundTripType doc_write{"json_in", "json", "JSON", {my_lit(R"({"k": [1, 2]})", "JSON"), my_lit("null", "JSON"), my_lit(R"("\\.")", "JSON")}};
  // Here null is the JSON value, not an SQL NULL. The last value is a JSON string with an escaped
  // backslash, which is lost if the SQL literal does not escape it again.
  doc_write.read = false;
  t.push_back(doc_write);
  RoundTripType doc_read{"json_out", "json", "VARCHAR", {my_lit(R"({"k": [1, 2]})", "VARCHAR"), my_lit(R"("a\"b")", "VARCHAR")}};
  // Compared as plain text, so the spacing inside the document and the escaped quotes must come
  // back unchanged.
  doc_read.write = false;
  t.push_back(doc_read);
  RoundTripType uuid{"uuid", "char(36)", "UUID",
                     {my_lit("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "UUID"), my_lit("00000000-0000-0000-0000-000000000000", "UUID")}};
  uuid.read = false;
  t.push_back(uuid);
  return t;
}

TEST_F(MariaDbRoundTrip, EveryTypeReadsTheSameBothWays) { round_trip(mariadb_types()); }

// A NULL boolean is written as NULL, not as false.
TEST_F(MariaDbRoundTrip, ANullBooleanIsWrittenAsNull) {
  // The same values as the bool entry in mariadb_types, whose write is turned off there; this runs
  // the write direction alone.
  write_round_trip({RoundTripType{"bool", "tinyint(1)", "BOOLEAN", {my_lit2("1", "true", "BOOLEAN"), my_lit2("0", "false", "BOOLEAN")}}},
                   testing_layer::round_trip_size());
}

// MariaDB holds no NaN and no infinity: the write fails naming the column, and the table stays.
TEST_F(MariaDbRoundTrip, NotANumberAndTheInfinitiesAreRefusedNamingTheColumn) {
  for (const std::string value : {"NaN", "Infinity", "-Infinity"}) {
    SCOPED_TRACE(value);
    // The file left by the previous value already holds table t, and CREATE TABLE would fail on
    // it.
    std::filesystem::remove(dir_.path() / "nan.duckdb");
    ASSERT_NO_FATAL_FAILURE(run_script(
        duck_bin_script("nan.duckdb"), "nan.sql",
        fmt::format("CREATE TABLE t (id INTEGER, ratio DOUBLE); INSERT INTO t VALUES (1, 0.5), (2, '{}'::DOUBLE);\n", value)));
    // Starts each value from one known row. Row 1 of the source is a valid 0.5, so a partly
    // applied append would show up next to the 9.
    sql("DROP TABLE IF EXISTS ratios; CREATE TABLE ratios (id int, ratio double); INSERT INTO ratios VALUES (9, 9.5)");
    ProcResult r = run("src.duckdb", R"({"database": "nan.duckdb", "tableName": "t"})", "snk.mariadb",
                       props(R"("tableName": "ratios", "mode": "append")"));
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    const std::string shown = r.out + r.err;
    EXPECT_NE(shown.find("Out (out)"), std::string::npos) << shown;
    EXPECT_NE(shown.find("ratio"), std::string::npos) << shown;
    // A bare NaN in an INSERT is taken by the server for a column name. The refusal must not be
    // that error, which could also mention the column.
    EXPECT_EQ(shown.find("Unknown column"), std::string::npos) << shown;
    EXPECT_EQ(mariadb("SELECT * FROM ratios"), "9\t9.5\n");
  }
}

// A text mark compares as DuckDB orders texts: "k4 " comes after "k4", so a second incremental run
// reads it.
TEST_F(MariaDbRoundTrip, ATextMarkReadsAValueThatDiffersOnlyByTrailingSpaces) {
  // utf8mb4_bin pads with spaces when comparing, so the server itself treats 'k4 ' and 'k4' as
  // equal, and a plain k > 'k4' there would miss the new row.
  sql("DROP TABLE IF EXISTS marks; CREATE TABLE marks (k varchar(10)) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;"
      "INSERT INTO marks VALUES ('k1'), ('k4')");
  const std::string pipeline = R"({"nodes":[
    {"id":"src","type":"source","position":{"x":0,"y":0},"data":{"label":"In","componentId":"src.mariadb",
     "properties":)" + props(R"("tableName": "marks")") + R"(}},
    {"id":"fresh","type":"transform","position":{"x":1,"y":0},"data":{"label":"Fresh","componentId":"xf.incremental",
     "properties":{"column":"k"}}},
    {"id":"out","type":"sink","position":{"x":2,"y":0},"data":{"label":"Out","componentId":"snk.csv",
     "properties":{"path":"out.csv"}}}],
    "edges":[{"id":"e1","source":"src","target":"fresh"},{"id":"e2","source":"fresh","target":"out"}]})";
  // Leaves 'k4' as the mark. The second run uses the same pipeline text and must start from that
  // mark.
  ProcResult first = run_pipeline(pipeline);
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  // One row on each side of the mark: 'k4 ' must be read, and 'k0', which sorts below it, must
  // not.
  sql("INSERT INTO marks VALUES ('k4 '), ('k0')");
  ProcResult second = run_pipeline(pipeline);
  ASSERT_EQ(second.code, 0) << second.out << second.err;
  // The count is of rows read from MariaDB, so it also shows that the mark is applied at the
  // source, not after fetching all four rows.
  EXPECT_NE(second.out.find("mariadb: read 1 row"), std::string::npos) << second.out;
  const std::vector<std::string> lines = lines_of(read_text(dir_.path() / "out.csv"));
  // The header and one row. This stops the test before lines[1] is read from a shorter file.
  ASSERT_EQ(lines.size(), 2u) << read_text(dir_.path() / "out.csv");
  EXPECT_NE(lines[1].find("k4 "), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace sorbel::e2e
