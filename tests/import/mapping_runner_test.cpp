// The SQL the import writes, run by the real programs: documents built from the translators'
// output for a legacy loop (a tFlowToIterate over names, whose body filters a table by the
// current name) and for a filter on a context value, validated and run by `sorbel-runner`,
// and their results read back with our `duckdb`. Names holding a quote (O'Brien) and one
// written to break out of its literal (x' OR '1'='1) must match exactly themselves.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/base/json/value.h"
#include "engine/import/java/translate.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel {
namespace {

using e2e::duckdb_bin;
using e2e::run_program;
using e2e::run_runner;
using e2e::TempDir;
using e2e::write_text;

Json doc_node(const std::string& id, const std::string& component, Json properties) {
  return {{"id", id},
          {"type", component.starts_with("snk.") ? "sink" : "transform"},
          {"position", {{"x", 0}, {"y", 0}}},
          {"data", {{"label", id}, {"componentId", component}, {"properties", std::move(properties)}}}};
}

Json doc_edge(const std::string& id, const std::string& source, const std::string& target) {
  return {{"id", id}, {"source", source}, {"target", target}, {"sourceHandle", "main"}, {"targetHandle", "main"},
          {"data", {{"connectionType", "main"}}}};
}

std::string translated(const char* java) {
  auto sql = translate_java_expr(java, {}, {});
  EXPECT_TRUE(sql) << java;
  return sql.value_or("NULL");
}

std::string condition(const char* java) {
  auto sql = translate_java_condition(java, {}, {});
  EXPECT_TRUE(sql) << java;
  return sql.value_or("false");
}

const char* const kNames = "SELECT * FROM (VALUES ('O''Brien'), ('x'' OR ''1''=''1'), ('Smith')) v(name)";

TEST(ImportedSqlRun, QuotedValuesStayInsideTheirLiterals) {
  TempDir ws;
  // The legacy loop: tFlowToIterate_1 over the names; its body matches each name in a table.
  std::string filter = condition("row2.name.equals((String)globalMap.get(\"row1.name\"))");
  EXPECT_EQ(filter, "name = '${ITER_ITEM_NAME}'");
  Json parent = {
      {"name", "parent"},
      {"nodes",
       {doc_node("names", "code.sql", {{"sql", kNames}}),
        doc_node("tFlowToIterate_1", "ctl.foreach", {{"pipelineRef", "parent__tFlowToIterate_1.json"}}),
        doc_node("by_context", "xf.map",
             {{"expressions", {{"name", translated("row1.name")}}}, {"filter", condition("row1.name.equals(context.who)")}}),
        doc_node("context_hits", "snk.duckdb",
             {{"database", "${workspace}/out.duckdb"}, {"tableName", "context_hits"}, {"mode", "overwrite"}})}},
      {"edges",
       {doc_edge("e1", "names", "tFlowToIterate_1"), doc_edge("e2", "names", "by_context"),
        doc_edge("e3", "by_context", "context_hits")}}};
  Json body = {
      {"name", "parent__tFlowToIterate_1"},
      {"nodes",
       {doc_node("people", "code.sql",
             {{"sql", "SELECT * FROM (VALUES ('O''Brien', 1), ('Smith', 2), ('x', 3), ('1', 4)) t(name, n)"}}),
        doc_node("tMap_1", "xf.map",
             {{"expressions",
               {{"name", translated("row2.name")},
                {"n", translated("row2.n")},
                {"item", translated("(String)globalMap.get(\"row1.name\")")}}},
              {"filter", filter}}),
        doc_node("hits", "snk.duckdb", {{"database", "${workspace}/out.duckdb"}, {"tableName", "hits"}, {"mode", "append"}})}},
      {"edges", {doc_edge("e1", "people", "tMap_1"), doc_edge("e2", "tMap_1", "hits")}}};
  write_text(ws.path() / "pipelines" / "parent.json", parent.dump(2));
  write_text(ws.path() / "pipelines" / "parent__tFlowToIterate_1.json", body.dump(2));
  // The job's context value, written to break out of its literal.
  write_text(ws.path() / ".sorbel" / "settings.json", R"({"context_file": "context.json"})");
  write_text(ws.path() / "context.json", R"({"who": "x' OR '1'='1"})");

  auto valid = run_runner({"validate", "pipelines/parent.json", "pipelines/parent__tFlowToIterate_1.json"}, ws.path());
  EXPECT_EQ(valid.code, 0) << valid.out << valid.err;

  auto run = run_runner({"--pipeline", "pipelines/parent.json", "--workspace", ws.path().string()}, ws.path());
  ASSERT_EQ(run.code, 0) << run.out << run.err;

  auto read = run_program(duckdb_bin(),
                          {"-json", (ws.path() / "out.duckdb").string(), "-c",
                           "SELECT item, name, n FROM hits ORDER BY n; SELECT name FROM context_hits ORDER BY name;"},
                          ws.path());
  ASSERT_EQ(read.code, 0) << read.err;
  // Each name finds only its own row: O'Brien itself, Smith itself, and for the injection
  // attempt nothing (no row is named so); neither 'x' nor '1' is matched by it.
  EXPECT_EQ(read.out,
            "[{\"item\":\"O'Brien\",\"name\":\"O'Brien\",\"n\":1},\n"
            "{\"item\":\"Smith\",\"name\":\"Smith\",\"n\":2}]\n"
            "[{\"name\":\"x' OR '1'='1\"}]\n");
}

}  // namespace
}  // namespace sorbel
