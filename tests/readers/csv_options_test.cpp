/*
 * Checks how the properties of a CSV node become the arguments of DuckDB's read_csv_auto, and how
 * typed columns are read through it. The core options come first; the typed read adds a
 * declaration of the columns as text, and a cast per column then turns that text into its type.
 * The same cast supplies the condition that marks a bad value, from which the reject statement is
 * built. Most tests compare SQL text exactly, so order and spacing count. The last test runs the
 * typed and reject statements in DuckDB to show that they fit together.
 */
#include "engine/readers/csv_options.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/base/sql/text.h"
#include "tests/readers/duckdb_cli_util.h"
#include "tests/support/columns.h"

namespace sorbel {
namespace {

// The builders return the arguments as separate strings with the quoted path first. Joining them
// with ", " gives what stands between the parentheses of the call, so one comparison covers both
// content and order.
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i];
  return out;
}

using testing_util::col;

// The name becomes part of the gtest test name, so it must be unique and made of letters, digits
// and underscores.
struct OptionsCase {
  const char* name;
  const char* props;
  const char* options;
};

class CoreOptions : public testing::TestWithParam<OptionsCase> {};

TEST_P(CoreOptions, Builds) {
  EXPECT_EQ(joined(csv_core_options(Json::parse(GetParam().props))), GetParam().options);
}

// Defaults and omissions differ by option. A header flag that isn't a boolean reads as true; an
// empty delimiter and a skip of 0 are left out, but an empty quoteChar is written as quote=''
// since it switches quoting off. In readOptions, blank values are dropped and names are trimmed. A
// value already in single quotes is unwrapped and quoted again, so 'gzip' does not end up with
// doubled quotes. Plain text such as "1); DROP TABLE t; --'" becomes one literal with its quote
// doubled.
INSTANTIATE_TEST_SUITE_P(
    Cases, CoreOptions,
    testing::Values(
        OptionsCase{"path_only", R"({"path":"/d/a.csv"})", "'/d/a.csv', header=true"},
        OptionsCase{"no_properties", "null", "'', header=true"},
        OptionsCase{"quoted_path", R"({"path":"it's.csv","hasHeader":false})", "'it''s.csv', header=false"},
        OptionsCase{"header_not_boolean", R"({"path":"a","hasHeader":"false"})", "'a', header=true"},
        OptionsCase{"empty_quote", R"({"path":"a","quoteChar":""})", "'a', header=true, quote=''"},
        OptionsCase{"all_core",
                    R"({"path":"a","delimiter":";","quoteChar":"'","nullValue":"NA","skipLines":2,
                        "encoding":"utf-8","ignoreErrors":true,"nullPadding":true,"filename":true})",
                    "'a', header=true, delim=';', quote='''', nullstr='NA', skip=2, encoding='utf-8', "
                    "ignore_errors=true, null_padding=true, filename=true"},
        OptionsCase{"skip_zero_and_text", R"({"path":"a","skipLines":0,"delimiter":"","filename":"true"})",
                    "'a', header=true"},
        OptionsCase{"cp1252", R"({"path":"a","encoding":"Windows-1252"})", "'a', header=true, encoding='CP1252'"},
        OptionsCase{"read_options_pairs",
                    R"({"path":"a","readOptions":[{"key":"sample_size","value":-1},{"key":"","value":"x"},
                        {"key":"union_by_name","value":"  "}]})",
                    "'a', header=true, sample_size=-1"},
        OptionsCase{"read_options_values",
                    R"({"path":"a","readOptions":{" all_varchar ":"TRUE","dateformat":"%d/%m/%Y",
                        "compression":"'gzip'","max_line_size":1e6}})",
                    "'a', header=true, all_varchar=true, dateformat='%d/%m/%Y', compression='gzip', "
                    "max_line_size=1000000.0"},
        // Pairs that would change the statement never reach it.
        OptionsCase{"unsafe_pairs_left_out",
                    R"({"path":"a","readOptions":{"x) ; DROP TABLE t; --":"1","ok":"1); DROP TABLE t; --'",
                        "columns":"{'a': 'INT'}","q":"'a' || 'b'"}})",
                    "'a', header=true, ok='1); DROP TABLE t; --'''"}),
    [](const auto& i) { return std::string(i.param.name); });

