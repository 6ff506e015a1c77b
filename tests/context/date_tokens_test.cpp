/*
 * Checks how date tokens such as now-1d2h are read and how they are filled into pipeline
 * properties. A table runs parse_date_token at fixed times, and single tests then cover moments
 * before 1970, is_date_token and apply_date_tokens_at. Passing the time in keeps the expected
 * texts the same on any day. Only is_date_token is called without a time, so it is asked just
 * whether a token is valid.
 */
#include "engine/context/placeholders/date_tokens.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/doc/pipeline_doc.h"
#include "tests/context/context_test_support.h"

namespace sorbel {
namespace {

using testing_support::kJan31;
constexpr std::int64_t kJan31Late = 1769902200;   // 2026-01-31T23:30:00Z
constexpr std::int64_t kYear1 = -62135596800;     // 0001-01-01T00:00:00Z

// The name ends up in the GoogleTest case name, so it must be unique and hold only letters, digits
// and underscores.
struct TokenCase {
  std::string_view name;
  std::string_view token;
  std::int64_t now;
  std::optional<std::string_view> want;  // nullopt: no date token
};

class DateTokens : public testing::TestWithParam<TokenCase> {};

TEST_P(DateTokens, ReadsTheToken) {
  auto got = parse_date_token(GetParam().token, GetParam().now);
  if (GetParam().want) {
    ASSERT_TRUE(got.has_value()) << GetParam().token;
    EXPECT_EQ(*got, *GetParam().want);
  } else {
    // The streamed *got is evaluated only when the expectation fails, which is exactly when got
    // holds a value.
    EXPECT_FALSE(got.has_value()) << *got;
  }
}

// One sign governs all parts after it: now-1d2h takes away 86400 + 7200 seconds. The huge numbers
// fail at different steps: twenty nines do not fit 64 bits, 9223372036854775807 fits but not once
// multiplied into days, and in the sum case each part is below the refused 9223372036854776 and
// only the total reaches it.
INSTANTIATE_TEST_SUITE_P(
    Cases, DateTokens,
    testing::Values(
        TokenCase{"date", "date", kJan31, "2026-01-31"},
        TokenCase{"time", "time", kJan31, "090000"},
        TokenCase{"datetime_not_date_plus_text", "datetime", kJan31, "2026-01-31_090000"},
        TokenCase{"timestamp", "timestamp", kJan31, "1769850000"},
        TokenCase{"now", "now", kJan31, "2026-01-31T09:00:00Z"},
        TokenCase{"now_minus_days_and_hours", "now-1d2h", kJan31, "2026-01-30T07:00:00Z"},
        TokenCase{"timestamp_minus_hour", "timestamp-1h", kJan31, "1769846400"},
        TokenCase{"time_plus_minutes", "time+90m", kJan31, "103000"},
        TokenCase{"date_across_month_end", "date+1d", kJan31Late, "2026-02-01"},
        TokenCase{"repeated_unit_adds", "now+1d1d", kJan31, "2026-02-02T09:00:00Z"},
        TokenCase{"seconds", "datetime-30s", kJan31, "2026-01-31_085930"},
        TokenCase{"zero_offset", "now+0s", kJan31, "2026-01-31T09:00:00Z"},
        TokenCase{"blank_before_sign", "now +1d", kJan31, std::nullopt},
        TokenCase{"second_sign", "now+1d-2h", kJan31, std::nullopt},
        TokenCase{"sign_without_offset", "now+", kJan31, std::nullopt},
        TokenCase{"digits_without_unit", "now+5", kJan31, std::nullopt},
        TokenCase{"unit_without_digits", "now+h", kJan31, std::nullopt},
        TokenCase{"unknown_unit", "now+5x", kJan31, std::nullopt},
        TokenCase{"upper_case_unit", "now+5D", kJan31, std::nullopt},
        TokenCase{"upper_case_name", "NOW", kJan31, std::nullopt},
        TokenCase{"longer_word", "dates", kJan31, std::nullopt},
        TokenCase{"nowhere", "nowhere", kJan31, std::nullopt},
        TokenCase{"time_of_day", "time_of_day", kJan31, std::nullopt},
        TokenCase{"part_over_seconds_limit", "now+9223372036854776s", kJan31, std::nullopt},
        TokenCase{"digits_overflow", "now+99999999999999999999s", kJan31, std::nullopt},
        TokenCase{"part_overflows_in_unit", "now+9223372036854775807d", kJan31, std::nullopt},
        TokenCase{"sum_over_limit", "now+9223372036854775s1s", kJan31, std::nullopt},
        TokenCase{"shift_past_year_9999", "date+3000000d", kJan31, std::nullopt},
        TokenCase{"year_1_is_represented", "date", kYear1, "0001-01-01"},
        TokenCase{"shift_before_year_1", "date-1s", kYear1, std::nullopt}),
    [](const auto& i) { return std::string(i.param.name); });

// 1769850000 - 1769850001 is -1, and the date must round down to the day before 1970, not towards
// zero.
TEST(DateTokens, TimestampBefore1970HasAMinusSign) {
  EXPECT_EQ(parse_date_token("timestamp-1769850001s", kJan31), "-1");
  EXPECT_EQ(parse_date_token("date-1769850001s", kJan31), "1969-12-31");
}

TEST(DateTokens, IsDateTokenAtTheCurrentTime) {
  EXPECT_TRUE(is_date_token("now-1d2h"));
  EXPECT_FALSE(is_date_token("now-1x"));
  EXPECT_FALSE(is_date_token(" now"));  // callers trim first
}

TEST(ApplyDateTokens, FillsTrimmedNamesAndKeepsTheRest) {
  PipelineNode n;
  n.id = "a";
  n.data.properties = Json::parse(
      R"({"p": "out_${ now+1d }_${date}.csv", "q": ["${now +1d}", "${region}"], "${date}": 1})");
  // The second node has no properties set, so the call must also cope with that.
  std::vector<PipelineNode> nodes = {n, PipelineNode{}};
  apply_date_tokens_at(nodes, kJan31);
  // Only values are filled, so the "${date}" key stays, as does a name with a blank before its
  // sign. The compared text also relies on Json keeping the keys in the order they were written.
  EXPECT_EQ(nodes[0].data.properties->get().dump(),
            R"({"p":"out_2026-02-01T09:00:00Z_2026-01-31.csv","q":["${now +1d}","${region}"],"${date}":1})");
}

}  // namespace
}  // namespace sorbel
