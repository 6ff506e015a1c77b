// The node compiler's branches for snk.redis, src.redis and src.dynamodb: the settings records
// their stages read (every key with its default), which property wins when two may give a
// value, the refusals in the order they are checked, and the stage's shape.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "engine/plan/compilers/node_compiler.h"
#include "tests/connectors/services/service_node_compile.h"

namespace sorbel {
namespace {

using services_testing::compile_service_node;
using services_testing::service_node;
using services_testing::upstream_inputs;

Result<PlanStage> compile_store(std::string_view component, std::string_view props, bool wired) {
  return compile_service_node(service_node(component, Json::parse(props), "Store"), upstream_inputs(wired));
}

struct StoreRecordCase {
  std::string_view name, component, props, kind, settings;
};

TEST(StoreCompile, FillsTheWholeRecord) {
  const StoreRecordCase cases[] = {
      {"redis sink defaults", "snk.redis", R"({"url":"redis://h:6379/0","keyColumn":"id"})", "run_redis_sink",
       R"({"relation":"up","url":"redis://h:6379/0","key_column":"id","value_column":"","ttl_seconds":0,"batch_size":1000})"},
      {"redis sink set", "snk.redis",
       R"({"connectionString":"redis://h","keyColumn":"id","valueColumn":"v","ttlSeconds":60,"batchSize":250})",
       "run_redis_sink",
       R"({"relation":"up","url":"redis://h","key_column":"id","value_column":"v","ttl_seconds":60,"batch_size":250})"},
      // A negative or fractional expiry is no expiry; a batch size of 0 the default.
      {"redis sink odd counts", "snk.redis",
       R"({"url":"redis://h","keyColumn":"id","ttlSeconds":-1,"batchSize":0,"valueColumn":5})", "run_redis_sink",
       R"({"relation":"up","url":"redis://h","key_column":"id","value_column":"","ttl_seconds":0,"batch_size":1000})"},
      {"redis sink fractional expiry", "snk.redis", R"({"url":"redis://h","keyColumn":"id","ttlSeconds":1.5})",
       "run_redis_sink",
       R"({"relation":"up","url":"redis://h","key_column":"id","value_column":"","ttl_seconds":0,"batch_size":1000})"},
      {"redis source defaults", "src.redis", R"({"url":"redis://h"})", "run_redis_source",
       R"({"node_id":"n1","url":"redis://h","key_pattern":"*","limit":10000})"},
      {"redis source set", "src.redis", R"({"connectionString":"redis://h","keyPattern":"user:*","limit":3})",
       "run_redis_source", R"({"node_id":"n1","url":"redis://h","key_pattern":"user:*","limit":3})"},
      {"redis source zero limit", "src.redis", R"({"url":"redis://h","keyPattern":"","limit":0})", "run_redis_source",
       R"({"node_id":"n1","url":"redis://h","key_pattern":"*","limit":10000})"},
      {"dynamodb defaults", "src.dynamodb",
       R"({"region":"eu-west-1","accessKeyId":"AK","secretAccessKey":"SK","tableName":"t","sessionToken":""})",
       "run_dynamodb_source",
       R"({"node_id":"n1","region":"eu-west-1","access_key_id":"AK","secret_access_key":"SK","table_name":"t","session_token":null,"limit_per_page":1000,"max_pages":100})"},
      {"dynamodb set", "src.dynamodb",
       R"({"region":"eu-west-1","accessKeyId":"AK","secretAccessKey":"SK","tableName":"t","sessionToken":"TOK","limitPerPage":25,"maxPages":0})",
       "run_dynamodb_source",
       R"({"node_id":"n1","region":"eu-west-1","access_key_id":"AK","secret_access_key":"SK","table_name":"t","session_token":"TOK","limit_per_page":25,"max_pages":100})"},
  };
  for (const StoreRecordCase& c : cases) {
    const bool sink = c.component.starts_with("snk.");
    auto stage = compile_store(c.component, c.props, sink);
    ASSERT_TRUE(stage) << c.name << ": " << stage.error().display();
    ASSERT_TRUE(stage->native) << c.name;
    EXPECT_EQ(stage->native->kind, c.kind) << c.name;
    EXPECT_EQ(stage->native->settings->dump(), c.settings) << c.name;
    EXPECT_TRUE(stage->sql.empty()) << c.name;
    EXPECT_EQ(stage->is_sink(), sink) << c.name;
    EXPECT_EQ(stage->input_relation, sink ? std::optional<std::string>("up") : std::nullopt) << c.name;
  }
}

TEST(StoreCompile, RefusesInTheOrderChecked) {
  struct Case {
    std::string_view name, component, props;
    bool wired;
    std::string_view error;
  };
  const Case cases[] = {
      {"sink unwired first", "snk.redis", "{}", false, "config: Store (n1) is missing its 'main' input"},
      {"sink no url", "snk.redis", R"({"keyColumn":"id"})", true,
       "config: Store (snk.redis / n1): snk.redis: url required (e.g. redis://default:<password>@<host>:6379/0)"},
      // An empty url is taken, and refused, even with a connection string beside it.
      {"sink empty url", "snk.redis", R"({"url":"","connectionString":"redis://h","keyColumn":"id"})", true,
       "config: Store (snk.redis / n1): snk.redis: url required (e.g. redis://default:<password>@<host>:6379/0)"},
      {"sink no key column", "snk.redis", R"({"url":"redis://h","keyColumn":""})", true,
       "config: Store (snk.redis / n1): snk.redis: keyColumn required"},
      {"source empty url", "src.redis", R"({"url":"","connectionString":"redis://h"})", false,
       "config: Store (src.redis / n1): src.redis: url required"},
      {"dynamodb region first", "src.dynamodb", R"({"secretAccessKey":"SK","tableName":"t"})", false,
       "config: Store (src.dynamodb / n1): src.dynamodb: region required (e.g. us-east-1)"},
      {"dynamodb key id", "src.dynamodb", R"({"region":"r","secretAccessKey":"SK","tableName":"t"})", false,
       "config: Store (src.dynamodb / n1): src.dynamodb: accessKeyId required"},
      {"dynamodb secret", "src.dynamodb", R"({"region":"r","accessKeyId":"AK","secretAccessKey":"","tableName":"t"})",
       false, "config: Store (src.dynamodb / n1): src.dynamodb: secretAccessKey required"},
      {"dynamodb table", "src.dynamodb", R"({"region":"r","accessKeyId":"AK","secretAccessKey":"SK"})", false,
       "config: Store (src.dynamodb / n1): src.dynamodb: tableName required"},
  };
  for (const Case& c : cases) {
    auto stage = compile_store(c.component, c.props, c.wired);
    ASSERT_FALSE(stage) << c.name;
    EXPECT_EQ(stage.error().display(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace sorbel
