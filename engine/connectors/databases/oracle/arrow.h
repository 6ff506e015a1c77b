#pragma once
// Oracle results as Arrow: which result columns have an Arrow type (oracle_arrow_schema), the
// column builders rows are appended to (EncodeSink), the conversion of one cell into its
// builder (read_oracle_cell) and the record batch made of the builders (oracle_build_batch).
// Standard C++ only: the Arrow writer helper, where the Oracle client feeds the Parquet writer,
// compiles it without the engine.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/arrow_c_data.h"
#include "engine/connectors/databases/oracle/client.h"
#include "engine/error.h"

namespace sorbel {

// The Arrow type of a column, one per builder kind.
enum class OracleArrowKind { Int64, Float32, Float64, Utf8, Binary, TimestampUs, Decimal128 };

// The word a kind is named by in error messages: "BIGINT", "FLOAT", "DOUBLE", "VARCHAR",
// "BLOB", "TIMESTAMP", "DECIMAL".
std::string_view oracle_arrow_kind_word(OracleArrowKind kind);

struct OracleArrowField {
  std::string name;
  OracleArrowKind kind = OracleArrowKind::Utf8;
  int precision = 0;  // Decimal128
  int scale = 0;      // Decimal128
  bool nullable = true;
  // A type measured from the data rather than declared: a value that does not fit it exactly
  // (fraction digits past the scale, more digits than the precision) fails the export instead
  // of being cut.
  bool exact = false;
  bool operator==(const OracleArrowField&) const = default;
};

// The Arrow schema of a result: one field per column in order, and the zero-based positions of
// the NUMBER and FLOAT columns whose declared type gives no usable precision, which travel as
// text until something types them.
struct OracleArrowPlan {
  std::vector<OracleArrowField> fields;
  std::vector<std::size_t> text_carried;
};

// The plan, or none when some column has no Arrow type (ROWID, large objects, time zones,
// intervals, NUMBER(p, s) with p > 38 or s > p, ...): such a result takes the row path.
// `first_unmapped` (may be null) receives the position of the column that stopped the mapping.
std::optional<OracleArrowPlan> oracle_arrow_schema(std::span<const OracleColumn> columns,
                                                   std::size_t* first_unmapped = nullptr);

// The C data interface schema of the fields: a struct of them, owned by `out` (release set).
// Utf8 and Binary are the large forms ("U", "Z"), so a batch may hold more than 2 GiB of text.
void oracle_arrow_c_schema(std::span<const OracleArrowField> fields, ArrowSchema* out);

// `text` times 10^scale as a 128-bit integer (a negative scale counts as 0): an optional sign,
// digits with at most one ".", fraction digits past the scale dropped (no rounding), missing
// ones filled with zeros. None for any other character, a second point or an overflow.
std::optional<__int128> parse_scaled_decimal(std::string_view text, int scale);

// parse_scaled_decimal for an exact field: none as well when a non-zero fraction digit lies past
// the scale or the value has more than `precision` digits.
std::optional<__int128> parse_exact_decimal(std::string_view text, int precision, int scale);

// Microseconds since 1970-01-01 00:00:00 of the parts (nanoseconds truncated); none when they
// do not form a valid date and time.
std::optional<std::int64_t> oracle_timestamp_micros(const OracleTimestampParts& parts);

// One column builder: values and a validity bitmap, for one batch at a time.
class ColumnBuilder {
 public:
  ColumnBuilder(OracleArrowField field, std::size_t rows_per_batch);
  const OracleArrowField& field() const { return field_; }
  OracleArrowKind kind() const { return field_.kind; }
  std::size_t length() const { return length_; }

  void append_null();
  void append_i64(std::int64_t v);
  void append_f32(float v);
  void append_f64(double v);
  void append_bytes(std::string_view v);  // Utf8 and Binary
  void append_decimal(__int128 v);
  // Hands the buffers over to an array (release set) and starts the next batch empty.
  void finish(ArrowArray* out);
  std::int64_t null_count() const { return null_count_; }

 private:
  void set_valid(bool valid);
  OracleArrowField field_;
  std::size_t rows_per_batch_;
  std::size_t length_ = 0;
  std::int64_t null_count_ = 0;
  std::vector<std::uint8_t> validity_;
  std::vector<std::uint8_t> values_;   // fixed-width values
  std::vector<std::int64_t> offsets_;  // Utf8 and Binary
  std::string data_;                   // Utf8 and Binary
};

// Reads one cell through the client's typed getters, converts it to the builder's kind and
// appends it (a NULL cell appends a null). Errors, Query, with the one-based column number k:
// "oracle: column {k} as {WORD}: {client error}" and "oracle: column {k} value '{text}' does
// not fit the declared DECIMAL scale {s}". A date-time that is no valid calendar value appends
// a null.
Result<void> read_oracle_cell(ColumnBuilder& builder, OracleRow& row, std::size_t column);

// The builders of one export, one per field. append_row takes the native value of each cell
// where it matches the builder and read_oracle_cell otherwise; the first failing cell's error
// ends the row (the export then ends).
class EncodeSink {
 public:
  EncodeSink(std::span<const OracleArrowField> fields, std::size_t rows_per_batch, bool timing);
  Result<void> append_row(OracleRow& row);
  std::size_t pending_rows() const { return pending_; }
  // oracle_build_batch: the builders as one struct batch (release set); the builders start
  // over. Error: Query "oracle: build arrow batch: {}" (a null in a field declared NOT NULL).
  Result<void> build_batch(ArrowArray* out);
  // Time spent appending cells, when timing is on.
  std::uint64_t encode_nanos() const { return encode_nanos_; }

 private:
  std::vector<ColumnBuilder> builders_;
  std::size_t pending_ = 0;
  bool timing_;
  std::uint64_t encode_nanos_ = 0;
};

}  // namespace sorbel
