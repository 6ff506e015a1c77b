// The key rule of upserts in the native sinks whose servers do not exist here: each node is
// compiled as the runner compiles it, pointed at a closed loopback port, and its stage run over a
// batch with a bad key. The key's failure, not the connect's, shows that the check comes before
// the sink reaches its target. (The sinks with servers here: tests/e2e_runs/upsert_keys_run_test.cpp.)

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/plan/compilers/node_compiler.h"
#include "tests/connectors/databases/sql_helpers_test_support.h"
#include "tests/support/loopback_peer.h"

namespace sorbel {
namespace {

Result<PlanStage> compile_upsert_key_sink(const std::string& component, const Json& props) {
  PipelineNode node;
  node.id = "out";
  node.data.label = "Out";
  node.data.componentId = component;
  node.data.properties = JsonValue(props);
  NodeInputs inputs;
  inputs["main"] = {"up"};
  return compile_node_stage(node, component, inputs, {}, {}, {});
}

struct NativeUpsertSink {
  std::string component;
  std::string props;  // with {port} for the closed port
  bool repeats;       // false: the sink keeps the last row of a key (MongoDB), and only NULL keys fail
};

TEST(NativeUpsertKeys, EverySinkRefusesABadKeyBeforeItConnects) {
  const int closed = testing_peers::free_loopback_port();
  const std::vector<NativeUpsertSink> sinks = {
      {"snk.sqlserver", R"({"host":"127.0.0.1","port":{port},"database":"d","user":"u","password":"p",)"
                        R"("tableName":"t","mode":"upsert","conflictColumns":["id"]})",
       true},
      {"snk.oracle", R"({"connect":"127.0.0.1:{port}/x","user":"u","password":"p","tableName":"T","mode":"upsert",)"
                     R"("conflictColumns":["id"]})",
       true},
      {"snk.snowflake", R"({"account":"xy12345","pat":"p","database":"DB","tableName":"T","mode":"upsert",)"
                        R"("conflictColumns":["id"],"endpoint":"http://127.0.0.1:{port}/api/v2/statements"})",
       true},
      {"snk.databricks", R"({"workspace":"http://127.0.0.1:{port}","pat":"p","warehouseId":"w","tableName":"T",)"
                         R"("mode":"upsert","conflictColumns":["id"],"endpoint":"http://127.0.0.1:{port}/api/2.0/sql/statements/"})",
       true},
      {"snk.mongodb", R"({"uri":"mongodb://127.0.0.1:{port}/?serverSelectionTimeoutMS=500","database":"shop",)"
                      R"("collection":"items","mode":"upsert","conflictColumns":["id"]})",
       false},
  };
  struct Batch {
    std::string name, select, failure;
  };
  const std::vector<Batch> batches = {
      {"repeated", "SELECT * FROM (VALUES (1, 'a'), (1, 'b')) v(id, name)", "repeat the key id = 1 in 2 rows"},
      {"NULL", "SELECT * FROM (VALUES (1, 'a'), (NULL, 'b')) v(id, name)", "hold NULL in key column id"},
  };
  for (const NativeUpsertSink& sink : sinks) {
    SCOPED_TRACE(sink.component);
    std::string props = sink.props;
    for (std::size_t at = props.find("{port}"); at != std::string::npos; at = props.find("{port}"))
      props.replace(at, 6, std::to_string(closed));
    auto stage = compile_upsert_key_sink(sink.component, Json::parse(props));
    ASSERT_TRUE(stage) << stage.error().display();
    ASSERT_TRUE(stage->native);
    for (const Batch& batch : batches) {
      SCOPED_TRACE(batch.name);
      testing_support::DatabaseStageRun run;
      ASSERT_EQ(run.sql("CREATE TABLE up AS " + batch.select), "");
      auto r = run.call(stage->native->kind, stage->native->settings.get(), "out");
      ASSERT_FALSE(r);
      const bool refused = sink.repeats || batch.name == "NULL";
      EXPECT_EQ(r.error().message().find(batch.failure) != std::string::npos, refused) << r.error().display();
    }
  }
}

}  // namespace
}  // namespace sorbel
