// The column-name rule for personal data and the declared column names of a node.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/governance/pii_columns.h"

namespace sorbel {
namespace {

// Runs the column-name rule over a table of cases and checks which declared columns are read from
// a node's JSON. Each case supplies a label for the test name, a column, and the expected
// category, with nullopt meaning that the column is not personal data. The declared-column test
// calls its function directly and needs no table.
struct PiiNameCase {
  std::string_view name, column;
  std::optional<std::string_view> category;
};

class PiiCategory : public testing::TestWithParam<PiiNameCase> {};

TEST_P(PiiCategory, Decides) { EXPECT_EQ(pii_category(GetParam().column), GetParam().category); }

INSTANTIATE_TEST_SUITE_P(
    Cases, PiiCategory,
    testing::Values(PiiNameCase{"snake_case", "customer_email", "email"},
                    PiiNameCase{"punctuation_and_case", "Date-Of-Birth", "date_of_birth"},
                    PiiNameCase{"space", "zip code", "address"},
                    PiiNameCase{"phone_words", "Phone Number", "phone"},
                    PiiNameCase{"address_pattern_inside", "home_address_line", "address"},
                    // ipaddress comes before the address patterns.
                    PiiNameCase{"ip_before_address", "ip_address", "ip_address"},
                    PiiNameCase{"digits_kept", "email2", "email"},
                    PiiNameCase{"national_id", "SSN", "national_id"},
                    PiiNameCase{"financial", "IBAN_code", "financial"},
                    PiiNameCase{"license", "drivers_license", "license"},
                    PiiNameCase{"surname", "Surname", "name"},
                    PiiNameCase{"bare_name", "name", std::nullopt},
                    PiiNameCase{"username", "username", std::nullopt},
                    PiiNameCase{"address_alone", "address", std::nullopt},
                    PiiNameCase{"empty", "", std::nullopt}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(DeclaredColumns, NamesAndPlainTextsInOrder) {
  // Trace: "b" comes from an object's name and "a" and "c" are plain texts. The number 5, the
  // object without a name and the object whose name is the number 1 are skipped without an error.
  EXPECT_EQ(declared_columns(Json::parse(
                R"({"data": {"schema": [{"name": "b", "type": "int"}, "a", 5, {"type": "x"}, {"name": 1}, "c"]}})")),
            (std::vector<std::string>{"b", "a", "c"}));
  // An absent schema, a schema that is an object, a top-level array and a numeric data member must
  // each give an empty list, not an exception.
  for (const char* no_schema : {R"({"data": {}})", R"({"data": {"schema": {"name": "a"}}})", "[]", R"({"data": 3})"})
    EXPECT_TRUE(declared_columns(Json::parse(no_schema)).empty()) << no_schema;
}

}  // namespace
}  // namespace sorbel
