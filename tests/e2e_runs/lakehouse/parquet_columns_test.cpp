// The top-level columns of Parquet files DuckDB wrote, read from their footers: names in file
// order, field ids where the writer gave them, nested columns marked; what is no Parquet footer,
// or a schema cut short, gives none. And the row counts of such files from the same footers, equal
// to DuckDB's count of every row; a footer that cannot give one is refused, naming the file.

#include "engine/base/files/parquet_columns.h"

#include <gmock/gmock.h>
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

std::string shown_tree(const std::vector<ParquetColumnNode>& nodes) {
  std::string out;
  for (const ParquetColumnNode& n : nodes) {
    static constexpr const char* kShapes[] = {"", "struct", "list", "map"};
    out += fmt::format("{}:{}", n.name, n.field_id ? std::to_string(*n.field_id) : "-");
    if (n.shape != ParquetColumnNode::Shape::primitive)
      out += fmt::format(" {}({})", kShapes[static_cast<int>(n.shape)], shown_tree(n.children));
    out += ";";
  }
  return out;
}

// The whole tree, with the ids of every level: a list's element and a map's key and value
// without the groups that encode them.
TEST(ParquetTopColumns, TheColumnTreeGivesEveryLevelsNameAndFieldId) {
  TempDir dir;
  run_duck(dir.path(),
           "COPY (SELECT {'x': 1, 'y': [{'z': 2}]} AS s, [[1]] AS l, MAP {'k': {'v': 1}} AS m, 3 AS n) TO 't.parquet' "
           "(FORMAT parquet, FIELD_IDS {s: {__duckdb_field_id: 1, x: 2, y: {__duckdb_field_id: 3, element: {z: 4}}}, "
           "l: {__duckdb_field_id: 5, element: 6}, m: {__duckdb_field_id: 7, key: 8, value: {__duckdb_field_id: 9, v: 10}}, "
           "n: 11});");
  const auto tree = parquet_column_tree(dir.path() / "t.parquet");
  ASSERT_TRUE(tree);
  EXPECT_EQ(shown_tree(*tree),
            "s:1 struct(x:2;y:3 list(element:- struct(z:4;);););l:5 list(element:6 list(element:-;););"
            "m:7 map(key:8;value:9 struct(v:10;););n:11;");
  EXPECT_FALSE(parquet_column_tree(dir.path() / "absent.parquet"));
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
  for (std::size_t keep : {std::size_t{0}, std::size_t{3}, std::size_t{12}}) {
    EXPECT_EQ(shown_columns(parquet_top_columns_of_footer(footer.substr(0, keep))), "none") << keep;
    EXPECT_FALSE(parquet_column_tree_of_footer(footer.substr(0, keep))) << keep;
  }
}

// Files DuckDB wrote, of no rows, of one row group, and of many row groups of uneven sizes and
// nested columns: the footer's count is the rows DuckDB reads from each.
TEST(ParquetFooterRowCount, CountsEveryRowGroupOfFilesDuckdbWrote) {
  TempDir dir;
  struct Case {
    const char* file;
    const char* copy;
    std::uint64_t rows;
  };
  const Case cases[] = {
      {"empty.parquet", "COPY (SELECT 1 AS a, 'x' AS b WHERE false) TO 'empty.parquet' (FORMAT parquet)", 0},
      {"one.parquet", "COPY (SELECT range AS a FROM range(10)) TO 'one.parquet' (FORMAT parquet)", 10},
      {"groups.parquet",
       "COPY (SELECT i AS a, md5(i::VARCHAR) AS h FROM range(10001) t(i)) TO 'groups.parquet' "
       "(FORMAT parquet, ROW_GROUP_SIZE 2048)",
       10001},
      {"nested.parquet",
       "COPY (SELECT i AS a, {'x': i, 'y': [i, i + 1]} AS s, MAP {'k': i} AS m FROM range(5000) t(i)) "
       "TO 'nested.parquet' (FORMAT parquet, ROW_GROUP_SIZE 2048)",
       5000},
      {"many.parquet",
       "COPY (SELECT i AS a, md5(i::VARCHAR) AS h FROM range(1000000) t(i)) TO 'many.parquet' "
       "(FORMAT parquet, ROW_GROUP_SIZE 4096)",
       1000000},
  };
  for (const Case& c : cases) {
    run_duck(dir.path(), c.copy);
    const auto counted = parquet_footer_row_count(dir.path() / c.file);
    ASSERT_TRUE(counted) << c.file << ": " << counted.error().display();
    EXPECT_EQ(*counted, c.rows) << c.file;
    EXPECT_EQ(run_duck(dir.path(), fmt::format("SELECT count(*) AS n FROM '{}'", c.file)),
              fmt::format("[{{\"n\":{}}}]\n", c.rows))
        << c.file;
  }
  // The files of several row groups have them.
  EXPECT_EQ(run_duck(dir.path(), "SELECT count(DISTINCT row_group_id) > 1 AS several FROM parquet_metadata('groups.parquet')"),
            "[{\"several\":true}]\n");
  EXPECT_EQ(run_duck(dir.path(), "SELECT count(DISTINCT row_group_id) > 100 AS many FROM parquet_metadata('many.parquet')"),
            "[{\"many\":true}]\n");
}

