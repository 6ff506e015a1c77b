// The Avro form of DuckDB's texts in the shapes a run may print them that the round trips of
// avro_stages_test do not (the run's own time zone, years past 9999, negative interval parts),
// each expected value worked out by DuckDB itself (epoch_us, date_diff).

#include "engine/connectors/files/avro_types.h"

#include <gtest/gtest.h>

#include "engine/base/json/text.h"

namespace sorbel {
namespace {

TEST(AvroTypedValue, DuckdbTextsInEveryShape) {
  struct Case {
    const char* type;
    const char* text;
    const char* avro;  // the compact JSON of the writer's value, or the error text
  };
  const std::vector<Case> cases{
      {"TIMESTAMP WITH TIME ZONE", "2024-02-29 12:34:56.123456+05:30", "1709190296123456"},
      {"TIMESTAMP WITH TIME ZONE", "2024-02-29 12:34:56-03", "1709220896000000"},
      {"TIMESTAMP_MS", "2024-02-29 12:34:56.789", "1709210096789"},
      {"DATE", "10001-02-03", "2933296"},
      {"INTERVAL", "2 years 1 month 3 days 00:00:01.5", R"("1900000003000000dc050000")"},
      {"INTERVAL", "1 day -00:00:01", "INTERVAL '1 day -00:00:01' has no Avro duration: a duration holds no negative part"},
      {"TIMESTAMP_NS", "2024-02-29 12:34:56.123456789", "1709210096123456789"},
      {"TIME", "24:00:00", "86400000000"},
      {"DECIMAL(38,10)", "-0.0000000001", R"("ff")"},
      {"DECIMAL(5,2)", "1e2", R"("2710")"},
      {"BLOB", "\\x5CA\\x7F \\x22", R"("5c417f2022")"},
      {"STRUCT(\"a b\" DATE, c VARCHAR[])", R"({"a b":"1970-01-02","c":["x",null]})", R"({"a b":1,"c":["x",null]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.text);
    auto type = avro_duck_type("col", c.type);
    ASSERT_TRUE(type.has_value()) << type.error().display();
    auto value = avro_typed_value(Json(c.text), *type);
    EXPECT_EQ(value ? json_to_compact(*value) : value.error(), c.avro);
  }
}

}  // namespace
}  // namespace sorbel
