#pragma once
// xf.ai.text_search: ranks the upstream rows against a keyword query with a BM25 index of
// DuckDB's fts extension. No rows pass through the engine: two DuckDB scripts do the work in
// the run database.

#include <string>
#include <string_view>
#include <utility>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// The two scripts for `settings` (input, id_column, text_columns, query, output_column,
// index_name, optional top_k): the first copies the input into the staging table, the second
// indexes it and creates `relation` with the score column. Each begins with `secrets_sql` and
// the fts extension's load statement, since every DuckDB run is a new session.
std::pair<std::string, std::string> text_search_scripts(const Json& settings, std::string_view secrets_sql,
                                                        std::string_view relation);

// Runs both scripts; the summary is what DuckDB printed for the second. DuckDB's errors are
// returned unchanged.
Result<std::string> run_ai_text_search(const NativeCall& call);

}  // namespace sorbel
