#include "engine/builders/builder_helpers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/json_literal.h"

namespace sorbel {
namespace {

using testing_util::J;

TEST(LookupInputRelation, SkipsEmptyLookupPortsAndIgnoresOthers) {
  EXPECT_EQ(lookup_input_relation({{"lookup", {}}, {"lookup_1", {"r"}}, {"main", {"m"}}}), "r");
  EXPECT_EQ(lookup_input_relation({{"lookups", {"s", "t"}}}), "s");
  EXPECT_EQ(lookup_input_relation({{"main", {"m"}}, {"look", {"x"}}}), std::nullopt);
  EXPECT_EQ(lookup_input_relation({}), std::nullopt);
}

TEST(MissingInputError, NamesTheComponent) {
  EXPECT_EQ(missing_input_error("xf.pyexpr"), "xf.pyexpr is missing its input connection");
}

struct ListCase {
  const char* name;
  const char* props;
  std::vector<std::string> expected;
};
class PropStringList : public testing::TestWithParam<ListCase> {};
TEST_P(PropStringList, Reads) {
  EXPECT_EQ(prop_string_list(J(GetParam().props), "k"), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, PropStringList,
    testing::Values(ListCase{"text_split_and_trimmed", R"({"k": "a, ,b ,,"})", {"a", "b"}},
                    ListCase{"array_keeps_padding", R"({"k": [" a ", "", 3, "b"]})", {" a ", "b"}},
                    ListCase{"number", R"({"k": 3})", {}},
                    ListCase{"absent", R"({})", {}},
                    ListCase{"not_object", R"([1])", {}},
                    ListCase{"unicode_blank_piece", "{\"k\": \"a,\\u00a0,b\"}", {"a", "b"}}),
    [](const auto& i) { return std::string(i.param.name); });

struct NumberCase {
  const char* name;
  const char* props;
  std::optional<std::string> expected;
};
class PropNumberText : public testing::TestWithParam<NumberCase> {};
TEST_P(PropNumberText, Reads) {
  EXPECT_EQ(prop_number_text(J(GetParam().props), "n"), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, PropNumberText,
    testing::Values(NumberCase{"padded_text", R"({"n": " 12.5 "})", "12.5"},
                    NumberCase{"trailing_letters", R"({"n": "12abc"})", std::nullopt},
                    NumberCase{"boolean", R"({"n": true})", std::nullopt},
                    NumberCase{"integer", R"({"n": 3})", "3"},
                    NumberCase{"fraction", R"({"n": 0.25})", "0.25"},
                    NumberCase{"exponent_text", R"({"n": "-1e5"})", "-1e5"},
                    NumberCase{"infinity_text", R"({"n": "Infinity"})", std::nullopt},
                    NumberCase{"nan_text", R"({"n": " nan "})", std::nullopt},
                    NumberCase{"sql_in_text", R"({"n": "1; DROP TABLE t"})", std::nullopt},
                    NumberCase{"lone_point", R"({"n": "."})", std::nullopt},
                    NumberCase{"absent", R"({})", std::nullopt}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(ValueAsI64, TakesOnlyIntegers) {
  Json two = 2.0, minus = -4, text = "4", big = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(value_as_i64(&two), std::nullopt);
  EXPECT_EQ(value_as_i64(&minus), -4);
  EXPECT_EQ(value_as_i64(&text), std::nullopt);
  EXPECT_EQ(value_as_i64(&big), std::nullopt);
  EXPECT_EQ(value_as_i64(nullptr), std::nullopt);
}

TEST(RequiredColumnProp, KeepsBlanksAndRefusesEmpty) {
  EXPECT_EQ(required_column_prop(J(R"({"column": " a "})")), " a ");
  EXPECT_EQ(required_column_prop(J(R"({"column": ""})")).error(), "This transform needs a column");
  EXPECT_EQ(required_column_prop(J("null")).error(), "This transform needs a column");
}

TEST(SelectWithAddedColumn, AppendsOrReplaces) {
  EXPECT_EQ(select_with_added_column("in", "a", "upper(\"a\")", " out "),
            R"(SELECT *, upper("a") AS "out" FROM "in")");
  EXPECT_EQ(select_with_added_column("in", "a", "upper(\"a\")", "   "),
            R"(SELECT * REPLACE (upper("a") AS "a") FROM "in")");
  EXPECT_EQ(select_with_added_column("in", "a", "1", std::nullopt),
            R"(SELECT * REPLACE (1 AS "a") FROM "in")");
}

TEST(MaterializationKind, TableOnlyForSharedRelationsWithoutForcedViews) {
  ConsumerCounts counts{{"one", 1}, {"three", 3}, {"two", 2}};
  EXPECT_EQ(materialization_kind(counts, false, "one"), "VIEW");
  EXPECT_EQ(materialization_kind(counts, false, "two"), "TABLE");
  EXPECT_EQ(materialization_kind(counts, true, "three"), "VIEW");
  EXPECT_EQ(materialization_kind(counts, false, "missing"), "VIEW");
  EXPECT_EQ(materialization_kind({}, false, "one"), "VIEW");
}

TEST(StaysView, FlagsForceATable) {
  EXPECT_FALSE(stays_view(true, false, false, false, 1));  // xf.pivot with one consumer
  EXPECT_FALSE(stays_view(false, true, false, true, 0));
  EXPECT_FALSE(stays_view(false, false, true, true, 0));
  EXPECT_TRUE(stays_view(false, false, false, false, 1));
  EXPECT_FALSE(stays_view(false, false, false, false, 2));
  EXPECT_TRUE(stays_view(false, false, false, true, 5));
}

TEST(BuilderReaders, MainInputsAndProperties) {
  NodeInputs in{{"main", {"a"}}, {"main_10", {"c"}}, {"main_2", {"d"}}, {"main_1", {"b"}}, {"mainx", {"z"}}};
  EXPECT_EQ(builders::main_input_relations(in), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(builders::main_input_relation({{"main_1", {"b"}}}), std::nullopt);
  EXPECT_EQ(builders::main_input_relation({{"main", {}}}), std::nullopt);

  Json p = J(R"({"u": 7, "neg": -1, "frac": 2.5, "txt": " 42 ", "bad": "4x",
                 "arr": ["a", 1, "", " b"], "kv": {"x": 1, "": 2, "y": "s", "z": {"q": true}},
                 "kva": [{"key": "a", "value": 5}, {"key": ""}, 3, {"key": "b"}]})");
  EXPECT_EQ(builders::prop_u64(p, "u"), 7u);
  EXPECT_EQ(builders::prop_u64(p, "neg"), 0u);
  EXPECT_EQ(builders::prop_u64(p, "frac"), 0u);
  EXPECT_EQ(builders::prop_u64(p, "txt"), 42u);
  EXPECT_EQ(builders::prop_u64(p, "bad"), 0u);
  EXPECT_EQ(builders::prop_string_array(p, "arr"), (std::vector<std::string>{"a", "", " b"}));
  EXPECT_EQ(builders::prop_string_array(p, "txt"), std::nullopt);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(builders::prop_key_value_pairs(p, "kv"),
            (Pairs{{"x", "1"}, {"y", "s"}, {"z", R"({"q":true})"}}));
  EXPECT_EQ(builders::prop_key_value_pairs(p, "kva"), (Pairs{{"a", "5"}, {"b", ""}}));
  EXPECT_EQ(builders::trim_unicode("\u3000 a b\u00a0\t"), "a b");
}

}  // namespace
}  // namespace sorbel
