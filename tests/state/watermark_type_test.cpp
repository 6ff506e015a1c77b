// The watermark type check: DuckDB's own names (the underscored timestamp units included) and
// aliases come back as the names the filter writes into its CAST, and anything else, SQL
// fragments first, is refused with the list of names.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/state/saved_watermark.h"
#include "engine/state/watermark_type.h"

namespace sorbel {
namespace {

// Runs one table of type spellings through checked_watermark_type and compares each result with
// the expected name, or with a Config error where none is expected. Two plain tests follow: one
// pins the full refusal text and the list of names, the other feeds saved JSON marks to
// saved_watermark_of and checks the type or the reason that comes back. The tests share no state,
// so they can run in any order.
struct WatermarkTypeCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  std::string type;
  std::optional<std::string> accepted;  // none: refused
};

class WatermarkType : public testing::TestWithParam<WatermarkTypeCase> {};

TEST_P(WatermarkType, AcceptsDuckDbNamesOnly) {
  auto checked = checked_watermark_type(GetParam().type);
  if (GetParam().accepted) {
    // ASSERT leaves the test on failure, so the dereference below is reached only when there is a
    // value.
    ASSERT_TRUE(checked) << checked.error().message();
    EXPECT_EQ(*checked, *GetParam().accepted);
  } else {
    ASSERT_FALSE(checked) << *checked;
    EXPECT_EQ(checked.error().kind(), ErrorKind::Config);
    // Searched for inside the message because the text before it quotes the refused type, which
    // differs per case.
    EXPECT_NE(checked.error().message().find(" is not a DuckDB type a watermark can hold; expected one of: BIGINT, "),
              std::string::npos)
        << checked.error().message();
  }
}

// Spacing and case are forgiven, but an underscore is not optional: TIMESTAMPNS is refused. A
// decimal is written out in full: DECIMAL(9) gets scale 0 and a bare DECIMAL becomes
// DECIMAL(18,3). Width 39 is refused, as is scale 5 on width 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, WatermarkType,
    testing::Values(
        WatermarkTypeCase{"bigint", "BIGINT", "BIGINT"},
        WatermarkTypeCase{"timestamp_ns", "TIMESTAMP_NS", "TIMESTAMP_NS"},
        WatermarkTypeCase{"timestamp_s_lower", "timestamp_s", "TIMESTAMP_S"},
        WatermarkTypeCase{"timestamp_ms_padded", "  Timestamp_MS ", "TIMESTAMP_MS"},
        WatermarkTypeCase{"time_ns", "time_ns", "TIME_NS"},
        WatermarkTypeCase{"timestamptz_as_typeof_says", "TIMESTAMP WITH TIME ZONE", "TIMESTAMP WITH TIME ZONE"},
        WatermarkTypeCase{"timestamptz_spaced", "timestamp  with\ttime zone", "TIMESTAMP WITH TIME ZONE"},
        WatermarkTypeCase{"timestamptz_alias", "timestamptz", "TIMESTAMP WITH TIME ZONE"},
        WatermarkTypeCase{"int_alias", "int", "INTEGER"},
        WatermarkTypeCase{"text_alias", "TEXT", "VARCHAR"},
        WatermarkTypeCase{"decimal_as_typeof_says", "DECIMAL(18,3)", "DECIMAL(18,3)"},
        WatermarkTypeCase{"numeric_spaced", "numeric ( 10 , 2 )", "DECIMAL(10,2)"},
        WatermarkTypeCase{"decimal_width_only", "DECIMAL(9)", "DECIMAL(9,0)"},
        WatermarkTypeCase{"decimal_bare", "DECIMAL", "DECIMAL(18,3)"},
        WatermarkTypeCase{"sql_after_type", "BIGINT) OR (1=1", std::nullopt},
        WatermarkTypeCase{"comment", "BIGINT -- x", std::nullopt},
        WatermarkTypeCase{"two_statements", "BIGINT); DROP TABLE t; --", std::nullopt},
        WatermarkTypeCase{"squeezed_underscore", "TIMESTAMPNS", std::nullopt},
        WatermarkTypeCase{"decimal_too_wide", "DECIMAL(39,0)", std::nullopt},
        WatermarkTypeCase{"decimal_scale_past_width", "DECIMAL(4,5)", std::nullopt},
        WatermarkTypeCase{"decimal_extra_part", "DECIMAL(4,1,1)", std::nullopt},
        WatermarkTypeCase{"list", "INTEGER[]", std::nullopt},
        WatermarkTypeCase{"struct", "STRUCT(a INTEGER)", std::nullopt},
        WatermarkTypeCase{"empty", "", std::nullopt},
        WatermarkTypeCase{"the_choices_entry", "DECIMAL(p,s)", std::nullopt}),
    [](const auto& i) { return std::string(i.param.name); });

