/*
 * Turns JavaScript and WebAssembly nodes into native stages and converts their settings records to
 * JSON and back. compile_code_step picks the branch by component id, builds a typed spec from the
 * properties, names the spec's upstream as the stage's input relation and stores the spec as JSON.
 * The from_json functions rebuild the same spec from that record, so both sides must agree on the
 * key names. A WebAssembly module is obtained while the plan is built, and the settings carry its
 * bytes, not its path.
 */
#include "engine/plan/compilers/code/code_compiler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/base/base64_text.h"
#include "engine/plan/compilers/native_reach.h"
#include "engine/base/sql/text.h"
#include "engine/context/workspace/protected_files.h"
#include "engine/doc/node_props.h"

namespace sorbel {

namespace {

// A property's text when it is a non-empty JSON text.
std::optional<std::string> code_prop_text(const Json& props, std::string_view key) {
  // An empty text counts as unset, which lets callers keep a default or try another source. Spaces
  // alone count as set.
  auto text = json_get_string(props, key);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// The whole file, at most kMaxWasmModuleBytes; the error is the system's text.
std::expected<std::string, std::string> read_wasm_module_file(const std::string& path) {
  // A FIFO would hold the open until a writer came; a module is a regular file, which the
  // check below demands, and O_NONBLOCK changes nothing in how one is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(std::strerror(errno));
  struct stat st {};
  // The check uses the open descriptor, not the path, so the file tested is the very one read
  // below.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // close may overwrite errno, so it is saved first.
    int err = errno;
    ::close(fd);
    // Opening a directory read-only succeeds, so it is caught here and reported with the system's
    // own text for a directory.
    return std::unexpected(S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : std::strerror(err ? err : EINVAL));
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal has delivered nothing, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(std::strerror(err));
    }
    if (n == 0) break;
    // Tested before the append, so the buffer never grows past the limit: 67108864 bytes pass and
    // one more is refused. Counting what was read, not the size fstat gave, keeps the limit even
    // if the file grows meanwhile.
    if (bytes.size() + static_cast<std::size_t>(n) > kMaxWasmModuleBytes) {
      ::close(fd);
      return std::unexpected(fmt::format("file is larger than {} bytes", kMaxWasmModuleBytes));
    }
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// Fails only when the key is absent or not a text; an empty text is accepted. The record's name
// goes into the message, as in "wasm step settings: module_b64 missing".
Result<std::string> code_settings_text(const Json& settings, std::string_view key, std::string_view what) {
  auto text = json_get_string(settings, key);
  if (!text) return config_error(fmt::format("{} settings: {} missing", what, key));
  return *text;
}

}  // namespace

Result<CodeStepSpec> compile_code_step_spec(std::string_view component_id, std::string_view node_id,
                                            const Json& props,
                                            const std::optional<std::string>& upstream) {
  if (!upstream) return config_error(fmt::format("{}: upstream input required", component_id));
  auto code = json_get_string(props, "code");
  if (!code) code = json_get_string(props, "script");
  // Only emptiness is refused; the program is not parsed here, so a syntax error passes this
  // point.
  if (!code || code->empty()) return config_error(fmt::format("{}: code required", component_id));
  return CodeStepSpec{std::string(node_id), *upstream, std::move(*code)};
}

Result<CodeStepSpec> compile_code_step_spec(const PipelineNode& node, std::string_view component_id,
                                            const Json& props, const NodeInputs& inputs) {
  return compile_code_step_spec(component_id, node.id, props, main_input_relation(inputs));
}

// These three keys are the ones code_step_spec_from_json requires; a key renamed here must be
// renamed there.
Json code_step_spec_to_json(const CodeStepSpec& spec) {
  Json s = Json::object();
  s["node_id"] = spec.node_id;
  s["upstream"] = spec.upstream;
  s["code"] = spec.code;
  return s;
}

Result<CodeStepSpec> code_step_spec_from_json(const Json& settings) {
  CodeStepSpec spec;
  TRY_ASSIGN(spec.node_id, code_settings_text(settings, "node_id", "code step"));
  TRY_ASSIGN(spec.upstream, code_settings_text(settings, "upstream", "code step"));
  TRY_ASSIGN(spec.code, code_settings_text(settings, "code", "code step"));
  return spec;
}

Result<WasmStepSpec> compile_wasm_step_spec(const PipelineNode& node, std::string_view component_id,
                                            const Json& props, const NodeInputs& inputs) {
  WasmStepSpec spec;
  auto upstream = main_input_relation(inputs);
  if (!upstream) return config_error(fmt::format("{}: upstream input required", component_id));
  spec.node_id = node.id;
  spec.upstream = *upstream;
  // The module file is read now, while the plan is built; it is declared whenever it is named,
  // so the check before the run sees it even where the base64 text wins.
  const std::optional<std::string> module_path = code_prop_text(props, "path");
  if (module_path) declare_local_path(*module_path, ReachAccess::Read, ReachShape::File, "path");
  // A non-empty wasmB64 decides the outcome: when it does not decode, the step fails and does not
  // fall back to the file.
  if (auto b64 = code_prop_text(props, "wasmB64")) {
    auto bytes = decode_base64(*b64);
    if (!bytes) return config_error(fmt::format("{}: wasmB64 decode: {}", component_id, bytes.error()));
    spec.module = std::move(*bytes);
  } else if (module_path) {
    // Read before any check of the run: a protected file is never a module, for any role, and
    // its bytes must not reach the plan.
    if (auto kind = protected_file_kind_anywhere(*module_path))
      return config_error(fmt::format("{}: path {} is in a place that holds {}, which no module is read from",
                                      component_id, *module_path, protected_file_contents(*kind)));
    // The reader returns bare system text, so the component id and path are added here.
    auto bytes = read_wasm_module_file(*module_path);
    if (!bytes) return config_error(fmt::format("{}: read {}: {}", component_id, *module_path, bytes.error()));
    spec.module = std::move(*bytes);
  } else {
    return config_error(fmt::format("{}: either wasmB64 or path required", component_id));
  }
  // For these three an empty or absent property keeps the struct's default: "text", "result" and
  // "transform".
  if (auto v = code_prop_text(props, "inputColumn")) spec.input_column = *v;
  if (auto v = code_prop_text(props, "outputColumn")) spec.output_column = *v;
  if (auto v = code_prop_text(props, "function")) spec.function = *v;
  // Only a JSON boolean counts; the text "true" leaves the default false.
  if (const Json* reuse = find_prop(props, "reuseInstance"); reuse && reuse->is_boolean())
    spec.reuse_instance = reuse->get<bool>();
  return spec;
}

Json wasm_step_spec_to_json(const WasmStepSpec& spec) {
  Json s = Json::object();
  s["node_id"] = spec.node_id;
  s["upstream"] = spec.upstream;
  // Module bytes need not be valid UTF-8, which JSON text must be, hence base64. It adds about a
  // third: a module of 64 MiB becomes roughly 85 MiB of text.
  s["module_b64"] = encode_base64(spec.module);
  s["input_column"] = spec.input_column;
  s["output_column"] = spec.output_column;
  s["function"] = spec.function;
  s["reuse_instance"] = spec.reuse_instance;
  return s;
}

// Reverses wasm_step_spec_to_json. Every text field must be present, since the struct's defaults
// are not used for a missing one; the first that is missing ends the reading.
Result<WasmStepSpec> wasm_step_spec_from_json(const Json& settings) {
  WasmStepSpec spec;
  TRY_ASSIGN(spec.node_id, code_settings_text(settings, "node_id", "wasm step"));
  TRY_ASSIGN(spec.upstream, code_settings_text(settings, "upstream", "wasm step"));
  TRY_ASSIGN(std::string b64, code_settings_text(settings, "module_b64", "wasm step"));
  auto bytes = decode_base64(b64);
  if (!bytes) return config_error(fmt::format("wasm step settings: module_b64: {}", bytes.error()));
  spec.module = std::move(*bytes);
  TRY_ASSIGN(spec.input_column, code_settings_text(settings, "input_column", "wasm step"));
  TRY_ASSIGN(spec.output_column, code_settings_text(settings, "output_column", "wasm step"));
  TRY_ASSIGN(spec.function, code_settings_text(settings, "function", "wasm step"));
  // The one optional field: absent or not a boolean, it stays false. contains must come first,
  // because indexing a const JSON object with a missing key is undefined behaviour.
  if (settings.is_object() && settings.contains("reuse_instance") && settings["reuse_instance"].is_boolean())
    spec.reuse_instance = settings["reuse_instance"].get<bool>();
  return spec;
}

Result<void> compile_code_step(const PipelineNode& node, std::string_view component_id, const Json& props,
                               const NodeInputs& inputs, PlanStage& stage) {
  // Built apart from the stage, which is first written once a spec has compiled. A refused node or
  // unknown component id therefore leaves the stage unchanged.
  NativeStage native;
  if (component_id == "code.javascript") {
    TRY_ASSIGN(CodeStepSpec spec, compile_code_step_spec(node, component_id, props, inputs));
    stage.input_relation = spec.upstream;
    native = NativeStage{std::string(kJsTransformKind), JsonValue(code_step_spec_to_json(spec))};
  } else if (component_id == "code.wasm") {
    TRY_ASSIGN(WasmStepSpec spec, compile_wasm_step_spec(node, component_id, props, inputs));
    stage.input_relation = spec.upstream;
    native = NativeStage{std::string(kWasmTransformKind), JsonValue(wasm_step_spec_to_json(spec))};
  } else {
    return unsupported_error(fmt::format("{} is not a code step", component_id));
  }
  stage.sql.clear();
  stage.native = std::move(native);
  return {};
}

}  // namespace sorbel
