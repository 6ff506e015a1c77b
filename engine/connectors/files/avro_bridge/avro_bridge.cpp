// The Avro bridge: our container layer around the Avro C library's schemas and value coding.

#include "avro_bridge.h"

#include <avro.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorbel {
namespace {

using json = nlohmann::ordered_json;

// The array has no closing NUL, so both the reader and write_header pass its length of 4
// explicitly.
constexpr char kMagic[4] = {'O', 'b', 'j', '\x01'};
// The same 16 bytes end the header and every block, which is how read_values notices that a
// block's size did not lead it to the block's real end.
constexpr std::size_t kSyncSize = 16;
// The metadata map is small in every real file (a schema and a codec name).
constexpr std::uint64_t kMaxMetadataBytes = 64u << 20;
// Applies only when a block claims more records than it has bytes: 1,000,000 nulls in an empty
// block pass, 1,000,001 do not.
constexpr std::int64_t kMaxEmptyRecordsPerBlock = 1000000;

// The library keeps one text for its latest error, so this has to be called right after the
// failing call, before another library call can replace the text.
std::string library_error() {
  const char* text = avro_strerror();
  return text != nullptr && *text != '\0' ? std::string(text) : std::string("unknown Avro error");
}

// ----- reading bytes -----

class FileBytes {
 public:
  // Takes ownership of the descriptor, which the destructor closes. Copying is deleted because two
  // objects would then close the same descriptor and keep separate positions over one shared file
  // offset.
  explicit FileBytes(int fd) : fd_(fd) {}
  ~FileBytes() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;

  // False at the end of the file or on a read error (error_ then holds the reason).
  bool read(char* out, std::size_t n) {
    while (n > 0) {
      // The buffer is refilled only once it is used up. Both positions start at 0, so the first
      // read fills it too. A request for 0 bytes succeeds without touching the file, even at its
      // end, which lets empty strings and empty blocks through.
      if (pos_ == len_ && !fill()) return false;
      std::size_t take = std::min(n, len_ - pos_);
      std::memcpy(out, buf_ + pos_, take);
      pos_ += take;
      out += take;
      n -= take;
    }
    return true;
  }
  // May read from the file: bytes fetched here stay in the buffer for the next read. It is also
  // true after a read error, so a caller that stops on it has to look at error() to tell the two
  // apart.
  bool at_end() { return pos_ == len_ && !fill(); }
  const std::string& error() const { return error_; }

 private:
  bool fill() {
    for (;;) {
      ssize_t got = ::read(fd_, buf_, sizeof buf_);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        error_ = std::strerror(errno);
        return false;
      }
      // At the end of the file got is 0, which leaves both positions equal and the buffer empty,
      // so a later call asks the file again instead of handing out old bytes.
      pos_ = 0;
      len_ = static_cast<std::size_t>(got);
      return got > 0;
    }
  }

  int fd_;
  char buf_[1 << 16];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::string error_;
};

// A zig-zag varint long; nullopt at the end of the input or on more than 10 bytes.
std::optional<std::int64_t> read_long(FileBytes& in) {
  std::uint64_t raw = 0;
  // Each byte carries 7 bits, lowest group first, so the shifts run from 0 to 63 and a tenth byte
  // is the last one accepted.
  for (int shift = 0; shift < 70; shift += 7) {
    char c;
    if (!in.read(&c, 1)) return std::nullopt;
    auto byte = static_cast<unsigned char>(c);
    raw |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    // Undoes the zig-zag: even raw values are the non-negative numbers, odd ones the negative.
    // Bytes AC 02 give raw 44 + 256 = 300 and so 150; byte 03 gives 1 xor all ones, which is -2.
    if ((byte & 0x80) == 0) return static_cast<std::int64_t>((raw >> 1) ^ (~(raw & 1) + 1));
  }
  return std::nullopt;
}

