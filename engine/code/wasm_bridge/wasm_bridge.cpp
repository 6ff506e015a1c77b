// Built as C++17: the interpreter's headers do not compile with a later standard.
#include "wasm_bridge.h"

#include <cstring>
#include <utility>

#include "wabt/binary-reader.h"
#include "wabt/binary-writer.h"
#include "wabt/error-formatter.h"
#include "wabt/feature.h"
#include "wabt/interp/binary-reader-interp.h"
#include "wabt/interp/interp.h"
#include "wabt/ir.h"
#include "wabt/stream.h"
#include "wabt/validator.h"
#include "wabt/wast-lexer.h"
#include "wabt/wast-parser.h"

namespace sorbel::wasm {

namespace interp = wabt::interp;

namespace {

// Instructions run between two looks at the cancel flag (well under a millisecond).
constexpr int kSliceInstructions = 20000;

// The interpreter runs a call to its end in one piece; to look at the cancel flag between
// slices the call is driven step by step through the thread's own members. Explicit
// instantiation may name private members, which is how their addresses are taken here.
template <typename Tag, typename Tag::type Member>
struct MemberAccess {
  friend typename Tag::type member_of(Tag) { return Member; }
};

struct PushValuesTag {
  using type = void (interp::Thread::*)(const interp::ValueTypes&, const interp::Values&);
  friend type member_of(PushValuesTag);
};
struct PopValuesTag {
  using type = void (interp::Thread::*)(const interp::ValueTypes&, interp::Values*);
  friend type member_of(PopValuesTag);
};
struct PushCallTag {
  using type = interp::RunResult (interp::Thread::*)(const interp::DefinedFunc&, interp::Trap::Ptr*);
  friend type member_of(PushCallTag);
};

template struct MemberAccess<PushValuesTag, &interp::Thread::PushValues>;
template struct MemberAccess<PopValuesTag, &interp::Thread::PopValues>;
template struct MemberAccess<PushCallTag, &interp::Thread::PushCall>;

std::string one_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  for (char& c : text)
    if (c == '\n') c = ' ';
  return text;
}

std::string errors_text(const wabt::Errors& errors, wabt::Location::Type type) {
  std::string text = one_line(wabt::FormatErrorsToString(errors, type));
  return text.empty() ? "invalid module" : text;
}

std::string type_list(const interp::ValueTypes& types) {
  std::string out;
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i) out += ", ";
    out += types[i].GetName();
  }
  return out;
}

// Runs `func` to its end in slices, looking at `cancel` between them.
CallStatus run_in_slices(interp::Store& store, const interp::DefinedFunc& func, const interp::Values& params,
                         interp::Values* results, const std::atomic<bool>* cancel, std::string* why) {
  interp::Thread thread(store);
  interp::Trap::Ptr trap;
  (thread.*member_of(PushValuesTag{}))(func.type().params, params);
  interp::RunResult run = (thread.*member_of(PushCallTag{}))(func, &trap);
  while (run == interp::RunResult::Ok) {
    if (cancel && cancel->load()) return CallStatus::Cancelled;
    run = thread.Run(kSliceInstructions, &trap);
  }
  if (run == interp::RunResult::Trap) {
    *why = trap ? trap->message() : std::string("trap");
    return CallStatus::Failed;
  }
  if (run == interp::RunResult::Exception) {
    *why = "uncaught exception";
    return CallStatus::Failed;
  }
  (thread.*member_of(PopValuesTag{}))(func.type().results, results);
  return CallStatus::Ok;
}

}  // namespace

struct CompiledModule::Impl {
  wabt::Features features;
  // The module without its start function, which is run separately, in slices.
  interp::ModuleDesc desc;
  bool has_start = false;
  interp::Index start = 0;
};

