// Built as C++17: the interpreter's headers do not compile with a later standard.
#include "wasm_bridge.h"

#include <cstring>
#include <utility>

#include "wabt/binary-reader-ir.h"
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
  // Each instantiation defines the member_of overload for its own tag and returns the member
  // pointer it was given. Being a friend, the function is found only through its tag argument.
  friend typename Tag::type member_of(Tag) { return Member; }
};

// The tag carries the exact member type and declares member_of, which makes the overload visible
// to a call with PushValuesTag{}. The body comes from the instantiation of MemberAccess below; the
// two other tags work the same way.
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

// These three lines produce the bodies of member_of. Without them the calls in run_in_slices would
// compile but not link.
template struct MemberAccess<PushValuesTag, &interp::Thread::PushValues>;
template struct MemberAccess<PopValuesTag, &interp::Thread::PopValues>;
template struct MemberAccess<PushCallTag, &interp::Thread::PushCall>;

// Drops line ends at the tail and turns the inner ones into spaces: "a\nb\n" becomes "a b".
std::string one_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  for (char& c : text)
    if (c == '\n') c = ' ';
  return text;
}

// Falls back to a fixed text, so a failure without any recorded message still says something.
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
  // Each run gets a thread of its own, so no values or frames are left over from an earlier run
  // that trapped or was cancelled.
  interp::Thread thread(store);
  interp::Trap::Ptr trap;
  (thread.*member_of(PushValuesTag{}))(func.type().params, params);
  // The parameters have to be on the value stack before the frame is pushed, because the callee
  // finds its arguments there. Pushing the call can itself trap, which the checks after the loop
  // cover.
  interp::RunResult run = (thread.*member_of(PushCallTag{}))(func, &trap);
  // Ok means that the call has not ended yet, only that the slice is used up. A function of 50000
  // instructions takes three slices, and the flag is looked at before each of them, the first
  // included.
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
  // Results are popped only after a normal return; with any other status `results` stays as the
  // caller passed it.
  return CallStatus::Ok;
}

}  // namespace

// What one compile yields. Instances are created from it through a const reference, so one
// compiled module can serve several of them.
struct CompiledModule::Impl {
  wabt::Features features;
  // The module without its start function, which is run separately, in slices.
  interp::ModuleDesc desc;
  // Kept apart from the index because 0 is a valid function index; has_limit_flag does the same
  // for the global.
  bool has_start = false;
  interp::Index start = 0;
  // The global that a memory.grow refused by kMemoryPageLimit sets to 1 before it traps.
  bool has_limit_flag = false;
  interp::Index limit_flag = 0;
};

