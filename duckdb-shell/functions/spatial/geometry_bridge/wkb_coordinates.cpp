#include "wkb_coordinates.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace sorbel::geometry {

namespace {

// Deeper nesting than any real collection: a value this deep is refused rather than walked.
constexpr int kMaxDepth = 64;

enum : std::uint32_t { kPoint = 1, kLine = 2, kPolygon = 3, kMultiPoint = 4, kMultiLine = 5, kMultiPolygon = 6, kCollection = 7 };

// ----- WKB -----

struct Reader {
  std::string_view in;
  std::size_t at = 0;
  bool little = true;
  bool ok = true;

  bool take(void* to, std::size_t n) {
    if (!ok || in.size() - at < n) return ok = false;
    std::memcpy(to, in.data() + at, n);
    at += n;
    return true;
  }
  template <class T>
  T number() {
    T v{};
    unsigned char bytes[sizeof(T)];
    if (!take(bytes, sizeof bytes)) return v;
    if (!little)
      for (std::size_t i = 0; i < sizeof bytes / 2; ++i) std::swap(bytes[i], bytes[sizeof bytes - 1 - i]);
    std::memcpy(&v, bytes, sizeof v);
    return v;
  }
};

template <class T>
void put(std::string& out, T v) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &v, sizeof v);
  out.append(bytes, sizeof bytes);
}

struct Header {
  std::uint32_t base = 0;
  bool z = false, m = false;
};

// A geometry's byte order and type: ISO codes (1000 Z, 2000 M, 3000 ZM) and the extended form's
// flags (and its SRID, which is passed over) alike.
bool read_header(Reader& r, Header& h) {
  std::uint8_t order = 0;
  if (!r.take(&order, 1) || order > 1) return false;
  r.little = order == 1;
  std::uint32_t type = r.number<std::uint32_t>();
  if (!r.ok) return false;
  if (type & 0x20000000u) r.number<std::uint32_t>();
  h.z = (type & 0x80000000u) != 0;
  h.m = (type & 0x40000000u) != 0;
  type &= 0x0FFFFFFFu;
  const std::uint32_t dims = type / 1000;
  if (dims > 3) return false;
  h.z = h.z || dims == 1 || dims == 3;
  h.m = h.m || dims == 2 || dims == 3;
  h.base = type % 1000;
  return r.ok && h.base >= kPoint && h.base <= kCollection;
}

// Walks one geometry from `r`, writing its rewrite into `out` (when `out` is not null) and
// noting whether any part has M.
struct Walk {
  const std::function<bool(double&, double&)>* f = nullptr;
  std::string* out = nullptr;
  bool any_m = false;
  bool refused = false;

  bool coordinates(Reader& r, std::uint32_t count, const Header& h) {
    const int n = 2 + h.z + h.m;
    if (static_cast<std::uint64_t>(count) * n * 8 > r.in.size() - r.at) return r.ok = false;
    for (std::uint32_t i = 0; i < count; ++i) {
      double c[4];
      for (int k = 0; k < n; ++k) c[k] = r.number<double>();
      if (!r.ok) return false;
      if (f && !(std::isnan(c[0]) && std::isnan(c[1])) && !(*f)(c[0], c[1])) {
        refused = true;
        return false;
      }
      if (out)
        for (int k = 0; k < n; ++k) put(*out, c[k]);
    }
    return true;
  }

  bool count(Reader& r, std::uint32_t& n) {
    n = r.number<std::uint32_t>();
    if (out && r.ok) put(*out, n);
    return r.ok;
  }

  bool geometry(Reader& r, int depth) {
    Header h;
    if (depth > kMaxDepth || !read_header(r, h)) return false;
    any_m = any_m || h.m;
    if (out) {
      out->push_back(1);
      put(*out, h.base + (h.z ? 1000u : 0u) + (h.m ? 2000u : 0u));
    }
    std::uint32_t n = 0;
    switch (h.base) {
      case kPoint: return coordinates(r, 1, h);
      case kLine: return count(r, n) && coordinates(r, n, h);
      case kPolygon: {
        if (!count(r, n)) return false;
        for (std::uint32_t i = 0; i < n; ++i) {
          std::uint32_t points = 0;
          if (!count(r, points) || !coordinates(r, points, h)) return false;
        }
        return true;
      }
      default: {
        if (!count(r, n)) return false;
        for (std::uint32_t i = 0; i < n; ++i) {
          // Each part carries its own byte order.
          Reader part = r;
          if (!geometry(part, depth + 1)) return false;
          r.at = part.at;
        }
        return true;
      }
    }
  }
};

