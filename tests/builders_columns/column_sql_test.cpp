// The exact SQL of the column-operation builders, property sets in, query text (or the author's
// error text) out, through the same entry the node compiler calls.

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/builders/node_sql.h"

namespace sorbel {
namespace {

// Ten tables of cases feed one parameterized test body, which parses a row's properties as JSON,
// builds the input connections the row asks for, calls build_node_sql once and compares the
// returned text character for character. A Wiring value picks which of the two named inputs exist,
// and wired turns it into the NodeInputs the builder sees. The row itself says whether SQL or an
// error is due, so the body holds no knowledge of any one builder. Rows are constant and share no
// mutable state, which lets them run alone or in any order. The body compares the SQL as text and
// does not execute it, so a changed space or alias in a builder is enough to fail a row.
enum class Wiring { Main, MainAndLookup, None, LookupOnly };

// Rows fill this aggregate by position, so the order of the fields is part of every table below.
// The first four share one type: swapping two of them here would still compile and would feed,
// say, the expected text to the JSON parser. The last two have defaults and are left off by a
// plain success row. A success row that needs other wiring must spell out the false before it, as
// "cross" does with false, Wiring::MainAndLookup. The views point at string literals, which live
// for the whole program, so copying a row into the test framework leaves nothing dangling.
struct SqlCase {
  // Becomes the last part of the test's name through case_name, so it has to satisfy GoogleTest's
  // rule for parameter names: not empty, made of letters, digits and underscores, and unique
  // within its own table. A dash or a blank, or a second row called "area" among the geometry
  // rows, stops the run when the tests are registered. The same name may turn up in another table,
  // because the table's prefix keeps the full names apart.
  std::string_view name;
  // Handed to build_node_sql unchanged, to say which operation to build. It can also surface in
  // the output, so renaming an operation touches more than this field: "xf.reorder is missing its
  // input connection" and "xf.num.abs: numeric argument must be a finite number" start with it,
  // and the area query carries "xf.geo.area:" inside its SQL error call. Other messages use a
  // readable title instead, such as "Clip needs a clip layer on the second input".
  std::string_view id;
  // Written as R"j(...)j" because a value may hold a parenthesis followed by a quote, as "POINT(1
  // 2)" does, and that pair would end a plain R"(...)" literal early. The raw literal leaves
  // backslashes alone, but JSON still unescapes them: (\\d+) here reaches the builder as (\d+). An
  // absent key and an empty string are different inputs. With no format the date parse row expects
  // '%Y-%m-%d', while "format":"" expects ''. Likewise an empty outputColumns is reported as
  // having no names, even though columns is given.
  std::string_view props;  // JSON text
  // Holds the whole text, with quoting as it must appear. In SQL a single quote inside a string
  // literal is doubled, so it's becomes 'it''s', and a double quote inside an identifier is
  // doubled too, so column a"b becomes "a""b". A builder's own error message is not SQL and shows
  // the value as given: equal CRS values of E'1 are reported as 'E'1'. The plain R"(...)" form
  // works for the queries as long as none contains a closing parenthesis directly followed by a
  // double quote; a query that does needs a delimiter, as the properties have.
  std::string_view expected;
  // True means that build_node_sql itself must refuse the properties or the inputs. It does not
  // cover queries that contain a call to SQL's error(...), such as the assert, area or CRS guard
  // rows. Those are built successfully, and their message could appear only once a database ran
  // the query, so they stay false. Compare "assert_blank_predicate", refused while building, with
  // "assert_default_message", whose expected SQL carries 'Assertion violated: amount >= 0' inside
  // it.
  bool is_error = false;
  // The default suits the single-input operations, and also the rows that test for an absent
  // lookup: "cross_without_lookup" and "clip_no_lookup" set just kError and rely on Main here. A
  // row about a bad property needs all the inputs its operation wants, or the input message may
  // come first. "spatial_no_lookup" shows this, since its properties are empty as well and yet the
  // expected text names the lookup. For that reason "spatial_no_left" and "spatial_no_right" ask
  // for MainAndLookup.
  Wiring wiring = Wiring::Main;
};

// Turns the row's choice into the connections passed to the builder, keyed by input name, with a
// list of relation names under each key. The keys "main" and "lookup" are what the builders under
// test look for, and the relation names come out in the SQL as quoted identifiers. A fresh value
// is returned on each call, so whatever happens to one row's inputs cannot reach another row.
// Changing a relation name here means changing the expected SQL of the rows that use it.
NodeInputs wired(Wiring w) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when Wiring gains a value. An enumerator left without a case would drop to the final return
  // and act like None. Its rows would then fail with a message about a missing input, which says
  // little about the real cause.
  switch (w) {
    // The inner braces are the list of relations on that input, here just one, and it shows up as
    // FROM "t". The short lower-case name matters to "flatten_column_named_like_input". That row
    // flattens a column "T", which matches "t" when case is folded, and so expects the input to be
    // renamed with AS __sorbel_in. With a different relation name there would be no clash, and the
    // row would no longer test it. "flatten_star" uses column "s" and expects no such alias.
    case Wiring::Main: return {{"main", {"t"}}};
    // The two relations have different names so that the expected SQL shows which side each one
    // lands on. The cross join must read "t" CROSS JOIN "l"; if both were called the same, a
    // builder that swapped them would still match. In the clip and erase rows the lookup is the
    // layer that gets merged by ST_Union_Agg, while the rows of "t" are kept and cut. The array
    // rows also mention "l", but they run with Main, and there it is a column name.
    case Wiring::MainAndLookup: return {{"main", {"t"}}, {"lookup", {"l"}}};
    // Leaves out the side that drives the query, which is a different mistake from having no
    // connection at all. The operations with two inputs word it in their own way: the cross join
    // asks for a main input, the spatial join for a driving input, and erase for an input layer on
    // the main input. A lookup being present must not be taken as a replacement for the main side.
    case Wiring::LookupOnly: return {{"lookup", {"l"}}};
    // With no connections the expected text is the shared form, the operation's id followed by "is
    // missing its input connection". Two of the rows that use it, "reorder_no_input" and
    // "string_input_missing", have otherwise acceptable properties. "length_no_input" has no
    // geometry column either and still expects the input message, so it also fixes the order of
    // the two checks.
    case Wiring::None: return {};
  }
  // The four enumerators have all returned by now. An enum class variable can still hold a value
  // outside its enumerators, so compilers may treat this point as reachable, and running off the
  // end of a function that returns a value is undefined behaviour. An empty set gives such a value
  // the same meaning as None.
  return {};
}

// Empty because a row brings along everything the test needs, so there is no setup, teardown or
// shared member to keep in step. The class exists to tie the parameter type to a suite name.
// TEST_P and each INSTANTIATE_TEST_SUITE_P below must use that same name, or the tables would not
// be attached to the test body.
class ColumnSql : public testing::TestWithParam<SqlCase> {};

// Runs once for each row of each table. Take "reorder_comma_text": the properties hold the text "
// b , a,", Main supplies relation "t", and the builder has to trim the names, drop the empty one
// after the last comma and return SELECT "b", "a", * EXCLUDE ("b", "a") FROM "t". That is the same
// SQL as for the array ["b","a"] in the row before it, so the two rows together fix that both
// spellings of a column list mean the same.
TEST_P(ColumnSql, Builds) {
  // A reference is enough, since GoogleTest owns the row and keeps it alive while the test body
  // runs.
  const SqlCase& c = GetParam();
  // Malformed text makes parse throw, which fails the row before any builder is called. The parser
  // keeps JSON types apart, and many rows depend on that. A groupIndex of 2 gives index 2, while
  // 2.0 is a floating-point value and gives 0. For the date add row, "amount":"2" is text and
  // falls back to 1, and the buffer refuses "distance":"5" although it accepts 0.25. Numeric
  // operations such as round do read text, so " 2 " counts as 2 there. Adding or removing quotes
  // around a number therefore changes what a row tests.
  Json props = Json::parse(c.props);
  // The last two arguments are the same for every row, so the tables cover just the id, the
  // properties and the wiring. The result holds either the SQL or an error message, and it is kept
  // in a variable so that the check and the failure output look at the same call. Derived numbers
  // come out of this step already worked out: a time bin of 2 Hours gives 2 * 3600 = 7200 in the
  // SQL, and a count of 1.5 is not whole, so the default of five minutes gives 300.
  auto sql = build_node_sql(c.id, props, wired(c.wiring), {}, false);
  // The row decides which side is examined, not the result. Branching on sql.has_value() would
  // compare the right words without noticing that they came back on the wrong side, for example an
  // error message returned as if it were a query.
  if (c.is_error) {
    // ASSERT leaves the test body on failure, which matters because the next line reads the error,
    // and reading it from a result that holds SQL is not allowed. The streamed *sql is evaluated
    // only when the assertion fails, that is, when there is a value to print, so the log shows the
    // query that was built by mistake.
    ASSERT_FALSE(sql.has_value()) << *sql;
    // The full message is compared, including values worked into it. Three breakpoints with the
    // labels "a,b,c" must yield "labels must have exactly 4 entries (one more than the 3
    // breakpoints)", and a count of 9223372036854775807 days must be reported as too large with
    // all its digits, since that many days cannot be turned into seconds within 64 bits. Refused
    // numbers are echoed in trimmed form: " -Infinity" is reported as '-Infinity'.
    EXPECT_EQ(sql.error(), c.expected);
  } else {
    // This mirrors the error branch: the streamed error() is read only when there is no value, and
    // leaving the test here keeps the dereference below from touching an empty result. The log
    // then shows the builder's reason for refusing a row that should have worked.
    ASSERT_TRUE(sql.has_value()) << sql.error();
    // Exact comparison also pins arithmetic and number formatting. For equal-width buckets from
    // -1.5 to 1.5 in 4 parts the width is 3 / 4 = 0.75, values below the range get 0 and values at
    // or above 1.5 get 5. With "buckets":2.5 the count is not whole, so 10 is used: the width from
    // 0 to 100 is 10 and the top bucket is 11. A distance of 1e21 must be written out in full
    // digits, not with an exponent. Breakpoints "10, 20,,x,30" keep three numbers and so produce
    // four labels, from '<10' to '>=30'.
    EXPECT_EQ(*sql, c.expected);
  }
}

// Stands in the fifth position of a row, where a bare true would not say what it switches on. Rows
// that expect SQL write a plain false there, and only when a wiring has to follow it.
constexpr bool kError = true;
// Passed as the last argument of each table below, it makes GoogleTest build names such as
// RelationalShapes/ColumnSql.Builds/cross, which can be used to filter for a single row. Without
// it the rows would be numbered by position, and inserting one would rename all those after it.
// The generator has to return std::string, and a string_view does not convert to that implicitly,
// hence the explicit construction.
std::string case_name(const testing::TestParamInfo<SqlCase>& info) { return std::string(info.param.name); }

// ---- reorder, count, cross and spatial joins ----
INSTANTIATE_TEST_SUITE_P(
    RelationalShapes, ColumnSql,
    testing::Values(
        SqlCase{"reorder_moves_listed_first", "xf.reorder", R"j({"columns":["b","a"]})j",
                R"(SELECT "b", "a", * EXCLUDE ("b", "a") FROM "t")"},
        SqlCase{"reorder_comma_text", "xf.reorder", R"j({"columns":" b , a,"})j",
                R"(SELECT "b", "a", * EXCLUDE ("b", "a") FROM "t")"},
        SqlCase{"reorder_nothing_listed", "xf.reorder", R"j({})j", R"(SELECT * FROM "t")"},
        SqlCase{"reorder_no_input", "xf.reorder", R"j({})j", "xf.reorder is missing its input connection", kError,
                Wiring::None},
        SqlCase{"count", "xf.count", R"j({"groupBy":["x"]})j", R"(SELECT count(*) AS row_count FROM "t")"},
        SqlCase{"cross", "xf.join.cross", R"j({})j", R"(SELECT * FROM "t" CROSS JOIN "l")", false,
                Wiring::MainAndLookup},
        SqlCase{"cross_without_lookup", "xf.join.cross", R"j({})j", "Cross join needs a lookup input", kError},
        SqlCase{"cross_without_main", "xf.join.cross", R"j({})j", "Cross join needs a main input", kError,
                Wiring::LookupOnly},
        SqlCase{"spatial_left_coveredby", "xf.join.spatial",
                R"j({"leftGeomColumn":"g","rightGeomColumn":"h","relation":"coveredby","joinType":"left"})j",
                R"(WITH __crs_guard AS (SELECT CASE WHEN __l <> '' AND __r <> '' AND __l <> __r THEN error('Spatial Join: the first layer uses ' || __l || ' but the second uses ' || __r || '. Reproject one side (Reproject Geometry) so both layers share a CRS.') ELSE TRUE END AS __ok FROM (SELECT regexp_extract(typeof((SELECT "g" FROM "t" LIMIT 1)), 'GEOMETRY\(''([^'']*)''\)', 1) AS __l, regexp_extract(typeof((SELECT "h" FROM "l" LIMIT 1)), 'GEOMETRY\(''([^'']*)''\)', 1) AS __r)) SELECT m.*, r.* FROM "t" m LEFT JOIN "l" r ON ST_CoveredBy(CAST(m."g" AS GEOMETRY), CAST(r."h" AS GEOMETRY)) WHERE (SELECT __ok FROM __crs_guard))",
                false, Wiring::MainAndLookup},
        SqlCase{"spatial_capitalised_words_fall_back", "xf.join.spatial",
                R"j({"leftGeomColumn":"g","rightGeomColumn":"h","relation":"Within","joinType":"LEFT"})j",
                R"(WITH __crs_guard AS (SELECT CASE WHEN __l <> '' AND __r <> '' AND __l <> __r THEN error('Spatial Join: the first layer uses ' || __l || ' but the second uses ' || __r || '. Reproject one side (Reproject Geometry) so both layers share a CRS.') ELSE TRUE END AS __ok FROM (SELECT regexp_extract(typeof((SELECT "g" FROM "t" LIMIT 1)), 'GEOMETRY\(''([^'']*)''\)', 1) AS __l, regexp_extract(typeof((SELECT "h" FROM "l" LIMIT 1)), 'GEOMETRY\(''([^'']*)''\)', 1) AS __r)) SELECT m.*, r.* FROM "t" m INNER JOIN "l" r ON ST_Intersects(CAST(m."g" AS GEOMETRY), CAST(r."h" AS GEOMETRY)) WHERE (SELECT __ok FROM __crs_guard))",
                false, Wiring::MainAndLookup},
        SqlCase{"spatial_no_driving", "xf.join.spatial", R"j({})j", "Spatial Join needs a driving input", kError,
                Wiring::LookupOnly},
        SqlCase{"spatial_no_lookup", "xf.join.spatial", R"j({})j", "Spatial Join needs a lookup input", kError},
        SqlCase{"spatial_no_left", "xf.join.spatial", R"j({"leftGeomColumn":"","rightGeomColumn":"h"})j",
                "Spatial Join needs leftGeomColumn", kError, Wiring::MainAndLookup},
        SqlCase{"spatial_no_right", "xf.join.spatial", R"j({"leftGeomColumn":"g"})j",
                "Spatial Join needs rightGeomColumn", kError, Wiring::MainAndLookup}),
    case_name);

// ---- string operations ----
INSTANTIATE_TEST_SUITE_P(
    StringOperations, ColumnSql,
    testing::Values(
        SqlCase{"regex_quotes_doubled", "xf.regex", R"j({"column":"c","pattern":"it's","replacement":"o'k"})j",
                R"(SELECT * REPLACE (regexp_replace(CAST("c" AS VARCHAR), 'it''s', 'o''k', 'g') AS "c") FROM "t")"},
        SqlCase{"regex_extract_names", "xf.regex.extract",
                R"j({"column":"c","pattern":"(\\d+)-(\\w+)","groupNames":"id, , type","outputColumn":" parts "})j",
                R"(SELECT *, regexp_extract(CAST("c" AS VARCHAR), '(\d+)-(\w+)', ['id', 'type']) AS "parts" FROM "t")"},
        SqlCase{"regex_extract_json_names", "xf.regex.extract",
                R"j({"column":"c","pattern":"x","groupNames":" [\"a\", \"\"] "})j",
                R"(SELECT * REPLACE (regexp_extract(CAST("c" AS VARCHAR), 'x', ['a', '']) AS "c") FROM "t")"},
        SqlCase{"regex_extract_bad_json_uses_index", "xf.regex.extract",
                R"j({"column":"c","pattern":"x","groupNames":"[1]","groupIndex":2})j",
                R"(SELECT * REPLACE (regexp_extract(CAST("c" AS VARCHAR), 'x', 2) AS "c") FROM "t")"},
        SqlCase{"regex_extract_float_index_is_zero", "xf.regex.extract",
                R"j({"column":"c","pattern":"x","groupNames":"[\"a\"] x","groupIndex":2.0})j",
                R"(SELECT * REPLACE (regexp_extract(CAST("c" AS VARCHAR), 'x', 0) AS "c") FROM "t")"},
        SqlCase{"regex_match", "xf.regex.match", R"j({"column":"c","pattern":"^a","outputColumn":"m"})j",
                R"(SELECT *, regexp_matches(CAST("c" AS VARCHAR), '^a') AS "m" FROM "t")"},
        SqlCase{"trim_ignores_pattern", "xf.trim", R"j({"column":"c","pattern":"x"})j",
                R"(SELECT * REPLACE (trim(CAST("c" AS VARCHAR)) AS "c") FROM "t")"},
        SqlCase{"case_lower_any_case", "xf.case", R"j({"column":"c","pattern":"Lower"})j",
                R"(SELECT * REPLACE (lower(CAST("c" AS VARCHAR)) AS "c") FROM "t")"},
        SqlCase{"case_leading_blank_is_upper", "xf.case", R"j({"column":"c","pattern":" lower"})j",
                R"(SELECT * REPLACE (upper(CAST("c" AS VARCHAR)) AS "c") FROM "t")"},
        SqlCase{"case_proper", "xf.case", R"j({"column":"c","pattern":"PROPER"})j",
                R"(SELECT * REPLACE (array_to_string(list_transform(regexp_extract_all(lower(CAST("c" AS VARCHAR)), '[^\pL\pN]*[\pL\pN]*'), lambda __w: regexp_extract(__w, '^[^\pL\pN]*') || upper(left(regexp_extract(__w, '[\pL\pN].*'), 1)) || substr(regexp_extract(__w, '[\pL\pN].*'), 2)), '') AS "c") FROM "t")"},
        SqlCase{"length", "xf.length", R"j({"column":"c","outputColumn":"n"})j",
                R"(SELECT *, length(CAST("c" AS VARCHAR)) AS "n" FROM "t")"},
        SqlCase{"substring_negative_start_and_length", "xf.substring",
                R"j({"column":"c","pattern":"-3","replacement":"-2"})j",
                R"(SELECT * REPLACE (substring(CAST("c" AS VARCHAR), 1, -2) AS "c") FROM "t")"},
        SqlCase{"substring_padded_start_fraction_length", "xf.substring",
                R"j({"column":"c","pattern":" 4 ","replacement":"2.5"})j",
                R"(SELECT * REPLACE (substring(CAST("c" AS VARCHAR), 4) AS "c") FROM "t")"},
        SqlCase{"substring_word_start", "xf.substring", R"j({"column":"c","pattern":"abc","replacement":"+3"})j",
                R"(SELECT * REPLACE (substring(CAST("c" AS VARCHAR), 1, 3) AS "c") FROM "t")"},
        SqlCase{"concat", "xf.concat", R"j({"column":"c","pattern":"'s"})j",
                R"(SELECT * REPLACE (concat(CAST("c" AS VARCHAR), '''s') AS "c") FROM "t")"},
        SqlCase{"split", "xf.split", R"j({"column":"c","pattern":";","outputColumn":"parts"})j",
                R"(SELECT *, string_split(CAST("c" AS VARCHAR), ';') AS "parts" FROM "t")"},
        SqlCase{"format_rewrites_stray_percents", "xf.format",
                R"j({"column":"c","pattern":"50% off, 100%, %q, % d, %-08.3f %x a%%b"})j",
                R"(SELECT * REPLACE (printf('50%% off, 100%%, %%q, %% d, %-08.3f %x a%%b', "c") AS "c") FROM "t")"},
        SqlCase{"format_percent_at_end", "xf.format", R"j({"column":"c","pattern":"100%"})j",
                R"(SELECT * REPLACE (printf('100%%', "c") AS "c") FROM "t")"},
        SqlCase{"string_column_missing", "xf.trim", R"j({"column":""})j", "This transform needs a column", kError},
        SqlCase{"string_input_missing", "xf.split", R"j({"column":"c"})j",
                "xf.split is missing its input connection", kError, Wiring::None}),
    case_name);

