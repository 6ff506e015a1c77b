#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/plan/compilers/node_compiler.h"

namespace sorbel {
namespace {

PipelineNode node(const std::string& props) {
  PipelineNode n;
  n.id = "feed";
  n.data.label = "Feed";
  n.data.properties = JsonValue(Json::parse(props));
  return n;
}

Result<PlanStage> compile(const std::string& component, const std::string& props, const NodeInputs& inputs = {}) {
  return compile_node_stage(node(props), component, inputs, {}, {}, {});
}

const NodeInputs kFromDocs{{"main", {"docs"}}};

TEST(XmlSourceCompile, SettingsAndDefaults) {
  auto bare = compile("src.xml", R"({"path":"a.xml"})");
  ASSERT_TRUE(bare) << bare.error().display();
  ASSERT_TRUE(bare->native);
  EXPECT_EQ(bare->native->kind, "run_xml_source");
  EXPECT_TRUE(bare->sql.empty());
  EXPECT_EQ(bare->input_relation, std::nullopt);
  const Json& s = bare->native->settings.get();
  EXPECT_EQ(s["node_id"], "feed");
  EXPECT_EQ(s["row_path"], "");
  EXPECT_EQ(s["xsd_change_policy"], "warn");
  EXPECT_EQ(s["on_error"], "fail");
  EXPECT_EQ(s["batch_rows"], 250000);
  EXPECT_TRUE(s["input"]["inputRelation"].is_null());

  struct Batch {
    const char* value;
    std::uint64_t rows;
  };
  for (const Batch& b : {Batch{R"("1000")", 1000}, Batch{R"(" 7 ")", 7}, Batch{"12", 12}, Batch{R"("0")", 250000},
                         Batch{"0", 250000}, Batch{R"("many")", 250000}, Batch{"-3", 250000}}) {
    auto st = compile("src.xml", std::string(R"({"path":"a.xml","batchRows":)") + b.value + "}");
    ASSERT_TRUE(st) << b.value;
    EXPECT_EQ(st->native->settings.get()["batch_rows"], b.rows) << b.value;
  }

  auto fed = compile("src.xml",
                     R"({"rootPath":"R/I","xsdChangePolicy":"  ","onError":"skip","uriColumn":"u","password":"",
                         "hostFingerprint":"SHA256:x"})",
                     kFromDocs);
  ASSERT_TRUE(fed) << fed.error().display();
  const Json& f = fed->native->settings.get();
  EXPECT_EQ(fed->input_relation, std::nullopt);  // documents mode carries it in its settings
  EXPECT_EQ(f["input"]["inputRelation"], "docs");
  EXPECT_EQ(f["row_path"], "R/I");
  EXPECT_EQ(f["xsd_change_policy"], "warn");
  EXPECT_EQ(f["on_error"], "skip");
  EXPECT_EQ(f["input"]["uriColumn"], "u");
  EXPECT_EQ(f["input"]["shaColumn"], "sha256");
  EXPECT_EQ(f["input"]["remote"]["hostFingerprint"], "SHA256:x");
  EXPECT_TRUE(f["password"].is_null());
  EXPECT_EQ(f["host_fingerprint"], "SHA256:x");

  auto both = compile("src.xml", R"({"rowPath":"A","rootPath":"B","path":"x"})");
  EXPECT_EQ(both->native->settings.get()["row_path"], "A");

  auto neither = compile("src.xml", R"({"path":""})");
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().display(),
            "config: src.xml: needs either a path or an upstream relation naming the documents to read");
}

TEST(XmlSinkCompile, SettingsDefaultsAndRefusals) {
  auto sink = compile("snk.xml", R"({"path":"out.xml","rootElement":"","rowElement":"item"})", kFromDocs);
  ASSERT_TRUE(sink) << sink.error().display();
  ASSERT_TRUE(sink->native);
  EXPECT_EQ(sink->native->kind, "run_xml_sink");
  EXPECT_TRUE(sink->is_sink());
  EXPECT_EQ(sink->input_relation, "docs");
  const Json& s = sink->native->settings.get();
  EXPECT_EQ(s["relation"], "docs");
  EXPECT_EQ(s["root_element"], "root");
  EXPECT_EQ(s["row_element"], "item");

  auto no_path = compile("snk.xml", R"({"path":""})", kFromDocs);
  ASSERT_FALSE(no_path);
  EXPECT_EQ(no_path.error().display(), "config: snk.xml: path required");
  auto no_input = compile("snk.xml", R"({"path":"o.xml"})");
  ASSERT_FALSE(no_input);
  EXPECT_EQ(no_input.error().display(), "config: Feed (feed) is missing its 'main' input");
}

}  // namespace
}  // namespace sorbel
