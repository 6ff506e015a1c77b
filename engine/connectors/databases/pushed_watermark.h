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

// The instant of a TIMESTAMP WITH TIME ZONE mark as DuckDB prints it ("2024-06-01
// 14:00:00.125+02", offsets "+HH", "+HH:MM" or "+HH:MM:SS") in UTC, "YYYY-MM-DD HH:MM:SS.ffffff",
// for a server that compares such a column in a session kept in UTC. None for any other form
// (a year before 1 or past 9999, "infinity").
std::optional<std::string> watermark_utc_text(std::string_view mark);

}  // namespace sorbel
