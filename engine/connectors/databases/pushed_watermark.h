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

// The kinds of mark a server compares as DuckDB does, given the mark's type.
enum class WatermarkKind { Integer, Number, Date, Timestamp, TimestampTz, Text };

struct TypedWatermark {
  std::string column;
  WatermarkKind kind = WatermarkKind::Integer;
  // Integer: "-?[0-9]+"; Number: digits with an optional sign, point and exponent; otherwise the
  // saved text as DuckDB printed it (the caller writes it as an escaped literal).
  std::string value;
};

// None when the source is not marked, the node has no mark yet, the mark is of another type, or
// its state file cannot be read (the incremental node reports that itself): the source then
// reads every row and the node filters them.
std::optional<PushedWatermark> pushed_watermark(const NativeCall& call);

// As pushed_watermark, for marks of integer, decimal and floating types, dates, timestamps with
// and without time zone (any precision) and text. None for other types (time, interval, uuid,
// blob, boolean ...) and for a numeric text that is not a plain number.
std::optional<TypedWatermark> pushed_typed_watermark(const NativeCall& call);

}  // namespace sorbel