// The compact bytes of a FileMetaData that gives `file_rows` rows in row groups of `groups` rows.
std::string crafted_row_count_footer(std::uint64_t file_rows, const std::vector<std::uint64_t>& groups) {
  std::string out;
  out += '\x36';  // field 3, i64
  out += static_cast<char>(file_rows * 2);
  out += '\x19';  // field 4, list
  out += static_cast<char>((groups.size() << 4) | 12);
  for (std::uint64_t rows : groups) {
    out += '\x36';  // RowGroup field 3, i64
    out += static_cast<char>(rows * 2);
    out += '\0';
  }
  out += '\0';
  return out;
}

// Each footer that cannot give a count is refused, and the refusal names the file.
TEST(ParquetFooterRowCount, RefusesFootersThatCannotGiveACountNamingTheFile) {
  TempDir dir;
  run_duck(dir.path(), "COPY (SELECT range AS a, 'x' AS b FROM range(100)) TO 'good.parquet' (FORMAT parquet, ROW_GROUP_SIZE 2048)");
  const std::string good = read_text(dir.path() / "good.parquet");
  std::uint32_t length = 0;
  for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(good[good.size() - 8 + static_cast<std::size_t>(i)]);
  const std::size_t footer_at = good.size() - 8 - length;

  std::string cut_footer = good;  // zeros: the metadata ends before its first field
  cut_footer.replace(footer_at, length, std::string(length, '\0'));
  std::string garbled = good;  // the first field's header names no compact type
  garbled[footer_at] = '\x1f';
  std::string long_length = good;  // a length past the file's start
  long_length[good.size() - 5] = '\x7f';
  std::string encrypted = good;
  encrypted.replace(good.size() - 4, 4, "PARE");

  struct Case {
    const char* file;
    std::string bytes;
    const char* says;
  };
  const Case cases[] = {
      {"text.parquet", "not a parquet file at all", "is not a Parquet file"},
      {"tiny.parquet", "PAR1", "is not a Parquet file"},
      {"truncated.parquet", good.substr(0, good.size() - 3), "is not a Parquet file"},
      {"cut.parquet", cut_footer, "is cut short or is not a Parquet footer"},
      {"garbled.parquet", garbled, "is cut short or is not a Parquet footer"},
      {"long.parquet", long_length, "which the file cannot hold"},
      {"encrypted.parquet", encrypted, "has an encrypted footer"},
  };
  for (const Case& c : cases) {
    write_text(dir.path() / c.file, c.bytes);
    const fs::path file = dir.path() / c.file;
    const auto counted = parquet_footer_row_count(file);
    ASSERT_FALSE(counted) << c.file << " gave " << *counted;
    EXPECT_THAT(counted.error().message(), testing::HasSubstr(c.says)) << c.file;
    EXPECT_THAT(counted.error().message(), testing::HasSubstr(file.string())) << c.file;
  }
  const fs::path absent = dir.path() / "absent.parquet";
  ASSERT_FALSE(parquet_footer_row_count(absent));
  EXPECT_THAT(parquet_footer_row_count(absent).error().message(), testing::HasSubstr(absent.string()));

  // A footer longer than the most read: the file is sparse, so it takes no room.
  const fs::path huge = dir.path() / "huge.parquet";
  {
    const std::uint64_t footer = kMaxParquetFooterBytes + 1;
    std::string tail(8, '\0');
    for (int i = 0; i < 4; ++i) tail[static_cast<std::size_t>(i)] = static_cast<char>((footer >> (8 * i)) & 0xff);
    tail.replace(4, 4, "PAR1");
    write_text(huge, "PAR1");
    fs::resize_file(huge, footer + 16);
    std::FILE* f = std::fopen(huge.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, static_cast<long>(footer + 8), SEEK_SET);
    std::fwrite(tail.data(), 1, tail.size(), f);
    std::fclose(f);
  }
  const auto too_long = parquet_footer_row_count(huge);
  ASSERT_FALSE(too_long);
  EXPECT_THAT(too_long.error().message(), testing::HasSubstr(fmt::format("the footer of {} is", huge.string())));

  // Counts a footer's own fields cannot agree on: the file's against its row groups'.
  EXPECT_EQ(parquet_footer_row_count_of_footer(crafted_row_count_footer(9, {4, 5}), "f.parquet"), 9u);
  const auto disagree = parquet_footer_row_count_of_footer(crafted_row_count_footer(5, {4}), "f.parquet");
  ASSERT_FALSE(disagree);
  EXPECT_EQ(disagree.error().message(), "the footer of f.parquet gives 5 rows, its row groups 4");
  std::string no_groups = crafted_row_count_footer(5, {});
  no_groups.erase(2, 2);  // the num_rows alone
  EXPECT_FALSE(parquet_footer_row_count_of_footer(no_groups, "f.parquet"));
}

}  // namespace
}  // namespace sorbel::e2e
