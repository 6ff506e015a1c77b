#pragma once
// The geometry layer's file reader: ST_Read(path [, layer := name]) as a table function of our
// duckdb program over GDAL's vector drivers, registered through DuckDB's C interface. A bridge
// of its own, so that only the sessions that read a spatial file load GDAL.

#include <string>

namespace sorbel {

struct GdalBridge {
  // Registers the functions on the connection (a duckdb_connection). Null on success, else a
  // static text naming what could not be registered.
  const char* (*register_functions)(void* connection);
  // A new file at `path` written by the named driver, one layer whose fields are the columns
  // (DuckDB type ids: the first GEOMETRY column is the layer's geometry, with `crs` when not
  // empty; integers, reals and texts become fields of their kind; callers cast anything else to
  // text). `layer_options` is "NAME=VALUE" pairs separated by commas, or empty. Null and `error`
  // filled when the file cannot be made.
  void* (*open_writer)(const char* path, const char* driver, const char* layer_options, int columns,
                       const char* const* names, const int* types, const char* crs, std::string* error);
  // Adds the rows of one result chunk (a duckdb_data_chunk of those columns). False and `error`
  // filled on a failure.
  bool (*write_chunk)(void* writer, void* chunk, std::string* error);
  // Closes the file (flushing it); false and `error` filled when that fails. Always frees the
  // writer.
  bool (*close_writer)(void* writer, std::string* error);
};

}  // namespace sorbel
