#pragma once
// DuckDB's type texts as the table formats' type maps read them (Iceberg's, Delta's and
// DuckLake's each map DuckDB types to the format's own names and back): one spelling to compare,
// and the numbers of a DECIMAL.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorbel {

// A DuckDB type text in the one spelling the maps compare: trimmed, ASCII upper case
// ("timestamp with time zone " gives "TIMESTAMP WITH TIME ZONE").
std::string duckdb_type_key(std::string_view duckdb_type);

struct DuckDecimalType {
  std::uint64_t precision = 0;
  std::uint64_t scale = 0;
};

// The precision and scale of a DECIMAL(p,s) type text (any case, blanks around the text and the
// numbers). None for another type, a DECIMAL without both numbers, or a number past `max`; what
// each format accepts beyond that (its largest precision, a scale no larger than it) the format's
// map decides.
std::optional<DuckDecimalType> duckdb_decimal_type(std::string_view duckdb_type, std::uint64_t max = UINT32_MAX);

}  // namespace sorbel
