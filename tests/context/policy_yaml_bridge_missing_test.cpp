// A policy file, whether written as YAML or as JSON, is read by the YAML bridge: without the
// module, the policy names it rather than reading as empty.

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
  auto json = parse_policy_file(R"({"mode": "report"})", "/ops/p.json");
  std::fprintf(stderr, "json: %s\n", json ? "read" : json.error().message().c_str());
  auto yaml = parse_policy_file("mode: report\n", "/ops/p.yaml");
  std::fprintf(stderr, "yaml: %s\n", yaml ? "read" : yaml.error().message().c_str());
  std::exit(0);
}

// A threadsafe death test starts this program anew, so no bridge is loaded yet in the child.
TEST(PolicyYamlBridge, AMissingModuleIsNamedForEveryForm) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(read_policies_without_the_yaml_bridge(), testing::ExitedWithCode(0),
              "json: policy: /ops/p.json: yaml support could not be loaded: [^\n]*\n"
              "yaml: policy: /ops/p.yaml: yaml support could not be loaded: ");
}

}  // namespace
