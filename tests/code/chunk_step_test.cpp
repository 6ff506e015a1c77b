// Text chunking: the window arithmetic by a table, then the step over a real run database.

#include "engine/code/ai/chunk_step.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/code/code_test_support.h"

namespace sorbel {
namespace {

// Checks text chunking at two levels: the splitting function through a table of cases, and the
// whole step through a run database. A case gives a text, a window size and an overlap in
// characters, with the chunks expected in order. The step tests fill the table docs, call the step
// with shared settings and read out, looking at row counts, column order and the two output modes.
struct ChunkCase {
  const char* name;
  std::string text;
  std::uint64_t size, overlap;
  std::vector<std::string> chunks;
};

// The digit at position i is i modulo 10, so a window that starts at the wrong offset usually
// shows it in its content.
std::string digits(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('0' + i % 10);
  return s;
}

class ChunkSplit : public testing::TestWithParam<ChunkCase> {};

TEST_P(ChunkSplit, CutsWindowsOfCharacters) {
  const ChunkCase& c = GetParam();
  std::vector<std::string> got;
  // The chunks are views into the case's text, copied into strings for the comparison.
  for (std::string_view v : split_text_chunks(c.text, c.size, c.overlap)) got.emplace_back(v);
  EXPECT_EQ(got, c.chunks);
}

// A window moves by size minus overlap. With 1000 and 100 the starts are 0, 900 and 1800; the
// third reaches the end of 2500, so no fourth follows. With 10 and 10 the move would be 0 and is
// raised to 1, so twelve letters give three windows. Sizes count whole characters: a four-byte
// emoji is one and is never cut.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkSplit,
    testing::Values(
        ChunkCase{"size_1000_overlap_100", digits(2500), 1000, 100,
                  {digits(2500).substr(0, 1000), digits(2500).substr(900, 1000), digits(2500).substr(1800)}},
        ChunkCase{"exactly_two_windows", digits(20), 10, 0, {digits(20).substr(0, 10), digits(20).substr(10)}},
        ChunkCase{"one_character_left_over", digits(21), 10, 0,
                  {digits(21).substr(0, 10), digits(21).substr(10, 10), "0"}},
        ChunkCase{"shorter_than_a_window", "hello", 10, 0, {"hello"}},
        ChunkCase{"overlap_not_below_size_moves_by_one", "abcdefghijkl", 10, 10,
                  {"abcdefghij", "bcdefghijk", "cdefghijkl"}},
        ChunkCase{"empty_text_is_one_empty_chunk", "", 10, 0, {""}},
        ChunkCase{"size_zero_keeps_the_text", "abc", 0, 0, {"abc"}},
        ChunkCase{"emoji_is_one_character", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 2, 0,
                  {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}},
        ChunkCase{"accents_count_as_characters", "\xC3\xA9\xC3\xA9\xC3\xA9", 2, 1,
                  {"\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9"}}),
    [](const auto& i) { return std::string(i.param.name); });

class ChunkStep : public testing_support::RunDatabase {
 protected:
  Json settings(std::string_view mode) {
    Json s = Json::object();
    s["node_id"] = "out";
    s["upstream"] = "docs";
    s["input_column"] = "body";
    s["output_column"] = "chunk";
    s["mode"] = std::string(mode);
    // Four characters with one shared move the window by three: 'abcdefg' gives "abcd" and "defg".
    s["chunk_size"] = 4;
    s["chunk_overlap"] = 1;
    return s;
  }
};

TEST_F(ChunkStep, ExplodesRowsKeepsColumnsInPlaceAndChunksNonTextAsEmpty) {
  // The input has its own chunk_index, filled with 9. The step overwrites it where it stands,
  // before the appended columns. The NULL body still gives one empty chunk, so its row is not
  // lost.
  sql("CREATE TABLE docs AS SELECT * FROM (VALUES (1, 'abcdefg', 9), (2, NULL, 9)) t(id, body, chunk_index)");
  auto r = call("run_ai_chunk", settings("explode"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "ai.chunk: split 2 upstream row(s) into 3 chunk(s) -> out");
  EXPECT_EQ(rows("SELECT * FROM out ORDER BY id, chunk_index"),
            (std::vector<std::string>{
                R"({"id":1,"body":"abcdefg","chunk_index":0,"chunk":"abcd","chunk_count":2})",
                R"({"id":1,"body":"abcdefg","chunk_index":1,"chunk":"defg","chunk_count":2})",
                R"({"id":2,"body":null,"chunk_index":0,"chunk":"","chunk_count":1})"}));
}

TEST_F(ChunkStep, ArrayModeIsExactAndOtherModesExplode) {
  sql("CREATE TABLE docs AS SELECT 1 AS id, 'abcdefg' AS body");
  auto r = call("run_ai_chunk", settings("array"));
  ASSERT_TRUE(r) << r.error().display();
  // In array mode the count is of landed rows: both pieces sit in one list.
  EXPECT_EQ(*r, "ai.chunk: split 1 upstream row(s) into 1 chunk(s) -> out");
  EXPECT_EQ(rows("SELECT id, chunk FROM out"), (std::vector<std::string>{R"({"id":1,"chunk":["abcd","defg"]})"}));

  // The mode is matched with its case, so "ARRAY" falls back to exploding and gives two rows.
  r = call("run_ai_chunk", settings("ARRAY"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "ai.chunk: split 1 upstream row(s) into 2 chunk(s) -> out");
}

TEST_F(ChunkStep, EmptyInputGivesTheInputsColumnsOnlyAndCancelStopsFirst) {
  sql("CREATE TABLE docs (id INTEGER, body VARCHAR)");
  auto r = call("run_ai_chunk", settings("explode"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "ai.chunk: 0 upstream rows -> out");
  // The chunk columns are missing here, unlike in a run with rows.
  EXPECT_EQ(rows("SELECT string_agg(column_name, ',' ORDER BY column_index) AS c FROM duckdb_columns() "
                 "WHERE table_name = 'out'"),
            (std::vector<std::string>{R"({"c":"id,body"})"}));

  ctx_.cancel->store(true);
  r = call("run_ai_chunk", settings("explode"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
}

}  // namespace
}  // namespace sorbel
