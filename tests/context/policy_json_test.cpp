// A policy written as JSON is read without the YAML bridge, and only where YAML would read it
// the same way; every other text is YAML's to read, with YAML's messages.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/base/bridge_module.h"
#include "engine/context/policy.h"

using namespace sorbel;

namespace {

// Reads a JSON and a YAML policy with the loader pointed at a folder without any bridge, prints
// what each gave, and exits.
void read_policies_without_the_yaml_bridge() {
  set_bridge_folder("/dev/null/no-bridges");
  auto json = parse_policy_file(R"({"mode": "report", "network": {"allowedDomains": ["a.com"]}})", "/ops/p.json");
  std::fprintf(stderr, "json: %s\n",
               json ? (json->mode.value_or("-") + " " + *json->allowedDomains->begin()).c_str()
                    : json.error().message().c_str());
  auto yaml = parse_policy_file("mode: report\n", "/ops/p.yaml");
  std::fprintf(stderr, "yaml: %s\n", yaml ? "read" : yaml.error().message().c_str());
  std::exit(0);
}

// A threadsafe death test starts this program anew, so no bridge is loaded yet in the child.
TEST(PolicyJson, IsReadWithoutTheYamlBridgeWhichOtherwiseNamesItself) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(read_policies_without_the_yaml_bridge(), testing::ExitedWithCode(0),
              "json: report a.com\nyaml: policy: /ops/p.yaml: yaml support could not be loaded: ");
}

// JSON texts that YAML refuses: read as JSON they would pass, and a policy that one program
// accepts must not be refused by another reading of the same file.
TEST(PolicyJson, TextsYamlReadsOtherwiseAreLeftToYaml) {
  const std::string long_key(1100, 'k');
  const std::pair<std::string, std::string> cases[] = {
      {R"({"mode": "report", "mode": "enforce"})", "duplicate key `mode`"},
      {R"({"network": {"allowedDomains": ["\ud83d\ude00.com"]}})", "invalid unicode"},
      {"{\"mode\"\n: \"report\"}", "end of map flow not found"},
      {"{\"" + long_key + "\": 1, \"mode\": \"report\"}", "end of map flow not found"},
  };
  for (const auto& [text, why] : cases) {
    auto file = parse_policy_file(text, "/ops/policy.json");
    ASSERT_FALSE(file) << text.substr(0, 60);
    EXPECT_NE(file.error().message().find(why), std::string::npos) << file.error().message();
  }
  // Lines ended by a carriage return alone: YAML reads the line after a "," as part of one key.
  auto cr = parse_policy_file("{\"state\": {},\r\"mode\": \"report\"}", "/ops/policy.json");
  ASSERT_TRUE(cr) << cr.error().message();
  EXPECT_FALSE(cr->mode);
  // Equal keys in different objects are no duplicate.
  auto file = parse_policy_file(R"({"state": {"mode": 1}, "mode": "report"})", "/ops/policy.json");
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->mode, "report");
}

}  // namespace