// ---- URL, IP, hash, assert ----
INSTANTIATE_TEST_SUITE_P(
    ParseHashAssert, ColumnSql,
    testing::Values(
        SqlCase{"url_query", "xf.url.parse", R"j({"column":"link","kind":"query"})j",
                R"(SELECT *, regexp_extract(CAST("link" AS VARCHAR), '^(?:([a-zA-Z][a-zA-Z0-9+.-]*)://)?([^:/?#]*)(?::([0-9]+))?(/[^?#]*)?(?:\?([^#]*))?(?:#(.*))?$', 5) AS "link_query" FROM "t")"},
        SqlCase{"url_capital_kind_is_host", "xf.url.parse", R"j({"column":"u","kind":"Host","outputColumn":""})j",
                R"(SELECT *, regexp_extract(CAST("u" AS VARCHAR), '^(?:([a-zA-Z][a-zA-Z0-9+.-]*)://)?([^:/?#]*)(?::([0-9]+))?(/[^?#]*)?(?:\?([^#]*))?(?:#(.*))?$', 2) AS "u_Host" FROM "t")"},
        SqlCase{"url_no_column", "xf.url.parse", R"j({})j", "URL Parse needs an input column", kError},
        SqlCase{"ip_masklen", "xf.ip.parse", R"j({"column":"ip","kind":"masklen"})j",
                R"(SELECT *, COALESCE(TRY_CAST(NULLIF(split_part(CAST(CAST("ip" AS INET) AS VARCHAR), '/', 2), '') AS INTEGER), CASE family(CAST("ip" AS INET)) WHEN 6 THEN 128 WHEN 4 THEN 32 END) AS "ip_masklen" FROM "t")"},
        SqlCase{"ip_unknown_kind_is_host", "xf.ip.parse", R"j({"column":"ip","kind":"mask"})j",
                R"(SELECT *, host(CAST("ip" AS INET)) AS "ip_host" FROM "t")"},
        SqlCase{"ip_network", "xf.ip.parse", R"j({"column":"ip","kind":"network","outputColumn":"net"})j",
                R"(SELECT *, network(CAST("ip" AS INET)) AS "net" FROM "t")"},
        SqlCase{"ip_no_column", "xf.ip.parse", R"j({"column":""})j", "IP Parse needs an input column", kError},
        SqlCase{"hash_capital_algorithm_is_md5", "xf.hash", R"j({"column":"c","algorithm":"SHA256"})j",
                R"(SELECT *, md5(CAST("c" AS VARCHAR)) AS "c_hash" FROM "t")"},
        SqlCase{"hash_sha256", "xf.hash", R"j({"column":"c","algorithm":"sha256","outputColumn":"h"})j",
                R"(SELECT *, sha256(CAST("c" AS VARCHAR)) AS "h" FROM "t")"},
        SqlCase{"hash_no_column", "xf.hash", R"j({})j", "Hash needs a column", kError},
        SqlCase{"assert_default_message", "xf.assert", R"j({"predicate":"  amount >= 0 "})j",
                R"(WITH _sorbel_assert AS MATERIALIZED (SELECT CASE WHEN COALESCE(bool_and(CAST((amount >= 0) AS BOOLEAN)), TRUE) THEN 'ok' ELSE error('Assertion violated: amount >= 0') END AS result FROM "t") SELECT u.* FROM "t" u WHERE (SELECT result FROM _sorbel_assert) IS NOT NULL)"},
        SqlCase{"assert_message_quote", "xf.assert", R"j({"predicate":"x","message":" it's bad "})j",
                R"(WITH _sorbel_assert AS MATERIALIZED (SELECT CASE WHEN COALESCE(bool_and(CAST((x) AS BOOLEAN)), TRUE) THEN 'ok' ELSE error('it''s bad') END AS result FROM "t") SELECT u.* FROM "t" u WHERE (SELECT result FROM _sorbel_assert) IS NOT NULL)"},
        SqlCase{"assert_blank_predicate", "xf.assert", R"j({"predicate":"  "})j",
                "Assert needs a SQL predicate (e.g. amount >= 0)", kError}),
    case_name);

