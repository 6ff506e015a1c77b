#pragma once
// A WebAssembly module compiled once and instantiated with nothing imported, behind a header
// that shows none of the interpreter's types (the interpreter compiles only as C++17).
//
// Every failure text is complete, led by "wasm: ".

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace sorbel::wasm {

// The fixed offset of a call's input in the module's memory.
constexpr std::uint32_t kInputOffset = 1024;

// The most linear memory an instance may have, in 64 KiB pages (256 MiB), and the most elements a
// table may hold. A module whose memory or table starts larger is refused; every memory and
// table may grow only up to these. A memory.grow that only this limit refuses (the module's own
// maximum would have allowed it) traps, and the call fails naming the limit, instead of handing
// the module -1 to carry on with.
constexpr std::uint64_t kMemoryPageLimit = 4096;
constexpr std::uint64_t kTableElementLimit = std::uint64_t{1} << 20;

// A validated module: bytes that begin with "\0asm" are read as a binary module, anything else
// as the text format.
class CompiledModule {
 public:
  struct Impl;
  // Null with `error` set to "wasm: parse module: {}" when the bytes are no valid module, or to
  // "wasm: the module's memory starts at {} pages, over the limit of {} pages ({} MiB)" or
  // "wasm: the module's table starts at {} elements, over the limit of {}".
  static std::unique_ptr<CompiledModule> compile(std::string_view bytes, std::string* error);
  // Only compile() can make an Impl, so only it builds a module.
  explicit CompiledModule(std::unique_ptr<Impl> impl);
  ~CompiledModule();
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// MemoryLimit: a memory.grow went past kMemoryPageLimit (no error text is set).
enum class CallStatus { Ok, Failed, Cancelled, MemoryLimit };

// One instance in a store of its own, with its "memory" and the named (i32, i32) -> i64 export.
class ModuleInstance {
 public:
  struct Impl;
  // Instantiates with nothing imported and runs the start function in slices (like a call).
  // Ok sets `out`; Failed sets `error` to "wasm: instantiate: {}", "wasm: module has no exported
  // `memory`" or "wasm: export `{}(i32, i32) -> i64` not found: {}"; Cancelled when `cancel`
  // (may be null) was seen during the start function; MemoryLimit when the start function grew
  // its memory past kMemoryPageLimit.
  static CallStatus create(const CompiledModule& module, const std::string& function,
                           const std::atomic<bool>* cancel, std::unique_ptr<ModuleInstance>* out,
                           std::string* error);
  ~ModuleInstance();

  // Copies `input` to kInputOffset, calls the function with (kInputOffset, size) and copies the
  // bytes its result locates into `output` (not checked as UTF-8). `cancel` (may be null) is
  // looked at between slices of instructions: Cancelled. Failed sets `error` to
  // "wasm: input doesn't fit in memory", "wasm: call: {}",
  // "wasm: out (ptr={}, len={}) out of memory bounds (mem_size={})"; MemoryLimit.
  CallStatus call(std::string_view input, const std::atomic<bool>* cancel, std::string* output,
                  std::string* error);

  std::uint64_t memory_size() const;

  // Only create() can make an Impl, so only it builds an instance.
  explicit ModuleInstance(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sorbel::wasm
