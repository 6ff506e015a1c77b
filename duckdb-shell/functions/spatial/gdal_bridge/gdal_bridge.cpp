// ST_Read over GDAL: one layer of a local vector file as rows, its attribute fields as columns
// and its geometry as a last column "geom" (ISO WKB, DuckDB's GEOMETRY). Only the file drivers
// below may open a path, and no virtual file system (/vsi...) is accepted, so a path can never
// reach a server or a connection string.

#include "gdal_bridge.h"

#include <cerrno>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string_view>

#include <unistd.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <cpl_string.h>
#include <gdal.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include "capi_functions.h"
#include "engine/base/civil_date.h"

namespace {

const char* const kDrivers[] = {"GPKG", "GeoJSON", "GeoJSONSeq", "ESRI Shapefile", "FlatGeobuf", "OpenFileGDB",
                                "KML", "GML", "MapInfo File", "GPX", "XLS", nullptr};
// The older Excel workbooks (.xls, BIFF), through GDAL's XLS driver on FreeXL.
const char* const kXlsDrivers[] = {"XLS", nullptr};
// A written file is read back to count its features with these: the KML driver reads no
// placemark without a geometry, LIBKML reads every one.
const char* const kCountDrivers[] = {"GPKG", "GeoJSON", "GeoJSONSeq", "ESRI Shapefile", "FlatGeobuf", "OpenFileGDB",
                                     "LIBKML", "KML", "GML", "MapInfo File", "GPX", nullptr};

enum class Kind { Integer, Bigint, Double, Text };

struct ReadBind {
  std::string path;
  std::string layer_name;  // empty: the first layer
  std::vector<Kind> kinds;  // one per attribute field
};

struct ReadState {
  GDALDatasetH dataset = nullptr;
  OGRLayerH layer = nullptr;
  bool done = false;
  ~ReadState() {
    if (dataset) GDALClose(dataset);
  }
};

std::string last_gdal_error() {
  const char* m = CPLGetLastErrorMsg();
  return m && *m ? m : "the file is not in a format GDAL reads here";
}

std::string text_of(duckdb_value v) {
  if (!v) return {};
  char* s = duckdb_get_varchar(v);
  std::string out = s ? s : "";
  duckdb_free(s);
  return out;
}

struct Type {
  duckdb_logical_type t;
  explicit Type(int id) : t(duckdb_create_logical_type(static_cast<duckdb_type>(id))) {}
  ~Type() { duckdb_destroy_logical_type(&t); }
};

// Opens the dataset read-only with the file drivers only; the layer by name, else the first.
bool open_layer(const std::string& path, const std::string& name, GDALDatasetH& ds, OGRLayerH& layer,
                std::string& why, const char* const* drivers = kDrivers) {
  static std::once_flag once;
  std::call_once(once, [] {
    GDALAllRegister();
    CPLSetErrorHandler(CPLQuietErrorHandler);
  });
  if (path.rfind("/vsi", 0) == 0 || path.find("://") != std::string::npos) {
    why = "only local files are read";
    return false;
  }
  if (::access(path.c_str(), R_OK) != 0) {
    why = std::strerror(errno);
    return false;
  }
  CPLErrorReset();
  ds = GDALOpenEx(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, drivers, nullptr, nullptr);
  if (ds == nullptr) {
    why = last_gdal_error();
    return false;
  }
  layer = name.empty() ? (GDALDatasetGetLayerCount(ds) > 0 ? GDALDatasetGetLayer(ds, 0) : nullptr)
                       : GDALDatasetGetLayerByName(ds, name.c_str());
  if (layer == nullptr) {
    why = name.empty() ? "the file has no layer" : "the file has no layer named '" + name + "'";
    GDALClose(ds);
    ds = nullptr;
    return false;
  }
  return true;
}

void read_bind(duckdb_bind_info info) {
  auto bind = std::make_unique<ReadBind>();
  duckdb_value path = duckdb_bind_get_parameter(info, 0);
  bind->path = text_of(path);
  duckdb_destroy_value(&path);
  duckdb_value layer = duckdb_bind_get_named_parameter(info, "layer");
  bind->layer_name = text_of(layer);
  if (layer) duckdb_destroy_value(&layer);
  GDALDatasetH ds = nullptr;
  OGRLayerH lyr = nullptr;
  std::string why;
  if (!open_layer(bind->path, bind->layer_name, ds, lyr, why)) {
    duckdb_bind_set_error(info, ("ST_Read: GDAL cannot open '" + bind->path + "': " + why).c_str());
    return;
  }
  OGRFeatureDefnH defn = OGR_L_GetLayerDefn(lyr);
  for (int i = 0, n = OGR_FD_GetFieldCount(defn); i < n; ++i) {
    OGRFieldDefnH f = OGR_FD_GetFieldDefn(defn, i);
    Kind k = Kind::Text;
    int id = DUCKDB_TYPE_VARCHAR;
    switch (OGR_Fld_GetType(f)) {
      case OFTInteger: k = Kind::Integer, id = DUCKDB_TYPE_INTEGER; break;
      case OFTInteger64: k = Kind::Bigint, id = DUCKDB_TYPE_BIGINT; break;
      case OFTReal: k = Kind::Double, id = DUCKDB_TYPE_DOUBLE; break;
      default: break;
    }
    bind->kinds.push_back(k);
    Type t(id);
    duckdb_bind_add_result_column(info, OGR_Fld_GetNameRef(f), t.t);
  }
  Type g(DUCKDB_TYPE_GEOMETRY);
  duckdb_bind_add_result_column(info, "geom", g.t);
  GDALClose(ds);
  duckdb_bind_set_bind_data(info, bind.release(), [](void* p) { delete static_cast<ReadBind*>(p); });
}

// A scan's state: the layer `open` opens, read from its start on one thread. A layer that does
// not open leaves the state without one, which the first call of the scan reports.
template <class Open>
void init_scan(duckdb_init_info info, Open open) {
  auto state = std::make_unique<ReadState>();
  std::string why;
  if (open(*state, why)) OGR_L_ResetReading(state->layer);
  duckdb_init_set_max_threads(info, 1);
  duckdb_init_set_init_data(info, state.release(), [](void* p) { delete static_cast<ReadState*>(p); });
}

void read_init(duckdb_init_info info) {
  auto* bind = static_cast<ReadBind*>(duckdb_init_get_bind_data(info));
  init_scan(info, [&](ReadState& state, std::string& why) {
    return open_layer(bind->path, bind->layer_name, state.dataset, state.layer, why);
  });
}

void set_null(duckdb_vector v, idx_t row) {
  duckdb_vector_ensure_validity_writable(v);
  uint64_t* mask = duckdb_vector_get_validity(v);
  mask[row / 64] &= ~(uint64_t{1} << (row % 64));
}

void read_rows(duckdb_function_info info, duckdb_data_chunk out) {
  auto* bind = static_cast<ReadBind*>(duckdb_function_get_bind_data(info));
  auto* state = static_cast<ReadState*>(duckdb_function_get_init_data(info));
  if (state->layer == nullptr) {
    duckdb_function_set_error(info, ("ST_Read: GDAL cannot open '" + bind->path + "'").c_str());
    return;
  }
  const idx_t capacity = duckdb_vector_size();
  const std::size_t fields = bind->kinds.size();
  std::vector<unsigned char> wkb;
  idx_t row = 0;
  while (!state->done && row < capacity) {
    OGRFeatureH f = OGR_L_GetNextFeature(state->layer);
    if (f == nullptr) {
      state->done = true;
      break;
    }
    for (std::size_t i = 0; i < fields; ++i) {
      duckdb_vector v = duckdb_data_chunk_get_vector(out, i);
      const int fi = static_cast<int>(i);
      if (!OGR_F_IsFieldSetAndNotNull(f, fi)) {
        set_null(v, row);
        continue;
      }
      switch (bind->kinds[i]) {
        case Kind::Integer: static_cast<int32_t*>(duckdb_vector_get_data(v))[row] = OGR_F_GetFieldAsInteger(f, fi); break;
        case Kind::Bigint: static_cast<int64_t*>(duckdb_vector_get_data(v))[row] = OGR_F_GetFieldAsInteger64(f, fi); break;
        case Kind::Double: static_cast<double*>(duckdb_vector_get_data(v))[row] = OGR_F_GetFieldAsDouble(f, fi); break;
        case Kind::Text: {
          const char* s = OGR_F_GetFieldAsString(f, fi);
          duckdb_vector_assign_string_element_len(v, row, s, std::strlen(s));
          break;
        }
      }
    }
    duckdb_vector gv = duckdb_data_chunk_get_vector(out, fields);
    OGRGeometryH g = OGR_F_GetGeometryRef(f);
    if (g == nullptr) {
      set_null(gv, row);
    } else {
      wkb.resize(OGR_G_WkbSizeEx(g));
      if (OGR_G_ExportToIsoWkb(g, wkbNDR, wkb.data()) != OGRERR_NONE) {
        OGR_F_Destroy(f);
        duckdb_function_set_error(info, ("ST_Read: a geometry of '" + bind->path + "' cannot be read").c_str());
        return;
      }
      duckdb_vector_assign_string_element_len(gv, row, reinterpret_cast<const char*>(wkb.data()), wkb.size());
    }
    OGR_F_Destroy(f);
    ++row;
  }
  duckdb_data_chunk_set_size(out, row);
}

// ----- .xls workbooks -----
//
// sorbel_read_xls(path, sheet := name, header := true|false, all_varchar := true, range := ...)
// reads one sheet of an .xls workbook with read_xlsx's parameters and types: numbers DOUBLE,
// dates DATE, date-times TIMESTAMP, the rest text (or every column text with all_varchar, dates
// written YYYY-MM-DD). The header row is GDAL's to detect unless `header` says; a range cannot
// be read from an .xls sheet and is refused.

enum class XlsKind { Number, Date, Timestamp, Text };

struct XlsBind {
  std::string path;
  std::string sheet;
  const char* headers = "AUTO";  // OGR_XLS_HEADERS
  bool all_varchar = false;
  std::vector<XlsKind> kinds;
};

// Opens the sheet with GDAL told about the header row; the layer's definition (which reads the
// header setting) is built before the setting is taken back.
bool open_xls(const XlsBind& bind, GDALDatasetH& ds, OGRLayerH& layer, std::string& why) {
  CPLSetThreadLocalConfigOption("OGR_XLS_HEADERS", bind.headers);
  const bool ok = open_layer(bind.path, bind.sheet, ds, layer, why, kXlsDrivers);
  if (ok) OGR_L_GetLayerDefn(layer);
  CPLSetThreadLocalConfigOption("OGR_XLS_HEADERS", nullptr);
  return ok;
}

// Days from 1970-01-01 of the date GDAL gives (proleptic Gregorian, as DuckDB's DATE counts).
int64_t xls_days(int y, int m, int d) {
  return sorbel::days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
}

void xls_bind(duckdb_bind_info info) {
  auto bind = std::make_unique<XlsBind>();
  duckdb_value path = duckdb_bind_get_parameter(info, 0);
  bind->path = text_of(path);
  duckdb_destroy_value(&path);
  if (duckdb_value sheet = duckdb_bind_get_named_parameter(info, "sheet")) {
    bind->sheet = text_of(sheet);
    duckdb_destroy_value(&sheet);
  }
  if (duckdb_value header = duckdb_bind_get_named_parameter(info, "header")) {
    if (!duckdb_is_null_value(header)) bind->headers = duckdb_get_bool(header) ? "FORCE" : "DISABLE";
    duckdb_destroy_value(&header);
  }
  if (duckdb_value all = duckdb_bind_get_named_parameter(info, "all_varchar")) {
    bind->all_varchar = !duckdb_is_null_value(all) && duckdb_get_bool(all);
    duckdb_destroy_value(&all);
  }
  if (duckdb_value range = duckdb_bind_get_named_parameter(info, "range")) {
    const bool given = !duckdb_is_null_value(range) && !text_of(range).empty();
    duckdb_destroy_value(&range);
    if (given) {
      duckdb_bind_set_error(info, ("sorbel_read_xls: a range cannot be read from the .xls workbook '" + bind->path +
                                   "'; read the sheet whole, or save it as .xlsx")
                                      .c_str());
      return;
    }
  }
  GDALDatasetH ds = nullptr;
  OGRLayerH lyr = nullptr;
  std::string why;
  if (!open_xls(*bind, ds, lyr, why)) {
    duckdb_bind_set_error(info, ("sorbel_read_xls: GDAL cannot open '" + bind->path + "': " + why).c_str());
    return;
  }
  OGRFeatureDefnH defn = OGR_L_GetLayerDefn(lyr);
  for (int i = 0, n = OGR_FD_GetFieldCount(defn); i < n; ++i) {
    OGRFieldDefnH f = OGR_FD_GetFieldDefn(defn, i);
    XlsKind k = XlsKind::Text;
    switch (OGR_Fld_GetType(f)) {
      case OFTInteger:
      case OFTInteger64:
      case OFTReal: k = XlsKind::Number; break;
      case OFTDate: k = XlsKind::Date; break;
      case OFTDateTime: k = XlsKind::Timestamp; break;
      default: break;
    }
    bind->kinds.push_back(k);
    int id = DUCKDB_TYPE_VARCHAR;
    if (!bind->all_varchar) {
      if (k == XlsKind::Number) id = DUCKDB_TYPE_DOUBLE;
      if (k == XlsKind::Date) id = DUCKDB_TYPE_DATE;
      if (k == XlsKind::Timestamp) id = DUCKDB_TYPE_TIMESTAMP;
    }
    Type t(id);
    duckdb_bind_add_result_column(info, OGR_Fld_GetNameRef(f), t.t);
  }
  GDALClose(ds);
  duckdb_bind_set_bind_data(info, bind.release(), [](void* p) { delete static_cast<XlsBind*>(p); });
}

void xls_init(duckdb_init_info info) {
  auto* bind = static_cast<XlsBind*>(duckdb_init_get_bind_data(info));
  init_scan(info, [&](ReadState& state, std::string& why) { return open_xls(*bind, state.dataset, state.layer, why); });
}

void xls_rows(duckdb_function_info info, duckdb_data_chunk out) {
  auto* bind = static_cast<XlsBind*>(duckdb_function_get_bind_data(info));
  auto* state = static_cast<ReadState*>(duckdb_function_get_init_data(info));
  if (state->layer == nullptr) {
    duckdb_function_set_error(info, ("sorbel_read_xls: GDAL cannot open '" + bind->path + "'").c_str());
    return;
  }
  const idx_t capacity = duckdb_vector_size();
  idx_t row = 0;
  while (!state->done && row < capacity) {
    OGRFeatureH f = OGR_L_GetNextFeature(state->layer);
    if (f == nullptr) {
      state->done = true;
      break;
    }
    for (std::size_t i = 0; i < bind->kinds.size(); ++i) {
      duckdb_vector v = duckdb_data_chunk_get_vector(out, i);
      const int fi = static_cast<int>(i);
      if (!OGR_F_IsFieldSetAndNotNull(f, fi)) {
        set_null(v, row);
        continue;
      }
      int y = 0, mo = 0, d = 0, h = 0, mi = 0, tz = 0;
      float sec = 0;
      const XlsKind kind = bind->kinds[i];
      if (kind == XlsKind::Date || kind == XlsKind::Timestamp)
        OGR_F_GetFieldAsDateTimeEx(f, fi, &y, &mo, &d, &h, &mi, &sec, &tz);
      // Seconds to the microsecond, as the workbook's serial number gives them.
      const int64_t micros = static_cast<int64_t>(std::llround(static_cast<double>(sec) * 1e6));
      if (bind->all_varchar) {
        std::string text;
        if (kind == XlsKind::Date) {
          char buf[32];
          std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, mo, d);
          text = buf;
        } else if (kind == XlsKind::Timestamp) {
          char buf[48];
          std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, static_cast<int>(micros / 1000000));
          text = buf;
        } else {
          text = OGR_F_GetFieldAsString(f, fi);
        }
        duckdb_vector_assign_string_element_len(v, row, text.data(), text.size());
        continue;
      }
      switch (kind) {
        case XlsKind::Number: static_cast<double*>(duckdb_vector_get_data(v))[row] = OGR_F_GetFieldAsDouble(f, fi); break;
        case XlsKind::Date: static_cast<int32_t*>(duckdb_vector_get_data(v))[row] = static_cast<int32_t>(xls_days(y, mo, d)); break;
        case XlsKind::Timestamp:
          static_cast<int64_t*>(duckdb_vector_get_data(v))[row] =
              (xls_days(y, mo, d) * 86400 + h * 3600 + mi * 60) * 1000000 + micros;
          break;
        case XlsKind::Text: {
          const char* s = OGR_F_GetFieldAsString(f, fi);
          duckdb_vector_assign_string_element_len(v, row, s, std::strlen(s));
          break;
        }
      }
    }
    OGR_F_Destroy(f);
    ++row;
  }
  duckdb_data_chunk_set_size(out, row);
}

