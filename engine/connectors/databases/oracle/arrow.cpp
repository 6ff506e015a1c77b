/*
 * Turns rows from the Oracle client into Arrow record batches that pass through the Arrow C data
 * interface. oracle_arrow_schema first picks an Arrow kind for each result column, or gives up on
 * the whole result. EncodeSink then keeps one ColumnBuilder per field and takes rows through
 * append_row, copying a cell straight in when its native kind matches and sending it to
 * read_oracle_cell when it does not. build_batch moves the filled buffers into a struct array and
 * leaves the builders empty for the next batch. Exported schemas and arrays each own a heap block
 * through private_data, which their release callback frees.
 */
#include "engine/connectors/databases/oracle/arrow.h"

#include <chrono>
#include <algorithm>
#include <cstring>
#include <limits>

namespace sorbel {

namespace {

// Columns are counted from 0 in the code and from 1 in messages, so column 0 is reported as "1".
std::string ora_column_number(std::size_t column) { return std::to_string(column + 1); }

EngineError ora_cell_error(std::size_t column, OracleArrowKind kind, std::string_view why) {
  return EngineError::query("oracle: column " + ora_column_number(column) + " as " +
                            std::string(oracle_arrow_kind_word(kind)) + ": " + std::string(why));
}

EngineError ora_decimal_error(std::size_t column, std::string_view text, int scale) {
  return EngineError::query("oracle: column " + ora_column_number(column) + " value '" + std::string(text) +
                            "' does not fit the declared DECIMAL scale " + std::to_string(scale));
}

// Arrow's string type requires valid UTF-8, so text is checked before it is appended. Each pass
// decodes one code point: the lead byte gives n, the number of continuation bytes, and the first
// bits of cp.
bool ora_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      // Reached by a stray continuation byte (0x80 to 0xBF) and by lead bytes from 0xF8 up.
      return false;
    }
    // The lead byte and its n continuation bytes must all be present. A two-byte lead as the last
    // byte leaves 1 <= 1 and fails here, before s[i + k] could read past the end.
    if (s.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Well-formed bits can still be illegal: C0 80 decodes to 0, an overlong form, and ED A0 80
    // decodes to 0xD800, a surrogate. Values above 0x10FFFF are refused too.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t ora_days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last. 1970-01-01 becomes y 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
  // 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates toward zero, so 399 is taken off a negative year to round down: year -1
  // gives era -1 and yoe 399, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool ora_leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// ---- The owned C schema ----

struct OraSchemaPrivate {
  // The ArrowSchema holds bare pointers into these strings, so they must neither change nor move
  // until release.
  std::string format, name;
  std::vector<ArrowSchema*> child_pointers;
  std::vector<ArrowSchema> children;
};

// Releases the children before deleting the block that stores them. The ArrowSchema struct itself
// belongs to the caller and is not freed; a null release marks it as released, which makes a
// second call do nothing.
void ora_release_schema(ArrowSchema* s) {
  if (s == nullptr || s->release == nullptr) return;
  auto* p = static_cast<OraSchemaPrivate*>(s->private_data);
  for (ArrowSchema& child : p->children)
    if (child.release) child.release(&child);
  delete p;
  s->release = nullptr;
}

// Overwrites `out` without releasing it, so it must not hold a live schema. The strings are moved
// into the private block first and c_str() is taken after that, since a short string may keep its
// characters inside the string object.
void ora_fill_schema(ArrowSchema* out, std::string format, std::string name, bool nullable) {
  auto* p = new OraSchemaPrivate;
  p->format = std::move(format);
  p->name = std::move(name);
  *out = ArrowSchema{};
  out->format = p->format.c_str();
  out->name = p->name.c_str();
  out->flags = nullable ? ARROW_FLAG_NULLABLE : 0;
  out->release = ora_release_schema;
  out->private_data = p;
}

// The format must agree with the bytes ColumnBuilder writes: "U" and "Z" go with 64-bit offsets,
// and "tsu:" means microseconds with an empty time zone. A decimal of precision 10 and scale 2
// gives "d:10,2".
std::string ora_field_format(const OracleArrowField& f) {
  switch (f.kind) {
    case OracleArrowKind::Int64: return "l";
    case OracleArrowKind::Float32: return "f";
    case OracleArrowKind::Float64: return "g";
    case OracleArrowKind::Utf8: return "U";
    case OracleArrowKind::Binary: return "Z";
    case OracleArrowKind::TimestampUs: return "tsu:";
    case OracleArrowKind::Decimal128: return "d:" + std::to_string(f.precision) + "," + std::to_string(f.scale);
  }
  return "U";
}

// ---- Arrays ----

struct OraArrayPrivate {
  // `buffers` and `child_pointers` point into the other members, so those must not be resized once
  // the pointers have been taken.
  std::vector<std::uint8_t> validity, values;
  std::vector<std::int64_t> offsets;
  std::string data;
  std::vector<const void*> buffers;
  std::vector<ArrowArray> children;
  std::vector<ArrowArray*> child_pointers;
};

// Works for both a column array and the struct batch; a column has no children, so the loop does
// nothing there. The children live inside the private block and must be released before it is
// deleted.
void ora_release_array(ArrowArray* a) {
  if (a == nullptr || a->release == nullptr) return;
  auto* p = static_cast<OraArrayPrivate*>(a->private_data);
  for (ArrowArray& child : p->children)
    if (child.release) child.release(&child);
  delete p;
  a->release = nullptr;
}

}  // namespace

std::string_view oracle_arrow_kind_word(OracleArrowKind kind) {
  switch (kind) {
    case OracleArrowKind::Int64: return "BIGINT";
    case OracleArrowKind::Float32: return "FLOAT";
    case OracleArrowKind::Float64: return "DOUBLE";
    case OracleArrowKind::Utf8: return "VARCHAR";
    case OracleArrowKind::Binary: return "BLOB";
    case OracleArrowKind::TimestampUs: return "TIMESTAMP";
    case OracleArrowKind::Decimal128: return "DECIMAL";
  }
  return "VARCHAR";
}

std::optional<OracleArrowPlan> oracle_arrow_schema(std::span<const OracleColumn> columns, std::size_t* first_unmapped) {
  OracleArrowPlan plan;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const OracleColumn& c = columns[i];
    // Utf8 is the starting kind, and the text-carried NUMBER and FLOAT columns keep it. `exact`
    // stays false, so decimals planned here drop fraction digits past the scale.
    OracleArrowField f{c.name, OracleArrowKind::Utf8, 0, 0, c.nullable};
    bool mapped = true;
    switch (c.type) {
      case OracleType::Varchar2:
      case OracleType::NVarchar2:
      case OracleType::Char:
      case OracleType::NChar: f.kind = OracleArrowKind::Utf8; break;
      case OracleType::Raw: f.kind = OracleArrowKind::Binary; break;
      case OracleType::BinaryFloat: f.kind = OracleArrowKind::Float32; break;
      case OracleType::BinaryDouble: f.kind = OracleArrowKind::Float64; break;
      case OracleType::Date:
      case OracleType::Timestamp: f.kind = OracleArrowKind::TimestampUs; break;
      case OracleType::Float: plan.text_carried.push_back(i); break;
      case OracleType::Number: {
        const int p = c.precision, s = c.scale;
        // No precision, or a negative scale, leaves nothing to build a decimal type from, so the
        // column travels as text.
        if (p == 0 || s < 0) {
          plan.text_carried.push_back(i);
        } else if (s == 0 && p >= 1 && p <= 18) {
          f.kind = OracleArrowKind::Int64;
        } else if (p >= 1 && p <= 38 && s >= 0 && s <= p) {
          f.kind = OracleArrowKind::Decimal128;
          f.precision = p;
          f.scale = s;
        } else {
          mapped = false;
        }
        break;
      }
      default: mapped = false; break;
    }
    if (!mapped) {
      // One unmapped column discards the whole plan. The position is written only in this case, so
      // the caller's variable is left unchanged on success.
      if (first_unmapped != nullptr) *first_unmapped = i;
      return std::nullopt;
    }
    plan.fields.push_back(std::move(f));
  }
  return plan;
}

