#pragma once
// The ClickHouse query rewrite of the ADBC source: some ClickHouse column types reach Arrow in a
// form DuckDB cannot use (DateTime without sub-second precision, UUID and IP addresses, 128- and
// 256-bit integers, enums, fixed strings), so the query is wrapped to have ClickHouse convert
// them itself. Standard C++ only: the Arrow writer helper, which runs the query, compiles it
// without the engine.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/arrow_c_data.h"

namespace sorbel {

// A name as a ClickHouse identifier: backslashes doubled, then every backtick preceded by a
// backslash, between backticks.
std::string clickhouse_ident(std::string_view name);

// The replacement entries ("{expression} AS {identifier}") of the (name, type) pairs that need
// one, in order: DateTime gives toDateTime64(c, 3), DateTime(tz) toDateTime64(c, 3, tz), UUID,
// IPv4, IPv6, [U]Int128, [U]Int256, Enum8(, Enum16(, Enum( and FixedString( give toString(c),
// each after Nullable( and LowCardinality( wrappers are taken off; other types give none.
std::vector<std::string> clickhouse_type_to_duckdb(const std::vector<std::pair<std::string, std::string>>& columns);

// The query without surrounding white space, trailing ";" characters and the white space before
// them: what DESCRIBE TABLE (...) and the wrapper enclose.
std::string clickhouse_trimmed_query(std::string_view query);

// "SELECT * REPLACE ({entries}) FROM ({trimmed query})", or the query unchanged with no entries.
std::string clickhouse_rewritten_query(std::string_view query, const std::vector<std::string>& entries);

// The text at `row` of a utf8 ("u") or large utf8 ("U") column; nothing for any other type,
// a null value or a row out of range.
std::optional<std::string> arrow_string_at(const ArrowSchema& schema, const ArrowArray& column, std::int64_t row);

}  // namespace sorbel
