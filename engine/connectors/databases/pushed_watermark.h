#pragma once
// The saved mark of the incremental node a database source feeds (the plan marks such a source
// with "watermark_pushdown"), in the one form every server compares as DuckDB does: a whole
// number of an integer type. The source adds `column > value` to its own table query.

#include <optional>
#include <string>

#include "engine/exec/loop/native.h"

namespace sorbel {

struct PushedWatermark {
  std::string column;  // as the incremental node names it; the caller quotes it for its server
  std::string value;   // "-?[0-9]+"
};

// None when the source is not marked, the node has no mark yet, the mark is of another type, or
// its state file cannot be read (the incremental node reports that itself): the source then
// reads every row and the node filters them.
std::optional<PushedWatermark> pushed_watermark(const NativeCall& call);

}  // namespace sorbel
