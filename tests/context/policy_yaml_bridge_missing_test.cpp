// A policy file, whether written as YAML or as JSON, is read by the YAML bridge: without the
// module, the policy names it rather than reading as empty.

#include <gtest/gtest.h>

#include <string>

#include "engine/context/policy.h"
#include "tests/support/without_bridges.h"

using namespace sorbel;

namespace {

// What a JSON and a YAML policy each give.
std::string read_policies() {
  auto json = parse_policy_file(R"({"mode": "report"})", "/ops/p.json");
  auto yaml = parse_policy_file("mode: report\n", "/ops/p.yaml");
  return std::string("json: ") + (json ? "read" : json.error().message()) + "\nyaml: " +
         (yaml ? "read" : yaml.error().message());
}

TEST(PolicyYamlBridge, AMissingModuleIsNamedForEveryForm) {
  testing_util::expect_without_bridges(read_policies,
                                       "json: policy: /ops/p.json: yaml support could not be loaded: [^\n]*\n"
                                       "yaml: policy: /ops/p.yaml: yaml support could not be loaded: ");
}

}  // namespace