CompiledModule::CompiledModule(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Stands after the definition of Impl, since unique_ptr can delete only a complete type.
CompiledModule::~CompiledModule() = default;

// One running module with its own store. Memory and globals live as long as the instance, so what
// one call leaves there is seen by the next.
struct ModuleInstance::Impl {
  explicit Impl(const wabt::Features& features) : store(features) {}
  // Must stay the first member: the pointers below are registered with the store as roots and
  // unregister when destroyed, and members are destroyed in reverse order.
  interp::Store store;
  interp::Instance::Ptr instance;
  interp::Memory::Ptr memory;
  interp::DefinedFunc::Ptr function;
  bool has_limit_flag = false;
  interp::Index limit_flag = 0;
};

ModuleInstance::ModuleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ModuleInstance::~ModuleInstance() = default;

namespace {

// The room a memory or table may grow to by its own declaration.
std::uint64_t own_maximum(const wabt::Limits& limits, std::uint64_t implied) {
  // Without a declared maximum, `implied` is what the format itself allows: 65536 pages of 64 KiB,
  // or 4 GiB, for a 32-bit memory.
  return limits.has_max ? limits.max : implied;
}

// The start size alone is not enough: a 32-bit memory that starts at 1 page and declares no
// maximum may still grow to 65536 pages.
bool over_limits(const wabt::Limits& limits, std::uint64_t limit, std::uint64_t implied) {
  return limits.initial > limit || own_maximum(limits, implied) > limit;
}

// Whether the module needs limit_module: some memory or table may start or grow past its limit.
bool needs_limits(const interp::ModuleDesc& desc) {
  for (const interp::MemoryDesc& m : desc.memories)
    if (over_limits(m.type.limits, kMemoryPageLimit, m.type.limits.is_64 ? ~std::uint64_t{0} : 65536)) return true;
  for (const interp::TableDesc& t : desc.tables)
    if (over_limits(t.type.limits, kTableElementLimit, 0xFFFFFFFFu)) return true;
  return false;
}

// Builds the expression in place at the end of the list. Wasm is a stack machine, so callers
// append operands first and the operator after them.
template <class T, class... Args>
void append_expr(wabt::ExprList& list, Args&&... args) {
  list.push_back(std::make_unique<T>(std::forward<Args>(args)...));
}

// Replaces, in `list` and every block inside it, each memory.grow of memory `memory` with a call
// of `grow`.
void replace_grows(const wabt::Module& module, wabt::ExprList& list, wabt::Index memory, wabt::Index grow) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    switch (it->type()) {
      case wabt::ExprType::MemoryGrow: {
        auto& expr = static_cast<wabt::MemoryGrowExpr&>(*it);
        // The operand may be a name or a number, so it is resolved to an index before the
        // comparison. Grows of other memories stay as they are.
        if (module.GetMemoryIndex(expr.memidx) != memory) break;
        // Copied before the erase, which destroys the expression that `expr` refers to.
        const wabt::Location loc = expr.loc;
        it = list.erase(it);
        // The call takes an i32 and leaves an i32 just as memory.grow does, so the code around it
        // still type-checks. insert returns the new element, and the loop's increment then moves
        // on to the instruction after it.
        it = list.insert(it, std::make_unique<wabt::CallExpr>(wabt::Var(grow, loc), loc));
        break;
      }
      case wabt::ExprType::Block:
        replace_grows(module, static_cast<wabt::BlockExpr&>(*it).block.exprs, memory, grow);
        break;
      case wabt::ExprType::Loop:
        replace_grows(module, static_cast<wabt::LoopExpr&>(*it).block.exprs, memory, grow);
        break;
      case wabt::ExprType::If: {
        // Both arms are searched; the else arm is a plain expression list, not a block.
        auto& expr = static_cast<wabt::IfExpr&>(*it);
        replace_grows(module, expr.true_.exprs, memory, grow);
        replace_grows(module, expr.false_, memory, grow);
        break;
      }
      case wabt::ExprType::Try: {
        auto& expr = static_cast<wabt::TryExpr&>(*it);
        replace_grows(module, expr.block.exprs, memory, grow);
        // The handlers hold code of their own, so a grow inside a catch is rerouted too.
        for (wabt::Catch& c : expr.catches) replace_grows(module, c.exprs, memory, grow);
        break;
      }
      default:
        break;
    }
  }
}

