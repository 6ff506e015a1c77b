/*
 * Checks how error text is sorted into a category and how some DuckDB errors are turned into hints
 * for the user. Categorizing is table-driven, and many rows hold words of two categories to fix
 * which one wins. The hint functions combine the error text with the SQL that caused it, and
 * return nothing when a needed piece is absent from either. The closing test covers the message
 * for a run stopped by its time limit.
 */
#include <gtest/gtest.h>

#include "engine/exec/engine_context.h"
#include "engine/exec/error_category.h"

using namespace sorbel;

// The name becomes the test's suffix, so it must be unique in the table and use only letters,
// digits and underscores.
struct CategoryCase { const char* name; std::string text; const char* category; };
class CategorizeError : public testing::TestWithParam<CategoryCase> {};

TEST_P(CategorizeError, FirstMatchingListWins) {
  EXPECT_EQ(category_word(categorize_error(GetParam().text)), GetParam().category);
}

// Order decides when several lists match: "Query cancelled after timeout" is cancelled, and
// "authentication timeout" is timeout, not auth. The letters "oom" count only at the start of a
// word, so "zoom_level not found in table" falls through to schema, yet "room then oom" is still
// oom because the search goes on past the first hit. An "IO Error" prefix alone does not mean
// network, as the missing-file row shows. Case folding covers ASCII letters only.
INSTANTIATE_TEST_SUITE_P(
    Cases, CategorizeError,
    testing::Values(
        CategoryCase{"empty", "", "other"},
        CategoryCase{"cancelled_before_timeout", "Query cancelled after timeout", "cancelled"},
        CategoryCase{"canceled_by_user", "Canceled by user", "cancelled"},
        CategoryCase{"timeout_before_auth", "authentication timeout", "timeout"},
        CategoryCase{"deadline", "rpc: deadline exceeded", "timeout"},
        CategoryCase{"oom_lowered_first", "Out of Memory Error: failed to allocate block", "oom"},
        CategoryCase{"oom_word_start", "OOM killer ended the process", "oom"},
        CategoryCase{"oom_word_hyphen", "process oom-killed", "oom"},
        CategoryCase{"oom_inside_word", "zoom_level not found in table", "schema"},
        CategoryCase{"oom_after_room_counts_later", "room then oom", "oom"},
        CategoryCase{"room_only", "no room", "other"},
        CategoryCase{"disk", "IO Error: No space left on device", "disk"},
        CategoryCase{"files", "Too many open files", "disk"},
        CategoryCase{"http_403", "HTTP 403 Forbidden", "auth"},
        CategoryCase{"paren_401", "request failed (401)", "auth"},
        CategoryCase{"pg_password", "FATAL: password authentication failed for user", "auth"},
        CategoryCase{"missing_file_not_network", "IO Error: No files found that match the pattern \"x.csv\"", "other"},
        CategoryCase{"io_error_network", "IO Error: Connection error for HTTP GET", "network"},
        CategoryCase{"status_503", "status 503", "network"},
        CategoryCase{"refused", "could not connect to server: Connection refused", "network"},
        CategoryCase{"certificate", "SSL certificate problem", "network"},
        CategoryCase{"syntax", "Parser Error: syntax error at or near \"FORM\"", "syntax"},
        CategoryCase{"binder", "Binder Error: Referenced column \"x\" not found in FROM clause!", "schema"},
        CategoryCase{"conversion", "Conversion Error: Could not convert string 'a' to INT32", "schema"},
        CategoryCase{"catalog", "Catalog Error: Table with name t does not exist!", "schema"},
        CategoryCase{"invalid_input", "Invalid Input Error: bad", "schema"},
        CategoryCase{"non_ascii_capitals_not_lowered", "T\xC4\xB0MED OUT", "other"},
        CategoryCase{"plain", "something odd happened", "other"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(ContainsAnyPhrase, PlainSubstring) {
  EXPECT_TRUE(contains_any_phrase("abc def", {"x", "c d"}));
  // Matching is case-sensitive here, so a caller that wants to ignore case has to lower the text
  // first.
  EXPECT_FALSE(contains_any_phrase("abc", {"ABC", "abcd"}));
  EXPECT_FALSE(contains_any_phrase("abc", {}));
}

TEST(DiagnoseListColumnError, NormalizeOfStruct) {
  // The type is read from inside 'length(...)' in the error and the column name from
  // length("tags") in the SQL. The type has parentheses of its own, so reading must not stop at
  // the first closing one, which would give "STRUCT(a INTEGER".
  auto hint = diagnose_list_column_error(
      "Binder Error: No function matches the given name and argument types 'length(STRUCT(a INTEGER))'.",
      "SELECT unnest(string_split(\"tags\", ',')) FROM t WHERE length(\"tags\") > 0", "xf.norm");
  ASSERT_TRUE(hint);
  EXPECT_EQ(*hint,
            "Normalize takes a LIST or ARRAY column, and \"tags\" is STRUCT(a INTEGER). A struct expands into "
            "columns rather than into rows, which is what Flatten does - use that instead. Leave Separator "
            "empty only when the column is already an array.");
}

TEST(DiagnoseListColumnError, ExplodeOfNumber) {
  // Spaces around the type are trimmed, giving "BIGINT". With Explode and a type that is not a
  // struct, the hint is the first sentence alone, without the advice on Flatten or Separator.
  auto hint = diagnose_list_column_error("... 'length( BIGINT )' ...", "SELECT length(\"n\") FROM t",
                                         "xf.arr.explode");
  ASSERT_TRUE(hint);
  EXPECT_EQ(*hint, "Explode takes a LIST or ARRAY column, and \"n\" is BIGINT.");
}

struct NoHintCase { const char* name; const char* error; const char* sql; const char* component; };
class DiagnoseListColumnNoHint : public testing::TestWithParam<NoHintCase> {};
TEST_P(DiagnoseListColumnNoHint, GivesNothing) {
  EXPECT_FALSE(diagnose_list_column_error(GetParam().error, GetParam().sql, GetParam().component));
}
// Each row spoils one condition for a hint: the type is VARCHAR in whatever case, the component is
// neither of the two handled, the type is blank after trimming, its parenthesis never closes, or
// the SQL has no double-quoted column inside length().
INSTANTIATE_TEST_SUITE_P(
    Cases, DiagnoseListColumnNoHint,
    testing::Values(NoHintCase{"varchar_any_case", "'length(varchar)'", "length(\"c\")", "xf.norm"},
                    NoHintCase{"other_component", "'length(INTEGER)'", "length(\"c\")", "xf.pivot"},
                    NoHintCase{"empty_type", "'length( )'", "length(\"c\")", "xf.norm"},
                    NoHintCase{"unclosed_type", "'length(INTEGER", "length(\"c\")", "xf.norm"},
                    NoHintCase{"no_column_in_sql", "'length(INTEGER)'", "length(c)", "xf.norm"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(DiagnoseSqlError, EmptyJsonUpstream) {
  const char* error =
      "Binder Error: Referenced column \"id\" not found in FROM clause!\nCandidate bindings: \"json\"\nLINE 1: ...";
  auto hint = diagnose_sql_error(error, "SELECT \"id\" FROM \"upstream\"");
  ASSERT_TRUE(hint);
  EXPECT_EQ(*hint,
            "\"id\" is not a column of \"upstream\", which has a single \"json\" column. That is what reading a "
            "JSON file gives when the file holds no records to take column names from, so the node upstream "
            "most likely read an EMPTY file - which is what a run that wrote no rows leaves behind. Check what "
            "produced it.");
  // Without a quoted name after FROM the relation can't be named, so the hint falls back to
  // general wording instead of being dropped.
  auto no_relation = diagnose_sql_error(error, "SELECT id FROM upstream");
  ASSERT_TRUE(no_relation);
  EXPECT_TRUE(no_relation->starts_with("\"id\" is not there, and the relation has a single \"json\" column. That"));
}

TEST(DiagnoseSqlError, OtherCandidatesGiveNothing) {
  // A second candidate means the relation has more than the lone "json" column, so the empty-file
  // explanation no longer fits. The next two calls lack the candidate list and the referenced
  // column in turn.
  EXPECT_FALSE(diagnose_sql_error(
      "Referenced column \"id\" not found in FROM clause!\nCandidate bindings: \"json\", \"other\"", "FROM \"t\""));
  EXPECT_FALSE(diagnose_sql_error("Referenced column \"id\" not found in FROM clause!", "FROM \"t\""));
  EXPECT_FALSE(diagnose_sql_error("Catalog Error: Candidate bindings: \"json\"", "FROM \"t\""));
}

TEST(TimeLimitMessage, OnlyWhenDeadlineFiredAndCancelled) {
  // The message needs both a fired deadline and a cancelled run: cancelled alone could be a user's
  // stop, and fired alone means the run was not stopped by it. A null deadline, meaning no limit,
  // is accepted and gives nothing.
  auto deadline = std::make_shared<RunDeadline>();
  deadline->seconds = 60;
  EXPECT_FALSE(time_limit_message(deadline, true));
  deadline->fired = true;
  EXPECT_EQ(time_limit_message(deadline, true),
            "the run exceeded its time limit of 60s (maxRunSeconds) and was stopped");
  EXPECT_FALSE(time_limit_message(deadline, false));
  EXPECT_FALSE(time_limit_message(nullptr, true));
}