// The table's tests run under Cases/WatermarkType, so this plain test can use the bare suite name
// without a clash.
TEST(WatermarkType, RefusalQuotesTheTypeAndListsTheNames) {
  auto refused = checked_watermark_type("BIGINT)\nOR (1=1");
  ASSERT_FALSE(refused);
  // The input holds a real newline; the message shows it as a backslash and an n, which keeps the
  // refusal on one line.
  EXPECT_EQ(refused.error().message(),
            "\"BIGINT)\\nOR (1=1\" is not a DuckDB type a watermark can hold; expected one of: " +
                watermark_type_choices());
  // Spelled out because the comparison above calls the same function and would still pass if the
  // list changed.
  EXPECT_EQ(watermark_type_choices(),
            "BIGINT, BIGNUM, BLOB, BOOLEAN, DATE, DECIMAL(p,s), DOUBLE, FLOAT, HUGEINT, INTEGER, INTERVAL, "
            "SMALLINT, TIME, TIME WITH TIME ZONE, TIME_NS, TIMESTAMP, TIMESTAMP WITH TIME ZONE, TIMESTAMP_MS, "
            "TIMESTAMP_NS, TIMESTAMP_S, TINYINT, UBIGINT, UHUGEINT, UINTEGER, USMALLINT, UTINYINT, UUID, VARCHAR");
}

// A saved mark is read by the same rule: its type comes back as the checked name, and a file
// whose type or value is not usable is no mark at all.
TEST(SavedWatermark, ReadsTheCheckedTypeAndRefusesUnusableMarks) {
  auto mark = saved_watermark_of(Json::parse(R"({"value": "2024-01-01 00:00:00.5", "type": "timestamp_ns"})"));
  ASSERT_TRUE(mark) << mark.error();
  EXPECT_EQ(mark->type, "TIMESTAMP_NS");
  // A missing type is not an error and reads as VARCHAR, while a type that is present but not text
  // is refused below.
  auto plain = saved_watermark_of(Json::parse(R"({"value": "x"})"));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->type, "VARCHAR");

  const std::pair<const char*, const char*> refused[] = {
      {R"({"value": "1", "type": "BIGINT) OR (1=1"})", "its \"type\" \"BIGINT) OR (1=1\" is not a DuckDB type"},
      {R"({"value": "1", "type": 5})", "its \"type\" is not a text"},
      {R"({"value": 1})", "its \"value\" is missing or not a text"},
      {R"({"type": "BIGINT"})", "its \"value\" is missing or not a text"},
      {R"([1])", "it is not a JSON object"},
  };
  for (const auto& [text, reason] : refused) {
    auto bad = saved_watermark_of(Json::parse(text));
    ASSERT_FALSE(bad) << text;
    // Only the start is compared, since a refused type's reason goes on after this text.
    EXPECT_TRUE(bad.error().starts_with(reason)) << bad.error();
  }
}

}  // namespace
}  // namespace sorbel