// ---- geometry ----
INSTANTIATE_TEST_SUITE_P(
    Geometry, ColumnSql,
    testing::Values(
        SqlCase{"area", "xf.geo.area", R"j({"geomColumn":"g"})j",
                R"(WITH __geo_cu AS (SELECT lower(json_extract_string(projjson, '$.coordinate_system.axis[0].unit')) AS unit FROM duckdb_coordinate_systems() WHERE crs_name = regexp_extract(typeof((SELECT "g" FROM "t" LIMIT 1)), 'GEOMETRY\(''([^'']*)''\)', 1)) SELECT __g.*, CASE WHEN __u.unit IS NULL THEN error('xf.geo.area: input geometry does not have a valid Coordinate Reference System (CRS). Assign a CRS before performing spatial measurements: set crs on the Create Geometry step that makes it, add a Set CRS step (xf.geo.setcrs) before this one, or load it from GeoParquet/Shapefile.') WHEN __u.unit = 'degree' THEN ST_Area_Spheroid(CAST(__g."g" AS GEOMETRY)) ELSE ST_Area(CAST(__g."g" AS GEOMETRY)) END AS "area" FROM "t" __g LEFT JOIN __geo_cu __u ON TRUE)"},
        SqlCase{"distance_target_quoted", "xf.geo.distance",
                R"j({"geomColumn":"g","targetWkt":" POINT(0 0)'","outputColumn":"d"})j",
                R"(WITH __geo_cu AS (SELECT lower(json_extract_string(projjson, '$.coordinate_system.axis[0].unit')) AS unit FROM duckdb_coordinate_systems() WHERE crs_name = regexp_extract(typeof((SELECT "g" FROM "t" LIMIT 1)), 'GEOMETRY\(''([^'']*)''\)', 1)) SELECT __g.*, CASE WHEN __u.unit IS NULL THEN error('xf.geo.distance: input geometry does not have a valid Coordinate Reference System (CRS). Assign a CRS before performing spatial measurements: set crs on the Create Geometry step that makes it, add a Set CRS step (xf.geo.setcrs) before this one, or load it from GeoParquet/Shapefile.') WHEN __u.unit = 'degree' THEN ST_Distance_Spheroid(CAST(__g."g" AS GEOMETRY), ST_GeomFromText(' POINT(0 0)''')) ELSE ST_Distance(CAST(__g."g" AS GEOMETRY), ST_GeomFromText(' POINT(0 0)''')) END AS "d" FROM "t" __g LEFT JOIN __geo_cu __u ON TRUE)"},
        SqlCase{"distance_blank_target", "xf.geo.distance", R"j({"geomColumn":"g","targetWkt":"   "})j",
                "Geo Distance needs a target geometry (WKT, e.g. 'POINT(0 0)')", kError},
        SqlCase{"perimeter_no_column", "xf.geo.perimeter", R"j({})j", "Geo Perimeter needs a geometry column", kError},
        SqlCase{"length_no_input", "xf.geo.length", R"j({})j", "xf.geo.length is missing its input connection", kError,
                Wiring::None},
        SqlCase{"buffer", "xf.geo.buffer", R"j({"geomColumn":"g","distance":0.25})j",
                R"(SELECT *, ST_Buffer(CAST("g" AS GEOMETRY), 0.25) AS "buffer" FROM "t")"},
        SqlCase{"buffer_whole_and_huge", "xf.geo.buffer", R"j({"geomColumn":"g","distance":1e21,"outputColumn":"b"})j",
                R"(SELECT *, ST_Buffer(CAST("g" AS GEOMETRY), 1000000000000000000000) AS "b" FROM "t")"},
        SqlCase{"buffer_text_distance", "xf.geo.buffer", R"j({"geomColumn":"g","distance":"5"})j",
                "Geo Buffer needs a distance", kError},
        SqlCase{"intersects", "xf.geo.intersects", R"j({"geomColumn":"g","targetWkt":"POINT(1 2)"})j",
                R"(SELECT *, ST_Intersects(CAST("g" AS GEOMETRY), ST_GeomFromText('POINT(1 2)')) AS "intersects" FROM "t")"},
        SqlCase{"intersects_no_target", "xf.geo.intersects", R"j({"geomColumn":"g"})j",
                "Spatial Intersects needs a target geometry (WKT)", kError},
        SqlCase{"flip", "xf.geo.flip", R"j({"geomColumn":"g","outputColumn":"x"})j",
                R"(SELECT * REPLACE (ST_FlipCoordinates(CAST("g" AS GEOMETRY)) AS "g") FROM "t")"},
        SqlCase{"create_xy_default", "xf.geo.create", R"j({"xColumn":"lon","yColumn":"lat"})j",
                R"(SELECT * EXCLUDE ("lon", "lat"), ST_Point(CAST("lon" AS DOUBLE), CAST("lat" AS DOUBLE)) AS "geom" FROM "t")"},
        SqlCase{"create_wkt_crs_keep", "xf.geo.create",
                R"j({"source":"wkt","wktColumn":"w","crs":"EPSG:4'326","removeSource":false,"outputColumn":"shape"})j",
                R"(SELECT *, ST_SetCRS(ST_GeomFromText(CAST("w" AS VARCHAR)), 'EPSG:4''326') AS "shape" FROM "t" )"
                R"(WHERE (SELECT CASE WHEN TRY(ST_Transform(ST_Point(0, 0), 'EPSG:4''326', 'EPSG:4''326', true)) IS NULL )"
                R"(THEN error('xf.geo.create: PROJ does not know the coordinate reference system ''EPSG:4''326''; give )"
                R"(one it knows, such as EPSG:4326') ELSE TRUE END))"},
        SqlCase{"create_wkb_text_false_still_removes", "xf.geo.create",
                R"j({"source":"wkb","wkbColumn":"b","removeSource":"false"})j",
                R"(SELECT * EXCLUDE ("b"), ST_GeomFromWKB("b") AS "geom" FROM "t")"},
        SqlCase{"create_upper_source", "xf.geo.create", R"j({"source":"XY"})j",
                "Create Geometry: source must be xy, wkt, or wkb (got 'XY')", kError},
        SqlCase{"create_no_y", "xf.geo.create", R"j({"xColumn":"x"})j", "Create Geometry (X/Y) needs a Y column", kError},
        SqlCase{"setcrs", "xf.geo.setcrs", R"j({"geomColumn":"g","crs":"EPSG:3857"})j",
                R"(SELECT * REPLACE (ST_SetCRS(CAST("g" AS GEOMETRY), 'EPSG:3857') AS "g") FROM "t" WHERE (SELECT CASE WHEN TRY(ST_Transform(ST_Point(0, 0), 'EPSG:3857', 'EPSG:3857', true)) IS NULL THEN error('xf.geo.setcrs: PROJ does not know the coordinate reference system ''EPSG:3857''; give one it knows, such as EPSG:4326') ELSE TRUE END))"},
        SqlCase{"setcrs_no_crs", "xf.geo.setcrs", R"j({"geomColumn":"g"})j",
                "Define Projection needs a coordinate reference system", kError},
        SqlCase{"reproject", "xf.geo.reproject",
                R"j({"geomColumn":"g","sourceCrs":"EPSG:4326","targetCrs":"epsg:4326","alwaysXy":false})j",
                R"(SELECT * REPLACE (ST_Transform(ST_SetCRS(CAST("g" AS GEOMETRY), 'EPSG:4326'), 'epsg:4326', always_xy := false) AS "g") FROM "t")"},
        SqlCase{"reproject_flag_default_true", "xf.geo.reproject",
                R"j({"geomColumn":"g","sourceCrs":"A","targetCrs":"B","alwaysXy":"no"})j",
                R"(SELECT * REPLACE (ST_Transform(ST_SetCRS(CAST("g" AS GEOMETRY), 'A'), 'B', always_xy := true) AS "g") FROM "t")"},
        SqlCase{"reproject_same_crs", "xf.geo.reproject", R"j({"geomColumn":"g","sourceCrs":"E'1","targetCrs":"E'1"})j",
                "Reproject Geometry: the current and new CRS are both 'E'1' - nothing to reproject", kError},
        SqlCase{"clip", "xf.geo.clip", R"j({"geomColumn":"g","clipGeomColumn":""})j",
                R"(WITH __crs_guard AS (SELECT CASE WHEN __l <> '' AND __r <> '' AND __l <> __r THEN error('Clip: the first layer uses ' || __l || ' but the second uses ' || __r || '. Reproject one side (Reproject Geometry) so both layers share a CRS.') ELSE TRUE END AS __ok FROM (SELECT regexp_extract(typeof((SELECT "g" FROM "t" LIMIT 1)), 'GEOMETRY\(''([^'']*)''\)', 1) AS __l, regexp_extract(typeof((SELECT "g" FROM "l" LIMIT 1)), 'GEOMETRY\(''([^'']*)''\)', 1) AS __r)), __clip AS (SELECT ST_Union_Agg(CAST("g" AS GEOMETRY)) AS __g FROM "l") SELECT m.* REPLACE (ST_Intersection(m."g", __c.__g) AS "g") FROM "t" m CROSS JOIN __clip __c WHERE (SELECT __ok FROM __crs_guard) AND __c.__g IS NOT NULL AND ST_Intersects(m."g", __c.__g))",
                false, Wiring::MainAndLookup},
        SqlCase{"erase", "xf.geo.erase", R"j({"geomColumn":"g","eraseGeomColumn":"e"})j",
                R"(SELECT * FROM (WITH __crs_guard AS (SELECT CASE WHEN __l <> '' AND __r <> '' AND __l <> __r THEN error('Erase: the first layer uses ' || __l || ' but the second uses ' || __r || '. Reproject one side (Reproject Geometry) so both layers share a CRS.') ELSE TRUE END AS __ok FROM (SELECT regexp_extract(typeof((SELECT "g" FROM "t" LIMIT 1)), 'GEOMETRY\(''([^'']*)''\)', 1) AS __l, regexp_extract(typeof((SELECT "e" FROM "l" LIMIT 1)), 'GEOMETRY\(''([^'']*)''\)', 1) AS __r)), __erase AS (SELECT ST_Union_Agg(CAST("e" AS GEOMETRY)) AS __g FROM "l") SELECT m.* REPLACE (CASE WHEN __e.__g IS NULL THEN m."g" ELSE ST_Difference(m."g", __e.__g) END AS "g") FROM "t" m CROSS JOIN __erase __e WHERE (SELECT __ok FROM __crs_guard)) WHERE NOT ST_IsEmpty("g"))",
                false, Wiring::MainAndLookup},
        SqlCase{"clip_no_lookup", "xf.geo.clip", R"j({"geomColumn":"g"})j", "Clip needs a clip layer on the second input",
                kError},
        SqlCase{"erase_no_main", "xf.geo.erase", R"j({})j", "Erase needs an input layer on the main input", kError,
                Wiring::LookupOnly},
        SqlCase{"erase_no_geom", "xf.geo.erase", R"j({})j", "Erase needs the input layer's geometry column", kError,
                Wiring::MainAndLookup}),
    case_name);