// The inverse of read_long. Zig-zag puts the sign in the lowest bit so that small negative numbers
// stay short: -2 becomes raw 3 and one byte, while 64 becomes raw 128 and the two bytes 80 01.
void append_long(std::string& out, std::int64_t value) {
  std::uint64_t raw = (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
  while (raw >= 0x80) {
    out.push_back(static_cast<char>((raw & 0x7f) | 0x80));
    raw >>= 7;
  }
  out.push_back(static_cast<char>(raw));
}

// Avro strings and bytes share this layout, a long with the length and then the content, so it
// serves for both the keys and the values of the metadata.
void append_bytes(std::string& out, std::string_view bytes) {
  append_long(out, static_cast<std::int64_t>(bytes.size()));
  out.append(bytes);
}

// ----- the container header -----

struct Header {
  // Being a sorted map, it hands the entries to header_entry in key order, not file order, and a
  // key that occurs twice keeps its last value.
  std::map<std::string, std::string> metadata;
  char sync[kSyncSize];
};

// Returns nothing on success and the reason on failure, the convention of most helpers here. A
// read error shows up as truncation, so the caller looks at in.error() first for the real cause.
std::optional<std::string> read_header(FileBytes& in, Header& header) {
  char magic[4];
  if (!in.read(magic, 4) || std::memcmp(magic, kMagic, 4) != 0)
    return "not an Avro object container file (no Obj\\x01 magic)";
  std::uint64_t total = 0;
  for (;;) {
    auto count = read_long(in);
    if (!count) return "truncated metadata";
    // The map comes as one or more blocks of counted pairs, and a count of 0 ends it. A negative
    // count gives the number of pairs as its absolute value, with the block's size in bytes after
    // it: -2 means two pairs after one more long.
    if (*count == 0) break;
    if (*count < 0) {
      count = -*count;
      if (!read_long(in)) return "truncated metadata";  // the block's byte size, not needed
    }
    for (std::int64_t i = 0; i < *count; ++i) {
      std::string parts[2];
      for (std::string& part : parts) {
        auto len = read_long(in);
        if (!len || *len < 0) return "truncated metadata";
        total += static_cast<std::uint64_t>(*len);
        // The sum runs over the keys and values of all blocks and is checked before the resize, so
        // a length made up in a damaged file cannot make the string allocate gigabytes.
        if (total > kMaxMetadataBytes) return "metadata larger than 64 MiB";
        part.resize(static_cast<std::size_t>(*len));
        if (!in.read(part.data(), part.size())) return "truncated metadata";
      }
      header.metadata[std::move(parts[0])] = std::move(parts[1]);
    }
  }
  if (!in.read(header.sync, kSyncSize)) return "truncated header: no sync marker";
  return std::nullopt;
}

// ----- the schema as JSON, for the logical types the library does not know -----

// Named types of a schema by full and by short name, so that a reference finds its definition.
void collect_names(const json& node, const std::string& space, std::map<std::string, const json*>& names) {
  // An array is a union; its branches have no scope of their own and take the surrounding
  // namespace.
  if (node.is_array()) {
    for (const json& branch : node) collect_names(branch, space, names);
    return;
  }
  if (!node.is_object()) return;
  auto type = node.find("type");
  if (type == node.end()) return;
  // Here "type" holds a whole definition or a union, as in a field wrapper. The wrapper itself
  // defines no name, so only what is inside gets collected.
  if (!type->is_string()) {
    collect_names(*type, space, names);
    return;
  }
  std::string inner_space = space;
  if (auto name = node.find("name"); name != node.end() && name->is_string()) {
    std::string full = name->get<std::string>();
    // A namespace attribute counts only for a name without dots; a dotted name brings its own
    // namespace.
    if (auto ns = node.find("namespace"); ns != node.end() && ns->is_string() && full.find('.') == std::string::npos)
      inner_space = ns->get<std::string>();
    // The name "Item" in namespace "shop" is listed as "shop.Item", and a name "a.b.Item" makes
    // "a.b" the namespace for the types nested in it. Nested types without a namespace of their
    // own inherit inner_space.
    if (full.find('.') == std::string::npos && !inner_space.empty()) full = inner_space + "." + full;
    else if (auto dot = full.rfind('.'); dot != std::string::npos) inner_space = full.substr(0, dot);
    // emplace keeps the first definition, so when two namespaces both define "Item", the short
    // name finds the one met first in the walk and the other is reached by its full name.
    names.emplace(full, &node);
    names.emplace(full.substr(full.rfind('.') + 1), &node);
  }
  const std::string& kind = type->get_ref<const std::string&>();
  if (kind == "record" || kind == "error") {
    if (auto fields = node.find("fields"); fields != node.end() && fields->is_array())
      for (const json& field : *fields)
        if (auto t = field.find("type"); field.is_object() && t != field.end()) collect_names(*t, inner_space, names);
  } else if (kind == "array") {
    if (auto items = node.find("items"); items != node.end()) collect_names(*items, inner_space, names);
  } else if (kind == "map") {
    if (auto values = node.find("values"); values != node.end()) collect_names(*values, inner_space, names);
  }
}

// The name index holds pointers into root_. The tree must therefore stay unchanged after
// construction, and a copy of the object would point into the original's tree.
class SchemaNodes {
 public:
  explicit SchemaNodes(const std::string& text) {
    // Parsing without exceptions gives a discarded value for bad text. It is replaced by null, on
    // which the lookups below find nothing, so values would be treated as having no logical type.
    root_ = json::parse(text, nullptr, false);
    if (root_.is_discarded()) root_ = nullptr;
    collect_names(root_, "", names_);
  }
  const json* root() const { return &root_; }

  // The definition a node stands for: a name is looked up, {"type": <not a name>} unwrapped.
  const json* resolve(const json* node) const {
    // Eight steps bound the chain of names and wrappers; after them the node reached so far is
    // returned as it is.
    for (int depth = 0; node != nullptr && depth < 8; ++depth) {
      if (node->is_string()) {
        auto it = names_.find(node->get<std::string>());
        // A name that is not listed is a primitive such as "long", which is its own definition.
        if (it == names_.end()) return node;
        node = it->second;
        continue;
      }
      if (node->is_object()) {
        auto type = node->find("type");
        // A "type" that is a plain string stays unopened, because attributes such as logicalType
        // sit beside it in the same object. Unwrapping an object or a union drops the attributes
        // of the wrapper.
        if (type != node->end() && (type->is_object() || type->is_array())) {
          node = &*type;
          continue;
        }
      }
      return node;
    }
    return node;
  }
  // Resolves the node first, so a reference by name works like the definition. A null node gives
  // null back, which lets callers chain lookups and test only the final result.
  const json* child(const json* node, std::string_view key) const {
    node = resolve(node);
    if (node == nullptr || !node->is_object()) return nullptr;
    auto it = node->find(key);
    return it == node->end() ? nullptr : &*it;
  }
  // The index is the position in the schema's field list, the same order in which the library
  // numbers the fields of a record value. That lets to_json pair each value with its node.
  const json* field(const json* node, std::size_t index) const {
    const json* fields = child(node, "fields");
    if (fields == nullptr || !fields->is_array() || index >= fields->size()) return nullptr;
    const json& f = (*fields)[index];
    auto type = f.find("type");
    return f.is_object() && type != f.end() ? &*type : nullptr;
  }
  // The index is the library's union discriminant, which counts the branches in schema order, null
  // included.
  const json* branch(const json* node, std::size_t index) const {
    node = resolve(node);
    if (node == nullptr || !node->is_array() || index >= node->size()) return nullptr;
    return &(*node)[index];
  }
  bool logical(const json* node, std::string_view name) const {
    const json* value = child(node, "logicalType");
    return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == name;
  }

 private:
  json root_;
  std::map<std::string, const json*> names_;
};

// ----- big-decimal: bytes holding the unscaled integer (length-prefixed, big-endian two's
// complement) and then the scale, both as Avro encodes them -----

// The decimal text of a big-endian two's complement integer scaled down by `scale` digits.
std::string unscaled_text(std::vector<unsigned char> magnitude, std::int64_t scale) {
  // The top bit of the first byte is the sign. Byte FB with scale 2 inverts to 04, becomes 05
  // after adding one, and ends as "-0.05". An empty magnitude counts as 0.
  bool negative = !magnitude.empty() && (magnitude[0] & 0x80) != 0;
  if (negative) {  // two's complement: invert and add one
    for (unsigned char& b : magnitude) b = static_cast<unsigned char>(~b);
    // The carry moves towards the front only while a byte wraps to 0, so the loop stops at the
    // first byte that does not.
    for (auto it = magnitude.rbegin(); it != magnitude.rend(); ++it)
      if (++*it != 0) break;
  }
  // Decimal digits by repeated division of the big-endian magnitude by 10.
  std::string digits;
  // Each pass divides the whole number by 10 in place and yields its lowest digit. For 01 00 (256)
  // the passes give 6, 5 and 2, reversed below. The remainder is at most 9, so cur is at most 2559
  // and the quotient fits a byte. The loop pushes before it tests, so zero still gets a digit.
  while (true) {
    bool zero = true;
    unsigned remainder = 0;
    for (unsigned char& b : magnitude) {
      unsigned cur = remainder * 256 + b;
      b = static_cast<unsigned char>(cur / 10);
      remainder = cur % 10;
      if (b != 0) zero = false;
    }
    digits.push_back(static_cast<char>('0' + remainder));
    if (zero) break;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string text(digits.rbegin(), digits.rend());
  // A negative scale multiplies: 5 with scale -2 becomes "500". Zero stays "0" and does not grow a
  // row of zeros.
  if (scale < 0) {
    if (text != "0") text.append(static_cast<std::size_t>(-scale), '0');
  } else if (scale > 0) {
    auto s = static_cast<std::size_t>(scale);
    // Pads so that a digit remains before the point: "5" with scale 2 becomes "005" and then
    // "0.05".
    if (text.size() <= s) text.insert(0, s - text.size() + 1, '0');
    text.insert(text.size() - s, ".");
  }
  if (negative && text.find_first_not_of("0.") != std::string::npos) text.insert(0, "-");
  return text;
}

// Example: the bytes 02 05 04 are length 1, the integer 5 and scale 2, so the text is "0.05".
// Anything that does not parse exactly gives nullopt, which to_json turns into an error.
std::optional<std::string> big_decimal_text(const char* data, std::size_t size) {
  std::size_t pos = 0;
  auto next_long = [&]() -> std::optional<std::int64_t> {
    std::uint64_t raw = 0;
    for (int shift = 0; shift < 70 && pos < size; shift += 7) {
      auto byte = static_cast<unsigned char>(data[pos++]);
      raw |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return static_cast<std::int64_t>((raw >> 1) ^ (~(raw & 1) + 1));
    }
    return std::nullopt;
  };
  auto len = next_long();
  // The length is compared with the bytes that remain before the range is built, since the vector
  // below would otherwise read past the value.
  if (!len || *len < 0 || static_cast<std::uint64_t>(*len) > size - pos) return std::nullopt;
  std::vector<unsigned char> magnitude(data + pos, data + pos + *len);
  pos += static_cast<std::size_t>(*len);
  auto scale = next_long();
  // Both parts together have to use up the value exactly. The scale limit bounds the zeros that
  // unscaled_text adds, so a few bytes cannot ask for a text of billions of digits.
  if (!scale || pos != size || *scale > 100000 || *scale < -100000) return std::nullopt;
  return unscaled_text(std::move(magnitude), *scale);
}

// ----- value to JSON -----

std::string non_finite_text(double v) { return std::isnan(v) ? "NaN" : v > 0 ? "Infinity" : "-Infinity"; }

// Raw bytes have no JSON form in the plain form, so to_json returns this text as the failure and
// the read ends there; the Hex and Typed forms exist for files with such values.
std::string not_json(std::string_view kind) {
  return "Failed to deserialize Avro value into value: invalid type: " + std::string(kind) +
         ", expected any valid JSON value";
}

// Two lowercase digits for each byte, the high half first, so 0A gives "0a". This is the text that
// hex_bytes turns back into bytes for a nested writer.
std::string hex_text(const void* data, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 15]);
  }
  return text;
}


// ----- the typed form: each value as DuckDB reads it into the column type of its schema -----

