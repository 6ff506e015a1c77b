#include "engine/builders/node_inputs.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sorbel {
namespace {

TEST(PortRelations, ByPort) {
  struct Case { std::optional<std::string> port; const char* relation; };
  for (const auto& c : std::vector<Case>{{"reject", "n__reject"}, {"filter", "n__reject"},
                                         {"case_2", "n__case_2"}, {"default", "n__default"},
                                         {"main", "n"}, {"lookup_1", "n"}, {"", "n"},
                                         {std::nullopt, "n"}})
    EXPECT_EQ(port_relation_name("n", c.port), c.relation) << c.port.value_or("<none>");
}

TEST(PortRelations, MainPortsInByteOrder) {
  NodeInputs in{{"main_2", {"d"}}, {"main", {"a", "b"}}, {"main_10", {"c"}}, {"lookup", {"x"}},
                {"mainly", {"no"}}, {"main_1", {"e"}}};
  EXPECT_EQ(main_input_relations(in), (std::vector<std::string>{"a", "b", "e", "c", "d"}));
}

TEST(PortRelations, AliasAndStatusViews) {
  EXPECT_EQ(alias_view_sql("a\"b", "rel"), R"(CREATE OR REPLACE VIEW "a""b" AS SELECT * FROM "rel")");
  EXPECT_EQ(status_view_sql("v", "it's"),
            R"(CREATE OR REPLACE VIEW "v" AS SELECT 'it''s' AS status WHERE 1=0)");
}

}  // namespace
}  // namespace sorbel
