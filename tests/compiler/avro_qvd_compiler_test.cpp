// What the node compiler hands the Avro and QVD executors, through compile_node_stage.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/plan/compilers/node_compiler.h"

namespace sorbel {
namespace {

// Leaves componentId unset, since the component is passed to compile_node_stage directly. The
// label "Files" is there for the missing-input message, which quotes it.
PipelineNode avro_qvd_node(const std::string& props) {
  PipelineNode n;
  n.id = "n1";
  n.data.label = "Files";
  n.data.properties = JsonValue(Json::parse(props));
  return n;
}

// One row of the table. `wired` also serves as the expected is_sink(), which works because the
// sources that compile are unconnected and the sinks that compile are connected.
struct AvroQvdCase {
  const char* component;
  const char* props;
  bool wired;
  const char* kind;      // null: refused with `outcome` as the message
  const char* outcome;   // the settings as JSON text
};

TEST(AvroQvdCompiler, SettingsAndRefusals) {
  // Properties the steps don't know, such as `encoding` on the Avro source or `compression` on the
  // QVD sink, are dropped silently. Paths keep their leading space, and a path that is not text is
  // treated as missing. An empty recordName falls back to "Row", whereas the schema text is passed
  // on exactly as written.
  const AvroQvdCase cases[] = {
      {"src.avro", R"({"path":" data/a.avro","encoding":"x"})", false, "run_avro_source",
       R"({"node_id":"n1","path":" data/a.avro"})"},
      {"src.qvd", R"({"path":"t.qvd"})", false, "read_qvd", R"({"node_id":"n1","path":"t.qvd"})"},
      {"src.avro", R"({"path":""})", false, nullptr, "src.avro: path required"},
      {"src.qvd", R"({"path":5})", false, nullptr, "src.qvd: path required"},
      {"snk.avro", R"({"path":"o.avro"})", true, "run_avro_sink",
       R"({"relation":"up","path":"o.avro","schema_json":"","record_name":"Row"})"},
      {"snk.avro", R"({"path":"o.avro","recordName":"","schemaJson":" {\"type\":\"string\"}"})", true,
       "run_avro_sink", R"({"relation":"up","path":"o.avro","schema_json":" {\"type\":\"string\"}","record_name":"Row"})"},
      {"snk.avro", R"({"path":"o.avro","recordName":"ns.Rec"})", true, "run_avro_sink",
       R"({"relation":"up","path":"o.avro","schema_json":"","record_name":"ns.Rec"})"},
      {"snk.qvd", R"({"path":"out/t.qvd","compression":"zstd"})", true, "write_qvd",
       R"({"relation":"up","path":"out/t.qvd"})"},
      {"snk.qvd", R"({"path":"t.qvd"})", false, nullptr, "Files (n1) is missing its 'main' input"},
      {"snk.avro", R"({})", true, nullptr, "snk.avro: path required"},
  };
  for (const AvroQvdCase& c : cases) {
    // Names the component and its properties in every failure inside the loop, as the assertions
    // don't print them.
    SCOPED_TRACE(std::string(c.component) + " " + c.props);
    NodeInputs inputs;
    // Two upstreams on the main port check that the first one is taken: the sink must read "up",
    // not "other".
    if (c.wired) inputs["main"] = {"up", "other"};
    auto stage = compile_node_stage(avro_qvd_node(c.props), c.component, inputs, {}, {}, {});
    if (c.kind == nullptr) {
      ASSERT_FALSE(stage.has_value());
      EXPECT_EQ(stage.error().kind(), ErrorKind::Config);
      EXPECT_EQ(stage.error().message(), c.outcome);
      // Refused cases have no stage, so the checks below must not run for them.
      continue;
    }
    ASSERT_TRUE(stage.has_value()) << stage.error().display();
    ASSERT_TRUE(stage->native.has_value());
    EXPECT_EQ(stage->native->kind, c.kind);
    EXPECT_EQ(stage->native->settings.get(), Json::parse(c.outcome));
    EXPECT_TRUE(stage->sql.empty());
    EXPECT_EQ(stage->is_sink(), c.wired);
    if (c.wired) {
      EXPECT_EQ(stage->input_relation, "up");
      EXPECT_EQ(stage->main_input, "up");
    } else {
      // A source reads from its path, so it must not claim an input relation.
      EXPECT_FALSE(stage->input_relation.has_value());
    }
  }
}

}  // namespace
}  // namespace sorbel