void oracle_arrow_c_schema(std::span<const OracleArrowField> fields, ArrowSchema* out) {
  ora_fill_schema(out, "+s", "", false);
  auto* p = static_cast<OraSchemaPrivate*>(out->private_data);
  // Sized once before the loop, because growing the vector later would invalidate the child
  // pointers collected from it.
  p->children.resize(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    ora_fill_schema(&p->children[i], ora_field_format(fields[i]), fields[i].name, fields[i].nullable);
    p->child_pointers.push_back(&p->children[i]);
  }
  out->n_children = static_cast<std::int64_t>(fields.size());
  out->children = p->child_pointers.empty() ? nullptr : p->child_pointers.data();
}

// Collects the digits as one integer, then pads to the scale. "-12.5" at scale 2 gathers 125 with
// one fraction digit, is padded once to 1250 and returns -1250. Spaces, tabs and line breaks
// around the text are ignored.
std::optional<__int128> parse_scaled_decimal(std::string_view text, int scale) {
  if (scale < 0) scale = 0;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The largest 128-bit signed value, 2^127 - 1. The magnitude never exceeds it, so negating at
  // the end cannot overflow.
  constexpr __int128 kMax = ~(static_cast<__int128>(1) << 127);
  __int128 value = 0;
  bool point = false, any_digit = false;
  int fraction = 0;
  for (char c : text) {
    if (c == '.') {
      if (point) return std::nullopt;
      point = true;
      continue;
    }
    // Exponent forms such as "1E5" are refused here as well.
    if (c < '0' || c > '9') return std::nullopt;
    any_digit = true;
    if (point) {
      // Dropped digits are still checked to be digits, so "0.999" at scale 2 gives 99 while
      // "0.99x" gives none.
      if (fraction >= scale) continue;  // beyond the scale: dropped
      ++fraction;
    }
    const int d = c - '0';
    // Tested before multiplying, since signed overflow is undefined and could not be detected
    // afterwards.
    if (value > (kMax - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  // Catches empty text, a lone sign and a lone point.
  if (!any_digit) return std::nullopt;
  for (; fraction < scale; ++fraction) {
    if (value > kMax / 10) return std::nullopt;
    value *= 10;
  }
  return negative ? -value : value;
}

// Lets parse_scaled_decimal check the syntax, then looks at what it dropped. At scale 1, "12.50"
// passes as 125 because only a zero was cut, while "12.55" gives none.
std::optional<__int128> parse_exact_decimal(std::string_view text, int precision, int scale) {
  auto value = parse_scaled_decimal(text, scale);
  if (!value) return value;
  const std::size_t point = text.find('.');
  if (point != std::string_view::npos) {
    std::size_t fraction = 0;
    for (std::size_t i = point + 1; i < text.size(); ++i) {
      // parse_scaled_decimal trimmed its own view, so `text` may still end in blanks; they are
      // skipped and not counted as fraction digits.
      if (text[i] < '0' || text[i] > '9') continue;
      if (++fraction > static_cast<std::size_t>(std::max(scale, 0)) && text[i] != '0') return std::nullopt;
    }
  }
  __int128 magnitude = *value < 0 ? -*value : *value;
  int digits = 0;
  // Counts the digits of the scaled integer, so leading zeros do not count: 0.05 at scale 2 is 5,
  // one digit, and zero has none.
  while (magnitude > 0) {
    magnitude /= 10;
    ++digits;
  }
  if (digits > precision) return std::nullopt;
  return value;
}

// Rejects a part out of range, February 29 outside a leap year and second 60. Both callers store a
// null for an empty result.
std::optional<std::int64_t> oracle_timestamp_micros(const OracleTimestampParts& p) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (p.month < 1 || p.month > 12 || p.day < 1) return std::nullopt;
  const unsigned days_in_month = p.month == 2 && ora_leap_year(p.year) ? 29 : kDays[p.month - 1];
  if (p.day > days_in_month || p.hour > 23 || p.minute > 59 || p.second > 59 || p.nanosecond > 999'999'999)
    return std::nullopt;
  const std::int64_t days = ora_days_from_civil(p.year, p.month, p.day);
  const std::int64_t seconds = days * 86400 + p.hour * 3600 + p.minute * 60 + p.second;
  // The fraction is added forward even before 1970: 1969-12-31 23:59:59.5 is day -1 and second -1,
  // giving -1000000 + 500000 = -500000.
  return seconds * 1'000'000 + static_cast<std::int64_t>(p.nanosecond / 1000);
}

// ---- ColumnBuilder ----

ColumnBuilder::ColumnBuilder(OracleArrowField field, std::size_t rows_per_batch)
    : field_(std::move(field)), rows_per_batch_(rows_per_batch) {
  // One bit per row, rounded up to whole bytes: 1001 rows need 126. The reservations only save
  // reallocation, and a batch may grow past them.
  validity_.reserve((rows_per_batch + 7) / 8);
  switch (field_.kind) {
    case OracleArrowKind::Utf8:
    case OracleArrowKind::Binary:
      offsets_.reserve(rows_per_batch + 1);
      // Variable-width columns need one more offset than rows. Value k spans offsets k to k + 1,
      // so the first offset must exist before any append.
      offsets_.push_back(0);
      data_.reserve(rows_per_batch * 16);
      break;
    case OracleArrowKind::Float32: values_.reserve(rows_per_batch * 4); break;
    case OracleArrowKind::Decimal128: values_.reserve(rows_per_batch * 16); break;
    default: values_.reserve(rows_per_batch * 8); break;
  }
}

// Closes the row, so each append calls it exactly once. Bits fill from the lowest up: the ninth
// row finds length_ at 8, starts a new byte and uses its bit 0.
void ColumnBuilder::set_valid(bool valid) {
  if (length_ % 8 == 0) validity_.push_back(0);
  if (valid) validity_.back() |= static_cast<std::uint8_t>(1u << (length_ % 8));
  else ++null_count_;
  ++length_;
}

// A null still takes its slot, zero bytes of the column's width or a repeated offset, so that
// later rows keep their positions.
void ColumnBuilder::append_null() {
  switch (field_.kind) {
    case OracleArrowKind::Utf8:
    case OracleArrowKind::Binary: offsets_.push_back(offsets_.back()); break;
    case OracleArrowKind::Float32: values_.insert(values_.end(), 4, 0); break;
    case OracleArrowKind::Decimal128: values_.insert(values_.end(), 16, 0); break;
    default: values_.insert(values_.end(), 8, 0); break;
  }
  set_valid(false);
}

// Also used for timestamps, as microseconds. The append methods do not check the field's kind, so
// the caller must choose the one whose width matches it.
void ColumnBuilder::append_i64(std::int64_t v) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(&v);
  values_.insert(values_.end(), b, b + 8);
  set_valid(true);
}

void ColumnBuilder::append_f32(float v) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(&v);
  values_.insert(values_.end(), b, b + 4);
  set_valid(true);
}