CompiledModule::CompiledModule(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CompiledModule::~CompiledModule() = default;

struct ModuleInstance::Impl {
  explicit Impl(const wabt::Features& features) : store(features) {}
  interp::Store store;
  interp::Instance::Ptr instance;
  interp::Memory::Ptr memory;
  interp::DefinedFunc::Ptr function;
};

ModuleInstance::ModuleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ModuleInstance::~ModuleInstance() = default;

namespace {

std::unique_ptr<CompiledModule> compile_unguarded(std::string_view bytes, std::string* error) {
  auto impl = std::make_unique<CompiledModule::Impl>();
  std::vector<std::uint8_t> binary;
  const void* data = bytes.data();
  std::size_t size = bytes.size();
  if (!(bytes.size() >= 4 && std::memcmp(bytes.data(), "\0asm", 4) == 0)) {
    wabt::Errors errors;
    auto lexer = wabt::WastLexer::CreateBufferLexer("module.wat", bytes.data(), bytes.size(), &errors);
    std::unique_ptr<wabt::Module> module;
    wabt::WastParseOptions parse_options(impl->features);
    wabt::Result result = wabt::ParseWatModule(lexer.get(), &module, &errors, &parse_options);
    if (wabt::Succeeded(result)) {
      wabt::ValidateOptions validate_options(impl->features);
      result = wabt::ValidateModule(module.get(), &errors, validate_options);
    }
    if (wabt::Succeeded(result)) {
      wabt::MemoryStream stream;
      wabt::WriteBinaryOptions write_options;
      write_options.features = impl->features;
      result = wabt::WriteBinaryModule(&stream, module.get(), write_options);
      if (wabt::Succeeded(result)) binary = std::move(stream.output_buffer().data);
    }
    if (wabt::Failed(result)) {
      *error = "wasm: parse module: " + errors_text(errors, wabt::Location::Type::Text);
      return nullptr;
    }
    data = binary.data();
    size = binary.size();
  }
  wabt::Errors errors;
  wabt::ReadBinaryOptions options(impl->features, nullptr, true, true, true);
  if (wabt::Failed(interp::ReadBinaryInterp("module.wasm", data, size, options, &errors, &impl->desc))) {
    *error = "wasm: parse module: " + errors_text(errors, wabt::Location::Type::Binary);
    return nullptr;
  }
  if (!impl->desc.starts.empty()) {
    impl->has_start = true;
    impl->start = impl->desc.starts.front().func_index;
    impl->desc.starts.clear();
  }
  return std::make_unique<CompiledModule>(std::move(impl));
}

CallStatus create_unguarded(const CompiledModule& compiled, const std::string& function,
                            const std::atomic<bool>* cancel, std::unique_ptr<ModuleInstance>* out,
                            std::string* error) {
  auto impl = std::make_unique<ModuleInstance::Impl>(compiled.impl().features);
  interp::Store& store = impl->store;
  interp::Module::Ptr module = interp::Module::New(store, compiled.impl().desc);
  // Nothing is provided to import: a module that asks for anything cannot be instantiated.
  if (!module->import_types().empty()) {
    const interp::ImportType& import = module->import_types().front();
    *error = "wasm: instantiate: unknown import \"" + import.module + "\".\"" + import.name +
             "\" (no host functions, memories, tables or globals are provided)";
    return CallStatus::Failed;
  }
  interp::Trap::Ptr trap;
  impl->instance = interp::Instance::Instantiate(store, module.ref(), interp::RefVec{}, &trap);
  if (!impl->instance) {
    *error = "wasm: instantiate: " + (trap ? trap->message() : std::string("instantiation failed"));
    return CallStatus::Failed;
  }
  if (compiled.impl().has_start) {
    interp::DefinedFunc::Ptr start;
    const interp::RefVec& funcs = impl->instance->funcs();
    std::string why = "the start function is not defined by the module";
    CallStatus status = CallStatus::Failed;
    if (compiled.impl().start < funcs.size() &&
        wabt::Succeeded(store.Get<interp::DefinedFunc>(funcs[compiled.impl().start], &start))) {
      interp::Values results;
      status = run_in_slices(store, *start, interp::Values{}, &results, cancel, &why);
    }
    if (status != CallStatus::Ok) {
      if (status == CallStatus::Failed) *error = "wasm: instantiate: " + why;
      return status;
    }
  }
  const auto& exports = module->export_types();
  const interp::RefVec& refs = impl->instance->exports();
  bool found_memory = false;
  for (std::size_t i = 0; i < exports.size(); ++i) {
    if (exports[i].name != "memory" || exports[i].type->kind != interp::ExternKind::Memory) continue;
    impl->memory = store.UnsafeGet<interp::Memory>(refs[i]);
    found_memory = true;
    break;
  }
  if (!found_memory) {
    *error = "wasm: module has no exported `memory`";
    return CallStatus::Failed;
  }
  std::string why = "no export of that name";
  for (std::size_t i = 0; i < exports.size(); ++i) {
    if (exports[i].name != function) continue;
    if (exports[i].type->kind != interp::ExternKind::Func) {
      why = "the export is not a function";
      break;
    }
    interp::DefinedFunc::Ptr func;
    if (wabt::Failed(store.Get<interp::DefinedFunc>(refs[i], &func))) {
      why = "the export is not a function defined by the module";
      break;
    }
    const interp::FuncType& type = func->type();
    const interp::ValueTypes want_params{wabt::Type::I32, wabt::Type::I32};
    const interp::ValueTypes want_results{wabt::Type::I64};
    if (type.params != want_params || type.results != want_results) {
      why = "type mismatch: the export is (" + type_list(type.params) + ") -> (" + type_list(type.results) + ")";
      break;
    }
    impl->function = func;
    break;
  }
  if (!impl->function) {
    *error = "wasm: export `" + function + "(i32, i32) -> i64` not found: " + why;
    return CallStatus::Failed;
  }
  *out = std::make_unique<ModuleInstance>(std::move(impl));
  return CallStatus::Ok;
}

CallStatus call_unguarded(ModuleInstance::Impl& instance, std::string_view input, const std::atomic<bool>* cancel,
                          std::string* output, std::string* error) {
  interp::Memory& memory = *instance.memory;
  const std::uint64_t size = memory.ByteSize();
  if (std::uint64_t{kInputOffset} + input.size() > size) {
    *error = "wasm: input doesn't fit in memory";
    return CallStatus::Failed;
  }
  if (!input.empty()) std::memcpy(memory.UnsafeData() + kInputOffset, input.data(), input.size());

  interp::Values params{interp::Value::Make(kInputOffset), interp::Value::Make(static_cast<std::uint32_t>(input.size()))};
  interp::Values results;
  std::string why;
  CallStatus status = run_in_slices(instance.store, *instance.function, params, &results, cancel, &why);
  if (status != CallStatus::Ok) {
    if (status == CallStatus::Failed) *error = "wasm: call: " + why;
    return status;
  }
  const std::uint64_t packed = results.at(0).Get<std::uint64_t>();
  const std::uint64_t out_ptr = packed >> 32;
  const std::uint64_t out_len = packed & 0xFFFFFFFFu;
  const std::uint64_t now = memory.ByteSize();
  if (out_ptr + out_len > now) {
    *error = "wasm: out (ptr=" + std::to_string(out_ptr) + ", len=" + std::to_string(out_len) +
             ") out of memory bounds (mem_size=" + std::to_string(now) + ")";
    return CallStatus::Failed;
  }
  output->assign(reinterpret_cast<const char*>(memory.UnsafeData()) + out_ptr, out_len);
  return CallStatus::Ok;
}

}  // namespace

// The interpreter reports some failures by throwing (an allocation that fails, such as a memory
// declared far larger than the machine can give): they end the step, not the process.
std::unique_ptr<CompiledModule> CompiledModule::compile(std::string_view bytes, std::string* error) {
  try {
    return compile_unguarded(bytes, error);
  } catch (const std::exception& e) {
    *error = std::string("wasm: parse module: ") + e.what();
  }
  return nullptr;
}

CallStatus ModuleInstance::create(const CompiledModule& module, const std::string& function,
                                  const std::atomic<bool>* cancel, std::unique_ptr<ModuleInstance>* out,
                                  std::string* error) {
  try {
    return create_unguarded(module, function, cancel, out, error);
  } catch (const std::exception& e) {
    *error = std::string("wasm: instantiate: ") + e.what();
  }
  return CallStatus::Failed;
}

CallStatus ModuleInstance::call(std::string_view input, const std::atomic<bool>* cancel, std::string* output,
                                std::string* error) {
  try {
    return call_unguarded(*impl_, input, cancel, output, error);
  } catch (const std::exception& e) {
    *error = std::string("wasm: call: ") + e.what();
  }
  return CallStatus::Failed;
}

std::uint64_t ModuleInstance::memory_size() const { return impl_->memory->ByteSize(); }

}  // namespace sorbel::wasm