// How a value is given: as the JSON the source has always landed, with bytes and fixed as hex
// text (for the Iceberg manifests), or typed (for src.avro's DuckDB columns).
enum class ValueForm { Plain, Hex, Typed };

// Rounds down where C++ division rounds towards zero: -1 by 86400 gives -1 instead of 0. Dates and
// times before 1970 depend on this, because the remainder then stays non-negative.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// DuckDB's text of the date `days` after 1970-01-01: "YYYY-MM-DD", " (BC)" after a year before 1.
std::string date_text(std::int64_t days) {
  // Moves day 0 to 0000-03-01. Counting years from March puts the leap day last, so month lengths
  // follow one formula. Day 0 gives z = 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10,
  // which comes out as 1970-01-01.
  const std::int64_t z = days + 719468;
  // An era is 400 years of 146097 days, after which the calendar repeats. Rounding down keeps doe
  // between 0 and 146096 for early dates too.
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // The corrections take out the leap days before dividing by 365, so that the last day of a leap
  // year does not count towards the next year.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March as 0, so 10 and 11 are January and February, which belong to the
  // following calendar year; the line for y adds that 1.
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  char buf[64];
  // The calendar used here has a year 0, while the BC count does not: year 0 prints as 0001 (BC)
  // and year -56 as 0057 (BC).
  if (y >= 1) std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", (long long)y, (long long)m, (long long)d);
  else std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld (BC)", (long long)(1 - y), (long long)m, (long long)d);
  return buf;
}

// "HH:MM:SS" and the fraction of `units` (of `per_second` a second, `digits` digits) into a day.
std::string clock_text(std::int64_t units, std::int64_t per_second, int digits) {
  // The number of digits has to fit per_second, 3 for 1000 or 6 for 1000000, or the fraction would
  // be padded wrongly. With 1000000 and 6, the count 43200500000 gives "12:00:00.500000".
  const std::int64_t seconds = units / per_second;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld.%0*lld", (long long)(seconds / 3600),
                (long long)(seconds / 60 % 60), (long long)(seconds % 60), digits, (long long)(units % per_second));
  return buf;
}

// A timestamp `count` units (of `per_second` a second) after 1970-01-01 as DuckDB writes it
// ("0057-03-15 (BC) 12:00:00.500000" before the year 1).
std::string timestamp_text(std::int64_t count, std::int64_t per_second, int digits, bool utc) {
  const std::int64_t per_day = per_second * 86400;
  // Rounding down leaves a non-negative time of day. At 1000 a second, -1 falls on day -1 with
  // 86399999 left, which prints as 1969-12-31 23:59:59.999.
  const std::int64_t days = floor_div(count, per_day);
  return date_text(days) + " " + clock_text(count - days * per_day, per_second, digits) + (utc ? "+00" : "");
}

// Puts the number together byte by byte, so neither the machine's byte order nor the alignment of
// p matters.
std::uint32_t little_u32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// A BLOB's bytes as the escape text DuckDB casts back to them, every byte as \xNN.
std::string blob_text(const void* data, std::size_t size) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(size * 4);
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    text += "\\x";
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 15]);
  }
  return text;
}