void ColumnBuilder::append_f64(double v) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(&v);
  values_.insert(values_.end(), b, b + 8);
  set_valid(true);
}

void ColumnBuilder::append_bytes(std::string_view v) {
  data_.append(v);
  offsets_.push_back(static_cast<std::int64_t>(data_.size()));
  set_valid(true);
}

void ColumnBuilder::append_decimal(__int128 v) {
  // Little-endian two's complement, as Arrow's decimal128 holds it on this platform.
  const auto* b = reinterpret_cast<const std::uint8_t*>(&v);
  values_.insert(values_.end(), b, b + 16);
  set_valid(true);
}

void ColumnBuilder::finish(ArrowArray* out) {
  auto* p = new OraArrayPrivate;
  *out = ArrowArray{};
  out->length = static_cast<std::int64_t>(length_);
  out->null_count = null_count_;
  p->validity = std::move(validity_);
  const bool var = field_.kind == OracleArrowKind::Utf8 || field_.kind == OracleArrowKind::Binary;
  // Arrow allows the validity buffer to be absent when a column has no nulls.
  p->buffers.push_back(null_count_ > 0 ? p->validity.data() : nullptr);
  if (var) {
    // The containers are moved before data() is taken. A short string may store its bytes inside
    // the object, so a pointer taken from data_ earlier could point back into the builder.
    p->offsets = std::move(offsets_);
    p->data = std::move(data_);
    p->buffers.push_back(p->offsets.data());
    p->buffers.push_back(p->data.data());
  } else {
    p->values = std::move(values_);
    p->buffers.push_back(p->values.data());
  }
  out->n_buffers = static_cast<std::int64_t>(p->buffers.size());
  out->buffers = p->buffers.data();
  out->release = ora_release_array;
  out->private_data = p;

  // The moved-from containers are reset to a known empty state, and variable-width columns get
  // their leading zero offset back, so appending can go on at once.
  length_ = 0;
  null_count_ = 0;
  validity_ = {};
  values_ = {};
  offsets_ = {};
  data_ = {};
  validity_.reserve((rows_per_batch_ + 7) / 8);
  if (var) {
    offsets_.reserve(rows_per_batch_ + 1);
    offsets_.push_back(0);
    data_.reserve(rows_per_batch_ * 16);
  } else {
    values_.reserve(rows_per_batch_ * (field_.kind == OracleArrowKind::Decimal128 ? 16
                                       : field_.kind == OracleArrowKind::Float32 ? 4
                                                                                 : 8));
  }
}