// ---- numbers ----
INSTANTIATE_TEST_SUITE_P(
    Numbers, ColumnSql,
    testing::Values(
        SqlCase{"round_default_places", "xf.num.round", R"j({"column":"x"})j",
                R"(SELECT * REPLACE (CASE WHEN typeof("x") = 'FLOAT' THEN round(CAST("x" AS DOUBLE), 0) ELSE round("x", 0) END AS "x") FROM "t")"},
        SqlCase{"round_text_argument", "xf.num.round", R"j({"column":"x","argument":" 2 ","outputColumn":"r"})j",
                R"(SELECT *, CASE WHEN typeof("x") = 'FLOAT' THEN round(CAST("x" AS DOUBLE), 2) ELSE round("x", 2) END AS "r" FROM "t")"},
        SqlCase{"abs_blank_output_replaces", "xf.num.abs", R"j({"column":"x","outputColumn":"  "})j",
                R"(SELECT * REPLACE (abs("x") AS "x") FROM "t")"},
        SqlCase{"abs_nan_refused", "xf.num.abs", R"j({"column":"x","argument":"NaN"})j",
                "xf.num.abs: numeric argument must be a finite number (got 'NaN')", kError},
        SqlCase{"sqrt_minus_infinity_refused", "xf.num.sqrt", R"j({"column":"x","argument":" -Infinity"})j",
                "xf.num.sqrt: numeric argument must be a finite number (got '-Infinity')", kError},
        SqlCase{"power_overflowing_text_refused", "xf.num.power", R"j({"column":"x","argument":"1e999"})j",
                "xf.num.power: numeric argument must be a finite number (got '1e999')", kError},
        SqlCase{"round_plus_inf_refused", "xf.num.round", R"j({"column":"x","argument":"+inf"})j",
                "xf.num.round: numeric argument must be a finite number (got '+inf')", kError},
        SqlCase{"power_default_square", "xf.num.power", R"j({"column":"x","argument":"ten"})j",
                R"(SELECT * REPLACE (power("x", 2) AS "x") FROM "t")"},
        SqlCase{"mod", "xf.num.mod", R"j({"column":"x","argument":3})j", R"(SELECT * REPLACE ("x" % 3 AS "x") FROM "t")"},
        SqlCase{"mod_needs_divisor", "xf.num.mod", R"j({"column":"x"})j", "Modulo needs a divisor argument", kError},
        SqlCase{"log_base_first", "xf.num.log", R"j({"column":"x","argument":10})j",
                R"(SELECT * REPLACE (log(10, "x") AS "x") FROM "t")"},
        SqlCase{"log_natural", "xf.num.log", R"j({"column":"x"})j", R"(SELECT * REPLACE (ln("x") AS "x") FROM "t")"},
        SqlCase{"bucketize_breakpoints_text", "xf.num.bucketize", R"j({"column":"v","bounds":"10, 20,,x,30"})j",
                R"(SELECT *, CASE WHEN "v" IS NULL THEN NULL WHEN CAST("v" AS DOUBLE) < 10 THEN '<10' WHEN CAST("v" AS DOUBLE) < 20 THEN '10-20' WHEN CAST("v" AS DOUBLE) < 30 THEN '20-30' ELSE '>=30' END AS "v_bucket" FROM "t")"},
        SqlCase{"bucketize_mixed_array_labels", "xf.num.bucketize",
                R"j({"column":"v","bounds":[5,"7.5",true],"labels":["lo","mid","it's"],"outputColumn":"b"})j",
                R"(SELECT *, CASE WHEN "v" IS NULL THEN NULL WHEN CAST("v" AS DOUBLE) < 5 THEN 'lo' WHEN CAST("v" AS DOUBLE) < 7.5 THEN 'mid' ELSE 'it''s' END AS "b" FROM "t")"},
        SqlCase{"bucketize_label_count", "xf.num.bucketize", R"j({"column":"v","bounds":[1,2,3],"labels":"a,b,c"})j",
                "Bucketize: labels must have exactly 4 entries (one more than the 3 breakpoints)", kError},
        SqlCase{"bucketize_infinite_breakpoint", "xf.num.bucketize", R"j({"column":"v","bounds":"1, inf"})j",
                "Bucketize: breakpoints must be finite numbers (got 'inf')", kError},
        SqlCase{"bucketize_equal_width", "xf.num.bucketize", R"j({"column":"v","bounds":[],"low":0,"high":100,"buckets":2.5})j",
                R"(SELECT *, CASE WHEN CAST("v" AS DOUBLE) < 0 THEN 0 WHEN CAST("v" AS DOUBLE) >= 100 THEN 11 ELSE CAST(floor((CAST("v" AS DOUBLE) - 0) / 10) AS INTEGER) + 1 END AS "v_bucket" FROM "t")"},
        SqlCase{"bucketize_equal_width_fraction", "xf.num.bucketize", R"j({"column":"v","low":-1.5,"high":1.5,"buckets":4})j",
                R"(SELECT *, CASE WHEN CAST("v" AS DOUBLE) < -1.5 THEN 0 WHEN CAST("v" AS DOUBLE) >= 1.5 THEN 5 ELSE CAST(floor((CAST("v" AS DOUBLE) - -1.5) / 0.75) AS INTEGER) + 1 END AS "v_bucket" FROM "t")"},
        SqlCase{"bucketize_text_low", "xf.num.bucketize", R"j({"column":"v","low":"0","high":1})j",
                "Bucketize needs a low bound", kError},
        SqlCase{"bucketize_equal_bounds", "xf.num.bucketize", R"j({"column":"v","low":1,"high":1})j",
                "Bucketize needs high > low", kError},
        SqlCase{"bucketize_overflowing_width", "xf.num.bucketize", R"j({"column":"v","low":-1.7e308,"high":1.7e308})j",
                "Bucketize: low and high must be finite numbers a finite distance apart", kError},
        SqlCase{"zscore", "xf.num.zscore", R"j({"column":"v"})j",
                R"(SELECT *, CASE WHEN stddev_samp(CAST("v" AS DOUBLE)) OVER () = 0 THEN NULL ELSE (CAST("v" AS DOUBLE) - avg(CAST("v" AS DOUBLE)) OVER ()) / stddev_samp(CAST("v" AS DOUBLE)) OVER () END AS "v_zscore" FROM "t")"},
        SqlCase{"clamp_equal_bounds", "xf.num.clamp", R"j({"column":"v","low":1,"high":1})j",
                R"(SELECT * REPLACE (CASE WHEN "v" IS NULL THEN NULL ELSE LEAST(GREATEST(CAST("v" AS DOUBLE), 1), 1) END AS "v") FROM "t")"},
        SqlCase{"clamp_inverted", "xf.num.clamp", R"j({"column":"v","low":2,"high":1.5})j", "Clamp needs high >= low",
                kError},
        SqlCase{"clamp_no_high", "xf.num.clamp", R"j({"column":"v","low":2})j", "Clamp needs a high bound", kError},
        SqlCase{"sign", "xf.num.sign", R"j({"column":"v"})j",
                R"(SELECT *, sign(CAST("v" AS DOUBLE)) AS "v_sign" FROM "t")"},
        SqlCase{"sign_no_column", "xf.num.sign", R"j({})j", "Sign needs a column", kError}),
    case_name);

