#pragma once
// The row loop of a scalar function of one text argument.

#include <string_view>

#include "duckdb-shell/functions/capi_functions.h"
#include "duckdb-shell/json_output.h"

namespace sorbel {

// Calls `each(row, text)` for every row of the chunk's first vector that is not NULL, in order,
// and marks the output NULL where the input is. `each` returns false to stop (it has set the
// function's error).
template <class Each>
void for_each_text_row(duckdb_data_chunk input, duckdb_vector output, Each&& each) {
  const idx_t rows = duckdb_data_chunk_get_size(input);
  duckdb_vector in = duckdb_data_chunk_get_vector(input, 0);
  uint64_t* valid = duckdb_vector_get_validity(in);
  for (idx_t i = 0; i < rows; ++i) {
    if (valid && !duckdb_validity_row_is_valid(valid, i)) {
      duckdb_vector_ensure_validity_writable(output);
      duckdb_validity_set_row_invalid(duckdb_vector_get_validity(output), i);
      continue;
    }
    if (!each(i, shell::string_at(in, i))) return;
  }
}

}  // namespace sorbel
