/*
 * Checks the helpers that pick a node's input relations by port name, read its column property,
 * compose a SELECT with a computed column, and choose between a view and a table. Inputs map a
 * port name to a list of relations, and a port with an empty list counts as unconnected.
 */
#include "engine/builders/builder_helpers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/json_literal.h"

namespace sorbel {
namespace {

using testing_util::J;

// A port counts as a lookup when its name begins with "lookup", so "lookups" matches and "look"
// does not. Of several relations on one port the first is taken.
TEST(LookupInputRelation, SkipsEmptyLookupPortsAndIgnoresOthers) {
  EXPECT_EQ(lookup_input_relation({{"lookup", {}}, {"lookup_1", {"r"}}, {"main", {"m"}}}), "r");
  EXPECT_EQ(lookup_input_relation({{"lookups", {"s", "t"}}}), "s");
  EXPECT_EQ(lookup_input_relation({{"main", {"m"}}, {"look", {"x"}}}), std::nullopt);
  EXPECT_EQ(lookup_input_relation({}), std::nullopt);
}

TEST(MissingInputError, NamesTheComponent) {
  EXPECT_EQ(missing_input_error("xf.pyexpr"), "xf.pyexpr is missing its input connection");
}

TEST(RequiredColumnProp, KeepsBlanksAndRefusesEmpty) {
  EXPECT_EQ(required_column_prop(J(R"({"column": " a "})")), " a ");
  EXPECT_EQ(required_column_prop(J(R"({"column": ""})")).error(), "This transform needs a column");
  EXPECT_EQ(required_column_prop(J("null")).error(), "This transform needs a column");
}

// The new name is trimmed, so " out " becomes "out". A blank or absent name replaces the source
// column under its own name.
TEST(SelectWithAddedColumn, AppendsOrReplaces) {
  EXPECT_EQ(select_with_added_column("in", "a", "upper(\"a\")", " out "),
            R"(SELECT *, upper("a") AS "out" FROM "in")");
  EXPECT_EQ(select_with_added_column("in", "a", "upper(\"a\")", "   "),
            R"(SELECT * REPLACE (upper("a") AS "a") FROM "in")");
  EXPECT_EQ(select_with_added_column("in", "a", "1", std::nullopt),
            R"(SELECT * REPLACE (1 AS "a") FROM "in")");
}

// Two consumers are enough for a table; a relation without a count gets a view.
TEST(MaterializationKind, TableOnlyForSharedRelationsWithoutForcedViews) {
  ConsumerCounts counts{{"one", 1}, {"three", 3}, {"two", 2}};
  EXPECT_EQ(materialization_kind(counts, false, "one"), "VIEW");
  EXPECT_EQ(materialization_kind(counts, false, "two"), "TABLE");
  EXPECT_EQ(materialization_kind(counts, true, "three"), "VIEW");
  EXPECT_EQ(materialization_kind(counts, false, "missing"), "VIEW");
  EXPECT_EQ(materialization_kind({}, false, "one"), "VIEW");
}

// Any of the first three flags rules out a view, even with the fourth set and no consumers.
// Otherwise the fourth keeps the view at five consumers, where two would end it.
TEST(StaysView, FlagsForceATable) {
  EXPECT_FALSE(stays_view(true, false, false, false, 1));  // xf.pivot with one consumer
  EXPECT_FALSE(stays_view(false, true, false, true, 0));
  EXPECT_FALSE(stays_view(false, false, true, true, 0));
  EXPECT_TRUE(stays_view(false, false, false, false, 1));
  EXPECT_FALSE(stays_view(false, false, false, false, 2));
  EXPECT_TRUE(stays_view(false, false, false, true, 5));
}

TEST(BuilderReaders, MainInputsAndTrim) {
  NodeInputs in{{"main", {"a"}}, {"main_10", {"c"}}, {"main_2", {"d"}}, {"main_1", {"b"}}, {"mainx", {"z"}}};
  // Ports come in text order, not numeric order: main, main_1, main_10, main_2. The
  // single-relation form accepts only the port named exactly "main".
  EXPECT_EQ(builders::main_input_relations(in), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(builders::main_input_relation({{"main_1", {"b"}}}), std::nullopt);
  EXPECT_EQ(builders::main_input_relation({{"main", {}}}), std::nullopt);

  EXPECT_EQ(builders::trim_unicode("\u3000 a b\u00a0\t"), "a b");
}

}  // namespace
}  // namespace sorbel