// ---- generated columns ----
INSTANTIATE_TEST_SUITE_P(
    GeneratedColumns, ColumnSql,
    testing::Values(
        SqlCase{"row_hash", "xf.row_hash", R"j({"columns":["a",1,"b"],"algorithm":"sha256"})j",
                R"(SELECT *, sha256(concat_ws('||', CAST("a" AS VARCHAR), CAST("b" AS VARCHAR))) AS "_row_hash" FROM "t")"},
        SqlCase{"row_hash_empty_algorithm_md5", "xf.row_hash", R"j({"columns":["a"],"algorithm":"","outputColumn":"h"})j",
                R"(SELECT *, md5(concat_ws('||', CAST("a" AS VARCHAR))) AS "h" FROM "t")"},
        SqlCase{"row_hash_text_columns", "xf.row_hash", R"j({"columns":"a, b"})j",
                R"(SELECT *, md5(concat_ws('||', CAST("a" AS VARCHAR), CAST("b" AS VARCHAR))) AS "_row_hash" FROM "t")"},
        SqlCase{"row_hash_upper_algorithm", "xf.row_hash", R"j({"columns":["a"],"algorithm":"SHA256"})j",
                "Row Hash: unknown algorithm 'SHA256'", kError},
        SqlCase{"audit_default", "xf.audit", R"j({"loadedAt":"false"})j",
                R"(SELECT *, current_timestamp AS _loaded_at FROM "t")"},
        SqlCase{"audit_all", "xf.audit", R"j({"loadedDate":true,"source":"crm's","batchId":"b1"})j",
                R"(SELECT *, current_timestamp AS _loaded_at, current_date AS _loaded_date, 'crm''s' AS _source, 'b1' AS _batch_id FROM "t")"},
        SqlCase{"audit_none", "xf.audit", R"j({"loadedAt":false})j", "Audit: enable at least one audit column", kError},
        SqlCase{"uuid_empty_output", "xf.uuid", R"j({"outputColumn":""})j", R"(SELECT *, uuid() AS "row_id" FROM "t")"},
        SqlCase{"array_length", "xf.arr.length", R"j({"column":"tags"})j",
                R"(SELECT *, length("tags") AS "tags_length" FROM "t")"},
        SqlCase{"array_length_no_column", "xf.arr.length", R"j({})j", "Array Length needs a column", kError}),
    case_name);