// ---- Cells ----

Result<void> read_oracle_cell(ColumnBuilder& builder, OracleRow& row, std::size_t column) {
  const OracleArrowKind kind = builder.kind();
  auto native = row.cell(column);
  if (!native) return std::unexpected(ora_cell_error(column, kind, native.error()));
  // Nulls are handled before the typed getters are called, whatever the builder's kind.
  if (native->kind == OracleNativeKind::Null) {
    builder.append_null();
    return {};
  }
  switch (kind) {
    case OracleArrowKind::Int64: {
      auto v = row.as_i64(column);
      if (!v) return std::unexpected(ora_cell_error(column, kind, v.error()));
      builder.append_i64(*v);
      return {};
    }
    case OracleArrowKind::Float64: {
      auto v = row.as_f64(column);
      if (!v) return std::unexpected(ora_cell_error(column, kind, v.error()));
      builder.append_f64(*v);
      return {};
    }
    case OracleArrowKind::Utf8: {
      auto v = row.as_text(column);
      if (!v) return std::unexpected(ora_cell_error(column, kind, v.error()));
      if (!ora_valid_utf8(*v)) return std::unexpected(ora_cell_error(column, kind, "the text is not valid UTF-8"));
      builder.append_bytes(*v);
      return {};
    }
    case OracleArrowKind::Binary: {
      auto v = row.as_bytes(column);
      if (!v) return std::unexpected(ora_cell_error(column, kind, v.error()));
      builder.append_bytes(*v);
      return {};
    }
    case OracleArrowKind::Decimal128: {
      auto v = row.as_text(column);
      if (!v) return std::unexpected(ora_cell_error(column, kind, v.error()));
      const OracleArrowField& f = builder.field();
      auto scaled = f.exact ? parse_exact_decimal(*v, f.precision, f.scale) : parse_scaled_decimal(*v, f.scale);
      if (!scaled) return std::unexpected(ora_decimal_error(column, *v, f.scale));
      builder.append_decimal(*scaled);
      return {};
    }
    // Converts from the native cell by its kind, and text forms go through as_f64. Narrowing to
    // float may lose precision.
    case OracleArrowKind::Float32: {
      const OracleCell& c = *native;
      switch (c.kind) {
        case OracleNativeKind::Int64: builder.append_f32(static_cast<float>(c.i64)); return {};
        case OracleNativeKind::UInt64: builder.append_f32(static_cast<float>(c.u64)); return {};
        case OracleNativeKind::Float32: builder.append_f32(c.f32); return {};
        case OracleNativeKind::Float64: builder.append_f32(static_cast<float>(c.f64)); return {};
        case OracleNativeKind::Text:
        case OracleNativeKind::NumberText:
        case OracleNativeKind::Clob: {
          auto v = row.as_f64(column);
          if (!v) return std::unexpected(ora_cell_error(column, kind, v.error()));
          builder.append_f32(static_cast<float>(*v));
          return {};
        }
        default:
          return std::unexpected(ora_cell_error(column, kind, "the value cannot be read as a floating-point number"));
      }
    }
    case OracleArrowKind::TimestampUs: {
      const OracleCell& c = *native;
      OracleTimestampParts parts;
      if (c.kind == OracleNativeKind::Timestamp) {
        parts = c.timestamp;
      } else if (c.kind == OracleNativeKind::Text || c.kind == OracleNativeKind::Clob) {
        auto v = row.as_timestamp(column);
        if (!v) return std::unexpected(ora_cell_error(column, kind, v.error()));
        parts = *v;
      } else {
        return std::unexpected(ora_cell_error(column, kind, "the value cannot be read as a date and time"));
      }
      // Parts that form no valid date become a null, whereas text the client cannot read as a
      // timestamp has already returned an error above.
      if (auto micros = oracle_timestamp_micros(parts)) builder.append_i64(*micros);
      else builder.append_null();
      return {};
    }
  }
  return {};
}

