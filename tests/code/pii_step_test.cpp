// PII redaction: the four patterns and the type selection by a table, the match limit, then
// the step over a real run database.

#include "engine/code/ai/pii_step.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/code/jq/filter.h"
#include "tests/code/code_test_support.h"
#include "tests/support/without_bridges.h"

namespace sorbel {
namespace {

// An empty types list selects all four patterns. The name also becomes part of the test's name, so
// it may hold only letters, digits and underscores and must be unique.
struct PiiCase {
  const char* name;
  std::vector<std::string> types;
  std::string text, redacted;
};

class PiiRedaction : public testing::TestWithParam<PiiCase> {};

TEST_P(PiiRedaction, ReplacesWhatTheTypesSelect) {
  // Creating the redactor and running it can fail separately: the first gives an error object, the
  // second a plain text that the row step later puts its row and column in front of.
  auto redactor = PiiRedactor::create(GetParam().types);
  ASSERT_TRUE(redactor) << redactor.error().display();
  auto got = redactor->redact(GetParam().text);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, GetParam().redacted);
}

// Unknown or wrongly cased type names select nothing; they do not fall back to the empty list's
// "all four". A run of twenty digits is left whole although it contains sixteen in a row, and the
// card stays untouched when only phone and email are selected, so the phone pattern does not bite
// into it.
INSTANTIATE_TEST_SUITE_P(
    Cases, PiiRedaction,
    testing::Values(
        PiiCase{"email_and_phone", {}, "mail a.b+c@ex-ample.org or call 555-123-4567.",
                "mail [REDACTED-EMAIL] or call [REDACTED-PHONE]."},
        PiiCase{"card_in_groups_of_four_with_spaces", {}, "card 4111 1111 1111 1111 ok",
                "card [REDACTED-CREDIT-CARD] ok"},
        PiiCase{"card_with_hyphens", {}, "4111-1111-1111-1111", "[REDACTED-CREDIT-CARD]"},
        PiiCase{"twenty_digits_match_nothing", {}, "id 12345678901234567890", "id 12345678901234567890"},
        PiiCase{"ssn_grouping", {}, "ssn 123-45-6789", "ssn [REDACTED-SSN]"},
        PiiCase{"phone_with_area_code_in_parentheses", {}, "+1 (555) 123-4567", "[REDACTED-PHONE]"},
        PiiCase{"phone_and_email_leave_cards_and_ssns", {"phone", "email"},
                "x@y.io 555 123 4567 4111 1111 1111 1111 123-45-6789",
                "[REDACTED-EMAIL] [REDACTED-PHONE] 4111 1111 1111 1111 123-45-6789"},
        PiiCase{"type_names_are_case_sensitive", {"Email"}, "x@y.io", "x@y.io"},
        PiiCase{"unknown_type_selects_nothing", {"name"}, "x@y.io 123-45-6789", "x@y.io 123-45-6789"},
        PiiCase{"unicode_digits_are_digits", {"ssn"}, "\xD9\xA1\xD9\xA2\xD9\xA3-45-6789", "[REDACTED-SSN]"},
        PiiCase{"no_match_keeps_the_text", {}, "nothing here", "nothing here"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(PiiRedactionLimit, AScanPastTheLimitFailsNamingThePatternAndTheRow) {
  // The second argument caps the matching work for one scan. At 10 it is too low for the card
  // text, which forces the failure without a huge input.
  auto redactor = PiiRedactor::create({}, 10);
  ASSERT_TRUE(redactor);
  auto got = redactor->redact("card 4111 1111 1111 1111");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the credit_card pattern stopped: match limit exceeded");

  // Row 1 passes under the same limit, so the error must say row 2: rows are counted from 1. One
  // failing row fails the whole call.
  std::vector<JsonValue> rows{JsonValue(Json{{"text", "ok"}}), JsonValue(Json{{"text", "4111 1111 1111 1111"}})};
  auto redacted = redact_pii_rows(rows, "text", "text", *redactor, nullptr);
  ASSERT_FALSE(redacted);
  EXPECT_EQ(redacted.error().kind(), ErrorKind::Query);
  EXPECT_EQ(redacted.error().message(),
            "ai.pii: row 2 (column `text`): the credit_card pattern stopped: match limit exceeded");
}

class PiiStep : public testing_support::RunDatabase {};

TEST_F(PiiStep, RedactsInPlaceOrIntoANewColumnAndNullBecomesEmpty) {
  sql("CREATE TABLE msgs AS SELECT * FROM (VALUES (1, 'write to a@b.co'), (2, NULL)) t(id, text)");
  Json s = Json::object();
  s["node_id"] = "out";
  s["upstream"] = "msgs";
  s["input_column"] = "text";
  s["output_column"] = "text";
  // An empty array means every pattern, as in the redactor itself.
  s["types"] = Json::array();
  auto r = call("run_ai_pii", s);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "ai.pii: redacted 2 row(s) into out");
  EXPECT_EQ(rows("SELECT * FROM out ORDER BY id"),
            (std::vector<std::string>{R"({"id":1,"text":"write to [REDACTED-EMAIL]"})", R"({"id":2,"text":""})"}));

  // With a different output column the input stays as it was, its NULL included, and the redacted
  // text is added as the last column. The NULL still gives an empty string there.
  s["output_column"] = "clean";
  r = call("run_ai_pii", s);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(rows("SELECT * FROM out ORDER BY id"),
            (std::vector<std::string>{R"({"id":1,"text":"write to a@b.co","clean":"write to [REDACTED-EMAIL]"})",
                                      R"({"id":2,"text":null,"clean":""})"}));
}

// The error of the in-process work of a PII step ("pcre2") or a jq filter ("jq").
std::string code_library_error(std::string_view which) {
  // This text is returned when the library does load, so a failed expectation says plainly what
  // happened.
  std::string message = "it loaded";
  if (which == "pcre2") {
    if (auto r = PiiRedactor::create({}); !r) message = r.error().message();
  } else if (auto f = JqFilter::compile(".a"); !f) {
    message = f.error().message();
  }
  return message;
}

TEST(CodeLibraryBridgeMissing, TheStepIsRefusedNamingTheModule) {
  for (std::string_view which : {"pcre2", "jq"}) {
    SCOPED_TRACE(which);
    // The pattern uses the name twice: for jq the message must mention both jq and sorbel-jq.so.
    testing_util::expect_without_bridges([which] { return code_library_error(which); },
                                         fmt::format("{0} support could not be loaded: .*sorbel-{0}.so", which));
  }
}

}  // namespace
}  // namespace sorbel