// ---- dates and times ----
INSTANTIATE_TEST_SUITE_P(
    DatesAndTimes, ColumnSql,
    testing::Values(
        SqlCase{"bin_default_five_minutes", "xf.dt.bin", R"j({"column":"ts","count":1.5})j",
                R"(SELECT *, CAST("ts" AS TIMESTAMP) - (INTERVAL '1 second' * (((CAST(epoch(CAST("ts" AS TIMESTAMP)) AS BIGINT) % 300) + 300) % 300)) AS "ts_bin" FROM "t")"},
        SqlCase{"bin_two_hours", "xf.dt.bin", R"j({"column":"ts","unit":"Hours","count":2,"outputColumn":"b"})j",
                R"(SELECT *, CAST("ts" AS TIMESTAMP) - (INTERVAL '1 second' * (((CAST(epoch(CAST("ts" AS TIMESTAMP)) AS BIGINT) % 7200) + 7200) % 7200)) AS "b" FROM "t")"},
        SqlCase{"bin_overflowing_count", "xf.dt.bin", R"j({"column":"ts","unit":"day","count":9223372036854775807})j",
                "Time Bin: count 9223372036854775807 is too large for the unit day", kError},
        SqlCase{"bin_no_column", "xf.dt.bin", R"j({})j", "Time Bin needs a timestamp column", kError},
        SqlCase{"parse_default_format", "xf.dt.parse", R"j({"column":"d"})j",
                R"(SELECT * REPLACE (try_strptime(CAST("d" AS VARCHAR), '%Y-%m-%d') AS "d") FROM "t")"},
        SqlCase{"parse_empty_format", "xf.dt.parse", R"j({"column":"d","format":""})j",
                R"(SELECT * REPLACE (try_strptime(CAST("d" AS VARCHAR), '') AS "d") FROM "t")"},
        SqlCase{"format", "xf.dt.format", R"j({"column":"d","format":"%d/%m","outputColumn":"s"})j",
                R"(SELECT *, strftime("d", '%d/%m') AS "s" FROM "t")"},
        SqlCase{"extract_unit_passed", "xf.dt.extract", R"j({"column":"d","unit":"DOW"})j",
                R"(SELECT * REPLACE (date_part('DOW', "d") AS "d") FROM "t")"},
        SqlCase{"trunc_default_day", "xf.dt.trunc", R"j({"column":"d"})j",
                R"(SELECT * REPLACE (date_trunc('day', "d") AS "d") FROM "t")"},
        SqlCase{"tz", "xf.dt.tz", R"j({"column":"d","timezone":"Europe/Paris"})j",
                R"(SELECT * REPLACE ("d" AT TIME ZONE 'Europe/Paris' AS "d") FROM "t")"},
        SqlCase{"tz_missing", "xf.dt.tz", R"j({"column":"d","timezone":""})j", "Timezone convert needs a timezone", kError},
        SqlCase{"add_months_back", "xf.dt.add", R"j({"column":"d","amount":-3,"unit":"Months"})j",
                R"(SELECT * REPLACE ("d" + (-3 * INTERVAL 1 MONTH) AS "d") FROM "t")"},
        SqlCase{"add_unknown_unit_days", "xf.dt.add", R"j({"column":"d","amount":"2","unit":"fortnight"})j",
                R"(SELECT * REPLACE ("d" + (1 * INTERVAL 1 DAY) AS "d") FROM "t")"},
        SqlCase{"diff_default_unit", "xf.dt.diff", R"j({"startColumn":"a","endColumn":"b"})j",
                R"(SELECT *, date_diff('day', "a", "b") AS "date_diff" FROM "t")"},
        SqlCase{"diff_no_end", "xf.dt.diff", R"j({"startColumn":"a"})j", "Date diff needs an end column", kError},
        SqlCase{"now", "xf.dt.now", R"j({})j", R"(SELECT *, CAST(current_timestamp AS TIMESTAMP) AS "loaded_at" FROM "t")"},
        SqlCase{"epoch_from", "xf.dt.epoch", R"j({"column":"s","mode":"from"})j",
                R"(SELECT *, (TIMESTAMP '1970-01-01 00:00:00' + INTERVAL '1 second' * CAST("s" AS BIGINT)) AS "s_timestamp" FROM "t")"},
        SqlCase{"epoch_upper_mode_to", "xf.dt.epoch", R"j({"column":"s","mode":"FROM"})j",
                R"(SELECT *, epoch(CAST("s" AS TIMESTAMP)) AS "s_epoch" FROM "t")"}),
    case_name);

