// The PostgreSQL layer's round trips (tests/support/layer_round_trip.h): every type both ways,
// each with a NULL, its edge values and seeded random values, compared with what psql reads and
// what DuckDB holds for the same values.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/layer_round_trip.h"

namespace sorbel::e2e {
namespace {

using testing_layer::RoundTripType;
using testing_layer::RoundTripValue;

// Builds the table of PostgreSQL column types and runs the whole of it through the shared
// round-trip fixture in one test. An entry names a server type and a DuckDB type and lists its
// edge values as pairs of SQL expressions, one for each engine; many entries add a generator that
// makes more pairs from a random engine. The helpers write the pairs, and postgres_types gathers
// the entries and marks those that are only read or are compared as the server's text. The two
// halves of a pair must mean the same value, or the comparison fails for a reason that has nothing
// to do with the layer. The test has to create the enum before the table is used, because one
// entry casts to it.
class PostgresRoundTrip : public testing_layer::LayerRoundTrip<testing_layer::LayerPeer::Postgres> {};

// The result goes into DuckDB's CAST as well as PostgreSQL's, so it must be a literal that both
// engines parse.
std::string pg_text(std::string_view text) { return testing_layer::round_trip_text(testing_layer::LayerPeer::Postgres, text); }

// The same text read as `pg` by PostgreSQL and as `duck` by DuckDB.
RoundTripValue pg_cast(std::string_view text, std::string_view pg, std::string_view duck) {
  // Numbers travel as text too: "0" as smallint becomes the literal followed by ::smallint on one
  // side and CAST(literal AS SMALLINT) on the other.
  return {fmt::format("{}::{}", pg_text(text), pg), fmt::format("CAST({} AS {})", pg_text(text), duck)};
}
// For values the two engines spell differently, such as 4713-01-01 BC and -4712-01-01. Both values
// come first, then both types; all four are string views, so swapped arguments still compile.
RoundTripValue pg_cast2(std::string_view pg_value, std::string_view duck_value, std::string_view pg, std::string_view duck) {
  return {fmt::format("{}::{}", pg_text(pg_value), pg), fmt::format("CAST({} AS {})", pg_text(duck_value), duck)};
}

// Both ends are included and lo must not exceed hi. The distribution keeps nothing between calls,
// so the result depends only on the state of rng.
std::int64_t pg_uniform(std::mt19937_64& rng, std::int64_t lo, std::int64_t hi) {
  return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
}

// A day from 4714 BC to 9909 AD, in PostgreSQL's and DuckDB's spellings of its year.
struct PgDay {
  // pg holds the date without its era, and duck holds the year as a signed number in which 1 BC is
  // 0, so 44 BC is -0043.
  std::string pg, duck;
  // Kept apart from pg because the era must come last, after any clock and zone.
  bool bc;
};
PgDay pg_random_day(std::mt19937_64& rng, std::int64_t* days = nullptr) {
  const std::int64_t d = pg_uniform(rng, -2440000, 2900000);
  if (days) *days = d;
  std::string pg = testing_layer::civil_date(d, true);
  const bool bc = pg.ends_with(" BC");
  // Cuts the three characters of " BC", so that a caller can put a clock after the date and still
  // end with the era.
  if (bc) pg.resize(pg.size() - 3);
  return {pg, testing_layer::civil_date(d, false), bc};
}

// Joins a random day and a random clock; the day is drawn first, and changing that order changes
// what a given seed yields.
RoundTripValue pg_random_stamp(std::mt19937_64& rng, bool zone) {
  const PgDay day = pg_random_day(rng);
  // A day has 24 * 3600 * 1000000 = 86400000000 microseconds, so the upper bound is the last one,
  // 23:59:59.999999.
  const std::string clock = testing_layer::clock_text(pg_uniform(rng, 0, 86399999999));
  // PostgreSQL reads a timestamptz without an offset in the session's time zone; an explicit +00
  // keeps the instant the same whatever that setting is.
  const std::string z = zone ? "+00" : "";
  // PostgreSQL gets date, clock, offset and then era, as in "0044-03-15 12:00:00+00 BC", where
  // DuckDB gets "-0043-03-15 12:00:00+00".
  return pg_cast2(fmt::format("{} {}{}{}", day.pg, clock, z, day.bc ? " BC" : ""), fmt::format("{} {}{}", day.duck, clock, z),
               zone ? "timestamptz" : "timestamp", zone ? "TIMESTAMPTZ" : "TIMESTAMP");
}

// Returns the elements without brackets, so the same text fits PostgreSQL's ARRAY[...] and
// DuckDB's [...]. With n = 0 it is empty, and the caller's cast has to supply the type.
std::string pg_int_list(std::mt19937_64& rng, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    // About one element in five is NULL, and no number is drawn for it.
    out += rng() % 5 == 0 ? std::string("NULL") : std::to_string(pg_uniform(rng, -2147483648LL, 2147483647LL));
  }
  return out;
}

// Each entry is filled by position: name, server type, DuckDB type, edges and, where there is one,
// the generator. Entries without a generator rest on their edge values alone.
std::vector<RoundTripType> postgres_types() {
  std::vector<RoundTripType> t;
  // Adds an integer type with its lowest value, its highest and zero as edges. The generator
  // copies the bounds and type names, since it is called after this lambda has returned and
  // references to the parameters would dangle.
  auto ints = [&](std::string name, std::string pg, std::string duck, std::int64_t lo, std::int64_t hi) {
    t.push_back({name, pg, duck, {pg_cast(std::to_string(lo), pg, duck), pg_cast(std::to_string(hi), pg, duck), pg_cast("0", pg, duck)},
                 [=](std::mt19937_64& rng) { return pg_cast(std::to_string(pg_uniform(rng, lo, hi)), pg, duck); }});
  };
  t.push_back({"bool", "boolean", "BOOLEAN", {pg_cast("true", "boolean", "BOOLEAN"), pg_cast("false", "boolean", "BOOLEAN")}});
  ints("int2", "smallint", "SMALLINT", -32768, 32767);
  ints("int4", "integer", "INTEGER", -2147483648LL, 2147483647LL);
  ints("int8", "bigint", "BIGINT", INT64_MIN, INT64_MAX);
  // An oid is an unsigned 32-bit number: its top value, 4294967295, is beyond INTEGER, hence
  // UINTEGER.
  ints("oid", "oid", "UINTEGER", 0, 4294967295LL);
  // 38 digits with 10 after the point leave 28 before it, and the first two edges fill them all.
  t.push_back({"numeric38", "numeric(38,10)", "DECIMAL(38,10)",
               {pg_cast("9999999999999999999999999999.9999999999", "numeric(38,10)", "DECIMAL(38,10)"),
                pg_cast("-9999999999999999999999999999.9999999999", "numeric(38,10)", "DECIMAL(38,10)"),
                pg_cast("0.0000000001", "numeric(38,10)", "DECIMAL(38,10)"), pg_cast("0", "numeric(38,10)", "DECIMAL(38,10)")},
               [](std::mt19937_64& rng) {
                 // The value is put together digit by digit as text, because a double carries only
                 // about 17 significant digits and would lose the rest. Leading zeros may occur
                 // and do not change the value.
                 std::string v = rng() % 2 ? "-" : "";
                 for (int i = 0; i < 28; ++i) v += static_cast<char>('0' + rng() % 10);
                 v += ".";
                 for (int i = 0; i < 10; ++i) v += static_cast<char>('0' + rng() % 10);
                 return pg_cast(v, "numeric(38,10)", "DECIMAL(38,10)");
               }});
  // A numeric without a precision, or wider than 38 digits, reads as the narrowest DECIMAL that
  // holds its values (a double would round them), so it is only read: DuckDB writes a DECIMAL back
  // as numeric(p,s). NaN and the infinities, which no DECIMAL holds, fail the read (see the values
  // test).
  auto wide = [&](std::string name, std::string pg, std::string duck, std::vector<std::string> values, int whole_digits,
                  int fraction_digits) {
    RoundTripType type{name, pg, duck, {}};
    for (const std::string& v : values) type.edges.push_back(pg_cast2(v, v, pg, duck));
    // Captures by copy, because the generator outlives the call that made it.
    type.random = [=](std::mt19937_64& rng) {
      const std::string v = testing_layer::random_decimal_text(rng, whole_digits, fraction_digits);
      return pg_cast2(v, v, pg, duck);
    };
    type.write = false;
    // The list takes a copy, so the flags and the generator must be set before this line.
    t.push_back(type);
  };
  // The edges need 20 digits before the point and 18 after it, together 38, which makes
  // DECIMAL(38,18) the narrowest type that fits. The generator asks for 19 and 17, inside both
  // limits.
  wide("numeric", "numeric", "DECIMAL(38,18)",
       {"12345678901234567890", "99999999999999999999.999999999999999999", "-0.000000000000000001", "0", "1.5"}, 19, 17);
  // The declared precision of 60 is more than a DECIMAL can have, but the values need only 18 + 20
  // = 38 digits.
  wide("numeric60", "numeric(60,20)", "DECIMAL(38,20)",
       {"999999999999999999.99999999999999999999", "-1", "0.00000000000000000001"}, 18, 20);
  // The edges are the largest finite values, the smallest subnormal (1.4e-45), the smallest normal
  // (1.17549435e-38), a fraction with no exact binary form, negative zero and the special values.
  // Negative zero compares equal to zero, so a lost sign shows only in its text or bits.
  t.push_back({"real", "real", "FLOAT",
               {pg_cast("3.4028235e38", "real", "FLOAT"), pg_cast("-3.4028235e38", "real", "FLOAT"), pg_cast("1.4e-45", "real", "FLOAT"),
                pg_cast("1.17549435e-38", "real", "FLOAT"), pg_cast("0.1", "real", "FLOAT"), pg_cast("-0", "real", "FLOAT"),
                pg_cast("NaN", "real", "FLOAT"), pg_cast("Infinity", "real", "FLOAT"), pg_cast("-Infinity", "real", "FLOAT")},
               [](std::mt19937_64& rng) { return pg_cast(testing_layer::random_float_text(rng), "real", "FLOAT"); }});
  // As for real, with the limits of a double. 0.30000000000000004 needs 17 significant digits;
  // printed with 15 it would turn into 0.3.
  t.push_back({"float8", "double precision", "DOUBLE",
               {pg_cast("1.7976931348623157e308", "float8", "DOUBLE"), pg_cast("-1.7976931348623157e308", "float8", "DOUBLE"),
                pg_cast("5e-324", "float8", "DOUBLE"), pg_cast("2.2250738585072014e-308", "float8", "DOUBLE"),
                pg_cast("0.1", "float8", "DOUBLE"), pg_cast("0.30000000000000004", "float8", "DOUBLE"), pg_cast("-0", "float8", "DOUBLE"),
                pg_cast("NaN", "float8", "DOUBLE"), pg_cast("Infinity", "float8", "DOUBLE"), pg_cast("-Infinity", "float8", "DOUBLE")},
               [](std::mt19937_64& rng) { return pg_cast(testing_layer::random_double_text(rng), "float8", "DOUBLE"); }});
  t.push_back({"text", "text", "VARCHAR", testing_layer::hostile_text_values(testing_layer::LayerPeer::Postgres),
               [](std::mt19937_64& rng) {
                 const std::string s = testing_layer::random_text(rng);
                 // Each engine gets a literal made for it, with no cast around it.
                 return RoundTripValue{pg_text(s), testing_layer::duck_text(s)};
               }});
  // An explicit cast to varchar(8) silently cuts longer text, while DuckDB ignores the length, so
  // the values stay within eight characters. The last one has a backslash and a dot, which COPY's
  // text format reads as the end of the data, then a line break and a quote.
  t.push_back({"varchar8", "varchar(8)", "VARCHAR",
               {pg_cast("abcdefgh", "varchar(8)", "VARCHAR"), pg_cast("", "varchar(8)", "VARCHAR"),
                pg_cast(" \\.\r\n\"", "varchar(8)", "VARCHAR")}});
  // character(n) is padded on the server and read without its padding, as the extension does; a
  // DuckDB text written to it is padded, so it is only read.
  RoundTripType padded{"char4", "character(4)", "VARCHAR",
                       {pg_cast2("ab", "ab", "character(4)", "VARCHAR"), pg_cast2(" a", " a", "character(4)", "VARCHAR"),
                        pg_cast2("abcd", "abcd", "character(4)", "VARCHAR"), pg_cast2("", "", "character(4)", "VARCHAR")}};
  padded.write = false;
  t.push_back(padded);
  t.push_back({"name", "name", "VARCHAR", {pg_cast("a name", "name", "VARCHAR")}});
  // PostgreSQL has no year zero, so 1 BC pairs with 0000, 44 BC with -0043 and 4713 BC with -4712.
  // 5874897-12-31 is the last finite date PostgreSQL holds.
  t.push_back({"date", "date", "DATE",
               {pg_cast2("4713-01-01 BC", "-4712-01-01", "date", "DATE"), pg_cast2("0044-03-15 BC", "-0043-03-15", "date", "DATE"),
                pg_cast2("0001-12-31 BC", "0000-12-31", "date", "DATE"), pg_cast("0001-01-01", "date", "DATE"),
                pg_cast("2024-02-29", "date", "DATE"), pg_cast("9999-12-31", "date", "DATE"),
                pg_cast("5874897-12-31", "date", "DATE"), pg_cast("infinity", "date", "DATE"), pg_cast("-infinity", "date", "DATE")},
               [](std::mt19937_64& rng) {
                 const PgDay d = pg_random_day(rng);
                 return pg_cast2(d.pg + (d.bc ? " BC" : ""), d.duck, "date", "DATE");
               }});
  // 24:00:00 is a value of its own, distinct from 00:00:00. The generator stops one microsecond
  // short of it, so only the edge covers it.
  t.push_back({"time", "time", "TIME",
               {pg_cast("00:00:00", "time", "TIME"), pg_cast("23:59:59.999999", "time", "TIME"), pg_cast("24:00:00", "time", "TIME"),
                pg_cast("12:34:56.5", "time", "TIME")},
               [](std::mt19937_64& rng) {
                 return pg_cast(testing_layer::clock_text(pg_uniform(rng, 0, 86399999999)), "time", "TIME");
               }});
  t.push_back({"timetz", "timetz", "TIMETZ",
               {pg_cast("12:00:00+14", "timetz", "TIMETZ"), pg_cast("00:00:00-15:59", "timetz", "TIMETZ"),
                pg_cast("23:59:59.999999+00", "timetz", "TIMETZ"), pg_cast("01:02:03.5-05:30", "timetz", "TIMETZ")},
               [](std::mt19937_64& rng) {
                 // Minutes: 959 is 15 * 60 + 59, the offset 15:59 that one of the edges also uses.
                 const std::int64_t offset = pg_uniform(rng, -959, 959);
                 // The sign is printed apart from the hours, because -30 / 60 is 0 and would lose
                 // it: -30 gives -00:30 and -330 gives -05:30.
                 return pg_cast(fmt::format("{}{}{:02}:{:02}", testing_layer::clock_text(pg_uniform(rng, 0, 86399999999)),
                                         offset < 0 ? '-' : '+', std::abs(offset) / 60, std::abs(offset) % 60),
                             "timetz", "TIMETZ");
               }});
  // DuckDB counts microseconds from 1970 in 64 bits, which run out in January 294247, so the last
  // finite edge is the end of the last full year.
  t.push_back({"timestamp", "timestamp", "TIMESTAMP",
               {pg_cast2("4713-01-01 00:00:00 BC", "-4712-01-01 00:00:00", "timestamp", "TIMESTAMP"),
                pg_cast2("0044-03-15 12:00:00.5 BC", "-0043-03-15 12:00:00.5", "timestamp", "TIMESTAMP"),
                pg_cast("1970-01-01 00:00:00", "timestamp", "TIMESTAMP"),
                pg_cast("2024-01-01 01:02:03.456789", "timestamp", "TIMESTAMP"),
                pg_cast("294246-12-31 23:59:59.999999", "timestamp", "TIMESTAMP"), pg_cast("infinity", "timestamp", "TIMESTAMP"),
                pg_cast("-infinity", "timestamp", "TIMESTAMP")},
               [](std::mt19937_64& rng) { return pg_random_stamp(rng, false); }});
  // The offset only fixes the instant and is not stored: 12:00:00+02 is 10:00 UTC. The edge in
  // 1969 is one microsecond before the epoch, a count of -1.
  t.push_back({"timestamptz", "timestamptz", "TIMESTAMPTZ",
               {pg_cast("2024-06-01 12:00:00+02", "timestamptz", "TIMESTAMPTZ"),
                pg_cast2("0044-03-15 12:00:00+00 BC", "-0043-03-15 12:00:00+00", "timestamptz", "TIMESTAMPTZ"),
                pg_cast("1969-12-31 23:59:59.999999+00", "timestamptz", "TIMESTAMPTZ"),
                pg_cast("infinity", "timestamptz", "TIMESTAMPTZ"), pg_cast("-infinity", "timestamptz", "TIMESTAMPTZ")},
               [](std::mt19937_64& rng) { return pg_random_stamp(rng, true); }});
  // Both engines keep months, days and microseconds apart. 178000000 years are 2136000000 months,
  // just inside 32 bits, and 2562047788:00:54.775807 is 9223372036854775807 microseconds, the top
  // of 64 bits.
  t.push_back({"interval", "interval", "INTERVAL",
               {pg_cast2("1 year 2 mons -3 days 04:05:06.5", "1 year 2 months -3 days 04:05:06.5", "interval", "INTERVAL"),
                pg_cast2("178000000 years", "178000000 years", "interval", "INTERVAL"),
                pg_cast2("-178000000 years", "-178000000 years", "interval", "INTERVAL"),
                pg_cast2("00:00:00.000001", "00:00:00.000001", "interval", "INTERVAL"),
                pg_cast2("-00:00:00.000001", "-00:00:00.000001", "interval", "INTERVAL"),
                {"'2562047788:00:54.775807'::interval", "to_microseconds(9223372036854775807)"},
                pg_cast2("0", "0 days", "interval", "INTERVAL")},
               [](std::mt19937_64& rng) {
                 // The three fields take their signs independently. The time part may reach about
                 // 2777 hours, which must come back as hours and not be carried into days.
                 const std::string v = fmt::format("{} months {} days {} microseconds", pg_uniform(rng, -12000, 12000),
                                                   pg_uniform(rng, -100000, 100000), pg_uniform(rng, -10000000000000, 10000000000000));
                 return pg_cast(v, "interval", "INTERVAL");
               }});
  t.push_back({"uuid", "uuid", "UUID",
               {pg_cast("00000000-0000-0000-0000-000000000000", "uuid", "UUID"),
                pg_cast("ffffffff-ffff-ffff-ffff-ffffffffffff", "uuid", "UUID")},
               [](std::mt19937_64& rng) {
                 std::string h = testing_layer::random_hex(rng, 16);
                 for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                 // Cuts 32 hex digits into groups of 8, 4, 4, 4 and 12.
                 return pg_cast(fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4),
                                         h.substr(20)),
                             "uuid", "UUID");
               }});
  // json keeps its text as written, spaces and key order too.
  t.push_back({"json", "json", "JSON",
               {pg_cast(R"({"k": [1, 2]})", "json", "JSON"), pg_cast(R"("s")", "json", "JSON"), pg_cast("null", "json", "JSON"),
                pg_cast("[]", "json", "JSON"), pg_cast(R"(  {"spaced" :  1 ,"é\"\\.": "\u00e9"}  )", "json", "JSON")},
               [](std::mt19937_64& rng) {
                 // dump() quotes and escapes the text, so any quotes or control characters in it
                 // still give one valid JSON string. It throws on text that is not valid UTF-8.
                 return pg_cast(nlohmann::json(testing_layer::random_text(rng)).dump(), "json", "JSON");
               }});
  // jsonb is kept in the server's own form: the values read as that form.
  t.push_back({"jsonb", "jsonb", "JSON",
               {pg_cast2(R"({"b": null, "a": 1})", R"({"a": 1, "b": null})", "jsonb", "JSON"),
                pg_cast2(R"([1,   "x"])", R"([1, "x"])", "jsonb", "JSON"), pg_cast2(R"("s")", R"("s")", "jsonb", "JSON")}});
  // Hex on both sides keeps the bytes clear of either engine's string escapes. The edges include
  // no bytes at all and a zero byte in first place.
  t.push_back({"bytea", "bytea", "BLOB",
               {{"'\\x'::bytea", "''::BLOB"}, {"'\\x00ff10'::bytea", "unhex('00FF10')"},
                {"decode('" + testing_layer::all_bytes_hex() + "', 'hex')", "unhex('" + testing_layer::all_bytes_hex() + "')"}},
               [](std::mt19937_64& rng) {
                 // Between 0 and 39 bytes, so an empty value can come up here too.
                 const std::string h = testing_layer::random_hex(rng, rng() % 40);
                 return RoundTripValue{fmt::format("decode('{}', 'hex')", h), fmt::format("unhex('{}')", h)};
               }});
  {
    std::string pg_list;
    std::string duck_list;
    // Both lists take the same texts in the same order, so one array holds every hostile text and
    // its elements line up across the engines.
    for (const std::string& s : testing_layer::hostile_texts()) {
      pg_list += (pg_list.empty() ? "" : ", ") + pg_text(s);
      duck_list += (duck_list.empty() ? "" : ", ") + testing_layer::duck_text(s);
    }
    // The second edge sets a real NULL beside the string 'NULL', a string of two braces and an
    // empty string, which PostgreSQL's array text tells apart only by quoting.
    t.push_back({"text_array", "text[]", "VARCHAR[]",
                 {{"'{}'::text[]", "[]::VARCHAR[]"},
                  {"ARRAY['x', NULL, 'NULL', '{}', '']::text[]", "['x', NULL, 'NULL', '{}', '']::VARCHAR[]"},
                  {"ARRAY[" + pg_list + "]::text[]", "[" + duck_list + "]::VARCHAR[]"}},
                 [](std::mt19937_64& rng) {
                   std::string pg, duck;
                   // Between 0 and 3 elements.
                   for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i) {
                     const bool null = rng() % 5 == 0;
                     // Drawn even when the element turns out NULL; both halves then use the same
                     // text or the same NULL.
                     const std::string s = testing_layer::random_text(rng);
                     pg += std::string(i ? ", " : "") + (null ? "NULL" : pg_text(s));
                     duck += std::string(i ? ", " : "") + (null ? "NULL" : testing_layer::duck_text(s));
                   }
                   // The cast is required: with no elements this is ARRAY[], which PostgreSQL
                   // rejects unless a type is given.
                   return RoundTripValue{"ARRAY[" + pg + "]::text[]", "[" + duck + "]::VARCHAR[]"};
                 }});
  }
  t.push_back({"int_array", "integer[]", "INTEGER[]",
               {{"'{}'::integer[]", "[]::INTEGER[]"},
                {"ARRAY[-2147483648, NULL, 2147483647]::integer[]", "[-2147483648, NULL, 2147483647]::INTEGER[]"}},
               [](std::mt19937_64& rng) {
                 const std::string l = pg_int_list(rng, static_cast<int>(rng() % 5));
                 return RoundTripValue{"ARRAY[" + l + "]::integer[]", "[" + l + "]::INTEGER[]"};
               }});
  // A table's two-dimensional array column reads as a list of lists.
  t.push_back({"int_matrix", "integer[][]", "INTEGER[][]",
               {{"ARRAY[[1, 2], [3, 4]]::integer[][]", "[[1, 2], [3, 4]]::INTEGER[][]"},
                {"ARRAY[[NULL, 1]]::integer[][]", "[[NULL, 1]]::INTEGER[][]"}},
               [](std::mt19937_64& rng) {
                 // At least one row and one column, because a PostgreSQL array with no elements
                 // has no dimensions and could not come back as a list holding an empty list. The
                 // column count is drawn once, since all rows must have the same length.
                 const int rows = 1 + static_cast<int>(rng() % 3), columns = 1 + static_cast<int>(rng() % 3);
                 std::string l;
                 for (int r = 0; r < rows; ++r) l += std::string(r ? ", " : "") + "[" + pg_int_list(rng, columns) + "]";
                 return RoundTripValue{"ARRAY[" + l + "]::integer[][]", "[" + l + "]::INTEGER[][]"};
               }});
  // A quote and a comma inside elements, which the array's text form has to quote.
  t.push_back({"text_matrix", "text[][]", "VARCHAR[][]",
               {{"ARRAY[['a', 'b\"'], ['c,', NULL]]::text[][]", "[['a', 'b\"'], ['c,', NULL]]::VARCHAR[][]"}}});
  // -99999999.99 uses all ten digits, eight of them before the point.
  t.push_back({"numeric_array", "numeric(10,2)[]", "DECIMAL(10,2)[]",
               {{"ARRAY[1.50, NULL, -99999999.99]::numeric(10,2)[]", "[1.50, NULL, -99999999.99]::DECIMAL(10,2)[]"}}});
  // Elements of more digits than a double holds.
  t.push_back({"numeric38_array", "numeric(38,10)[]", "DECIMAL(38,10)[]",
               {{"ARRAY[9999999999999999999999999999.9999999999, NULL, -0.0000000001]::numeric(38,10)[]",
                 "['9999999999999999999999999999.9999999999', NULL, '-0.0000000001']::DECIMAL(38,10)[]"}}});
  t.push_back({"date_array", "date[]", "DATE[]",
               {{"ARRAY['0044-03-15 BC', '2024-02-29', 'infinity']::date[]",
                 "['-0043-03-15', '2024-02-29', 'infinity']::DATE[]"}}});
  t.push_back({"timestamptz_array", "timestamptz[]", "TIMESTAMPTZ[]",
               {{"ARRAY['2024-06-01 12:00:00+02', NULL]::timestamptz[]", "['2024-06-01 12:00:00+02', NULL]::TIMESTAMPTZ[]"}}});
  // The types the extension reads as their text: the read is compared with psql's own text; a
  // DuckDB text writes into them as the server's input.
  auto as_text = [&](std::string name, std::string pg, std::vector<std::string> values,
                     std::function<std::string(std::mt19937_64&)> random = {}) {
    RoundTripType type{name, pg, "VARCHAR", {}};
    for (const std::string& v : values) type.edges.push_back(pg_cast(v, pg, "VARCHAR"));
    // Calling an empty std::function throws, so the wrapper is set only when a generator was
    // given.
    if (random) type.random = [=](std::mt19937_64& rng) { return pg_cast(random(rng), pg, "VARCHAR"); };
    // The text given here need not be the text read back: money, for one, returns in the server's
    // own currency format.
    type.as_peer_text = true;
    t.push_back(type);
  };
  // The prefix runs from 0 to 32. Address bits beyond it may be set, which inet accepts.
  as_text("inet", "inet", {"192.168.0.1/24", "10.0.0.1", "::1", "2001:db8::ff00:42:8329/64"}, [](std::mt19937_64& rng) {
    return fmt::format("{}.{}.{}.{}/{}", rng() % 256, rng() % 256, rng() % 256, rng() % 256, rng() % 33);
  });
  as_text("cidr", "cidr", {"10.0.0.0/8", "192.168.1.0/24", "2001:db8::/32"});
  as_text("macaddr", "macaddr", {"08:00:2b:01:02:03", "ff:ff:ff:ff:ff:ff"});
  // Money is a 64-bit count of cents, and the last edge is its maximum.
  as_text("money", "money", {"1234.56", "-0.01", "92233720368547758.07"}, [](std::mt19937_64& rng) {
    const std::int64_t cents = pg_uniform(rng, -100000000000000, 100000000000000);
    // The sign is written apart, as -5 / 100 is 0: -5 cents give -0.05.
    return fmt::format("{}{}.{:02}", cents < 0 ? "-" : "", std::abs(cents) / 100, std::abs(cents) % 100);
  });
  // An explicit cast to bit(4) pads or cuts other lengths without an error, so the values have
  // exactly four digits.
  as_text("bit4", "bit(4)", {"1010", "0000"});
  as_text("varbit", "varbit", {"", "1", "1011001110001111"});
  // The server rewrites integer ranges to include the lower bound and exclude the upper: [1,4]
  // would return as [1,5).
  as_text("int4range", "int4range", {"[1,5)", "empty", "(,)", "[-2147483648,2147483647)"});
  // The first closing parenthesis belongs to the range and excludes its upper bound; the second
  // ends the raw string.
  as_text("tstzrange", "tstzrange", {R"(["2024-01-01 00:00:00+00","2024-02-01 00:00:00+00"))"});
  as_text("xml", "xml", {"<a>b &amp; c</a>", "<e/>"});
  // These labels must be among those the test creates the enum with.
  as_text("mood", "mood", {"sad", "happy"});
  return t;
}

TEST_F(PostgresRoundTrip, EveryTypeReadsTheSameBothWays) {
  // The type may be left from an earlier run, and CREATE TYPE fails on an existing name. CASCADE
  // also drops columns that still use it, which would otherwise block the drop.
  sql("DROP TYPE IF EXISTS mood CASCADE; CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy')");
  round_trip(postgres_types());
}

}  // namespace
}  // namespace sorbel::e2e