// ----- WKT -----

struct Lexer {
  std::string_view in;
  std::size_t at = 0;

  void blanks() {
    while (at < in.size() && (in[at] == ' ' || in[at] == '\t' || in[at] == '\n' || in[at] == '\r')) ++at;
  }
  bool letter(char c) const { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
  std::string word() {
    blanks();
    std::string w;
    while (at < in.size() && letter(in[at])) w += static_cast<char>(in[at++] & ~0x20);
    return w;
  }
  std::string peek_word() {
    const std::size_t keep = at;
    std::string w = word();
    at = keep;
    return w;
  }
  bool symbol(char c) {
    blanks();
    if (at < in.size() && in[at] == c) {
      ++at;
      return true;
    }
    return false;
  }
  bool number(double& v) {
    blanks();
    if (at < in.size() && in[at] == '+') ++at;
    const char* begin = in.data() + at;
    auto [end, ec] = std::from_chars(begin, in.data() + in.size(), v);
    if (ec != std::errc() || end == begin) return false;
    at += static_cast<std::size_t>(end - begin);
    return true;
  }
};

struct WktType {
  std::uint32_t base;
  bool z, m, tagged;
};

std::optional<WktType> type_of(std::string w) {
  static const std::pair<const char*, std::uint32_t> kNames[] = {
      {"POINT", kPoint},          {"LINESTRING", kLine},           {"POLYGON", kPolygon},
      {"MULTIPOINT", kMultiPoint}, {"MULTILINESTRING", kMultiLine}, {"MULTIPOLYGON", kMultiPolygon},
      {"GEOMETRYCOLLECTION", kCollection}};
  for (auto [name, base] : kNames) {
    const std::string_view n = name;
    if (w == n) return WktType{base, false, false, false};
    if (w.size() > n.size() && w.compare(0, n.size(), n) == 0) {
      const std::string_view tag = std::string_view(w).substr(n.size());
      if (tag == "ZM") return WktType{base, true, true, true};
      if (tag == "Z") return WktType{base, true, false, true};
      if (tag == "M") return WktType{base, false, true, true};
    }
  }
  return std::nullopt;
}

struct WktReader {
  Lexer lex;
  std::string out;
  std::string error;

  bool fail(std::string why) {
    if (error.empty()) error = std::move(why);
    return false;
  }

  bool coordinate(const WktType& t) {
    const int n = 2 + t.z + t.m;
    for (int k = 0; k < n; ++k) {
      double v = 0;
      if (!lex.number(v)) return fail("a coordinate needs " + std::to_string(n) + " numbers");
      put(out, v);
    }
    double extra = 0;
    if (Lexer probe = lex; probe.number(extra))
      return fail("a coordinate has more than the " + std::to_string(n) + " numbers of its dimensions");
    return true;
  }

  // "(c, c, ...)": the count, then the coordinates.
  bool sequence(const WktType& t) {
    if (!lex.symbol('(')) return fail("'(' expected");
    const std::size_t count_at = out.size();
    put(out, std::uint32_t{0});
    std::uint32_t n = 0;
    do {
      if (!coordinate(t)) return false;
      ++n;
    } while (lex.symbol(','));
    if (!lex.symbol(')')) return fail("')' expected");
    std::memcpy(out.data() + count_at, &n, 4);
    return true;
  }

  bool is_empty() {
    if (lex.peek_word() != "EMPTY") return false;
    lex.word();
    return true;
  }

  void header(const WktType& t, std::uint32_t base) {
    out.push_back(1);
    put(out, base + (t.z ? 1000u : 0u) + (t.m ? 2000u : 0u));
  }

