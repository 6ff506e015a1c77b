// Which words may stand unquoted in SQL, and the number text of doubles.

#include <gtest/gtest.h>

#include "engine/builders/relational/builders.h"
#include "engine/builders/relational/helpers.h"

namespace sorbel {
namespace {

struct TypeCase {
  const char* text;
  bool type;
};
class TypeNames : public testing::TestWithParam<TypeCase> {};
TEST_P(TypeNames, Decides) { EXPECT_EQ(is_type_name(GetParam().text), GetParam().type) << GetParam().text; }
INSTANTIATE_TEST_SUITE_P(
    Cases, TypeNames,
    testing::Values(TypeCase{"INTEGER", true}, TypeCase{"DECIMAL(18,4)", true}, TypeCase{"VARCHAR(255)", true},
                    TypeCase{"TIMESTAMP WITH TIME ZONE", true}, TypeCase{"DOUBLE PRECISION", true},
                    TypeCase{"INTEGER[]", true}, TypeCase{"INTEGER[3][]", true},
                    TypeCase{"STRUCT(A INTEGER, B VARCHAR[])", true}, TypeCase{"MAP(VARCHAR, STRUCT(X INT))", true},
                    TypeCase{"", false}, TypeCase{"INT)", false}, TypeCase{"INT) AS X, (SELECT 1", false},
                    TypeCase{"INT --", false}, TypeCase{"INT; DROP TABLE T", false}, TypeCase{"ENUM('A')", false},
                    TypeCase{"DECIMAL((SELECT 1))", false}, TypeCase{"INT(", false}, TypeCase{"1INT", false},
                    TypeCase{"INT/**/", false}, TypeCase{"\"INT\"", false}));

TEST(CastTargetType, MapsWordsAndUpperCasesTheRest) {
  EXPECT_EQ(cast_target_type("Text"), "VARCHAR");
  EXPECT_EQ(cast_target_type("float32"), "REAL");
  EXPECT_EQ(cast_target_type("DECIMAL"), "DECIMAL(18,4)");
  EXPECT_EQ(cast_target_type("blob"), "BLOB");
  EXPECT_EQ(cast_target_type("hugeint"), "HUGEINT");
  EXPECT_EQ(cast_target_type(" int64"), " INT64");  // not trimmed: the caller trims where it must
}

TEST(RelationalHelpers, PlainIdentifiersAndDecimals) {
  using builders::is_plain_identifier;
  using builders::plain_decimal;
  EXPECT_TRUE(is_plain_identifier("sum"));
  EXPECT_TRUE(is_plain_identifier("_x9"));
  EXPECT_FALSE(is_plain_identifier("9x"));
  EXPECT_FALSE(is_plain_identifier("sum(x)"));
  EXPECT_FALSE(is_plain_identifier(""));
  EXPECT_FALSE(is_plain_identifier("s\xC3\xBCm"));
  EXPECT_EQ(plain_decimal(0.5), "0.5");
  EXPECT_EQ(plain_decimal(1.0), "1");
  EXPECT_EQ(plain_decimal(-0.0), "0");
  EXPECT_EQ(plain_decimal(1e-7), "0.0000001");
  EXPECT_EQ(plain_decimal(1e21), "1000000000000000000000");
  EXPECT_EQ(plain_decimal(0.1 + 0.2), "0.30000000000000004");
}

}  // namespace
}  // namespace sorbel