// Holds the module to the limits (see wasm_bridge.h): refuses a memory or table that starts past
// them, lowers every maximum to them, and routes each memory.grow of a 32-bit memory whose own
// maximum lies beyond the limit through a function of its own: it grows, and when the grow is
// refused although the module's own maximum would have allowed it, sets a new global (the flag)
// to 1 and traps. Functions, globals and types are only appended, so no index of the module
// changes. False with `error` set when the module is refused.
bool limit_module(wabt::Module& module, CompiledModule::Impl& impl, std::string* error) {
  for (wabt::Table* table : module.tables) {
    wabt::Limits& limits = table->elem_limits;
    // A start size over the limit cannot be lowered without breaking the module's expectations, so
    // it is refused; only maximums are adjusted.
    if (limits.initial > kTableElementLimit) {
      *error = "wasm: the module's table starts at " + std::to_string(limits.initial) +
               " elements, over the limit of " + std::to_string(kTableElementLimit);
      return false;
    }
    // A declared maximum at or below the limit is kept. Otherwise has_max has to be set along with
    // max, or the new maximum would not count.
    if (own_maximum(limits, 0xFFFFFFFFu) > kTableElementLimit) {
      limits.max = kTableElementLimit;
      limits.has_max = true;
    }
  }
  // Remembers the module's own maximum, which is overwritten in the limits below but is still
  // needed to tell whose rule refused a grow.
  struct Capped {
    wabt::Index memory;
    std::uint64_t own_max;
  };
  std::vector<Capped> capped;
  for (wabt::Index i = 0; i < module.memories.size(); ++i) {
    wabt::Limits& limits = module.memories[i]->page_limits;
    if (limits.initial > kMemoryPageLimit) {
      *error = "wasm: the module's memory starts at " + std::to_string(limits.initial) +
               " pages, over the limit of " + std::to_string(kMemoryPageLimit) + " pages (" +
               std::to_string(kMemoryPageLimit / 16) + " MiB)";
      return false;
    }
    const std::uint64_t own_max = own_maximum(limits, limits.is_64 ? ~std::uint64_t{0} : 65536);
    // Such a memory can never reach the limit, so its refused grows keep their usual result of -1
    // and nothing is rerouted.
    if (own_max <= kMemoryPageLimit) continue;
    limits.max = kMemoryPageLimit;
    limits.has_max = true;
    // A 64-bit memory keeps the plain refusal: its grows are not rerouted.
    if (!limits.is_64) capped.push_back({i, own_max});
  }
  // No grow needs rerouting, so no flag global is added and has_limit_flag stays false.
  if (capped.empty()) return true;

  const wabt::Location loc;
  // Taken before the append, so it is the index the new global will get: a module with globals 0
  // to 2 gets the flag as global 3.
  const wabt::Index flag = static_cast<wabt::Index>(module.globals.size());
  {
    auto field = std::make_unique<wabt::GlobalModuleField>(loc);
    field->global.type = wabt::Type::I32;
    // Has to be mutable, since the grow functions write it with global.set.
    field->global.mutable_ = true;
    append_expr<wabt::ConstExpr>(field->global.init_expr, wabt::Const::I32(0));
    module.AppendField(std::move(field));
  }
  // One (i32) -> i32 type is appended and shared by all grow functions.
  const wabt::Index type = static_cast<wabt::Index>(module.types.size());
  {
    auto func_type = std::make_unique<wabt::FuncType>();
    func_type->sig.param_types = {wabt::Type::I32};
    func_type->sig.result_types = {wabt::Type::I32};
    auto field = std::make_unique<wabt::TypeModuleField>(loc);
    field->type = std::move(func_type);
    module.AppendField(std::move(field));
  }
  // Only the module's own functions are searched for grows. The functions appended below must keep
  // their plain memory.grow; rerouting it to themselves would make them recurse without end.
  const std::size_t own_functions = module.funcs.size();
  for (const Capped& c : capped) {
    // The index that the function appended at the end of this pass will have. With 10 functions
    // and two capped memories, the grow functions become 10 and 11.
    const wabt::Index grow = static_cast<wabt::Index>(module.funcs.size());
    for (std::size_t f = 0; f < own_functions; ++f) replace_grows(module, module.funcs[f]->exprs, c.memory, grow);
    auto field = std::make_unique<wabt::FuncModuleField>(loc);
    wabt::Func& func = field->func;
    func.decl.has_func_type = true;
    func.decl.type_var = wabt::Var(type, loc);
    func.decl.sig.param_types = {wabt::Type::I32};
    func.decl.sig.result_types = {wabt::Type::I32};
    // Locals are numbered after the parameters, so the parameter is local 0 and this one is local
    // 1, as `delta` and `result` say.
    func.local_types.AppendDecl(wabt::Type::I32, 1);
    const wabt::Var delta(0, loc), result(1, loc), memory(c.memory, loc);
    wabt::ExprList& body = func.exprs;
    // The body first does the real grow and keeps its result in the local; the tee also leaves it
    // on the stack for the comparison.
    append_expr<wabt::LocalGetExpr>(body, delta);
    append_expr<wabt::MemoryGrowExpr>(body, memory);
    append_expr<wabt::LocalTeeExpr>(body, result);
    // A refused memory.grow gives -1, which is 0xFFFFFFFF as an unsigned i32.
    append_expr<wabt::ConstExpr>(body, wabt::Const::I32(0xFFFFFFFFu));
    append_expr<wabt::CompareExpr>(body, wabt::Opcode::I32Eq);
    auto refused = std::make_unique<wabt::IfExpr>(loc);
    wabt::ExprList& check = refused->true_.exprs;
    // Asks whether the module's own maximum would have allowed the grow. Both numbers are widened
    // to 64 bits first so that the sum cannot wrap: 100 pages plus 0xFFFFFFFF gives 4294967395,
    // where 32 bits would give 99 and pass the test.
    append_expr<wabt::MemorySizeExpr>(check, memory);
    append_expr<wabt::ConvertExpr>(check, wabt::Opcode::I64ExtendI32U);
    append_expr<wabt::LocalGetExpr>(check, delta);
    append_expr<wabt::ConvertExpr>(check, wabt::Opcode::I64ExtendI32U);
    append_expr<wabt::BinaryExpr>(check, wabt::Opcode::I64Add);
    append_expr<wabt::ConstExpr>(check, wabt::Const::I64(c.own_max));
    append_expr<wabt::CompareExpr>(check, wabt::Opcode::I64LeU);
    // The flag is set before the trap because nothing runs after unreachable. The global keeps its
    // value after the trap, which is how limit_reached can tell this failure from any other.
    auto by_limit = std::make_unique<wabt::IfExpr>(loc);
    append_expr<wabt::ConstExpr>(by_limit->true_.exprs, wabt::Const::I32(1));
    append_expr<wabt::GlobalSetExpr>(by_limit->true_.exprs, wabt::Var(flag, loc));
    append_expr<wabt::UnreachableExpr>(by_limit->true_.exprs);
    check.push_back(std::move(by_limit));
    body.push_back(std::move(refused));
    // Reached when the grow worked or when the module's own maximum refused it, so the caller gets
    // the old size or -1 as from a plain memory.grow.
    append_expr<wabt::LocalGetExpr>(body, result);
    module.AppendField(std::move(field));
  }
  impl.has_limit_flag = true;
  impl.limit_flag = flag;
  return true;
}