  // The parts of a multi geometry or collection, each written as a geometry of its own.
  template <class Part>
  bool parts(Part part) {
    const std::size_t count_at = out.size();
    put(out, std::uint32_t{0});
    std::uint32_t n = 0;
    if (!lex.symbol('(')) return fail("'(' or EMPTY expected");
    do {
      if (!part()) return false;
      ++n;
    } while (lex.symbol(','));
    if (!lex.symbol(')')) return fail("')' expected");
    std::memcpy(out.data() + count_at, &n, 4);
    return true;
  }

  bool body(const WktType& t, std::uint32_t base, int depth) {
    const bool empty = is_empty();
    switch (base) {
      case kPoint:
        if (empty) {
          const double nan = std::numeric_limits<double>::quiet_NaN();
          for (int k = 0; k < 2 + t.z + t.m; ++k) put(out, nan);
          return true;
        }
        if (!lex.symbol('(') || !coordinate(t)) return fail("a point's '(' and coordinate expected");
        return lex.symbol(')') || fail("')' expected");
      case kLine:
        if (empty) return put(out, std::uint32_t{0}), true;
        return sequence(t);
      case kPolygon:
        if (empty) return put(out, std::uint32_t{0}), true;
        return parts([&] { return sequence(t); });
      default:
        if (empty) return put(out, std::uint32_t{0}), true;
        return parts([&] { return part(t, base, depth); });
    }
  }

  // One part of a multi geometry: the member type's body, with or without its own type name.
  bool part(const WktType& t, std::uint32_t base, int depth) {
    if (base == kCollection) return geometry(&t, depth + 1);
    const std::uint32_t member = base - 3;
    header(t, member);
    if (member == kPoint && !is_empty()) {
      // A multipoint's points come with or without their own parentheses.
      const bool wrapped = lex.symbol('(');
      if (!coordinate(t)) return false;
      return !wrapped || lex.symbol(')') || fail("')' expected");
    }
    if (member == kPoint) {
      const double nan = std::numeric_limits<double>::quiet_NaN();
      for (int k = 0; k < 2 + t.z + t.m; ++k) put(out, nan);
      return true;
    }
    return body(t, member, depth);
  }

  bool geometry(const WktType* outer, int depth) {
    if (depth > kMaxDepth) return fail("the geometry is nested too deeply");
    auto t = type_of(lex.word());
    if (!t) return fail("a geometry type expected");
    // "POINT M", "POINT ZM", "POINT Z": the tag as a word of its own.
    if (!t->tagged) {
      const std::string tag = lex.peek_word();
      if (tag == "Z" || tag == "M" || tag == "ZM") {
        lex.word();
        t->z = tag != "M";
        t->m = tag != "Z";
        t->tagged = true;
      } else if (outer) {
        t->z = outer->z;
        t->m = outer->m;
      }
    }
    header(*t, t->base);
    return body(*t, t->base, depth);
  }
};

}  // namespace

bool wkb_has_m(std::string_view wkb) {
  Reader r{wkb};
  Walk walk;
  return walk.geometry(r, 0) && walk.any_m;
}

WalkEnd rewrite_xy(std::string_view wkb, const std::function<bool(double& x, double& y)>& f, std::string& out) {
  out.clear();
  out.reserve(wkb.size());
  Reader r{wkb};
  Walk walk{&f, &out};
  if (walk.geometry(r, 0) && r.at == wkb.size()) return WalkEnd::Done;
  return walk.refused ? WalkEnd::Refused : WalkEnd::NotWkb;
}

bool wkt_has_m(std::string_view wkt) {
  Lexer lex{wkt};
  while (lex.at < wkt.size()) {
    std::string w = lex.word();
    if (w.empty()) {
      ++lex.at;
      continue;
    }
    if (w == "M" || w == "ZM") return true;
    if (auto t = type_of(w); t && t->m) return true;
  }
  return false;
}

std::optional<std::string> wkt_to_wkb(std::string_view wkt, std::string& error) {
  WktReader reader{Lexer{wkt}};
  if (!reader.geometry(nullptr, 0)) {
    error = reader.error;
    return std::nullopt;
  }
  reader.lex.blanks();
  if (reader.lex.at != wkt.size()) {
    error = "text follows the geometry";
    return std::nullopt;
  }
  return std::move(reader.out);
}

}  // namespace sorbel::geometry
