// What the code, control, file-tool and document steps declare they touch (stage_reach.h), as
// the check before a run reads it: each place as the executor opens it, with the node's key and,
// for a host, the secrets that go there. One case per kind of declaration these compilers make.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/plan/compilers/node_compiler.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/component_golden.h"
#include "tests/support/scoped_env.h"

namespace sorbel {
namespace {

PipelineNode code_reach_node(const std::string& component, Json props) {
  PipelineNode n;
  n.id = "n1";
  n.data.label = "L";
  n.data.componentId = component;
  n.data.properties = JsonValue(std::move(props));
  return n;
}

Result<PlanStage> code_reach_compile(const std::string& component, Json props) {
  static const NodeInputs kWired{{"main", {"up"}}};
  return compile_node_stage(code_reach_node(component, std::move(props)), component, kWired, {{"n1", 1}}, {}, {"a"});
}

std::vector<std::string> code_reach_lines(const PlanStage& stage) {
  std::vector<std::string> out;
  for (const Json& line : testing_util::plan_stage_reach_json(stage.reach)) out.push_back(line.get<std::string>());
  return out;
}

struct CodeReachCase {
  const char* name;
  const char* component;
  Json props;
  std::vector<std::string> reach;
};

class CodeControlReach : public testing::TestWithParam<CodeReachCase> {};

TEST_P(CodeControlReach, DeclaresWhatTheStepOpens) {
  const CodeReachCase& c = GetParam();
  auto stage = code_reach_compile(c.component, c.props);
  ASSERT_TRUE(stage) << stage.error().display();
  EXPECT_EQ(code_reach_lines(*stage), c.reach);
}

Json keys_and(const Json& more) {
  Json base{{"accessKey", "AK"}, {"secretKey", "SK"}};
  for (const auto& [k, v] : more.items()) base[k] = v;
  return base;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CodeControlReach,
    testing::Values(
        // Control steps: the checkpoint and dead-letter files, the file step's two sides, the
        // pipelines a step runs (a fallback key the catalog marks as a path is declared too).
        CodeReachCase{"checkpoint", "ctl.checkpoint", Json{{"storage", "state2/cp.parquet"}},
                  {"write file state2/cp.parquet (storage)"}},
        CodeReachCase{"checkpoint_by_path", "ctl.checkpoint", Json{{"path", "cp.parquet"}}, {"write file cp.parquet (path)"}},
        CodeReachCase{"deadletter", "ctl.deadletter", Json{{"destination", "bad/rows.json"}},
                  {"write file bad/rows.json (destination)"}},
        CodeReachCase{"file_copy", "ctl.file", Json{{"op", "copy"}, {"source", "in/a.csv"}, {"destination", "out/a.csv"}},
                  {"read file in/a.csv (source)", "write file out/a.csv (destination)"}},
        CodeReachCase{"file_move", "ctl.file", Json{{"op", "move"}, {"source", "in"}, {"destination", "done"}},
                  {"remove folder in (source)", "write folder done (destination)"}},
        CodeReachCase{"file_delete", "ctl.file", Json{{"op", "delete"}, {"source", "old.csv"}}, {"remove file old.csv (source)"}},
        CodeReachCase{"file_with_a_scheme_is_local", "ctl.file",
                  Json{{"op", "archive"}, {"source", "sftp://../x"}, {"destination", "file://y.zip"}},
                  {"read file ./sftp://../x (source)", "write file ./file://y.zip (destination)"}},
        CodeReachCase{"runpipeline", "ctl.runpipeline", Json{{"pipelineRef", "child"}, {"path", "../other.json"}},
                  {"read file ../other.json (path)", "read file child (pipelineRef)"}},
        CodeReachCase{"iterate_by_second_key", "ctl.iterate", Json{{"iteratePipelineRef", "pipelines/x.json"}, {"count", 2}},
                  {"read file pipelines/x.json (iteratePipelineRef)"}},
        CodeReachCase{"try_fallback", "ctl.try", Json{{"fallbackPath", "recover.json"}},
                  {"read file recover.json (fallbackPath)"}},
        // Code steps: the folders and programs their settings name; a program name without "/"
        // is found on PATH and names no file.
        CodeReachCase{"shell", "code.shell", Json{{"code", "ls"}, {"workingDir", "work"}, {"shell", "tools/sh"}},
                  {"read file work (workingDir)", "execute file work/tools/sh (shell)"}},
        CodeReachCase{"shell_on_path", "code.shell", Json{{"code", "ls"}, {"shell", "bash"}}, {}},
        CodeReachCase{"dbt_project", "xf.dbt",
                  Json{{"projectDir", "proj"}, {"database", "dbt.duckdb"}, {"dbtBin", "/opt/dbt/bin/dbt"}},
                  {"write folder proj (projectDir)", "write file dbt.duckdb (database)",
                   "write file proj/dbt.duckdb (database)", "execute file /opt/dbt/bin/dbt (dbtBin)"}},
        CodeReachCase{"wasm_module_named_beside_inline_bytes", "code.wasm",
                  Json{{"wasmB64", "AGFzbQEAAAA="}, {"path", "mods/m.wasm"}}, {"read file mods/m.wasm (path)"}},
        // File tools: the folder copies and members land in, an S3 prefix with the hosts the
        // keys go to, a model's own folder of the registry, a model card read by DuckDB.
        CodeReachCase{"artifact_copy_local", "xf.artifact.copy", Json{{"destination", "out/../pipelines"}},
                  {"write folder out/../pipelines (destination)"}},
        CodeReachCase{"artifact_copy_other_scheme_is_a_folder", "xf.artifact.copy", Json{{"destination", "gs://b/x"}},
                  {"write folder ./gs://b/x (destination)"}},
        CodeReachCase{"artifact_copy_s3", "xf.artifact.copy",
                  keys_and(Json{{"destination", "s3://bkt/landing"}, {"region", "eu-west-1"}}),
                  {"write object s3://bkt/landing (destination)",
                   "host https://bkt.s3.eu-west-1.amazonaws.com (destination) with accessKey, secretKey",
                   "host https://s3.eu-west-1.amazonaws.com (region) with accessKey, secretKey"}},
        CodeReachCase{"archive_extract_endpoint", "xf.archive.extract",
                  keys_and(Json{{"destination", "unpacked"}, {"endpoint", "http://127.0.0.1:9000"},
                                   {"sessionToken", "T"}}),
                  {"write folder unpacked (destination)",
                   "host http://127.0.0.1:9000 (endpoint) with accessKey, secretKey, sessionToken"}},
        CodeReachCase{"archive_extract_without_keys_names_no_store", "xf.archive.extract",
                  Json{{"destination", "unpacked"}, {"endpoint", "http://127.0.0.1:9000"}},
                  {"write folder unpacked (destination)"}},
        CodeReachCase{"model_sink", "snk.model", Json{{"name", "churn model"}, {"path", "models/../pipelines"}},
                  {"write folder models/../pipelines/churn_model (path)"}},
        CodeReachCase{"model_source", "src.model", Json{{"model", "churn@3"}}, {"read file models/churn/3.json (path)"}},
        CodeReachCase{"qvd_sink", "snk.qvd", Json{{"path", "out/t.qvd"}}, {"write file out/t.qvd (path)"}},
        CodeReachCase{"lance_local", "snk.lancedb", Json{{"uri", "lake/lance"}, {"table", "t"}},
                  {"write folder lake/lance (uri)"}},
        CodeReachCase{"lance_cloud", "src.lancedb", Json{{"uri", "db://prod"}, {"table", "t"}, {"region", "eu-central-1"}},
                  {"host https://prod.eu-central-1.api.lancedb.com (uri) with environment"}},
        // Documents: local files and folders, web pages with the secrets they carry, an SFTP
        // host, the raw copies' folder, the schema and the key file read while compiling.
        CodeReachCase{"pdf_folder", "src.pdf", keys_and(Json{{"path", "docs"}}),
                  {"read folder docs (path)", "host https://s3.us-east-1.amazonaws.com (region) with accessKey, secretKey"}},
        CodeReachCase{"html_page", "src.html",
                  Json{{"path", "https://site.example/list"}, {"rowSelector", "tr"}, {"authType", "bearer"},
                       {"authToken", "t0k"}, {"httpProxy", "http://127.0.0.1:3128"},
                       {"rawResponseDestination", "raw/{date}/{sha256}.html"}},
                  {"write folder raw (rawResponseDestination)", "host https://site.example/list (path) with authToken",
                   "host http://127.0.0.1:3128 (httpProxy) with authToken"}},
        CodeReachCase{"xml_sftp", "src.xml",
                  Json{{"path", "sftp://etl@files.example:2222/in/a.xml"}, {"password", "pw"}, {"xsdPath", "schemas/a.xsd"}},
                  {"read file schemas/a.xsd (xsdPath)", "host sftp://files.example:2222 (path) with password"}},
        CodeReachCase{"xml_key_file", "src.xml", Json{{"path", "in/a.xml"}, {"privateKeyPath", "keys/id_ed25519"}},
                  {"read file keys/id_ed25519 (privateKeyPath)", "read file in/a.xml (path)"}},
        CodeReachCase{"yaml_sink", "snk.yaml", Json{{"path", "out/a.yaml"}}, {"write file out/a.yaml (path)"}},
        CodeReachCase{"spool", "src.spool", Json{{"path", "inbox/events.log"}}, {"read file inbox/events.log (path)"}}),
    [](const auto& i) { return std::string(i.param.name); });

// A plug-in's manifest marks which of its fields name files: those are declared as the built-in
// components' are; its other fields are the plug-in's own business.
TEST(PluginReach, DeclaresTheFieldsItsManifestMarksAsPaths) {
  e2e::TempDir ws;
  Json manifest{{"id", "ext.copier"},
                {"version", "1.0.0"},
                {"runtime", {{"command", Json::array({"python3", "main.py"})}}},
                {"properties",
                 {{"sections", Json::array({Json{{"label", "Files"},
                                                 {"fields", Json::array({Json{{"key", "from"}, {"kind", "file-path"}},
                                                                         Json{{"key", "to"}, {"kind", "save-path"}},
                                                                         Json{{"key", "note"}, {"kind", "text"}}})}}})}}}};
  e2e::write_text(ws.path() / "components" / "copier" / "sorbel-component.json", manifest.dump());
  testing_util::ScopedEnv workspace("SORBEL_WORKSPACE", ws.path().string());
  auto stage = code_reach_compile("ext.copier", Json{{"from", "in.csv"}, {"to", "../out.csv"}, {"note", "x/y"}});
  ASSERT_TRUE(stage) << stage.error().display();
  EXPECT_EQ(code_reach_lines(*stage), (std::vector<std::string>{"read file in.csv (from)", "write file ../out.csv (to)"}));

  // Not installed: nothing to read the fields from, and the stage fails before it starts.
  auto unknown = code_reach_compile("ext.absent", Json{{"from", "in.csv"}});
  ASSERT_TRUE(unknown) << unknown.error().display();
  EXPECT_TRUE(unknown->reach.empty());
}

// The module of a WebAssembly step is read while the plan is built, before any check of the run:
// a protected file is refused there and its bytes never reach the plan.
TEST(WasmModuleRead, RefusesAProtectedFileBeforeReadingIt) {
  e2e::TempDir ws;
  std::filesystem::create_directories(ws.path() / ".sorbel");
  e2e::write_text(ws.path() / "secrets.env", "TOKEN=hunter2\n");
  auto stage = code_reach_compile("code.wasm", Json{{"path", (ws.path() / "secrets.env").string()}});
  ASSERT_FALSE(stage);
  EXPECT_EQ(stage.error().kind(), ErrorKind::Config);
  EXPECT_NE(stage.error().message().find("is in a place that holds secret values, which no module is read from"),
            std::string::npos)
      << stage.error().message();
}

}  // namespace
}  // namespace sorbel
