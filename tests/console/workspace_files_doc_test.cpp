// docs/pipelines.md names every key the readers of workspace files take: each reader gives its
// keys, and each must appear, in backticks, in the section of the document about that file.
// (Here rather than beside the document tests because the sign-in configuration is the
// console's.)

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "console/identity/oidc_config.h"
#include "engine/context/policy.h"
#include "engine/doc/doc_reader.h"
#include "engine/incremental/partition_plan.h"
#include "engine/orchestration/alerts/alert_rules.h"
#include "engine/orchestration/resource_pools.h"
#include "engine/orchestration/schedules/schedule_store.h"
#include "engine/orchestration/subscriptions/subscriptions.h"
#include "engine/records/forms/operational_forms.h"
#include "engine/testing/test_file.h"

namespace sorbel {
namespace {

std::string read_doc() {
  std::ifstream in(std::string(SORBEL_SOURCE_DIR) + "/docs/pipelines.md", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The text from the heading line that starts with `heading` to the next heading of its level or
// a higher one.
std::string section(const std::string& doc, std::string_view heading) {
  const std::size_t start = doc.find("\n" + std::string(heading));
  if (start == std::string::npos) return {};
  const std::size_t level = heading.find(' ');
  std::size_t end = start + 1;
  while (true) {
    end = doc.find("\n#", end + 1);
    if (end == std::string::npos) return doc.substr(start);
    const std::size_t hashes = doc.find(' ', end + 1) - (end + 1);
    if (hashes <= level) return doc.substr(start, end - start);
  }
}

TEST(WorkspaceFilesDoc, EveryKeyAReaderTakesIsNamed) {
  const std::string doc = read_doc();
  ASSERT_FALSE(doc.empty());
  struct Reader {
    std::string_view heading;
    std::vector<std::string_view> keys;
  };
  std::vector<std::string_view> test_keys = test_file_keys();
  for (auto more : {test_case_keys(), test_expect_keys()}) test_keys.insert(test_keys.end(), more.begin(), more.end());
  std::vector<std::string_view> policy_keys;
  for (std::string_view dotted : policy_file_keys()) {
    const std::size_t dot = dotted.find('.');
    if (dot != std::string_view::npos) policy_keys.push_back(dotted.substr(0, dot));
    policy_keys.push_back(dot == std::string_view::npos ? dotted : dotted.substr(dot + 1));
  }
  const std::vector<Reader> readers = {
      {"## The document", pipeline_document_keys()},
      {"### Declared columns", column_record_keys()},
      {"### Declared columns", node_data_record_keys()},
      {"## Partitions and backfills", partition_block_keys()},
      {"## Testing a pipeline", test_keys},
      {"### Schedules", schedule_record_keys()},
      {"### Plans", plan_record_keys()},
      {"### Subscriptions", subscription_record_keys()},
      {"### Alerts", alert_record_keys()},
      {"### Resource pools", pool_entry_keys()},
      {"### Policy", policy_keys},
      {"### Console sign-in", oidc_config_keys()},
  };
  for (const Reader& reader : readers) {
    const std::string text = section(doc, reader.heading);
    ASSERT_FALSE(text.empty()) << "docs/pipelines.md has no section \"" << reader.heading << "\"";
    ASSERT_FALSE(reader.keys.empty()) << reader.heading;
    for (std::string_view key : reader.keys)
      EXPECT_NE(text.find("`" + std::string(key) + "`"), std::string::npos)
          << "docs/pipelines.md, section \"" << reader.heading << "\", does not name the key `" << key << "`";
  }
}

}  // namespace
}  // namespace sorbel
