#pragma once
// The geometry layer of our duckdb program: the ST_ functions a pipeline's geometry steps use,
// registered on a connection through DuckDB's C interface, computed on GEOS (geometry) and PROJ
// (coordinate reference systems, geodesics). Built as the "geometry" bridge so that the program
// loads GEOS and PROJ only when a script calls an ST_ function (or says LOAD sorbel_geometry)
// and DuckDB's spatial extension is not installed.

#include <string>

namespace sorbel {

struct GeometryBridge {
  // Registers every function on the connection (a duckdb_connection). Returns null on success,
  // else a static text naming the function that could not be registered.
  const char* (*register_functions)(void* connection);
  // The coordinate reference system `crs` (an "AUTHORITY:CODE", a WKT or a PROJ text) as
  // PROJJSON on one line, as PROJ writes it, into `projjson`. False and `error` filled when PROJ
  // does not know the CRS. Any thread may call it.
  bool (*crs_projjson)(const char* crs, std::string* projjson, std::string* error);
};

}  // namespace sorbel
