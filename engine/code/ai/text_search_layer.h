#pragma once
// xf.ai.text_search where DuckDB's fts extension cannot be loaded here: the same two scripts'
// work without the extension. The first copies the input into the staging table; the second
// builds a tokenised index in the schema fts_main_<staging> of the run database (terms as the
// extension makes them: accents stripped, lower case, every run of characters outside a-z a
// separator, English stop words dropped, Porter stems by our duckdb program's
// sorbel_stem_porter) and creates the relation with the BM25 score of every matching row
// (k 1.2, b 0.75, any query term matching), best first with a top K.

#include <string>
#include <string_view>
#include <utility>

#include "engine/base/json/value.h"

namespace sorbel {

// The two scripts for the settings of text_search_scripts (text_search_step.h).
std::pair<std::string, std::string> text_search_layer_scripts(const Json& settings, std::string_view secrets_sql,
                                                              std::string_view relation);

}  // namespace sorbel
