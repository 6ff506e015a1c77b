// The key rule of upserts in the native sinks whose servers do not exist here: each node is
// compiled as the runner compiles it, pointed at a closed loopback port, and its stage run over a
// batch with a bad key. The key's failure, not the connect's, shows that the check comes before
// the sink reaches its target. (The sinks with servers here: tests/e2e_runs/upsert_keys_run_test.cpp.)

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/plan/compilers/node_compiler.h"
#include "tests/connectors/databases/sql_helpers_test_support.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/scoped_env.h"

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

// The PostgreSQL and MySQL upserts through DuckDB's extensions (which cannot be loaded here, so
// each stage ends at its attachment): a NULL in a column declared not nullable fails the stage
// before it attaches, naming the column, the count and the first row; with validateBeforeInsert
// such a row goes to the dead-letter split instead and the merge reads only the rows that pass.
TEST(ExtensionRouteUpsert, DeclaredColumnsAreCheckedBeforeTheServerIsReached) {
  testing_util::ScopedEnv downloads("SORBEL_EXTENSION_DOWNLOADS", "1");
  Column id{"id", ColumnType::Int64};
  Column name{"name", ColumnType::String};
  name.nullable = false;
  for (const std::string component : {"snk.postgres", "snk.mysql"}) {
    SCOPED_TRACE(component);
    for (const bool validate : {false, true}) {
      SCOPED_TRACE(validate ? "validateBeforeInsert" : "plain");
      testing_support::ScratchDir folder;
      testing_support::DatabaseStageRun run(folder.path());
      Json props = Json::parse(R"({"host":"127.0.0.1","port":9,"database":"d","tableName":"t","mode":"upsert",
                                   "conflictColumns":["id"]})");
      if (validate) {
        props["validateBeforeInsert"] = true;
        props["deadLetterPath"] = (folder / "rejected.csv").string();
      }
      PipelineNode node;
      node.id = "out";
      node.data.label = "Out";
      node.data.componentId = component;
      node.data.properties = JsonValue(props);
      node.data.schema = std::vector<Column>{id, name};
      auto stage = compile_node_stage(node, component, NodeInputs{{"main", {"up"}}}, {}, {}, {});
      ASSERT_TRUE(stage) << stage.error().display();
      ASSERT_TRUE(stage->native);
      ASSERT_EQ(stage->native->kind, "run_upsert_sink");
      ASSERT_EQ(run.sql("CREATE TABLE up AS SELECT * FROM (VALUES (1, 'a'), (2, NULL), (3, 'c')) v(id, name)"), "");
      auto r = run.call(stage->native->kind, stage->native->settings.get(), "out");
      ASSERT_FALSE(r);
      const std::string refusal = "column name is declared not nullable, but 1 row(s) hold NULL (the first is row 2)";
      EXPECT_EQ(r.error().message().find(refusal) != std::string::npos, !validate) << r.error().display();
      if (!validate) continue;
      const std::string kept = stage->native->settings->at("relation").get<std::string>();
      EXPECT_NE(kept, "up");
      EXPECT_EQ(run.rows(fmt::format("SELECT string_agg(id::VARCHAR, ',' ORDER BY id) AS ids FROM \"{}\"", kept)),
                Json::parse(R"([{"ids":"1,3"}])"));
      // The stage failed, so its dead-letter file was not put in place.
      EXPECT_FALSE(std::filesystem::exists(folder / "rejected.csv"));
    }
  }
}

}  // namespace
}  // namespace sorbel