// ----- writing a layer -----

struct Writer {
  GDALDatasetH dataset = nullptr;
  OGRLayerH layer = nullptr;
  std::string path;
  std::string driver;
  std::string layer_name;
  std::vector<std::string> names;
  std::vector<int> types;
  OGRSpatialReferenceH srs = nullptr;
  char** options = nullptr;
  int geometry = -1;  // the column of the layer's geometry
  std::vector<int> field_of;  // column -> field index, -1 for the geometry
  // Whether the format holds M values (measures); a geometry with M is refused where it does
  // not, rather than written without them.
  bool measures = false;
  // A FlatGeobuf layer holds the coordinate dimensions it was made with: it is made at the
  // first geometry, with that geometry's dimensions, and a geometry of other dimensions is
  // refused rather than written with Z or M dropped or invented.
  bool fixed_dimensions = false;
  bool layer_z = false, layer_m = false;
  // A GPX file holds waypoints (points), routes (lines) and tracks (multi-lines), a layer of its
  // own name each: the layer is made at the first geometry, by its kind, and a geometry of
  // another kind is refused. Columns outside GPX's own elements go into <extensions>
  // (GPX_USE_EXTENSIONS), which GDAL would otherwise leave out of the file.
  bool gpx = false;
  OGRwkbGeometryType gpx_kind = wkbUnknown;
  // GDAL's GeoJSON writers write a text that begins with "[" and ends with "]" (or "{" and
  // "}") as the JSON value it spells when that parses, not as the text: such a text is refused.
  bool json_texts = false;
  // What a format does with a real that is not a finite number, where it does not keep it: a
  // GeoPackage (SQLite) stores NaN as NULL, GDAL's GeoJSON writers leave NaN and infinities out.
  const char* loses_nan = nullptr;
  const char* loses_infinity = nullptr;
  std::uint64_t rows = 0;
  std::string warning;  // GDAL's first warning while writing, which may say why features went
  ~Writer() {
    if (srs) OSRDestroySpatialReference(srs);
    CSLDestroy(options);
  }
};

