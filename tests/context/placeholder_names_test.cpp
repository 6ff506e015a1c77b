/*
 * Runs JSON documents through collect_placeholder_names and compares the set it fills with the
 * names expected. Each table row starts with an empty set, while the last test passes one set
 * through two calls to show that names add up.
 */
#include "engine/context/placeholders/names.h"

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace sorbel {
namespace {

struct NamesCase {
  std::string_view label;
  std::string_view json;
  std::vector<std::string> names;  // in set order
};

class PlaceholderNames : public testing::TestWithParam<NamesCase> {};

TEST_P(PlaceholderNames, CollectsUserNames) {
  std::set<std::string> names;
  collect_placeholder_names(Json::parse(GetParam().json), names);
  // Copied to a vector so that order is checked too: `Zone` comes before `area` because 'Z' (0x5A)
  // is a smaller byte than 'a' (0x61).
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()), GetParam().names);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlaceholderNames,
    testing::Values(
        NamesCase{"sql_text",
                  R"("select * from t where d > '${start}' and r = '${ region }'")",
                  {"region", "start"}},
        NamesCase{"always_resolved",
                  R"(["${ENV:HOME}", "${VAULT:db}", "${workspace}", "${projectroot}", "${now-1d}",
                      "${date}", "${ timestamp }"])",
                  {}},
        NamesCase{"prefix_is_case_sensitive", R"("${env:HOME}")", {"env:HOME"}},
        NamesCase{"invalid_offset", R"("${now-1x}")", {"now-1x"}},
        NamesCase{"blank_name", R"("${ }")", {""}},
        NamesCase{"byte_order", R"({"a": "${area}", "b": ["${Zone}", {"c": "${zone}"}]})",
                  {"Zone", "area", "zone"}},
        NamesCase{"keys_not_examined", R"({"${k}": 1, "n": 2, "t": true, "z": null})", {}},
        NamesCase{"first_closing_brace", R"("${a}b}")", {"a"}}),
    [](const auto& i) { return std::string(i.param.label); });

// The collector adds to the set without clearing it: `region` occurs in both documents and is held
// once, `day` joins it from the second call.
TEST(PlaceholderNames, OneSetGathersAWholePipeline) {
  std::set<std::string> names;
  collect_placeholder_names(Json::parse(R"({"sql": "${region}"})"), names);
  collect_placeholder_names(Json::parse(R"({"path": "${region}/${day}"})"), names);
  EXPECT_EQ(names, (std::set<std::string>{"day", "region"}));
}

}  // namespace
}  // namespace sorbel