// A missing attribute and one that is not a string both give the empty text, so callers can
// compare it directly with the names they know.
std::string string_attribute(const SchemaNodes& schema, const json* node, std::string_view key) {
  const json* value = schema.child(node, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

std::int64_t int_attribute(const SchemaNodes& schema, const json* node, std::string_view key, std::int64_t fallback) {
  const json* value = schema.child(node, key);
  return value != nullptr && value->is_number_integer() ? value->get<std::int64_t>() : fallback;
}

// The Avro type name of a node ("long", "record", ...): a primitive's own name or its "type".
std::string type_name(const SchemaNodes& schema, const json* node) {
  // Resolving first means that a reference to a named type reports "record", "enum" or "fixed" and
  // not the name itself.
  node = schema.resolve(node);
  if (node == nullptr) return {};
  if (node->is_string()) return node->get<std::string>();
  if (node->is_array()) return "union";
  if (node->is_object()) {
    auto type = node->find("type");
    if (type != node->end() && type->is_string()) return type->get<std::string>();
  }
  return {};
}

// A record field's name; empty for a field without one (which the library refuses anyway).
std::string field_name(const json& field) {
  if (!field.is_object()) return {};
  auto name = field.find("name");
  return name != field.end() && name->is_string() ? name->get<std::string>() : std::string();
}

// Quotes inside a name are doubled, as SQL wants them in an identifier: a"b becomes "a""b".
// Without that the name would end early within the STRUCT type.
std::string quoted_name(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The DuckDB column type of a schema node. `staged`: the type the rows are first read as (a
// BLOB as its escape text, VARCHAR, cast afterwards). The empty text for a top-level union of
// numbers only, whose type the caller takes from the values (BIGINT when they are all longs).
std::string duck_type(const SchemaNodes& schema, const json* node, int depth, bool staged) {
  // Arrays, maps and records add 1 to the depth. A record may contain itself by name, and without
  // this limit the type text would never end.
  if (depth > 32) return "VARCHAR";
  const json* def = schema.resolve(node);
  if (def == nullptr) return "VARCHAR";
  if (def->is_array()) {
    std::vector<const json*> branches;
    for (const json& b : *def)
      if (type_name(schema, &b) != "null") branches.push_back(&b);
    // Null is left out because a column can be null anyway, so ["null", "long"] is simply BIGINT.
    // The depth stays the same, since the union adds no nesting of its own.
    if (branches.size() == 1) return duck_type(schema, branches[0], depth, staged);
    // Below the top level a union of plain numbers takes the wider type: int with double gives
    // DOUBLE, int with long gives BIGINT. One branch of another kind or with a logical type makes
    // it VARCHAR, and so does a union of nothing but null.
    bool numbers = !branches.empty(), real = false;
    for (const json* b : branches) {
      const std::string t = type_name(schema, b);
      if (!string_attribute(schema, b, "logicalType").empty() || (t != "int" && t != "long" && t != "float" && t != "double"))
        numbers = false;
      if (t == "float" || t == "double") real = true;
    }
    if (!numbers) return "VARCHAR";
    if (depth == 0) return "";
    return real ? "DOUBLE" : "BIGINT";
  }
  const std::string t = type_name(schema, def);
  const std::string logical = string_attribute(schema, def, "logicalType");
  const std::string duckdb = string_attribute(schema, def, "duckdbType");
  if (t == "int") {
    if (logical == "date") return "DATE";
    if (logical == "time-millis") return "TIME";
    // The attribute comes from the file, so it is matched against a fixed list and not copied into
    // the type text; any other value leaves INTEGER.
    for (const char* narrow : {"TINYINT", "SMALLINT", "UTINYINT", "USMALLINT"})
      if (duckdb == narrow) return duckdb;
    return "INTEGER";
  }
  if (t == "long") {
    if (logical == "time-micros") return "TIME";
    if (logical == "timestamp-nanos" || logical == "local-timestamp-nanos") return "TIMESTAMP_NS";
    if (logical == "timestamp-millis" || logical == "timestamp-micros") {
      for (const char* kind : {"TIMESTAMP WITH TIME ZONE", "TIMESTAMP_MS", "TIMESTAMP_S"})
        if (duckdb == kind) return duckdb;
      return "TIMESTAMP";
    }
    if (logical == "local-timestamp-millis" || logical == "local-timestamp-micros") return "TIMESTAMP";
    // UINTEGER is looked for under long because its upper half, from 2147483648, does not fit an
    // Avro int.
    if (duckdb == "UINTEGER") return duckdb;
    return "BIGINT";
  }
  if (t == "boolean") return "BOOLEAN";
  if (t == "float") return "FLOAT";
  if (t == "double") return "DOUBLE";
  if (t == "string" && logical == "uuid") return "UUID";
  if (t == "string" && duckdb == "JSON") return staged ? "VARCHAR" : "JSON";
  if (t == "string" || t == "enum" || t == "null") return "VARCHAR";
  if (t == "bytes" || t == "fixed") {
    if (logical == "decimal") {
      const std::int64_t precision = int_attribute(schema, def, "precision", 0);
      const std::int64_t scale = int_attribute(schema, def, "scale", 0);
      // These whole-number types are tried before DECIMAL and regardless of the precision, so a
      // HUGEINT stored with 39 digits keeps its type instead of falling to VARCHAR below.
      if (scale == 0)
        for (const char* whole : {"HUGEINT", "UHUGEINT", "UBIGINT"})
          if (duckdb == whole) return duckdb;
      // Precision 10 with scale 2 gives DECIMAL(10,2). Precision 40 is more than DECIMAL holds and
      // gives VARCHAR, which still receives every digit from typed_bytes.
      if (precision >= 1 && precision <= 38 && scale >= 0 && scale <= precision)
        return "DECIMAL(" + std::to_string(precision) + "," + std::to_string(scale) + ")";
      return "VARCHAR";
    }
    // The size test mirrors to_json, which writes the dashed text only for 16 bytes. The duration
    // below is likewise tied to the 12 bytes that typed_bytes expects. The column types and the
    // value texts have to change together.
    if (logical == "uuid" && t == "fixed" && int_attribute(schema, def, "size", 0) == 16) return "UUID";
    if (logical == "big-decimal" || logical == "uuid") return "VARCHAR";
    if (logical == "duration" && t == "fixed" && int_attribute(schema, def, "size", 0) == 12) return "INTERVAL";
    return staged ? "VARCHAR" : "BLOB";
  }
  if (t == "array") return duck_type(schema, schema.child(def, "items"), depth + 1, staged) + "[]";
  if (t == "map") return "MAP(VARCHAR, " + duck_type(schema, schema.child(def, "values"), depth + 1, staged) + ")";
  if (t == "record" || t == "error") {
    const json* fields = schema.child(def, "fields");
    // A STRUCT needs at least one member, so a record without fields becomes VARCHAR.
    if (fields == nullptr || !fields->is_array() || fields->empty()) return "VARCHAR";
    std::string out = "STRUCT(";
    for (std::size_t i = 0; i < fields->size(); ++i) {
      const json& f = (*fields)[i];
      if (i > 0) out += ", ";
      out += quoted_name(field_name(f)) + " " + duck_type(schema, schema.field(def, i), depth + 1, staged);
    }
    return out + ")";
  }
  return "VARCHAR";
}

// A typed value of an int or a long, by its logical type; nullopt when the number stays a number.
std::optional<std::string> typed_count(const SchemaNodes& schema, const json* node, std::int64_t v) {
  // These branches have to agree with those of duck_type, which names the column type that the
  // text made here is read into.
  const std::string logical = string_attribute(schema, node, "logicalType");
  if (logical == "date") return date_text(v);
  // Milliseconds are brought to microseconds so that both time types print six digits: 1500
  // becomes "00:00:01.500000". The remainder wraps a count of a full day to midnight.
  if (logical == "time-millis") return clock_text(v * 1000 % 86400000000, 1000000, 6);
  if (logical == "time-micros") return clock_text(v % 86400000000, 1000000, 6);
  // The offset is written only where the schema asks for a column with a time zone.
  const bool utc = string_attribute(schema, node, "duckdbType") == "TIMESTAMP WITH TIME ZONE";
  if (logical == "timestamp-millis" || logical == "local-timestamp-millis") return timestamp_text(v, 1000, 3, utc);
  if (logical == "timestamp-micros" || logical == "local-timestamp-micros") return timestamp_text(v, 1000000, 6, utc);
  if (logical == "timestamp-nanos" || logical == "local-timestamp-nanos") return timestamp_text(v, 1000000000, 9, false);
  return std::nullopt;
}

// A bytes or fixed value's typed form: a decimal's digits, a duration's interval, the escape text.
std::string typed_bytes(const SchemaNodes& schema, const json* node, const void* data, std::size_t size) {
  const std::string logical = string_attribute(schema, node, "logicalType");
  const auto* bytes = static_cast<const unsigned char*>(data);
  // The scale stands in the schema, not in the value: bytes 30 39 (12345) with scale 2 give
  // "123.45". The bytes are copied because unscaled_text works in place and these belong to the
  // library's value.
  if (logical == "decimal")
    return unscaled_text(std::vector<unsigned char>(bytes, bytes + size), int_attribute(schema, node, "scale", 0));
  // Three little-endian numbers: months, days and milliseconds. 1, 2 and 3 give "1 months 2 days
  // 3000 microseconds". The milliseconds are widened to 64 bits before the multiplication, which
  // could overflow 32.
  if (logical == "duration" && size == 12)
    return std::to_string(little_u32(bytes)) + " months " + std::to_string(little_u32(bytes + 4)) + " days " +
           std::to_string(std::uint64_t(little_u32(bytes + 8)) * 1000) + " microseconds";
  return blob_text(data, size);
}

// `form`: Hex and Typed give bytes and fixed values without a JSON form of their own as hex
// text (Hex) or by their logical type (Typed), and Typed gives the logical types of ints and longs
// and the non-finite floats as DuckDB reads them.
std::optional<std::string> to_json(avro_value_t* value, const SchemaNodes& schema, const json* node, json& out,
                                   ValueForm form) {
  // Typed counts as hex here too, as neither refuses raw bytes. The function walks the library's
  // value and the schema node in step; node may be null when the lookup found nothing, and the
  // value then goes without a logical type. On failure out may be half filled and is not to be
  // used.
  const bool hex = form != ValueForm::Plain;
  const bool typed = form == ValueForm::Typed;
  switch (avro_value_get_type(value)) {
    case AVRO_NULL:
      out = nullptr;
      return std::nullopt;
    case AVRO_BOOLEAN: {
      int b = 0;
      avro_value_get_boolean(value, &b);
      out = b != 0;
      return std::nullopt;
    }
    case AVRO_INT32: {
      std::int32_t v = 0;
      avro_value_get_int(value, &v);
      // typed_count gives nothing for a number without a known logical type, and the value then
      // stays a JSON number.
      if (auto text = typed ? typed_count(schema, node, v) : std::nullopt) out = std::move(*text);
      else out = v;
      return std::nullopt;
    }
    case AVRO_INT64: {
      std::int64_t v = 0;
      avro_value_get_long(value, &v);
      if (auto text = typed ? typed_count(schema, node, v) : std::nullopt) out = std::move(*text);
      else out = v;
      return std::nullopt;
    }
    case AVRO_FLOAT: {
      float v = 0;
      avro_value_get_float(value, &v);
      // JSON has no number for NaN or the infinities, so they become null, or a text in the typed
      // form. The float is widened to double before printing, so 0.1 shows as 0.10000000149011612.
      out = std::isfinite(v) ? json(static_cast<double>(v)) : typed ? json(non_finite_text(v)) : json(nullptr);
      return std::nullopt;
    }
    case AVRO_DOUBLE: {
      double v = 0;
      avro_value_get_double(value, &v);
      out = std::isfinite(v) ? json(v) : typed ? json(non_finite_text(v)) : json(nullptr);
      return std::nullopt;
    }
    case AVRO_STRING: {
      const char* text = nullptr;
      std::size_t size = 0;
      avro_value_get_string(value, &text, &size);
      out = std::string(text, size > 0 ? size - 1 : 0);  // the size counts the closing NUL
      return std::nullopt;
    }
    case AVRO_BYTES: {
      const void* data = nullptr;
      std::size_t size = 0;
      avro_value_get_bytes(value, &data, &size);
      // A big-decimal carries its scale inside the value, not in the schema, so it skips
      // typed_bytes and reaches big_decimal_text below in every form.
      if (typed && !schema.logical(node, "big-decimal")) {
        out = typed_bytes(schema, node, data, size);
        return std::nullopt;
      }
      if (!schema.logical(node, "big-decimal")) {
        if (!hex) return not_json("byte array");
        out = hex_text(data, size);
        return std::nullopt;
      }
      auto text = big_decimal_text(static_cast<const char*>(data), size);
      if (!text) return std::string("big-decimal value is malformed");
      out = std::move(*text);
      return std::nullopt;
    }
    case AVRO_FIXED: {
      const void* data = nullptr;
      std::size_t size = 0;
      avro_value_get_fixed(value, &data, &size);
      // A 16-byte uuid passes this test and the next one and gets the dashed text in every form;
      // other fixed values go by their form.
      if (typed && !(schema.logical(node, "uuid") && size == 16)) {
        out = typed_bytes(schema, node, data, size);
        return std::nullopt;
      }
      if (!schema.logical(node, "uuid") || size != 16) {
        if (!hex) return not_json("byte array");
        out = hex_text(data, size);
        return std::nullopt;
      }
      static constexpr char kHex[] = "0123456789abcdef";
      std::string text;
      const auto* bytes = static_cast<const unsigned char*>(data);
      for (std::size_t i = 0; i < 16; ++i) {
        // The dashes split the bytes 4-2-2-2-6, which gives the usual 8-4-4-4-12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(kHex[bytes[i] >> 4]);
        text.push_back(kHex[bytes[i] & 15]);
      }
      out = std::move(text);
      return std::nullopt;
    }
    case AVRO_ENUM: {
      int index = 0;
      avro_value_get_enum(value, &index);
      const char* name = avro_schema_enum_get(avro_value_get_schema(value), index);
      if (name == nullptr) return std::string("enum index out of range");
      out = std::string(name);
      return std::nullopt;
    }
    case AVRO_RECORD: {
      // The JSON type keeps insertion order, so the fields appear in the row text in schema order.
      out = json::object();
      std::size_t count = 0;
      avro_value_get_size(value, &count);
      for (std::size_t i = 0; i < count; ++i) {
        avro_value_t field;
        const char* name = nullptr;
        if (avro_value_get_by_index(value, i, &field, &name) != 0) return library_error();
        json cell;
        if (auto failed = to_json(&field, schema, schema.field(node, i), cell, form)) return failed;
        out[name] = std::move(cell);
      }
      return std::nullopt;
    }
    case AVRO_MAP: {
      out = json::object();
      std::size_t count = 0;
      avro_value_get_size(value, &count);
      // Looked up once before the loop, as all values of a map share one type; the array case does
      // the same with its items.
      const json* values = schema.child(node, "values");
      for (std::size_t i = 0; i < count; ++i) {
        avro_value_t element;
        const char* key = nullptr;
        if (avro_value_get_by_index(value, i, &element, &key) != 0) return library_error();
        json cell;
        if (auto failed = to_json(&element, schema, values, cell, form)) return failed;
        out[key] = std::move(cell);
      }
      return std::nullopt;
    }
    case AVRO_ARRAY: {
      out = json::array();
      std::size_t count = 0;
      avro_value_get_size(value, &count);
      const json* items = schema.child(node, "items");
      for (std::size_t i = 0; i < count; ++i) {
        avro_value_t element;
        if (avro_value_get_by_index(value, i, &element, nullptr) != 0) return library_error();
        json cell;
        if (auto failed = to_json(&element, schema, items, cell, form)) return failed;
        out.push_back(std::move(cell));
      }
      return std::nullopt;
    }
    case AVRO_UNION: {
      int discriminant = -1;
      avro_value_t branch;
      if (avro_value_get_discriminant(value, &discriminant) != 0 ||
          avro_value_get_current_branch(value, &branch) != 0)
        return library_error();
      // Avro does not allow a union directly inside a union, so this is reported instead of
      // followed.
      if (avro_value_get_type(&branch) == AVRO_UNION) return std::string("a union inside a union");
      // The value is written bare, without naming its branch: 5 from ["null", "long"] is just 5.
      // The discriminant picks the schema node of the same branch, so a logical type inside a
      // union still applies.
      return to_json(&branch, schema, schema.branch(node, static_cast<std::size_t>(discriminant)), out, form);
    }
    default:
      return std::string("unsupported Avro type");
  }
}

// ----- inflating deflate blocks -----

std::optional<std::string> inflate_raw(const std::string& in, std::uint64_t limit, std::string& out) {
  z_stream z{};
  // Negative window bits select raw deflate data without the zlib header and checksum, which is
  // how Avro stores its blocks.
  if (inflateInit2(&z, -15) != Z_OK) return "deflate: cannot start the decoder";
  out.clear();
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char chunk[1 << 16];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string why = z.msg != nullptr ? z.msg : "corrupt or truncated data";
      // z has no owner that cleans up, so each way out after the start has to call inflateEnd, or
      // the decoder's memory would leak.
      inflateEnd(&z);
      return "deflate: " + why;
    }
    out.append(chunk, sizeof chunk - z.avail_out);
    // Checked after each chunk of at most 64 KiB, so a small block that inflates enormously is
    // stopped at most one chunk past the limit.
    if (out.size() > limit) {
      inflateEnd(&z);
      return "deflate: block inflates past " + std::to_string(limit) + " bytes";
    }
    // The input is used up and the chunk still has room, yet the end of the stream was not seen,
    // so more calls would bring nothing. With a full chunk the decoder may still hold output, and
    // the loop goes on.
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
      inflateEnd(&z);
      return "deflate: truncated block";
    }
  }
  inflateEnd(&z);
  return std::nullopt;
}

// Holds the library's reference and gives it back when the scope ends, including on the early
// returns. A schema that failed to parse leaves the pointer null.
struct SchemaHandle {
  avro_schema_t schema = nullptr;
  ~SchemaHandle() {
    if (schema != nullptr) avro_schema_decref(schema);
  }
};

struct ValueHandle {
  avro_value_iface_t* iface = nullptr;
  avro_value_t value{};
  bool has_value = false;
  ~ValueHandle() {
    // The value goes before the interface it was made from. has_value guards against releasing a
    // value that was never created.
    if (has_value) avro_value_decref(&value);
    if (iface != nullptr) avro_value_iface_decref(iface);
  }
  // To be called once per handle, since a second call would overwrite the interface without
  // releasing it. If only the second step fails, the destructor still releases the interface.
  bool make(avro_schema_t schema) {
    iface = avro_generic_class_from_schema(schema);
    if (iface == nullptr) return false;
    has_value = avro_generic_value_new(iface, &value) == 0;
    return has_value;
  }
};

struct ReaderHandle {
  avro_reader_t reader = nullptr;
  ~ReaderHandle() {
    if (reader != nullptr) avro_reader_free(reader);
  }
};

// Rows go out as they are decoded, so a caller may have received many before a later block fails
// or the read is cancelled. header_entry and columns may be empty functions and are tested;
// cancelled and row are called untested and have to be set.
AvroOutcome read_values(const std::string& path, std::uint64_t max_block_bytes, ValueForm form,
                        const std::function<bool()>& cancelled,
                        const std::function<void(const std::string&, const std::string&)>& header_entry,
                        const std::function<void(std::vector<AvroColumn>&&)>& columns,
                        const std::function<void(std::string&&)>& row) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {AvroStep::Open, std::strerror(errno)};
  // From here on the descriptor belongs to in, which closes it on every return below.
  FileBytes in(fd);
  Header header;
  if (auto failed = read_header(in, header)) {
    // The system's reason is preferred, because an I/O error makes read_header report a truncated
    // file.
    if (!in.error().empty()) return {AvroStep::OpenContainer, in.error()};
    return {AvroStep::OpenContainer, *failed};
  }
  auto codec_it = header.metadata.find("avro.codec");
  // A file may leave the codec out, which means uncompressed blocks.
  std::string codec = codec_it == header.metadata.end() ? "null" : codec_it->second;
  if (codec != "null" && codec != "deflate")
    return {AvroStep::OpenContainer, "Codec '" + codec + "' is not supported/enabled"};
  auto schema_it = header.metadata.find("avro.schema");
  if (schema_it == header.metadata.end()) return {AvroStep::OpenContainer, "no avro.schema in the file's metadata"};
  // Declared before the value, so it is destroyed after it.
  SchemaHandle schema;
  if (avro_schema_from_json_length(schema_it->second.data(), schema_it->second.size(), &schema.schema) != 0)
    return {AvroStep::OpenContainer, library_error()};
  ValueHandle value;
  if (!value.make(schema.schema)) return {AvroStep::OpenContainer, library_error()};
  SchemaNodes nodes(schema_it->second);
  if (header_entry)
    for (const auto& [key, text] : header.metadata) header_entry(key, text);
  if (columns) {
    std::vector<AvroColumn> found;
    const json* root = nodes.resolve(nodes.root());
    // Only a record at the top gives columns. For other schemas the callback still runs, with an
    // empty list.
    if (type_name(nodes, root) == "record") {
      const json* fields = nodes.child(root, "fields");
      for (std::size_t i = 0; fields != nullptr && fields->is_array() && i < fields->size(); ++i) {
        const json* type = nodes.field(root, i);
        // Each field starts at depth 0, so a field with a union of numbers gets the empty type.
        // The second text is the staged type, which differs for blobs and JSON.
        found.push_back({field_name((*fields)[i]), duck_type(nodes, type, 0, false),
                         duck_type(nodes, type, 0, true)});
      }
    }
    columns(std::move(found));
  }

  // A read failure is reported after the cancel check that follows every read.
  auto read_failed = [&](std::string why) -> AvroOutcome {
    // Cancelling wins over the failure, so a caller who stopped the read does not get an error
    // about it.
    if (cancelled()) return {AvroStep::Cancelled, {}};
    if (!in.error().empty()) why = in.error();
    return {AvroStep::ReadRecord, std::move(why)};
  };
  std::string data;
  std::string inflated;
  while (!in.at_end()) {
    auto count = read_long(in);
    auto size = count ? read_long(in) : std::nullopt;
    if (!count || !size) return read_failed("truncated block header");
    if (*count < 0 || *size < 0) return read_failed("invalid block header");
    // The size comes from the file, so it is checked before the buffer is made that large.
    if (static_cast<std::uint64_t>(*size) > max_block_bytes)
      return read_failed("block of " + std::to_string(*size) + " bytes is over the limit of " +
                         std::to_string(max_block_bytes) + " bytes");
    data.resize(static_cast<std::size_t>(*size));
    if (!in.read(data.data(), data.size()))
      return read_failed("truncated block: expected " + std::to_string(*size) + " bytes");
    char sync[kSyncSize];
    if (!in.read(sync, kSyncSize)) return read_failed("truncated block: no sync marker");
    // Compared before the block is decoded, so no row comes from a block whose size was wrong.
    if (std::memcmp(sync, header.sync, kSyncSize) != 0)
      return read_failed("block sync marker does not match the header's");
    const std::string* block = &data;
    if (codec == "deflate") {
      // The limit holds for the inflated size as well as for the stored one.
      if (auto failed = inflate_raw(data, max_block_bytes, inflated)) return read_failed(*failed);
      block = &inflated;
    }
    // Only records that encode to no bytes at all (nulls, empty records) can outnumber the
    // block's bytes; a block claiming millions of them would only fill memory.
    if (static_cast<std::uint64_t>(*count) > block->size() && *count > kMaxEmptyRecordsPerBlock)
      return read_failed("block claims " + std::to_string(*count) + " records in " +
                         std::to_string(block->size()) + " bytes");
    ReaderHandle reader;
    // The reader works directly on the block's memory, so data and inflated must not change until
    // the records are done. It is made anew for each block and freed at the end of the loop body.
    reader.reader = avro_reader_memory(block->data(), static_cast<int64_t>(block->size()));
    if (reader.reader == nullptr) return read_failed(library_error());
    for (std::int64_t i = 0; i < *count; ++i) {
      // One value is reused for all records. Without the reset, the elements of an array or map
      // would pile up from one record to the next.
      avro_value_reset(&value.value);
      int rc = avro_value_read(reader.reader, &value.value);
      // Asked once per record, before the result of the read is looked at, so a long block can be
      // stopped midway.
      if (cancelled()) return {AvroStep::Cancelled, {}};
      if (rc != 0) return {AvroStep::ReadRecord, library_error()};
      json out;
      if (auto failed = to_json(&value.value, nodes, nodes.root(), out, form)) return {AvroStep::ValueToJson, *failed};
      // Bytes in a string that are not valid UTF-8 become the replacement character; by default
      // dump would throw an exception on them.
      row(out.dump(-1, ' ', false, json::error_handler_t::replace));
    }
  }
  // The loop also ends when a read fails between blocks, and this keeps such a file from passing
  // as complete.
  if (!in.error().empty()) return {AvroStep::ReadRecord, in.error()};
  return {};
}

