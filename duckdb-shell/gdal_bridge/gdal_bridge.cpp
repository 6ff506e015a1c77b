// ST_Read over GDAL: one layer of a local vector file as rows, its attribute fields as columns
// and its geometry as a last column "geom" (ISO WKB, DuckDB's GEOMETRY). Only the file drivers
// below may open a path, and no virtual file system (/vsi...) is accepted, so a path can never
// reach a server or a connection string.

#include "gdal_bridge.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gdal.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include "duckdb_table_functions.h"

namespace {

const char* const kDrivers[] = {"GPKG", "GeoJSON", "GeoJSONSeq", "ESRI Shapefile", "FlatGeobuf", "OpenFileGDB",
                                "KML", "GML", "MapInfo File", nullptr};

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
  explicit Type(int id) : t(duckdb_create_logical_type(id)) {}
  ~Type() { duckdb_destroy_logical_type(&t); }
};

// Opens the dataset read-only with the file drivers only; the layer by name, else the first.
bool open_layer(const std::string& path, const std::string& name, GDALDatasetH& ds, OGRLayerH& layer,
                std::string& why) {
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
  ds = GDALOpenEx(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, kDrivers, nullptr, nullptr);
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
    int id = kTypeVarchar;
    switch (OGR_Fld_GetType(f)) {
      case OFTInteger: k = Kind::Integer, id = kTypeInteger; break;
      case OFTInteger64: k = Kind::Bigint, id = kTypeBigint; break;
      case OFTReal: k = Kind::Double, id = kTypeDouble; break;
      default: break;
    }
    bind->kinds.push_back(k);
    Type t(id);
    duckdb_bind_add_result_column(info, OGR_Fld_GetNameRef(f), t.t);
  }
  Type g(kTypeGeometry);
  duckdb_bind_add_result_column(info, "geom", g.t);
  GDALClose(ds);
  duckdb_bind_set_bind_data(info, bind.release(), [](void* p) { delete static_cast<ReadBind*>(p); });
}

void read_init(duckdb_init_info info) {
  auto* bind = static_cast<ReadBind*>(duckdb_init_get_bind_data(info));
  auto state = std::make_unique<ReadState>();
  std::string why;
  if (!open_layer(bind->path, bind->layer_name, state->dataset, state->layer, why)) {
    duckdb_init_set_init_data(info, state.release(), [](void* p) { delete static_cast<ReadState*>(p); });
    return;
  }
  OGR_L_ResetReading(state->layer);
  duckdb_init_set_max_threads(info, 1);
  duckdb_init_set_init_data(info, state.release(), [](void* p) { delete static_cast<ReadState*>(p); });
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

const char* register_all(void* connection) {
  auto con = static_cast<duckdb_connection>(connection);
  duckdb_table_function fn = duckdb_create_table_function();
  duckdb_table_function_set_name(fn, "ST_Read");
  {
    Type v(kTypeVarchar);
    duckdb_table_function_add_parameter(fn, v.t);
    duckdb_table_function_add_named_parameter(fn, "layer", v.t);
  }
  duckdb_table_function_set_bind(fn, read_bind);
  duckdb_table_function_set_init(fn, read_init);
  duckdb_table_function_set_function(fn, read_rows);
  const bool ok = duckdb_register_table_function(con, fn) == DuckDBSuccess;
  duckdb_destroy_table_function(&fn);
  return ok ? nullptr : "ST_Read";
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const void* sorbel_bridge_gdal() {
  static const sorbel::GdalBridge table{register_all};
  return &table;
}
