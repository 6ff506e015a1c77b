// The compiler branches of code.javascript and code.wasm: the settings they fill, where the
// program comes from, and their refusals in the order the properties are checked.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "engine/base/base64_text.h"
#include "engine/plan/compilers/code/code_compiler.h"
#include "engine/plan/compilers/node_compiler.h"
#include "tests/exec/exec_test_support.h"

namespace sorbel {
namespace {

// With `wired` false the inputs stay empty, which is how the tests reach the missing-upstream
// refusal.
Result<PlanStage> compile_code(const char* component, Json props, bool wired = true) {
  PipelineNode n;
  n.id = "step";
  n.data.label = "Step";
  n.data.componentId = component;
  n.data.properties = JsonValue(std::move(props));
  NodeInputs inputs;
  if (wired) inputs["main"] = {"src"};
  return compile_node_stage(n, component, inputs, {}, {}, {});
}

// `expected` is read two ways: as the code in the settings when `ok` is true, and as the full
// refusal text when it is false.
TEST(CodeCompiler, JavaScriptTakesCodeThenScript) {
  struct Case {
    const char* name;
    Json props;
    bool wired;
    std::string expected;  // the code, or the error text
    bool ok;
  };
  // Presence, not content, decides between the two properties. An empty `code` still hides
  // `script` and is refused, and a blank one is accepted as it stands. The last case has neither
  // upstream nor code, so its message shows which check runs first.
  const Case cases[] = {
      {"code", Json{{"code", "function transform(r) { return r; }"}, {"script", "x"}}, true,
       "function transform(r) { return r; }", true},
      {"script when code is absent", Json{{"script", "x"}}, true, "x", true},
      {"blank code is kept", Json{{"code", "  "}}, true, "  ", true},
      {"empty code is not replaced by script", Json{{"code", ""}, {"script", "x"}}, true,
       "code.javascript: code required", false},
      {"neither", Json::object(), true, "code.javascript: code required", false},
      {"no upstream before the code", Json::object(), false, "code.javascript: upstream input required", false},
  };
  for (const Case& c : cases) {
    auto stage = compile_code("code.javascript", c.props, c.wired);
    if (!c.ok) {
      ASSERT_FALSE(stage) << c.name;
      EXPECT_EQ(stage.error().kind(), ErrorKind::Config) << c.name;
      EXPECT_EQ(stage.error().message(), c.expected) << c.name;
      continue;
    }
    ASSERT_TRUE(stage) << c.name << ": " << stage.error().message();
    ASSERT_TRUE(stage->native) << c.name;
    EXPECT_EQ(stage->native->kind, "run_js_transform");
    EXPECT_TRUE(stage->sql.empty());
    // The settings go back through the spec parser, so the test covers the round trip and not just
    // the JSON keys.
    auto spec = code_step_spec_from_json(stage->native->settings.get());
    ASSERT_TRUE(spec) << spec.error().message();
    EXPECT_EQ(spec->node_id, "step");
    EXPECT_EQ(spec->upstream, "src");
    EXPECT_EQ(spec->code, c.expected) << c.name;
  }
}

TEST(CodeCompiler, WasmModuleComesFromBase64OrAFileAndTheRestHasDefaults) {
  testing_support::ScratchDir dir;
  const auto file = dir / "m.wat";
  testing_support::write_file(file, "(module)");

  // The path names a file that doesn't exist, so success proves that wasmB64 wins and the path is
  // never opened. The explicit length 8 keeps the NUL bytes, at which a plain C string would end.
  auto from_b64 = compile_code("code.wasm", Json{{"wasmB64", encode_base64(std::string("\0asm\x01\0\0\0", 8))},
                                                 {"path", (dir / "missing.wasm").string()}});
  ASSERT_TRUE(from_b64) << from_b64.error().message();
  EXPECT_EQ(from_b64->native->kind, "run_wasm_transform");
  auto spec = wasm_step_spec_from_json(from_b64->native->settings.get());
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_EQ(spec->module, std::string("\0asm\x01\0\0\0", 8));
  EXPECT_EQ(spec->input_column, "text");
  EXPECT_EQ(spec->output_column, "result");
  EXPECT_EQ(spec->function, "transform");
  EXPECT_FALSE(spec->reuse_instance);
  EXPECT_EQ(spec->upstream, "src");

  // Here an empty wasmB64 does count as absent and the path is used, unlike an empty `code` in the
  // JavaScript step. The settings carry the file's contents, which are therefore read at compile
  // time.
  auto from_file = compile_code("code.wasm", Json{{"wasmB64", ""}, {"path", file.string()}, {"inputColumn", "body"},
                                                  {"outputColumn", ""}, {"function", "run"}, {"reuseInstance", true}});
  ASSERT_TRUE(from_file) << from_file.error().message();
  spec = wasm_step_spec_from_json(from_file->native->settings.get());
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_EQ(spec->module, "(module)");
  EXPECT_EQ(spec->input_column, "body");
  EXPECT_EQ(spec->output_column, "result");
  EXPECT_EQ(spec->function, "run");
  EXPECT_TRUE(spec->reuse_instance);

  // Only a JSON boolean turns reuse on; the text "true" leaves it off.
  auto loose_flag = compile_code("code.wasm", Json{{"path", file.string()}, {"reuseInstance", "true"}});
  ASSERT_TRUE(loose_flag);
  EXPECT_EQ(loose_flag->native->settings.get()["reuse_instance"], false);

  struct Refusal {
    const char* name;
    Json props;
    bool wired;
    std::string expected;
  };
  // Base64 that is present but broken is refused, with no fallback to the readable file beside it.
  // The file errors end in the system's own wording for a missing file and for a directory.
  const Refusal refusals[] = {
      {"no upstream", Json{{"path", file.string()}}, false, "code.wasm: upstream input required"},
      {"broken base64 wins over a good path", Json{{"wasmB64", "AGFzbQ=\n="}, {"path", file.string()}}, true,
       "code.wasm: wasmB64 decode: "},
      {"missing file", Json{{"path", (dir / "none.wasm").string()}}, true,
       "code.wasm: read " + (dir / "none.wasm").string() + ": No such file or directory"},
      {"a folder", Json{{"path", dir.path().string()}}, true,
       "code.wasm: read " + dir.path().string() + ": Is a directory"},
      {"neither", Json{{"wasmB64", ""}}, true, "code.wasm: either wasmB64 or path required"},
  };
  for (const Refusal& r : refusals) {
    auto stage = compile_code("code.wasm", r.props, r.wired);
    ASSERT_FALSE(stage) << r.name;
    EXPECT_EQ(stage.error().kind(), ErrorKind::Config) << r.name;
    // Compares only the beginning, because the decode case stops where the decoder's own detail
    // starts.
    EXPECT_TRUE(stage.error().message().starts_with(r.expected)) << r.name << ": " << stage.error().message();
  }
}

// The properties, path included, are the same for all three compiles, so only the module's
// contents can change the key. A key built from the path alone would serve stale results after the
// file was edited.
TEST(CodeCompiler, ACachedWasmStepIsKeyedByTheModuleItRead) {
  testing_support::ScratchDir dir;
  const auto file = dir / "m.wat";
  const Json props{{"path", file.string()}, {"cacheOutput", true}};
  testing_support::write_file(file, "(module)");
  auto first = compile_code("code.wasm", props);
  auto again = compile_code("code.wasm", props);
  // Rewriting the file has to come after the second compile, since each compile reads it anew.
  testing_support::write_file(file, "(module (memory 1))");
  auto changed = compile_code("code.wasm", props);
  ASSERT_TRUE(first && again && changed);
  // Makes sure caching was really switched on, so the key comparisons below apply to a cached
  // step.
  ASSERT_TRUE(first->cache_output);
  EXPECT_EQ(first->cache_key, again->cache_key);
  EXPECT_NE(first->cache_key, changed->cache_key);
}

}  // namespace
}  // namespace sorbel