AvroOutcome read_container(const std::string& path, std::uint64_t max_block_bytes, bool hex,
                           const std::function<bool()>& cancelled,
                           const std::function<void(const std::string&, const std::string&)>& header_entry,
                           const std::function<void(std::string&&)>& row) {
  return read_values(path, max_block_bytes, hex ? ValueForm::Hex : ValueForm::Plain, cancelled, header_entry, nullptr,
                     row);
}

AvroOutcome read_file(const std::string& path, std::uint64_t max_block_bytes,
                      const std::function<bool()>& cancelled,
                      const std::function<void(std::string&&)>& row) {
  return read_container(path, max_block_bytes, false, cancelled, nullptr, row);
}

AvroOutcome read_typed(const std::string& path, std::uint64_t max_block_bytes, const std::function<bool()>& cancelled,
                       const std::function<void(std::vector<AvroColumn>&&)>& columns,
                       const std::function<void(std::string&&)>& row) {
  return read_values(path, max_block_bytes, ValueForm::Typed, cancelled, nullptr, columns, row);
}

// An empty text means that the schema was accepted. The parsed schema is dropped again; only the
// verdict counts.
std::string check_schema(const std::string& schema_json) {
  SchemaHandle schema;
  if (avro_schema_from_json_length(schema_json.data(), schema_json.size(), &schema.schema) != 0)
    return library_error();
  return {};
}

