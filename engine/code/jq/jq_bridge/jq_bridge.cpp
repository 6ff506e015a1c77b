/*
 * Wraps the jq library behind a table of plain function pointers, so callers handle only an opaque
 * state and standard types. A state is created, given a filter by compile, then run once per
 * input, and finally destroyed. The jq calls used here mostly consume the jv passed to them, so
 * the code copies a value before such a call whenever it still needs it afterwards.
 */
#include "jq_bridge.h"

#include <climits>

extern "C" {
#include <jq.h>
}

namespace sorbel {
namespace {

// Owns one jv reference.
class JvRef {
 public:
  // Takes over the caller's reference; copying is deleted because two owners would free it twice.
  explicit JvRef(jv v) : v_(v) {}
  JvRef(const JvRef&) = delete;
  JvRef& operator=(const JvRef&) = delete;
  ~JvRef() { jv_free(v_); }
  jv get() const { return v_; }
  jv copy() const { return jv_copy(v_); }

 private:
  jv v_;
};

std::string jv_text(jv borrowed) {
  // jv_dump_string consumes its argument, so the copy leaves the caller's reference intact. The
  // length call below consumes one too.
  JvRef dumped(jv_dump_string(jv_copy(borrowed), 0));
  return std::string(jv_string_value(dumped.get()), static_cast<std::size_t>(jv_string_length_bytes(dumped.copy())));
}

// An error value as a message: a string as it is, anything else as JSON.
std::string jq_error_text(jv borrowed) {
  if (jv_get_kind(borrowed) == JV_KIND_STRING) return jv_string_value(borrowed);
  return jv_text(borrowed) + " (not a string)";
}

void ignore_message(void*, jv message) { jv_free(message); }

void collect_message(void* data, jv message) {
  auto* reports = static_cast<std::vector<std::string>*>(data);
  reports->push_back(jv_get_kind(message) == JV_KIND_STRING ? jv_string_value(message) : "");
  jv_free(message);
}

void* create() {
  jq_state* jq = jq_init();
  if (!jq) return nullptr;
  jq_set_attr(jq, jv_string("JQ_LIBRARY_PATH"), jv_array());
  jq_set_error_cb(jq, ignore_message, nullptr);
  jq_set_debug_cb(jq, ignore_message, nullptr);
  return jq;
}

void destroy(void* state) {
  auto* jq = static_cast<jq_state*>(state);
  if (jq) jq_teardown(&jq);
}

bool compile(void* state, const std::string& program, const std::vector<std::pair<std::string, std::string>>& variables,
             std::vector<std::string>& reports) {
  auto* jq = static_cast<jq_state*>(state);
  jv bound = jv_object();
  for (const auto& [name, json] : variables) {
    // The parser takes an int length, so a longer text becomes an invalid value and shares the
    // error path below.
    jv value = json.size() > static_cast<std::size_t>(INT_MAX) ? jv_invalid()
                                                               : jv_parse_sized(json.data(), static_cast<int>(json.size()));
    if (!jv_is_valid(value)) {
      // On this path nothing has taken over the value or the half-built object, so both are freed
      // here.
      jv_free(value);
      jv_free(bound);
      reports.push_back("the value of $" + name + " is not JSON");
      return false;
    }
    bound = jv_object_set(bound, jv_string_sized(name.data(), static_cast<int>(name.size())), value);
  }
  jq_set_error_cb(jq, collect_message, &reports);
  // The library takes the object over.
  const bool compiled = jq_compile_args(jq, program.c_str(), bound) != 0;
  // The callback holds a pointer to the caller's vector, which may be gone by the next error, so
  // it is detached before returning.
  jq_set_error_cb(jq, ignore_message, nullptr);
  return compiled;
}

std::string number_text(double value) {
  JvRef number(jv_number(value));
  return jv_text(number.get());
}

// A filter that emits without end would fill memory before the next row's cancel check, so the
// flag is looked at between outputs and the output of one row is bounded.
std::expected<std::string, std::string> run(void* state, std::string_view input, std::size_t max_bytes,
                                            std::size_t output_overhead, const std::atomic<bool>* cancel) {
  auto* jq = static_cast<jq_state*>(state);
  if (input.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected("the input value is too large for jq");
  jv value = jv_parse_sized(input.data(), static_cast<int>(input.size()));
  if (!jv_is_valid(value)) {
    jv_free(value);
    return std::unexpected("the input value could not be read by jq");
  }
  // Takes over the value and resets the state, so a row abandoned midway by an early return below
  // does not leak into the next one.
  jq_start(jq, value, 0);
  std::vector<std::string> outputs;
  std::size_t output_bytes = 0;
  for (;;) {
    jv out = jq_next(jq);
    if (jv_is_valid(out)) {
      JvRef owned(out);
      std::string rendered = jv_text(owned.get());
      // A total equal to the limit still passes: with an overhead of 3, outputs 1 and 2 count 4
      // each, so a limit of 8 accepts both and 7 refuses the second.
      output_bytes += rendered.size() + output_overhead;
      if (output_bytes > max_bytes)
        return std::unexpected("the filter's output for one row passed " + std::to_string(max_bytes) + " bytes");
      outputs.push_back(std::move(rendered));
      if (cancel && cancel->load()) return std::unexpected("cancelled");
      continue;
    }
    // An invalid result with a message is a raised error, and outputs already gathered are
    // dropped. Without one, the filter has finished or halted.
    if (jv_invalid_has_msg(jv_copy(out))) {
      // jv_invalid_get_msg consumes the result, so only the other path frees it.
      JvRef message(jv_invalid_get_msg(out));
      return std::unexpected(jq_error_text(message.get()));
    }
    jv_free(out);
    if (jq_halted(jq)) {
      JvRef code(jq_get_exit_code(jq));
      JvRef message(jq_get_error_message(jq));
      // Plain halt sets no exit code, while halt_error does.
      if (!jv_is_valid(code.get())) return std::unexpected("the filter called halt");
      std::string said = jv_is_valid(message.get()) ? (jv_get_kind(message.get()) == JV_KIND_STRING
                                                           ? std::string(jv_string_value(message.get()))
                                                           : jv_text(message.get()))
                                                     : std::string();
      return std::unexpected("the filter called halt_error with exit code " + jv_text(code.get()) + ": " + said);
    }
    break;
  }
  if (outputs.empty()) return std::string("null");
  // A single output is returned unwrapped, so a filter emitting 1 then 2 and one emitting the
  // array [1,2] both give [1,2].
  if (outputs.size() == 1) return std::move(outputs.front());
  std::string all = "[";
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (i) all += ',';
    all += outputs[i];
  }
  return all + "]";
}

}  // namespace
}  // namespace sorbel

extern "C" __attribute__((visibility("default"))) const void* sorbel_bridge_jq() {
  // Static, so the returned pointer stays valid after the call; the caller must cast it back to
  // JqBridge.
  static const sorbel::JqBridge table{&sorbel::create, &sorbel::destroy, &sorbel::compile, &sorbel::number_text,
                                      &sorbel::run};
  return &table;
}