// The module as binary, from its text or (when limits must be applied) from its binary read
// into the tree form and written out again.
bool limited_binary(wabt::Module& module, CompiledModule::Impl& impl, std::vector<std::uint8_t>* binary,
                    std::string* error) {
  // Must come before the writing, since the binary is made from the changed tree and the flag's
  // index is noted in `impl` on the way.
  if (!limit_module(module, impl, error)) return false;
  wabt::MemoryStream stream;
  wabt::WriteBinaryOptions write_options;
  // The same features as for reading, so what the parser accepted can also be written.
  write_options.features = impl.features;
  if (wabt::Failed(wabt::WriteBinaryModule(&stream, &module, write_options))) {
    *error = "wasm: parse module: the module could not be written back after applying its limits";
    return false;
  }
  *binary = std::move(stream.output_buffer().data);
  return true;
}

// Text is parsed, validated, limited and written as binary; binary input is read directly and goes
// through the tree form only if needed. Either way the interpreter's description comes from a
// binary read. A null result comes with `error` set.
std::unique_ptr<CompiledModule> compile_unguarded(std::string_view bytes, std::string* error) {
  auto impl = std::make_unique<CompiledModule::Impl>();
  std::vector<std::uint8_t> binary;
  const void* data = bytes.data();
  std::size_t size = bytes.size();
  // The size is checked first so that memcmp stays within the input. Whatever lacks the four
  // leading bytes is taken as text, so its error comes from the text parser.
  if (!(bytes.size() >= 4 && std::memcmp(bytes.data(), "\0asm", 4) == 0)) {
    wabt::Errors errors;
    auto lexer = wabt::WastLexer::CreateBufferLexer("module.wat", bytes.data(), bytes.size(), &errors);
    std::unique_ptr<wabt::Module> module;
    wabt::WastParseOptions parse_options(impl->features);
    wabt::Result result = wabt::ParseWatModule(lexer.get(), &module, &errors, &parse_options);
    if (wabt::Succeeded(result)) {
      wabt::ValidateOptions validate_options(impl->features);
      // Validated before any rewriting: limit_module works on a well-formed tree, and the messages
      // point into the text as it was given.
      result = wabt::ValidateModule(module.get(), &errors, validate_options);
    }
    if (wabt::Failed(result)) {
      *error = "wasm: parse module: " + errors_text(errors, wabt::Location::Type::Text);
      return nullptr;
    }
    if (!limited_binary(*module, *impl, &binary, error)) return nullptr;
    // From here on `data` points into `binary`, which therefore has to stay unchanged until the
    // read below is done.
    data = binary.data();
    size = binary.size();
  }
  wabt::Errors errors;
  // The three flags ask for debug names, for a stop at the first error and for a fault in a custom
  // section to count as an error.
  wabt::ReadBinaryOptions options(impl->features, nullptr, true, true, true);
  if (wabt::Failed(interp::ReadBinaryInterp("module.wasm", data, size, options, &errors, &impl->desc))) {
    *error = "wasm: parse module: " + errors_text(errors, wabt::Location::Type::Binary);
    return nullptr;
  }
  // A binary module is read as it came first, so that its faults are reported as written; only
  // one that may start or grow past the limits takes the way through the tree form.
  if (binary.empty() && needs_limits(impl->desc)) {
    wabt::Module module;
    wabt::Errors ir_errors;
    if (wabt::Failed(wabt::ReadBinaryIr("module.wasm", data, size, options, &ir_errors, &module))) {
      *error = "wasm: parse module: " + errors_text(ir_errors, wabt::Location::Type::Binary);
      return nullptr;
    }
    if (!limited_binary(module, *impl, &binary, error)) return nullptr;
    // Starts from an empty description, because the reader adds its entries to what is there and
    // would mix the two reads.
    impl->desc = interp::ModuleDesc{};
    wabt::Errors limited_errors;
    if (wabt::Failed(interp::ReadBinaryInterp("module.wasm", binary.data(), binary.size(), options, &limited_errors,
                                              &impl->desc))) {
      *error = "wasm: parse module: " + errors_text(limited_errors, wabt::Location::Type::Binary);
      return nullptr;
    }
  }
  // Instantiation would run a start function still listed here in one piece, with no look at the
  // cancel flag. Its index is kept for create_unguarded, which runs it in slices.
  if (!impl->desc.starts.empty()) {
    impl->has_start = true;
    impl->start = impl->desc.starts.front().func_index;
    impl->desc.starts.clear();
  }
  return std::make_unique<CompiledModule>(std::move(impl));
}

