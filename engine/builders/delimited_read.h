#pragma once
// Queries that read CSV, TSV and fixed-width text files through DuckDB's CSV reader.

#include <expected>
#include <string>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/doc/pipeline_doc.h"

namespace sorbel {

// The plain read of a CSV source, typed by the declared columns that the file's header holds
// (the header of a local, non-glob UTF-8 file is read at build time). Fails only on
// `readOptions` entries that cannot be written into the reader call safely.
std::expected<std::string, std::string> build_csv_source_sql(const Json& props,
                                                             const std::vector<Column>& declared);
// The same with the delimiter forced to a tab.
std::expected<std::string, std::string> build_tsv_source_sql(const Json& props,
                                                             const std::vector<Column>& declared);
std::expected<std::string, std::string> build_delimited_source_sql(
    const Json& props, const std::vector<Column>& declared, bool tsv);

// The read used while the reject output is in use: every declared column is read as text and
// cast, and the rows whose non-empty values do not convert are left out (they are exactly the
// rows of build_csv_reject_sql (engine/readers/csv_options.h) over the same arguments).
std::expected<std::string, std::string> build_typed_csv_read_sql(
    const Json& props, const std::vector<Column>& declared, bool tsv);

// Every line read whole and cut into columns by character positions.
std::expected<std::string, std::string> build_fixed_width_sql(const Json& props,
                                                              const std::vector<Column>& declared);

}  // namespace sorbel
