#pragma once
// The Porter stemming algorithm (M. F. Porter, "An algorithm for suffix stripping", 1980) for
// lower-case ASCII words, and `sorbel_stem_porter(VARCHAR)`, the scalar function of our
// `duckdb` program that the text-search layer indexes and queries with.

#include <string>
#include <string_view>

#include "duckdb-shell/functions/capi_functions.h"

namespace sorbel {

// The stem of `word`; words of one or two letters, and words with a byte outside a-z, are
// given back unchanged.
std::string porter_stem(std::string_view word);

bool register_stem_function(duckdb_connection connection);

}  // namespace sorbel