// ---- JSON ----
INSTANTIATE_TEST_SUITE_P(
    JsonOperations, ColumnSql,
    testing::Values(
        SqlCase{"parse", "xf.json.parse", R"j({"column":"j"})j", R"(SELECT * REPLACE (CAST("j" AS JSON) AS "j") FROM "t")"},
        SqlCase{"stringify", "xf.json.stringify", R"j({"column":"j","outputColumn":"s"})j",
                R"(SELECT *, CAST("j" AS VARCHAR) AS "s" FROM "t")"},
        SqlCase{"path_quote", "xf.json.path", R"j({"column":"j","path":"$.it's"})j",
                R"(SELECT * REPLACE (json_extract("j", '$.it''s') AS "j") FROM "t")"},
        SqlCase{"path_missing", "xf.json.path", R"j({"column":"j"})j", "JSONPath extract needs a path", kError},
        SqlCase{"flatten_star", "xf.json.flatten", R"j({"column":"s","keepParentNames":true,"recursive":"true"})j",
                R"(SELECT * EXCLUDE ("s"), "s".* FROM "t")"},
        // A column named like the input (names fold case) must not expand the input's row.
        SqlCase{"flatten_column_named_like_input", "xf.json.flatten", R"j({"column":"T"})j",
                R"(SELECT * EXCLUDE ("T"), "T".* FROM "t" AS __sorbel_in)"},
        SqlCase{"flatten_recursive", "xf.json.flatten", R"j({"column":"s","recursive":true,"keepParentNames":true})j",
                R"(SELECT unnest("s", recursive := true, keep_parent_names := true), * EXCLUDE ("s") FROM "t")"},
        SqlCase{"merge_default_name", "xf.json.merge", R"j({"column":"a","secondColumn":"b"})j",
                R"(SELECT *, json_merge_patch(CAST("a" AS JSON), CAST("b" AS JSON)) AS "merged" FROM "t")"},
        SqlCase{"merge_no_second", "xf.json.merge", R"j({"column":"a"})j", "Merge needs a second column", kError},
        SqlCase{"array_agg_grouped", "xf.json.array_agg", R"j({"column":"v","groupBy":["g",2]})j",
                R"(SELECT "g", to_json(list("v" ORDER BY "v")) AS "v_array" FROM "t" GROUP BY "g")"},
        SqlCase{"array_agg_text_group", "xf.json.array_agg", R"j({"column":"v","groupBy":"g"})j",
                R"(SELECT "g", to_json(list("v" ORDER BY "v")) AS "v_array" FROM "t" GROUP BY "g")"},
        SqlCase{"array_agg_no_column", "xf.json.array_agg", R"j({})j", "JSON Array Agg needs a column", kError}),
    case_name);

