// The instant of a TIMESTAMP WITH TIME ZONE mark in UTC, as a server kept in UTC compares it:
// DuckDB prints the mark in its own time zone, with an offset of hours, minutes or seconds.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/connectors/databases/pushed_watermark.h"

namespace sorbel {
namespace {

struct UtcCase {
  const char* name;
  const char* mark;
  std::optional<std::string> utc;
};

class WatermarkUtcText : public testing::TestWithParam<UtcCase> {};

TEST_P(WatermarkUtcText, GivesTheInstantInUtc) { EXPECT_EQ(watermark_utc_text(GetParam().mark), GetParam().utc); }

INSTANTIATE_TEST_SUITE_P(
    Cases, WatermarkUtcText,
    testing::Values(UtcCase{"utc", "2024-06-01 12:00:00.125+00", "2024-06-01 12:00:00.125000"},
                    UtcCase{"back_over_midnight", "2024-01-04 05:00:00.125+05:30", "2024-01-03 23:30:00.125000"},
                    UtcCase{"west_into_next_year", "2023-12-31 20:00:00-05", "2024-01-01 01:00:00.000000"},
                    UtcCase{"leap_day", "2024-03-01 00:30:00.000001+01", "2024-02-29 23:30:00.000001"},
                    UtcCase{"seconds_offset", "1900-01-01 00:00:00+00:19:32", "1899-12-31 23:40:28.000000"},
                    UtcCase{"no_offset", "2024-06-01 12:00:00", std::nullopt},
                    UtcCase{"bc_year", "0044-03-15 12:00:00+00 (BC)", std::nullopt},
                    UtcCase{"infinity", "infinity", std::nullopt},
                    UtcCase{"no_such_day", "2023-02-29 00:00:00+00", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sorbel
