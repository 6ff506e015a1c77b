#pragma once
// Prints query results as row texts (engine/base/row_text_frame.h): each row already as the
// compact JSON text the engine's readers make of the row that the JSON mode prints, and the
// message text of one column, so that a reader only has to cut the output apart.
//
// Each value is printed as the JSON mode prints it and then as the engine reads and writes it
// again: integers that fit 64 bits as they are, every other number (DECIMAL, FLOAT, big
// integers) as the double the JSON text reads as, in the writer's shortest form, NaN and the
// infinities as null, strings with invalid UTF-8 replaced as the engine replaces it in the
// output. Results with values the JSON mode prints through DuckDB's to_json, maps, keys given
// twice or very deep nesting are not taken: they are printed as JSON and read the general way.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/duckdb_capi.h"
#include "duckdb-shell/json_output.h"

namespace sorbel::shell {

//! How one result is printed as row texts.
struct RowTextLayout {
  //! Each column's quoted key and ":" ("{" before the first, "," before the others included).
  std::vector<std::string> keys;
  //! Each column's name, as valid UTF-8.
  std::vector<std::string> names;
  //! The column whose message text each record carries, if any.
  std::optional<std::size_t> message_column;
  //! The formats of the columns, with their keys and enum texts made valid UTF-8.
  std::vector<ValueFormat> formats;
  //! Whether every column is a VARCHAR, BIGINT or INTEGER, and no message column is asked for:
  //! the rows are then written the short way where their texts allow it.
  bool simple = false;
};

//! The layout for a result with these column names and formats and the message column named
//! `message_column` (empty: none; a name no column has: no message texts). Nothing when the
//! result cannot be printed as row texts.
std::optional<RowTextLayout> row_text_layout(const std::vector<std::string>& names,
                                             const std::vector<ValueFormat>& formats,
                                             std::string_view message_column);

//! Working space of append_row_text_record, kept from one row to the next.
struct RowTextScratch {
  std::string number;
  std::string message;
  //! Set when a value written holds a NaN or an infinity (written as null).
  bool non_finite = false;
};

//! A column of the chunk being printed, with what every row of it reads, taken once per chunk.
struct RowTextColumn {
  duckdb_vector vector = nullptr;
  uint64_t* validity = nullptr;
  void* data = nullptr;
};

//! The columns of `chunk`, into `columns` (one per column of the layout).
void row_text_columns(duckdb_data_chunk chunk, std::vector<RowTextColumn>& columns);

//! Appends the record of row `row` of the chunk whose columns are `columns`: its message text,
//! if any, then its row text and a line break.
void append_row_text_record(std::string& out, const RowTextLayout& layout, const std::vector<RowTextColumn>& columns,
                            idx_t row, RowTextScratch& scratch);

}  // namespace sorbel::shell
