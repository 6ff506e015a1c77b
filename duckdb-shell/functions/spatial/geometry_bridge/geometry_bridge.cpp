// The geometry layer: ST_ functions over GEOS and PROJ, registered through DuckDB's C
// interface. Values are DuckDB GEOMETRY (ISO WKB, little-endian); every function returns NULL
// for a NULL argument. Each DuckDB worker thread keeps its own GEOS and PROJ handles.

#include "geometry_bridge.h"

#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <geodesic.h>
#include <geos_c.h>
#include <proj.h>

#include "capi_functions.h"
#include "wkb_coordinates.h"

namespace {

// ----- values in vectors -----

std::string_view string_of(const duckdb_string_t& s) {
  const uint32_t n = s.value.inlined.length;
  return n <= 12 ? std::string_view(s.value.inlined.inlined, n) : std::string_view(s.value.pointer.ptr, n);
}

bool row_valid(const uint64_t* mask, idx_t row) { return mask == nullptr || ((mask[row / 64] >> (row % 64)) & 1); }

void set_null(duckdb_vector out, idx_t row) {
  duckdb_vector_ensure_validity_writable(out);
  uint64_t* mask = duckdb_vector_get_validity(out);
  mask[row / 64] &= ~(uint64_t{1} << (row % 64));
}

// One argument column of a chunk.
struct Column {
  void* data;
  const uint64_t* mask;
  Column(duckdb_data_chunk chunk, idx_t i) {
    duckdb_vector v = duckdb_data_chunk_get_vector(chunk, i);
    data = duckdb_vector_get_data(v);
    mask = duckdb_vector_get_validity(v);
  }
  bool valid(idx_t row) const { return row_valid(mask, row); }
  std::string_view text(idx_t row) const { return string_of(static_cast<const duckdb_string_t*>(data)[row]); }
  double number(idx_t row) const { return static_cast<const double*>(data)[row]; }
  bool flag(idx_t row) const { return static_cast<const bool*>(data)[row]; }
};

// ----- GEOS per thread -----

thread_local std::string geos_message;

void geos_error(const char* message, void*) { geos_message = message ? message : "GEOS error"; }

struct Geos {
  GEOSContextHandle_t ctx;
  GEOSWKBReader* wkb_in;
  GEOSWKBWriter* wkb_out;
  GEOSWKTReader* wkt_in;
  GEOSWKTWriter* wkt_out;
  Geos() {
    ctx = GEOS_init_r();
    GEOSContext_setErrorMessageHandler_r(ctx, geos_error, nullptr);
    wkb_in = GEOSWKBReader_create_r(ctx);
    wkb_out = GEOSWKBWriter_create_r(ctx);
    GEOSWKBWriter_setByteOrder_r(ctx, wkb_out, GEOS_WKB_NDR);
    GEOSWKBWriter_setFlavor_r(ctx, wkb_out, GEOS_WKB_ISO);
    GEOSWKBWriter_setOutputDimension_r(ctx, wkb_out, 3);
    wkt_in = GEOSWKTReader_create_r(ctx);
    wkt_out = GEOSWKTWriter_create_r(ctx);
    GEOSWKTWriter_setTrim_r(ctx, wkt_out, 1);
  }
  ~Geos() {
    GEOSWKBReader_destroy_r(ctx, wkb_in);
    GEOSWKBWriter_destroy_r(ctx, wkb_out);
    GEOSWKTReader_destroy_r(ctx, wkt_in);
    GEOSWKTWriter_destroy_r(ctx, wkt_out);
    GEOS_finish_r(ctx);
  }
};

Geos& geos() {
  thread_local Geos g;
  return g;
}

struct GeomFree {
  void operator()(GEOSGeometry* g) const { GEOSGeom_destroy_r(geos().ctx, g); }
};
using Geom = std::unique_ptr<GEOSGeometry, GeomFree>;

// A shortened copy of a value for messages: at most 80 bytes, control bytes as '?'.
std::string shown(std::string_view v) {
  std::string out;
  for (char c : v.substr(0, 80)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  if (v.size() > 80) out += "...";
  return out;
}

std::string hex_of(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes.substr(0, 40)) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  if (bytes.size() > 40) out += "...";
  return out;
}

// The function's error for this call; DuckDB stops the query with it.
struct CallError {
  duckdb_function_info info;
  bool set = false;
  void fail(const std::string& message) {
    if (set) return;
    set = true;
    duckdb_scalar_function_set_error(info, message.c_str());
  }
};

Geom read_wkb(std::string_view wkb, const char* fn, CallError& err) {
  geos_message.clear();
  GEOSGeometry* g = GEOSWKBReader_read_r(geos().ctx, geos().wkb_in, reinterpret_cast<const unsigned char*>(wkb.data()),
                                         wkb.size());
  if (g == nullptr)
    err.fail(std::string(fn) + ": the geometry is not valid WKB (" + hex_of(wkb) + "): " + geos_message);
  return Geom(g);
}

void write_geom(duckdb_vector out, idx_t row, const GEOSGeometry* g, const char* fn, CallError& err) {
  std::size_t size = 0;
  unsigned char* bytes = GEOSWKBWriter_write_r(geos().ctx, geos().wkb_out, g, &size);
  if (bytes == nullptr) {
    err.fail(std::string(fn) + ": the result could not be written: " + geos_message);
    set_null(out, row);
    return;
  }
  duckdb_vector_assign_string_element_len(out, row, reinterpret_cast<const char*>(bytes), size);
  GEOSFree_r(geos().ctx, bytes);
}

// ----- geodesics (WGS 84, x = longitude, y = latitude) -----

const geod_geodesic& wgs84() {
  static const geod_geodesic g = [] {
    geod_geodesic out;
    geod_init(&out, 6378137, 1 / 298.257223563);
    return out;
  }();
  return g;
}

template <class F>
void each_xy(const GEOSGeometry* line, F f) {
  const GEOSCoordSequence* seq = GEOSGeom_getCoordSeq_r(geos().ctx, line);
  unsigned int n = 0;
  if (seq == nullptr || !GEOSCoordSeq_getSize_r(geos().ctx, seq, &n)) return;
  for (unsigned int i = 0; i < n; ++i) {
    double x = 0, y = 0;
    GEOSCoordSeq_getXY_r(geos().ctx, seq, i, &x, &y);
    f(i, x, y);
  }
}

double line_length(const GEOSGeometry* line, bool spheroid) {
  if (!spheroid) {
    double len = 0;
    GEOSLength_r(geos().ctx, line, &len);
    return len;
  }
  double total = 0, px = 0, py = 0;
  each_xy(line, [&](unsigned int i, double x, double y) {
    if (i > 0) {
      double s12 = 0;
      geod_inverse(&wgs84(), py, px, y, x, &s12, nullptr, nullptr);
      total += s12;
    }
    px = x;
    py = y;
  });
  return total;
}

double ring_area(const GEOSGeometry* ring) {
  geod_polygon p;
  geod_polygon_init(&p, 0);
  unsigned int count = 0;
  each_xy(ring, [&](unsigned int, double, double) { ++count; });
  each_xy(ring, [&](unsigned int i, double x, double y) {
    if (i + 1 < count || count < 2) geod_polygon_addpoint(&wgs84(), &p, y, x);  // the closing point repeats the first
  });
  double area = 0;
  geod_polygon_compute(&wgs84(), &p, 0, 1, &area, nullptr);
  return std::fabs(area);
}

enum class Measure { Area, Length, Perimeter };

// Walks the parts of a geometry: lines add to Length, polygon rings to Perimeter and Area.
double measure(const GEOSGeometry* g, Measure m, bool spheroid) {
  GEOSContextHandle_t c = geos().ctx;
  const int type = GEOSGeomTypeId_r(c, g);
  if (GEOSisEmpty_r(c, g) == 1) return 0;
  switch (type) {
    case GEOS_LINESTRING:
    case GEOS_LINEARRING: return m == Measure::Length ? line_length(g, spheroid) : 0;
    case GEOS_POLYGON: {
      if (m == Measure::Length) return 0;
      const GEOSGeometry* shell = GEOSGetExteriorRing_r(c, g);
      const int holes = GEOSGetNumInteriorRings_r(c, g);
      if (m == Measure::Perimeter) {
        double total = line_length(shell, spheroid);
        for (int i = 0; i < holes; ++i) total += line_length(GEOSGetInteriorRingN_r(c, g, i), spheroid);
        return total;
      }
      if (!spheroid) {
        double area = 0;
        GEOSArea_r(c, g, &area);
        return area;
      }
      double area = ring_area(shell);
      for (int i = 0; i < holes; ++i) area -= ring_area(GEOSGetInteriorRingN_r(c, g, i));
      return area;
    }
    case GEOS_MULTILINESTRING:
    case GEOS_MULTIPOLYGON:
    case GEOS_GEOMETRYCOLLECTION: {
      double total = 0;
      for (int i = 0, n = GEOSGetNumGeometries_r(c, g); i < n; ++i) total += measure(GEOSGetGeometryN_r(c, g, i), m, spheroid);
      return total;
    }
    default: return 0;
  }
}

// ----- WKB read directly (the common 2D shapes, without building a GEOS geometry) -----

struct WkbCursor {
  const unsigned char* p;
  const unsigned char* end;
  bool ok = true;
  template <class T>
  T read() {
    T v{};
    if (end - p < static_cast<std::ptrdiff_t>(sizeof(T))) {
      ok = false;
      return v;
    }
    std::memcpy(&v, p, sizeof(T));
    p += sizeof(T);
    return v;
  }
};

// The 2D point of a little-endian WKB POINT; false for anything else (an empty point too).
bool wkb_point(std::string_view wkb, double& x, double& y) {
  if (wkb.size() != 21 || wkb[0] != 1) return false;
  uint32_t type;
  std::memcpy(&type, wkb.data() + 1, 4);
  if (type != 1) return false;
  std::memcpy(&x, wkb.data() + 5, 8);
  std::memcpy(&y, wkb.data() + 13, 8);
  return std::isfinite(x) && std::isfinite(y);
}

// The signed area of a ring as GEOS computes it (its Area::ofRingSigned), so both paths give
// the same bits.
double ring_signed_area(const double* xy, uint32_t n) {
  if (n < 3) return 0;
  double sum = 0;
  const double x0 = xy[0];
  for (uint32_t i = 1; i < n - 1; ++i) {
    const double x = xy[2 * i] - x0;
    const double y1 = xy[2 * (i + 1) + 1];
    const double y2 = xy[2 * (i - 1) + 1];
    sum += x * (y2 - y1);
  }
  return sum / 2.0;
}

// The planar area of a little-endian 2D WKB POLYGON or MULTIPOLYGON; nothing for any other
// value, which then goes through GEOS.
std::optional<double> wkb_polygon_area(std::string_view wkb) {
  WkbCursor c{reinterpret_cast<const unsigned char*>(wkb.data()),
              reinterpret_cast<const unsigned char*>(wkb.data()) + wkb.size()};
  auto polygon = [&](double& area) {
    const uint32_t rings = c.read<uint32_t>();
    if (!c.ok) return false;
    std::vector<double> xy;
    for (uint32_t r = 0; r < rings; ++r) {
      const uint32_t n = c.read<uint32_t>();
      if (!c.ok || static_cast<uint64_t>(c.end - c.p) < uint64_t{n} * 16) return false;
      xy.resize(std::size_t{n} * 2);
      std::memcpy(xy.data(), c.p, std::size_t{n} * 16);
      c.p += std::size_t{n} * 16;
      const double a = std::fabs(ring_signed_area(xy.data(), n));
      area += r == 0 ? a : -a;
    }
    return true;
  };
  if (c.read<uint8_t>() != 1) return std::nullopt;
  const uint32_t type = c.read<uint32_t>();
  double area = 0;
  if (type == 3) {
    if (!polygon(area)) return std::nullopt;
  } else if (type == 6) {
    const uint32_t parts = c.read<uint32_t>();
    for (uint32_t i = 0; c.ok && i < parts; ++i) {
      if (c.read<uint8_t>() != 1 || c.read<uint32_t>() != 3) return std::nullopt;
      double part = 0;
      if (!polygon(part)) return std::nullopt;
      area += part;
    }
  } else {
    return std::nullopt;
  }
  if (!c.ok || c.p != c.end) return std::nullopt;
  return area;
}

// The buffer of a point as GEOS builds it with 8 segments a quadrant: the circle from
// (x + d, y) clockwise, 32 segments, the first point repeated at the end.
void write_point_buffer(duckdb_vector out, idx_t row, double x, double y, double d) {
  constexpr int kSegments = 32;
  constexpr double kPi = 3.14159265358979323846;
  char wkb[1 + 4 + 4 + 4 + (kSegments + 1) * 16];
  char* p = wkb;
  *p++ = 1;
  const uint32_t type = 3, rings = 1, points = kSegments + 1;
  std::memcpy(p, &type, 4);
  std::memcpy(p + 4, &rings, 4);
  std::memcpy(p + 8, &points, 4);
  p += 12;
  const double step = 2.0 * kPi / kSegments;
  double angle = 0;
  for (int i = 0; i < kSegments; ++i) {
    const double px = i == 0 ? x + d : x + d * std::cos(-angle), py = i == 0 ? y : y + d * std::sin(-angle);
    std::memcpy(p, &px, 8);
    std::memcpy(p + 8, &py, 8);
    p += 16;
    angle += step;
  }
  std::memcpy(p, wkb + 13, 16);
  duckdb_vector_assign_string_element_len(out, row, wkb, sizeof wkb);
}

// ----- function bodies -----

using Rows = idx_t;

template <class Body>
void for_rows(duckdb_data_chunk in, duckdb_vector out, std::initializer_list<idx_t> args, Body body) {
  std::vector<Column> cols;
  for (idx_t a : args) cols.emplace_back(in, a);
  const Rows n = duckdb_data_chunk_get_size(in);
  for (Rows row = 0; row < n; ++row) {
    bool all = true;
    for (const Column& c : cols) all = all && c.valid(row);
    if (!all) {
      set_null(out, row);
      continue;
    }
    if (!body(cols, row)) set_null(out, row);
  }
}

template <Measure M, bool Spheroid>
void measure_fn(duckdb_function_info info, duckdb_data_chunk in, duckdb_vector out) {
  CallError err{info};
  const char* name = M == Measure::Area     ? (Spheroid ? "ST_Area_Spheroid" : "ST_Area")
                     : M == Measure::Length ? (Spheroid ? "ST_Length_Spheroid" : "ST_Length")
                                            : (Spheroid ? "ST_Perimeter_Spheroid" : "ST_Perimeter");
  auto* result = static_cast<double*>(duckdb_vector_get_data(out));
  for_rows(in, out, {0}, [&](const std::vector<Column>& c, Rows row) {
    if constexpr (M == Measure::Area && !Spheroid) {
      if (auto area = wkb_polygon_area(c[0].text(row))) {
        result[row] = *area;
        return true;
      }
    }
    Geom g = read_wkb(c[0].text(row), name, err);
    if (!g) return false;
    result[row] = measure(g.get(), M, Spheroid);
    return true;
  });
}

void distance_fn(duckdb_function_info info, duckdb_data_chunk in, duckdb_vector out) {
  CallError err{info};
  auto* result = static_cast<double*>(duckdb_vector_get_data(out));
  for_rows(in, out, {0, 1}, [&](const std::vector<Column>& c, Rows row) {
    Geom a = read_wkb(c[0].text(row), "ST_Distance", err), b = read_wkb(c[1].text(row), "ST_Distance", err);
    if (!a || !b) return false;
    if (GEOSisEmpty_r(geos().ctx, a.get()) == 1 || GEOSisEmpty_r(geos().ctx, b.get()) == 1) return false;
    return GEOSDistance_r(geos().ctx, a.get(), b.get(), &result[row]) == 1;
  });
}

bool point_xy(const GEOSGeometry* g, double& x, double& y) {
  if (GEOSGeomTypeId_r(geos().ctx, g) != GEOS_POINT || GEOSisEmpty_r(geos().ctx, g) == 1) return false;
  return GEOSGeomGetX_r(geos().ctx, g, &x) == 1 && GEOSGeomGetY_r(geos().ctx, g, &y) == 1;
}

void distance_spheroid_fn(duckdb_function_info info, duckdb_data_chunk in, duckdb_vector out) {
  CallError err{info};
  auto* result = static_cast<double*>(duckdb_vector_get_data(out));
  for_rows(in, out, {0, 1}, [&](const std::vector<Column>& c, Rows row) {
    Geom a = read_wkb(c[0].text(row), "ST_Distance_Spheroid", err),
         b = read_wkb(c[1].text(row), "ST_Distance_Spheroid", err);
    if (!a || !b) return false;
    double x1, y1, x2, y2;
    if (!point_xy(a.get(), x1, y1) || !point_xy(b.get(), x2, y2)) {
      err.fail("ST_Distance_Spheroid: both geometries must be points (longitude, latitude)");
      return false;
    }
    geod_inverse(&wgs84(), y1, x1, y2, x2, &result[row], nullptr, nullptr);
    return true;
  });
}

enum class Pred { Intersects, Contains, Within, Touches, Crosses, Overlaps, Equals, Covers, CoveredBy };

// The second argument's prepared form, kept while the same value repeats (a fixed target, or
// the lookup side of a join probing one candidate after another).
struct PreparedCache {
  std::string key;
  Geom geom;
  const GEOSPreparedGeometry* prepared = nullptr;
  ~PreparedCache() { clear(); }
  void clear() {
    if (prepared) GEOSPreparedGeom_destroy_r(geos().ctx, prepared);
    prepared = nullptr;
    geom.reset();
    key.clear();
  }
};

constexpr const char* kPredicateNames[] = {"ST_Intersects", "ST_Contains", "ST_Within",  "ST_Touches",   "ST_Crosses",
                                           "ST_Overlaps",   "ST_Equals",   "ST_Covers", "ST_CoveredBy"};

template <Pred P>
void predicate_fn(duckdb_function_info info, duckdb_data_chunk in, duckdb_vector out) {
  CallError err{info};
  const char* name = kPredicateNames[static_cast<int>(P)];
  GEOSContextHandle_t ctx = geos().ctx;
  thread_local PreparedCache cache;
  auto* result = static_cast<bool*>(duckdb_vector_get_data(out));
  for_rows(in, out, {0, 1}, [&](const std::vector<Column>& c, Rows row) {
    Geom a = read_wkb(c[0].text(row), name, err);
    if (!a) return false;
    std::string_view second = c[1].text(row);
    if (cache.prepared == nullptr || cache.key != second) {
      cache.clear();
      cache.geom = read_wkb(second, name, err);
      if (!cache.geom) return false;
      cache.key.assign(second);
      cache.prepared = GEOSPrepare_r(ctx, cache.geom.get());
    }
    const GEOSPreparedGeometry* b = cache.prepared;
    char r = 2;
    switch (P) {
      case Pred::Intersects: r = GEOSPreparedIntersects_r(ctx, b, a.get()); break;
      case Pred::Contains: r = GEOSPreparedWithin_r(ctx, b, a.get()); break;
      case Pred::Within: r = GEOSPreparedContains_r(ctx, b, a.get()); break;
      case Pred::Touches: r = GEOSPreparedTouches_r(ctx, b, a.get()); break;
      case Pred::Crosses: r = GEOSCrosses_r(ctx, a.get(), cache.geom.get()); break;
      case Pred::Overlaps: r = GEOSPreparedOverlaps_r(ctx, b, a.get()); break;
      case Pred::Equals: r = GEOSEquals_r(ctx, a.get(), cache.geom.get()); break;
      case Pred::Covers: r = GEOSPreparedCoveredBy_r(ctx, b, a.get()); break;
      case Pred::CoveredBy: r = GEOSPreparedCovers_r(ctx, b, a.get()); break;
    }
    if (r == 2) {
      err.fail(std::string(name) + ": " + geos_message);
      return false;
    }
    result[row] = r == 1;
    return true;
  });
}

template <bool Empty>
void test_fn(duckdb_function_info info, duckdb_data_chunk in, duckdb_vector out) {
  CallError err{info};
  auto* result = static_cast<bool*>(duckdb_vector_get_data(out));
  for_rows(in, out, {0}, [&](const std::vector<Column>& c, Rows row) {
    Geom g = read_wkb(c[0].text(row), Empty ? "ST_IsEmpty" : "ST_IsValid", err);
    if (!g) return false;
    char r = Empty ? GEOSisEmpty_r(geos().ctx, g.get()) : GEOSisValid_r(geos().ctx, g.get());
    if (r == 2) return false;
    result[row] = r == 1;
    return true;
  });
}

// ST_IsValid of a text (WKT) or a blob (WKB): false when the value does not parse, so that a
// validity check reports such a value instead of stopping at it.
template <bool Text>
void raw_valid_fn(duckdb_function_info, duckdb_data_chunk in, duckdb_vector out) {
  auto* result = static_cast<bool*>(duckdb_vector_get_data(out));
  for_rows(in, out, {0}, [&](const std::vector<Column>& c, Rows row) {
    std::string_view v = c[0].text(row);
    Geom g;
    if constexpr (Text) {
      std::string text(v);
      g.reset(GEOSWKTReader_read_r(geos().ctx, geos().wkt_in, text.c_str()));
    } else {
      g.reset(GEOSWKBReader_read_r(geos().ctx, geos().wkb_in, reinterpret_cast<const unsigned char*>(v.data()), v.size()));
    }
    result[row] = g && GEOSisValid_r(geos().ctx, g.get()) == 1;
    return true;
  });
}

void make_valid_fn(duckdb_function_info info, duckdb_data_chunk in, duckdb_vector out) {
  CallError err{info};
  for_rows(in, out, {0}, [&](const std::vector<Column>& c, Rows row) {
    const std::string_view wkb = c[0].text(row);
    Geom g = read_wkb(wkb, "ST_MakeValid", err);
    if (!g) return false;
    if (GEOSisValid_r(geos().ctx, g.get()) == 1) {
      // Unchanged, bytes and all: GEOS would drop the geometry's M values on the way through.
      duckdb_vector_assign_string_element_len(out, row, wkb.data(), wkb.size());
      return true;
    }
    // The repair builds new coordinates on GEOS, which has no measures: a geometry that carries
    // them is refused rather than handed back without them.
    if (sorbel::geometry::wkb_has_m(wkb)) {
      err.fail("ST_MakeValid: the geometry is not valid and carries M values (measures), which its repair cannot "
               "keep (" + hex_of(wkb) + ")");
      return false;
    }
    Geom fixed(GEOSMakeValid_r(geos().ctx, g.get()));
    if (!fixed) {
      err.fail("ST_MakeValid: " + geos_message);
      return false;
    }
    write_geom(out, row, fixed.get(), "ST_MakeValid", err);
    return true;
  });
}

void buffer_fn(duckdb_function_info info, duckdb_data_chunk in, duckdb_vector out) {
  CallError err{info};
  for_rows(in, out, {0, 1}, [&](const std::vector<Column>& c, Rows row) {
    double x, y;
    const double d = c[1].number(row);
    if (d > 0 && std::isfinite(d) && wkb_point(c[0].text(row), x, y)) {
      write_point_buffer(out, row, x, y, d);
      return true;
    }
    Geom g = read_wkb(c[0].text(row), "ST_Buffer", err);
    if (!g) return false;
    Geom b(GEOSBuffer_r(geos().ctx, g.get(), c[1].number(row), 8));
    if (!b) {
      err.fail("ST_Buffer: " + geos_message);
      return false;
    }
    write_geom(out, row, b.get(), "ST_Buffer", err);
    return true;
  });
}

// x and y swapped in every coordinate, Z and M kept, without GEOS (which has no measures).
void flip_fn(duckdb_function_info info, duckdb_data_chunk in, duckdb_vector out) {
  CallError err{info};
  thread_local std::string flipped;
  const std::function<bool(double&, double&)> swap = [](double& x, double& y) {
    std::swap(x, y);
    return true;
  };
  for_rows(in, out, {0}, [&](const std::vector<Column>& c, Rows row) {
    if (sorbel::geometry::rewrite_xy(c[0].text(row), swap, flipped) != sorbel::geometry::WalkEnd::Done) {
      read_wkb(c[0].text(row), "ST_FlipCoordinates", err);
      err.fail("ST_FlipCoordinates: the geometry is not valid WKB (" + hex_of(c[0].text(row)) + ")");
      return false;
    }
    duckdb_vector_assign_string_element_len(out, row, flipped.data(), flipped.size());
    return true;
  });
}

template <bool Difference>
void overlay_fn(duckdb_function_info info, duckdb_data_chunk in, duckdb_vector out) {
  CallError err{info};
  const char* fn = Difference ? "ST_Difference" : "ST_Intersection";
  for_rows(in, out, {0, 1}, [&](const std::vector<Column>& c, Rows row) {
    Geom a = read_wkb(c[0].text(row), fn, err), b = read_wkb(c[1].text(row), fn, err);
    if (!a || !b) return false;
    Geom r(Difference ? GEOSDifference_r(geos().ctx, a.get(), b.get())
                      : GEOSIntersection_r(geos().ctx, a.get(), b.get()));
    if (!r) {
      err.fail(std::string(fn) + ": " + geos_message);
      return false;
    }
    write_geom(out, row, r.get(), fn, err);
    return true;
  });
}

void point_fn(duckdb_function_info, duckdb_data_chunk in, duckdb_vector out) {
  for_rows(in, out, {0, 1}, [&](const std::vector<Column>& c, Rows row) {
    char wkb[21];
    wkb[0] = 1;
    const uint32_t type = 1;
    std::memcpy(wkb + 1, &type, 4);
    const double x = c[0].number(row), y = c[1].number(row);
    std::memcpy(wkb + 5, &x, 8);
    std::memcpy(wkb + 13, &y, 8);
    duckdb_vector_assign_string_element_len(out, row, wkb, sizeof wkb);
    return true;
  });
}

void from_text_fn(duckdb_function_info info, duckdb_data_chunk in, duckdb_vector out) {
  CallError err{info};
  for_rows(in, out, {0}, [&](const std::vector<Column>& c, Rows row) {
    std::string text(c[0].text(row));
    // GEOS reads an M as a Z: a text with measures is read here, its dimensions as written.
    if (sorbel::geometry::wkt_has_m(text)) {
      std::string why;
      auto wkb = sorbel::geometry::wkt_to_wkb(text, why);
      if (!wkb) {
        err.fail("ST_GeomFromText: '" + shown(text) + "' is not valid WKT: " + why);
        return false;
      }
      duckdb_vector_assign_string_element_len(out, row, wkb->data(), wkb->size());
      return true;
    }
    geos_message.clear();
    Geom g(GEOSWKTReader_read_r(geos().ctx, geos().wkt_in, text.c_str()));
    if (!g) {
      err.fail("ST_GeomFromText: '" + shown(text) + "' is not valid WKT: " + geos_message);
      return false;
    }
    write_geom(out, row, g.get(), "ST_GeomFromText", err);
    return true;
  });
}

void envelope_fn_impl(duckdb_function_info info, duckdb_data_chunk in, duckdb_vector out, int which) {
  CallError err{info};
  auto* result = static_cast<double*>(duckdb_vector_get_data(out));
  for_rows(in, out, {0}, [&](const std::vector<Column>& c, Rows row) {
    Geom g = read_wkb(c[0].text(row), "ST_XMin", err);
    if (!g || GEOSisEmpty_r(geos().ctx, g.get()) == 1) return false;
    int ok = 0;
    switch (which) {
      case 0: ok = GEOSGeom_getXMin_r(geos().ctx, g.get(), &result[row]); break;
      case 1: ok = GEOSGeom_getYMin_r(geos().ctx, g.get(), &result[row]); break;
      case 2: ok = GEOSGeom_getXMax_r(geos().ctx, g.get(), &result[row]); break;
      default: ok = GEOSGeom_getYMax_r(geos().ctx, g.get(), &result[row]); break;
    }
    return ok == 1;
  });
}
template <int Which>
void envelope_fn(duckdb_function_info info, duckdb_data_chunk in, duckdb_vector out) {
  envelope_fn_impl(info, in, out, Which);
}

// ----- coordinate reference systems (PROJ) -----

PJ_CONTEXT* quiet_context() {
  PJ_CONTEXT* ctx = proj_context_create();
  proj_log_level(ctx, PJ_LOG_NONE);
  return ctx;
}

struct ProjThread {
  PJ_CONTEXT* ctx = quiet_context();
  // (from, to|always_xy) -> the transform, or null and why there is none.
  std::map<std::pair<std::string, std::string>, std::pair<PJ*, std::string>> transforms;
  ~ProjThread() {
    for (auto& [key, value] : transforms)
      if (value.first) proj_destroy(value.first);
    proj_context_destroy(ctx);
  }
};

ProjThread& proj() {
  thread_local ProjThread p;
  return p;
}

std::string proj_error() {
  const int code = proj_context_errno(proj().ctx);
  const char* text = proj_context_errno_string(proj().ctx, code);
  return text ? text : "unknown error";
}

// "degree", "metre", ... : the lower-cased unit of the first axis of a CRS; empty when PROJ
// does not know the CRS.
std::string crs_unit(const std::string& crs) {
  PJ* pj = proj_create(proj().ctx, crs.c_str());
  if (pj == nullptr) return {};
  std::string unit;
  if (PJ* cs = proj_crs_get_coordinate_system(proj().ctx, pj)) {
    const char* name = nullptr;
    if (proj_cs_get_axis_count(proj().ctx, cs) > 0 &&
        proj_cs_get_axis_info(proj().ctx, cs, 0, nullptr, nullptr, nullptr, nullptr, &name, nullptr, nullptr) && name)
      for (const char* p = name; *p; ++p) unit += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    proj_destroy(cs);
  }
  proj_destroy(pj);
  return unit;
}

bool crs_projjson(const char* crs, std::string* projjson, std::string* error) {
  PJ* pj = proj_create(proj().ctx, crs);
  if (pj == nullptr || !proj_is_crs(pj)) {
    if (pj) proj_destroy(pj);
    *error = "'" + shown(crs) + "' is not a coordinate reference system PROJ knows";
    return false;
  }
  const char* const options[] = {"MULTILINE=NO", nullptr};
  const char* text = proj_as_projjson(proj().ctx, pj, options);
  if (text) *projjson = text;
  else *error = "PROJ cannot write '" + shown(crs) + "' as PROJJSON: " + proj_error();
  proj_destroy(pj);
  return text != nullptr;
}

void crs_unit_fn(duckdb_function_info, duckdb_data_chunk in, duckdb_vector out) {
  thread_local std::map<std::string, std::string, std::less<>> known;
  for_rows(in, out, {0}, [&](const std::vector<Column>& c, Rows row) {
    std::string_view crs = c[0].text(row);
    auto it = known.find(crs);
    if (it == known.end()) it = known.emplace(std::string(crs), crs.empty() ? "" : crs_unit(std::string(crs))).first;
    if (it->second.empty()) return false;
    duckdb_vector_assign_string_element_len(out, row, it->second.data(), it->second.size());
    return true;
  });
}

PJ* transform_of(const std::string& from, const std::string& to, bool always_xy, std::string& why) {
  auto key = std::make_pair(from, to + (always_xy ? "|xy" : "|axis"));
  auto it = proj().transforms.find(key);
  if (it != proj().transforms.end()) {
    why = it->second.second;
    return it->second.first;
  }
  for (const std::string* crs : {&from, &to}) {
    PJ* one = proj_create(proj().ctx, crs->c_str());
    if (one == nullptr) {
      why = "'" + shown(*crs) + "' is not a coordinate reference system PROJ knows";
      proj().transforms.emplace(key, std::make_pair(nullptr, why));
      return nullptr;
    }
    proj_destroy(one);
  }
  PJ* pj = proj_create_crs_to_crs(proj().ctx, from.c_str(), to.c_str(), nullptr);
  if (pj && always_xy) {
    PJ* normal = proj_normalize_for_visualization(proj().ctx, pj);
    proj_destroy(pj);
    pj = normal;
  }
  if (pj == nullptr) why = "PROJ cannot transform between them: " + proj_error();
  proj().transforms.emplace(key, std::make_pair(pj, why));
  return pj;
}

int project_xy(double* x, double* y, void* data) {
  PJ* pj = static_cast<PJ*>(data);
  PJ_COORD c = proj_coord(*x, *y, 0, 0);
  PJ_COORD r = proj_trans(pj, PJ_FWD, c);
  if (!std::isfinite(r.xy.x) || !std::isfinite(r.xy.y)) return 0;
  *x = r.xy.x;
  *y = r.xy.y;
  return 1;
}

void transform_fn(duckdb_function_info info, duckdb_data_chunk in, duckdb_vector out) {
  CallError err{info};
  thread_local std::string transformed;
  auto* extra = static_cast<int*>(duckdb_scalar_function_get_extra_info(info));
  const bool four = extra && *extra == 4;
  for_rows(in, out, {0, 1, 2}, [&](const std::vector<Column>& c, Rows row) {
    const std::string from(c[1].text(row)), to(c[2].text(row));
    bool always_xy = true;
    if (four) {
      Column flag(in, 3);
      if (flag.valid(row)) always_xy = flag.flag(row);
    }
    std::string why;
    PJ* pj = transform_of(from, to, always_xy, why);
    if (pj == nullptr) {
      err.fail("ST_Transform: cannot transform from '" + shown(from) + "' to '" + shown(to) + "': " + why);
      return false;
    }
    // Each coordinate's x and y through PROJ, its Z and M kept as they are (GEOS, which has no
    // measures, would drop them).
    const std::function<bool(double&, double&)> project = [pj](double& x, double& y) {
      return project_xy(&x, &y, pj) == 1;
    };
    switch (sorbel::geometry::rewrite_xy(c[0].text(row), project, transformed)) {
      case sorbel::geometry::WalkEnd::Done: break;
      case sorbel::geometry::WalkEnd::NotWkb:
        read_wkb(c[0].text(row), "ST_Transform", err);
        err.fail("ST_Transform: the geometry is not valid WKB (" + hex_of(c[0].text(row)) + ")");
        return false;
      case sorbel::geometry::WalkEnd::Refused:
        err.fail("ST_Transform: a coordinate cannot be transformed from '" + shown(from) + "' to '" + shown(to) + "'");
        return false;
    }
    duckdb_vector_assign_string_element_len(out, row, transformed.data(), transformed.size());
    return true;
  });
}

// ----- ST_Union_Agg -----

struct UnionState {
  std::vector<std::string>* parts;
};

idx_t union_size(duckdb_function_info) { return sizeof(UnionState); }
void union_init(duckdb_function_info, duckdb_aggregate_state state) {
  reinterpret_cast<UnionState*>(state)->parts = nullptr;
}
void union_update(duckdb_function_info, duckdb_data_chunk in, duckdb_aggregate_state* states) {
  Column col(in, 0);
  for (Rows row = 0, n = duckdb_data_chunk_get_size(in); row < n; ++row) {
    if (!col.valid(row)) continue;
    auto* s = reinterpret_cast<UnionState*>(states[row]);
    if (!s->parts) s->parts = new std::vector<std::string>();
    s->parts->emplace_back(col.text(row));
  }
}
void union_combine(duckdb_function_info, duckdb_aggregate_state* source, duckdb_aggregate_state* target, idx_t count) {
  for (idx_t i = 0; i < count; ++i) {
    auto* s = reinterpret_cast<UnionState*>(source[i]);
    auto* t = reinterpret_cast<UnionState*>(target[i]);
    if (!s->parts) continue;
    if (!t->parts) t->parts = new std::vector<std::string>();
    for (auto& p : *s->parts) t->parts->push_back(std::move(p));
    s->parts->clear();
  }
}
void union_finalize(duckdb_function_info info, duckdb_aggregate_state* source, duckdb_vector out, idx_t count,
                    idx_t offset) {
  GEOSContextHandle_t ctx = geos().ctx;
  for (idx_t i = 0; i < count; ++i) {
    auto* s = reinterpret_cast<UnionState*>(source[i]);
    if (!s->parts || s->parts->empty()) {
      set_null(out, offset + i);
      continue;
    }
    std::vector<GEOSGeometry*> parts;
    bool failed = false;
    for (const std::string& wkb : *s->parts) {
      GEOSGeometry* g = GEOSWKBReader_read_r(ctx, geos().wkb_in, reinterpret_cast<const unsigned char*>(wkb.data()),
                                             wkb.size());
      if (!g) {
        failed = true;
        break;
      }
      parts.push_back(g);
    }
    if (failed) {
      for (GEOSGeometry* g : parts) GEOSGeom_destroy_r(ctx, g);
      duckdb_aggregate_function_set_error(info, ("ST_Union_Agg: a geometry is not valid WKB: " + geos_message).c_str());
      return;
    }
    Geom all(GEOSGeom_createCollection_r(ctx, GEOS_GEOMETRYCOLLECTION, parts.data(),
                                          static_cast<unsigned int>(parts.size())));
    Geom merged(GEOSUnaryUnion_r(ctx, all.get()));
    if (!merged) {
      duckdb_aggregate_function_set_error(info, ("ST_Union_Agg: " + geos_message).c_str());
      return;
    }
    std::size_t size = 0;
    unsigned char* bytes = GEOSWKBWriter_write_r(ctx, geos().wkb_out, merged.get(), &size);
    duckdb_vector_assign_string_element_len(out, offset + i, reinterpret_cast<const char*>(bytes), size);
    GEOSFree_r(ctx, bytes);
  }
}
void union_destroy(duckdb_aggregate_state* states, idx_t count) {
  for (idx_t i = 0; i < count; ++i) {
    auto* s = reinterpret_cast<UnionState*>(states[i]);
    delete s->parts;
    s->parts = nullptr;
  }
}

// ----- registration -----

struct Type {
  duckdb_logical_type t;
  explicit Type(int id) : t(duckdb_create_logical_type(static_cast<duckdb_type>(id))) {}
  ~Type() { duckdb_destroy_logical_type(&t); }
};

duckdb_scalar_function make_scalar(const char* name, std::initializer_list<int> params, int result,
                                   duckdb_scalar_function_t f, int* extra = nullptr) {
  duckdb_scalar_function fn = duckdb_create_scalar_function();
  duckdb_scalar_function_set_name(fn, name);
  for (int p : params) {
    Type t(p);
    duckdb_scalar_function_add_parameter(fn, t.t);
  }
  Type r(result);
  duckdb_scalar_function_set_return_type(fn, r.t);
  duckdb_scalar_function_set_function(fn, f);
  if (extra) duckdb_scalar_function_set_extra_info(fn, extra, nullptr);
  return fn;
}

bool add_scalar(duckdb_connection con, const char* name, std::initializer_list<int> params, int result,
                duckdb_scalar_function_t f) {
  duckdb_scalar_function fn = make_scalar(name, params, result, f);
  const bool ok = duckdb_register_scalar_function(con, fn) == DuckDBSuccess;
  duckdb_destroy_scalar_function(&fn);
  return ok;
}

const char* register_all(void* connection) {
  auto con = static_cast<duckdb_connection>(connection);
  constexpr int G = DUCKDB_TYPE_GEOMETRY, D = DUCKDB_TYPE_DOUBLE, B = DUCKDB_TYPE_BOOLEAN, V = DUCKDB_TYPE_VARCHAR;
  struct Row {
    const char* name;
    std::initializer_list<int> params;
    int result;
    duckdb_scalar_function_t f;
  };
  static int three = 3, four = 4;
  const Row rows[] = {
      {"ST_Area", {G}, D, measure_fn<Measure::Area, false>},
      {"ST_Length", {G}, D, measure_fn<Measure::Length, false>},
      {"ST_Perimeter", {G}, D, measure_fn<Measure::Perimeter, false>},
      {"ST_Area_Spheroid", {G}, D, measure_fn<Measure::Area, true>},
      {"ST_Length_Spheroid", {G}, D, measure_fn<Measure::Length, true>},
      {"ST_Perimeter_Spheroid", {G}, D, measure_fn<Measure::Perimeter, true>},
      {"ST_Distance", {G, G}, D, distance_fn},
      {"ST_Distance_Spheroid", {G, G}, D, distance_spheroid_fn},
      {"ST_Intersects", {G, G}, B, predicate_fn<Pred::Intersects>},
      {"ST_Contains", {G, G}, B, predicate_fn<Pred::Contains>},
      {"ST_Within", {G, G}, B, predicate_fn<Pred::Within>},
      {"ST_Touches", {G, G}, B, predicate_fn<Pred::Touches>},
      {"ST_Crosses", {G, G}, B, predicate_fn<Pred::Crosses>},
      {"ST_Overlaps", {G, G}, B, predicate_fn<Pred::Overlaps>},
      {"ST_Equals", {G, G}, B, predicate_fn<Pred::Equals>},
      {"ST_Covers", {G, G}, B, predicate_fn<Pred::Covers>},
      {"ST_CoveredBy", {G, G}, B, predicate_fn<Pred::CoveredBy>},
      {"ST_IsEmpty", {G}, B, test_fn<true>},
      {"ST_MakeValid", {G}, G, make_valid_fn},
      {"ST_Buffer", {G, D}, G, buffer_fn},
      {"ST_FlipCoordinates", {G}, G, flip_fn},
      {"ST_Intersection", {G, G}, G, overlay_fn<false>},
      {"ST_Difference", {G, G}, G, overlay_fn<true>},
      {"ST_Point", {D, D}, G, point_fn},
      {"ST_GeomFromText", {V}, G, from_text_fn},
      {"ST_XMin", {G}, D, envelope_fn<0>},
      {"ST_YMin", {G}, D, envelope_fn<1>},
      {"ST_XMax", {G}, D, envelope_fn<2>},
      {"ST_YMax", {G}, D, envelope_fn<3>},
      {"sorbel_crs_unit", {V}, V, crs_unit_fn},
  };
  for (const Row& r : rows)
    if (!add_scalar(con, r.name, r.params, r.result, r.f)) return r.name;
  duckdb_scalar_function_set valid = duckdb_create_scalar_function_set("ST_IsValid");
  for (auto [param, f] : {std::pair{G, &test_fn<false>}, std::pair{V, &raw_valid_fn<true>},
                          std::pair{static_cast<int>(DUCKDB_TYPE_BLOB), &raw_valid_fn<false>}}) {
    duckdb_scalar_function fn = make_scalar("ST_IsValid", {param}, B, f);
    duckdb_add_scalar_function_to_set(valid, fn);
    duckdb_destroy_scalar_function(&fn);
  }
  const bool valid_ok = duckdb_register_scalar_function_set(con, valid) == DuckDBSuccess;
  duckdb_destroy_scalar_function_set(&valid);
  if (!valid_ok) return "ST_IsValid";

  duckdb_scalar_function_set set = duckdb_create_scalar_function_set("ST_Transform");
  // Named arrays: an initializer_list nested in the loop's range would end with that expression,
  // before the loop reads it.
  static const std::initializer_list<int> kThree{G, V, V};
  static const std::initializer_list<int> kFour{G, V, V, B};
  for (auto [params, extra] : {std::pair{kThree, &three}, std::pair{kFour, &four}}) {
    duckdb_scalar_function fn = make_scalar("ST_Transform", params, G, transform_fn, extra);
    duckdb_add_scalar_function_to_set(set, fn);
    duckdb_destroy_scalar_function(&fn);
  }
  const bool set_ok = duckdb_register_scalar_function_set(con, set) == DuckDBSuccess;
  duckdb_destroy_scalar_function_set(&set);
  if (!set_ok) return "ST_Transform";

  duckdb_aggregate_function agg = duckdb_create_aggregate_function();
  duckdb_aggregate_function_set_name(agg, "ST_Union_Agg");
  {
    Type g(G);
    duckdb_aggregate_function_add_parameter(agg, g.t);
    duckdb_aggregate_function_set_return_type(agg, g.t);
  }
  duckdb_aggregate_function_set_functions(agg, union_size, union_init, union_update, union_combine, union_finalize);
  duckdb_aggregate_function_set_destructor(agg, union_destroy);
  const bool ok = duckdb_register_aggregate_function(con, agg) == DuckDBSuccess;
  duckdb_destroy_aggregate_function(&agg);
  return ok ? nullptr : "ST_Union_Agg";
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const void* sorbel_bridge_geometry() {
  static const sorbel::GeometryBridge table{register_all, crs_projjson};
  return &table;
}