std::string_view text_at(void* data, idx_t row) {
  struct Str {
    uint32_t length;
    char inl[12];
  };
  const char* base = static_cast<const char*>(data) + row * 16;
  uint32_t n;
  std::memcpy(&n, base, 4);
  if (n <= 12) return std::string_view(base + 4, n);
  const char* ptr;
  std::memcpy(&ptr, base + 8, sizeof ptr);
  return std::string_view(ptr, n);
}

bool row_valid(const uint64_t* mask, idx_t row) { return mask == nullptr || ((mask[row / 64] >> (row % 64)) & 1); }

std::string dimension_name(bool z, bool m) { return z && m ? "XYZM" : z ? "XYZ" : m ? "XYM" : "XY"; }

// Makes the layer and its fields; `type` is the layer's geometry type.
bool make_layer(Writer& w, OGRwkbGeometryType type, std::string& error) {
  w.layer = GDALDatasetCreateLayer(w.dataset, w.layer_name.c_str(), w.srs, w.geometry < 0 ? wkbNone : type, w.options);
  if (w.layer == nullptr) {
    error = last_gdal_error();
    return false;
  }
  for (std::size_t i = 0; i < w.types.size(); ++i) {
    const char* name = w.names[i].c_str();
    if (static_cast<int>(i) == w.geometry) {
      w.field_of.push_back(-1);
      continue;
    }
    // Some layers hold fields before any is made (a KML placemark's Name and Description): a
    // column of that name fills that field, and each column made is found by its name, never
    // by its position.
    OGRFeatureDefnH defn = OGR_L_GetLayerDefn(w.layer);
    if (const int existing = OGR_FD_GetFieldIndex(defn, name); existing >= 0) {
      w.field_of.push_back(existing);
      continue;
    }
    const int before = OGR_FD_GetFieldCount(defn);
    OGRFieldType t = OFTString;
    OGRFieldSubType sub = OFSTNone;
    switch (w.types[i]) {
      case DUCKDB_TYPE_BOOLEAN: t = OFTInteger, sub = OFSTBoolean; break;
      case DUCKDB_TYPE_TINYINT: case DUCKDB_TYPE_SMALLINT: case DUCKDB_TYPE_INTEGER: case DUCKDB_TYPE_UTINYINT: case DUCKDB_TYPE_USMALLINT:
        t = OFTInteger; break;
      case DUCKDB_TYPE_BIGINT: case DUCKDB_TYPE_UINTEGER: t = OFTInteger64; break;
      case DUCKDB_TYPE_FLOAT: case DUCKDB_TYPE_DOUBLE: t = OFTReal; break;
      default: t = OFTString; break;
    }
    OGRFieldDefnH f = OGR_Fld_Create(name, t);
    OGR_Fld_SetSubType(f, sub);
    const bool ok = OGR_L_CreateField(w.layer, f, TRUE) == OGRERR_NONE;
    OGR_Fld_Destroy(f);
    if (!ok) {
      error = std::string("the field '") + name + "' cannot be made: " + last_gdal_error();
      return false;
    }
    defn = OGR_L_GetLayerDefn(w.layer);
    // A driver may change the name it was given (a shapefile cuts it to ten characters): the
    // field made is then the one that was added last.
    int made = OGR_FD_GetFieldIndex(defn, name);
    if (made < 0 && OGR_FD_GetFieldCount(defn) == before + 1) made = before;
    if (made < 0) {
      error = std::string("the field '") + name + "' was not made by the driver";
      return false;
    }
    w.field_of.push_back(made);
  }
  if (OGR_L_StartTransaction(w.layer) != OGRERR_NONE) {
    error = last_gdal_error();
    return false;
  }
  return true;
}