// ---- EncodeSink ----

EncodeSink::EncodeSink(std::span<const OracleArrowField> fields, std::size_t rows_per_batch, bool timing)
    : timing_(timing) {
  builders_.reserve(fields.size());
  // Builder i serves column i of the row, so the fields must be in the order of the result
  // columns.
  for (const OracleArrowField& f : fields) builders_.emplace_back(f, rows_per_batch);
}

// If a cell fails, the builders before it have already taken a value and the rest have not. Their
// lengths then differ, so no batch may be built after an error.
Result<void> EncodeSink::append_row(OracleRow& row) {
  std::chrono::steady_clock::time_point started;
  if (timing_) started = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < builders_.size(); ++i) {
    ColumnBuilder& b = builders_[i];
    auto native = row.cell(i);
    if (!native) return std::unexpected(ora_cell_error(i, b.kind(), native.error()));
    const OracleCell& c = *native;
    bool taken = true;
    switch (c.kind) {
      case OracleNativeKind::Null: b.append_null(); break;
      case OracleNativeKind::Int64:
        if (b.kind() == OracleArrowKind::Int64) b.append_i64(c.i64);
        else taken = false;
        break;
      case OracleNativeKind::Float32:
        if (b.kind() == OracleArrowKind::Float32) b.append_f32(c.f32);
        else taken = false;
        break;
      case OracleNativeKind::Float64:
        if (b.kind() == OracleArrowKind::Float64) b.append_f64(c.f64);
        else taken = false;
        break;
      case OracleNativeKind::Text:
        // Invalid UTF-8 is left to read_oracle_cell, which reads the cell again and produces the
        // error message.
        if (b.kind() == OracleArrowKind::Utf8 && ora_valid_utf8(c.bytes)) b.append_bytes(c.bytes);
        else taken = false;
        break;
      case OracleNativeKind::Raw:
        if (b.kind() == OracleArrowKind::Binary) b.append_bytes(c.bytes);
        else taken = false;
        break;
      case OracleNativeKind::Timestamp:
        if (b.kind() == OracleArrowKind::TimestampUs) {
          if (auto micros = oracle_timestamp_micros(c.timestamp)) b.append_i64(*micros);
          else b.append_null();
        } else {
          taken = false;
        }
        break;
      case OracleNativeKind::NumberText:
        if (b.kind() == OracleArrowKind::Decimal128) {
          const OracleArrowField& f = b.field();
          auto scaled = f.exact ? parse_exact_decimal(c.bytes, f.precision, f.scale) : parse_scaled_decimal(c.bytes, f.scale);
          if (!scaled) return std::unexpected(ora_decimal_error(i, c.bytes, f.scale));
          b.append_decimal(*scaled);
        } else if (b.kind() == OracleArrowKind::Utf8) {
          b.append_bytes(c.bytes);  // a text-carried NUMBER: its text as the client gave it
        } else {
          taken = false;
        }
        break;
      default: taken = false; break;
    }
    // Handles the pairs not matched above, such as an integer cell in a Float64 column, by
    // converting through the typed getters.
    if (!taken) TRY(read_oracle_cell(b, row, i));
  }
  // Counted only once every builder has taken its cell, so pending_ equals the length of each
  // column and can serve as the batch length.
  ++pending_;
  if (timing_)
    encode_nanos_ += static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count());
  return {};
}

