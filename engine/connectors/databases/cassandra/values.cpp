/*
 * Decodes the serialized bytes of one CQL cell into a JSON value, with cql_value_to_json choosing
 * the decoding by type id. Scalars have their length checked and then go through the big-endian
 * helpers; lists, sets, maps, tuples and user-defined types are walked with ElementReader, and
 * vectors with vector_value. Both walks call cql_value_to_json again for the nested cells, so
 * nesting follows the type tree. Errors travel up as strings in std::expected, and one bad element
 * fails the whole cell. Calls share no mutable state: they read views of the caller's bytes and
 * return JSON that owns its text.
 */
#include "engine/connectors/databases/cassandra/values.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "engine/base/civil_date.h"
#include "engine/base/json/text.h"
#include "engine/base/utf8.h"

namespace sorbel {

namespace {

// Upper limit on the zeros cql_decimal_text pads with. The scale is a 32-bit number read from the
// cell, so without a limit a value of a few bytes could ask for a string of some two billion
// characters.
constexpr std::size_t kMaxPlainZeros = 4096;
constexpr std::int64_t kMsPerDay = 86'400'000;
constexpr std::int64_t kNsPerDay = 86'400'000'000'000;

// Goes through unsigned because char may be signed: a raw 0xFF would widen to -1 and set every
// higher bit in the shifts and ORs of the callers. The index is not checked, so callers test the
// length first.
std::uint8_t at(std::string_view b, std::size_t i) { return static_cast<std::uint8_t>(b[i]); }

// Holds at most 8 bytes; with more, the leading ones would be shifted out. Being built by shifts,
// the result does not depend on the byte order of the host.
std::uint64_t big_endian(std::string_view b) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < b.size(); ++i) v = (v << 8) | at(b, i);
  return v;
}

// A signed integer of exactly b.size() bytes (1 to 8), sign-extended.
std::int64_t signed_of(std::string_view b) {
  std::uint64_t v = big_endian(b);
  const unsigned bits = static_cast<unsigned>(b.size() * 8);
  // Fills the bits above the value with copies of its sign bit. The single byte 0xFF gives v = 255
  // and bits = 8, and OR-ing in ~0 << 8 makes it -1. Eight bytes already fill the word, and a
  // shift by 64 would be undefined, hence the test on bits first.
  if (bits < 64 && (v >> (bits - 1)) & 1) v |= ~std::uint64_t{0} << bits;
  return static_cast<std::int64_t>(v);
}

// "a" or "an" before a type's name, for messages.
std::string with_article(std::string_view name) {
  const bool vowel = !name.empty() && std::string_view("aeiou").find(name.front()) != std::string_view::npos;
  return fmt::format("{} {}", vowel ? "an" : "a", name);
}

std::unexpected<std::string> wrong_size(const CqlType& type, std::size_t got, std::size_t expected) {
  return std::unexpected(
      fmt::format("{} value of {} bytes (expected {})", with_article(cql_type_name(type.id)), got, expected));
}