// Gives the user a reason for pairs like those the option builder leaves out in silence. A name
// may not start with a digit or hold a blank, and a value may not be a struct, an expression or a
// subquery. The message repeats the offending name or value.
TEST(CsvReadOptionCheck, NamesTheBadPair) {
  struct Case { const char* props; std::optional<std::string> error; };
  // The last case uses the raw string delimiter j because its JSON contains )" and would otherwise
  // end the literal early.
  for (const auto& c : std::vector<Case>{
           {R"({"readOptions":{"sample_size":-1,"all_varchar":false,"x":"text"}})", std::nullopt},
           {R"({"readOptions":{"a b":"1"}})",
            "readOptions: 'a b' is not a plain option name - use letters, digits and underscores only"},
           {R"({"readOptions":{"1abc":"1"}})",
            "readOptions: '1abc' is not a plain option name - use letters, digits and underscores only"},
           {R"({"readOptions":{"types":"{'a': 'INT'}"}})",
            "readOptions: the value of 'types' must be a number, true, false or a text (got {'a': 'INT'})"},
           {R"({"readOptions":[{"key":"q","value":"'a' || 'b'"}]})",
            "readOptions: the value of 'q' must be a number, true, false or a text (got 'a' || 'b')"},
           {R"j({"readOptions":{"f":"(SELECT 1)"}})j",
            "readOptions: the value of 'f' must be a number, true, false or a text (got (SELECT 1))"}})
    EXPECT_EQ(csv_read_option_error(Json::parse(c.props)), c.error) << c.props;
}

// The last argument forces a tab and overrides the ';' in the properties. Every column is declared
// VARCHAR, the Int32 one too, so a bad value arrives as text for the later cast instead of failing
// the read.
TEST(CsvTypedRead, OptionsForceTabForTsvAndDeclareText) {
  Json p = Json::parse(R"({"path":"a.tsv","delimiter":";"})");
  std::vector<Column> cols{col("it's", ColumnType::Int32), col("b", ColumnType::String)};
  EXPECT_EQ(joined(csv_read_options(p, cols, true)),
            "'a.tsv', header=true, delim='\t', types = {'it''s': 'VARCHAR', 'b': 'VARCHAR'}");
  EXPECT_EQ(joined(csv_read_options(p, cols, false)),
            "'a.tsv', header=true, delim=';', types = {'it''s': 'VARCHAR', 'b': 'VARCHAR'}");
}

TEST(CsvTypedRead, Casts) {
  // A text column needs no cast, so callers must expect fewer casts than columns.
  EXPECT_EQ(typed_column_cast(col("s", ColumnType::String)), std::nullopt);
  auto n = typed_column_cast(col("a\"b", ColumnType::Int64));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->select, R"(try_cast("a""b" AS BIGINT) AS "a""b")");
  // The condition holds only for a value that is there, isn't empty and doesn't convert. NULL and
  // empty text therefore count as missing values, not as bad ones.
  EXPECT_EQ(n->condition, R"(("a""b" IS NOT NULL AND CAST("a""b" AS VARCHAR) <> '' AND try_cast("a""b" AS BIGINT) IS NULL))");
  // A format switches from try_cast to try_strptime. That returns a timestamp, hence the ::DATE in
  // the select; the condition only asks for NULL and does without it.
  auto d = typed_column_cast(col("d", ColumnType::Date, "%d/%m/%Y"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->select, R"(try_strptime("d", '%d/%m/%Y')::DATE AS "d")");
  EXPECT_EQ(d->condition, R"(("d" IS NOT NULL AND CAST("d" AS VARCHAR) <> '' AND try_strptime("d", '%d/%m/%Y') IS NULL))");
  // An empty format is no format.
  EXPECT_EQ(typed_column_cast(col("t", ColumnType::Timestamp, ""))->select, R"(try_cast("t" AS TIMESTAMP) AS "t")");
  // The cast field holds the bare expression, without the alias that the select field adds.
  EXPECT_EQ(typed_column_cast(col("g", ColumnType::Binary))->cast, R"(try_cast("g" AS BLOB))");
}

