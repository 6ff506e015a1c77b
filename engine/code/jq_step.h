#pragma once
// xf.jq: applies a jq filter to a JSON value taken from one column of every upstream row and
// lands each row with the filter's result in an output column. The filter runs in-process on
// the jq library; no jq program is started.

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "engine/base/json_value.h"
#include "engine/error.h"
#include "engine/exec/loop_native.h"

namespace sorbel {

// One compiled filter. Not thread-safe: one per stage run, used from one thread.
class JqFilter {
 public:
  // Loads and compiles `filter` against the standard library (with pick, trim, ltrim, rtrim,
  // toboolean, abs, @urid and @htmld added; input, inputs, $ENV, @csv and @tsv refused; no
  // module path). Errors (Config): "xf.jq: could not parse filter `{}`: {n}" or "xf.jq: could
  // not compile filter `{}`: {n}", n the number of error reports.
  // `max_row_output_bytes` bounds what one row may emit (text plus the room of each value); a
  // row past it is a row error.
  static Result<JqFilter> compile(const std::string& filter, std::size_t max_row_output_bytes = std::size_t{256} << 20);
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

 private:
  JqFilter();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Settings: node_id, upstream, column, filter, output_column, on_error. Summary
// "xf.jq: transformed {rows} row(s) into {relation}".
Result<std::string> run_jq_transform(const NativeCall& call);

}  // namespace sorbel