void* open_writer(const char* path, const char* driver_name, const char* layer_options, int columns,
                  const char* const* names, const int* types, const char* crs, std::string* error) {
  static std::once_flag once;
  std::call_once(once, [] {
    GDALAllRegister();
    CPLSetErrorHandler(CPLQuietErrorHandler);
  });
  const std::string p = path;
  if (p.rfind("/vsi", 0) == 0 || p.find("://") != std::string::npos) {
    *error = "only local files are written";
    return nullptr;
  }
  bool allowed = false;
  for (const char* const* d = kDrivers; *d; ++d) allowed = allowed || EQUAL(*d, driver_name);
  GDALDriverH driver = allowed ? GDALGetDriverByName(driver_name) : nullptr;
  if (driver == nullptr) {
    *error = std::string("GDAL has no file driver '") + driver_name + "' here";
    return nullptr;
  }
  auto w = std::make_unique<Writer>();
  w->path = p;
  w->driver = GDALGetDriverShortName(driver);
  w->types.assign(types, types + columns);
  w->names.assign(names, names + columns);
  w->gpx = EQUAL(w->driver.c_str(), "GPX");
  char** creation = w->gpx ? CSLAddString(nullptr, "GPX_USE_EXTENSIONS=YES") : nullptr;
  CPLErrorReset();
  w->dataset = GDALCreate(driver, path, 0, 0, 0, GDT_Unknown, creation);
  CSLDestroy(creation);
  if (w->dataset == nullptr) {
    *error = last_gdal_error();
    return nullptr;
  }
  w->measures = GDALDatasetTestCapability(w->dataset, ODsCMeasuredGeometries) != 0;
  w->fixed_dimensions = EQUAL(w->driver.c_str(), "FlatGeobuf");
  w->json_texts = EQUAL(w->driver.c_str(), "GeoJSON") || EQUAL(w->driver.c_str(), "GeoJSONSeq");
  if (EQUAL(w->driver.c_str(), "GPKG")) w->loses_nan = "which a GeoPackage stores as NULL";
  if (w->json_texts) w->loses_nan = w->loses_infinity = "which GDAL's GeoJSON writer leaves out (JSON has no such number)";
  for (int i = 0; i < columns && w->geometry < 0; ++i)
    if (types[i] == DUCKDB_TYPE_GEOMETRY) w->geometry = i;
  if (crs && *crs) {
    w->srs = OSRNewSpatialReference(nullptr);
    OSRSetAxisMappingStrategy(w->srs, OAMS_TRADITIONAL_GIS_ORDER);
    if (OSRSetFromUserInput(w->srs, crs) != OGRERR_NONE) {
      OSRDestroySpatialReference(w->srs);
      w->srs = nullptr;
    }
  }
  std::string opts = layer_options ? layer_options : "";
  for (std::size_t at = 0; at < opts.size();) {
    std::size_t comma = opts.find(',', at);
    std::string pair = opts.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    if (!pair.empty()) w->options = CSLAddString(w->options, pair.c_str());
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  const std::string stem = std::filesystem::path(p).stem().string();
  w->layer_name = stem.empty() ? "layer" : stem;
  if (w->gpx && w->geometry < 0) {
    *error = "a GPX file needs a geometry column (its waypoints, routes and tracks are points and lines), and the "
             "rows have none";
    GDALClose(w->dataset);
    return nullptr;
  }
  if (w->gpx && w->srs) {
    OGRSpatialReferenceH wgs84 = OSRNewSpatialReference(nullptr);
    OSRSetWellKnownGeogCS(wgs84, "WGS84");
    const bool same = OSRIsSameGeogCS(w->srs, wgs84) && OSRIsGeographic(w->srs);
    OSRDestroySpatialReference(wgs84);
    if (!same) {
      *error = std::string("a GPX file holds WGS84 longitudes and latitudes, and the geometries are in ") + crs +
               "; reproject them to EPSG:4326 first (xf.geo.reproject)";
      GDALClose(w->dataset);
      return nullptr;
    }
  }
  if (w->geometry < 0 && EQUAL(w->driver.c_str(), "ESRI Shapefile")) {
    // Without one GDAL writes a lone .dbf table and no file of the name asked for.
    *error = "an ESRI Shapefile needs a geometry column, and the rows have none";
    GDALClose(w->dataset);
    return nullptr;
  }
  if (!((w->fixed_dimensions || w->gpx) && w->geometry >= 0) && !make_layer(*w, wkbUnknown, *error)) {
    GDALClose(w->dataset);
    return nullptr;
  }
  return w.release();
}

bool write_chunk(void* writer, void* raw_chunk, std::string* error) {
  auto* w = static_cast<Writer*>(writer);
  auto chunk = static_cast<duckdb_data_chunk>(raw_chunk);
  const idx_t n = duckdb_data_chunk_get_size(chunk);
  const std::size_t cols = w->types.size();
  std::vector<void*> data(cols);
  std::vector<const uint64_t*> masks(cols);
  for (std::size_t c = 0; c < cols; ++c) {
    duckdb_vector v = duckdb_data_chunk_get_vector(chunk, c);
    data[c] = duckdb_vector_get_data(v);
    masks[c] = duckdb_vector_get_validity(v);
  }
  auto row_name = [&] { return "row " + std::to_string(w->rows + 1); };
  for (idx_t row = 0; row < n; ++row, ++w->rows) {
    OGRGeometryH g = nullptr;
    if (w->geometry >= 0 && row_valid(masks[w->geometry], row)) {
      std::string_view wkb = text_at(data[w->geometry], row);
      if (OGR_G_CreateFromWkbEx(wkb.data(), nullptr, &g, wkb.size()) != OGRERR_NONE) {
        *error = row_name() + ": a geometry is not valid WKB";
        return false;
      }
      const bool z = OGR_G_Is3D(g), m = OGR_G_IsMeasured(g);
      if (m && !w->measures) {
        OGR_G_DestroyGeometry(g);
        *error = row_name() + ": the geometry of column \"" + w->names[w->geometry] + "\" carries M values (measures), which the " +
                 w->driver + " format cannot hold; write a format that holds them (GPKG, FlatGeobuf, ESRI Shapefile)";
        return false;
      }
      if (w->gpx) {
        const OGRwkbGeometryType kind = wkbFlatten(OGR_G_GetGeometryType(g));
        const char* layer = kind == wkbPoint ? "waypoints" : kind == wkbLineString ? "routes"
                          : kind == wkbMultiLineString ? "tracks" : nullptr;
        if (layer == nullptr || (w->layer != nullptr && kind != w->gpx_kind)) {
          const std::string shown = OGRGeometryTypeToName(kind);
          OGR_G_DestroyGeometry(g);
          *error = row_name() + ": the geometry of column \"" + w->names[w->geometry] + "\" is a " + shown +
                   (layer == nullptr ? std::string(", which a GPX file cannot hold (it holds points as waypoints, lines "
                                                   "as routes and multi-lines as tracks)")
                                     : std::string(", but the GPX layer holds ") + OGRGeometryTypeToName(w->gpx_kind) +
                                           "s (the kind of its first geometry), one kind for all");
          return false;
        }
        if (w->layer == nullptr) {
          w->gpx_kind = kind;
          w->layer_name = layer;
          if (!make_layer(*w, OGR_GT_SetModifier(kind, z, FALSE), *error)) {
            OGR_G_DestroyGeometry(g);
            return false;
          }
        }
      }
      if (w->fixed_dimensions && w->layer == nullptr) {
        w->layer_z = z;
        w->layer_m = m;
        if (!make_layer(*w, OGR_GT_SetModifier(wkbUnknown, z, m), *error)) {
          OGR_G_DestroyGeometry(g);
          return false;
        }
      }
      if (w->fixed_dimensions && (z != w->layer_z || m != w->layer_m)) {
        OGR_G_DestroyGeometry(g);
        *error = row_name() + ": the geometry of column \"" + w->names[w->geometry] + "\" is " + dimension_name(z, m) +
                 ", but the " + w->driver + " layer holds " + dimension_name(w->layer_z, w->layer_m) +
                 " geometries (those of its first geometry), one coordinate dimension for all";
        return false;
      }
    }
    if (g == nullptr && (w->fixed_dimensions || w->gpx) && w->geometry >= 0) {
      *error = row_name() + ": column \"" + w->names[w->geometry] + "\" is NULL, and a " + w->driver +
               " feature cannot be without a geometry";
      return false;
    }
    if (w->layer == nullptr && !make_layer(*w, wkbUnknown, *error)) {
      if (g) OGR_G_DestroyGeometry(g);
      return false;
    }
    OGRFeatureH f = OGR_F_Create(OGR_L_GetLayerDefn(w->layer));
    if (g) OGR_F_SetGeometryDirectly(f, g);
    for (std::size_t c = 0; c < cols; ++c) {
      const int fi = w->field_of[c];
      if (fi < 0 || !row_valid(masks[c], row)) continue;
      switch (w->types[c]) {
        case DUCKDB_TYPE_BOOLEAN: OGR_F_SetFieldInteger(f, fi, static_cast<const bool*>(data[c])[row] ? 1 : 0); break;
        case DUCKDB_TYPE_TINYINT: OGR_F_SetFieldInteger(f, fi, static_cast<const int8_t*>(data[c])[row]); break;
        case DUCKDB_TYPE_SMALLINT: OGR_F_SetFieldInteger(f, fi, static_cast<const int16_t*>(data[c])[row]); break;
        case DUCKDB_TYPE_INTEGER: OGR_F_SetFieldInteger(f, fi, static_cast<const int32_t*>(data[c])[row]); break;
        case DUCKDB_TYPE_UTINYINT: OGR_F_SetFieldInteger(f, fi, static_cast<const uint8_t*>(data[c])[row]); break;
        case DUCKDB_TYPE_USMALLINT: OGR_F_SetFieldInteger(f, fi, static_cast<const uint16_t*>(data[c])[row]); break;
        case DUCKDB_TYPE_UINTEGER: OGR_F_SetFieldInteger64(f, fi, static_cast<const uint32_t*>(data[c])[row]); break;
        case DUCKDB_TYPE_BIGINT: OGR_F_SetFieldInteger64(f, fi, static_cast<const int64_t*>(data[c])[row]); break;
        case DUCKDB_TYPE_FLOAT:
        case DUCKDB_TYPE_DOUBLE: {
          const double d = w->types[c] == DUCKDB_TYPE_FLOAT ? static_cast<const float*>(data[c])[row]
                                                             : static_cast<const double*>(data[c])[row];
          const char* lost = std::isnan(d) ? w->loses_nan : std::isinf(d) ? w->loses_infinity : nullptr;
          if (lost) {
            OGR_F_Destroy(f);
            *error = row_name() + ": column \"" + w->names[c] + "\" holds " +
                     (std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity") + ", " + lost +
                     "; write another format (FlatGeobuf keeps it) or make it NULL first";
            return false;
          }
          OGR_F_SetFieldDouble(f, fi, d);
          break;
        }
        default: {
          std::string text(text_at(data[c], row));
          if (w->json_texts && text.size() >= 2 &&
              ((text.front() == '[' && text.back() == ']') || (text.front() == '{' && text.back() == '}'))) {
            OGR_F_Destroy(f);
            *error = row_name() + ": the text of column \"" + w->names[c] + "\" begins with " + text.front() +
                     " and ends with " + text.back() + ", which GDAL's " + w->driver +
                     " writer writes as a JSON value instead of the text; write another format (GPKG, FlatGeobuf)";
            return false;
          }
          OGR_F_SetFieldString(f, fi, text.c_str());
        }
      }
    }
    CPLErrorReset();
    const bool ok = OGR_L_CreateFeature(w->layer, f) == OGRERR_NONE;
    if (ok && w->warning.empty() && CPLGetLastErrorType() == CE_Warning) w->warning = CPLGetLastErrorMsg();
    OGR_F_Destroy(f);
    if (!ok) {
      *error = row_name() + ": " + last_gdal_error();
      return false;
    }
  }
  return true;
}

bool close_writer(void* writer, std::string* error) {
  std::unique_ptr<Writer> w(static_cast<Writer*>(writer));
  // A layer still to be made (a FlatGeobuf file of no rows) is made now, so the file has one.
  if (w->layer == nullptr && w->gpx) w->layer_name = "waypoints";
  bool ok = w->layer != nullptr || make_layer(*w, w->gpx ? wkbPoint : wkbUnknown, *error);
  if (!ok) {
    GDALClose(w->dataset);
    return false;
  }
  ok = OGR_L_CommitTransaction(w->layer) == OGRERR_NONE;
  CPLErrorReset();
  GDALClose(w->dataset);
  if (CPLGetLastErrorType() >= CE_Failure) ok = false;
  if (!ok) {
    *error = last_gdal_error();
    return false;
  }
  // The write counts only once the file is seen to hold every row: a driver may pass over a
  // feature it cannot hold (FlatGeobuf one without a geometry) with no more than a warning.
  GDALDatasetH back = nullptr;
  OGRLayerH layer = nullptr;
  std::string why;
  if (!open_layer(w->path, "", back, layer, why, kCountDrivers)) {
    *error = "the file written cannot be read back: " + why;
    return false;
  }
  if (OGRLayerH named = GDALDatasetGetLayerByName(back, w->layer_name.c_str())) layer = named;
  const GIntBig held = OGR_L_GetFeatureCount(layer, TRUE);
  GDALClose(back);
  if (held < 0 || static_cast<std::uint64_t>(held) != w->rows) {
    *error = "the " + w->driver + " file holds " + std::to_string(held) + " features of the " + std::to_string(w->rows) +
             " rows written" + (w->warning.empty() ? "" : " (GDAL: " + w->warning + ")");
    return false;
  }
  return true;
}

// sorbel_file_crs(path, layer): "AUTHORITY:CODE" of the layer's spatial reference (the first
// layer when `layer` is empty), or an empty text when it has none GDAL can name. DuckDB folds it
// to a constant, so ST_SetCRS can stamp what ST_Read returns.
void file_crs_fn(duckdb_function_info, duckdb_data_chunk in, duckdb_vector out) {
  duckdb_vector paths = duckdb_data_chunk_get_vector(in, 0), layers = duckdb_data_chunk_get_vector(in, 1);
  auto* p = duckdb_vector_get_data(paths);
  auto* l = duckdb_vector_get_data(layers);
  const uint64_t* pm = duckdb_vector_get_validity(paths);
  const uint64_t* lm = duckdb_vector_get_validity(layers);
  for (idx_t row = 0, n = duckdb_data_chunk_get_size(in); row < n; ++row) {
    std::string crs;
    GDALDatasetH ds = nullptr;
    OGRLayerH layer = nullptr;
    std::string why;
    if (row_valid(pm, row) &&
        open_layer(std::string(text_at(p, row)), row_valid(lm, row) ? std::string(text_at(l, row)) : "", ds, layer,
                   why)) {
      if (OGRSpatialReferenceH srs = OGR_L_GetSpatialRef(layer)) {
        OGRSpatialReferenceH copy = OSRClone(srs);
        OSRAutoIdentifyEPSG(copy);
        const char* name = OSRGetAuthorityName(copy, nullptr);
        const char* code = OSRGetAuthorityCode(copy, nullptr);
        if (name && code) crs = std::string(name) + ":" + code;
        OSRDestroySpatialReference(copy);
      }
      GDALClose(ds);
    }
    duckdb_vector_assign_string_element_len(out, row, crs.data(), crs.size());
  }
}

const char* register_all(void* connection) {
  auto con = static_cast<duckdb_connection>(connection);
  {
    duckdb_scalar_function crs = duckdb_create_scalar_function();
    duckdb_scalar_function_set_name(crs, "sorbel_file_crs");
    Type v(DUCKDB_TYPE_VARCHAR);
    duckdb_scalar_function_add_parameter(crs, v.t);
    duckdb_scalar_function_add_parameter(crs, v.t);
    duckdb_scalar_function_set_return_type(crs, v.t);
    duckdb_scalar_function_set_function(crs, file_crs_fn);
    const bool ok = duckdb_register_scalar_function(con, crs) == DuckDBSuccess;
    duckdb_destroy_scalar_function(&crs);
    if (!ok) return "sorbel_file_crs";
  }
  duckdb_table_function fn = duckdb_create_table_function();
  duckdb_table_function_set_name(fn, "ST_Read");
  {
    Type v(DUCKDB_TYPE_VARCHAR);
    duckdb_table_function_add_parameter(fn, v.t);
    duckdb_table_function_add_named_parameter(fn, "layer", v.t);
  }
  duckdb_table_function_set_bind(fn, read_bind);
  duckdb_table_function_set_init(fn, read_init);
  duckdb_table_function_set_function(fn, read_rows);
  const bool ok = duckdb_register_table_function(con, fn) == DuckDBSuccess;
  duckdb_destroy_table_function(&fn);
  if (!ok) return "ST_Read";
  duckdb_table_function xls = duckdb_create_table_function();
  duckdb_table_function_set_name(xls, "sorbel_read_xls");
  {
    Type v(DUCKDB_TYPE_VARCHAR);
    Type b(DUCKDB_TYPE_BOOLEAN);
    duckdb_table_function_add_parameter(xls, v.t);
    duckdb_table_function_add_named_parameter(xls, "sheet", v.t);
    duckdb_table_function_add_named_parameter(xls, "range", v.t);
    duckdb_table_function_add_named_parameter(xls, "header", b.t);
    duckdb_table_function_add_named_parameter(xls, "all_varchar", b.t);
  }
  duckdb_table_function_set_bind(xls, xls_bind);
  duckdb_table_function_set_init(xls, xls_init);
  duckdb_table_function_set_function(xls, xls_rows);
  const bool xls_ok = duckdb_register_table_function(con, xls) == DuckDBSuccess;
  duckdb_destroy_table_function(&xls);
  return xls_ok ? nullptr : "sorbel_read_xls";
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const void* sorbel_bridge_gdal() {
  static const sorbel::GdalBridge table{register_all, open_writer, write_chunk, close_writer};
  return &table;
}