// ---- text ----
INSTANTIATE_TEST_SUITE_P(
    TextOperations, ColumnSql,
    testing::Values(
        SqlCase{"base64_decode", "xf.text.base64", R"j({"column":"c","mode":"decode"})j",
                R"(SELECT *, decode(from_base64(CAST("c" AS VARCHAR))) AS "c_decode" FROM "t")"},
        SqlCase{"base64_upper_mode_encodes", "xf.text.base64", R"j({"column":"c","mode":"DECODE"})j",
                R"(SELECT *, base64(encode(CAST("c" AS VARCHAR))) AS "c_DECODE" FROM "t")"},
        SqlCase{"padding_in_place", "xf.text.padding", R"j({"column":"id","length":5,"fill":"0"})j",
                R"(SELECT * REPLACE (lpad(CAST("id" AS VARCHAR), 5, '0') AS "id") FROM "t")"},
        SqlCase{"padding_right_capital_is_left", "xf.text.padding",
                R"j({"column":"id","length":3,"fill":"","side":"Right","outputColumn":"id_padded"})j",
                R"(SELECT *, lpad(CAST("id" AS VARCHAR), 3, ' ') AS "id_padded" FROM "t")"},
        SqlCase{"padding_fraction_length", "xf.text.padding", R"j({"column":"id","length":3.5})j",
                "Padding needs a positive target length", kError},
        SqlCase{"padding_no_column", "xf.text.padding", R"j({"length":3})j", "Padding needs a column", kError},
        SqlCase{"match_starts_with", "xf.text.match", R"j({"column":"c","needle":"ab","mode":"starts_with"})j",
                R"(SELECT *, starts_with(CAST("c" AS VARCHAR), 'ab') AS "c_starts_with" FROM "t")"},
        SqlCase{"match_other_mode", "xf.text.match", R"j({"column":"c","needle":"a'b","mode":"fuzzy"})j",
                R"(SELECT *, contains(CAST("c" AS VARCHAR), 'a''b') AS "c_fuzzy" FROM "t")"},
        SqlCase{"match_no_needle", "xf.text.match", R"j({"column":"c"})j", "Text Match needs a search term", kError},
        SqlCase{"reverse", "xf.text.reverse", R"j({"column":"a\"b"})j",
                R"(SELECT *, reverse(CAST("a""b" AS VARCHAR)) AS "a""b_reversed" FROM "t")"},
        SqlCase{"repeat_zero", "xf.text.repeat", R"j({"column":"c","count":0})j",
                R"(SELECT *, repeat(CAST("c" AS VARCHAR), 0) AS "c_repeated" FROM "t")"},
        SqlCase{"repeat_bad_count", "xf.text.repeat", R"j({"column":"c","count":"3"})j",
                R"(SELECT *, repeat(CAST("c" AS VARCHAR), 2) AS "c_repeated" FROM "t")"},
        SqlCase{"replace_removes", "xf.text.replace", R"j({"column":"c","search":"'"})j",
                R"(SELECT * REPLACE (replace(CAST("c" AS VARCHAR), '''', '') AS "c") FROM "t")"},
        SqlCase{"replace_no_search", "xf.text.replace", R"j({"column":"c","search":""})j", "Replace needs a search string",
                kError},
        SqlCase{"slug_same_name_adds", "xf.text.slug", R"j({"column":"c","outputColumn":"c"})j",
                R"(SELECT *, trim(regexp_replace(lower(CAST("c" AS VARCHAR)), '[^a-z0-9]+', '-', 'g'), '-') AS "c" FROM "t")"},
        SqlCase{"strip_html", "xf.text.strip_html", R"j({"column":"c"})j",
                R"(SELECT * REPLACE (regexp_replace(CAST("c" AS VARCHAR), '<[^>]+>', '', 'g') AS "c") FROM "t")"},
        SqlCase{"tocolumns", "xf.text.tocolumns", R"j({"column":"coords","delimiter":" ","outputColumns":"latitude, longitude"})j",
                R"(SELECT *, nullif(split_part(CAST("coords" AS VARCHAR), ' ', 1), '') AS "latitude", nullif(split_part(CAST("coords" AS VARCHAR), ' ', 2), '') AS "longitude" FROM "t")"},
        SqlCase{"tocolumns_fallback_drop", "xf.text.tocolumns", R"j({"column":"c","delimiter":"';","columns":"a, ,b,","dropSource":true})j",
                R"(SELECT * EXCLUDE ("c"), nullif(split_part(CAST("c" AS VARCHAR), ''';', 1), '') AS "a", nullif(split_part(CAST("c" AS VARCHAR), ''';', 2), '') AS "b" FROM "t")"},
        SqlCase{"tocolumns_empty_names_no_fallback", "xf.text.tocolumns", R"j({"column":"c","delimiter":",","outputColumns":"","columns":"a"})j",
                "Text to Columns needs output column names; list them comma separated, e.g. latitude, longitude (splitting 'c')",
                kError},
        SqlCase{"tocolumns_twice", "xf.text.tocolumns", R"j({"column":"c","delimiter":",","outputColumns":"a, b, a"})j",
                "Text to Columns lists the output column 'a' twice; names must be unique", kError},
        SqlCase{"tocolumns_no_delimiter", "xf.text.tocolumns", R"j({"column":"c"})j",
                "Text to Columns needs a delimiter (the character the value is split on, e.g. a space or ,)", kError},
        SqlCase{"compare_default", "xf.compare", R"j({"leftColumn":"price","rightColumn":"cost"})j",
                R"(SELECT *, ("price" = "cost") AS "price_eq_cost" FROM "t")"},
        SqlCase{"compare_upper_op", "xf.compare", R"j({"leftColumn":"price","rightColumn":"cost","op":"GE"})j",
                R"(SELECT *, ("price" = "cost") AS "price_GE_cost" FROM "t")"},
        SqlCase{"compare_ge", "xf.compare", R"j({"leftColumn":"a","rightColumn":"b","op":"ge","outputColumn":"a"})j",
                R"(SELECT *, ("a" >= "b") AS "a" FROM "t")"},
        SqlCase{"compare_nothing", "xf.compare", R"j({})j", "Compare needs a left column", kError},
        SqlCase{"similarity_jaro", "xf.text.similarity", R"j({"leftColumn":"a","rightColumn":"b","algorithm":"jaro_winkler"})j",
                R"(SELECT *, jaro_winkler_similarity(CAST("a" AS VARCHAR), CAST("b" AS VARCHAR)) AS "a_b_jaro_winkler_similarity_score" FROM "t")"},
        SqlCase{"similarity_unknown", "xf.text.similarity", R"j({"leftColumn":"a","rightColumn":"b","algorithm":"cosine"})j",
                R"(SELECT *, levenshtein(CAST("a" AS VARCHAR), CAST("b" AS VARCHAR)) AS "a_b_levenshtein_score" FROM "t")"},
        SqlCase{"similarity_jaccard", "xf.text.similarity", R"j({"leftColumn":"a","rightColumn":"b","algorithm":"jaccard"})j",
                R"(SELECT *, CASE WHEN CAST("a" AS VARCHAR) = '' OR CAST("b" AS VARCHAR) = '' THEN NULL ELSE jaccard(CAST("a" AS VARCHAR), CAST("b" AS VARCHAR)) END AS "a_b_jaccard_score" FROM "t")"},
        SqlCase{"similarity_no_right", "xf.text.similarity", R"j({"leftColumn":"a"})j",
                "Text Similarity needs a right column", kError}),
    case_name);

// ---- arrays ----
INSTANTIATE_TEST_SUITE_P(
    ArrayOperations, ColumnSql,
    testing::Values(
        SqlCase{"element_default_index", "xf.arr.element", R"j({"column":"l","index":2.5})j",
                R"(SELECT * REPLACE ("l"[1] AS "l") FROM "t")"},
        SqlCase{"element_last", "xf.arr.element", R"j({"column":"l","index":-1,"outputColumn":"first_tag"})j",
                R"(SELECT *, "l"[-1] AS "first_tag" FROM "t")"},
        SqlCase{"distinct", "xf.arr.distinct", R"j({"column":"l"})j",
                R"(SELECT * REPLACE (list_distinct("l") AS "l") FROM "t")"},
        SqlCase{"explode", "xf.arr.explode", R"j({"column":"l","outputColumn":"x"})j",
                R"(SELECT unnest(CASE WHEN "l" IS NULL OR length("l") = 0 THEN [NULL] ELSE "l" END) AS "l", * EXCLUDE ("l") FROM "t")"},
        SqlCase{"explode_recursive", "xf.arr.explode", R"j({"column":"l","recursive":true})j",
                R"(SELECT unnest(CASE WHEN "l" IS NULL OR length("l") = 0 THEN [NULL] ELSE "l" END, recursive := true), * EXCLUDE ("l") FROM "t")"},
        SqlCase{"collect_grouped_text", "xf.arr.collect", R"j({"column":"v","groupBy":"a, b"})j",
                R"(SELECT "a", "b", list("v" ORDER BY "v") AS "items" FROM "t" GROUP BY "a", "b")"},
        SqlCase{"collect_empty_value_column", "xf.arr.collect", R"j({"valueColumn":"","column":"v"})j",
                "Collect needs a value column", kError},
        SqlCase{"contains_number", "xf.arr.contains", R"j({"column":"l","value":" 1e3 "})j",
                R"(SELECT *, COALESCE(list_contains("l", 1e3), FALSE) AS "l_contains" FROM "t")"},
        SqlCase{"contains_nan_quoted", "xf.arr.contains", R"j({"column":"l","value":"NaN"})j",
                R"(SELECT *, COALESCE(list_contains("l", 'NaN'), FALSE) AS "l_contains" FROM "t")"},
        SqlCase{"contains_text_quote", "xf.arr.contains", R"j({"column":"l","value":"it's","outputColumn":"has"})j",
                R"(SELECT *, COALESCE(list_contains("l", 'it''s'), FALSE) AS "has" FROM "t")"},
        SqlCase{"contains_absent_value", "xf.arr.contains", R"j({"column":"l"})j",
                R"(SELECT *, COALESCE(list_contains("l", ''), FALSE) AS "l_contains" FROM "t")"}),
    case_name);

}  // namespace
}  // namespace sorbel
