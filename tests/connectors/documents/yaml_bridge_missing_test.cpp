// The YAML stages without their bridge: the reader and the writer each fail naming the module.

#include <gtest/gtest.h>

#include <string>

#include "engine/connectors/documents/yaml_toml/stages.h"
#include "tests/support/without_bridges.h"

namespace sorbel {
namespace {

std::string read_and_write_yaml() {
  auto read = yaml_text_to_json("a: 1\n");
  auto written = rows_to_yaml_text(std::vector<JsonValue>{});
  return std::string("read: ") + (read ? "ok" : read.error()) + "\nwrite: " + (written ? "ok" : written.error());
}

TEST(YamlStagesBridgeMissing, ReaderAndWriterSayTheSupportCouldNotBeLoaded) {
  testing_util::expect_without_bridges(
      read_and_write_yaml, "read: yaml support could not be loaded: [^\n]*\nwrite: yaml support could not be loaded: ");
}

}  // namespace
}  // namespace sorbel
