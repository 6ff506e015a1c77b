// The top-level columns of Parquet files DuckDB wrote, read from their footers: names in file
// order, field ids where the writer gave them, nested columns marked; what is no Parquet footer,
// or a schema cut short, gives none.

#include "engine/base/files/parquet_columns.h"

#include <gtest/gtest.h>

#include "tests/e2e_runs/lakehouse/iceberg_tables.h"

namespace sorbel::e2e {
namespace {

std::string shown_columns(const std::optional<std::vector<ParquetTopColumn>>& columns) {
  if (!columns) return "none";
  std::string out;
  for (const ParquetTopColumn& c : *columns)
    out += fmt::format("{}{}:{}{};", c.name, c.nested ? "(nested)" : "", c.field_id ? std::to_string(*c.field_id) : "-",
                       "");
  return out;
}

TEST(ParquetTopColumns, ReadTheFootersSchema) {
  TempDir dir;
  run_duck(dir.path(),
           "COPY (SELECT 1::BIGINT AS id, {'x': 1, 'y': [1, 2]} AS s, ['a'] AS l, 'v' AS \"Name\") TO 'ids.parquet' "
           "(FORMAT parquet, FIELD_IDS {id: 7, s: {__duckdb_field_id: 3, x: 4, y: 5}, l: 9, Name: 2147483546});"
           "COPY (SELECT 1 AS a, MAP {'k': 1} AS m, 2 AS b) TO 'plain.parquet' (FORMAT parquet);");
  EXPECT_EQ(shown_columns(parquet_top_columns(dir.path() / "ids.parquet")), "id:7;s(nested):3;l(nested):9;Name:2147483546;");
  EXPECT_EQ(shown_columns(parquet_top_columns(dir.path() / "plain.parquet")), "a:-;m(nested):-;b:-;");

  write_text(dir.path() / "text.parquet", "not a parquet file at all");
  EXPECT_EQ(shown_columns(parquet_top_columns(dir.path() / "text.parquet")), "none");
  EXPECT_EQ(shown_columns(parquet_top_columns(dir.path() / "absent.parquet")), "none");
}

TEST(ParquetTopColumns, AFooterCutShortGivesNone) {
  TempDir dir;
  run_duck(dir.path(), "COPY (SELECT 1 AS a, 'x' AS b) TO 'f.parquet' (FORMAT parquet, FIELD_IDS {a: 1, b: 2});");
  const std::string bytes = read_text(dir.path() / "f.parquet");
  std::uint32_t length = 0;
  for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(bytes[bytes.size() - 8 + static_cast<std::size_t>(i)]);
  const std::string footer = bytes.substr(bytes.size() - 8 - length, length);
  EXPECT_EQ(shown_columns(parquet_top_columns_of_footer(footer)), "a:1;b:2;");
  // Cut inside the schema: the version field, then part of the list.
  for (std::size_t keep : {std::size_t{0}, std::size_t{3}, std::size_t{12}})
    EXPECT_EQ(shown_columns(parquet_top_columns_of_footer(footer.substr(0, keep))), "none") << keep;
}

}  // namespace
}  // namespace sorbel::e2e
