#pragma once
// The jq bridge: the jq library, loaded by the first xf.jq step of a process (the runner, which
// compiles a filter to refuse a bad one early, and the helper program sorbel-jq, which runs it).
// A compiled filter is an opaque state. Plain standard types only; no jq or engine type.

#include <atomic>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorbel {

struct JqBridge {
  // A fresh state without a module path (the library aborts the process on an import without
  // one), with debug messages dropped; null when the library cannot start.
  void* (*create)();
  void (*destroy)(void* state);
  // Compiles `program` into the state with each of `variables` (a name without "$", and the
  // JSON text of its value) bound as a global variable, as `jq --argjson` binds one, collecting
  // each error message the library reports (a message that is not a string as ""); later errors
  // of the state are dropped. A variable whose text is not JSON is one report. Whether it
  // compiled.
  bool (*compile)(void* state, const std::string& program,
                  const std::vector<std::pair<std::string, std::string>>& variables, std::vector<std::string>& reports);
  // The text jq gives back for the number `value` (jq holds numbers as doubles).
  std::string (*number_text)(double value);
  // The compiled filter on the JSON text `input`, as compact JSON text: null for no output,
  // the output for one, an array of all for more. Each output counts its text's size plus
  // `output_overhead` against `max_bytes`. Error texts: "the input value is too large for jq",
  // "the input value could not be read by jq", "the filter's output for one row passed {n}
  // bytes", "cancelled" (when `cancel`, which may be null, is set after an output), the message
  // of an error the filter raised (a value that is not a string as "{json} (not a string)"),
  // "the filter called halt", "the filter called halt_error with exit code {code}: {message}".
  std::expected<std::string, std::string> (*run)(void* state, std::string_view input, std::size_t max_bytes,
                                                 std::size_t output_overhead, const std::atomic<bool>* cancel);
};

}  // namespace sorbel
