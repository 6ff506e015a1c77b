#pragma once
// A jq filter on the jq library, which the jq bridge (jq_bridge/jq_bridge.h) loads the first time
// a filter is compiled, and the JSON texts it reads. The xf.jq step compiles a filter here to
// refuse a bad one early, and runs it in the helper program sorbel-jq (engine/code/jq/jq_bridge/),
// which uses this same class on its side of the pipe.

#include <atomic>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"
#include "engine/error.h"

namespace sorbel {

// The values of a filter's placeholders, by placeholder name (the trimmed text between "${"
// and "}"), as the placeholder passes of a run left them for the node (jq_filter_values.h).
using JqPlaceholderValues = std::map<std::string, std::string>;

// One compiled filter. Not thread-safe: one per stage run, used from one thread.
class JqFilter {
 public:
  // Loads and compiles `filter` against the standard library (with pick, trim, ltrim, rtrim,
  // toboolean, abs, @urid and @htmld added; input, inputs, $ENV, @csv and @tsv refused; env an
  // empty object, so that no filter reads the environment of the process it runs in; no module
  // path). Errors (Config): "xf.jq: could not parse filter `{}`: {n}" or "xf.jq: could not
  // compile filter `{}`: {n}", n the number of error reports, always with the filter as
  // written; Other "jq support could not be loaded: {why}". `max_row_output_bytes` bounds what
  // one row may emit (text plus the room of each value); a row past it is a row error.
  static Result<JqFilter> compile(const std::string& filter, std::size_t max_row_output_bytes = std::size_t{256} << 20);
  // The same for a filter whose placeholders have `values`: each placeholder with a value is a
  // variable the filter is compiled with (filter_text.h), never filter text. In a string literal
  // or naming a member it holds the value as text; in code it holds the JSON value when the
  // text is one whole strict JSON value (so ".n > ${min}" compares with the number 5, as "5"
  // always meant there), the text otherwise. A placeholder without a value stays as written.
  // Errors also: Config "xf.jq: could not compile filter `{}`: 1" when the filter uses a
  // variable of the names placeholders are bound to; Config "xf.jq: the value given for ${name}
  // is a number with more digits than jq, which holds numbers as doubles, keeps; quote the
  // placeholder ("${name}") to take it as text".
  static Result<JqFilter> compile(const std::string& filter, const JqPlaceholderValues& values,
                                  std::size_t max_row_output_bytes = std::size_t{256} << 20);
  JqFilter(JqFilter&&) noexcept;
  JqFilter& operator=(JqFilter&&) noexcept;
  ~JqFilter();

  // The result of the filter on `input`: null for no output, the output for one, an array of
  // all for more. Error: the message text of the error the filter raised, of a halt, or of an
  // input integer that jq (which holds numbers as doubles) would change. `cancel` (may be
  // null) is checked between outputs; a set flag gives the error text "cancelled".
  std::expected<Json, std::string> run(const Json& input, const std::atomic<bool>* cancel = nullptr);
  // As run, for a column value: a string that is one JSON value whole is that value, any other
  // string is itself.
  std::expected<Json, std::string> run_on_column(const Json& value, const std::atomic<bool>* cancel = nullptr);
  // As run, for the JSON text of the input (as jq_column_input gives it), with the result as
  // compact JSON text. Error also: "the input value could not be read by jq".
  std::expected<std::string, std::string> run_text(std::string_view input, const std::atomic<bool>* cancel = nullptr);

 private:
  JqFilter();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The JSON text jq reads for a column value: a string that is strict JSON whole as it is, any
// other string as a JSON string, any other value as its JSON text. Error: the text run gives for
// an integer jq would change.
std::expected<std::string, std::string> jq_column_input(const Json& value);
// jq_column_input of the value whose message text (a string's own text, any other value's
// compact JSON, as the row texts of engine/exec/duckdb/row_texts.h give it) is `text`: the
// same input for every kind of value, without a JSON value of the row.
std::expected<std::string, std::string> jq_column_text_input(std::string_view text);

// The exchange with the helper program sorbel-jq. Its standard input: the filter, the bound of
// one row's output (decimal), "stop" or "go on" (whether the first failing row ends the work),
// the number of placeholder values (decimal) followed by each value's name and text, then one
// input text per row (jq_column_input), each as a frame. Its standard output: one record
// per row, in order, a tag byte ('v' with the result as JSON text, 'e' with the row's error
// text) and a frame; or one 'c' record with the filter's compile error. It exits 3 when it runs
// out of memory.
inline constexpr char kJqHelperProgram[] = "sorbel-jq";
// Appends one frame: the length of `bytes` in decimal, a line feed, the bytes.
void append_jq_frame(std::string& out, std::string_view bytes);

}  // namespace sorbel
