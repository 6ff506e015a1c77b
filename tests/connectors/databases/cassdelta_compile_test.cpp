// What the node compiler reads, defaults and refuses for snk.cassandra / snk.scylla,
// src.cassandra / src.scylla and snk.delta, through the compiler's own dispatch.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/plan/compilers/node_compiler.h"

namespace sorbel {
namespace {

// Builds one hand-written node at a time, passes it to compile_node_stage and checks the stage or
// the error that comes back. A table of cases drives one parameterised test: a case with settings
// must compile to a native stage with exactly those settings, and a case without them must fail
// with exactly the given message. compile_cassdelta gives the node the id n1 and by default wires
// its main input to a relation called up, which is why those two names recur in the expected
// values. The last test turns that wiring off.
Result<PlanStage> compile_cassdelta(std::string_view component, const char* props, bool wired = true) {
  PipelineNode node;
  node.id = "n1";
  node.data.label = "Node";
  node.data.componentId = std::string(component);
  node.data.properties = JsonValue(Json::parse(props));
  NodeInputs inputs;
  if (wired) inputs["main"] = {"up"};
  return compile_node_stage(node, component, inputs, {}, {}, {});
}

// One row of the table. Property and settings texts are JSON and are parsed when the test runs, so
// a typo in them fails that case and not the build. A row with null settings must also set error,
// because the test compares the message with it.
struct CassDeltaCompileCase {
  const char* name;
  const char* component;
  const char* props;
  const char* settings;  // null: refused with `error`
  const char* error = nullptr;
};

class CassDeltaCompile : public testing::TestWithParam<CassDeltaCompileCase> {};

TEST_P(CassDeltaCompile, Settings) {
  const CassDeltaCompileCase& c = GetParam();
  auto stage = compile_cassdelta(c.component, c.props);
  // Refusals return early: the checks further down read a compiled stage, which a refused node
  // does not have.
  if (!c.settings) {
    ASSERT_FALSE(stage);
    EXPECT_EQ(stage.error().kind(), ErrorKind::Config);
    EXPECT_EQ(stage.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(stage) << stage.error().display();
  ASSERT_TRUE(stage->native);
  const std::string_view id = c.component;
  const bool sink = id.starts_with("snk.");
  // The Cassandra and Scylla components share a runner kind, so the same settings serve both; the
  // component's own name shows up only in the error messages.
  const char* kind = id == "snk.delta"        ? "run_delta_sink"
                     : id.starts_with("snk.") ? "run_cassandra_sink"
                                              : "run_cassandra_source";
  EXPECT_EQ(stage->native->kind, kind);
  // Whole objects are compared, so an extra key fails the case, and so does a key left out where
  // null is expected.
  EXPECT_EQ(stage->native->settings.get(), Json::parse(c.settings));
  EXPECT_EQ(stage->sql, "");
  EXPECT_EQ(stage->is_sink(), sink);
  // The helper wires up to sources as well, so for them this shows that the wired input is not
  // taken over into the stage.
  EXPECT_EQ(stage->input_relation, sink ? std::optional<std::string>("up") : std::nullopt);
}

// Reading the values: a batchSize of 0 or -5 becomes 1000 while 50 stays 50, and an empty user
// becomes null. A blank query falls back to keyspace and tableName, giving SELECT * FROM
// app.users, but a written query keeps even its outer spaces. For Delta, spaces and then trailing
// slashes of both kinds are cut, so " // " leaves nothing and is refused; createIfMissing is off
// for the boolean false, not for the string "false". The case name becomes the test name, so it
// must be unique and hold just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, CassDeltaCompile,
    testing::Values(
        CassDeltaCompileCase{"sink_defaults", "snk.cassandra",
                    R"({"contactPoints":"a:9042,b","keyspace":"shop","tableName":"Orders","batchSize":0,"user":""})",
                    R"({"relation":"up","contact_points":"a:9042,b","keyspace":"shop","table":"Orders","user":null,)"
                    R"("password":null,"batch_size":1000})"},
        CassDeltaCompileCase{"scylla_sink_like_cassandra", "snk.scylla",
                    R"({"contactPoints":"a","keyspace":"k","table":"t","user":"u","password":"p","batchSize":50})",
                    R"({"relation":"up","contact_points":"a","keyspace":"k","table":"t","user":"u","password":"p",)"
                    R"("batch_size":50})"},
        CassDeltaCompileCase{"sink_batch_not_a_count", "snk.cassandra",
                    R"({"contactPoints":"a","keyspace":"k","tableName":"t","batchSize":-5})",
                    R"({"relation":"up","contact_points":"a","keyspace":"k","table":"t","user":null,"password":null,)"
                    R"("batch_size":1000})"},
        CassDeltaCompileCase{"sink_empty_table_name_wins_over_table", "snk.cassandra",
                    R"({"contactPoints":"a","keyspace":"k","tableName":"","table":"t"})", nullptr,
                    "snk.cassandra: tableName required"},
        CassDeltaCompileCase{"sink_no_contact_points", "snk.scylla", R"({"keyspace":"k","tableName":"t"})", nullptr,
                    "snk.scylla: contactPoints required (comma-separated host:port)"},
        CassDeltaCompileCase{"sink_no_keyspace", "snk.cassandra", R"({"contactPoints":"a","tableName":"t"})", nullptr,
                    "snk.cassandra: keyspace required"},
        CassDeltaCompileCase{"source_from_table", "src.cassandra",
                    R"({"contactPoints":"a","keyspace":"app","tableName":"users","query":"   ","password":"p"})",
                    R"({"node_id":"n1","contact_points":"a","query":"SELECT * FROM app.users","user":null,)"
                    R"("password":"p","keyspace":"app"})"},
        CassDeltaCompileCase{"source_query_as_written", "src.scylla",
                    R"({"contactPoints":"a","query":" SELECT x FROM k.t ","tableName":"ignored"})",
                    R"({"node_id":"n1","contact_points":"a","query":" SELECT x FROM k.t ","user":null,)"
                    R"("password":null,"keyspace":null})"},
        CassDeltaCompileCase{"source_table_needs_keyspace", "src.cassandra", R"({"contactPoints":"a","tableName":"users"})",
                    nullptr, "src.cassandra: query or (keyspace+tableName) required"},
        CassDeltaCompileCase{"source_no_contact_points", "src.cassandra", R"({"query":"SELECT 1"})", nullptr,
                    "src.cassandra: contactPoints required"},
        CassDeltaCompileCase{"source_table_spliced_unquoted", "src.cassandra",
                    R"({"contactPoints":"a","keyspace":"app","tableName":"users WHERE token(id) > 0 ALLOW FILTERING"})",
                    nullptr,
                    "src.cassandra: tableName must be a plain CQL name (a letter, then letters, digits or "
                    "underscores), not 'users WHERE token(id) > 0 ALLOW FILTERING'"},
        CassDeltaCompileCase{"source_keyspace_used_unquoted", "src.scylla",
                    R"({"contactPoints":"a","keyspace":"1app","query":"SELECT 1"})", nullptr,
                    "src.scylla: keyspace must be a plain CQL name (a letter, then letters, digits or underscores), "
                    "not '1app'"},
        CassDeltaCompileCase{"delta_path_normalised", "snk.delta", R"({"path":"  lake\\orders/\\ ","createIfMissing":"false"})",
                    R"({"relation":"up","path":"lake\\orders","create_if_missing":true})"},
        CassDeltaCompileCase{"delta_create_off", "snk.delta", R"({"path":"t","createIfMissing":false})",
                    R"({"relation":"up","path":"t","create_if_missing":false})"},
        CassDeltaCompileCase{"delta_no_path", "snk.delta", R"({"path":" // "})", nullptr,
                    "snk.delta: path required (the table's directory)"},
        CassDeltaCompileCase{"delta_remote", "snk.delta", R"({"path":"s3://bucket/t/"})", nullptr,
                    "snk.delta: writes to a local table directory for now; 's3://bucket/t' is remote. Write locally "
                    "and copy, or use the Iceberg or DuckLake sink for object storage"}),
    [](const auto& info) { return std::string(info.param.name); });

// Compiles with wired set to false, which leaves the inputs map empty.
TEST(CassDeltaCompileInputs, SinksNeedTheirMainInput) {
  for (const char* component : {"snk.cassandra", "snk.delta"}) {
    // One property set covers both components: contact points, keyspace and table for Cassandra,
    // path for Delta. With those present, the unwired input is what is left to refuse.
    auto stage =
        compile_cassdelta(component, R"({"contactPoints":"a","keyspace":"k","tableName":"t","path":"p"})", false);
    ASSERT_FALSE(stage) << component;
    EXPECT_EQ(stage.error().message(), "Node (n1) is missing its 'main' input") << component;
  }
}

}  // namespace
}  // namespace sorbel
