// The QVD layout: the writer's bytes for small tables, the reader over hand-made files for what
// our writer never produces (combined symbols, odd headers, damaged files), and both together.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "engine/connectors/files/qvd/format.h"

namespace sorbel {
namespace {

// Each value becomes a record with one key. A null keeps its key, so it reaches the writer as an
// explicit null, not as a missing column.
std::vector<JsonValue> qvd_column_rows(const std::string& name, const Json& values) {
  std::vector<JsonValue> rows;
  for (const Json& v : values) rows.emplace_back(Json{{name, v}});
  return rows;
}

// Gathers the unwrapped rows in one JSON array, so a whole table is compared, or printed on
// failure, in a single step.
Json qvd_rows_json(const std::vector<JsonValue>& rows) {
  Json out = Json::array();
  for (const JsonValue& r : rows) out.push_back(r.get());
  return out;
}

// The bytes after the header's closing tag: CR LF NUL, the symbol area, the record area.
std::string qvd_body(const std::string& file) {
  // The first match is the real end of the header, because the binary areas come after it. The
  // file has to contain the tag; callers check that the build succeeded first.
  const std::string end = "</QvdTableHeader>";
  return file.substr(file.find(end) + end.size());
}

std::string qvd_hex(std::string_view bytes) {
  std::string out;
  // Going through unsigned char gives fmt a number from 0 to 255, so a byte such as 0xff prints as
  // two digits and not as a negative value.
  for (unsigned char c : bytes) out += fmt::format("{:02x} ", c);
  // Drops the trailing space. The check is needed because pop_back on an empty string is
  // undefined.
  if (!out.empty()) out.pop_back();
  return out;
}

TEST(QvdWriter, ColumnOfSevenNullSevenEight) {
  auto file = build_qvd_file({"v"}, qvd_column_rows("v", Json::array({7, nullptr, 7, 8})), "2025-03-07T09:05:01");
  ASSERT_TRUE(file.has_value()) << file.error();
  // Symbols Int 7 and Int 8; bias -2, so the stored indexes are 2, 0, 2, 3 in 2 bits.
  EXPECT_EQ(qvd_hex(qvd_body(*file)), "0d 0a 00 01 07 00 00 00 01 08 00 00 00 02 00 02 03");
  // The indentation is part of the match: Offset and Length with six spaces belong to the field,
  // those with two spaces to the table. Two Int symbols of 5 bytes make the field's Length 10,
  // which is also where the records start, and four records of one byte make the table's Length 4.
  for (const char* line :
       {"      <BitOffset>0</BitOffset>\r\n      <BitWidth>2</BitWidth>\r\n      <Bias>-2</Bias>\r\n",
        "      <NoOfSymbols>2</NoOfSymbols>\r\n      <Offset>0</Offset>\r\n      <Length>10</Length>\r\n",
        "      <Tags>\r\n        <String>$numeric</String>\r\n        <String>$integer</String>\r\n      </Tags>\r\n",
        "  <RecordByteSize>1</RecordByteSize>\r\n  <NoOfRecords>4</NoOfRecords>\r\n  <Offset>10</Offset>\r\n"
        "  <Length>4</Length>\r\n",
        "  <CreateUtcTime>2025-03-07T09:05:01</CreateUtcTime>\r\n"})
    EXPECT_NE(file->find(line), std::string::npos) << line;
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(file->rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<QvdTableHeader>\r\n", 0), 0u);

  auto back = parse_qvd_file(*file);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(qvd_rows_json(*back), Json::parse(R"([{"v":7},{"v":null},{"v":7},{"v":8}])"));
}

TEST(QvdWriter, TagsBiasAndWidthsByColumnContent) {
  struct Case {
    const char* name;
    Json values;
    const char* tags;  // the Tags element as written
    const char* bias_width;
  };
  // Without nulls the bias is 0 and indexes count from 0: three texts use 0 to 2 and need two
  // bits. The repeated 5 is stored as one symbol and still gets one bit. A column of nulls has no
  // symbols, yet keeps bias -2 and a width of one bit. Mixing numbers with text leaves the tags
  // empty.
  const std::vector<Case> cases{
      {"texts", Json::array({"a", "b", "c"}), "<Tags>\r\n        <String>$text</String>\r\n      </Tags>",
       "<BitWidth>2</BitWidth>\r\n      <Bias>0</Bias>"},
      {"int and double", Json::array({1, 2.5}), "<Tags>\r\n        <String>$numeric</String>\r\n      </Tags>",
       "<BitWidth>1</BitWidth>\r\n      <Bias>0</Bias>"},
      {"number and text", Json::array({1, "x"}), "<Tags></Tags>", "<BitWidth>1</BitWidth>\r\n      <Bias>0</Bias>"},
      {"one value", Json::array({5, 5}), "<String>$integer</String>", "<BitWidth>1</BitWidth>\r\n      <Bias>0</Bias>"},
      {"only nulls", Json::array({nullptr}), "<Tags></Tags>", "<BitWidth>1</BitWidth>\r\n      <Bias>-2</Bias>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The time argument is copied into the header as text, so a placeholder is enough where the
    // test does not look at it.
    auto file = build_qvd_file({"v"}, qvd_column_rows("v", c.values), "t");
    ASSERT_TRUE(file.has_value()) << file.error();
    EXPECT_NE(file->find(c.tags), std::string::npos) << *file;
    EXPECT_NE(file->find(c.bias_width), std::string::npos) << *file;
  }
}

TEST(QvdWriter, CellValuesAndSymbolKeys) {
  struct Case {
    Json value;
    std::string key;
  };
  const double one = 1.0;
  std::uint64_t one_bits;
  // Copying the bytes gives the bit pattern of 1.0, not its value; a double's key is that pattern
  // written as a decimal integer.
  std::memcpy(&one_bits, &one, 8);
  // Cells with equal keys share a symbol, so true and 1 fall together, while the prefix keeps Int
  // 1, Double 1.0 and the text "1" apart. Bit patterns also separate 0.0 from -0.0, whose sign bit
  // alone gives 9223372036854775808. 3000000000 is past the 32-bit maximum 2147483647 and becomes
  // a double, and the largest 64-bit number rounds to 2 to the power 64. An array is stored as its
  // compact JSON text.
  const std::vector<Case> cases{
      {1, "i1"},
      {true, "i1"},
      {false, "i0"},
      {-2147483648LL, "i-2147483648"},
      {1.0, fmt::format("d{}", one_bits)},
      {0.0, "d0"},
      {-0.0, "d9223372036854775808"},
      {3000000000LL, "d4748581863621132288"},
      {std::numeric_limits<std::uint64_t>::max(), "d4895412794951729152"},
      {"1", "s1"},
      {Json::array({1, "a"}), "s[1,\"a\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(qvd_symbol_key(qvd_cell_value(c.value)), c.key);
  }
  EXPECT_TRUE(std::holds_alternative<std::monostate>(qvd_cell_value(nullptr)));
}

TEST(QvdWriter, LayoutOfSeveralColumnsReadsBack) {
  // Widths 2 (with null), 1 (one value) and 9 (300 distinct values): offsets 0, 2, 3.
  std::vector<JsonValue> rows;
  // Column a holds null, 0 and 1, so stored indexes reach 3. Column c needs nine bits because 256
  // is less than 300, and it spans bits 3 to 11, across a byte boundary. The 12 bits in all round
  // up to two bytes.
  for (int i = 0; i < 300; ++i)
    rows.emplace_back(Json{{"a", i % 3 == 0 ? Json(nullptr) : Json(i % 2)}, {"b", "same"}, {"c", i * 1.5}});
  auto file = build_qvd_file({"a", "b", "c"}, rows, "t");
  ASSERT_TRUE(file.has_value()) << file.error();
  for (const char* text : {"<BitOffset>0</BitOffset>\r\n      <BitWidth>2</BitWidth>",
                           "<BitOffset>2</BitOffset>\r\n      <BitWidth>1</BitWidth>",
                           "<BitOffset>3</BitOffset>\r\n      <BitWidth>9</BitWidth>", "<RecordByteSize>2</RecordByteSize>"})
    EXPECT_NE(file->find(text), std::string::npos) << text;
  auto back = parse_qvd_file(*file);
  ASSERT_TRUE(back.has_value()) << back.error();
  // The loop indexes 300 rows, so a wrong count must stop the test here.
  ASSERT_EQ(back->size(), 300u);
  for (std::size_t i = 0; i < 300; ++i) {
    const Json& r = (*back)[i].get();
    ASSERT_EQ(r["a"], rows[i].get()["a"]) << i;
    ASSERT_EQ(r["b"], "same");
    // Multiples of 1.5 this small are exact in binary, so plain equality holds.
    ASSERT_EQ(r["c"], i * 1.5);
  }
}

TEST(QvdWriter, NamesTablesOfNullsAndEmptyTables) {
  auto escaped = build_qvd_file({"a<b&c"}, qvd_column_rows("a<b&c", Json::array({"x"})), "t");
  ASSERT_TRUE(escaped.has_value());
  EXPECT_NE(escaped->find("<FieldName>a&lt;b&amp;c</FieldName>"), std::string::npos);
  EXPECT_EQ(qvd_rows_json(*parse_qvd_file(*escaped)), Json::parse(R"([{"a<b&c":"x"}])"));

  // Only nulls: no symbols at all, all-zero records; the separator skip stops at the records.
  // A row that is not an object holds null in every column.
  auto nulls = build_qvd_file({"a", "b"}, {Json{{"a", nullptr}}, Json{{"b", nullptr}}, Json::array({1})}, "t");
  ASSERT_TRUE(nulls.has_value());
  // The first three bytes are the separator and the last three are the records: two columns of one
  // bit fit in one byte per row.
  EXPECT_EQ(qvd_hex(qvd_body(*nulls)), "0d 0a 00 00 00 00");
  EXPECT_EQ(qvd_rows_json(*parse_qvd_file(*nulls)),
            Json::parse(R"([{"a":null,"b":null},{"a":null,"b":null},{"a":null,"b":null}])"));

  // No rows: nine columns of one bit need two bytes per record, and there are none.
  std::vector<std::string> nine{"c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9"};
  auto empty = build_qvd_file(nine, {}, "t");
  ASSERT_TRUE(empty.has_value());
  EXPECT_NE(empty->find("<RecordByteSize>2</RecordByteSize>\r\n  <NoOfRecords>0</NoOfRecords>"), std::string::npos);
  EXPECT_EQ(qvd_hex(qvd_body(*empty)), "0d 0a 00");
  EXPECT_TRUE(parse_qvd_file(*empty)->empty());
}

// A number read exactly is stored so that it reads back as itself: a float only where the float
// is the number, else a dual symbol of the nearest float and the digits, which the reader gives
// as the digits; the symbol type byte on disk says which.
TEST(QvdWriter, ExactNumbersKeepTheirDigits) {
  struct Case {
    const char* type;
    const char* text;
    Json back;
    char symbol;
  };
  // 9007199254740992 is 2 to the power 53 and has an exact double; the next integer does not, so
  // it needs the dual symbol and comes back as text. 0.1 has no exact binary form, but its nearest
  // double reads back as 0.1, so the float is enough. Zeros at the end of a decimal are not kept:
  // 2.50 comes back as 2.5.
  const Case cases[] = {
      {"INTEGER", "-7", -7, '\x01'},
      {"BIGINT", "9007199254740992", 9007199254740992.0, '\x02'},
      {"BIGINT", "9007199254740993", "9007199254740993", '\x06'},
      {"UBIGINT", "18446744073709551615", "18446744073709551615", '\x06'},
      {"HUGEINT", "-170141183460469231731687303715884105727", "-170141183460469231731687303715884105727", '\x06'},
      {"DECIMAL(38,2)", "12345678901234567.89", "12345678901234567.89", '\x06'},
      {"DECIMAL(10,2)", "2.50", 2.5, '\x02'},
      {"DECIMAL(38,10)", "0.1000000000", 0.1, '\x02'},
      {"DOUBLE", "0.30000000000000004", 0.30000000000000004, '\x02'},
      {"DOUBLE", "1e+300", 1e300, '\x02'},
      {"DOUBLE", "nan", nullptr, '\x02'},  // the float is NaN on disk; the reader gives no JSON NaN
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.text);
    // This overload gets the cell as text together with the column's type and kind, so no digit is
    // lost in a double before the writer chooses the symbol.
    ExactRows rows;
    rows.columns.push_back({"n", c.type, ExactKind::Number});
    rows.rows.emplace_back(Json{{"n", c.text}});
    auto file = build_qvd_file(rows, "t");
    ASSERT_TRUE(file.has_value()) << file.error();
    // The extra 1 steps over the NUL after CR LF, which strlen cannot count. With one column and
    // one row, the byte found there is the type byte of the only symbol.
    const std::size_t symbols = file->find("</QvdTableHeader>\r\n") + std::strlen("</QvdTableHeader>\r\n") + 1;
    // nlohmann compares integers and floats by value, so the check of the value below could not
    // tell an Int symbol from a Double one; this byte can.
    EXPECT_EQ((*file)[symbols], c.symbol);
    auto back = parse_qvd_file(*file);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ((*back)[0].get()["n"], c.back);
  }
}

TEST(QvdWriter, TextWithNulIsRefused) {
  // The explicit length 3 keeps the NUL inside the text; built from the bare literal, the string
  // would end after "a". The error counts rows from 1, so the second value is row 2.
  auto file = build_qvd_file({"t"}, qvd_column_rows("t", Json::array({"ok", std::string("a\0b", 3)})), "t");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error(), "column t holds a text with a NUL character in row 2, which a QVD text symbol cannot store");
}

TEST(QvdHeaderFields, ElementRule) {
  std::vector<QvdFieldHeader> fields;
  // Starting at 9 shows the difference between a value that is left alone and one that is set to
  // 0.
  std::uint64_t records = 9, size = 9;
  // With no field begun there is no last entry to write to, so the call must leave the list empty.
  parse_qvd_field_header(fields, records, size, true, "FieldName", "ignored: no field yet");
  fields.emplace_back();
  // Text of one element can arrive in pieces, so names are appended and not trimmed: " Amount" and
  // " " give " Amount ". Numbers do ignore the spaces around them.
  parse_qvd_field_header(fields, records, size, true, "FieldName", " Amount");
  parse_qvd_field_header(fields, records, size, true, "FieldName", " ");
  parse_qvd_field_header(fields, records, size, true, "Bias", " -2 ");
  parse_qvd_field_header(fields, records, size, true, "BitWidth", "-1");
  parse_qvd_field_header(fields, records, size, true, "Offset", "+12");
  parse_qvd_field_header(fields, records, size, true, "NoOfSymbols", "   ");  // blank: unchanged
  // This number is above the 64-bit maximum 18446744073709551615, and the field ends with
  // BitOffset 0.
  parse_qvd_field_header(fields, records, size, true, "BitOffset", "99999999999999999999");
  parse_qvd_field_header(fields, records, size, true, "NoOfRecords", "5");  // inside a field: ignored
  parse_qvd_field_header(fields, records, size, false, "NoOfRecords", " 120 ");
  // The exponent form is not read as 1000: size falls from 9 to 0, whereas a blank text leaves a
  // value as it was.
  parse_qvd_field_header(fields, records, size, false, "RecordByteSize", "1e3");
  parse_qvd_field_header(fields, records, size, false, "bias", "4");
  EXPECT_EQ(fields.back(), (QvdFieldHeader{" Amount ", 12, 0, 0, 0, -2}));
  EXPECT_EQ(records, 120u);
  EXPECT_EQ(size, 0u);
}

TEST(QvdSymbols, Readers) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL in the string. The second result is the position after that NUL,
  // here 3, where the next symbol would begin.
  auto text = read_qvd_text_symbol("AB\0"s, 0);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, (std::pair<std::string, std::size_t>{"AB", 3}));
  EXPECT_EQ(*read_qvd_text_symbol("x\0"s, 1), (std::pair<std::string, std::size_t>{"", 2}));
  // A byte that is not valid UTF-8 becomes U+FFFD, three bytes long. The literal is split because
  // A is a hex digit and would otherwise join the escape.
  EXPECT_EQ(read_qvd_text_symbol("\xff" "A\0"s, 0)->first, "\xEF\xBF\xBD" "A");
  EXPECT_EQ(read_qvd_text_symbol("AB", 0).error(), "QVD: unterminated string symbol");
  EXPECT_EQ(read_qvd_text_symbol("AB", 2).error(), "QVD: unterminated string symbol");
  // Position 1 skips the type byte; four 0xff bytes are -1 in two's complement.
  EXPECT_EQ(*read_qvd_int_symbol("\x01\xff\xff\xff\xff", 1), -1);
  EXPECT_EQ(read_qvd_int_symbol("\x01\xff\xff\xff", 1).error(), "QVD: truncated int symbol");
  EXPECT_EQ(read_qvd_double_symbol("\x02\x00\x00\x00", 1).error(), "QVD: truncated double symbol");
  // JSON has no infinity or NaN, so both turn into null.
  EXPECT_EQ(qvd_double_to_json(std::numeric_limits<double>::infinity()), Json(nullptr));
  EXPECT_EQ(qvd_double_to_json(std::nan("")), Json(nullptr));
  EXPECT_EQ(qvd_double_to_json(2.5), Json(2.5));
}

// ----- hand-made files -----

std::string qvd_field(const std::string& name, int offset, int symbols, int bit_offset, int width, int bias) {
  // The name goes in unescaped, which lets a case supply its own references such as &amp;. No
  // Length is written, so these fields state no size for their symbols, and the nested Tags
  // element is one the reader has to pass over.
  return fmt::format(
      "<QvdFieldHeader><FieldName>{}</FieldName><Offset>{}</Offset><NoOfSymbols>{}</NoOfSymbols>"
      "<BitOffset>{}</BitOffset><BitWidth>{}</BitWidth><Bias>{}</Bias><Tags><String>$x</String></Tags>"
      "</QvdFieldHeader>",
      name, offset, symbols, bit_offset, width, bias);
}

std::string qvd_file(const std::string& fields, int records, int record_size, const std::string& symbols,
                     const std::string& record_bytes) {
  // The table gets no Offset or Length here. The binary part is appended after formatting, and the
  // separator needs its explicit length 3 because it ends in a NUL.
  return fmt::format("<?xml version=\"1.0\"?>\r\n<QvdTableHeader><!-- made by hand --><Fields>{}</Fields>"
                     "<NoOfRecords>{}</NoOfRecords><RecordByteSize>{}</RecordByteSize></QvdTableHeader>",
                     fields, records, record_size) +
         std::string("\r\n\0", 3) + symbols + record_bytes;
}

// Copies the bytes as they lie in memory, which is the file's order on a little-endian machine.
std::string qvd_le(const void* p, std::size_t n) { return std::string(static_cast<const char*>(p), n); }
// One type byte and four value bytes make 5, which is why a second field in the cases below often
// has Offset 5.
std::string qvd_int(std::int32_t v) { return "\x01" + qvd_le(&v, 4); }

// The writer's own file, cut short, lengthened or with one header number changed. The reader
// once took the records from the end of the file, so a cut file gave every row the bits of its
// neighbours: each damage must now be refused.
TEST(QvdReader, CutOrEditedWriterFilesAreRefused) {
  std::vector<JsonValue> rows;
  // 300 distinct values need nine bits per column, so a record has 18 bits in 3 bytes and the
  // record area is 900 bytes.
  for (int i = 0; i < 300; ++i) rows.emplace_back(Json{{"id", i}, {"name", fmt::format("name-{}", i)}});
  const auto written = build_qvd_file({"id", "name"}, rows, "t");
  ASSERT_TRUE(written.has_value()) << written.error();
  // 300 ids of 5 bytes and 300 names "name-0".."name-299" of their length + 2 bytes.
  std::size_t symbols = 300 * 5;
  // The 2 bytes on top of each name are its type byte and its closing NUL.
  for (int i = 0; i < 300; ++i) symbols += fmt::format("name-{}", i).size() + 2;
  const std::string table = fmt::format("  <Offset>{}</Offset>\r\n  <Length>900</Length>", symbols);
  ASSERT_NE(written->find(table), std::string::npos);

  auto edited = [&](std::string_view from, std::string_view to) {
    // Each call edits a fresh copy, so changes do not add up. Only the first match is replaced:
    // "<Bias>0</Bias>" changes the id field, which comes before name.
    std::string file = *written;
    const std::size_t at = file.find(from);
    // An ASSERT would not compile in a lambda that returns a string. A missing text is therefore
    // reported here and the replace is skipped, since replace throws at npos.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) file.replace(at, from.size(), to);
    return file;
  };
  struct Case {
    std::string name;
    std::string file;
    std::string error;  // empty: the rows come back whole
  };
  // Cutting 1000 bytes removes the 900 of records and 100 of symbols. With the table's Offset one
  // lower, the records end one byte early and leave a byte over. Moving name to bit 8 makes it
  // overlap the ids, which use bits 0 to 8.
  const std::vector<Case> cases{
      {"whole", *written, ""},
      {"cut by one byte", written->substr(0, written->size() - 1),
       "QVD: the file is cut short: it has " + std::to_string(written->size() - 1) + " bytes, but its header places " +
           std::to_string(symbols) + " bytes of symbols and 900 bytes of records"},
      {"cut into the symbols", written->substr(0, written->size() - 1000), "QVD: the file is cut short"},
      {"cut into the header", written->substr(0, 200), "not a QVD file: no </QvdTableHeader>"},
      {"a byte past the records", *written + "x", "QVD: the file has 1 bytes after the records its header describes"},
      {"table Offset one short",
       edited(table, fmt::format("  <Offset>{}</Offset>\r\n  <Length>900</Length>", symbols - 1)),
       "QVD: the file has 1 bytes after the records"},
      {"table Offset not a number", edited(table, "  <Offset>many</Offset>\r\n  <Length>900</Length>"),
       "QVD header: the table's Offset many is not a number"},
      {"table Length another size",
       edited(table, fmt::format("  <Offset>{}</Offset>\r\n  <Length>901</Length>", symbols)),
       "QVD: the header's record area Length is 901 bytes, but NoOfRecords 300 x RecordByteSize 3 is 900 bytes"},
      {"field Length another size", edited("<Length>1500</Length>", "<Length>1499</Length>"),
       "QVD: field \"id\": its 300 symbols take 1500 bytes, but its Length says 1499"},
      {"name bits moved onto the ids", edited("<BitOffset>9</BitOffset>", "<BitOffset>8</BitOffset>"),
       "QVD: fields \"id\" and \"name\" claim the same record bits (0+9 and 8+9)"},
      {"bias that marks no null", edited("<Bias>0</Bias>", "<Bias>7</Bias>"),
       "QVD: field \"id\": Bias 7 is not one a QVD index uses"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto back = parse_qvd_file(c.file);
    if (c.error.empty()) {
      ASSERT_TRUE(back.has_value()) << back.error();
      ASSERT_EQ(back->size(), 300u);
      // The last row has the highest index in both columns, so it depends on the full width of
      // each.
      EXPECT_EQ((*back)[299].get(), (Json{{"id", 299}, {"name", "name-299"}}));
      continue;
    }
    ASSERT_FALSE(back.has_value()) << qvd_rows_json(*back).dump().substr(0, 200);
    // Only the beginning has to match, so a case may leave out the later part of a message.
    EXPECT_TRUE(back.error().starts_with(c.error)) << back.error();
  }
}

TEST(QvdReader, HandMadeFiles) {
  using namespace std::string_literals;
  const std::int32_t days = 45322;
  const double nan = std::nan("");
  struct Case {
    const char* name;
    std::string file;
    std::string expected;  // JSON rows, or the error text
  };
  // For combined symbols the text wins if it is not empty, otherwise the number counts, and NaN
  // gives null. With bias -2 the stored 0 and 1 become -2 and -1, both null, and 2 becomes symbol
  // 0. Width 0 takes no bits and points at symbol 0. Where a name occurs twice, the later field's
  // value stays. An unknown reference such as &nbsp; is kept as written. 100 records of 3 bytes,
  // counted back from the end, reach into the header, while 1000 bytes reach past the start of the
  // file.
  const std::vector<Case> cases{
      {"combined symbols", qvd_file(qvd_field("d", 0, 4, 0, 2, 0), 4, 1,
                                    "\x05"s + qvd_le(&days, 4) + "2024-01-31\0"s + "\x05"s + qvd_le(&days, 4) + "\0"s +
                                        "\x06"s + qvd_le(&nan, 8) + "\0"s + "\x04\xc3\xa9t\xe9\0"s,
                                    "\x00\x01\x02\x03"s),
       R"([{"d":"2024-01-31"},{"d":45322},{"d":null},{"d":"ét\ufffd"}])"},
      {"bias -2 and width 0", qvd_file(qvd_field("a", 0, 1, 0, 2, -2) + qvd_field("z", 5, 1, 2, 0, 0), 3, 1,
                                       qvd_int(1) + qvd_int(2), "\x00\x01\x02"s),
       R"([{"a":null,"z":2},{"a":null,"z":2},{"a":1,"z":2}])"},
      {"names with references and twice",
       qvd_file(qvd_field("A&amp;B", 0, 1, 0, 1, 0) + qvd_field("x&nbsp;y&#65;", 0, 1, 1, 1, 0) +
                    qvd_field("A&amp;B", 5, 1, 2, 1, 0),
                1, 1, qvd_int(1) + qvd_int(2), "\x00"s),
       R"([{"A&B":2,"x&nbsp;yA":1}])"},
      // Without the table's Offset the records are the file's last bytes, so the symbol tables
      // must end where they begin: a cut file takes its records from inside the symbols.
      {"cut without the table's Offset",
       qvd_file(qvd_field("a", 0, 2, 0, 1, 0), 2, 1, qvd_int(1) + qvd_int(2), "\x00"s),
       "QVD: truncated int symbol (field \"a\")"},
      {"symbols short of the records", qvd_file(qvd_field("a", 0, 1, 0, 1, 0), 1, 1, qvd_int(1) + "\x09"s, "\x00"s),
       "QVD: the symbol tables end at byte "},
      {"index past its table", qvd_file(qvd_field("a", 0, 1, 0, 2, 0), 2, 1, qvd_int(9), "\x00\x03"s),
       "QVD: record 1 points at symbol 3 of field \"a\", which has 1 symbol(s)"},
      {"bit width past 64", qvd_file(qvd_field("w", 0, 1, 0, 70, -2), 1, 9, qvd_int(1), std::string(9, '\0')),
       "QVD: field \"w\": BitWidth 70 is wider than the 64 bits an index can have"},
      {"bits past the record", qvd_file(qvd_field("p", 0, 1, 40, 3, 0), 1, 1, qvd_int(1), "\x00"s),
       "QVD: field \"p\": BitOffset 40 and BitWidth 3 reach past the 8-bit record (RecordByteSize 1)"},
      {"fields sharing bits", qvd_file(qvd_field("a", 0, 1, 0, 2, 0) + qvd_field("b", 5, 1, 1, 2, 0), 1, 1,
                                       qvd_int(1) + qvd_int(2), "\x00"s),
       "QVD: fields \"a\" and \"b\" claim the same record bits (0+2 and 1+2)"},
      {"bias below the null marks", qvd_file(qvd_field("a", 0, 1, 0, 2, -3), 1, 1, qvd_int(1), "\x03"s),
       "QVD: field \"a\": Bias -3 is not one a QVD index uses"},
      {"no records", qvd_file(qvd_field("a", 0, 0, 0, 1, 0), 0, 1, "", ""), "[]"},
      {"unknown type", qvd_file(qvd_field("a", 0, 1, 0, 1, 0), 1, 1, "\x03"s, "\x00"s),
       "QVD: unknown symbol type byte 3"},
      {"symbol table past the end", qvd_file(qvd_field("a", 50, 1, 0, 1, 0), 1, 1, qvd_int(1), "\x00"s),
       "QVD: field \"a\": symbol table truncated (its Offset 50 is past the symbol area)"},
      {"truncated int", qvd_file(qvd_field("a", 0, 1, 0, 1, 0), 1, 1, "\x01\x01"s, "\x00"s),
       "QVD: truncated int symbol"},
      {"records past the file", qvd_file(qvd_field("a", 0, 1, 0, 1, 0), 1000, 1, qvd_int(1), "\x00"s),
       "QVD: record index runs past the file"},
      {"records over the header", qvd_file(qvd_field("a", 0, 1, 0, 1, 0), 100, 3, "", "\x00"s),
       "QVD: malformed (record index overlaps the symbol table)"},
      {"no header end", "<QvdTableHeader>", "not a QVD file: no </QvdTableHeader>"},
      {"short", "</QvdTableHeade", "not a QVD file: no </QvdTableHeader>"},
      {"header not UTF-8", "<QvdTableHeader>\xff</QvdTableHeader>\0"s, "QVD header is not valid UTF-8"},
      {"header badly nested", "<QvdTableHeader><Fields></QvdTableHeader>", "QVD header XML: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = parse_qvd_file(c.file);
    // Expected rows are a JSON array, and no expected error text begins with a bracket, so the
    // first character decides which outcome is checked.
    if (c.expected.starts_with("[")) {
      ASSERT_TRUE(rows.has_value()) << rows.error();
      EXPECT_EQ(qvd_rows_json(*rows), Json::parse(c.expected));
    } else {
      ASSERT_FALSE(rows.has_value()) << qvd_rows_json(*rows).dump();
      // A prefix test again: texts such as "QVD header XML: " stop before the part that depends on
      // the parser or on exact byte counts.
      EXPECT_EQ(rows.error().rfind(c.expected, 0), 0u) << rows.error();
    }
  }
}

}  // namespace
}  // namespace sorbel
