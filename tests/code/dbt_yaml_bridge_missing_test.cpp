// The dbt step reads the project's profile and writes profiles.yml through the YAML bridge:
// without it the step fails naming the module, before it writes anything.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "engine/code/dbt_step.h"
#include "engine/plan/compilers/code/dbt_compiler.h"
#include "tests/support/without_bridges.h"

namespace sorbel {
namespace {

std::string scaffold_dbt() {
  char folder[] = "/tmp/sorbel-dbt-yaml-XXXXXX";
  if (mkdtemp(folder) == nullptr) std::exit(2);
  std::ofstream(std::filesystem::path(folder) / "dbt_project.yml") << "name: shop\nprofile: shop\n";
  auto spec = compile_dbt_step_spec("xf.dbt", "n", Json{{"projectDir", folder}}, {});
  if (!spec) std::exit(3);
  auto inv = scaffold_dbt_project(*spec, "/db.duckdb");
  std::filesystem::remove_all(folder);
  return inv ? "scaffolded" : inv.error().message();
}

TEST(DbtYamlBridgeMissing, TheStepSaysTheSupportCouldNotBeLoaded) {
  testing_util::expect_without_bridges(scaffold_dbt, "xf.dbt: yaml support could not be loaded: ");
}

}  // namespace
}  // namespace sorbel