Result<void> EncodeSink::build_batch(ArrowArray* out) {
  // Checked before any buffer moves, so on failure `out` and the builders are unchanged. An
  // invalid date in a NOT NULL column ends up here too, since it was stored as a null.
  for (const ColumnBuilder& b : builders_)
    if (!b.field().nullable && b.null_count() > 0)
      return std::unexpected(EngineError::query("oracle: build arrow batch: column " + b.field().name +
                                                " is declared NOT NULL but holds a null"));
  auto* p = new OraArrayPrivate;
  *out = ArrowArray{};
  out->length = static_cast<std::int64_t>(pending_);
  out->null_count = 0;
  // A struct array has a single buffer, its validity bitmap, which is absent because the rows
  // themselves are never null.
  p->buffers.push_back(nullptr);
  // Sized before the loop so that the addresses stored in child_pointers stay valid.
  p->children.resize(builders_.size());
  for (std::size_t i = 0; i < builders_.size(); ++i) {
    builders_[i].finish(&p->children[i]);
    p->child_pointers.push_back(&p->children[i]);
  }
  out->n_buffers = 1;
  out->buffers = p->buffers.data();
  out->n_children = static_cast<std::int64_t>(builders_.size());
  out->children = p->child_pointers.empty() ? nullptr : p->child_pointers.data();
  out->release = ora_release_array;
  out->private_data = p;
  pending_ = 0;
  return {};
}

}  // namespace sorbel