// ----- writing -----

struct Writer {
  // Stands before value so that the schema is released after it, since members are destroyed in
  // reverse order.
  SchemaHandle schema;
  ValueHandle value;
  std::string schema_text;
  // Borrowed from the caller: neither finish nor close_writer closes it.
  int fd = -1;
  std::uint64_t block_bytes = 16000;
  char sync[kSyncSize]{};
  bool header_written = false;
  // The encoded records waiting for write_block; block_count has to match them, because the count
  // is written in front of the bytes.
  std::string block;
  std::int64_t block_count = 0;
  std::string encoded;
  // More header entries after avro.schema and avro.codec.
  std::vector<std::pair<std::string, std::string>> metadata;
  // Records, arrays and maps take JSON objects and arrays; bytes and fixed take hex text.
  bool nested = false;
};

std::optional<std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return std::string(std::strerror(errno));
    // write may take only part of the bytes, for instance on a pipe, so the rest is offered again.
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return std::nullopt;
}

std::optional<std::string> write_block(Writer& w) {
  // An empty block is skipped, so a finish right after a full block adds nothing to the file.
  if (w.block_count == 0) return std::nullopt;
  std::string out;
  // A block is the record count, the size in bytes, the records and the marker. Three records of
  // 10 bytes in all give 06, 14, the 10 bytes and the 16 of the marker, 28 in total.
  append_long(out, w.block_count);
  append_long(out, static_cast<std::int64_t>(w.block.size()));
  out += w.block;
  out.append(w.sync, kSyncSize);
  w.block.clear();
  w.block_count = 0;
  return write_all(w.fd, out);
}

void* open_writer_with(const std::string& schema_json, int fd, std::uint64_t block_bytes,
                       const std::vector<std::pair<std::string, std::string>>& metadata, bool nested,
                       std::string& error) {
  // Nothing is written while opening, so a bad schema leaves the target untouched. The unique_ptr
  // frees the writer on each failure; on success ownership passes to the caller, who gives it back
  // through close_writer.
  auto w = std::make_unique<Writer>();
  if (avro_schema_from_json_length(schema_json.data(), schema_json.size(), &w->schema.schema) != 0) {
    error = library_error();
    return nullptr;
  }
  if (!w->value.make(w->schema.schema)) {
    error = library_error();
    return nullptr;
  }
  std::size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked for, so it is repeated until the
  // marker is full.
  while (got < kSyncSize) {
    ssize_t n = getrandom(w->sync + got, kSyncSize - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::string("random sync marker: ") + std::strerror(errno);
      return nullptr;
    }
    got += static_cast<std::size_t>(n);
  }
  w->schema_text = schema_json;
  w->fd = fd;
  w->block_bytes = block_bytes;
  w->metadata = metadata;
  w->nested = nested;
  return w.release();
}

