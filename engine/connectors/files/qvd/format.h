#pragma once
// The QVD file format: an XML table header, one symbol table per field, then a bit-packed index
// of NoOfRecords records of RecordByteSize bytes. Reading and writing whole files in memory.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/exec/file_values/exact_rows.h"

namespace sorbel {

// One <QvdFieldHeader> of the header, in document order.
struct QvdFieldHeader {
  std::string name;              // FieldName
  std::uint64_t offset = 0;      // Offset of the field's symbol table from the symbol area
  std::uint64_t symbol_count = 0;  // NoOfSymbols
  std::uint64_t bit_offset = 0;  // BitOffset
  std::uint64_t bit_width = 0;   // BitWidth
  std::int64_t bias = 0;         // Bias
  std::optional<std::uint64_t> length;  // Length of the field's symbol table, when given
  bool operator==(const QvdFieldHeader&) const = default;
};

// What the reader keeps of a header.
struct QvdHeader {
  std::vector<QvdFieldHeader> fields;
  std::uint64_t records = 0;      // NoOfRecords
  std::uint64_t record_size = 0;  // RecordByteSize
  // The table-level Offset (where the record area starts, counted from the symbol area's start)
  // and Length (the record area's size), when given. A value that is not a number is an error
  // of parse_qvd_header, not a 0, since it decides where the records are read.
  std::optional<std::uint64_t> record_offset;
  std::optional<std::uint64_t> record_length;
};

// Applies one text event of the header. Inside a field header (`in_field`) "FieldName" appends
// the text untrimmed to the last field's name; "Offset", "NoOfSymbols", "BitOffset", "BitWidth",
// "Length" (unsigned, optional "+") and "Bias" (signed) take the trimmed text, ignore it when
// empty and store 0 when it does not parse. Outside, "NoOfRecords" and "RecordByteSize"
// likewise. Nothing else, and nothing addressed to the last field while there is none, has an
// effect (the table-level Offset and Length are read by parse_qvd_header).
void parse_qvd_field_header(std::vector<QvdFieldHeader>& fields, std::uint64_t& records,
                            std::uint64_t& record_size, bool in_field, std::string_view element,
                            std::string_view text);

// Parses the header text (from the file's start up to and including "</QvdTableHeader>") as XML
// events: end tags checked against start tags, text untrimmed, references resolved
// (resolve_xml_entity: an unknown one stays as written), CDATA, comments, declarations and
// empty-element tags ignored. Errors: "QVD header XML: {the parser's description}", and "QVD
// header: the table's {Offset|Length} {text} is not a number".
std::expected<QvdHeader, std::string> parse_qvd_header(std::string_view header);

// Symbols at `pos` (just after a type byte) of the file's bytes. Errors: "QVD: truncated int
// symbol", "QVD: truncated double symbol", "QVD: unterminated string symbol".
std::expected<std::int32_t, std::string> read_qvd_int_symbol(std::string_view bytes, std::size_t pos);
std::expected<double, std::string> read_qvd_double_symbol(std::string_view bytes, std::size_t pos);
// The text up to the next 0x00 (invalid UTF-8 replaced by U+FFFD) and the position after it.
std::expected<std::pair<std::string, std::size_t>, std::string> read_qvd_text_symbol(std::string_view bytes,
                                                                                      std::size_t pos);
// The float as a JSON number; null when NaN or infinite.
Json qvd_double_to_json(double value);

// The rows of a whole QVD file, one object per record, keys in field order (a repeated name
// keeps its first position and its last value).
//
// The records are read where the header puts them: at the table-level Offset past the start of
// the symbol area, NoOfRecords x RecordByteSize bytes (the table-level Length must say the
// same), and the file must end right after them. A header without the table-level Offset puts
// the records at the end of the file, and its symbol tables must then end where the records
// begin. Each field's symbols are read inside the symbol area only (and take exactly its
// Length when the header gives one); its bits lie inside the record and apart from every other
// field's; its Bias is 0, or -1 or -2 (which mark nulls); and every record's index names one of
// its symbols or is negative (null). Whatever disagrees is refused rather than read as
// scrambled or null rows.
//
// Errors are the texts the stage puts after "qvd: {path}: " ("not a QVD file: no
// </QvdTableHeader>", "QVD header is not valid UTF-8", "QVD header XML: {}", "QVD: record index
// runs past the file", "QVD: malformed (record index overlaps the symbol table)", the symbol
// readers' texts, "QVD: unknown symbol type byte {}", and the layout refusals, each naming the
// field or the sizes that disagree).
std::expected<std::vector<JsonValue>, std::string> parse_qvd_file(std::string_view bytes);

// A dual symbol: a number beside its text. The writer stores a number a float does not hold
// exactly (a DECIMAL, a HUGEINT, a UBIGINT beyond 2^53) as the nearest float with its own digits.
struct QvdDual {
  double number = 0;
  std::string text;
};

// One cell as the writer stores it: none (null), a 32-bit integer, a float, a text or a dual.
using QvdCellValue = std::variant<std::monostate, std::int32_t, double, std::string, QvdDual>;

// null: none; true/false: 1/0; an integer within 32 bits: integer; any other number: float;
// a string: text; an array or object: its compact JSON text.
QvdCellValue qvd_cell_value(const Json& value);
// A cell of `column` read exactly (query_exact_rows): a number's text as an integer within 32
// bits, else a float when the float is the number (a DOUBLE or FLOAT, whose text is the
// float's shortest; NaN and the infinities; a whole number up to 2^53), else a dual of the
// nearest float and the number's text; other kinds as qvd_cell_value.
QvdCellValue qvd_exact_cell_value(const Json& value, const ExactColumn& column);

// "i{integer}", "d{the float's bit pattern as an unsigned decimal}", "s{text}" or "u{a dual's
// text}": equal keys share a symbol. `cell` must not be none.
std::string qvd_symbol_key(const QvdCellValue& cell);

// The bytes of a QVD file holding `rows` under `columns` (a row lacking a column, or not an
// object, is null there), its header stamped with `create_time` ("2025-03-07T09:05:01").
// Error: a text value holding a NUL character, which a text symbol (ended by 0x00) cannot hold.
std::expected<std::string, std::string> build_qvd_file(const std::vector<std::string>& columns,
                                                       const std::vector<JsonValue>& rows,
                                                       std::string_view create_time);
// The same for rows read exactly, their cells by qvd_exact_cell_value. The NUL refusal names the
// row too.
std::expected<std::string, std::string> build_qvd_file(const ExactRows& rows, std::string_view create_time);

}  // namespace sorbel
