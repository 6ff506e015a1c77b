#pragma once
// The geometry layer's file reader: ST_Read(path [, layer := name]) as a table function of our
// duckdb program over GDAL's vector drivers, registered through DuckDB's C interface. A bridge
// of its own, so that only the sessions that read a spatial file load GDAL.

namespace sorbel {

struct GdalBridge {
  // Registers the functions on the connection (a duckdb_connection). Null on success, else a
  // static text naming what could not be registered.
  const char* (*register_functions)(void* connection);
};

}  // namespace sorbel