// A flat writer: arrays and objects in a row go into string fields as their JSON text, and bytes
// fields take the text as it is.
void* open_writer(const std::string& schema_json, int fd, std::uint64_t block_bytes, std::string& error) {
  return open_writer_with(schema_json, fd, block_bytes, {}, false, error);
}

void* open_nested_writer(const std::string& schema_json, int fd, std::uint64_t block_bytes,
                         const std::vector<std::pair<std::string, std::string>>& metadata, std::string& error) {
  return open_writer_with(schema_json, fd, block_bytes, metadata, true, error);
}

// The names double as the matching keys in set_cell, where they are compared with those of
// cell_kind; changing one here would change which union branch a cell takes.
const char* kind_name(avro_type_t type) {
  switch (type) {
    case AVRO_NULL: return "null";
    case AVRO_BOOLEAN: return "boolean";
    case AVRO_INT32: return "int";
    case AVRO_INT64: return "long";
    case AVRO_FLOAT: return "float";
    case AVRO_DOUBLE: return "double";
    case AVRO_STRING: return "string";
    case AVRO_BYTES: return "bytes";
    case AVRO_FIXED: return "fixed";
    case AVRO_ENUM: return "enum";
    case AVRO_RECORD: return "record";
    case AVRO_MAP: return "map";
    case AVRO_ARRAY: return "array";
    case AVRO_UNION: return "union";
    default: return "named type";
  }
}

// The Avro kind a JSON cell is before resolution: null, boolean, long, double or string.
const char* cell_kind(const json& cell) {
  if (cell.is_null()) return "null";
  if (cell.is_boolean()) return "boolean";
  // A whole number above the largest int64, such as 9223372036854775808, counts as a double, since
  // a long cannot hold it.
  if (cell.is_number_integer() &&
      (!cell.is_number_unsigned() || cell.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())))
    return "long";
  if (cell.is_number()) return "double";
  // Arrays and objects end up here as well, because a flat writer stores them as JSON text;
  // set_cell overrides this for a nested writer.
  return "string";
}

double cell_double(const json& cell) { return cell.get<double>(); }

