// The YAML stages without their bridge: the reader and the writer each fail naming the module.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "engine/base/bridge_module.h"
#include "engine/connectors/documents/yaml_toml/stages.h"

namespace sorbel {
namespace {

void read_and_write_yaml_without_its_bridge() {
  set_bridge_folder("/dev/null/no-bridges");
  auto read = yaml_text_to_json("a: 1\n");
  std::fprintf(stderr, "read: %s\n", read ? "ok" : read.error().c_str());
  auto written = rows_to_yaml_text({});
  std::fprintf(stderr, "write: %s\n", written ? "ok" : written.error().c_str());
  std::exit(0);
}

TEST(YamlStagesBridgeMissing, ReaderAndWriterSayTheSupportCouldNotBeLoaded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(read_and_write_yaml_without_its_bridge(), testing::ExitedWithCode(0),
              "read: yaml support could not be loaded: [^\n]*\nwrite: yaml support could not be loaded: ");
}

}  // namespace
}  // namespace sorbel
