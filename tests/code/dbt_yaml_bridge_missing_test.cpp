// The dbt step reads the project's profile and writes profiles.yml through the YAML bridge:
// without it the step fails naming the module, before it writes anything.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "engine/base/bridge_module.h"
#include "engine/code/dbt_step.h"
#include "engine/plan/compilers/code/dbt_compiler.h"

namespace sorbel {
namespace {

void scaffold_dbt_without_the_yaml_bridge() {
  set_bridge_folder("/dev/null/no-bridges");
  char folder[] = "/tmp/sorbel-dbt-yaml-XXXXXX";
  if (mkdtemp(folder) == nullptr) std::exit(2);
  std::ofstream(std::filesystem::path(folder) / "dbt_project.yml") << "name: shop\nprofile: shop\n";
  auto spec = compile_dbt_step_spec("xf.dbt", "n", Json{{"projectDir", folder}}, {});
  if (!spec) std::exit(3);
  auto inv = scaffold_dbt_project(*spec, "/db.duckdb");
  std::filesystem::remove_all(folder);
  std::fprintf(stderr, "%s\n", inv ? "scaffolded" : inv.error().message().c_str());
  std::exit(0);
}

TEST(DbtYamlBridgeMissing, TheStepSaysTheSupportCouldNotBeLoaded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(scaffold_dbt_without_the_yaml_bridge(), testing::ExitedWithCode(0),
              "xf.dbt: yaml support could not be loaded: ");
}

}  // namespace
}  // namespace sorbel