// Rounds toward minus infinity, where plain division rounds toward zero. Timestamps before 1970
// need this: -1 ms must fall on day -1 with 86,399,999 ms elapsed in that day, not on day 0 with a
// negative remainder. One is subtracted only when there is a remainder and the signs differ.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Four-digit years only: longer or negative years have no single text form that readers agree
// on, so such values keep their raw number.
std::optional<std::string> date_text(std::int64_t days_since_epoch) {
  const CivilDate c = civil_from_days(days_since_epoch);
  if (c.year < 0 || c.year > 9999) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

std::string hex_text(std::string_view b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "0x";
  out.reserve(2 + b.size() * 2);
  for (std::size_t i = 0; i < b.size(); ++i) {
    out.push_back(kHex[at(b, i) >> 4]);
    out.push_back(kHex[at(b, i) & 0x0F]);
  }
  return out;
}

// Cuts the 32 hex digits of 16 bytes into groups of 8, 4, 4, 4 and 12, after dropping the "0x"
// that hex_text puts in front. The caller has to check the 16 bytes: substr throws when its start
// lies past the end.
std::string uuid_text(std::string_view b) {
  std::string hex = hex_text(b).substr(2);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// Cassandra's variable-length unsigned integer: the count of leading 1 bits of the first byte is
// the number of bytes that follow.
std::expected<std::uint64_t, std::string> read_unsigned_vint(std::string_view b, std::size_t& pos) {
  if (pos >= b.size()) return std::unexpected(std::string("a variable-length integer is cut short"));
  const std::uint8_t first = at(b, pos++);
  // The bytes 81 02 show the layout: 0x81 starts with a single 1 bit, so one byte follows; the
  // mask 0x7F leaves 1 from the first byte, and 1 * 256 + 2 gives 258. A first byte of 0xFF
  // announces eight more bytes and adds no value bits itself.
  const int extra = std::countl_one(first);
  if (static_cast<std::size_t>(extra) > b.size() - pos)
    return std::unexpected(std::string("a variable-length integer is cut short"));
  std::uint64_t v = extra >= 8 ? 0 : (first & (0xFFu >> extra));
  for (int i = 0; i < extra; ++i) v = (v << 8) | at(b, pos++);
  return v;
}

// Undoes the zigzag coding, which keeps numbers near zero short whatever their sign: 0, 1, 2, 3
// stand for 0, -1, 1, -2. The low bit is the sign; negating it in unsigned arithmetic gives a mask
// of all zeros or all ones, so 3 becomes 1 ^ ~0 = -2.
std::expected<std::int64_t, std::string> read_signed_vint(std::string_view b, std::size_t& pos) {
  auto u = read_unsigned_vint(b, pos);
  if (!u) return std::unexpected(u.error());
  return static_cast<std::int64_t>((*u >> 1) ^ (~(*u & 1) + 1));
}

// The byte size of an element of a fixed-size type inside a vector; 0 for variable-size types.
std::size_t fixed_size_of(CqlTypeId id) {
  switch (id) {
    case CqlTypeId::Boolean:
    case CqlTypeId::Tinyint: return 1;
    case CqlTypeId::Smallint: return 2;
    case CqlTypeId::Int:
    case CqlTypeId::Float:
    case CqlTypeId::Date: return 4;
    case CqlTypeId::Bigint:
    case CqlTypeId::Double:
    case CqlTypeId::Timestamp:
    case CqlTypeId::Time:
    case CqlTypeId::Counter: return 8;
    case CqlTypeId::Uuid:
    case CqlTypeId::Timeuuid: return 16;
    default: return 0;
  }
}

// A collection's elements are [bytes] values: a 4-byte length (negative for null), then the
// bytes.
class ElementReader {
 public:
  // Keeps a view, not a copy, so the cell's bytes must outlive the reader and the elements it
  // hands out. pos_ moves only after a length check and so never passes the end, which keeps the
  // unsigned b_.size() - pos_ from wrapping.
  explicit ElementReader(std::string_view b) : b_(b) {}
  bool done() const { return pos_ >= b_.size(); }
  // Reads the leading element count and must be called once, before the first element(), for
  // lists, sets and maps. Tuples and user-defined types carry no count and start with element()
  // directly. For a map the number counts pairs, so element() still has to catch a value that ends
  // too early.
  std::expected<std::int32_t, std::string> count() {
    if (b_.size() - pos_ < 4) return std::unexpected(std::string("a collection is cut short"));
    const std::int32_t n = static_cast<std::int32_t>(signed_of(b_.substr(pos_, 4)));
    pos_ += 4;
    // Each element takes at least its 4-byte length.
    if (n < 0 || static_cast<std::size_t>(n) > (b_.size() - pos_) / 4)
      return std::unexpected(fmt::format("a collection announces {} elements in {} bytes", n, b_.size() - pos_));
    return n;
  }
  std::expected<std::optional<std::string_view>, std::string> element() {
    if (b_.size() - pos_ < 4) return std::unexpected(std::string("a collection element is cut short"));
    const std::int32_t n = static_cast<std::int32_t>(signed_of(b_.substr(pos_, 4)));
    pos_ += 4;
    // A negative length is a null element and has no bytes after it. A length of 0 is different:
    // it yields an empty view, which cql_value_to_json keeps as an empty text or blob but turns
    // into null for a type such as int.
    if (n < 0) return std::optional<std::string_view>();
    if (static_cast<std::size_t>(n) > b_.size() - pos_)
      return std::unexpected(std::string("a collection element is cut short"));
    std::string_view out = b_.substr(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return std::optional<std::string_view>(out);
  }

 private:
  std::string_view b_;
  std::size_t pos_ = 0;
};

// Vectors have no leading count: the number of elements comes from the type. When fixed_size_of
// gives a size, elements lie back to back without lengths; when it gives 0, each one is preceded
// by its byte length as an unsigned vint. The type must have its element type as first parameter.
std::expected<Json, std::string> vector_value(const CqlType& type, std::string_view b) {
  const CqlType& element = type.params.front();
  const std::size_t fixed = fixed_size_of(element.id);
  std::string text = "Vector(";
  std::size_t pos = 0;
  for (std::uint32_t i = 0; i < type.vector_dimension; ++i) {
    std::size_t size = fixed;
    if (size == 0) {
      auto n = read_unsigned_vint(b, pos);
      if (!n) return std::unexpected(n.error());
      size = static_cast<std::size_t>(*n);
    }
    // Compared with the bytes left rather than as pos + size, since a size read from the data
    // could be large enough to make that sum wrap around.
    if (size > b.size() - pos) return std::unexpected(std::string("a vector value is cut short"));
    auto value = cql_value_to_json(element, b.substr(pos, size));
    if (!value) return value;
    pos += size;
    if (i > 0) text += ", ";
    text += json_to_compact(*value);
  }
  text += ")";
  return Json(std::move(text));
}

}  // namespace

std::string varint_to_decimal(std::string_view bytes) {
  if (bytes.empty()) return "0";
  const bool negative = at(bytes, 0) & 0x80;
  std::string magnitude(bytes);
  // Gets the absolute value of a negative number by inverting the bits and adding one, from the
  // last byte forward for as long as a byte wraps to 0. FF 00 becomes 00 FF, then 01 00, which is
  // 256. The carry cannot run off the front, as that would take an input of all zero bytes, which
  // is not negative.
  if (negative) {
    for (char& c : magnitude) c = static_cast<char>(~static_cast<unsigned char>(c));
    for (std::size_t i = magnitude.size(); i-- > 0;) {
      unsigned char& c = reinterpret_cast<unsigned char&>(magnitude[i]);
      if (++c != 0) break;
    }
  }
  // Base 10^9 limbs, least significant first.
  std::vector<std::uint32_t> limbs;
  // Multiplies the number so far by 256 and adds the next byte, limb by limb. A limb is below
  // 10^9, so v is at most 999,999,999 * 256 + 255 = 255,999,999,999 and the carry into the next
  // limb at most 255. Leading zero bytes add no limb.
  for (unsigned char byte : magnitude) {
    std::uint64_t carry = byte;
    for (std::uint32_t& limb : limbs) {
      const std::uint64_t v = static_cast<std::uint64_t>(limb) * 256 + carry;
      limb = static_cast<std::uint32_t>(v % 1'000'000'000);
      carry = v / 1'000'000'000;
    }
    while (carry != 0) {
      limbs.push_back(static_cast<std::uint32_t>(carry % 1'000'000'000));
      carry /= 1'000'000'000;
    }
  }
  while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
  // Zero leaves no limbs at all, so it has to return here: back() on an empty vector is undefined
  // and limbs.size() - 1 below would wrap.
  if (limbs.empty()) return "0";
  std::string out = negative ? "-" : "";
  out += fmt::format("{}", limbs.back());
  // Limbs after the top one are padded to nine digits, or their inner zeros would vanish:
  // 1,000,000,005 is held as the limbs 5 and 1 and must print as "1" then "000000005".
  for (std::size_t i = limbs.size() - 1; i-- > 0;) out += fmt::format("{:09}", limbs[i]);
  return out;
}

std::string cql_decimal_text(std::string_view unscaled_digits, std::int32_t scale) {
  std::string_view digits = unscaled_digits;
  const bool negative = !digits.empty() && digits.front() == '-';
  // The sign is taken off first so that n counts digits only and the padding zeros go between the
  // sign and the number.
  if (negative) digits.remove_prefix(1);
  const std::string sign = negative ? "-" : "";
  const std::int64_t n = static_cast<std::int64_t>(digits.size());
  // Widened to 64 bits because negating the smallest 32-bit scale would overflow in 32 bits.
  const std::int64_t s = scale;
  if (s == 0) return sign + std::string(digits);
  if (s < 0) {
    if (-s > static_cast<std::int64_t>(kMaxPlainZeros)) return fmt::format("{}{}E+{}", sign, digits, -s);
    return sign + std::string(digits) + std::string(static_cast<std::size_t>(-s), '0');
  }
  if (s < n) {
    return sign + std::string(digits.substr(0, static_cast<std::size_t>(n - s))) + "." +
           std::string(digits.substr(static_cast<std::size_t>(n - s)));
  }
  if (s - n > static_cast<std::int64_t>(kMaxPlainZeros)) return fmt::format("{}{}E-{}", sign, digits, s);
  // Reached when the scale covers all the digits, so the integer part is a lone 0: "25" with scale
  // 2 gives "0.25", and with scale 5 three zeros are put in, "0.00025".
  return sign + "0." + std::string(static_cast<std::size_t>(s - n), '0') + std::string(digits);
}

std::expected<Json, std::string> cql_value_to_json(const CqlType& type, std::optional<std::string_view> bytes) {
  if (!bytes) return Json(nullptr);
  const std::string_view b = *bytes;
  const CqlTypeId id = type.id;
  // Types outside this list can count on at least one byte from here on, which the sign tests on
  // the first byte of a varint rely on. For the listed types zero bytes are a value of their own,
  // such as the empty string.
  if (b.empty() && id != CqlTypeId::Ascii && id != CqlTypeId::Varchar && id != CqlTypeId::Blob &&
      id != CqlTypeId::Custom)
    return Json(nullptr);

  // Has to pass before the fixed-size cases decode, as at, big_endian and signed_of do not check
  // lengths themselves.
  auto exactly = [&](std::size_t n) -> std::expected<void, std::string> {
    if (b.size() != n) return wrong_size(type, b.size(), n);
    return {};
  };

  switch (id) {
    case CqlTypeId::Ascii:
    case CqlTypeId::Varchar:
      if (!is_valid_utf8(b))
        return std::unexpected(fmt::format("{} value is not UTF-8 text", with_article(cql_type_name(id))));
      return Json(std::string(b));
    case CqlTypeId::Boolean:
      if (auto r = exactly(1); !r) return std::unexpected(r.error());
      return Json(at(b, 0) != 0);
    case CqlTypeId::Tinyint:
      if (auto r = exactly(1); !r) return std::unexpected(r.error());
      return Json(signed_of(b));
    case CqlTypeId::Smallint:
      if (auto r = exactly(2); !r) return std::unexpected(r.error());
      return Json(signed_of(b));
    case CqlTypeId::Int:
      if (auto r = exactly(4); !r) return std::unexpected(r.error());
      return Json(signed_of(b));
    case CqlTypeId::Bigint:
    case CqlTypeId::Counter:
      if (auto r = exactly(8); !r) return std::unexpected(r.error());
      return Json(signed_of(b));
    case CqlTypeId::Varint: {
      // Leading bytes that only repeat the sign do not count against the 64 bits.
      std::string_view v = b;
      // A leading byte goes only if the next one still shows the same sign. 00 00 05 shrinks to
      // 05, but 00 80 (128) stays, because 80 alone would read as -128.
      while (v.size() > 1 && ((at(v, 0) == 0x00 && !(at(v, 1) & 0x80)) || (at(v, 0) == 0xFF && (at(v, 1) & 0x80))))
        v.remove_prefix(1);
      if (v.size() <= 8) return Json(signed_of(v));
      return Json(varint_to_decimal(b));
    }
    case CqlTypeId::Decimal: {
      if (b.size() < 4) return std::unexpected(fmt::format("a decimal value of {} bytes (at least 4)", b.size()));
      // The first four bytes are the signed scale and the rest is a varint of the unscaled digits:
      // 00 00 00 02 30 39 is scale 2 and 0x3039 = 12345, giving "123.45". With nothing after the
      // scale the digits are "0".
      const auto scale = static_cast<std::int32_t>(signed_of(b.substr(0, 4)));
      return Json(cql_decimal_text(varint_to_decimal(b.substr(4)), scale));
    }
    case CqlTypeId::Float: {
      if (auto r = exactly(4); !r) return std::unexpected(r.error());
      // The bytes are assembled into an integer first and its bits then reinterpreted, so the
      // host's byte order plays no part: 3F C0 00 00 becomes 0x3FC00000, which is 1.5.
      const float f = std::bit_cast<float>(static_cast<std::uint32_t>(big_endian(b)));
      return finite_or_null(static_cast<double>(f));
    }
    case CqlTypeId::Double: {
      if (auto r = exactly(8); !r) return std::unexpected(r.error());
      return finite_or_null(std::bit_cast<double>(big_endian(b)));
    }
    case CqlTypeId::Blob: return Json(hex_text(b));
    case CqlTypeId::Date: {
      if (auto r = exactly(4); !r) return std::unexpected(r.error());
      const std::uint64_t wire = big_endian(b);
      // The wire number is unsigned with the epoch in the middle of its range, so 2^31 is
      // subtracted in signed 64 bits to allow days before 1970: 2147483649 is day 1, 1970-01-02,
      // and 2147483647 is day -1, 1969-12-31.
      if (auto text = date_text(static_cast<std::int64_t>(wire) - (std::int64_t{1} << 31))) return Json(*text);
      return Json(wire);
    }
    case CqlTypeId::Timestamp: {
      if (auto r = exactly(8); !r) return std::unexpected(r.error());
      const std::int64_t ms = signed_of(b);
      const std::int64_t days = floor_div(ms, kMsPerDay);
      const std::int64_t in_day = ms - days * kMsPerDay;
      auto date = date_text(days);
      if (!date) return Json(ms);
      return Json(fmt::format("{}T{:02}:{:02}:{:02}.{:03}Z", *date, in_day / 3'600'000, in_day / 60'000 % 60,
                              in_day / 1000 % 60, in_day % 1000));
    }
    case CqlTypeId::Time: {
      if (auto r = exactly(8); !r) return std::unexpected(r.error());
      const std::int64_t ns = signed_of(b);
      if (ns < 0 || ns >= kNsPerDay) return Json(ns);
      const std::int64_t secs = ns / 1'000'000'000;
      const std::int64_t frac = ns % 1'000'000'000;
      std::string text = fmt::format("{:02}:{:02}:{:02}", secs / 3600, secs / 60 % 60, secs % 60);
      // Tries the coarsest unit first, so the fraction gets the shortest of the three widths that
      // loses nothing. 3,723,500,000,000 ns is 3723 s and a remainder of 500,000,000, printed as
      // "01:02:03.500"; a remainder of 1000 ns prints as ".000001".
      if (frac % 1'000'000 == 0 && frac != 0)
        text += fmt::format(".{:03}", frac / 1'000'000);
      else if (frac % 1000 == 0 && frac != 0)
        text += fmt::format(".{:06}", frac / 1000);
      else if (frac != 0)
        text += fmt::format(".{:09}", frac);
      return Json(std::move(text));
    }
    case CqlTypeId::Duration: {
      std::size_t pos = 0;
      Json out = Json::object();
      // The three parts follow each other as zigzag vints in just this order, with pos carried
      // from one to the next, so the order of the keys is part of the format. The bytes 02 04 00
      // give 1 month, 2 days and 0 nanoseconds.
      for (const char* key : {"months", "days", "nanoseconds"}) {
        auto v = read_signed_vint(b, pos);
        if (!v) return std::unexpected("a duration value: " + v.error());
        out[key] = *v;
      }
      return out;
    }
    case CqlTypeId::Inet: {
      char text[INET6_ADDRSTRLEN] = {};
      if (b.size() == 4) return Json(fmt::format("{}.{}.{}.{}", at(b, 0), at(b, 1), at(b, 2), at(b, 3)));
      if (b.size() != 16) return std::unexpected(fmt::format("an inet value of {} bytes (expected 4 or 16)", b.size()));
      in6_addr addr{};
      // Copied without swapping: the cell holds the address in network order, which is what
      // inet_ntop reads.
      std::memcpy(&addr, b.data(), 16);
      ::inet_ntop(AF_INET6, &addr, text, sizeof text);
      return Json(std::string(text));
    }
    case CqlTypeId::Uuid:
    case CqlTypeId::Timeuuid:
      if (auto r = exactly(16); !r) return std::unexpected(r.error());
      return Json(uuid_text(b));
    case CqlTypeId::List:
    case CqlTypeId::Set: {
      ElementReader r(b);
      auto n = r.count();
      if (!n) return std::unexpected(n.error());
      Json out = Json::array();
      for (std::int32_t i = 0; i < *n; ++i) {
        auto e = r.element();
        if (!e) return std::unexpected(e.error());
        auto value = cql_value_to_json(type.params.front(), *e);
        if (!value) return value;
        out.push_back(std::move(*value));
      }
      return out;
    }
    case CqlTypeId::Map: {
      ElementReader r(b);
      auto n = r.count();
      if (!n) return std::unexpected(n.error());
      Json out = Json::object();
      for (std::int32_t i = 0; i < *n; ++i) {
        // Key and value are both taken from the reader before either is converted, since the bytes
        // alternate between them and a skipped read would shift all later pairs.
        auto k = r.element();
        if (!k) return std::unexpected(k.error());
        auto v = r.element();
        if (!v) return std::unexpected(v.error());
        auto key = cql_value_to_json(type.params[0], *k);
        if (!key) return key;
        auto value = cql_value_to_json(type.params[1], *v);
        if (!value) return value;
        // JSON object keys must be strings, so an int key 7 becomes "7". If two keys end up as the
        // same text, the later entry replaces the earlier one.
        out[key->is_string() ? key->get<std::string>() : json_to_compact(*key)] = std::move(*value);
      }
      return out;
    }
    case CqlTypeId::Tuple:
    case CqlTypeId::Udt: {
      // Values may stop before the last element: the missing ones are null.
      ElementReader r(b);
      Json out = id == CqlTypeId::Tuple ? Json::array() : Json::object();
      // Driven by the declared types, not by the bytes, so the result has one entry per declared
      // element even when the value ends early. For a user-defined type, field_names must run
      // parallel to params, as one index serves both.
      for (std::size_t i = 0; i < type.params.size(); ++i) {
        Json value = nullptr;
        if (!r.done()) {
          auto e = r.element();
          if (!e) return std::unexpected(e.error());
          auto converted = cql_value_to_json(type.params[i], *e);
          if (!converted) return converted;
          value = std::move(*converted);
        }
        if (id == CqlTypeId::Tuple)
          out.push_back(std::move(value));
        else
          out[type.field_names[i]] = std::move(value);
      }
      return out;
    }
    case CqlTypeId::Vector: return vector_value(type, b);
    case CqlTypeId::Custom: return Json(fmt::format("Custom({}, {})", type.custom_class, hex_text(b)));
  }
  // Reached only by a type id that none of the cases handles; it becomes an error that shows the
  // id in hex instead of a made-up value.
  return std::unexpected(fmt::format("a value of unknown type 0x{:04X}", static_cast<unsigned>(id)));
}

}  // namespace sorbel