// NaN and the infinities, which no JSON number is, come as the texts "NaN", "Infinity" and
// "-Infinity"; a float or double field takes them.
std::optional<double> non_finite_cell(const json& cell) {
  // Only these exact spellings count; "nan" or "inf" stays an ordinary string and a float field
  // refuses it.
  if (!cell.is_string()) return std::nullopt;
  const std::string& t = cell.get_ref<const std::string&>();
  if (t == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (t == "Infinity") return std::numeric_limits<double>::infinity();
  if (t == "-Infinity") return -std::numeric_limits<double>::infinity();
  return std::nullopt;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of hex text; none for text of odd length or with a character that is no hex digit.
std::optional<std::string> hex_bytes(const std::string& text) {
  // "0aFF" gives the two bytes 0A and FF. Empty text gives an empty result, which is valid and
  // differs from nullopt.
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]);
    const int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// Declared early because set_nested and set_cell call each other. text is the cell's string form,
// worked out by the caller.
bool set_cell(avro_value_t* target, const json& cell, const std::string& text, bool nested);

// A record, array or map of a nested writer from a JSON object or array.
bool set_nested(avro_value_t* target, avro_type_t type, const json& cell) {
  // Stands in for a field that the object lacks, so a missing field works if its type takes null
  // and fails otherwise. Keys that the schema does not know are ignored.
  static const json kNull = nullptr;
  // Numbers, booleans and null get an empty text, since set_cell reads those from the cell itself.
  auto text_of = [](const json& c) {
    if (c.is_string()) return c.get<std::string>();
    if (c.is_array() || c.is_object()) return c.dump(-1, ' ', false, json::error_handler_t::replace);
    return std::string();
  };
  if (type == AVRO_RECORD) {
    if (!cell.is_object()) return false;
    std::size_t count = 0;
    avro_value_get_size(target, &count);
    for (std::size_t i = 0; i < count; ++i) {
      avro_value_t field;
      const char* name = nullptr;
      if (avro_value_get_by_index(target, i, &field, &name) != 0) return false;
      auto it = cell.find(name);
      const json& value = it == cell.end() ? kNull : *it;
      if (!set_cell(&field, value, text_of(value), true)) return false;
    }
    return true;
  }
  if (type == AVRO_ARRAY) {
    if (!cell.is_array()) return false;
    for (const json& element : cell) {
      avro_value_t item;
      // Elements are added to what the array already holds, so it relies on the reset at the start
      // of append_row.
      if (avro_value_append(target, &item, nullptr) != 0) return false;
      if (!set_cell(&item, element, text_of(element), true)) return false;
    }
    return true;
  }
  if (type == AVRO_MAP) {
    if (!cell.is_object()) return false;
    for (const auto& [key, element] : cell.items()) {
      avro_value_t item;
      if (avro_value_add(target, key.c_str(), &item, nullptr, nullptr) != 0) return false;
      if (!set_cell(&item, element, text_of(element), true)) return false;
    }
    return true;
  }
  return false;
}

// Sets `target` from one cell as schema resolution allows; false when the cell fits no type.
bool set_cell(avro_value_t* target, const json& cell, const std::string& text, bool nested) {
  // The kind decides which union branch is tried first. A nested writer renames objects and arrays
  // so that they match record, map and array branches instead of string.
  std::string kind = cell_kind(cell);
  if (nested && cell.is_object()) kind = "record";
  if (nested && cell.is_array()) kind = "array";
  avro_type_t type = avro_value_get_type(target);
  if (nested && (type == AVRO_RECORD || type == AVRO_ARRAY || type == AVRO_MAP)) return set_nested(target, type, cell);
  if (nested && (type == AVRO_BYTES || type == AVRO_FIXED)) {
    if (!cell.is_string()) return false;
    auto bytes = hex_bytes(text);
    if (!bytes) return false;
    if (type == AVRO_BYTES) return avro_value_set_bytes(target, bytes->data(), bytes->size()) == 0;
    // A fixed value needs exactly its declared length: size 4 takes 8 hex digits and nothing
    // shorter or longer.
    if (static_cast<std::int64_t>(bytes->size()) != avro_schema_fixed_size(avro_value_get_schema(target))) return false;
    return avro_value_set_fixed(target, bytes->data(), bytes->size()) == 0;
  }
  switch (type) {
    case AVRO_NULL:
      return kind == "null" && avro_value_set_null(target) == 0;
    case AVRO_BOOLEAN:
      return kind == "boolean" && avro_value_set_boolean(target, cell.get<bool>() ? 1 : 0) == 0;
    case AVRO_INT32: {
      if (kind != "long") return false;
      auto v = cell.get<std::int64_t>();
      // Checked before the narrowing, which would otherwise turn 2147483648 into a different
      // number. In a union the refusal lets another branch try.
      if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return false;
      return avro_value_set_int(target, static_cast<std::int32_t>(v)) == 0;
    }
    case AVRO_INT64:
      return kind == "long" && avro_value_set_long(target, cell.get<std::int64_t>()) == 0;
    case AVRO_FLOAT:
      // Comes before the kind test, because "NaN" and the infinities arrive as strings and would
      // be refused there.
      if (auto special = non_finite_cell(cell)) return avro_value_set_float(target, static_cast<float>(*special)) == 0;
      return (kind == "long" || kind == "double") &&
             avro_value_set_float(target, static_cast<float>(cell_double(cell))) == 0;
    case AVRO_DOUBLE:
      if (auto special = non_finite_cell(cell)) return avro_value_set_double(target, *special) == 0;
      return (kind == "long" || kind == "double") && avro_value_set_double(target, cell_double(cell)) == 0;
    case AVRO_STRING:
      // The length counts the closing NUL, as the library expects; to_json takes it off again when
      // reading.
      return kind == "string" && avro_value_set_string_len(target, text.c_str(), text.size() + 1) == 0;
    case AVRO_BYTES:
      return kind == "string" &&
             avro_value_set_bytes(target, const_cast<char*>(text.data()), text.size()) == 0;
    case AVRO_ENUM: {
      if (kind != "string") return false;
      // A text that is not one of the symbols gives a negative index and is refused, so in a union
      // a later string branch can still take it.
      int index = avro_schema_enum_get_by_name(avro_value_get_schema(target), text.c_str());
      return index >= 0 && avro_value_set_enum(target, index) == 0;
    }
    case AVRO_UNION: {
      avro_schema_t schema = avro_value_get_schema(target);
      std::size_t branches = avro_schema_union_size(schema);
      avro_value_t branch;
      // A branch of the cell's own kind first, then the first branch that takes it.
      for (int pass = 0; pass < 2; ++pass) {
        // With ["int", "long"] the cell 5 goes to long, its own kind, though int comes first. With
        // ["int", "double"] no name matches in the first pass, and in the second int takes it. The
        // text "NaN" stays a string where a string branch exists and becomes a number in ["null",
        // "double"].
        for (std::size_t i = 0; i < branches; ++i) {
          if (avro_value_set_branch(target, static_cast<int>(i), &branch) != 0) continue;
          avro_type_t branch_type = avro_value_get_type(&branch);
          if (branch_type == AVRO_UNION) continue;
          // An object counts as a record, so map branches need the extra test to be tried in the
          // first pass too.
          if (pass == 0 && kind != kind_name(branch_type) && !(kind == "record" && branch_type == AVRO_MAP)) continue;
          if (set_cell(&branch, cell, text, nested)) return true;
        }
      }
      return false;
    }
    default:
      return false;
  }
}

// For the error message of append_row: a union of null and long reads "[null, long]".
std::string union_text(avro_schema_t schema) {
  std::string out = "[";
  for (std::size_t i = 0; i < avro_schema_union_size(schema); ++i) {
    avro_schema_t branch = avro_schema_union_branch(schema, static_cast<int>(i));
    if (i > 0) out += ", ";
    out += branch != nullptr ? kind_name(avro_typeof(branch)) : "?";
  }
  return out + "]";
}

// The header, once, before the first record (or at the finish of a nested writer's empty file).
std::optional<std::string> write_header(Writer& w) {
  // append_row calls this for each row, so the flag keeps the header to one copy at the start of
  // the file.
  if (w.header_written) return std::nullopt;
  std::string header(kMagic, 4);
  // The count has to match the two pairs that follow. The codec is always "null", since
  // write_block stores the records uncompressed.
  append_long(header, 2);
  append_bytes(header, "avro.schema");
  append_bytes(header, w.schema_text);
  append_bytes(header, "avro.codec");
  append_bytes(header, "null");
  // An empty list must not be written, as its count of 0 would end the map and the next 0 would be
  // taken for the first byte of the sync marker. Otherwise the extra entries form a second block
  // of the map, which readers join to the first.
  if (!w.metadata.empty()) {
    append_long(header, static_cast<std::int64_t>(w.metadata.size()));
    for (const auto& [key, text] : w.metadata) {
      append_bytes(header, key);
      append_bytes(header, text);
    }
  }
  append_long(header, 0);
  header.append(w.sync, kSyncSize);
  if (auto failed = write_all(w.fd, header)) return failed;
  w.header_written = true;
  return std::nullopt;
}

AvroOutcome append_row(void* handle, const std::string& row_json) {
  auto& w = *static_cast<Writer*>(handle);
  // Asked on each call, so a writer opened with a schema that is not a record fails at its first
  // row and not at opening.
  if (avro_value_get_type(&w.value.value) != AVRO_RECORD)
    return {AvroStep::NotRecord, "failed to build Record (schema is not a record type)"};
  json row = json::parse(row_json, nullptr, false);
  if (!row.is_object()) return {AvroStep::EncodeRow, "the row is not a JSON object"};
  // Clears what the previous row left behind, arrays and maps above all, because the value is
  // shared by all rows.
  avro_value_reset(&w.value.value);
  std::size_t count = 0;
  avro_value_get_size(&w.value.value, &count);
  static const json kNull = nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    avro_value_t field;
    const char* name = nullptr;
    if (avro_value_get_by_index(&w.value.value, i, &field, &name) != 0)
      return {AvroStep::EncodeRow, library_error()};
    // A field that the row leaves out is treated as null, which fits only a type that takes null.
    // Extra keys in the row are ignored.
    auto it = row.find(name);
    const json& cell = it == row.end() ? kNull : *it;
    std::string text;
    if (cell.is_string()) text = cell.get<std::string>();
    else if (cell.is_array() || cell.is_object()) text = cell.dump(-1, ' ', false, json::error_handler_t::replace);
    if (!set_cell(&field, cell, text, w.nested)) {
      avro_schema_t schema = avro_value_get_schema(&field);
      std::string type = avro_typeof(schema) == AVRO_UNION ? union_text(schema) : kind_name(avro_typeof(schema));
      return {AvroStep::EncodeRow, "field '" + std::string(name) + "': a " + cell_kind(cell) +
                                       " value fits no branch of " + type};
    }
  }
  std::size_t size = 0;
  // The exact size is asked for first, because the memory writer cannot grow its buffer.
  if (avro_value_sizeof(&w.value.value, &size) != 0) return {AvroStep::Append, library_error()};
  w.encoded.resize(size);
  avro_writer_t out = avro_writer_memory(w.encoded.data(), static_cast<int64_t>(size));
  if (out == nullptr) return {AvroStep::Append, library_error()};
  int rc = avro_value_write(out, &w.value.value);
  avro_writer_free(out);
  if (rc != 0) return {AvroStep::Append, library_error()};
  // Done only once the row is encoded, so a first row that fails leaves no header in the file. The
  // bytes join the block last, so a failed row does not damage the rows already waiting.
  if (auto failed = write_header(w)) return {AvroStep::Append, *failed};
  w.block += w.encoded;
  ++w.block_count;
  // Tested after the row was added, so a block can pass block_bytes by part of one record, and a
  // limit of 0 gives each record its own block.
  if (w.block.size() >= w.block_bytes)
    if (auto failed = write_block(w)) return {AvroStep::Append, *failed};
  return {};
}

AvroOutcome finish(void* handle) {
  auto& w = *static_cast<Writer*>(handle);
  // A nested writer without rows still gives a readable file with a header and no blocks, while a
  // flat writer without rows leaves the file empty.
  if (w.nested)
    if (auto failed = write_header(w)) return {AvroStep::Flush, *failed};
  if (auto failed = write_block(w)) return {AvroStep::Flush, *failed};
  // EINVAL means that the descriptor cannot be synced, as with a pipe, and is not counted as a
  // failure. The writer itself stays allocated until close_writer.
  if (::fsync(w.fd) != 0 && errno != EINVAL) return {AvroStep::Flush, std::strerror(errno)};
  return {};
}

// Frees the memory and nothing more: rows still in the block are dropped unless finish ran before,
// and the descriptor stays open for the caller.
void close_writer(void* handle) { delete static_cast<Writer*>(handle); }

}  // namespace
}  // namespace sorbel

// C linkage keeps the symbol's name plain and the visibility exports it, so it can be looked up by
// name in a shared library.
extern "C" __attribute__((visibility("default"))) const void* sorbel_bridge_avro() {
  // The entries are matched by position, so their order has to follow the members of AvroBridge.
  // The table is static, which keeps the returned pointer valid after the call.
  static const sorbel::AvroBridge table{sorbel::read_file,      sorbel::check_schema,   sorbel::open_writer,
                                        sorbel::append_row,     sorbel::finish,         sorbel::close_writer,
                                        sorbel::read_container, sorbel::open_nested_writer, sorbel::read_typed};
  return &table;
}