// Whether the limit flag of `instance` is set: the failure came from a memory.grow past the limit.
bool limit_reached(ModuleInstance::Impl& instance) {
  // Without a flag global no grow was rerouted, and without an instance there are no globals to
  // read; both mean that the limit was not the cause.
  if (!instance.has_limit_flag || !instance.instance) return false;
  const interp::RefVec& globals = instance.instance->globals();
  if (instance.limit_flag >= globals.size()) return false;
  interp::Global::Ptr global;
  if (wabt::Failed(instance.store.Get<interp::Global>(globals[instance.limit_flag], &global))) return false;
  wabt::interp::u32 value = 0;
  // The flag starts at 0 and the grow functions set it to 1, so a failed read or any other value
  // is not taken as the limit.
  return wabt::Succeeded(global->Get(&value)) && value == 1;
}

// Follows a fixed order: imports, instantiation, start function, then the exported memory and
// function. `out` is filled only at the very end, so a caller gets either a complete instance or
// none.
CallStatus create_unguarded(const CompiledModule& compiled, const std::string& function,
                            const std::atomic<bool>* cancel, std::unique_ptr<ModuleInstance>* out,
                            std::string* error) {
  // Each instance gets a new store, so instances of one compiled module share no memory or
  // globals.
  auto impl = std::make_unique<ModuleInstance::Impl>(compiled.impl().features);
  impl->has_limit_flag = compiled.impl().has_limit_flag;
  impl->limit_flag = compiled.impl().limit_flag;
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
  // Instantiation can trap by itself, for example on a data segment that lies outside the memory,
  // which leaves a null instance.
  impl->instance = interp::Instance::Instantiate(store, module.ref(), interp::RefVec{}, &trap);
  if (!impl->instance) {
    *error = "wasm: instantiate: " + (trap ? trap->message() : std::string("instantiation failed"));
    return CallStatus::Failed;
  }
  if (compiled.impl().has_start) {
    interp::DefinedFunc::Ptr start;
    const interp::RefVec& funcs = impl->instance->funcs();
    // Stays the message if the index is out of range or does not lead to a function defined by the
    // module; otherwise a failed run replaces it.
    std::string why = "the start function is not defined by the module";
    CallStatus status = CallStatus::Failed;
    if (compiled.impl().start < funcs.size() &&
        wabt::Succeeded(store.Get<interp::DefinedFunc>(funcs[compiled.impl().start], &start))) {
      interp::Values results;
      status = run_in_slices(store, *start, interp::Values{}, &results, cancel, &why);
    }
    // Looked at before the general failure, since the grow function's trap also arrives as Failed.
    // For MemoryLimit, as for Cancelled, `error` is not written, so callers have to go by the
    // status.
    if (status == CallStatus::Failed && limit_reached(*impl)) return CallStatus::MemoryLimit;
    if (status != CallStatus::Ok) {
      if (status == CallStatus::Failed) *error = "wasm: instantiate: " + why;
      return status;
    }
  }
  // The two lists run in parallel: the export described at position i is the object referred to at
  // position i.
  const auto& exports = module->export_types();
  const interp::RefVec& refs = impl->instance->exports();
  bool found_memory = false;
  for (std::size_t i = 0; i < exports.size(); ++i) {
    // Both name and kind must fit, so a function exported as "memory" does not count.
    if (exports[i].name != "memory" || exports[i].type->kind != interp::ExternKind::Memory) continue;
    // Skips the store's type check, which the test of the kind above makes unnecessary.
    impl->memory = store.UnsafeGet<interp::Memory>(refs[i]);
    found_memory = true;
    break;
  }
  if (!found_memory) {
    *error = "wasm: module has no exported `memory`";
    return CallStatus::Failed;
  }
  // Holds the closest reason found so far. Export names are unique in a module, so the first match
  // decides and each branch ends the loop.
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
    // An exact match is required, because call_unguarded passes two i32 values and reads the one
    // i64 result without checking again.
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

// Writes the input into the module's memory, runs the function on it and copies the output back.
// It relies on create_unguarded having set both memory and function.
CallStatus call_unguarded(ModuleInstance::Impl& instance, std::string_view input, const std::atomic<bool>* cancel,
                          std::string* output, std::string* error) {
  interp::Memory& memory = *instance.memory;
  const std::uint64_t size = memory.ByteSize();
  // Added in 64 bits, so the sum does not wrap. The memory is not grown to make room: input that
  // ends past its current size fails the call.
  if (std::uint64_t{kInputOffset} + input.size() > size) {
    *error = "wasm: input doesn't fit in memory";
    return CallStatus::Failed;
  }
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!input.empty()) std::memcpy(memory.UnsafeData() + kInputOffset, input.data(), input.size());

  interp::Values params{interp::Value::Make(kInputOffset), interp::Value::Make(static_cast<std::uint32_t>(input.size()))};
  interp::Values results;
  std::string why;
  CallStatus status = run_in_slices(instance.store, *instance.function, params, &results, cancel, &why);
  if (status == CallStatus::Failed && limit_reached(instance)) return CallStatus::MemoryLimit;
  if (status != CallStatus::Ok) {
    if (status == CallStatus::Failed) *error = "wasm: call: " + why;
    return status;
  }
  // The result packs the output's place into one i64, pointer in the upper half and length in the
  // lower: 0x0000040000000005 means 5 bytes at 1024.
  const std::uint64_t packed = results.at(0).Get<std::uint64_t>();
  const std::uint64_t out_ptr = packed >> 32;
  const std::uint64_t out_len = packed & 0xFFFFFFFFu;
  // Read again because the call may have grown the memory, and output in the new part is valid.
  const std::uint64_t now = memory.ByteSize();
  // Both parts are below 2^32, so their 64-bit sum cannot wrap. Output that ends exactly at the
  // end of the memory is accepted.
  if (out_ptr + out_len > now) {
    *error = "wasm: out (ptr=" + std::to_string(out_ptr) + ", len=" + std::to_string(out_len) +
             ") out of memory bounds (mem_size=" + std::to_string(now) + ")";
    return CallStatus::Failed;
  }
  // The data pointer is fetched anew, since growing may have moved the buffer. The bytes are
  // copied, so the output does not depend on later calls.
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
  // A throw leaves `out` untouched, and the half-built instance is released as the stack unwinds.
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
    // A throw ends as Failed with the same "wasm: call: " prefix that a trap gets.
    return call_unguarded(*impl_, input, cancel, output, error);
  } catch (const std::exception& e) {
    *error = std::string("wasm: call: ") + e.what();
  }
  return CallStatus::Failed;
}

// In bytes, not pages, and as of now: it rises when a call grows the memory. The pointer is set in
// every instance that create hands out.
std::uint64_t ModuleInstance::memory_size() const { return impl_->memory->ByteSize(); }

}  // namespace sorbel::wasm