TEST(CsvTypedRead, RejectStatement) {
  Json p = Json::parse(R"({"path":"in.tsv","delimiter":","})");
  // With no columns, or only text columns, nothing can fail to convert, so there is no reject
  // statement.
  EXPECT_EQ(build_csv_reject_sql(p, {}, false), std::nullopt);
  EXPECT_EQ(build_csv_reject_sql(p, {col("a", ColumnType::String)}, false), std::nullopt);
  // The text column is still declared in types but adds no condition. The others are joined with
  // OR: one bad value is enough to reject the row.
  EXPECT_EQ(build_csv_reject_sql(p, {col("a", ColumnType::String), col("n", ColumnType::Int32),
                                     col("f", ColumnType::Float64)}, true),
            "SELECT * FROM read_csv_auto('in.tsv', header=true, delim='\t', types = {'a': 'VARCHAR', "
            "'n': 'VARCHAR', 'f': 'VARCHAR'}) WHERE (\"n\" IS NOT NULL AND CAST(\"n\" AS VARCHAR) <> '' AND "
            "try_cast(\"n\" AS INTEGER) IS NULL) OR (\"f\" IS NOT NULL AND CAST(\"f\" AS VARCHAR) <> '' AND "
            "try_cast(\"f\" AS DOUBLE) IS NULL)");
}

// The name is trimmed and matched without regard to case, and null properties mean no refusal.
TEST(CsvEncoding, RefusesBig5Only) {
  for (const char* e : {"BIG5", "big5", "  Big5  "}) {
    auto r = csv_encoding_refusal(Json{{"encoding", e}});
    ASSERT_TRUE(r) << e;
    // The length pins the whole message while only its start is spelled out below, so a wording
    // change must update this number.
    EXPECT_EQ(r->size(), 342u);
    EXPECT_TRUE(r->starts_with("encoding 'BIG5': DuckDB accepts this name and then reads the file wrongly"));
  }
  EXPECT_EQ(csv_encoding_refusal(Json{{"encoding", "utf-8"}}), std::nullopt);
  EXPECT_EQ(csv_encoding_refusal(Json(nullptr)), std::nullopt);
}

// The typed read and the reject statement split every row of the file between them.
TEST(CsvTypedReadRun, RejectsAndTypedRowsPartitionTheFile) {
  SKIP_WITHOUT_DUCKDB();
  testing_util::TempDir dir;
  // Row 1 converts. Row 2 fails on the amount "abc". Row 3 has an empty amount, which is allowed,
  // but 31/13/2024 has no month 13. Row 4 has an empty day and passes.
  std::ofstream(dir.file("in.csv")) << "id;amount;day\n1;10;01/02/2024\n2;abc;03/02/2024\n3;;31/13/2024\n4;7;\n";
  Json p{{"path", dir.file("in.csv")}, {"delimiter", ";"}, {"readOptions", {{"sample_size", -1}}}};
  std::vector<Column> cols{col("id", ColumnType::String), col("amount", ColumnType::Int32),
                           col("day", ColumnType::Date, "%d/%m/%Y")};
  // The text column id yields no cast, so index 0 is amount and index 1 is day; the indexing below
  // depends on that order.
  std::vector<std::string> selects, conditions;
  for (const Column& c : cols)
    if (auto cast = typed_column_cast(c)) {
      selects.push_back(cast->select);
      conditions.push_back(cast->condition);
    }
  std::string cond = conditions[0] + " OR " + conditions[1];
  // REPLACE swaps in the cast columns under their old names. NOT can split the rows cleanly
  // because the condition is never NULL: for a missing value its IS NOT NULL part is false, which
  // makes the whole AND false.
  std::string typed = "SELECT * REPLACE (" + selects[0] + ", " + selects[1] + ") FROM read_csv_auto(" +
                      joined(csv_read_options(p, cols, false)) + ") WHERE NOT (" + cond + ")";
  auto reject = build_csv_reject_sql(p, cols, false);
  ASSERT_TRUE(reject);
  auto run = testing_util::run_duckdb_script(
      dir, "SELECT id, amount, day FROM (" + typed + ") ORDER BY id;\nSELECT id, amount, day FROM (" +
               *reject + ") ORDER BY id;\n");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Typed rows carry numbers and ISO dates, while rejected rows keep the file's own text, such as
  // 03/02/2024, because they are read without casts.
  EXPECT_EQ(run.out,
            "[{\"id\":\"1\",\"amount\":10,\"day\":\"2024-02-01\"},\n"
            "{\"id\":\"4\",\"amount\":7,\"day\":null}]\n"
            "[{\"id\":\"2\",\"amount\":\"abc\",\"day\":\"03/02/2024\"},\n"
            "{\"id\":\"3\",\"amount\":null,\"day\":\"31/13/2024\"}]\n");
}

}  // namespace
}  // namespace sorbel
