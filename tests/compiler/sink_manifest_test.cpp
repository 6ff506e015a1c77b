// The catalog offers every property the sink write statements and the sink stage read, so the
// editor can set them and the property lint does not flag them as unknown.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/doc/catalog.h"
#include "engine/base/json/text.h"

namespace sorbel {
namespace {

// Gathers the field keys of one component across its manifest sections into a single set, so the
// section a key sits in doesn't matter and a key listed twice counts once. The component must have
// "manifest", "sections" and "fields": operator[] on a const Json can't add a missing member. A
// "key" that isn't text makes get throw.
std::set<std::string> field_keys(const Json& c) {
  std::set<std::string> out;
  for (const Json& s : c["manifest"]["sections"])
    for (const Json& f : s["fields"]) out.insert(f["key"].get<std::string>());
  return out;
}

TEST(SinkManifests, OfferThePropertiesTheSinkBuildersRead) {
  auto parsed = parse_json_text(component_catalog_text());
  // Stops the test here on a parse error, because the loop below dereferences parsed.
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  using Keys = std::vector<std::string_view>;
  // Each list is a lower bound: a component may offer more keys than these and still pass, but a
  // listed key it doesn't offer fails.
  const Keys object_store{"path", "url", "bucket", "key", "format", "mode", "compression", "delimiter", "nullValue"};
  const Keys table_file{"database", "tableName", "mode", "conflictColumns", "deleteColumn", "deleteValue",
                        "validateBeforeInsert", "deadLetterPath", "deadLetterFormat"};
  const Keys server{"tableName", "schemaName", "mode", "conflictColumns", "deleteColumn", "deleteValue"};
  const std::vector<std::pair<std::string_view, Keys>> reads{
      {"snk.s3", object_store}, {"snk.gcs", object_store}, {"snk.azureblob", object_store},
      {"snk.minio", object_store}, {"snk.r2", object_store}, {"snk.b2", object_store},
      {"snk.duckdb", table_file}, {"snk.sqlite", table_file},
      {"snk.postgres", server}, {"snk.cockroach", server}, {"snk.mysql", server}, {"snk.mariadb", server},
      {"snk.motherduck", server}, {"snk.ducklake", {"tableName", "schemaName", "mode", "conflictColumns", "publishGroup"}},
      {"snk.pgvector", {"tableName", "schemaName", "mode"}}, {"snk.redshift", {"tableName", "schemaName", "mode"}},
      {"snk.bigquery", {"tableName", "mode"}}, {"snk.quack", {"tableName", "mode"}},
      {"snk.excel", {"path", "hasHeader", "mode"}},
      {"snk.spatial", {"path", "driver", "encoding", "hilbertColumn", "mode"}},
      {"snk.iceberg", {"path", "catalog", "catalogUri", "warehouse", "namespace", "table", "mode"}},
      {"snk.parquet", {"path", "mode", "hilbertColumn", "parquetVersion", "maxPartitions", "directWrite"}},
      {"snk.csv", {"maxPartitions", "directWrite"}}};
  for (const auto& [id, keys] : reads) {
    const Json* component = nullptr;
    // component points into the parsed catalog, which isn't changed while the pointer is in use.
    for (const Json& c : (*parsed)["components"])
      if (c.value("id", "") == id) component = &c;
    if (component == nullptr) continue;  // not in this catalog build
    auto offered = field_keys(*component);
    // EXPECT rather than ASSERT, so one run reports every missing key of every sink. The key is
    // turned into a std::string because a std::set with the default comparison can't look up a
    // string_view.
    for (auto key : keys) EXPECT_TRUE(offered.contains(std::string(key))) << id << " lacks " << key;
  }
}

}  // namespace
}  // namespace sorbel
