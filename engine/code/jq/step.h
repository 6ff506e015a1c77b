#pragma once
// xf.jq: applies a jq filter to a JSON value taken from one column of every upstream row and
// lands each row with the filter's result in an output column. The filter is compiled here
// first, so that a bad one is refused before any row is read, and then runs over all rows in
// the helper program sorbel-jq (beside the bridges), under a memory limit, where the run's stop
// and time limit end it by killing it: a filter such as `[range(1e9)] | length` runs long and
// large inside a single row, where no check between rows or outputs would ever come.

#include <cstddef>
#include <string>

#include "engine/code/jq/filter.h"
#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// The address space the jq helper may take. A row whose filter needs more fails the step,
// naming the node, the limit and the row.
inline constexpr std::size_t kJqMemoryLimit = std::size_t{1} << 30;

// Settings: node_id, upstream, column, filter, output_column, on_error. Summary
// "xf.jq: transformed {rows} row(s) into {relation}". Errors: the compile errors of
// JqFilter::compile (Config); "xf.jq: filter failed on a row (column `{}`): {}. Set On error to
// 'null' to skip such rows."; "xf.jq: node '{}': the filter needed more than its memory limit of
// {} MiB on row {}"; "xf.jq: node '{}': the jq helper {}: {}" when it cannot start or ends
// otherwise; Cancelled when the run is stopped or its time limit passes.
Result<std::string> run_jq_transform(const NativeCall& call);

}  // namespace sorbel
